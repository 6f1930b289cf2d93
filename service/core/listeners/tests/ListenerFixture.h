/*
 * Runs real listeners on loopback so that a test can send them server commands and look at the
 * jobs, the event log and the fake server's recorded requests. Handlers and seams are put in place
 * before the service is set up, and the ClientPort listener starts last, while the other two start
 * when a test first asks for their port. Connection and print workers run on threads of their own,
 * so job fields are read under the job list lock and the recorded seam calls under the fixture's
 * mutex. TearDown stops the listeners first and then waits for the workers before the service
 * goes.
 */
#pragma once
// A service with one product queue served by the fake print server, a
// ClientPort listener (and optionally RAW and HandoffPort listeners) on free
// ports, and held jobs taken in by job intake.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/paths/Paths.h"
#include "service/core/jobs/tests/JobServiceFixture.h"
#include "service/core/listeners/PrintCommence.h"
#include "service/core/listeners/ServerListeners.h"
#include "service/core/pipe/PipeModule.h"
#include "service/core/print/SpoolerRelease.h"
#include "testing/Eventually.h"

namespace listenertest {

using namespace std::chrono_literals;
using Args = trans::CQVLCommClass::PrintCommenceExArguments;

// A listener running on its own thread until the fixture stops it.
struct RunningListener {
    // Port 0 lets the system pick a free port. Binding happens here and not on the thread, so
    // port() has its value as soon as the constructor returns; if it fails, no thread is started
    // and `ok` stays false.
    RunningListener(client::CQVLService& service, client::ListenPort kind) : listener(service, kind, 0) {
        ok = listener.listenNow();
        if (ok) thread = std::thread([this] { listener.run({}); });
    }
    // The stop has to come before the join, which waits for run() to return. A thread that was
    // never started is not joinable.
    ~RunningListener() {
        listener.stop();
        if (thread.joinable()) thread.join();
    }
    uint16_t port() const { return listener.boundPort(); }
    client::ServerListener listener;
    std::thread thread;
    bool ok = false;
};

class ListenerService : public jobtest::JobService {
protected:
    // The order matters: the command table and the seams are set while no listener runs yet,
    // JobService::SetUp then makes the service, and only after that can a listener be built on it.
    void SetUp() override {
        // The pipe module's follow-print list object, as the service has it.
        client::registerPipeModule(parts);
        // The commands this module carries out, as the service's table has them.
        static constexpr client::ServerCommand kCommands[] = {
            {3, "PRINT_COMMENCE", client::handlePrintCommence},
            {12, "DELETE_JOB", client::handleDeleteJob},
            {18, "queue change", client::handleQueueChange},
            {26, "QUORVEL_CLIENT_MESSAGEREQUEST", client::handleClientMessageRequest},
            {45, "ticket time estimate", client::handleTicketTimeEstimate},
            {60, "follow-print entry", client::handleFollowPrintEntry},
            {65, "PRINT_COMMENCE with UUIDs", client::handlePrintCommenceEx},
        };
        client::setServerCommands(parts, kCommands);
        // A job held in the spooler printed without the server.
        parts.upward.printSpoolerJobWithoutServer = client::printSpoolerJobWithoutServer;
        // The two seams record the call instead of passing it on. They may run on a worker's
        // thread, hence the lock, which a test must also take to read the vectors.
        client::listenerSeams(parts).sendFollowPrintEntry = [this](const client::CredundancyListEntry& e) {
            std::lock_guard lock(mutex);
            followPrintEntries.push_back(e);
        };
        client::listenerSeams(parts).sendMessageRequest = [this](uint32_t session, const std::u16string& server) {
            std::lock_guard lock(mutex);
            messageRequests.emplace_back(session, server);
        };
        JobService::SetUp();
        client_ = std::make_unique<RunningListener>(*service, client::ListenPort::Client);
        ASSERT_TRUE(client_->ok);
    }
    // With the listeners gone no new connection can start a worker, so the two waits that follow
    // cannot be overtaken. The base class comes last because the workers use the service.
    void TearDown() override {
        client_.reset();
        raw_.reset();
        handoff_.reset();
        EXPECT_TRUE(client::waitForPrintWorkers(60s));
        waitForWorkers();
        JobService::TearDown();
    }

