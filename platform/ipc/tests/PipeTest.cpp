/*
 * Checks both ends of a message pipe whose Windows-style names are backed by Unix socket files. A
 * test normally creates a server instance, runs its connect, read and write calls in a background
 * thread, and drives the client from the test thread, so that blocking calls meet. Forked children
 * stand in for other processes, crashed servers and other users, and report back through exit
 * codes or small pipes. Results are compared as Win32 error codes together with the bytes
 * received. The tests that change user need root and skip themselves, or their last part, without
 * it.
 */
#include "platform/ipc/Pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/paths/Paths.h"
#include "testing/Files.h"
#include "testing/TempRoot.h"
#include "testing/localuser/LocalUser.h"

using namespace platform::ipc;
using namespace platform::win;
using namespace std::chrono_literals;
namespace security = platform::security;
namespace fs = std::filesystem;

namespace {

// Used by several tests. Later ones spell out the part after the pipe prefix in upper case as the
// socket's file name, so a change here must be repeated there.
const std::u16string kServicePipe = u"\\\\.\\pipe\\Quorvel9593F674-2B93-4aa2-A302-EB33E905188A";

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sends exactly the characters of the string with no terminating zero, so the byte counts expected
// by the tests equal the string lengths.
uint32_t writeText(ClientPipe& pipe, const std::string& s) { return pipe.write(s.data(), s.size()); }
uint32_t writeText(ServerPipe& pipe, const std::string& s) { return pipe.write(s.data(), s.size()); }

// Makes a single read call and does not loop: a message longer than `size` comes back as its first
// part, with the read's own code beside it. Because `got` starts at zero, a failing read that
// leaves it alone yields an empty string.
template <typename Pipe>
std::pair<uint32_t, std::string> readText(Pipe& pipe, size_t size = 4096) {
    std::vector<uint8_t> buf(size);
    size_t got = 0;
    const uint32_t rc = pipe.read(buf.data(), buf.size(), got);
    buf.resize(got);
    return {rc, text(buf)};
}

// Uses EXPECT, not ASSERT, because ASSERT macros need a function returning void. A string that
// does not parse fails the test with the parser's message but still returns a descriptor.
std::shared_ptr<const security::SecurityDescriptor> sddl(const std::string& s) {
    auto sd = std::make_shared<security::SecurityDescriptor>();
    std::string error;
    EXPECT_EQ(security::SecurityDescriptor::fromSddl(std::string_view(s), *sd, &error), ERROR_SUCCESS) << error;
    return sd;
}

// Serves `count` connections on one instance: reads a message, answers
// "re:" + message, disconnects. Results of each read go to `reads`.
std::thread echoServer(ServerPipe& pipe, int count, std::vector<uint32_t>* reads = nullptr) {
    // The thread keeps a reference to the pipe and the bare `reads` pointer, so both must outlive
    // it, and `reads` may be looked at only after the join.
    return std::thread([&pipe, count, reads] {
        for (int i = 0; i < count; ++i) {
            // The limit keeps a later join from hanging: if a client never arrives, the thread
            // ends here and serves none of the remaining rounds.
            if (pipe.connect(20s) != ERROR_SUCCESS) return;
            auto [rc, msg] = readText(pipe);
            if (reads) reads->push_back(rc);
            // A failed read gets no answer, yet the round still counts towards `count` and the
            // instance is disconnected for the next client.
            if (rc == ERROR_SUCCESS) writeText(pipe, "re:" + msg);
            pipe.flush();
            pipe.disconnect();
        }
    });
}

// The exchange of the pipe clients: request sent with the connection, the
// busy wait, one reply.
std::pair<uint32_t, std::string> roundTrip(const std::u16string& name, const std::string& msg) {
    ClientPipe client;
    const uint32_t rc = sendRequest(name, msg.data(), msg.size(), client);
    // A failed request gives an empty text, so callers can compare the whole pair and still see
    // the code that caused the failure.
    if (rc != ERROR_SUCCESS) return {rc, ""};
    return readText(client);
}

// True when a first instance can be made on the name and serves an exchange.
bool newServerServes(const std::u16string& name) {
    // Reports through its result instead of asserting, because it also runs inside a child
    // process, where the result is turned into an exit code. Asking for the first instance makes
    // it fail while another holder of the name still counts.
    PipeOptions first;
    first.firstInstance = true;
    ServerPipe server;
    if (ServerPipe::create(name, first, server) != ERROR_SUCCESS) return false;
    std::thread t = echoServer(server, 1);
    const bool served = roundTrip(name, "hi") == std::make_pair(ERROR_SUCCESS, std::string("re:hi"));
    // The thread refers to the local `server`, so it must end before this function returns. Even
    // if the client never got through, the connect limit in the echo thread lets the join finish.
    t.join();
    return served;
}

// A failure is recorded without leaving the calling test, so the steps after it, such as ending a
// child process, still run.
void expectNewServerServes(const std::u16string& name) { EXPECT_TRUE(newServerServes(name)) << lastServerError(); }

// Serves `name` from a child process and kills that (SIGKILL) once it
// serves: its socket files and lock stay as a crashed server leaves them.
bool serveAndKill(const std::u16string& name) {
    // The child sends one byte through this pipe after its create has returned. Without it the
    // kill could come before the socket and lock files exist, and there would be nothing left
    // behind to test.
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        static ServerPipe served;
        PipeOptions first;
        first.firstInstance = true;
        const char rc = ServerPipe::create(name, first, served) == ERROR_SUCCESS ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &rc, 1);
        // The child must not return into the test runner it was forked from, so it parks here
        // until the signal ends it. SIGKILL runs no destructors, which is why the files remain.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char rc = 0;
    pollfd p{ready[0], POLLIN, 0};
    // If the child dies before writing, no writer is left on the pipe, since the parent has closed
    // its own copy: poll returns at once, the read gives 0 and `served` is false. Only a 'y'
    // counts as serving.
    const bool served = child > 0 && ::poll(&p, 1, 60000) == 1 && ::read(ready[0], &rc, 1) == 1 && rc == 'y';
    ::close(ready[0]);
    // Must come before the kill: with a pid of -1, kill would signal every process the caller is
    // allowed to signal.
    if (child < 0) return false;
    ::kill(child, SIGKILL);
    int status = 0;
    // A signal may interrupt the wait, so it is repeated. The child is reaped whether or not it
    // served.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Also requires that the child died from a signal; one that had exited by itself might have
    // cleaned up first.
    return served && WIFSIGNALED(status);
}

