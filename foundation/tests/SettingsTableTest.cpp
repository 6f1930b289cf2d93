#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"

namespace reg = platform::registry;
using namespace client::settings;

namespace {

const std::u16string kProduct = u"SOFTWARE\\Quorvel";

std::string lower(std::u16string_view name) {
    std::string s = platform::text::toUtf8(name, platform::text::substitute);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

class SettingsTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegKey key;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, kProduct, reg::KEY_ALL_ACCESS, key), 0u);
    }
    quorvel::testing::TempRoot root_;
};

// regReadConfig reads the rows before the first row of another reader, in
// table order: a row of its own further down would never be read.
TEST(SettingsTable, RegReadConfigsRowsComeFirst) {
    std::size_t i = 0;
    while (i < kTable.size() && kTable[i].reader == Reader::Config) ++i;
    EXPECT_EQ(i, id(u"PrinterAttributeQueued") + 1);
    for (; i < kTable.size(); ++i)
        EXPECT_NE(kTable[i].reader, Reader::Config) << lower(kTable[i].name) << " would not be read";
}

// Names differ beyond case (the registry ignores it); every row can be
// described on the page and its default lies in its range.
TEST(SettingsTable, RowsAreWhole) {
    std::set<std::string> names;
    for (const Setting& s : kTable) {
        const std::string name = lower(s.name);
        EXPECT_TRUE(names.insert(lower(s.key) + "\\" + name).second) << name << " twice";
        EXPECT_FALSE(s.description.empty()) << name;
        EXPECT_NE(s.description.back(), '.') << name << ": the page adds the full stop";
        for (std::string_view text : {s.description, s.defaultText, s.unit})
            EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20; }))
                << name << ": a control character (an escape written \\f for \\\\f?)";
        if (s.rule == Rule::InRange || s.rule == Rule::UpTo) {
            EXPECT_GE(s.fallback, s.low) << name;
            EXPECT_LE(s.fallback, s.high) << name;
        }
        if (s.rule == Rule::InRange) { EXPECT_FALSE(s.unit.empty()) << name << ": the refusal names the unit"; }
        if (s.rule == Rule::Bounded) {
            EXPECT_GE(s.fallback, s.low) << name;
            EXPECT_LE(s.fallback, s.high) << name;
        }
        // The page prints the range of a number that has one: the rule
        // keeps to it, or names the value and what is used instead.
        if (s.type == Type::Number && s.high != 0xFFFFFFFFu) {
            EXPECT_TRUE(s.rule == Rule::InRange || s.rule == Rule::Bounded || s.rule == Rule::ListenerPort ||
                        s.rule == Rule::RequiredPort || s.rule == Rule::UpTo || s.rule == Rule::Documented)
                << name << ": the page says " << s.low << " to " << s.high << ", which nothing enforces";
        }
        if (s.rule == Rule::ListenerPort) { EXPECT_FALSE(s.unit.empty()) << name << ": names its listener"; }
        if (s.rule == Rule::Timeout || s.rule == Rule::OrDefault) {
            EXPECT_TRUE(s.fallback != 0 || !s.defaultText.empty()) << name;
        }
    }
}

