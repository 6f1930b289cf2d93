/*
 * Exercises the monitor's two ways out: messages over pipes to the service and the tray, and
 * captured jobs in spool files. The pipe tests mostly start a OneShotServer, send from the test's
 * thread and then compare what the server's thread recorded, which received() hands over only
 * after that thread has ended. The spool file tests work in real folders and look at names, locks,
 * bytes and checksums from outside, through the file system. Some of them race a second thread or
 * kill a child process, because what they check is what remains when a monitor is interrupted.
 * Order matters there: threads are joined and the child is reaped before the results are judged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "foundation/src/pipe/CaptureTicket.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "monitors/common/MonitorMessages.h"
#include "monitors/common/MonitorPipes.h"
#include "monitors/common/SpoolFile.h"
#include "platform/ipc/Pipe.h"
#include "testing/Eventually.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"

using namespace quorvel::monitors;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

namespace {

// One connection on a pipe: records the message, answers with `reply`
// (nothing when empty).
class OneShotServer {
public:
    // The pipe is made here, before the thread starts, so a client may connect as soon as the
    // constructor returns. If nobody connects within 30 seconds the thread ends and the recorded
    // message stays empty.
    OneShotServer(std::u16string name, std::vector<uint8_t> reply) : reply_(std::move(reply)) {
        ipc::PipeOptions options;
        EXPECT_EQ(ipc::ServerPipe::create(name, options, pipe_), 0u);
        thread_ = std::thread([this] {
            if (pipe_.connect(30s) != 0) return;
            std::vector<uint8_t> buf(65536);
            size_t got = 0;
            // One read has to bring the whole message, so the buffer must be at least as large as
            // the longest one sent here, kServicePipeMaxRequest bytes.
            if (pipe_.read(buf.data(), buf.size(), got) == 0) received_.assign(buf.begin(), buf.begin() + got);
            if (!reply_.empty()) (void)pipe_.write(reply_.data(), reply_.size());
            // Flushed before the disconnect, because disconnecting a named pipe can discard reply
            // bytes the client has not read yet.
            pipe_.flush();
            pipe_.disconnect();
        });
    }
    // A std::thread destroyed while joinable ends the program, so the thread is waited for even
    // when a test never asks for the message.
    ~OneShotServer() { join(); }
    // Blocks until the connection has been served. The join is also what makes reading received_
    // correct without a lock, as the thread is its only writer.
    const std::vector<uint8_t>& received() {
        join();
        return received_;
    }

private:
    void join() {
        // received() may be called several times and the destructor joins again; after the first
        // join there is nothing left to wait for.
        if (thread_.joinable()) thread_.join();
    }
    ipc::ServerPipe pipe_;
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> received_;
    std::thread thread_;
};

}  // namespace

// False means that nobody was reached. A service that was reached but gave no usable answer is a
// different result: true with code 3, as in ServiceThatClosesWithoutReplyGivesCode3.
TEST(MonitorPipesTest, NoServiceMeansNoContact) {
    quorvel::testing::TempRoot root;
    const uint8_t msg[] = {1, 0, 0, 0};
    EXPECT_FALSE(sendToServicePipe(msg, sizeof msg));
    std::string text = "x";
    uint32_t code = 0;
    EXPECT_FALSE(requestServicePipe(msg, sizeof msg, text, code));
    EXPECT_FALSE(sendTrayCommand(1, TRAY_SERVICE_UNREACHABLE));
}

TEST(MonitorPipesTest, PreSpoolCheckExchange) {
    quorvel::testing::TempRoot root;
    // n = 5 covers "uuid" and its NUL, so the code 2 stands at offset 4 + 5 = 9.
    const std::vector<uint8_t> reply = {5, 0, 0, 0, 'u', 'u', 'i', 'd', 0, 2, 0, 0, 0};
    OneShotServer service(kServicePipeName, reply);
    const auto request =
        buildPreSpoolCheckRequest(PreSpoolCheckRequest{u"P", u"u", u"", u"", u"", u"", 1, 2, 3, "", 0});
    std::string text;
    uint32_t code = 0;
    ASSERT_TRUE(requestServicePipe(request.data(), request.size(), text, code));
    EXPECT_EQ(text, "uuid");
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(service.received(), request);
}

TEST(MonitorPipesTest, ServiceThatClosesWithoutReplyGivesCode3) {
    quorvel::testing::TempRoot root;
    // With an empty reply the server reads the request and disconnects without writing, which the
    // client must take as an exchange that happened.
    OneShotServer service(kServicePipeName, {});
    const uint8_t msg[] = {17, 0, 0, 0};
    std::string text;
    uint32_t code = 0;
    ASSERT_TRUE(requestServicePipe(msg, sizeof msg, text, code));
    EXPECT_EQ(code, 3u);
    EXPECT_TRUE(text.empty());
}

TEST(MonitorPipesTest, SpoolDoneUpToWhatTheServiceReads) {
    quorvel::testing::TempRoot root;
    OneShotServer service(kServicePipeName, {});
    SpoolDoneMessage m;
    m.spoolFile = u"C:\\x";
    // The rest of the message takes 57 bytes, 49 fixed and 2 * 4 for the four characters of the
    // path, so this filling lands exactly on the limit.
    m.packedJobInfo.assign(kServicePipeMaxRequest - 57, 0x5A);
    auto bytes = buildSpoolDoneMessage(m);
    ASSERT_EQ(bytes.size(), kServicePipeMaxRequest);
    ASSERT_TRUE(sendToServicePipe(bytes.data(), bytes.size()));
    EXPECT_EQ(service.received(), bytes);
    // One byte more and the service would drop it: it is not sent.
    bytes.push_back(0);
    EXPECT_FALSE(sendToServicePipe(bytes.data(), bytes.size()));
}

TEST(MonitorPipesTest, TrayNoticeAndAddressReply) {
    quorvel::testing::TempRoot root;
    {
        OneShotServer tray(trayPipeName(4), {});
        EXPECT_TRUE(sendTrayCommand(4, TRAY_SERVICE_UNREACHABLE));
        // A tray command travels as a single byte, without length or session; the session is
        // chosen by the pipe's name alone.
        EXPECT_EQ(tray.received(), std::vector<uint8_t>{3});
    }
    {
        // The reply holds the type 18, a length of 6 bytes, and "hx" with its two-byte NUL.
        OneShotServer tray(trayPipeName(4), {18, 6, 0, 0, 0, 'h', 0, 'x', 0, 0, 0});
        uint32_t value = 0;
        std::u16string address;
        EXPECT_TRUE(requestTray(4, TRAY_REMOTE_CLIENT_ADDRESS, value, address, ::geteuid()));
        EXPECT_EQ(value, 18u);
        EXPECT_EQ(address, u"hx");
        EXPECT_EQ(tray.received(), std::vector<uint8_t>{11});
    }
    // Another session's pipe is another pipe.
    uint32_t value = 0;
    std::u16string address;
    EXPECT_FALSE(requestTray(5, TRAY_REMOTE_CLIENT_ADDRESS, value, address));
}

TEST(MonitorPipesTest, SpoolFilesAreUniqueAndLockedWhileOpen) {
    quorvel::testing::TempRoot root;
    const auto folder = root.path() / "spool";
    std::filesystem::create_directories(folder);
    // Widens the path byte by byte, which gives correct UTF-16 only while the temporary folder's
    // path is plain ASCII.
    const std::u16string f16 = [&] {
        const std::string s = folder.string();
        return std::u16string(s.begin(), s.end());
    }();
    SpoolFile a, b;
    ASSERT_TRUE(a.create(f16));
    ASSERT_TRUE(b.create(f16));
    EXPECT_NE(a.path(), b.path());
    // The name starts one past the folder's length, after the separator.
    EXPECT_EQ(a.path().substr(f16.size() + 1, 3), u"Quo");
    EXPECT_EQ(a.path().substr(a.path().size() - 4), u".tmp");
    EXPECT_TRUE(fileExists(a.path()));
    // The file exists under its name and still counts as unreadable, as the lock is held until
    // close().
    EXPECT_FALSE(fileIsReadable(a.path()));
    const uint8_t data[] = {1, 2, 3};
    EXPECT_TRUE(a.write(data, 3));
    EXPECT_TRUE(a.close());
    EXPECT_TRUE(fileIsReadable(a.path()));
    EXPECT_EQ(std::filesystem::file_size(folder / std::filesystem::path(a.path()).filename()), 3u);
    // Removed while its flush is still running: it waits for the flush.
    EXPECT_TRUE(b.write(data, 3));
    b.startClose();
    b.remove();
    EXPECT_FALSE(fileExists(b.path()));
    SpoolFile none;
    // The folder is missing, so no name can be had, and the path must stay empty instead of naming
    // a file that was never made.
    EXPECT_FALSE(none.create(u"C:\\no\\such\\folder"));
    EXPECT_TRUE(none.path().empty());
}

// The service's start-up scan removes empty spool files nobody holds (under
// their lock); a file being made is never one of them: it is locked from
// the moment it has its name.
TEST(MonitorPipesTest, AScanThatRemovesFreeEmptyFilesNeverTakesOneBeingMade) {
    quorvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    const fs::path folder = root.path() / "spool";
    fs::create_directories(folder);
    const std::string s = folder.string();
    const std::u16string f16(s.begin(), s.end());
    // Written by the test's thread and read by the scanning one, hence atomic.
    std::atomic<bool> done{false};
    std::thread scan([&] {
        while (!done) {
            std::error_code ec;
            // Opened with an error code, so a folder that cannot be opened gives an empty pass; an
            // exception leaving the thread would end the whole program.
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) continue;
                // The lock is taken first and the size is read under it, so a file counts as empty
                // only while no writer holds it. flock() belongs to the open file and not to the
                // process, so this descriptor conflicts with the SpoolFile's own although both
                // live in one process.
                struct stat st{};
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_size == 0)
                    ::unlink(entry.path().c_str());
                ::close(fd);
            }
        }
    });
    // The files stay empty for their whole life, so their size never protects them from the scan;
    // only a lock held from the first moment does. Many rounds give the scan a chance to hit the
    // short gap between name and lock, if there were one.
    for (int i = 0; i < 300; ++i) {
        SpoolFile file;
        ASSERT_TRUE(file.create(f16));
        EXPECT_TRUE(fileExists(file.path())) << "made " << i;
        EXPECT_FALSE(fileIsReadable(file.path()));
        file.remove();
    }
    // Set before the join, since the scan runs until it sees the flag.
    done = true;
    scan.join();
}

TEST(MonitorPipesTest, AFileMadeAheadIsTheNextJobsOrGoes) {
    quorvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    auto folderOf = [&](const char* name) {
        const fs::path folder = root.path() / name;
        fs::create_directories(folder);
        const std::string s = folder.string();
        return std::pair{folder, std::u16string(s.begin(), s.end())};
    };
    const auto [folder, f16] = folderOf("spool");
    const auto [other, o16] = folderOf("other");
    // Counts the names in a folder, so a file that has no name yet does not show up.
    auto count = [](const fs::path& dir) {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    };
    {
        SpoolFile file;
        file.prepare(f16);
        ASSERT_TRUE(file.create(f16));
        EXPECT_EQ(count(folder), 1) << "the file made ahead is the job's";
        EXPECT_FALSE(fileIsReadable(file.path())) << "locked while the job spools";
        const uint8_t data[] = {7, 8};
        EXPECT_TRUE(file.write(data, 2));
        EXPECT_TRUE(file.close());
        EXPECT_EQ(fs::file_size(folder / fs::path(file.path()).filename()), 2u);
        // Forgets the captured file's path, so that it stays in the folder while the same object
        // goes on to other files. It is the one file that the later counts of this folder find.
        file.release();

        file.prepare(f16);
        file.dropAhead();  // the port closed
        EXPECT_EQ(count(folder), 1);

        // The file made ahead belongs to the old folder and cannot serve the new one, so create()
        // has to drop it and make another.
        file.prepare(f16);
        ASSERT_TRUE(file.create(o16)) << "the folder changed";
        EXPECT_EQ(count(folder), 1) << "the file made in the old folder goes";
        EXPECT_EQ(count(other), 1);
        file.remove();

        // Left untaken on purpose: the object goes out of scope with the file still being made or
        // just ready, and the destructor has to deal with either.
        file.prepare(f16);
    }
    EXPECT_EQ(count(folder), 1) << "a file made ahead goes with its owner";
    EXPECT_EQ(count(other), 0);
}

// A monitor that ended without its clean-up (killed, or gone with the
// spooler) leaves the file it made ahead empty and unheld; the first file
// the next monitor makes in that folder removes it, and nothing else.
TEST(MonitorPipesTest, FilesMadeAheadByAnEndedMonitorGoAtTheNextStart) {
    quorvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    const fs::path folder = root.path() / "left";
    fs::create_directories(folder);
    struct Left {
        const char* name;
        const char* data;  // nullptr: no file
        bool held;         // locked by a monitor that runs
        bool ticket;
        bool stays;
    };
    // A file goes only when it has a monitor's name, is empty, is not locked and has no ticket
    // beside it. The first row meets all four conditions, and each other row breaks exactly one of
    // them.
    const Left left[] = {
        {"Quo1A2B.tmp", "", false, false, false},   // made ahead by a monitor that ended
        {"Quo3C4D.tmp", "", true, false, true},     // made ahead by a monitor that runs
        {"Quo5E6F.tmp", "", false, true, true},     // a capture with its ticket: the service's
        {"Quo7A8B.tmp", "data", false, false, true},  // a capture not handed over: the service's
        {"other.tmp", "", false, false, true},      // not a monitor's file
    };
    std::vector<int> locks;
    for (const Left& l : left) {
        quorvel::testing::writeFile(folder / l.name, l.data);
        // The ticket's name is the spool file's full name with a suffix, here
        // "Quo5E6F.tmp.quorvel.m".
        if (l.ticket) quorvel::testing::writeFile(folder / (std::string(l.name) + ".quorvel.m"), "ticket");
        if (l.held) {
            // The descriptor has to stay open until the checks are done, because closing it would
            // release the lock and turn this file into a free one.
            const int fd = ::open((folder / l.name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            locks.push_back(fd);
        }
    }
    const std::string s = folder.string();
    SpoolFile file;
    // Making a file is what sets off the clean-up; there is no separate call for it.
    ASSERT_TRUE(file.create(std::u16string(s.begin(), s.end())));
    for (const Left& l : left) EXPECT_EQ(fs::exists(folder / l.name), l.stays) << l.name;
    // The new file is itself empty and without a ticket, so its own lock is what keeps it out of
    // the clean-up.
    EXPECT_TRUE(fileExists(file.path()));
    file.remove();
    for (int fd : locks) ::close(fd);
}

// A monitor killed (or gone with the spooler) while it captures a job, the
// file for its port's next job made: what it leaves is that job's empty file,
// which goes when the job is captured again; nothing of the next one's,
// whether or not a job follows.
TEST(MonitorPipesTest, AMonitorThatEndsLeavesNoFileMadeForItsNextJob) {
    quorvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    const fs::path folder = root.path() / "spool";
    fs::create_directories(folder);
    // The child runs this same program again, filtered down to one disabled test, so it is a full
    // process with its own threads and not a bare copy of this one. The folder reaches it through
    // the environment, which is set before the fork and cleared again in the parent only.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::setenv("MONITOR_TEST_FOLDER", folder.c_str(), 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
                "--gtest_filter=MonitorPipesChild.DISABLED_CapturesWithTheNextFileMade", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::unsetenv("MONITOR_TEST_FOLDER");
    ASSERT_GT(pid, 0);
    // The files of the folder the monitor holds open: the job's and the next one's.
    const auto held = [&] {
        // A set, so that several descriptors on one file count once. The next job's file may have
        // no name yet; its link in /proc still begins with the folder's path, so it is counted
        // too.
        std::set<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            // A descriptor closed between the listing and the reading gives an error and is
            // skipped. The slash after the folder keeps the folder itself, and others whose names
            // merely begin alike, from matching.
            if (!ec && target.rfind(folder.string() + "/", 0) == 0) files.insert(target);
        }
        return files.size();
    };
    // The result is kept and asserted later, so that the child is killed and reaped even when it
    // never made its files; an assertion here would leave it running.
    const bool both = quorvel::testing::eventually([&] { return held() >= 2; }, 30s);
    ::kill(pid, SIGKILL);
    // Once the child is reaped its descriptors are closed, and a file without a name is gone with
    // them. Listing the folder earlier could still meet the child at work.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(both) << "the monitor did not make its files";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    // The child wrote nothing, so the file left behind is the empty one of its current job.
    EXPECT_EQ(fs::file_size(folder / left[0]), 0u);
}

// Run by the test above: a job's file made, the next one's made ahead, then
// waits to be killed.
TEST(MonitorPipesChild, DISABLED_CapturesWithTheNextFileMade) {
    // Without the variable the test was started on its own, for example with all disabled tests
    // switched on, and would wait forever below.
    const char* folder = std::getenv("MONITOR_TEST_FOLDER");
    if (!folder) GTEST_SKIP() << "run by AMonitorThatEndsLeavesNoFileMadeForItsNextJob";
    const std::string native = folder;
    const std::u16string f16(native.begin(), native.end());
    SpoolFile file;
    ASSERT_TRUE(file.create(f16));
    file.prepare(f16);
    // pause() returns after a handled signal, hence the loop. SIGKILL cannot be handled, so the
    // SpoolFile's destructor never runs and nothing tidies up.
    for (;;) ::pause();
}

TEST(MonitorPipesTest, AServiceWithoutPipeIsWaitedForABoundedTime) {
    quorvel::testing::TempRoot root;
    const uint8_t msg[] = {1, 0, 0, 0};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendToServicePipe(msg, sizeof msg, 300ms));
    // The lower bound shows that the sender kept trying for the time it was given instead of
    // giving up at the first look.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(MonitorPipesTest, AServiceThatStartsLateGetsTheMessage) {
    quorvel::testing::TempRoot root;
    // Filled by the starter thread and used here only after starter.join(), which makes the
    // pointer visible without a lock.
    std::unique_ptr<OneShotServer> service;
    // The service makes its pipe a moment after the monitor first looks.
    std::thread starter([&] {
        std::this_thread::sleep_for(300ms);
        service = std::make_unique<OneShotServer>(std::u16string(kServicePipeName), std::vector<uint8_t>{});
    });
    const uint8_t msg[] = {1, 0, 0, 0, 7};
    // The 60 seconds are only a ceiling for slow machines; the call is meant to get through soon
    // after the pipe appears, about 300 ms in.
    const bool sent = sendToServicePipe(msg, sizeof msg, 60s);
    starter.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(service->received(), std::vector<uint8_t>(msg, msg + sizeof msg));
}

TEST(MonitorPipesTest, AConnectionMadeAheadCarriesTheMessage) {
    quorvel::testing::TempRoot root;
    ipc::ClientPipe ahead;
    // No service: nothing is waited for and nothing stays open.
    EXPECT_FALSE(openServicePipeAhead(ahead));
    EXPECT_FALSE(ahead.isOpen());
    OneShotServer service(kServicePipeName, {});
    ASSERT_TRUE(openServicePipeAhead(ahead));
    const uint8_t msg[] = {2, 0, 0, 0, 9};
    // The server takes a single connection and that one is `ahead`, so the message can arrive only
    // through it. Waiting time is 0 ms, as nothing has to be waited for.
    ASSERT_TRUE(sendToServicePipe(msg, sizeof msg, 0ms, &ahead));
    // The connection is used up by the message; it is not kept for the next one.
    EXPECT_FALSE(ahead.isOpen());
    EXPECT_EQ(service.received(), std::vector<uint8_t>(msg, msg + sizeof msg));
}

TEST(MonitorPipesTest, AConnectionMadeAheadThatBrokeGivesWayToANewOne) {
    quorvel::testing::TempRoot root;
    ipc::ClientPipe ahead;
    {
        // A service that drops the connection unread (it restarts).
        ipc::ServerPipe first;
        ASSERT_EQ(ipc::ServerPipe::create(kServicePipeName, ipc::PipeOptions{}, first), 0u);
        // On a thread of its own, because the server has to be waiting in connect() while this
        // thread opens the client's end.
        std::thread dropper([&] {
            if (first.connect(30s) != 0) return;
            first.disconnect();
            first.close();
        });
        ASSERT_TRUE(openServicePipeAhead(ahead));
        // After the join the server's end is closed, so `ahead` is certainly a broken connection
        // when the message is sent.
        dropper.join();
    }
    OneShotServer restarted(kServicePipeName, {});
    const uint8_t msg[] = {2, 0, 0, 0, 4};
    // Sending over `ahead` fails, and the message must then go to the new server over a fresh
    // connection, complete and from its first byte.
    ASSERT_TRUE(sendToServicePipe(msg, sizeof msg, 5s, &ahead));
    EXPECT_EQ(restarted.received(), std::vector<uint8_t>(msg, msg + sizeof msg));
}

namespace {

// Repeatable bytes without a visible pattern, so lost, doubled or swapped blocks show up in a
// comparison. The multiplication wraps at 32 bits, and the byte is taken from bit 16 upwards
// because the low bits of such a generator repeat after short cycles.
std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    return s;
}

}  // namespace

TEST(MonitorPipesTest, SpoolFileKeepsEveryByteInOrder) {
    quorvel::testing::TempRoot root;
    const auto folder = root.path() / "spool";
    std::filesystem::create_directories(folder);
    const std::string folderText = folder.string();
    const std::u16string f16(folderText.begin(), folderText.end());
    // A source file on this file system and one on another (memory), when
    // there is one: the kernel copies from the first, not from the second.
    const std::string source = pattern(9u << 20, 7);
    const auto sameFs = root.path() / "source.bin";
    quorvel::testing::writeFile(sameFs, source);
    // The process number keeps test runs going on at the same time from sharing the file.
    std::filesystem::path otherFs = "/dev/shm/quorvel-spoolfile-" + std::to_string(::getpid());
    quorvel::testing::writeFile(otherFs, source);
    // With no second file system these cases read the same file as the others: they still check
    // the bytes, but no copy across file systems.
    if (!std::filesystem::exists(otherFs)) otherFs = sameFs;

    // The offset is a place in the source, and the bytes land wherever the spool file ends at that
    // moment. In the mixed case the steps run on without a gap: 0 + 33, 33 + 1000, then 1033 + 2
    // MiB, where the last copy starts.
    struct Step {
        enum Kind { Write, CopySame, CopyOther } kind;
        size_t offset, size;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool ok;
    } cases[] = {
        {"small writes are gathered", {{Step::Write, 0, 100}, {Step::Write, 100, 5000}, {Step::Write, 5100, 7}}, true},
        {"a large write after small ones", {{Step::Write, 0, 10}, {Step::Write, 10, (3u << 20) + 5}}, true},
        {"writes across the gathering size", {{Step::Write, 0, 700000}, {Step::Write, 700000, 700000}}, true},
        {"copies on one file system", {{Step::CopySame, 0, 4u << 20}, {Step::CopySame, 4u << 20, 5u << 20}}, true},
        {"copies from another file system", {{Step::CopyOther, 0, 3u << 20}, {Step::CopyOther, 3u << 20, 17}}, true},
        {"writes and copies mixed",
         {{Step::Write, 0, 33},
          {Step::CopySame, 33, 1000},
          {Step::Write, 1033, 2u << 20},
          {Step::CopyOther, (2u << 20) + 1033, 99}},
         true},
        {"a copy past the end of the file", {{Step::CopySame, (9u << 20) - 10, 20}}, false},
    };
    // Each case runs once with close() and once with startClose() and finishClose(), which must
    // give the same result.
    for (const auto& c : cases) for (const bool halves : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (halves ? ", closed in two halves" : ""));
        SpoolFile file;
        ASSERT_TRUE(file.create(f16));
        const int same = ::open(sameFs.c_str(), O_RDONLY | O_CLOEXEC);
        const int other = ::open(otherFs.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = true;
        std::string expected;
        for (const auto& s : c.steps) {
            // `ok` stands last, so each step is carried out even after an earlier one failed.
            if (s.kind == Step::Write)
                ok = file.write(reinterpret_cast<const uint8_t*>(source.data()) + s.offset, s.size) && ok;
            else
                ok = file.copyFrom(s.kind == Step::CopySame ? same : other, s.offset, s.size) && ok;
            // For the copy past the end substr() gives just the 10 bytes that exist of the 20
            // asked for; that case is judged by its failure and its bytes are not compared.
            expected += source.substr(s.offset, s.size);
        }
        ::close(same);
        ::close(other);
        // The source descriptors are closed by now, so neither way of closing may depend on them.
        if (halves) {
            file.startClose();
            ok = file.finishClose() && ok;
        } else {
            ok = file.close() && ok;
        }
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(file.error() == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(file.size(), expected.size());
            const std::string got = quorvel::testing::readFile(std::string(file.path().begin(), file.path().end()));
            // Compared as a bool, because a mismatch would otherwise print megabytes of binary
            // data.
            EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size();
            // Its checksum, taken as it was written.
            platform::checksum::DataSummer summer;
            // Added in one piece while the spool file took its bytes in several, so the sum must
            // not depend on how the data was divided.
            summer.add(expected.data(), expected.size());
            EXPECT_EQ(file.sum(), std::optional(summer.sum()));
        }
        file.remove();
    }
    std::filesystem::remove(otherFs);
}

// A spool file that follows the spooler's file takes it as its own at the
// end (a second name of the same file, no copy) only when that file holds
// exactly the bytes offered, in order; otherwise the bytes are copied in as
// without following. Either way the name, the bytes and the checksum are
// those of the job.
TEST(MonitorPipesTest, AFollowedFileIsNamedOnlyWhenItHoldsExactlyTheJob) {
    quorvel::testing::TempRoot root;
    namespace fs = std::filesystem;
    const auto folder = root.path() / "spool";
    fs::create_directories(folder);
    const std::string folderText = folder.string();
    const std::u16string f16(folderText.begin(), folderText.end());
    const std::string source = pattern(9u << 20, 11);
    fs::path otherFs = "/dev/shm/quorvel-follow-" + std::to_string(::getpid());
    quorvel::testing::writeFile(otherFs, source);
    const bool haveOtherFs = fs::exists(otherFs);

    struct Step {
        enum Kind { Copy, Write, RemoveSource } kind;
        size_t offset = 0, size = 0;
    };
    // Despite its name `half` is 4 of the 9 MiB, so the second copy is the longer one with 5 MiB.
    const size_t whole = source.size(), half = 4u << 20;
    const struct {
        const char* name;
        bool otherFs;
        std::vector<Step> steps;
        // `followed` is what follow() returns at the start, `named` whether the source has become
        // the spool file at the end. The buffer case writes the very bytes the source holds there
        // and is still not named, since only copies from the followed file count.
        bool followed, named;
    } cases[] = {
        {"the whole file in order", false, {{Step::Copy, 0, half}, {Step::Copy, half, whole - half}}, true, true},
        {"less than the file holds", false, {{Step::Copy, 0, half}}, true, false},
        {"out of order", false, {{Step::Copy, half, 100}, {Step::Copy, 0, half}}, true, false},
        {"a buffer among the copies", false, {{Step::Copy, 0, half}, {Step::Write, half, whole - half}}, true, false},
        {"the file removed before the end", false,
         {{Step::Copy, 0, whole}, {Step::RemoveSource}}, true, false},
        {"on another file system", true, {{Step::Copy, 0, whole}}, false, false},
    };
    for (const auto& c : cases) for (const bool halves : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (halves ? ", closed in two halves" : ""));
        if (c.otherFs && !haveOtherFs) continue;
        const fs::path from = c.otherFs ? otherFs : root.path() / "00001.SPL";
        // Written anew for each round, as a round may have given the file a second name or removed
        // it.
        if (!c.otherFs) quorvel::testing::writeFile(from, source);
        SpoolFile file;
        ASSERT_TRUE(file.create(f16));
        // Marked before follow(), when it is still open which file will carry the name; the mark
        // has to reach whichever one it is.
        file.markJob(u"Printer", 7);
        // Stays open past close(). In the case that removes the source its bytes can still be read
        // through this descriptor, so they can be copied in although there is no name left.
        const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Refused for a source on another file system, because a hard link cannot cross from one
        // to another.
        EXPECT_EQ(file.follow(fd), c.followed);
        bool ok = true;
        std::string expected;
        for (const auto& s : c.steps) {
            if (s.kind == Step::RemoveSource) {
                fs::remove(from);
                continue;
            }
            if (s.kind == Step::Write)
                ok = file.write(reinterpret_cast<const uint8_t*>(source.data()) + s.offset, s.size) && ok;
            else
                ok = file.copyFrom(fd, s.offset, s.size) && ok;
            expected += source.substr(s.offset, s.size);
        }
        if (halves) {
            file.startClose();
            ok = file.finishClose() && ok;
        } else {
            ok = file.close() && ok;
        }
        EXPECT_TRUE(ok);
        const fs::path captured = std::string(file.path().begin(), file.path().end());
        EXPECT_EQ(captured.parent_path(), folder);
        EXPECT_TRUE(fileIsReadable(file.path()));
        struct stat mine{}, theirs{};
        ASSERT_EQ(::stat(captured.c_str(), &mine), 0);
        // Two names belong to one file when both inode and device agree; the inode number alone
        // may recur on another file system.
        EXPECT_EQ(::fstat(fd, &theirs) == 0 && mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev, c.named);
        ::close(fd);
        EXPECT_TRUE(quorvel::testing::readFile(captured) == expected);
        platform::checksum::DataSummer summer;
        summer.add(expected.data(), expected.size());
        EXPECT_EQ(file.sum(), std::optional(summer.sum()));
        // The job's mark is on the file under the name, whichever file it is.
        char mark[64] = {};
        const ssize_t n = ::getxattr(captured.c_str(), client::kSpoolFileJobAttribute, mark, sizeof mark);
        // A file system without user attributes gives a negative result, and the check is then
        // left out. Otherwise the mark is the job number, a space and the printer's name.
        if (n >= 0) {
            EXPECT_EQ(std::string(mark, size_t(n)), "7 Printer");
        }
        // Nothing else is left in the folder.
        size_t files = 0;
        // When the source takes over the name, the empty file that create() made first must be
        // gone as well, so exactly one remains.
        for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 1u);
        // Deletes only the name in the spool folder. A linked source keeps its own name, which the
        // next line removes; where a step removed it already, that does nothing.
        file.remove();
        if (!c.otherFs) fs::remove(from);
    }
    if (haveOtherFs) fs::remove(otherFs);
}