// The framework builds a new fixture for each test, so each has its own root folder and leftovers
// of one test do not reach the next.
class Pipe : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root;
};

// Empty without root, because a process cannot otherwise take on another user's id. Callers skip
// their test on an empty result.
std::optional<quorvel::testing::LocalUser> secondUser() {
    if (::geteuid() != 0) return std::nullopt;
    return quorvel::testing::ordinaryUser();
}

}  // namespace

// Client and server each send two messages in a row, so both may be queued before the first is
// read. Each read must still return one message: "ab" then "cde", where a byte stream could
// deliver "abcde".
TEST_F(Pipe, OneMessageEachWayWithBoundariesKept) {
    ServerPipe server;
    PipeOptions options;
    options.firstInstance = true;
    ASSERT_EQ(ServerPipe::create(kServicePipe, options, server), ERROR_SUCCESS);
    std::thread t([&] {
        // ASSERT inside the lambda leaves only the lambda, so the test thread still goes on to its
        // join.
        ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
        EXPECT_EQ(readText(server), std::make_pair(ERROR_SUCCESS, std::string("ab")));
        EXPECT_EQ(readText(server), std::make_pair(ERROR_SUCCESS, std::string("cde")));
        EXPECT_EQ(writeText(server, "x"), ERROR_SUCCESS);
        EXPECT_EQ(writeText(server, "yz"), ERROR_SUCCESS);
        server.disconnect();
    });
    ClientPipe client;
    // The name is case-insensitive and '/' stands for '\'.
    ASSERT_EQ(ClientPipe::open(u"//./PIPE/quorvel9593f674-2b93-4AA2-a302-eb33e905188a", client), ERROR_SUCCESS);
    EXPECT_EQ(writeText(client, "ab"), ERROR_SUCCESS);
    EXPECT_EQ(writeText(client, "cde"), ERROR_SUCCESS);
    EXPECT_EQ(readText(client), std::make_pair(ERROR_SUCCESS, std::string("x")));
    EXPECT_EQ(readText(client), std::make_pair(ERROR_SUCCESS, std::string("yz")));
    // Joining first makes certain that the server has disconnected, so the read and write below
    // meet an ended connection instead of racing with it.
    t.join();
    // After the disconnect the client sees the end.
    EXPECT_EQ(readText(client).first, ERROR_BROKEN_PIPE);
    EXPECT_EQ(writeText(client, "late"), ERROR_NO_DATA);
}

TEST_F(Pipe, BadNamesAndMissingPipes) {
    ServerPipe server;
    ClientPipe client;
    // Create, open and wait must all give the name error rather than "not found", which shows that
    // the form of the name is judged before a pipe is looked up.
    for (const char16_t* name : {u"", u"\\\\.\\pipe\\", u"\\\\server\\pipe\\x", u"\\\\.\\mailslot\\x", u"pipe\\x",
                                 u"C:\\tmp\\x"}) {
        EXPECT_EQ(ServerPipe::create(name, {}, server), ERROR_INVALID_NAME);
        EXPECT_EQ(ClientPipe::open(name, client), ERROR_INVALID_NAME);
        EXPECT_EQ(waitNamedPipe(name, 10ms), ERROR_INVALID_NAME);
    }
    // Here the form is right and only the length is wrong: 257 characters after the nine of the
    // prefix.
    EXPECT_EQ(ServerPipe::create(u"\\\\.\\pipe\\" + std::u16string(257, u'a'), {}, server), ERROR_INVALID_NAME);
    // A well-formed name without a server is a different case from a busy pipe: the waiting calls
    // too report it as missing and not as a timeout.
    EXPECT_EQ(ClientPipe::open(u"\\\\.\\pipe\\nobody-serves-this", client), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(waitNamedPipe(u"\\\\.\\pipe\\nobody-serves-this", 10ms), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openWithBusyWait(u"\\\\.\\pipe\\nobody-serves-this", client, 10ms), ERROR_FILE_NOT_FOUND);
}

TEST_F(Pipe, FirstInstanceIsExclusiveWithinAndAcrossProcesses) {
    const std::u16string name = u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF3";
    PipeOptions first;
    first.firstInstance = true;
    ServerPipe a, b, c;
    ASSERT_EQ(ServerPipe::create(name, first, a), ERROR_SUCCESS);
    // The flag asks to be the only one so far, so it is refused while `a` exists. Without the
    // flag, the same process may add another instance, as `c` does.
    EXPECT_EQ(ServerPipe::create(name, first, b), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ServerPipe::create(name, {}, c), ERROR_SUCCESS);  // a further instance
    // Both instances have to close, as the files are expected to go only with the last one.
    c.close();
    a.close();
    // With its last instance the pipe is gone, files and all.
    const fs::path sock = *socketPathFor(name);
    EXPECT_FALSE(fs::exists(sock));
    // Looking at the whole folder also covers the lock file and other files kept beside the
    // socket.
    EXPECT_TRUE(fs::is_empty(sock.parent_path()));
    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(name, client), ERROR_FILE_NOT_FOUND);

    // Another process serving the name.
    int ready[2], release[2];
    // Two pipes are needed: `ready` brings the child's result to the parent, and `release` keeps
    // the child alive, holding the name, until the parent has made its checks.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ServerPipe mine;
        const char rc = ServerPipe::create(name, first, mine) == ERROR_SUCCESS ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &rc, 1);
        char x;
        // Blocks until the parent writes its byte, so the refusals are checked against a live
        // server.
        n = ::read(release[0], &x, 1);
        ::_exit(0);  // no clean-up: the files stay behind as a dead server's would
    }
    char rc = 0;
    ASSERT_EQ(::read(ready[0], &rc, 1), 1);
    ASSERT_EQ(rc, 'y');
    EXPECT_EQ(ServerPipe::create(name, first, a), ERROR_ACCESS_DENIED);
    // Unlike `c` above, a further instance is refused here even without the flag, because the
    // instances of a name belong to one process at a time.
    EXPECT_EQ(ServerPipe::create(name, {}, a), ERROR_ACCESS_DENIED);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    // The child must be gone before the checks below, or its socket would not yet be stale.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    // The dead server's socket is stale: clients see no pipe, and a new
    // server replaces it.
    EXPECT_TRUE(fs::exists(sock));
    EXPECT_EQ(ClientPipe::open(name, client), ERROR_FILE_NOT_FOUND);
    expectNewServerServes(name);
}