// Each rule of a number: what missing, 0, a value outside the range, a
// value of another type and a good value give, and what a refusal says
// (value and what is used).
TEST_F(SettingsTableTest, NumbersReadByTheirRule) {
    struct Case {
        std::u16string_view name;
        std::optional<uint32_t> stored;  // nothing: missing (or `text`)
        uint32_t expected;
        const char* said;                 // in the refusal; "" for none
        std::u16string_view text = {};    // stored as this REG_SZ instead
        std::u16string_view readIn = {};  // the key its reader names; empty: the row's own
    };
    const std::u16string otherMonitor = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Other";
    const Case cases[] = {
        {u"MaxHandoverFileMB", std::nullopt, 512, ""},
        {u"MaxHandoverFileMB", 0, 512, ""},
        {u"MaxHandoverFileMB", 7, 7, ""},
        {u"PrintSendTimeout", std::nullopt, 3600, ""},
        {u"PrintSendTimeout", 0xFFFFFFFFu, 0, ""},
        {u"PrintSendTimeout", 120, 120, ""},
        {u"MaxHandoffConnectionsPerAddress", 0, 8, ""},
        {u"MaxHandoffConnectionsPerAddress", 3, 3, ""},
        {u"MaxHandoffConnectionsPerAddress", 70000, 8,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\MaxHandoffConnectionsPerAddress 70000 is refused: allowed are 1 to "
         "65535 connections, or 0 for 8; 8 connections is used."},
        {u"RAWListenPort", 9100, 9100, ""},
        {u"RAWListenPort", 70000, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\RAWListenPort 70000 is refused: allowed is a TCP port, 1 to 65535, "
         "or 0 for no RAW listener; the RAW listener does not start."},
        {u"jobExistOnServerCheckAge", 5, 5, ""},
        // Bounded: as stored, 0 included; outside the range the default.
        {u"ClientMode", 65535, 65535, ""},
        {u"ClientMode", 70000, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ClientMode 70000 is refused: allowed are 0 to 65535; 0 is used."},
        {u"Retries", 200, 200, ""},
        {u"Retries", 0x80000000u, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\Retries 2147483648 is refused: allowed are 0 to 2147483647; 0 is "
         "used."},
        {u"HandOverPreference", 255, 255, ""},
        {u"HandOverPreference", 300, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\HandOverPreference 300 is refused: allowed are 0 to 255; 0 is used."},
        {u"HandoverGetAck", 1, 1, ""},
        {u"HandoverGetAck", 300, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\HandoverGetAck 300 is refused: allowed are 0 to 255; 0 is used."},
        {u"ServerPrintTimeout", std::nullopt, 0, ""},
        {u"ServerPrintTimeout", 65535, 65535, ""},
        {u"ServerPrintTimeout", 70000, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ServerPrintTimeout 70000 is refused: allowed are 0 to 65535 seconds; "
         "0 (no limit) is used."},
        {u"UILanguage", 0x0407, 0x0407, ""},
        {u"UILanguage", 70000, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\UILanguage 70000 is refused: allowed are 0 to 65535; 0 (the user's) "
         "is used."},
        // UpTo: missing is the default, 0 is 0, above the range the highest.
        {u"ServicePipeWaitSeconds", std::nullopt, 30, ""},
        {u"ServicePipeWaitSeconds", 0, 0, ""},
        {u"ServicePipeWaitSeconds", 3600, 3600, ""},
        {u"ServicePipeWaitSeconds", 5000, 3600,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ServicePipeWaitSeconds 5000 is refused: allowed are 0 to 3600 "
         "seconds; 3600 seconds is used."},
        {u"ServicePipeWaitSeconds", std::nullopt, 30,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\ServicePipeWaitSeconds is refused: it is stored as REG_SZ \"1\", "
         "where a number (REG_DWORD) is allowed; it is read as not set.",
         u"1"},
        {u"RedundancyMode", std::nullopt, 0, ""},
        {u"RedundancyMode", 2, 2, ""},
        // Documented: a value the page does not list is named and kept.
        {u"RedundancyMode", 7, 7,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\RedundancyMode 7 is none of the values 0 to 2 the settings page "
         "documents; it is used as stored (quorvel-settings(5) says what it does)."},
        // The monitors' switches count 1 only: the number is kept. A text is
        // no longer read as its bytes ("1" was 49, on).
        {u"PreSpoolCheck", 2, 2, ""},
        {u"PreSpoolCheck", std::nullopt, 0,
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\PreSpoolCheck is refused: it is stored as REG_SZ \"1\"", u"1"},
        {u"PortLog", 2, 2, ""},
        // The port monitor's own rows, in the key the spooler names.
        {u"DeleteOnNoContact", 1, 1, ""},
        {u"log", 1, 1, "", {}, otherMonitor},
        {u"log", std::nullopt, 0,
         "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Other\\log is refused",
         u"on", otherMonitor},
    };
    for (const Case& c : cases) {
        const Setting* row = nullptr;
        for (const Setting& s : kTable)
            if (s.name == c.name) row = &s;
        ASSERT_NE(row, nullptr);
        const std::u16string key(!c.readIn.empty() ? c.readIn : !row->key.empty() ? row->key : kProduct);
        RegKey made;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, reg::KEY_ALL_ACCESS, made), 0u);
        regDeleteValue(HKEY_LOCAL_MACHINE, key, c.name);
        if (c.stored) { ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, c.name, *c.stored)); }
        if (!c.text.empty()) { ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, c.name, c.text)); }
        testing::internal::CaptureStderr();
        EXPECT_EQ((c.readIn.empty() ? read(*row) : readAt(*row, c.readIn)).number, c.expected) << lower(c.name);
        const std::string said = testing::internal::GetCapturedStderr();
        if (*c.said)
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        else
            EXPECT_EQ(said, "") << lower(c.name);
    }
}

