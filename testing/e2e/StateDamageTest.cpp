// Damaged state with the real programs: the chain is stopped, one file is
// damaged, quorvelsrv is started again and the held job released to a raw
// sink. A held file that is not the data taken in is reported to the server
// as an error (never "printed") and to the event log, and nothing reaches
// the printer; a state file that cannot be used is named and set aside, and
// the service starts with the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/e2e/CaptureChain.h"
#include "testing/peers/Peers.h"

namespace {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;
using namespace std::chrono_literals;
using quorvel::testing::documentBytes;
using quorvel::testing::eventually;

const std::string kJobUuid = "5d0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
};

void overwrite(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class StateDamage : public ::testing::Test {
protected:
    void SetUp() override {
        chain = std::make_unique<quorvel::testing::CaptureChain>();
        chain->server.queuePrintAnswer({0, kJobUuid});
        std::string why;
        ASSERT_TRUE(chain->setUp(&why)) << why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }

    // A job printed, announced and held; then the service stops.
    void holdOneJobAndStop() {
        ASSERT_NE(chain->print(data), 0u) << chain->spooler->log();
        ASSERT_TRUE(chain->waitForCommand(2)) << chain->serviceLog();
        ASSERT_TRUE(eventually([&] { return fs::exists(heldFile()); })) << chain->serviceLog();
        ASSERT_EQ(chain->stopService(), 0u);
    }
    void restart() {
        std::string why;
        ASSERT_TRUE(chain->startService(&why)) << why;
    }
    fs::path heldFile() const { return chain->spoolFolder() / (kJobUuid + ".quorvel.x"); }
    static fs::path jobData() { return *platform::paths::toNative(std::u16string(u"C:\\ProgramData\\Quorvel\\jobs")); }

    // PRINT_COMMENCE to the sink; the outcome the server was told (command 5).
    int64_t release(peers::RawSink& sink) {
        trans::CQVLCommClass::PrintCommenceExArguments a;
        a.jobUuid = kJobUuid;
        a.secondUuid = "00000000-0000-4000-8000-000000000002";
        a.printerHost = "127.0.0.1";
        a.printerPort = sink.port();
        a.protocol = 1;
        a.lprJobNumber = -1;
        int16_t code = -1;
        uint32_t error = 0;
        EXPECT_EQ(chain->server.commence("127.0.0.1", chain->clientPort, a, code, error, 3), 0);
        EXPECT_EQ(code, 7);  // SJR_JOB_OK
        if (!chain->waitForCommand(5)) return -1;
        return chain->requestsFor(5).back().number("outcome");
    }

    quorvel::testing::TempRoot root;
    std::unique_ptr<quorvel::testing::CaptureChain> chain;
    const std::string data = documentBytes(22222);
};

class HeldFileDamage : public StateDamage, public ::testing::WithParamInterface<Damage> {};

TEST_P(HeldFileDamage, IsReportedAsAnErrorAndNothingIsPrinted) {
    ASSERT_NO_FATAL_FAILURE(holdOneJobAndStop());
    GetParam().apply(heldFile());
    ASSERT_NO_FATAL_FAILURE(restart());
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    EXPECT_EQ(release(sink), 6) << chain->serviceLog();  // cannot open, never 4 "printed"
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sink.received().size(), 0u);
    EXPECT_TRUE(eventually([&] {
        return chain->serviceLog().find(kJobUuid + ".quorvel.x is damaged") != std::string::npos;
    })) << chain->serviceLog();
}

INSTANTIATE_TEST_SUITE_P(
    Damages, HeldFileDamage,
    ::testing::Values(
        Damage{"truncated", [](const fs::path& f) { fs::resize_file(f, 11111); }},
        Damage{"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }},
        Damage{"random", [](const fs::path& f) { overwrite(f, std::string(22222, '\x5a')); }},
        Damage{"grown", [](const fs::path& f) { fs::resize_file(f, 300ull << 20); }},
        Damage{"folder",
               [](const fs::path& f) {
                   fs::remove(f);
                   fs::create_directory(f);
               }}),
    [](const auto& info) { return std::string(info.param.what); });

// A folder in place of a state file: named, set aside, and the service
// starts; the capture keys and answers are a cache, the held job still
// prints whole.
class StateFileDamage : public StateDamage, public ::testing::WithParamInterface<const char*> {};

TEST_P(StateFileDamage, AFolderInItsPlaceIsSetAsideAndTheServiceStarts) {
    ASSERT_NO_FATAL_FAILURE(holdOneJobAndStop());
    const fs::path file = jobData() / GetParam();
    fs::remove_all(file);
    fs::create_directories(file / "inside");
    ASSERT_NO_FATAL_FAILURE(restart());
    const std::string log = chain->serviceLog();
    EXPECT_NE(log.find(file.string() + " cannot be used: it is a folder, not a file; it is set aside as"),
              std::string::npos)
        << log;
    EXPECT_TRUE(fs::is_regular_file(file) || !fs::exists(file));
    peers::RawSink sink;
    ASSERT_TRUE(sink.start());
    if (std::string(GetParam()) == "Quorveljobs.dat") {
        EXPECT_NE(log.find("not known to the service"), std::string::npos) << log;
    } else {
        EXPECT_EQ(release(sink), 4) << chain->serviceLog();
        ASSERT_TRUE(sink.waitForExit(60s));
        EXPECT_TRUE(sink.received() == data);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, StateFileDamage,
                         ::testing::Values("Quorvelcaptures.dat", "Quorvelprechecks.dat", "Quorveljobs.dat"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

}  // namespace