TEST_F(Pipe, StaleFilesWithoutAnyServer) {
    const std::u16string name = u"\\\\.\\pipe\\stale";
    const fs::path sock = *socketPathFor(name);
    ASSERT_TRUE(platform::paths::ensureDir(sock.parent_path()));
    // A socket file nobody listens on, and an unlocked lock file.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less than the array size, which leaves room for the terminating zero that strcpy
    // writes.
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it. As listen is
    // never called, nobody could have connected to it either.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ::close(::open((sock.string() + "@lock").c_str(), O_CREAT | O_WRONLY, 0644));

    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(name, client), ERROR_FILE_NOT_FOUND);
    // A leftover must look like a missing pipe. If it looked busy, a client would wait for a
    // server that is not there.
    EXPECT_EQ(waitNamedPipe(name, 10ms), ERROR_FILE_NOT_FOUND);
    expectNewServerServes(name);
}

TEST_F(Pipe, BusyWhileEveryInstanceIsInUseThenTheWaitSucceeds) {
    const std::u16string name = u"\\\\.\\pipe\\busy";
    PipeOptions options;
    // With a single instance allowed, one connected client is enough to make the pipe busy.
    options.maxInstances = 1;
    ServerPipe server, extra;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    EXPECT_EQ(ServerPipe::create(name, options, extra), ERROR_PIPE_BUSY);  // over the limit

    // Holds the server in its first connection until the test thread has seen the busy results.
    std::promise<void> release;
    std::thread t([&] {
        ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
        EXPECT_EQ(readText(server).second, "first");
        release.get_future().wait();
        server.disconnect();
        ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
        EXPECT_EQ(readText(server).second, "second");
        writeText(server, "ok");
        server.disconnect();
    });

    ClientPipe a, b;
    ASSERT_EQ(ClientPipe::open(name, a), ERROR_SUCCESS);
    ASSERT_EQ(writeText(a, "first"), ERROR_SUCCESS);
    EXPECT_EQ(ClientPipe::open(name, b), ERROR_PIPE_BUSY);
    // The instance stays taken for the whole 50 ms, so the wait ends by its limit.
    EXPECT_EQ(waitNamedPipe(name, 50ms), ERROR_SEM_TIMEOUT);

    // A waiter is released as soon as the instance is free again.
    auto waited = std::async(std::launch::async, [&] { return waitNamedPipe(name, 20000ms); });
    // Still pending after 100 ms shows that the call really blocks. Its own limit of 20 s only
    // keeps a failure from hanging.
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    // Lets the server thread disconnect the first client and go back to connect, which frees the
    // only instance.
    release.set_value();
    EXPECT_EQ(waited.get(), ERROR_SUCCESS);
    // The successful wait took nothing: with one instance allowed, `b` can still open it. Between
    // a wait and an open another client could step in, hence the opening call that waits for
    // itself.
    ASSERT_EQ(openWithBusyWait(name, b), ERROR_SUCCESS);
    ASSERT_EQ(writeText(b, "second"), ERROR_SUCCESS);
    EXPECT_EQ(readText(b).second, "ok");
    t.join();
}

// The wait returns nothing, so each time a create shows whether there was room. The last call
// waits without limit on a name nobody serves; if it blocked, the test would hang instead of
// failing.
TEST_F(Pipe, ACreateThatFoundEveryInstanceMadeWaitsForOneToClose) {
    const std::u16string name = u"\\\\.\\pipe\\room";
    PipeOptions options;
    options.maxInstances = 1;
    ServerPipe server, extra;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    ASSERT_EQ(ServerPipe::create(name, options, extra), ERROR_PIPE_BUSY);
    // No room: the wait ends with its time.
    ServerPipe::waitForRoom(name, 10ms);
    EXPECT_EQ(ServerPipe::create(name, options, extra), ERROR_PIPE_BUSY);

    // The task writes `extra`, so the test thread leaves it alone until the future has delivered
    // its result.
    auto made = std::async(std::launch::async, [&] {
        ServerPipe::waitForRoom(name, 20000ms);
        return ServerPipe::create(name, options, extra);
    });
    EXPECT_EQ(made.wait_for(100ms), std::future_status::timeout);
    // Closing the only instance brings the count from one to zero, so the waiting create finds
    // room.
    server.close();
    EXPECT_EQ(made.get(), ERROR_SUCCESS);
    // Room already: no wait.
    ServerPipe::waitForRoom(u"\\\\.\\pipe\\nobody", kInfinite);
}

