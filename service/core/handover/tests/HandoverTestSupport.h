/*
 * Accepts loopback connections on one thread and gives each of them a worker thread, which looks
 * up the request's command number in a fixed table and runs the matching handler against the
 * service under test. A test starts the listener, points the fake print server at port(), and
 * stops the listener before the service is destroyed, because the workers use the service by
 * reference. The free functions beside it prepare payloads and cabinets and read back what a
 * handler left behind: files, held jobs and recorded requests.
 */
#pragma once
// A listener for tests that plays the service's ClientPort listener: every
// accepted connection is handed to the handler of its command on a thread
// of its own, with the acknowledge flag and retry count set.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/logging/EventLog.h"
#include "testing/service/ServiceTestSupport.h"
#include "service/core/cabinet/CabinetFile.h"
#include "service/core/handover/Handover.h"
#include "service/core/handover/PerformanceSnapshot.h"
#include "service/core/handover/PostScriptCount.h"
#include "service/core/handover/PrintDivert.h"
#include "service/core/jobs/JobList.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLListener.h"
#include "testing/Files.h"

using quorvel::testing::writeFile;
using quorvel::testing::readFile;

namespace handovertest {

namespace fs = std::filesystem;

class TestListener {
public:
    // Port 0 lets the system pick a free port, so port() has to be asked for the number once
    // start() has succeeded.
    explicit TestListener(client::CQVLService& service) : service_(service), listener_("127.0.0.1", 0, "") {}
    ~TestListener() { stop(); }

    bool start() {
        if (!listener_.listenNow()) return false;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    // The order matters: once the acceptor is joined nothing can add to workers_, so the swap
    // below gets every worker. A second call finds no joinable thread and an empty list, which
    // lets the destructor follow an explicit stop().
    void stop() {
        listener_.stop();
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    uint16_t port() const { return listener_.boundPort(); }
    size_t connections() const { return connections_.load(); }

    // The accept thread copies both values into each connection without a lock, so set them before
    // a client connects.
    int8_t retryCount = 0;
    uint8_t acknowledge = 0;

private:
    void acceptLoop() {
        for (;;) {
            std::unique_ptr<trans::CQVLCommClass> c = listener_.getConnection(false);
            if (!c) return;
            ++connections_;
            c->retryCount = retryCount;
            c->acknowledge = acknowledge;
            std::lock_guard lock(mutex_);
            // The worker owns the connection. The lambda is mutable because it resets the captured
            // pointer, which destroys the connection as soon as the handler returns; a command
            // without a row is dropped unanswered.
            workers_.emplace_back([this, conn = std::move(c)]() mutable {
                const int command = conn->getRequestCommand();
                auto it = handlers_.find(command);
                if (it != handlers_.end()) it->second(service_, *conn);
                conn.reset();
            });
        }
    }

    client::CQVLService& service_;
    trans::CQVLListener listener_;
    using Handler = void (*)(client::CQVLService&, trans::CQVLCommClass&);
    // This module's rows of the service's server command table.
    const std::map<int, Handler> handlers_{{23, client::handleHandOverRequest},
                                           {24, client::handleHandOverTicket},
                                           {34, client::handlePostScriptCount},
                                           {43, client::handlePerformanceSnapshot},
                                           {54, client::handlePrintDivert}};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::atomic<size_t> connections_{0};
};

// The same seed gives the same bytes on every run, and each byte is the low eight bits of one
// generator value.
inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Counts direct entries only, a sub-folder as one. A folder that cannot be opened counts as 0, so
// a 0 does not prove that the folder exists.
inline size_t entriesIn(const fs::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// The lock is needed because handlers may change the list on their own threads while a test
// counts.
inline size_t jobCount(client::CQVLService& service) {
    std::lock_guard lock(client::CQVLService::jobListLock());
    return service.jobList().size();
}

inline void clearJobs(client::CQVLService& service) {
    std::lock_guard lock(client::CQVLService::jobListLock());
    service.jobList().clear();
}

// A cabinet holding `source` under `name`.
inline bool makeCabinet(const fs::path& source, const std::string& name, const fs::path& cabinet) {
    return CCabinetFile().compress(source.string(), name, cabinet.string());
}

// Requests of one command recorded by the fake server.
inline std::vector<quorvel::testing::RecordedRequest> requestsOf(const quorvel::testing::FakePrintServer& server,
                                                                  uint16_t command) {
    std::vector<quorvel::testing::RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.command == command) out.push_back(r);
    return out;
}

}  // namespace handovertest
