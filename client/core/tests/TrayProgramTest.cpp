/*
 * Checks how the tray program reads its command line, shows its test boxes, starts its threads and
 * collects its session settings. Registry values are written under a temporary root and the
 * program reads them back from there. A recording user interface, a replaced thread starter and a
 * replaced exit make start-up observable without running the thread bodies or ending the process.
 * Incomplete server settings must stop start-up before the first thread, while complete ones lead
 * to a fixed order of starts.
 */
#include <gtest/gtest.h>

#include "client/core/SessionSettings.h"
#include "client/core/TrayProgram.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/logging/EventLog.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;

namespace {
// Keeps the boxes in the order in which they were shown, which the test of the test mode relies
// on. Balloons are dropped; of the icon and the tip the last state is kept.
class RecordingUi : public TrayUi {
public:
    uint32_t showHtmlMessage(const std::u16string& text, const std::u16string& caption, uint32_t type) override {
        std::lock_guard<std::mutex> l(m);
        boxes.push_back({text, caption, type});
        return 1;
    }
    void showTrayBalloon(const std::u16string&, const std::u16string&, uint32_t) override {}
    void showTrayIcon(bool show) override { iconShown = show; }
    void setTrayTip(const std::u16string& t) override { tip = t; }
    std::mutex m;
    std::vector<TestModeBox> boxes;
    bool iconShown = false;
    std::u16string tip;
};

constexpr char16_t kKey[] = u"SOFTWARE\\Quorvel";
}  // namespace

// The argument must stand alone and match exactly: another case, a trailing space or a further
// argument leaves test mode off.
TEST(TrayCommandLine, TestModeNeedsTheExactArgument) {
    quorvel::testing::TempRoot root;
    EXPECT_TRUE(parseTrayCommandLine({"-showerrors"}).testMode);
    EXPECT_FALSE(parseTrayCommandLine({"-ShowErrors"}).testMode);
    EXPECT_FALSE(parseTrayCommandLine({"-showerrors", "x"}).testMode);
    EXPECT_FALSE(parseTrayCommandLine({"-showerrors "}).testMode);
    EXPECT_FALSE(parseTrayCommandLine({}).testMode);
    EXPECT_TRUE(parseTrayCommandLine({"--help"}).help);
    EXPECT_FALSE(parseTrayCommandLine({"--root"}).error.empty());
    // The root option and its path are taken off first, so "-showerrors" still counts as the
    // single argument.
    const auto c = parseTrayCommandLine({"--root", root.path().string(), "-showerrors"});
    EXPECT_TRUE(c.testMode);
    EXPECT_TRUE(c.error.empty());
}

TEST(TrayTestMode, ShowsEveryBoxInOrder) {
    // The language module is shared by the whole process; clearing it makes sure that the
    // program's own English texts are compared.
    setLanguageModule(nullptr);
    RecordingUi ui;
    runTestMode(ui);
    // Stops the test on a wrong count, because the lines below index into the list. Nine fixed
    // boxes come first and 23 error texts follow, so ui.boxes[9 + n] is error text n.
    ASSERT_EQ(ui.boxes.size(), 9u + 23u);
    const uint32_t styles[] = {16, 16, 21, 16, 48, 64, 64, 65, 68};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ui.boxes[i].style, styles[i]) << i;
    EXPECT_EQ(ui.boxes[9].body, u"Unable to contact Quorvel server\n(Error code: 12215)");
    // Test mode puts a marker where a real message would carry a value such as a number of
    // seconds.
    EXPECT_NE(ui.boxes[9 + 2].body.find(u"retry in QA_PLEASE_IGNORE seconds"), std::u16string::npos);
    // The marker has 16 characters and the newline makes 17, so this compares the very end of the
    // text.
    EXPECT_EQ(ui.boxes[9 + 19].body.substr(ui.boxes[9 + 19].body.size() - 17), u"\nQA_PLEASE_IGNORE");
    for (const auto& b : ui.boxes) EXPECT_EQ(b.caption, u"Quorvel");
}

class TrayStartUp : public ::testing::Test {
protected:
    // The fixture's root already exists when SetUp runs, so the key is made inside it. It has to
    // be there before the tests write values to it.
    void SetUp() override {
        quorvel::logging::setEventLogSourceName(u"QuorvelClientTest");
        RegKey k;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kKey, 0xF003F, k), 0u);
    }
    // The collaborators are null and the list is empty, which is enough for a program whose thread
    // bodies are not run.
    std::unique_ptr<ClientSessionTable> emptyTable() {
        ClientSessionSettings s;
        s.productVersion = "1";
        return std::make_unique<ClientSessionTable>(s, nullptr, nullptr, nullptr, std::vector<std::u16string>{});
    }
    quorvel::testing::TempRoot root_;
    RecordingUi ui_;
};

