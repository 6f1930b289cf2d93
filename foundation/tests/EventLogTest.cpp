/*
 * Writes entries through the logging functions and reads them back from the platform's event log,
 * which fixes the text layout, the type and category of a level, and the recorded SID. The fixture
 * gives each test its own root, turns syslog off and sets the source name, which has to be set
 * before the first report. The death test checks that order in a child process. The last two tests
 * cover RegistryKeyWatcher, which waits for changes to one registry key.
 */
#include "foundation/src/logging/EventLog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "testing/TempRoot.h"

using namespace quorvel::logging;
namespace ev = platform::eventlog;
namespace reg = platform::registry;

namespace {

class EventLogFixture : public ::testing::Test {
protected:
    // The root member is already built at this point, because gtest constructs the fixture before
    // it calls SetUp.
    void SetUp() override {
        ev::setSyslogEnabled(false);
        setEventLogSourceName(u"QuorvelTest");
    }
    // Returns the newest entry, which relies on readEventLog listing the oldest first. An empty
    // log fails the test and gives a default record, since back() on an empty vector is undefined.
    ev::EventRecord last() {
        auto records = ev::readEventLog();
        EXPECT_FALSE(records.empty());
        return records.empty() ? ev::EventRecord{} : records.back();
    }
    quorvel::testing::TempRoot root;
};

}  // namespace

// Runs first (death-test suites do) and in a child process, so that the
// process-wide first-report state is still fresh.
TEST(EventLogDeathTest, ReportBeforeSourceNameThrowsThenWorks) {
    // The fast style forks the child from the running test, so it inherits the root and the syslog
    // setting made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    quorvel::testing::TempRoot root;
    ev::setSyslogEnabled(false);
    EXPECT_EXIT(
        {
            int rc = 0;
            try {
                // The child reports through its exit code: 10 for no exception, 11 for a wrong
                // text, 12 for a failed report, 13 for a wrong record count or source. A later
                // failure overwrites an earlier code. Expecting exactly one record also proves
                // that the early attempt left no entry behind.
                logToEventLog(0, "f.cpp", "fn", 1, "too early");
                rc = 10;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) != "Logging was not initialized") rc = 11;
            }
            setEventLogSourceName(u"QuorvelLate");
            if (!reportEventUtf8(ev::EVENTLOG_INFORMATION_TYPE, 1, 0, "now")) rc = 12;
            const auto records = ev::readEventLog();
            if (records.size() != 1 || records[0].source != u"QuorvelLate") rc = 13;
            std::_Exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EventLogFixture, EntryLayoutReadBack) {
    logToEventLog(2, "Service.cpp", "client::CQVLService::run", 42, "Spool folder missing");
    const auto r = last();
    EXPECT_EQ(r.source, u"QuorvelTest");
    EXPECT_EQ(r.type, ev::EVENTLOG_ERROR_TYPE);
    // The category is the level plus one for levels 0 to 2, so level 2 gives 3.
    EXPECT_EQ(r.category, 3);
    EXPECT_EQ(r.eventId, 0u);
    EXPECT_EQ(r.text(),
              u"File:\t\tService.cpp\nFunction:\tclient::CQVLService::run\nLine:\t\t42\n\nSpool folder missing");
    EXPECT_EQ(r.sid, platform::security::sidForUid(::geteuid()).toString());
}

TEST_F(EventLogFixture, LevelsMapToTypeAndCategory) {
    struct Case {
        int32_t level;
        uint16_t type, category;
    };
    // Levels outside 0 to 2, here 7 and -1, fall back to the information type with category 1.
    const Case cases[] = {
        {0, ev::EVENTLOG_INFORMATION_TYPE, 1}, {1, ev::EVENTLOG_WARNING_TYPE, 2}, {2, ev::EVENTLOG_ERROR_TYPE, 3},
        {7, ev::EVENTLOG_INFORMATION_TYPE, 1}, {-1, ev::EVENTLOG_INFORMATION_TYPE, 1},
    };
    for (const auto& c : cases) {
        writeEventLogEntry(c.level, "a", "b", 1, "m");
        const auto r = last();
        EXPECT_EQ(r.type, c.type) << c.level;
        EXPECT_EQ(r.category, c.category) << c.level;
    }
    // The first argument picks the audit type: true records a failure, false a success. The level
    // categories do not apply, so category 0 is expected.
    logAuditToEventLog(true, "a", "b", 1, "denied");
    EXPECT_EQ(last().type, ev::EVENTLOG_AUDIT_FAILURE);
    EXPECT_EQ(last().category, 0);
    logAuditToEventLog(false, "a", "b", 1, "granted");
    EXPECT_EQ(last().type, ev::EVENTLOG_AUDIT_SUCCESS);
}