// A user's own value of UILanguage (HKCU) within the range wins; outside it
// or of another type it is refused in words and the machine's is used.
TEST_F(SettingsTableTest, AUsersOwnValueKeepsToTheRangeOfItsRow) {
    const std::string user = "HKEY_CURRENT_USER\\SOFTWARE\\Quorvel\\UILanguage ";
    const std::string machine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\UILanguage is used.";
    struct Case {
        std::optional<uint32_t> stored;  // nothing: a text
        uint32_t expected;
        std::string said;  // the refusal; "" for none
    };
    const Case cases[] = {
        {0, 0, ""},
        {0x0407, 0x0407, ""},
        {65535, 65535, ""},
        {70000, 0, user + "70000 is refused: allowed are 0 to 65535; "},
        {std::nullopt, 0, user + "is refused: it is stored as REG_SZ"},
    };
    RegKey key;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, kProduct, reg::KEY_ALL_ACCESS, key), 0u);
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"UILanguage", 0x041D));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        regDeleteValue(HKEY_CURRENT_USER, kProduct, u"UILanguage");
        if (c.stored) {
            ASSERT_TRUE(regWriteDword(HKEY_CURRENT_USER, kProduct, u"UILanguage", *c.stored));
        } else {
            ASSERT_TRUE(regWriteString(HKEY_CURRENT_USER, kProduct, u"UILanguage", u"0x0407"));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(userNumber(id(u"UILanguage")), c.expected);
        const std::string said = testing::internal::GetCapturedStderr();
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(said.find(machine), std::string::npos) << said;
        }
    }
}

// A switch read where it is used is checked as regReadConfig's are: stored
// as text it is refused in words (once) and reads as off.
TEST_F(SettingsTableTest, ASwitchOfTheWrongTypeIsRefusedWhereverItIsRead) {
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"EnablePeerVerification", u"1"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client::CregistryClient::regReadEnablePeerVerification());
    EXPECT_FALSE(client::CregistryClient::regReadEnablePeerVerification());
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string words = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\EnablePeerVerification is refused: it is "
                              "stored as REG_SZ \"1\", where a number (REG_DWORD) is allowed";
    ASSERT_NE(said.find(words), std::string::npos) << said;
    EXPECT_EQ(said.find(words, said.find(words) + 1), std::string::npos) << "said twice: " << said;
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"EnablePeerVerification", 1));
    EXPECT_TRUE(client::CregistryClient::regReadEnablePeerVerification());
}

// A text with a default gives it when missing or empty.
TEST_F(SettingsTableTest, TextsReadByTheirRule) {
    EXPECT_EQ(text(id(u"testPrintQueueUUID")), u"TEST");
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kProduct, u"testPrintQueueUUID", u"Q1"));
    EXPECT_EQ(text(id(u"testPrintQueueUUID")), u"Q1");
    EXPECT_EQ(text(id(u"ReplaceServerUUID")), u"");
}

// A text stored as a number is refused in words and reads as not set (it
// once read as the number's bytes taken for characters).
TEST_F(SettingsTableTest, ATextOfTheWrongTypeIsRefusedInWords) {
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"LocaleName", 0x41));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"testPrintQueueUUID", 0x41));
    testing::internal::CaptureStderr();
    EXPECT_EQ(client::CregistryClient::regReadLocaleName(), u"");
    EXPECT_EQ(text(id(u"testPrintQueueUUID")), u"TEST");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\LocaleName is refused: it is stored as REG_DWORD, "
                        "where a text (REG_SZ) is allowed; it is read as not set."),
              std::string::npos)
        << said;
}

// The spool folder is read by its row in the key asked for: the port
// monitor's, or the product key for the network monitor.
TEST_F(SettingsTableTest, TheSpoolFolderIsReadByItsRowInTheKeyAskedFor) {
    const std::u16string monitor(kPortMonitorKey);
    RegKey made;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, monitor, reg::KEY_ALL_ACCESS, made), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, monitor, u"SpoolPath", u"C:\\spool"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kProduct, u"SpoolPath", 0x41));
    testing::internal::CaptureStderr();
    EXPECT_EQ(client::CregistryClient::regReadMonitorSpoolPath(), u"C:\\spool");
    EXPECT_EQ(client::CregistryClient::regReadSpoolPath(kProduct), u"");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Quorvel\\SpoolPath is refused: it is stored as REG_DWORD"),
              std::string::npos)
        << said;
}

}  // namespace