TEST_F(Pipe, ManyClientsThroughTheBusyWaitLoop) {
    // One instance, eight clients at once: every one is served in turn.
    const std::u16string name = u"\\\\.\\pipe\\queue";
    PipeOptions options;
    options.maxInstances = 1;
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    // The count must equal the number of clients below. With fewer rounds some clients would stay
    // unserved, and with more the thread would sit out its connect limit before the join.
    std::thread t = echoServer(server, 8);
    std::vector<std::future<std::pair<uint32_t, std::string>>> clients;
    for (int i = 0; i < 8; ++i) {
        // `i` is copied because the loop changes it while the tasks run; `name` outlives them and
        // can be a reference.
        clients.push_back(std::async(std::launch::async, [&name, i] { return roundTrip(name, std::to_string(i)); }));
    }
    // Each client expects its own number back, for example client 3 "re:3", so a reply given to
    // the wrong connection is noticed.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(clients[i].get(), std::make_pair(ERROR_SUCCESS, "re:" + std::to_string(i)));
    t.join();
}

TEST_F(Pipe, ListenerHandsInstancesToWorkers) {
    // The service's pattern: a listener makes instance after instance and
    // hands each connected one to a worker thread.
    std::vector<std::thread> workers;
    std::thread listener([&] {
        PipeOptions options;
        options.firstInstance = true;
        for (int i = 0; i < 6; ++i) {
            ServerPipe instance;
            ASSERT_EQ(ServerPipe::create(kServicePipe, options, instance), ERROR_SUCCESS);
            // Later instances may be made while workers still hold earlier ones, and asking for
            // the first instance would then be refused.
            options.firstInstance = false;
            ASSERT_EQ(instance.connect(20s), ERROR_SUCCESS);
            // Ownership of the connected instance moves into the worker, so the listener can make
            // a new one at once. The lambda is mutable because reading and writing change the pipe
            // it holds.
            workers.emplace_back([p = std::move(instance)]() mutable {
                auto [rc, msg] = readText(p);
                if (rc == ERROR_SUCCESS) writeText(p, "re:" + msg);
                p.disconnect();
            });
        }
    });
    std::vector<std::future<std::pair<uint32_t, std::string>>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::async(std::launch::async, [i] {
            // The pipe may be between instances for a moment: retry a missing one.
            for (int attempt = 0;; ++attempt) {
                auto r = roundTrip(kServicePipe, "m" + std::to_string(i));
                // A pipe vanishes with its last instance, which happens when a worker finishes
                // before the listener has made the next one. With 200 pauses of 10 ms a client
                // keeps trying for at least two seconds, then returns the last error.
                if (r.first != ERROR_FILE_NOT_FOUND || attempt == 200) return r;
                std::this_thread::sleep_for(10ms);
            }
        }));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(clients[i].get(), std::make_pair(ERROR_SUCCESS, "re:m" + std::to_string(i)));
    // The listener adds to `workers`, so the vector may be walked only once that thread has ended.
    listener.join();
    for (auto& w : workers) w.join();
}

TEST_F(Pipe, OversizeMessagesReportMoreData) {
    const std::u16string name = u"\\\\.\\pipe\\oversize";
    PipeOptions options;
    // One read below is meant to run into this limit, so it is kept short.
    options.ioTimeout = 300ms;
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    const std::string big(5000, 'q');
    const std::string huge(100000, 'h');
    std::thread t([&] {
        ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
        std::vector<uint8_t> buf(4096);
        size_t got = 0;
        // 5000 bytes into 4096: more data, then the rest.
        EXPECT_EQ(server.read(buf.data(), buf.size(), got), ERROR_MORE_DATA);
        EXPECT_EQ(got, 4096u);
        // 5000 - 4096 = 904 bytes are left, and this second read completes the message.
        EXPECT_EQ(server.read(buf.data(), buf.size(), got), ERROR_SUCCESS);
        EXPECT_EQ(got, 904u);
        // Far beyond the buffer: the first part, the rest is dropped.
        EXPECT_EQ(server.read(buf.data(), buf.size(), got), ERROR_MORE_DATA);
        EXPECT_EQ(got, 4096u);
        // Of the 100000 bytes only the first 4096 were delivered. The client sends "done" only
        // after it has the reply, so nothing else is queued and the read can end only by its
        // limit.
        EXPECT_EQ(server.read(buf.data(), buf.size(), got), ERROR_TIMEOUT);
        // The connection still works.
        EXPECT_EQ(writeText(server, std::string(6000, 'r')), ERROR_SUCCESS);
        EXPECT_EQ(readText(server).second, "done");
        server.disconnect();
    });
    ClientPipe client;
    ASSERT_EQ(ClientPipe::open(name, client), ERROR_SUCCESS);
    ASSERT_EQ(writeText(client, big), ERROR_SUCCESS);
    // The writer gets success although the reader will see only the start: the cut is reported on
    // the reading side alone.
    ASSERT_EQ(writeText(client, huge), ERROR_SUCCESS);
    // The client's reply loop of the pipe clients: read again while more data.
    std::vector<uint8_t> buf(4096);
    // `total` collects the parts that came with ERROR_MORE_DATA, while the final part stays in
    // `got`: 4096 + 1904 = 6000.
    size_t got = 0, total = 0;
    uint32_t rc;
    while ((rc = client.read(buf.data(), buf.size(), got)) == ERROR_MORE_DATA) total += got;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(total + got, 6000u);
    EXPECT_EQ(got, 6000u - 4096u);
    ASSERT_EQ(writeText(client, "done"), ERROR_SUCCESS);
    t.join();
}