// Adds one setting at a time: no default server, a name without a server key, then an address
// without a port. Each stage returns 1.
TEST_F(TrayStartUp, AnIncompleteDefaultServerStartsNothing) {
    TrayProgram program(ui_);
    std::vector<int> started;
    // This starter would succeed and leave a mark, so the empty list at the end shows that the
    // settings are checked before the first thread is asked for.
    program.setThreadStarter([&](std::function<void()>) {
        started.push_back(1);
        return true;
    });
    EXPECT_EQ(program.startThreads(), 1);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kKey, u"DefaultServer", u"srv"));
    EXPECT_EQ(program.startThreads(), 1);
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", u"ip", u"127.0.0.1"));
    EXPECT_EQ(program.startThreads(), 1);  // port 0
    EXPECT_TRUE(started.empty());
}

// Has settings complete enough for start-up to go through, and a starter that refuses each thread.
TEST_F(TrayStartUp, ThreadsStartInOrderAndAFailedStartEndsWithOne) {
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kKey, u"DefaultServer", u"srv"));
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", u"ip", u"127.0.0.1"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\Servers\\srv", u"port", 9));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kKey, u"MonitorJobsUNC", 1));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kKey, u"TrayIconMode", 7));

    TrayProgram program(ui_);
    program.initInstance(false);
    EXPECT_TRUE(ui_.iconShown);
    EXPECT_EQ(ui_.tip, u"Quorvel");
    program.setSessionTable(emptyTable());
    // The extensions are empty bodies, but their being set matters: three of the names in the
    // expected order belong to them. They are handed over before startThreads, which uses them.
    TrayExtensions ext;
    ext.monitorRequestGuestPrint = [] {};
    ext.monitorJobsUnc = [] {};
    ext.applyPerUserDevmodes = [] {};
    program.setExtensions(ext);
    std::vector<int> exits;
    // The real exit would end the process at the first refusal. Recording the code lets start-up
    // go on, so each of the six refused starts leaves a 1.
    program.setExit([&](int code) { exits.push_back(code); });
    program.setThreadStarter([](std::function<void()>) { return false; });
    EXPECT_EQ(program.startThreads(), 0);
    // The list holds the starts that were attempted, including those refused.
    const std::vector<std::string> order = {"monitorRequestGuestPrint", "pipeMessageLoop", "initialConnectionLoop",
                                            "monitorJobsUnc", "applyPerUserDevmodes", "resumeWatcher"};
    EXPECT_EQ(program.startedThreads(), order);
    EXPECT_EQ(exits, std::vector<int>(order.size(), 1));
    program.shutdownClient();
    // A second shutdown must do no harm, even though none of the threads ever ran.
    program.shutdownClient();
}

// Four threads ask for a dialog at about the same time. Without the program's own serialisation
// several would be inside the callback together and the highest count would go above 1.
TEST_F(TrayStartUp, RedundancyDialogsRunOneAtATime) {
    TrayProgram program(ui_);
    std::atomic<int> open{0}, most{0};
    TrayExtensions ext;
    ext.redundancyDialog = [&](const RedundancyRequestPayload&) {
        const int now = ++open;
        if (now > most) most = now;
        // Keeps each dialog open long enough for the other threads to arrive while it is showing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --open;
    };
    program.setExtensions(ext);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { program.showRedundancyDialog(u"q", "j", u"d"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
}

TEST(SessionSettings, ProductVersionAndKerberosCheck) {
    quorvel::testing::TempRoot root;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kKey, 0xF003F, k), 0u);
    // The product version is required: without it no settings are returned at all.
    EXPECT_THROW(collectSessionSettings(), ClientSessionSettingsException);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kKey, u"ProductVersion", u"9.1.0"));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kKey, u"LocaleName", u"sv-SE"));
    const ClientSessionSettings s = collectSessionSettings();
    EXPECT_EQ(s.productVersion, "9.1.0");
    // The one LocaleName value supplies all three locale fields, the last of them as narrow text.
    EXPECT_EQ(s.localeSetting, u"sv-SE");
    EXPECT_EQ(s.localeName, u"sv-SE");
    EXPECT_EQ(s.uiLocaleName, "sv-SE");
    // No key to check has been named yet, and that counts as passed.
    EXPECT_TRUE(s.kerberosHklmCheck);
    // The length of the date form tested below: 14 digits, a point, 6 digits, a sign and 3 digits.
    EXPECT_EQ(s.lastBootTime.size(), 25u);

    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kKey, u"KerberosHKLMCheck", u"SOFTWARE\\Kerberos\\Present"));
    // Once a key is named, the result depends on whether that key exists: false here, true after
    // it has been created.
    EXPECT_FALSE(readKerberosHklmCheck());
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kerberos\\Present", 0xF003F, k), 0u);
    EXPECT_TRUE(readKerberosHklmCheck());
}

TEST(SessionSettings, WmiDateTimeText) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // With the zone set to UTC the offset at the end is +000, whatever zone the machine is in.
    EXPECT_EQ(formatWmiDateTime(0), "19700101000000.000000+000");
    // 1767225600 is midnight UTC on 1 January 2026, and 3661 seconds add one hour, one minute and
    // one second, giving 010101.
    EXPECT_EQ(formatWmiDateTime(1767225600 + 3661), "20260101010101.000000+000");
}
