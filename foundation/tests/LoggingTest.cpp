/*
 * Tests logging from the layout of a single record up to files shared by threads and users.
 * LogRecord::dispatch hands a record to the loggers of a process-wide list under a mutex, and
 * FileLogger writes it as one timed line; a FileLogger can also be written to directly, without
 * that mutex. formatLogRecord, the timestamp and the console colours are tested on their own. The
 * fixture empties the list after each test, and records that abort the program run in a child
 * process.
 */
#include "foundation/src/logging/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/src/text/SystemHelpers.h"
#include "platform/files/LogFile.h"
#include "platform/paths/Paths.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/localuser/LocalUser.h"

using quorvel::testing::readFile;

using namespace quorvel::logging;
namespace fs = std::filesystem;

namespace {

// Message, file, line and function are fixed, so results differ only by flags, context and extra
// text; extra may be null.
std::string format(uint32_t flags, const std::vector<std::string>& context = {"c1", "c2"}, const char* extra = "X") {
    std::ostringstream out;
    formatLogRecord(out, "msg", flags, "File.cpp", 42, "ns::fn", context, extra);
    return out.str();
}

// True when `s` has the shape of `pattern`: 'd' a decimal digit, 'x' a
// lower-case hex digit, '*' any rest; every other character itself.
bool hasShape(const std::string& s, const std::string& pattern) {
    // The pattern drives the loop: '*' accepts whatever is left, even nothing. Without a '*' the
    // text must also have the pattern's length, which the last return checks.
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') return true;
        // Has to come before s[i] is read, so that a text shorter than the pattern gives false.
        if (i >= s.size()) return false;
        const char c = s[i];
        if (pattern[i] == 'd' ? !(c >= '0' && c <= '9')
            : pattern[i] == 'x' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                : c != pattern[i])
            return false;
    }
    return s.size() == pattern.size();
}

class LoggingFixture : public ::testing::Test {
protected:
    // The list outlives the fixture, so a logger left in it would receive the records of later
    // tests. Emptying it here also drops the file loggers before the root folder goes.
    void TearDown() override { removeAllLoggers(); }
    quorvel::testing::TempRoot root;
};

}  // namespace

TEST(RecordLayout, FlagTable) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> context;
        const char* extra;
        std::string want;
    };
    // With no flags, the parts are joined by a line end and a tab; LOG_SINGLE_LINE joins them with
    // '|'. The location parts use '|' in both forms, and the record ends in a bare "\n". A null
    // extra text counts as empty, which still leaves its separator: "msg|".
    const Case cases[] = {
        {0, {"c1", "c2"}, "X", "msg\r\n\tX\r\n\t[c1]\r\n\t[c2]\n"},
        {0, {"c1"}, "", "msg\r\n\t\r\n\t[c1]\n"},  // empty extra text still gets its separator
        {0, {}, "X", "msg\r\n\tX\n"},              // no context entries: nothing for them
        {LOG_NO_EXTRA | LOG_NO_CONTEXT, {"c1"}, "X", "msg\n"},
        {LOG_SINGLE_LINE, {"c1", "c2"}, "X", "msg|X|[c1]|[c2]\n"},
        {LOG_LOCATION | LOG_SINGLE_LINE, {"c1"}, "X", "msg|File.cpp|42|ns::fn|X|[c1]\n"},
        {LOG_LOCATION | LOG_NO_EXTRA, {"c1"}, "X", "msg|File.cpp|42|ns::fn\r\n\t[c1]\n"},
        {LOG_NO_CONTEXT | LOG_SINGLE_LINE, {"c1"}, nullptr, "msg|\n"},
        {0x100 | LOG_NO_EXTRA | LOG_NO_CONTEXT, {}, "X", "msg\n"},  // unknown bits are ignored
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.flags, c.context, c.extra), c.want) << "flags " << c.flags;
}

TEST(RecordLayout, TimestampAndThreadIdOnOneLine) {
    const std::string got = format(LOG_SINGLE_LINE | LOG_TIMESTAMP | LOG_LOCATION | LOG_THREAD_ID);
    ASSERT_TRUE(hasShape(got, "dddd-dd-dd dd:dd:dd.ddd|msg|*")) << got;
    const std::string tid = std::to_string(quorvel::text::currentThreadId());
    // The prefix is 28 characters long: 23 for the time, one '|', three for "msg" and another '|'.
    // The thread id comes before the file name.
    EXPECT_EQ(got.substr(28), tid + "|File.cpp|42|ns::fn|X|[c1]|[c2]\n");
}

