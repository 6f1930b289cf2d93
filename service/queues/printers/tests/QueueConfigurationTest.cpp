// The last phase of a queue installation: rights, comment, location,
// attributes and the configuration formats, on a printer of a running spooler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/text/Text.h"
#include "service/common/OsFacts.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/QueueConfiguration.h"
#include "service/queues/printers/SettingsRecord.h"
#include "service/queues/printers/tests/PrinterTestSupport.h"
#include "testing/SmallDisk.h"

namespace fs = std::filesystem;
namespace sp = platform::spooler;
namespace sec = platform::security;
using namespace queues;

namespace {

// Runs applyQueueRightsAndConfiguration against a printer of a running spooler and reads the
// outcome back from the spooler, the registry and the event log. SetUp gives each fixture test the
// printer HR Color 1 on the TCP/IP port P1 and an input_ that describes it; a test changes input_
// and settings_, makes the call and compares the result. 3 stands for a configuration that could
// not be applied, while an old or unknown format still gives 1. The preferences-only decision, the
// SDDL choice and the command line are also checked directly, as plain function calls.
constexpr char16_t kQueue[] = u"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab";
const std::u16string kQueueKey = std::u16string(u"SOFTWARE\\Quorvel\\Queues\\") + kQueue;
constexpr uint32_t kStart = sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS | sp::PRINTER_ATTRIBUTE_ENABLE_BIDI;

class QueueConfiguration : public qtest::SpoolerTest {
protected:
    void SetUp() override {
        qtest::SpoolerTest::SetUp();
        ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "10.1.2.3", 9100), 0u);
        addQueue(kQueue, u"HR Color 1", u"P1");
        ASSERT_TRUE(setPrinterAttributes(u"HR Color 1", kStart));
        input_.printerName = u"HR Color 1";
        input_.queueId = kQueue;
        input_.ip = u"10.1.2.3";
        input_.model = u"Generic / Text Only";
        input_.location = u"Floor 2";
        input_.comment = u"Colour";
    }
    uint32_t attributes() {
        uint32_t a = 0;
        EXPECT_TRUE(getPrinterAttributes(u"HR Color 1", a));
        return a & ~sp::PRINTER_ATTRIBUTE_LOCAL;
    }
    void setList(const char16_t* name, const char16_t* value) {
        RegKey key;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_ALL_ACCESS, key), 0u);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value));
    }
    // Searches the whole event log, not just the new entries, so the needle must be a text that no
    // earlier call in the same test could have logged.
    bool hasEntry(const std::string& needle) {
        for (const auto& t : qtest::eventTexts())
            if (t.find(needle) != std::string::npos) return true;
        return false;
    }

    QueueConfigurationInput input_;
    QueueConfigurationSettings settings_;
};

}  // namespace

TEST_F(QueueConfiguration, InstallSetsAttributesAndLastAccessUpdateDoesNot) {
    settings_.printerAttributeQueued = true;
    // QUEUED is asked for in the settings, yet an update leaves it unset and keeps
    // KEEPPRINTEDJOBS. Bidi goes in both modes while bidiPort is off.
    input_.update = true;
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_EQ(attributes(), sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS);  // only bidi cleared
    EXPECT_EQ(regReadQword(HKEY_LOCAL_MACHINE, kQueueKey, u"LastAccessedTimeStamp"), 0u);
    EXPECT_EQ(getPrinterLocation(u"HR Color 1"), u"Floor 2");
    EXPECT_EQ(getPrinterComment(u"HR Color 1"), u"Colour");

    input_.update = false;
    // The first call already cleared bidi, so the starting flags are put back; otherwise the
    // install's own clearing would not show.
    ASSERT_TRUE(setPrinterAttributes(u"HR Color 1", kStart));
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_EQ(attributes(), sp::PRINTER_ATTRIBUTE_QUEUED);
    EXPECT_NE(regReadQword(HKEY_LOCAL_MACHINE, kQueueKey, u"LastAccessedTimeStamp"), 0u);

    // With bidiPort on (and no loopback) bidirectional support stays; QUEUED is cleared.
    settings_.bidiPort = true;
    settings_.printerAttributeQueued = false;
    ASSERT_TRUE(setPrinterAttributes(u"HR Color 1", kStart | sp::PRINTER_ATTRIBUTE_QUEUED));
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_EQ(attributes(), sp::PRINTER_ATTRIBUTE_ENABLE_BIDI);
}

