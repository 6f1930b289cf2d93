#pragma once
// A service object with one product queue whose server is the fake print
// server, and spool-done messages for its printer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/logging/EventLog.h"
#include "service/core/jobs/JobIntake.h"
#include "service/core/jobs/JobList.h"
#include "service/core/jobs/JobSupervision.h"
#include "service/core/pipe/ServicePipeProtocol.h"
#include "testing/TempRoot.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "testing/service/ServiceTestSupport.h"

namespace jobtest {

namespace fs = std::filesystem;

inline const std::u16string kQueue = u"6f1c0e52-0000-4000-8000-0000000000q1";
inline const std::u16string kPrinter = u"Office";

class JobService : public ::testing::Test {
protected:
    // Settings written before the service is made.
    virtual void configure(client::testing::ServiceTestConfig&) {}

    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
        ASSERT_TRUE(server.start());
        client::testing::ServiceTestConfig config;
        config.serverPort = server.port();
        configure(config);
        client::testing::writeServiceConfig(config);
        setDword(u"Retries", retries);
        setDword(u"RedundancyMode", redundancyMode);
        setDword(u"ServerReplyTimeout", 30);
        makeQueue(kQueue, kPrinter, false);
        timings->printRequestRetry = std::chrono::milliseconds(20);
        // Entered before the service is made: every service made from the
        // parts shares their job seams, which the tests replace.
        client::jobSeams(parts).sendTrayMessage = [this](uint32_t session, const std::u16string&, uint8_t type) {
            std::lock_guard lock(mutex);
            trayMessages.emplace_back(session, type);
        };
        service = client::testing::makeTestService(parts, config, false);
    }
    void TearDown() override {
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            service->jobList().clear();
        }
        service.reset();
        server.stop();
    }

    // The service goes as the program's does: its job list written to the
    // job store first.
    void destroyServiceWithStore() {
        {
            std::lock_guard lock(client::CQVLService::jobListLock());
            client::saveJobStore(*service);
        }
        service.reset();
    }
    // A service made as the program makes it: the job store read into it.
    void makeServiceWithStore() {
        service = client::testing::makeTestService(parts, {}, false);
        client::loadJobStore(*service);
    }
    // Makes the service again as the program has it: the store is written
    // when the service goes and read by the new one.
    void remakeServiceWithStore() {
        destroyServiceWithStore();
        makeServiceWithStore();
    }

    void setDword(const std::u16string& name, uint32_t value) {
        regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, name, value);
    }

    void makeQueue(const std::u16string& queue, const std::u16string& printer, bool followPrint) {
        const std::u16string key = std::u16string(client::keys::kQueues) + u"\\" + queue;
        client::testing::ensureMachineKey(key);
        client::QueueSettings s;
        s.printerName = printer;
        s.serverUuid = u"5e7a0c1e-0000-4000-8000-00000000a001";
        s.ip = u"10.1.2.3";
        s.port = 9100;
        s.lprName = u"";
        s.followPrint = followPrint ? 1 : 0;
        s.localPrinter = false;
        s.networkPrintProtocol = 0;
        s.model = u"Model X";
        client::CregistryClient::regWriteQueue(queue, s);
        const std::u16string printerKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer;
        client::testing::ensureMachineKey(printerKey);
        regWriteString(HKEY_LOCAL_MACHINE, printerKey, u"QuorvelUUID", queue);
    }

    fs::path spoolDir() const { return root.path() / "drives" / "c" / "spool"; }

    // A spool file of the monitor and the message that hands it over.
    uint32_t nextSpoolerJobId = 4;
    client::SpoolDoneMessage spoolDone(const std::u16string& printer, const std::string& fileName,
                                       uint8_t jobKind = 0) {
        {
            std::ofstream out(spoolDir() / fileName, std::ios::binary);
            out << "%!PS job data";
        }
        platform::spooler::PrinterInfo p;
        p.pPrinterName = printer;
        p.pPortName = kQueue;
        platform::spooler::DevMode d;
        d.dmPaperSize = 9;
        d.dmCopies = 2;
        p.pDevMode = d;
        platform::spooler::JobInfo j;
        // Each message a job of its own, as the spooler numbers them.
        j.JobId = nextSpoolerJobId++;
        j.pPrinterName = printer;
        j.pUserName = u"alice";
        j.pDocument = u"report";
        j.pMachineName = u"\\\\ws1";
        j.TotalPages = 3;
        uint32_t needed = 0;
        client::packPrintJobInfo(&p, &j, nullptr, 0, &needed);
        client::SpoolDoneMessage m;
        m.printJobInfo.resize(needed);
        client::packPrintJobInfo(&p, &j, m.printJobInfo.data(), needed, &needed);
        m.captureTag = "a";
        m.owner = u"EXAMPLE";
        m.sessionId = 7;
        m.spoolFile = u"C:\\spool\\" + std::u16string(fileName.begin(), fileName.end());
        m.jobKind = jobKind;
        return m;
    }

    size_t jobCount() {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return service->jobList().size();
    }
    client::JobPtr firstJob() {
        std::lock_guard lock(client::CQVLService::jobListLock());
        return service->jobList().empty() ? nullptr : service->jobList().front();
    }
    size_t filesInSpool() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(spoolDir())) {
            (void)e;
            ++n;
        }
        return n;
    }
    size_t requestsOf(uint16_t command) const {
        size_t n = 0;
        for (const auto& r : server.requests())
            if (r.command == command) ++n;
        return n;
    }
    std::string eventLog() const {
        std::ifstream in(root.path() / "log" / "eventlog.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static size_t countOf(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    uint32_t retries = 0;
    uint32_t redundancyMode = 1;
    client::testing::ScopedServiceTimings timings;
    quorvel::testing::TempRoot root;
    quorvel::testing::FakePrintServer server;
    client::ServiceParts parts;  // what the services of a test are made with
    client::testing::TestService service;
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint8_t>> trayMessages;
};

}  // namespace jobtest