TEST_F(EventLogFixture, EmptyAndMalformedMessages) {
    // An empty message still leaves the three header lines and the blank line, so the text ends in
    // two line ends.
    logToEventLog(0, "f", "g", 0, "");
    EXPECT_EQ(last().text(), u"File:\t\tf\nFunction:\tg\nLine:\t\t0\n\n");
    // Bytes that are not UTF-8 do not stop the report.
    EXPECT_NO_THROW(logToEventLog(0, "f", "g", 0, "bad \xFF byte"));
    // The byte 0xFF cannot occur in UTF-8; it becomes one U+FFFD and the text around it is kept.
    EXPECT_EQ(last().text(), u"File:\t\tf\nFunction:\tg\nLine:\t\t0\n\nbad \uFFFD byte");
    // This call takes UTF-16 and writes the text as it is, without the File, Function and Line
    // header. Its third argument is the event id.
    EXPECT_TRUE(reportEvent(ev::EVENTLOG_WARNING_TYPE, 2, 5, u"\u00E9t\u00E9"));
    EXPECT_EQ(last().eventId, 5u);
    EXPECT_EQ(last().text(), u"\u00E9t\u00E9");
}

TEST_F(EventLogFixture, SidFollowsImpersonationOfTheCallingThread) {
    const auto self = getCurrentUserSid();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(*self, platform::security::sidForUid(::geteuid()));
    platform::security::Identity other;
    other.uid = 4242;
    other.gid = 4242;
    // From here on the thread acts as uid 4242, so the same call that gave the process's own SID
    // above must now give another one.
    platform::security::ImpersonationScope scope(other);
    const auto impersonated = getCurrentUserSid();
    ASSERT_TRUE(impersonated.has_value());
    EXPECT_EQ(*impersonated, platform::security::sidForUid(4242));
}

TEST_F(EventLogFixture, RegistryKeyWatcherSeesValueAndNameChanges) {
    reg::Key key;
    ASSERT_EQ(reg::createKey(reg::HKEY_CURRENT_USER, u"Software\\Quorvel\\Watched", reg::KEY_ALL_ACCESS, key), 0u);
    RegistryKeyWatcher watcher(reg::HKEY_CURRENT_USER, u"Software\\Quorvel\\Watched");
    EXPECT_EQ(watcher.openResult(), 0u);
    // Nothing has changed since the watcher was made, so the wait has to run out and return false.
    EXPECT_FALSE(watcher.waitForChange(200));

    const auto writeValue = [&key](const char16_t* name, uint32_t v) {
        return key.setValue(name, reg::REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4);
    };
    // The delay lets the main thread reach waitForChange first, so this covers waking a waiter
    // that is already blocked. The 30 seconds there are only an upper limit.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writeValue(u"Interval", 1);
    });
    EXPECT_TRUE(watcher.waitForChange(30000));
    // Joined before the next write, as the thread uses writeValue, and through it key, by
    // reference.
    writer.join();

    // A change between two waits is not lost.
    ASSERT_EQ(writeValue(u"Interval", 2), 0u);
    EXPECT_TRUE(watcher.waitForChange(30000));

    // A new sub-key changes the key's names.
    reg::Key child;
    ASSERT_EQ(key.createSubKey(u"Child", reg::KEY_ALL_ACCESS, child), 0u);
    EXPECT_TRUE(watcher.waitForChange(30000));

    // Values further down are not watched.
    uint32_t v = 3;
    ASSERT_EQ(child.setValue(u"Deep", reg::REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4), 0u);
    EXPECT_FALSE(watcher.waitForChange(300));
}

TEST_F(EventLogFixture, RegistryKeyWatcherOnMissingKeyThrows) {
    try {
        // The constructor itself must throw; the failure line after it is reached only when it
        // does not.
        RegistryKeyWatcher watcher(reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel\\NoSuchKey");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error in RegOpenKeyEx");
    }
}
