// Steps of the wall clock (as an NTP step or `date -s` makes them) under a
// held job, with the real programs: quorvelsrv runs under libfaketime, whose
// offset the test changes while the service runs; the monotonic clock is left
// as it is. A job's timers run on real elapsed time whatever the wall clock
// says: a step forward prints nothing, a step back stretches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::CaptureChain;
using quorvel::testing::eventually;

const fs::path kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// True when an event-log line says `what` of `document` ("Job held",
// "Job printed without the print server").
bool logged(const std::string& what, const std::string& document) {
    std::istringstream lines(quorvel::testing::eventLogText());
    for (std::string line; std::getline(lines, line);)
        if (line.find(what + ": document \"" + document + "\"") != std::string::npos) return true;
    return false;
}
bool printedWithoutServer(const std::string& document) {
    return logged("Job printed without the print server", document);
}

class ClockStep : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kFakeTime)) GTEST_SKIP() << kFakeTime << " is missing (scripts/install-deps.sh installs it)";
        offsetFile = root.path() / "faketime";
        stepTo("+0");
        ASSERT_TRUE(printer.start(true));
    }

    // Starts the chain with ServerPrintTimeout `printTimeout` (and no
    // limit on the server's reply, which the server's time estimate would
    // otherwise set); the queue prints to `printer` when the service prints
    // without the server.
    void start(uint32_t printTimeout) {
        CaptureChain::Options options;
        options.portLog = false;
        options.settings = {{u"ServerPrintTimeout", printTimeout}, {u"ServerReplyTimeout", 0}};
        options.serviceEnvironment = {"LD_PRELOAD=" + kFakeTime.string(),
                                      "FAKETIME_TIMESTAMP_FILE=" + offsetFile.string(), "FAKETIME_NO_CACHE=1",
                                      "DONT_FAKE_MONOTONIC=1"};
        chain = std::make_unique<CaptureChain>(options);
        quorvel::testing::SpoolDoneAnswer printerOfTheQueue;
        printerOfTheQueue.printerAddress = "127.0.0.1";
        printerOfTheQueue.printerPort = printer.port();
        chain->server.setSpoolDoneAnswer(printerOfTheQueue);
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        const std::u16string queue = std::u16string(client::keys::kQueues) + u"\\" + CaptureChain::kQueue;
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, queue, u"port", printer.port()));
        ASSERT_TRUE(chain->startService(&why)) << why;
    }

    // The service's wall clock from now on: an offset as libfaketime reads
    // it ("+7200": two hours ahead of the real time).
    void stepTo(const std::string& offset) {
        const fs::path next = offsetFile.string() + ".new";
        std::ofstream(next) << offset << "\n";
        fs::rename(next, offsetFile);
    }

    void setPrintTimeout(uint32_t seconds) {
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, client::keys::kProduct, u"ServerPrintTimeout", seconds));
    }

    // Prints `document` and waits until it is held, its timers running.
    void holdJob(const std::string& uuid, const std::u16string& document, const std::string& data) {
        chain->server.queuePrintAnswer({0, uuid});
        ASSERT_NE(chain->print(data, 1, {::geteuid(), 0, 0, 0}, document), 0u) << chain->spooler->log();
        const std::string name(document.begin(), document.end());
        ASSERT_TRUE(eventually([&] { return logged("Job held", name); })) << chain->serviceLog();
    }

    quorvel::testing::TempRoot root;
    fs::path offsetFile;
    peers::RawSink printer;
    std::unique_ptr<CaptureChain> chain;
};

TEST_F(ClockStep, AStepForwardPrintsNoHeldJob) {
    ASSERT_NO_FATAL_FAILURE(start(3600));
    const std::string held = "held job " + std::string(4000, 'h');
    ASSERT_NO_FATAL_FAILURE(holdJob("2a0c5a3e-1f00-4c2a-9d11-00000000c101", u"Held.pdf", held));

    // Two hours ahead; a second job, whose print limit is 3 s, then runs
    // out on its own: the timer watch has made its passes after the step.
    stepTo("+7200");
    ASSERT_NO_FATAL_FAILURE(setPrintTimeout(3));
    const std::string control = "control job " + std::string(4000, 'c');
    ASSERT_NO_FATAL_FAILURE(holdJob("2a0c5a3e-1f00-4c2a-9d11-00000000c102", u"Control.pdf", control));
    ASSERT_TRUE(eventually([] { return printedWithoutServer("Control.pdf"); }, 120s)) << chain->serviceLog();
    EXPECT_TRUE(printer.waitForBytes(control.size(), 60s));
    EXPECT_FALSE(printedWithoutServer("Held.pdf")) << chain->serviceLog();
    EXPECT_EQ(printer.received().find("held job"), std::string::npos);

    // Still held: released, it prints.
    peers::RawSink release;
    ASSERT_TRUE(release.start());
    EXPECT_EQ(chain->commenceRaw("2a0c5a3e-1f00-4c2a-9d11-00000000c101", release.port()), 7) << chain->serviceLog();
    ASSERT_TRUE(release.waitForExit(60s));
    EXPECT_EQ(release.received(), held);
}

TEST_F(ClockStep, AStepBackStretchesNoTimeout) {
    ASSERT_NO_FATAL_FAILURE(start(20));
    const std::string data = "stepped back " + std::string(4000, 'b');
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(holdJob("2a0c5a3e-1f00-4c2a-9d11-00000000c103", u"Back.pdf", data));
    // Within the job's 20 s.
    stepTo("-7200");

    // Printed without the server once its 20 s are over, not two hours later.
    ASSERT_TRUE(eventually([] { return printedWithoutServer("Back.pdf"); }, 120s)) << chain->serviceLog();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(printer.waitForBytes(data.size(), 60s));
    EXPECT_EQ(printer.received(), data);
}

}  // namespace