TEST(Timestamp, ZeroFilledFields) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so month 0 is printed as 01.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ(formatTimestamp(t, 5), "2024-01-05 09:03:07.005");
    // The year is filled to two digits only, so year 5 gives "05" and a record start shorter than
    // usual; the milliseconds always take three digits here, as 5 became "005" above.
    t.tm_year = 5 - 1900;
    EXPECT_EQ(formatTimestamp(t, 999), "05-01-05 09:03:07.999");
    EXPECT_TRUE(hasShape(formatLocalTimestamp(), "dddd-dd-dd dd:dd:dd.ddd"));
}

TEST(Console, AttributeTableAndRestore) {
    // The index is the level; levels outside 0 to 5 give attribute 0.
    const uint16_t want[] = {2, 6, 14, 12, 13, 192};
    for (int level = 0; level <= 5; ++level) EXPECT_EQ(consoleAttributeForLevel(level), want[level]);
    EXPECT_EQ(consoleAttributeForLevel(6), 0);
    EXPECT_EQ(consoleAttributeForLevel(-1), 0);
    // The low four bits are the text colour and the high four the background, with bit 8 for
    // bright. Console attributes use 4 for red and 1 for blue, while the escape codes use 1 for
    // red and 4 for blue. So 14, which is 8+4+2, becomes 90+1+2 = 93, and 192, which is 0xC0,
    // becomes background 100+1 = 101 with black text, 30.
    EXPECT_EQ(consoleAttributeSequence(2), "\x1b[0;32;40m");     // green
    EXPECT_EQ(consoleAttributeSequence(14), "\x1b[0;93;40m");    // bright yellow
    EXPECT_EQ(consoleAttributeSequence(192), "\x1b[0;30;101m");  // black on bright red
    EXPECT_EQ(consoleAttributeSequence(0), "\x1b[0;30;40m");     // black on black

    std::ostringstream out;
    {
        // Level 9 has no colour of its own and gets attribute 0, black on black. The destructor
        // writes the reset code, so the scope must end before the stream is compared.
        ConsoleColorScope scope(9, out, true);
        out << "text";
    }
    EXPECT_EQ(out.str(), "\x1b[0;30;40mtext\x1b[0m");
    std::ostringstream plain;
    { ConsoleColorScope scope(3, plain, false); }
    EXPECT_EQ(plain.str(), "");
}

// The time of a file record and its level: "2024-05-01 09:03:07.045|3|".
constexpr const char* kRecordStart = "dddd-dd-dd dd:dd:dd.ddd|";

// The records of a log file without their times.
std::vector<std::string> recordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // kRecordStart is 24 characters long, 23 for the time and one '|'. Taking the first 24 is
        // fine for a shorter line, which then fails the shape check and never reaches substr(24).
        if (!hasShape(line.substr(0, 24), kRecordStart)) {
            ADD_FAILURE() << "line without a time: \"" << line << "\"";
            continue;
        }
        out.push_back(line.substr(24));
    }
    return out;
}