// The newer descriptor starts at 6.2, with the major number compared before the minor. 10.0 gets
// it although 0 is below 2, and 5.9 does not although 9 is above 2; a test of the minor number
// alone would get both wrong.
TEST_F(QueueConfiguration, RestrictedRightsFollowTheOsVersion) {
    EXPECT_EQ(std::u16string(restrictedPrinterSddl(6, 1)), kRestrictedPrinterSddl);
    EXPECT_EQ(std::u16string(restrictedPrinterSddl(6, 2)), kRestrictedPrinterSddl62);
    EXPECT_EQ(std::u16string(restrictedPrinterSddl(10, 0)), kRestrictedPrinterSddl62);
    EXPECT_EQ(std::u16string(restrictedPrinterSddl(5, 9)), kRestrictedPrinterSddl);

    settings_.restrictNetworkPrinterRights = true;
    settings_.osMajor = 10;
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"HR Color 1", sddl));
    // Both texts are parsed and their DACLs compared, since the same rights can be spelled
    // differently in SDDL. Owner and group are not compared.
    sec::SecurityDescriptor got, want;
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(sddl, got), 0u);
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(std::u16string_view(kRestrictedPrinterSddl62), want), 0u);
    EXPECT_EQ(got.dacl, want.dacl);
}

TEST_F(QueueConfiguration, PreferencesOnlyDecision) {
    EXPECT_FALSE(decidePreferencesOnly(input_, settings_));  // no lists at all
    // List items match as parts of the queue name and without regard to case: Color is found
    // inside HR Color 1, and hr below matches HR.
    setList(u"configApplyPreferencesOnlyForQueueNames", u"Color;");
    EXPECT_TRUE(decidePreferencesOnly(input_, settings_));
    setList(u"ConfigApplyAllSettingsForQueueNames", u"hr");
    EXPECT_FALSE(decidePreferencesOnly(input_, settings_));  // a name in both lists gets everything

    // Without the address, with loopback or on another port: always everything.
    setList(u"ConfigApplyAllSettingsForQueueNames", u"");
    QueueConfigurationInput noIp = input_;
    noIp.ip.clear();
    EXPECT_FALSE(decidePreferencesOnly(noIp, settings_));
    QueueConfigurationSettings loopback = settings_;
    loopback.bidiPortLoopback = true;
    EXPECT_FALSE(decidePreferencesOnly(input_, loopback));
    addQuorvelMonitor();
    ASSERT_TRUE(setPrinterPort(u"HR Color 1", u"TEST1:"));
    EXPECT_FALSE(decidePreferencesOnly(input_, settings_));
    // Back to the TCP/IP port: on TEST1: the answer would be false whatever the model lists hold.
    ASSERT_TRUE(setPrinterPort(u"HR Color 1", u"P1"));

    // Model lists.
    setList(u"configApplyPreferencesOnlyForQueueNames", u"");
    // An all-settings list that exists but does not match the model Generic / Text Only is enough
    // to choose preferences only.
    setList(u"ConfigApplyAllSettingsForModels", u"PostScript;PCL");
    EXPECT_TRUE(decidePreferencesOnly(input_, settings_));  // matches none of them
    setList(u"ConfigApplyAllSettingsForModels", u"TEXT ONLY");
    EXPECT_FALSE(decidePreferencesOnly(input_, settings_));
    // For models the preferences list wins when both match, the reverse of the rule for names:
    // TEXT ONLY still matches in the other list here, yet the answer is true.
    setList(u"ConfigApplyPreferencesOnlyForModels", u"generic");
    EXPECT_TRUE(decidePreferencesOnly(input_, settings_));
    setList(u"ConfigApplyPreferencesOnlyForModels", u"Laser");
    EXPECT_FALSE(decidePreferencesOnly(input_, settings_));
}

TEST_F(QueueConfiguration, StandardTcpIpPortTestOfThePrinter) {
    EXPECT_TRUE(client::printerUsesStandardTcpIpPort(u"HR Color 1"));
    EXPECT_FALSE(client::printerUsesStandardTcpIpPort(u"No such printer"));  // no port at all
    addQuorvelMonitor();
    ASSERT_TRUE(setPrinterPort(u"HR Color 1", u"TEST1:"));  // a product port
    EXPECT_FALSE(client::printerUsesStandardTcpIpPort(u"HR Color 1"));
}

TEST(QueueConfigurationCommandLine, PartsAreQuotedAsArguments) {
    // An argument is quoted when it contains a space, so the temporary path stays bare, and the
    // flag is passed as 1 or 0. The install folder brings its own trailing backslash.
    EXPECT_EQ(configProgramCommandLine(u"C:\\Program Files\\Quorvel\\", u"C:\\Windows\\Temp\\Quo1.tmp", u"HR Color 1",
                                       true),
              u"\"C:\\Program Files\\Quorvel\\quorvelconfig.exe\" C:\\Windows\\Temp\\Quo1.tmp \"HR Color 1\" 1");
    EXPECT_EQ(configProgramCommandLine(u"C:\\Q\\", u"C:\\T\\Q", u"Lab", false),
              u"C:\\Q\\quorvelconfig.exe C:\\T\\Q Lab 0");
    // A quote in the printer name cannot end the argument early.
    const auto line = configProgramCommandLine(u"C:\\Q\\", u"C:\\T\\Q", u"A\" /evil \"B", false);
    // Splitting the line again is the real check: with its quotes left unescaped, the name would
    // fall apart into A, /evil and B, and argv would hold six entries.
    const auto argv = platform::process::splitCommandLine(line);
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[2], u"A\" /evil \"B");
}