TEST_F(Pipe, OversizeRepliesToARequestSentWithTheConnection) {
    const std::u16string name = u"\\\\.\\pipe\\bigreply";
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, {}, server), ERROR_SUCCESS);
    std::thread t([&] {
        // One connection for each size: the first reply can be read completely in parts, the
        // second is too long for that.
        for (const size_t size : {size_t(6000), size_t(100000)}) {
            ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
            EXPECT_EQ(readText(server).second, "give");
            std::string reply(size, 'r');
            // Marks the beginning of the reply, so the client can tell that the part it gets is
            // the start and not some later piece.
            reply.front() = 'A';
            EXPECT_EQ(writeText(server, reply), ERROR_SUCCESS);
            server.disconnect();
        }
    });
    // The reply may come in with the status or later: the reads are the same.
    ClientPipe client;
    // The 4 is the length of "give" without its terminating zero.
    ASSERT_EQ(sendRequest(name, "give", 4, client), ERROR_SUCCESS);
    std::vector<uint8_t> buf(4096);
    size_t got = 0, total = 0;
    uint32_t rc;
    while ((rc = client.read(buf.data(), buf.size(), got)) == ERROR_MORE_DATA) total += got;
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(total + got, 6000u);

    // Far beyond the buffer: cut, and never reported as complete.
    ASSERT_EQ(sendRequest(name, "give", 4, client), ERROR_SUCCESS);
    ASSERT_EQ(client.read(buf.data(), buf.size(), got), ERROR_MORE_DATA);
    EXPECT_EQ(buf[0], 'A');
    int reads = 0;
    // At 4096 bytes a read, 100000 bytes would take 25 reads, so the bound of 100 only stops an
    // endless loop. If it were reached, `rc` would still be ERROR_MORE_DATA and the check below
    // would fail.
    while ((rc = client.read(buf.data(), buf.size(), got)) == ERROR_MORE_DATA && ++reads < 100) {
    }
    // The server has disconnected here, so reading past the cut ends in a broken pipe. In the test
    // before this one the connection stayed open and the same situation gave a timeout.
    EXPECT_EQ(rc, ERROR_BROKEN_PIPE);
    t.join();
}

TEST_F(Pipe, SilentAndVanishingClientsDoNotStopTheServer) {
    const std::u16string name = u"\\\\.\\pipe\\patience";
    PipeOptions options;
    // Decides how long the silent client can hold the server up.
    options.ioTimeout = 200ms;
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    std::vector<uint32_t> reads;
    std::thread t = echoServer(server, 3, &reads);
    {
        ClientPipe silent;
        ASSERT_EQ(ClientPipe::open(name, silent), ERROR_SUCCESS);
        // Much longer than the server's 200 ms, so the end that the client sees comes from the
        // server and not from its own limit.
        silent.setIoTimeout(20s);
        EXPECT_EQ(readText(silent).first, ERROR_BROKEN_PIPE);  // the server gave up on it
    }
    {
        ClientPipe vanishing;
        // Leaves the scope without sending anything, so the server's read finds the connection
        // ended.
        ASSERT_EQ(ClientPipe::open(name, vanishing), ERROR_SUCCESS);
    }
    EXPECT_EQ(roundTrip(name, "still here"), std::make_pair(ERROR_SUCCESS, std::string("re:still here")));
    t.join();
    // Read after the join, when the thread no longer adds to it. The clients came one after
    // another, so the codes stand in their order: silent, vanished, served.
    EXPECT_EQ(reads, (std::vector<uint32_t>{ERROR_TIMEOUT, ERROR_BROKEN_PIPE, ERROR_SUCCESS}));
}

TEST_F(Pipe, PeerCredentialsAreKnownOnConnect) {
    const std::u16string name = u"\\\\.\\pipe\\who";
    PipeOptions options;
    // Naming a Unix group makes the server collect the peer's groups.
    options.security = sddl("D:(A;;GA;;;WD)(A;;GA;;;AN)(A;;GR;;;S-1-22-2-4000000)");
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    const bool isRoot = ::geteuid() == 0;
    std::thread t([&] {
        // The second round is for the client under another uid, which exists only when the test
        // runs as root.
        for (int i = 0; i < (isRoot ? 2 : 1); ++i) {
            ASSERT_EQ(server.connect(20s), ERROR_SUCCESS);
            const security::Identity& peer = server.peer();
            // The server sends what it knows about the peer as uid/gid/pid/number of groups, and
            // the client compares that with its own values.
            const std::string who = std::to_string(peer.uid) + "/" + std::to_string(peer.gid) + "/" +
                                    std::to_string(peer.pid) + "/" + std::to_string(peer.groups.size());
            writeText(server, who);
            // The result does not matter: the first client just closes and the second sends one
            // byte, and either one ends this read.
            readText(server);
            server.disconnect();
        }
    });
    ClientPipe client;
    ASSERT_EQ(ClientPipe::open(name, client), ERROR_SUCCESS);
    const security::Identity self = security::processIdentity();
    EXPECT_EQ(readText(client).second, std::to_string(::geteuid()) + "/" + std::to_string(::getegid()) + "/" +
                                           std::to_string(::getpid()) + "/" + std::to_string(self.groups.size()));
    // Both ends live in this process, so the server that the client sees has the test's own pid.
    EXPECT_EQ(client.server().pid, ::getpid());
    client.close();

    if (!isRoot) {
        // Skipping returns from the test, and the thread uses its local variables, so it is joined
        // before that.
        t.join();
        GTEST_SKIP() << "another uid needs root";
    }
    // A client of another user (nobody), in a child process. Other users
    // reach the pipes through the root folder.
    fs::permissions(root.path(), fs::perms(0755));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: groups and gid must change while the process is still root, because
        // after setresuid it may no longer do so. Setting the real, effective and saved ids
        // together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        ClientPipe c;
        // Every step has its own exit code, so a failure shows where the child stopped. Using
        // _exit also keeps the child from running destructors on its copies of the parent's
        // objects, the server among them.
        if (openWithBusyWait(name, c) != ERROR_SUCCESS) ::_exit(3);
        auto [rc, msg] = readText(c);
        [[maybe_unused]] ssize_t n = ::write(out[1], msg.data(), msg.size());
        (void)c.write("x", 1);
        ::_exit(rc == ERROR_SUCCESS ? 0 : 4);
    }
    ::close(out[1]);
    char buf[128] = {};
    // One read is enough, as the child sends its short text in one write. If it fails earlier, the
    // closed write end gives 0 and an empty text.
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A child with pid 4321 gives "65534/65534/4321/0"; the last 0 comes from the emptied group
    // list. A failed read, with `n` at -1, is treated as an empty text.
    EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), "65534/65534/" + std::to_string(child) + "/0");
    t.join();
}