// One line per record with its time and level, one line end each: no
// "\r\r\n", no line of a tab alone, no line without a time.
TEST_F(LoggingFixture, FileRecordsAreOneTimedLineEach) {
    const fs::path file = root.path() / "native.log";
    FileLogger logger(file.string());
    struct Case {
        std::string message;
        int32_t level;
        uint32_t flags;
        std::vector<std::string> context;
        const char* extra;
        std::string want;  // after the time
    };
    // File records differ from formatLogRecord: they use '|' even with flags 0, LOG_TIMESTAMP adds
    // no second time, and an empty extra text adds no separator. Line breaks within any part
    // become spaces, with "\r\n" giving one space, so a part cannot start a new line in the file.
    const Case cases[] = {
        {"plain", 0, 0, {}, "", "0|plain"},  // an empty extra text adds nothing
        {"one", 3, LOG_NO_EXTRA, {"ctx"}, "", "3|one|[ctx]"},
        {"two", 1, 0, {"a", "b"}, "X", "1|two|X|[a]|[b]"},
        {"timed", 2, LOG_TIMESTAMP | LOG_NO_EXTRA, {}, "", "2|timed"},  // one time only
        {"where", 4, LOG_LOCATION, {}, "", "4|where|f|1|g"},
        {"line one\r\nline two\nthree\r", 5, 0, {"c\nd"}, "e\nf", "5|line one line two three |e f|[c d]"},
    };
    for (const Case& c : cases) logger.write(c.message, c.level, c.flags, "f", 1, "g", c.context, c.extra);
    const std::string text = readFile(file);
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\t"), std::string::npos) << text;
    const auto records = recordsOf(text);
    // An ASSERT, because the loop below uses the index for both lists and would read past cases if
    // there were more records.
    ASSERT_EQ(records.size(), std::size(cases)) << text;
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], cases[i].want);

    fs::remove(file);  // the file may go away between records
    // The file must be created again, so a logger cannot count on its file still being there from
    // one record to the next.
    logger.write("three", 0, LOG_NO_EXTRA | LOG_NO_CONTEXT, "f", 1, "g", {}, "");
    EXPECT_EQ(recordsOf(readFile(file)), std::vector<std::string>{"0|three"});
}

TEST_F(LoggingFixture, WindowsPathLandsBelowRootAndUnopenableFileDropsRecord) {
    // Drive C: lies in drives/c below the root. Only tmp is made, so the folder of the second
    // logger is missing and must stay missing.
    fs::create_directories(root.path() / "drives/c/tmp");
    addLogger(std::make_unique<FileLogger>("C:\\tmp\\service_log.txt"));
    addLogger(std::make_unique<FileLogger>("C:\\missing\\dir\\x.txt"));
    // From drives/c two steps up would be the root itself, which is why escape.txt is looked for
    // there.
    addLogger(std::make_unique<FileLogger>("C:\\..\\..\\escape.txt"));
    // One dispatch goes to all three loggers; those that cannot open their file must neither throw
    // nor create anything.
    LogRecord("hello", 0, LOG_NO_EXTRA | LOG_NO_CONTEXT).dispatch("f", 1, "g", {}, "");
    EXPECT_EQ(recordsOf(readFile(root.path() / "drives/c/tmp/service_log.txt")), std::vector<std::string>{"0|hello"});
    EXPECT_FALSE(fs::exists(root.path() / "drives/c/missing"));
    EXPECT_FALSE(fs::exists(root.path() / "escape.txt"));
}

// The service writes its log as root: a link planted under the log's name
// is not followed, and the log is not for every user to read.
TEST_F(LoggingFixture, PlantedLinkIsNotFollowedAndTheLogIsClosedToOthers) {
    const fs::path folder = root.path() / "drives/c/tmp";
    fs::create_directories(folder);
    const fs::path target = root.path() / "target";
    std::ofstream(target) << "untouched\n";
    fs::create_symlink(target, folder / "zuridizezo_dov.udo");
    FileLogger logger("C:\\tmp\\zuridizezo_dov.udo");
    // The record is dropped, not written elsewhere through the link, and the call returns
    // normally.
    logger.write("through the link", 0, 0, "f", 1, "g", {}, "");
    EXPECT_EQ(readFile(target), "untouched\n");

    fs::remove(folder / "zuridizezo_dov.udo");
    ::umask(0);
    // With the umask at 0 no permission bits are taken away, so the mode read below is the one the
    // logger asked for.
    logger.write("kept", 0, 0, "f", 1, "g", {}, "");
    ::umask(022);
    struct stat st {};
    ASSERT_EQ(::lstat((folder / "zuridizezo_dov.udo").c_str(), &st), 0);
    // Group read is granted only when there is a log file group; gid_t(-1) means there is none,
    // and then the owner alone has access.
    EXPECT_EQ(st.st_mode & 0777, platform::files::logFileGroup() != gid_t(-1) ? 0640u : 0600u);
}