    // Waits until every connection worker of the thread list has ended.
    void waitForWorkers() {
        // The lock is taken anew for each look at the list, so it is free between looks for
        // workers that need it to finish. Entries without a thread do not hold up the wait.
        const bool ended = quorvel::testing::eventually([&] {
            std::lock_guard lock(client::CQVLService::threadListLock());
            for (const auto& e : service->threadList())
                if (e.thread && !e.thread->ended()) return false;
            return true;
        });
        if (!ended) ADD_FAILURE() << "connection workers still running";
    }

    uint16_t clientPort() const { return client_->port(); }
    // Starts the listener on the first call and hands out the same port afterwards; a test that
    // never calls it runs without a RAW listener.
    uint16_t rawPort() {
        if (!raw_) raw_ = std::make_unique<RunningListener>(*service, client::ListenPort::Raw);
        return raw_->port();
    }
    uint16_t handoffPort() {
        if (!handoff_) handoff_ = std::make_unique<RunningListener>(*service, client::ListenPort::Handoff);
        return handoff_->port();
    }

    // A captured job taken in by job intake, with the server's job UUID.
    client::JobPtr heldJob(const std::string& jobUuid, const std::string& fileName = "") {
        // A job without a UUID needs a file name from the caller, as the default would be just
        // ".tmp".
        const std::string name = fileName.empty() ? jobUuid + ".tmp" : fileName;
        client::JobPtr job = client::jobQueueJobClient(*service, spoolDone(jobtest::kPrinter, name));
        if (!job) return nullptr;
        // The UUID is set after intake, under the lock, because the job is already in the
        // service's hands by then.
        std::lock_guard lock(client::CQVLService::jobListLock());
        job->jobUuid = jobUuid;
        return job;
    }
    // A path that cannot be converted gives an empty path, for which exists() is false; tests that
    // go on to use the file check first that it exists or has a size.
    static std::filesystem::path nativeSpoolFile(const client::JobPtr& job) {
        return platform::paths::toNative(job->spoolFileName).value_or(std::filesystem::path());
    }

    // Folds two results into one number. When the exchange worked, it is the client's answer code;
    // when it failed with a result of 1 or more, it is -100 less that result, so 1 becomes -101.
    // Tests for a refused connection therefore check for a value below -100.
    int16_t commence(uint16_t port, const Args& args, int command = 65) {
        int16_t code = -1;
        uint32_t error = 0;
        const int result = server.commence("127.0.0.1", port, args, code, error, command);
        return result == 0 ? code : int16_t(-100 - result);
    }
    // A request to print on this machine: only the job, the printer's port and the protocol vary
    // between tests.
    static Args order(const std::string& jobUuid, uint16_t printerPort, uint32_t protocol = 1) {
        Args a;
        a.jobUuid = jobUuid;
        a.secondUuid = "00000000-0000-4000-8000-000000000002";
        a.printerHost = "127.0.0.1";
        a.printerPort = printerPort;
        a.protocol = protocol;
        a.lprJobNumber = -1;
        return a;
    }

    // The recorded requests of one command.
    std::vector<quorvel::testing::RecordedRequest> requestsFor(uint16_t command) const {
        std::vector<quorvel::testing::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.command == command) out.push_back(r);
        return out;
    }
    // Takes the job list lock itself, so call it without holding that lock, as with findJob.
    uint8_t busyOf(const client::JobPtr& job) {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return job->busy;
    }
    client::JobPtr findJob(const std::string& uuid) {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return client::findJobByUuid(*service, uuid);
    }

    // Both vectors are filled by the seams of SetUp; hold `mutex` to read them.
    std::vector<client::CredundancyListEntry> followPrintEntries;
    std::vector<std::pair<uint32_t, std::u16string>> messageRequests;
    std::unique_ptr<RunningListener> client_;
    std::unique_ptr<RunningListener> raw_;
    std::unique_ptr<RunningListener> handoff_;
};

}  // namespace listenertest