TEST_F(Pipe, RefusedPeersNeverReachTheServer) {
    const std::u16string name = u"\\\\.\\pipe\\guarded";
    PipeOptions options;
    const std::string self = security::sidForUid(::geteuid()).toString();
    // The entries are evaluated in order, so the denied write for the test's own user comes before
    // the full access for everyone. Opening needs write access too and is therefore refused.
    options.security = sddl("D:(D;;GW;;;" + self + ")(A;;GA;;;WD)");
    ServerPipe server;
    ASSERT_EQ(ServerPipe::create(name, options, server), ERROR_SUCCESS);
    // Waits without a limit, so only an accepted client or the cancel below can end it.
    auto connected = std::async(std::launch::async, [&] { return server.connect(); });
    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(name, client), ERROR_ACCESS_DENIED);
    // A refusal is final and not a form of busy: the waiting variant returns it as well.
    EXPECT_EQ(openWithBusyWait(name, client), ERROR_ACCESS_DENIED);
    EXPECT_EQ(sendRequest(name, "request", 7, client), ERROR_ACCESS_DENIED);  // dropped unread
    EXPECT_FALSE(client.isOpen());
    // The server's connect never returned for them.
    server.cancelConnects();
    // The aborted code shows that the cancel ended the wait; had one of the refused clients
    // counted as connected, this would be success.
    EXPECT_EQ(connected.get(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(server.isConnected());
}

TEST_F(Pipe, DefaultSecurityAdmitsOnlyTheOwnerSystemAndAdministrators) {
    const auto sd = defaultPipeSecurity();
    // When the tests run as root, both entries are uid 0.
    for (const uint32_t uid : {::geteuid(), 0u}) {
        security::Identity who;
        who.uid = uid;
        EXPECT_EQ(security::accessCheck(*sd, security::Token(who), security::GENERIC_READ | security::GENERIC_WRITE,
                                        security::fileGenericMapping()),
                  ERROR_SUCCESS);
    }
    security::Identity other;
    // Picks a uid that is neither root nor the one running the tests: normally 1234, or 1235 if
    // the runner is 1234.
    other.uid = ::geteuid() == 1234 ? 1235 : 1234;
    EXPECT_EQ(security::accessCheck(*sd, security::Token(other), security::GENERIC_READ,
                                    security::fileGenericMapping()),
              ERROR_ACCESS_DENIED);

    if (::geteuid() != 0) GTEST_SKIP() << "another uid needs root";
    const std::u16string name = u"\\\\.\\pipe\\private";
    fs::permissions(root.path(), fs::perms(0755));
    ServerPipe server;
    // Empty options put the default descriptor on a real pipe, so the same rule is now checked
    // through an actual connection.
    ASSERT_EQ(ServerPipe::create(name, {}, server), ERROR_SUCCESS);
    auto connected = std::async(std::launch::async, [&] { return server.connect(); });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups first, then gid, then uid, as root rights are needed for each step.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        ClientPipe c;
        ::_exit(ClientPipe::open(name, c) == ERROR_ACCESS_DENIED ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused child did not complete the connect, so it has to be cancelled before the future
    // can be collected.
    server.cancelConnects();
    EXPECT_EQ(connected.get(), ERROR_OPERATION_ABORTED);
}

TEST_F(Pipe, LongNamesUnderADeepRoot) {
    // A root deep enough that the socket paths exceed sun_path.
    fs::path deep = root.path();
    // Each folder adds 28 characters with its separator, so six add 168, which by itself exceeds
    // the size of sun_path.
    for (int i = 0; i < 6; ++i) deep /= "a-rather-long-folder-name-" + std::to_string(i);
    platform::paths::setRoot(deep);
    // Guards the premise: with a shorter path the rest would pass without testing the long case.
    ASSERT_GT((platform::paths::pipeDir() / "QUORVEL9593F674-2B93-4AA2-A302-EB33E905188A").string().size(), 108u);

    const std::u16string names[] = {
        kServicePipe,
        u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF12",
        u"\\\\.\\pipe\\with spaces\\and\\backslashes and \u00e9 and a length well past sixty-four characters",
    };
    for (const auto& name : names) {
        const fs::path sock = *socketPathFor(name);
        // The file name stays within 64 characters however long the pipe name is; the third name
        // is longer than that and also holds spaces, backslashes and a non-ASCII letter.
        EXPECT_LE(sock.filename().string().size(), 64u);
        PipeOptions first;
        first.firstInstance = true;
        ServerPipe server;
        ASSERT_EQ(ServerPipe::create(name, first, server), ERROR_SUCCESS);
        EXPECT_TRUE(fs::exists(sock));
        std::thread t = echoServer(server, 1);
        EXPECT_EQ(roundTrip(name, "deep"), std::make_pair(ERROR_SUCCESS, std::string("re:deep")));
        EXPECT_EQ(waitNamedPipe(name, 1000ms), ERROR_SUCCESS);
        t.join();
    }
    // The two names differ only in their last character. If long names were simply cut off, both
    // would lead to the same socket.
    EXPECT_NE(*socketPathFor(names[2]), *socketPathFor(names[2] + u"x"));
}

TEST_F(Pipe, CancelledConnectsReturn) {
    const std::u16string name = u"\\\\.\\pipe\\stopping";
    ServerPipe a, b;
    ASSERT_EQ(ServerPipe::create(name, {}, a), ERROR_SUCCESS);
    ASSERT_EQ(ServerPipe::create(name, {}, b), ERROR_SUCCESS);
    auto waiting = std::async(std::launch::async, [&] { return a.connect(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // Called on `b` while `a` is the one waiting: a cancel applies to the name's instances
    // together, not just to the object it is called on.
    b.cancelConnects();
    EXPECT_EQ(waiting.get(), ERROR_OPERATION_ABORTED);
    // The cancel also lasts: a connect begun after it returns at once instead of waiting.
    EXPECT_EQ(b.connect(), ERROR_OPERATION_ABORTED);
}

TEST_F(Pipe, AnotherUserCannotTakeTheNameOfARootPipe) {
    const auto user = secondUser();
    if (!user) GTEST_SKIP() << "needs root and a second local user";
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_TRUE(platform::paths::makeUserPlaces(user->uid));
    ServerPipe other;
    ASSERT_EQ(ServerPipe::create(u"\\\\.\\pipe\\other", {}, other), ERROR_SUCCESS);  // makes run/pipe
    const fs::path servicePipe = platform::paths::pipeDir() / "QUORVEL9593F674-2B93-4AA2-A302-EB33E905188A";

    // While no service runs, the user binds the service's name where root
    // serves pipes (refused) and serves it in its own folder.
    quorvel::testing::UserProcess squatter(*user, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, servicePipe.c_str(), sizeof addr.sun_path - 1);
        // Only a refusal for lack of permission will do. A bind that works, or one that fails for
        // another reason, makes the user process report that it is not ready.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno != EACCES) return false;
        static ServerPipe held;  // lives until the child ends
        PipeOptions first;
        first.firstInstance = true;
        // The same pipe name succeeds here because the user's server keeps its files in the user's
        // own folder, not in root's.
        return ServerPipe::create(kServicePipe, first, held) == ERROR_SUCCESS;
    });
    ASSERT_TRUE(squatter.ready());

    // The service still gets its pipe, and clients reach the service.
    expectNewServerServes(kServicePipe);
    // The user process runs until this call, so the exchange above took place while it was still
    // holding the name.
    EXPECT_EQ(squatter.end(), 0);
}

TEST_F(Pipe, AFolderOnceOpenToAllIsClosedAndWhatOthersLeftThereIsDropped) {
    const auto user = secondUser();
    if (!user) GTEST_SKIP() << "needs root and a second local user";
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path dir = platform::paths::pipeDir();
    fs::create_directories(dir);
    // Writable by everyone with the sticky bit, so the user can place files here and root's
    // process cannot count on an empty folder.
    fs::permissions(dir, fs::perms(01777));
    const std::string file = "QUORVEL9593F674-2B93-4AA2-A302-EB33E905188A";

    // As an earlier version let it: the user serves the service's name there
    // and holds its lock.
    quorvel::testing::UserProcess squatter(*user, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (dir / file).c_str(), sizeof addr.sun_path - 1);
        // This socket listens, so a connection to it would work; it is not a dead leftover as in
        // the stale-file test.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return false;
        const int lock = ::open((dir / (file + "@lock")).c_str(), O_RDWR | O_CREAT, 0644);
        // The descriptor is never closed, so the lock is held for as long as the user process
        // lives, and root's server has to get the name in spite of it.
        return lock >= 0 && ::flock(lock, LOCK_EX) == 0;
    });
    ASSERT_TRUE(squatter.ready());
    // A client finds no service while only the user's socket is there.
    ClientPipe client;
    EXPECT_EQ(ClientPipe::open(kServicePipe, client, 2s), ERROR_FILE_NOT_FOUND);

    expectNewServerServes(kServicePipe);
    // Making the server has taken the folder from 01777 back to 0755, which ends other users'
    // right to create files in it.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
    EXPECT_EQ(squatter.end(), 0);
}

TEST_F(Pipe, RootReachesAUsersPipeOnlyWhileActingAsThatUserAndNeverThroughALink) {
    const auto user = secondUser();
    if (!user) GTEST_SKIP() << "needs root and a second local user";
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_TRUE(platform::paths::makeUserPlaces(user->uid));
    const fs::path place = platform::paths::userPlace(platform::paths::UserPlace::Pipes, user->uid);
    struct stat st {};
    ASSERT_EQ(::stat(place.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0700: no access for group or others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Root serves ROOTPIPE; the user serves TRAY and names a link LINKED to
    // root's pipe in its own folder.
    ServerPipe rootPipe;
    ASSERT_EQ(ServerPipe::create(u"\\\\.\\pipe\\rootpipe", {}, rootPipe), ERROR_SUCCESS);
    const fs::path rootSocket = *socketPathFor(u"\\\\.\\pipe\\rootpipe");
    quorvel::testing::UserProcess tray(*user, [&] {
        // Static, because the detached thread goes on using it after the lambda has returned.
        static ServerPipe served;
        if (ServerPipe::create(u"\\\\.\\pipe\\tray", {}, served) != ERROR_SUCCESS) return false;
        // The link is named in upper case because that is how the pipe name "linked" is turned
        // into a file name.
        if (::symlink(rootSocket.c_str(), (place / "LINKED").c_str()) != 0) return false;
        // Detached so that the lambda can return and report readiness while the connections are
        // served in the background.
        std::thread([] {
            for (int i = 0; i < 2; ++i) {
                if (served.connect(30s) != ERROR_SUCCESS) return;
                writeText(served, "from the user");
                served.disconnect();
            }
        }).detach();
        return true;
    });
    ASSERT_TRUE(tray.ready());

    ClientPipe client;
    // Root acting as itself does not look into the user's folder, although the pipe is being
    // served there.
    EXPECT_EQ(ClientPipe::open(u"\\\\.\\pipe\\tray", client, 2s), ERROR_FILE_NOT_FOUND);
    {
        // The identity applies up to the closing brace; the lookup of the pipe name follows it
        // into the user's folder.
        security::ImpersonationScope asUser(security::identityForUid(user->uid));
        ASSERT_EQ(ClientPipe::open(u"\\\\.\\pipe\\tray", client, 10s), ERROR_SUCCESS);
        EXPECT_EQ(readText(client).second, "from the user");
        EXPECT_EQ(client.server().uid, user->uid);
        client.close();
        // The link's target is a live socket of root's, so "not found" here means that the link
        // was not followed.
        EXPECT_EQ(ClientPipe::open(u"\\\\.\\pipe\\linked", client, 2s), ERROR_FILE_NOT_FOUND);
    }
    // Nobody, with no folder of its own, finds only root's pipes.
    const int rc = quorvel::testing::runAsUser({65534, 65534, "nobody"}, [] {
        ClientPipe c;
        return ClientPipe::open(u"\\\\.\\pipe\\tray", c, 2s) == ERROR_FILE_NOT_FOUND ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tray.end(), 0);
}

TEST_F(Pipe, FilesOfAKilledServerGoWithTheNextServerAndNothingOthersPlantIsFollowed) {
    const auto user = secondUser();
    if (!user) GTEST_SKIP() << "needs root and a second local user";
    fs::permissions(root.path(), fs::perms(0755));
    ASSERT_TRUE(platform::paths::makeUserPlaces(user->uid));
    // A file of root's that links may point at.
    const fs::path secret = root.path() / "secret";
    quorvel::testing::writeFile(secret, "root's own");
    fs::permissions(secret, fs::perms(0644));
    // Taken before anything is planted, for comparison with the state at the end.
    struct stat before {};
    ASSERT_EQ(::lstat(secret.c_str(), &before), 0);

    // Root's server killed: its files stay, and the user can neither remove
    // them nor put anything beside them.
    const std::u16string killed = u"\\\\.\\pipe\\killed";
    ASSERT_TRUE(serveAndKill(killed));
    const fs::path sock = *socketPathFor(killed);
    const std::vector<fs::path> left{sock, sock.string() + "@w", sock.string() + "@lock"};
    for (const fs::path& p : left) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    // Tries two things for each of the three files, removing it and placing a link beside it, and
    // returns how many of the six attempts worked.
    const int planted = quorvel::testing::runAsUser(*user, [&] {
        int done = 0;
        for (const fs::path& p : left) {
            if (::unlink(p.c_str()) == 0) ++done;
            if (::symlink(secret.c_str(), (p.string() + "x").c_str()) == 0) ++done;
        }
        return done;
    });
    EXPECT_EQ(planted, 0);
    expectNewServerServes(killed);

    // The user's server killed in the user's own folder: the user's next
    // server takes the name.
    const int again = quorvel::testing::runAsUser(*user, [] {
        const std::u16string tray = u"\\\\.\\pipe\\usertray";
        if (!serveAndKill(tray)) return 1;
        if (!fs::exists(fs::symlink_status(*socketPathFor(tray)))) return 2;
        return newServerServes(tray) ? 0 : 3;
    });
    EXPECT_EQ(again, 0);

    // Links another user left under a pipe's names while the folder was open
    // to all (an earlier version): removed by the next server, none followed.
    const fs::path dir = platform::paths::pipeDir();
    // Opens the folder again by hand, as the server made above would have left it closed to the
    // user.
    fs::permissions(dir, fs::perms(01777));
    const std::u16string linked = u"\\\\.\\pipe\\linked";
    const std::string file = socketPathFor(linked)->filename().string();
    const int links = quorvel::testing::runAsUser(*user, [&] {
        // These are the names a server uses for its own files, so creating or changing one through
        // the link would touch root's file.
        for (const char* suffix : {"", "@w", "@lock"})
            if (::symlink(secret.c_str(), (dir / (file + suffix)).c_str()) != 0) return 1;
        return 0;
    });
    ASSERT_EQ(links, 0);
    expectNewServerServes(linked);
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
    // Looks at the entry itself and not at its target, so a link that was left would be found even
    // if it pointed nowhere.
    for (const char* suffix : {"", "@w", "@lock"}) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (file + suffix))));
    struct stat after {};
    ASSERT_EQ(::lstat(secret.c_str(), &after), 0);
    // Contents, mode and owner are compared separately, because following a link could change any
    // one of them by a write, a chmod or a chown.
    EXPECT_EQ(quorvel::testing::readFile(secret), "root's own");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}