// A second local user cannot write the root's log folder: the records of
// its programs go to a log of its own instead of being dropped.
TEST_F(LoggingFixture, AnotherUsersRecordsGoToALogOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a second local user";
    const auto user = quorvel::testing::ordinaryUser();
    if (!user) GTEST_SKIP() << "no second local user";
    // The second user has to pass through the root folder to reach anything below it.
    fs::permissions(root.path(), fs::perms(0755));
    fs::create_directories(root.path() / "drives/c/tmp");
    ASSERT_TRUE(platform::paths::makeUserPlaces(user->uid));
    // Root writes first, so the shared file already exists and belongs to root when the user tries
    // the same path.
    FileLogger("C:\\tmp\\quorvelclient_log.txt").write("root's record", 0, 0, "f", 1, "g", {}, "");
    // The user's process only writes. The files are read afterwards by this process, whose checks
    // count for the test.
    const int rc = quorvel::testing::runAsUser(*user, [] {
        FileLogger logger("C:\\tmp\\quorvelclient_log.txt");
        logger.write("user's record", 1, 0, "f", 1, "g", {}, "");
        logger.write("and another", 1, 0, "f", 1, "g", {}, "");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(recordsOf(readFile(root.path() / "drives/c/tmp/quorvelclient_log.txt")),
              std::vector<std::string>{"0|root's record"});
    const fs::path own = platform::paths::userPlace(platform::paths::UserPlace::Logs, user->uid) /
                         "quorvelclient_log.txt";
    // Both records of the user end up here in order, and none of root's, while root's file above
    // holds its own record alone.
    EXPECT_EQ(recordsOf(readFile(own)), (std::vector<std::string>{"1|user's record", "1|and another"}));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingFixture, ConcurrentRecordsNeverInterleave) {
    const fs::path file = root.path() / "shared.log";
    // Two loggers on one file, written both through the list and directly
    // (no logging mutex): every record must arrive whole.
    addLogger(std::make_unique<FileLogger>(file.string()));
    FileLogger direct(file.string());
    // Long records give the two writers more chance to cut into each other, and the differing
    // letters show at once whose bytes are where.
    const std::string payloadA(3000, 'a');
    const std::string payloadB(3000, 'b');
    constexpr int kRecords = 200;
    std::thread t1([&] {
        for (int i = 0; i < kRecords; ++i)
            LogRecord(std::string(payloadA), 0, LOG_SINGLE_LINE).dispatch("f", i, "g", {"A"}, "x");
    });
    std::thread t2([&] {
        for (int i = 0; i < kRecords; ++i) direct.write(payloadB, 0, LOG_SINGLE_LINE, "f", i, "g", {"B"}, "x");
    });
    t1.join();
    t2.join();
    std::istringstream in(readFile(file));
    std::string line;
    int a = 0, b = 0;
    while (std::getline(in, line)) {
        // The 26 characters are 24 for the time and its '|' plus two for "0|". The min keeps
        // substr from throwing on a broken short line, which then matches neither payload and is
        // reported.
        const std::string record = line.substr(std::min<size_t>(line.size(), 26));  // after "time|0|"
        if (record == payloadA + "|x|[A]") ++a;
        else if (record == payloadB + "|x|[B]") ++b;
        else ADD_FAILURE() << "mixed record of " << line.size() << " bytes";
    }
    // Whole lines alone would not show a lost record, so both counts must reach 200.
    EXPECT_EQ(a, kRecords);
    EXPECT_EQ(b, kRecords);
}

namespace {
// Counts in atomics owned by the test, because the list owns the loggers and has destroyed them by
// the time the number of deaths is read.
struct CountingLogger : LoggerI {
    CountingLogger(std::atomic<int>& writes, std::atomic<int>& deaths, bool throws)
        : writes_(writes), deaths_(deaths), throws_(throws) {}
    ~CountingLogger() override { ++deaths_; }
    void write(const std::string& message, int32_t level, uint32_t, const char*, int32_t, const char*,
               const std::vector<std::string>&, const char*) override {
        ++writes_;
        lastMessage = message;
        lastLevel = level;
        // Comes last, so that a call that throws has still been counted and its message stored.
        if (throws_) throw std::runtime_error("logger failed");
    }
    std::atomic<int>& writes_;
    std::atomic<int>& deaths_;
    bool throws_;
    std::string lastMessage;
    int32_t lastLevel = -1;
};
}  // namespace

TEST_F(LoggingFixture, DispatchReachesEveryLoggerAndReleasesMutexOnThrow) {
    std::atomic<int> writes{0}, deaths{0};
    auto first = std::make_unique<CountingLogger>(writes, deaths, false);
    // The list takes ownership in the next step; this pointer is valid until removeAllLoggers.
    CountingLogger* firstPtr = first.get();
    addLogger(std::move(first));
    addLogger(std::make_unique<CountingLogger>(writes, deaths, true));
    EXPECT_THROW(LogRecord("m", 4, 0).dispatch("f", 1, "g", {}, ""), std::runtime_error);
    // The throwing logger was added second, so the first had its turn before the exception: one
    // record, two writes.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(firstPtr->lastMessage, "m");
    EXPECT_EQ(firstPtr->lastLevel, 4);
    // A mutex still held after the first exception would block this call for good.
    EXPECT_THROW(LogRecord("n", 1, 0).dispatch("f", 1, "g", {}, ""), std::runtime_error);  // no deadlock
    EXPECT_EQ(writes, 4);
    removeAllLoggers();
    EXPECT_EQ(deaths, 2);
    // With an empty list the record goes nowhere, and dispatch returns without an error.
    LogRecord("nobody listens", 0, 0).dispatch("f", 1, "g", {}, "");
    EXPECT_EQ(writes, 4);
}

TEST_F(LoggingFixture, LogMacroPassesCallerLocation) {
    const fs::path file = root.path() / "macro.log";
    addLogger(std::make_unique<FileLogger>(file.string()));
    // Gives the line of the macro call directly below, so nothing may be put between the two.
    const int line = __LINE__ + 1;
    QUORVEL_LOG(2, LOG_SINGLE_LINE | LOG_LOCATION | LOG_NO_EXTRA, "hello");
    // The macro passes the file name without its folders. TestBody is the method into which gtest
    // puts the body of a test.
    EXPECT_EQ(recordsOf(readFile(file)),
              std::vector<std::string>{"2|hello|LoggingTest.cpp|" + std::to_string(line) + "|TestBody"});
}

TEST_F(LoggingFixture, StackDumpFlagAddsLinesAfterTheRecord) {
    const std::string got = format(LOG_STACK_DUMP | LOG_NO_EXTRA | LOG_NO_CONTEXT);
    ASSERT_EQ(got.rfind("msg\n", 0), 0u) << got;
    ASSERT_EQ(got.substr(got.size() - 2), "\n\n") << got;  // the last frame's line end, then the record's
    // Skips the four characters of "msg\n" and leaves out the record's own line end: the length is
    // 4 + n + 1, so n is size - 5. What remains is one line per frame.
    std::istringstream frames(got.substr(4, got.size() - 5));
    std::string frame;
    int count = 0;
    while (std::getline(frames, frame)) {
        // A frame has eight hex digits, a colon and, further on, "! ".
        EXPECT_TRUE(hasShape(frame, "xxxxxxxx: *") && frame.find("! ") != std::string::npos) << frame;
        ++count;
    }
    EXPECT_GT(count, 0);
    // The logging layers themselves are left out of the dump.
    EXPECT_EQ(got.find("stackDumpForLog"), std::string::npos) << got;
}

using LoggingDeathTest = LoggingFixture;

TEST_F(LoggingDeathTest, AbortWritesOnlyToFirstLoggerThenAborts) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's root
    const fs::path first = root.path() / "first.log";
    const fs::path second = root.path() / "second.log";
    // The file has content beforehand, so the last check notices both an added record and a file
    // that was emptied on opening.
    std::ofstream(second, std::ios::binary) << "before\n";
    // The loggers are added inside the statement and so only in the child process; the list of
    // this process stays empty. The empty pattern accepts any error output.
    EXPECT_DEATH(
        {
            addLogger(std::make_unique<FileLogger>(first.string()));
            addLogger(std::make_unique<FileLogger>(second.string()));
            LogRecord("fatal", 5, LOG_ABORT | LOG_NO_EXTRA | LOG_NO_CONTEXT).dispatch("f", 1, "g", {}, "");
        },
        "");
    // The abort adds a second record at the same level after the fatal one.
    EXPECT_EQ(recordsOf(readFile(first)), (std::vector<std::string>{"5|fatal", "5|Aborting..."}));
    EXPECT_EQ(readFile(second), "before\n");
}

TEST_F(LoggingDeathTest, AbortWithoutLoggersWritesNothing) {
    // The program must still die when there is no logger to tell.
    EXPECT_DEATH(LogRecord("fatal", 5, LOG_ABORT).dispatch("f", 1, "g", {}, ""), "");
}
