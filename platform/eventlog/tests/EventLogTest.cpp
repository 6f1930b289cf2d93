/*
 * Writes entries through EventSource, then reads the same log back with readEventLog or as raw
 * lines, and compares fields, order and counts. The fixture's tests share one log file per test,
 * whose path comes from eventLogFile(), and they expect it to be empty at the start. Refused
 * requests, writers in several processes, damaged lines and rotation are each tried against that
 * file. The Journal tests need no fixture: they check the one-line text made from an entry, and
 * what a forked child prints to a piped standard error.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/eventlog/EventLog.h"
#include "platform/eventlog/Journal.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"

using namespace platform::eventlog;
namespace win = platform::win;

namespace {

// googletest builds a new fixture for each test, so `root` is new each time too; the exact record
// numbers and counts below rely on that.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override { setSyslogEnabled(false); }
    quorvel::testing::TempRoot root;
};

// Uses EXPECT because ASSERT macros need a function returning void; after a failed open the test
// goes on with the source as open left it.
EventSource openSource(std::u16string_view name) {
    EventSource s;
    EXPECT_EQ(EventSource::open(name, s), win::ERROR_SUCCESS);
    return s;
}

}  // namespace

TEST_F(EventLog, RecordsReadBackWithTheirFieldsAndMultiLineText) {
    auto source = openSource(u"QuorvelClientService");
    // Mixes what a line-based file must escape: tabs, LF and CRLF, quotes, a backslash, a control
    // character and non-ASCII letters.
    const std::u16string text =
        u"File:\t\tsrc/x.cpp\nFunction:\tf\nLine:\t\t42\n\nline one\r\n\"quoted\" \\ back\x01 ünï €\nlast";
    ASSERT_EQ(source.report(EVENTLOG_WARNING_TYPE, 2, 7, "S-1-5-21-1004336348-1177238915-682003330-512", text),
              win::ERROR_SUCCESS);
    ASSERT_EQ(source.report(EVENTLOG_INFORMATION_TYPE, 1, 0, "", u""), win::ERROR_SUCCESS);
    auto other = openSource(u"Quorvel");
    // The second string holds a newline of its own, so text() gives "a\nb\nc" and only `strings`
    // still shows where one string ends.
    ASSERT_EQ(other.report(EVENTLOG_ERROR_TYPE, 3, 0, "S-1-5-18", std::vector<std::u16string>{u"a", u"b\nc"}),
              win::ERROR_SUCCESS);

    // Starts at a wrong value so that the 0 expected below proves readEventLog sets it.
    size_t skipped = 99;
    auto records = readEventLog(&skipped);
    EXPECT_EQ(skipped, 0u);
    // Has to stop the test on failure, since the lines below index up to records[2].
    ASSERT_EQ(records.size(), 3u);
    const auto& r = records[0];
    EXPECT_EQ(r.recordNumber, 1u);
    EXPECT_EQ(r.source, u"QuorvelClientService");
    EXPECT_EQ(r.type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(r.category, 2);
    EXPECT_EQ(r.eventId, 7u);
    EXPECT_EQ(r.sid, "S-1-5-21-1004336348-1177238915-682003330-512");
    EXPECT_EQ(r.pid, ::getpid());
    EXPECT_EQ(r.uid, static_cast<int64_t>(::getuid()));
    EXPECT_EQ(r.text(), text);
    auto age = std::chrono::system_clock::now() - r.time;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

    EXPECT_EQ(records[1].text(), u"");
    EXPECT_EQ(records[1].sid, "");
    EXPECT_EQ(records[2].source, u"Quorvel");
    EXPECT_EQ(records[2].strings, (std::vector<std::u16string>{u"a", u"b\nc"}));
    EXPECT_EQ(records[2].text(), u"a\nb\nc");
    // Numbers run across sources: this is the first entry of Quorvel but the third of the log.
    EXPECT_EQ(records[2].recordNumber, 3u);

    // One entry per line in the file.
    std::ifstream in(eventLogFile());
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    EXPECT_EQ(lines, 3);
}

TEST_F(EventLog, InvalidRequestsAreRefused) {
    EventSource s;
    for (std::u16string_view bad : {std::u16string_view(u""), std::u16string_view(u"a\\b"),
                                    std::u16string_view(u"a\nb")}) {
        EXPECT_EQ(EventSource::open(bad, s), win::ERROR_INVALID_PARAMETER);
    }
    // Plain letters only, so the length of 257 is what gets the name refused.
    EXPECT_EQ(EventSource::open(std::u16string(257, u'x'), s), win::ERROR_INVALID_PARAMETER);
    // No open of `s` has succeeded so far, so it has no handle to report through.
    EXPECT_EQ(s.report(EVENTLOG_ERROR_TYPE, 0, 0, "", u"x"), win::ERROR_INVALID_HANDLE);

    auto source = openSource(u"Quorvel");
    for (uint16_t type : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE,
                          EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE}) {
        EXPECT_EQ(source.report(type, 0, 0, "", u"ok"), win::ERROR_SUCCESS) << type;
    }
    // The valid types are 0 or a single bit up to 16: 3 and 5 combine bits, and 32 is the next bit
    // up.
    for (uint16_t type : {3, 5, 32, 0xFFFF}) {
        EXPECT_EQ(source.report(type, 0, 0, "", u"x"), win::ERROR_INVALID_PARAMETER) << type;
    }
    // Covers missing and empty parts, a lower-case prefix, another revision, and text or a newline
    // after a valid SID. An empty SID is accepted, as the calls above show.
    for (const char* sid : {"S-1-", "S-1-5-", "s-1-5-18", "S-1-5--18", "S-2-5", "S-1-5-18; rm", "S-1-5-18\n"}) {
        EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 0, sid, u"x"), win::ERROR_INVALID_PARAMETER) << sid;
    }
    // Tries both sides of the limit: one unit more is refused, exactly kMaxStringUnits is written.
    EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 0, "", std::u16string(kMaxStringUnits + 1, u'x')),
              win::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 0, "", std::u16string(kMaxStringUnits, u'x')),
              win::ERROR_SUCCESS);
    source.close();
    EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 0, "", u"x"), win::ERROR_INVALID_HANDLE);

    // Six valid types and the one string of full length make 7; a refused request must leave no
    // record.
    EXPECT_EQ(readEventLog().size(), 7u);
}

TEST_F(EventLog, ConcurrentWritersInSeveralProcessesDoNotInterleave) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 3;
    constexpr int kPerWriter = 150;
    // Depends on its arguments alone, so the reader can rebuild each expected text. Writer 2,
    // entry 5 gives "writer 2 entry 5", a newline and 3000 + 2 * 97 = 3194 times 'c'; a piece of
    // another writer's entry would differ in letter.
    auto textOf = [](int writer, int i) {
        // Long enough that a torn write would show.
        return platform::text::toUtf16("writer " + std::to_string(writer) + " entry " + std::to_string(i) + "\n" +
                                           std::string(3000 + writer * 97, static_cast<char>('a' + writer)),
                                       platform::text::substitute);
    };
    // Reports by return value and not by test macros, because a failure recorded in a forked child
    // would not reach the parent.
    auto writeAll = [&](int writer) {
        EventSource s;
        if (EventSource::open(u"Writer" + platform::text::toUtf16(std::to_string(writer), platform::text::substitute),
                              s) != win::ERROR_SUCCESS)
            return false;
        for (int i = 0; i < kPerWriter; ++i) {
            if (s.report(EVENTLOG_INFORMATION_TYPE, 1, 0, "", textOf(writer, i)) != win::ERROR_SUCCESS) return false;
        }
        return true;
    };

    std::vector<pid_t> children;
    // The children are forked before the threads start: a child gets only the forking thread, and
    // a lock held by another one would stay locked in it.
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit keeps the child from running on into the rest of the test and from the exit
        // handlers inherited from the parent.
        if (pid == 0) ::_exit(writeAll(p) ? 0 : 1);
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads take writers 4 to 6, after the children's 0 to 3, so no two writers share a
            // source name.
            if (!writeAll(kProcesses + t)) ++failures;
        });
    }
    // Joined before the assertions below, which may return early: destroying a thread still
    // joinable would end the program.
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);

    size_t skipped = 0;
    auto records = readEventLog(&skipped);
    EXPECT_EQ(skipped, 0u);
    // 7 writers with 150 entries each make 1050 records.
    ASSERT_EQ(records.size(), static_cast<size_t>((kProcesses + kThreads) * kPerWriter));
    // Holds for each writer the number of the entry expected next. Writers may alternate freely in
    // the log, but a lost, repeated or reordered entry breaks the comparison.
    std::vector<int> next(kProcesses + kThreads, 0);
    for (const auto& r : records) {
        // Drops the six letters of "Writer", so "Writer5" gives 5, which is range-checked before
        // it indexes `next`.
        int writer = std::stoi(platform::text::toUtf8(r.source.substr(6), platform::text::substitute));
        ASSERT_GE(writer, 0);
        ASSERT_LT(writer, kProcesses + kThreads);
        // Each writer's entries arrive whole and in its own order.
        EXPECT_EQ(r.text(), textOf(writer, next[writer]));
        ++next[writer];
    }
}

TEST_F(EventLog, MalformedLinesAreSkippedAndCounted) {
    auto source = openSource(u"Quorvel");
    ASSERT_EQ(source.report(EVENTLOG_ERROR_TYPE, 3, 0, "", u"first"), win::ERROR_SUCCESS);
    {
        // The inner scope closes the stream, so these bytes are in the file before the next report
        // and lie between two good records.
        std::ofstream out(eventLogFile(), std::ios::app | std::ios::binary);
        out << "not json\n{\"time\":\"x\",\"source\":\"a\",\"type\":1}\n{\"source\":\"a\"\n"
               "{\"time\":\"2026-01-02T03:04:05.006Z\",\"source\":\"a\",\"type\":70000}\n\n";
    }
    ASSERT_EQ(source.report(EVENTLOG_ERROR_TYPE, 3, 0, "", u"second"), win::ERROR_SUCCESS);
    size_t skipped = 0;
    auto records = readEventLog(&skipped);
    // Counts the text that is no JSON, the unreadable time, the unclosed object and the type
    // 70000, which is beyond 16 bits. The empty line at the end is not counted.
    EXPECT_EQ(skipped, 4u);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text(), u"first");
    EXPECT_EQ(records[1].text(), u"second");

    EventRecord r;
    // Unknown members are passed over, nested ones too, and absent ones such as the SID are no
    // error. The escaped surrogate pair must come out as one character.
    ASSERT_TRUE(parseEventRecord(
        "{\"time\":\"2026-01-02T03:04:05.006Z\",\"source\":\"s\",\"type\":2,\"extra\":{\"a\":[1,2]},"
        "\"strings\":[\"\\ud83d\\ude00\"]}",
        r));
    EXPECT_EQ(r.text(), u"\U0001F600");
    // The time is read as UTC; the 6 milliseconds do not show in whole seconds.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(r.time), 1767323045);

    // Times the clock cannot hold are refused, not wrapped.
    for (const char* time : {"3999-01-02T03:04:05.006Z", "1600-01-01T00:00:00.000Z"}) {
        EXPECT_FALSE(parseEventRecord(std::string("{\"time\":\"") + time + "\",\"source\":\"s\",\"type\":1}", r))
            << time;
    }
    // A 64-bit count of nanoseconds reaches from about 1677 to 2262, so 2200 fits while 1600 and
    // 3999 do not. Its seconds also exceed 32 bits.
    ASSERT_TRUE(parseEventRecord("{\"time\":\"2200-01-01T00:00:00.000Z\",\"source\":\"s\",\"type\":1}", r));
    EXPECT_EQ(std::chrono::system_clock::to_time_t(r.time), 7258118400);
}

TEST_F(EventLog, FullFileIsRotatedAndBothFilesAreRead) {
    auto source = openSource(u"Quorvel");
    const std::u16string big(30000, u'x');
    int written = 0;
    // Stops at the first rotation, so only one older file exists and no entry has been dropped.
    // The bound of 2000 ends the loop if no rotation comes, and the assertion after it then fails.
    while (!std::filesystem::exists(previousEventLogFile()) && written < 2000) {
        // The running number goes in as the event ID, which lets the last loop check the order
        // across both files.
        ASSERT_EQ(source.report(EVENTLOG_INFORMATION_TYPE, 1, static_cast<uint32_t>(written), "", big),
                  win::ERROR_SUCCESS);
        ++written;
    }
    ASSERT_TRUE(std::filesystem::exists(previousEventLogFile()));
    // The file must be rotated before an entry would take it over the limit, not after.
    EXPECT_LE(std::filesystem::file_size(previousEventLogFile()), kMaxFileBytes);
    auto records = readEventLog();
    ASSERT_EQ(records.size(), static_cast<size_t>(written));
    for (int i = 0; i < written; ++i) EXPECT_EQ(records[i].eventId, static_cast<uint32_t>(i));
}

// The journal gets each entry as one line, the message first, with the
// location only where it names a real line.
TEST(Journal, EntriesBecomeOneLineWithTheMessageFirst) {
    using platform::eventlog::journalText;
    struct Case {
        std::string entry, line;
    };
    const Case cases[] = {
        {"File:\t\tCPrinterMigrator\nFunction:\tCPrinterMigrator::Migrate\nLine:\t\t242\n\nNothing to migrate",
         "Nothing to migrate (CPrinterMigrator::Migrate, CPrinterMigrator:242)"},
        {"File:\t\tCQVLService\nFunction:\tclient::CQVLService::writeEventLog\nLine:\t\t1\n\nJob held: document \"a\"",
         "Job held: document \"a\""},
        {"File:\t\tCQVLService\nFunction:\tf\nLine:\t\t0\n\nUnable to create the service pipe, terminating.\n"
         "error 5: another process serves the pipe\n",
         "Unable to create the service pipe, terminating. error 5: another process serves the pipe"},
        {"File:\t\tX\nFunction:\tf\nLine:\t\t7\n\nfirst\r\n\r\n  second", "first; second (f, X:7)"},
        {"no layout\nat all", "no layout; at all"},
        {"File:\t\tcut short", "File:\t\tcut short"},
    };
    for (const Case& c : cases) EXPECT_EQ(journalText(c.entry), c.line) << c.entry;
}

// What a child process writes to its standard error (a pipe) while `body` runs.
std::string stderrOfChild(const std::function<void()>& body) {
    int fds[2];
    // Failures come back as text, which then shows up in the caller's comparison.
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        // Runs in the child, so changes it makes to the environment do not reach the other tests.
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Read to the end before waiting, so a child that fills the pipe is not stuck. The end comes
    // only because the parent closed its own write end above.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Outside the journal (a pipe here) standard error lines carry no priority
// prefix and are one line each.
TEST(Journal, StderrLinesElsewhereHaveNoPrefix) {
    EXPECT_EQ(stderrOfChild([] {
                  ::unsetenv("JOURNAL_STREAM");
                  // After a colon, too, the next line is joined with a space and no semicolon.
                  platform::eventlog::writeStderrLine(platform::eventlog::kJournalError, "cannot start:\nthe cause");
              }),
              "cannot start: the cause\n");
}

// With JOURNAL_STREAM naming standard error, lines carry the sd-daemon prefix.
TEST(Journal, StderrLinesToTheJournalCarryTheirPriority) {
    EXPECT_EQ(stderrOfChild([] {
                  struct stat st {};
                  ::fstat(STDERR_FILENO, &st);
                  // JOURNAL_STREAM holds device and inode as "dev:ino"; giving it the pipe's own
                  // numbers makes the pipe pass for the journal.
                  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
                  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
                  platform::eventlog::writeStderrLine(platform::eventlog::kJournalError, "cannot start");
                  platform::eventlog::writeStderrLine(platform::eventlog::kJournalNotice, "SIGHUP ignored");
              }),
              "<3>cannot start\n<5>SIGHUP ignored\n");
}