TEST_F(QueueConfiguration, ConfigurationFormats) {
    // Old and unknown formats are reported and leave the result.
    input_.configData = std::vector<uint8_t>{1, 2, 3};
    input_.configId = "cfg-7";
    input_.configFormat = kConfigOldRundll;
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_TRUE(hasEntry("Not applying config file on queue HR Color 1, deprecated rundll 2.0 config format."));
    input_.configFormat = 9;
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_TRUE(
        hasEntry("unknown config format (need to upgrade the Quorvel client software?) The config id was: cfg-7."));

    // A settings record: applied, or result 3 when it is broken.
    std::vector<uint8_t> record = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 20 bytes are kind 1, version 1, an empty DEVMODE and two empty data blobs, each number
    // in four bytes. That leaves little to apply but the flag that version 1 implies.
    input_.configFormat = kConfigSettingsRecord;
    input_.configData = record;
    // Set to 0 beforehand so that the 1 read back can only come from the record.
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode", 0));
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode"), 1u);
    // 15 bytes keep the 12-byte header but cut the first blob's length field after three of its
    // four bytes.
    record.resize(15);
    input_.configData = record;
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);
    // An older record (nothing is done) and a printui file cut short are
    // not applied either.
    input_.configData = std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);
    input_.configData = std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 'x'};
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);

    // A driver-data hive that cannot be read.
    input_.configFormat = kConfigDriverDataHive;
    input_.configData = std::vector<uint8_t>(100, 0);
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);
}

TEST_F(QueueConfiguration, ConfigurationProgramGetsTheFileAndThePrinter) {
    const fs::path install = root_.path() / "drives/c/Program Files/Quorvel";
    fs::create_directories(install);
    const fs::path argsFile = root_.path() / "args.txt";
    const fs::path program = install / "quorvelconfig";
    // The script writes its arguments to args.txt, one per line, and exits with 0 unless
    // QVL_TEST_EXIT is set. The stream is a temporary that closes at the end of the statement,
    // which matters because Linux does not run a file that is still open for writing.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argsFile.string()
                           << "'\ncat \"$(printf '%s' \"$1\")\" >/dev/null 2>&1\nexit ${QVL_TEST_EXIT:-0}\n";
    fs::permissions(program, fs::perms::owner_all);
    RegKey key;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_ALL_ACCESS, key), 0u);
    ASSERT_TRUE(
        regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"InstallDir", u"C:\\Program Files\\Quorvel\\"));

    input_.configFormat = kConfigProgramFile;
    input_.configData = std::vector<uint8_t>{'c', 'f', 'g'};
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 1u);
    std::ifstream in(argsFile);
    std::string file, printer, flag;
    std::getline(in, file);
    std::getline(in, printer);
    std::getline(in, flag);
    EXPECT_EQ(file.rfind("C:\\Windows\\Temp\\Quo", 0), 0u) << file;
    EXPECT_EQ(printer, "HR Color 1");
    EXPECT_EQ(flag, "0");
    EXPECT_FALSE(fs::exists(*platform::paths::toNative(file))) << "the file is removed afterwards";

    // An exit code other than 0 leaves the configuration unapplied.
    std::ofstream(program) << "#!/bin/sh\nexit 2\n";
    // Rewriting the file keeps its execute permission, so it runs and the 3 comes from its exit
    // code 2.
    EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);
}

// A configuration that cannot be written whole to its temporary file (the
// folder has no room) is not applied, the event log says why, and no
// temporary file stays.
TEST_F(QueueConfiguration, AConfigurationFileThatCannotBeWrittenIsNotAppliedAndSaysWhy) {
    const fs::path temp = platform::paths::knownFolder(platform::paths::KnownFolder::Temp);
    // The 64 KiB configuration below cannot fit on 8 KiB, so the write breaks off with the disk
    // full.
    quorvel::testing::SmallDisk disk(temp, "8k");
    if (!disk.mounted()) GTEST_SKIP() << "a small disk needs root";
    for (const uint32_t format : {kConfigProgramFile, kConfigDriverDataHive}) {
        SCOPED_TRACE(format);
        input_.configFormat = format;
        input_.configData = std::vector<uint8_t>(64u << 10, 'x');
        // Both formats log the same text, so the count taken here keeps the first pass's entry
        // from satisfying the second.
        const size_t before = qtest::eventTexts().size();
        EXPECT_EQ(applyQueueRightsAndConfiguration(input_, settings_, 1), 3u);
        // The result 3 alone would also fit a program or hive that failed later; the text proves
        // that the write was what stopped it.
        EXPECT_TRUE(qtest::eventSince(before, {"Config file not applied: write ", "No space left on device"}));
        EXPECT_TRUE(fs::is_empty(temp));
    }
}
