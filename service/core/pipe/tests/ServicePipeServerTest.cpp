// The service pipe server end to end: requests from the platform's pipe
// client and from the shared client's service pipe functions, replies,
// dropped requests, parallel workers, and the sender checks of the dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/WinError.h"
#include "platform/ipc/Pipe.h"
#include "service/core/pipe/ServicePipeServer.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

using namespace client;
namespace ipc = platform::ipc;
namespace win = platform::win;
using namespace std::chrono_literals;

namespace {

// Runs a ServicePipeServer on its own thread without any service object. A test enters its
// handlers in dispatch_, calls start() and then sends requests; TearDown ends whatever is still
// running.
class ServicePipeServerTest : public ::testing::Test {
protected:
    // Can be called a second time in one test, but only after the first listener was joined:
    // assigning to a std::thread that is still joinable ends the process.
    void start() {
        ServicePipeServerOptions options;
        options.stopPollInterval = 50ms;
        server_ = std::make_unique<ServicePipeServer>(dispatch_, options);
        // listen() blocks until the server stops, hence the thread. Its result is written there,
        // so listenResult_ may be read only after the join.
        listener_ = std::thread([this] { listenResult_ = server_->listen({}); });
        // Clients opening the pipe before the server is ready would find no such name.
        quorvel::testing::eventually([&] { return server_->ready(); }, 30s);
        ASSERT_TRUE(server_->ready());
    }

    void TearDown() override {
        // The order matters: join would wait forever without the stop, and the listener thread
        // uses server_ until it has been joined. A test that has already stopped and released its
        // server passes through here without effect.
        if (server_) server_->stop();
        if (listener_.joinable()) listener_.join();
        server_.reset();
    }

    // Sends raw bytes; returns the reply (empty when none came) and whether
    // the server closed the connection.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& request) {
        // Each request has its own connection, with one write and one read. Busy instances are
        // waited for, so tests that use this do not fail on a short shortage.
        ipc::ClientPipe pipe;
        EXPECT_EQ(ipc::openWithBusyWait(kServicePipeName, pipe), win::ERROR_SUCCESS);
        pipe.setIoTimeout(30s);
        EXPECT_EQ(pipe.write(request.data(), request.size()), win::ERROR_SUCCESS);
        std::vector<uint8_t> reply(8192);
        size_t got = 0;
        const uint32_t rc = pipe.read(reply.data(), reply.size(), got);
        // Any read error counts as no reply, whether the server closed the connection or the 30 s
        // ran out.
        if (rc != win::ERROR_SUCCESS) return {};
        reply.resize(got);
        return reply;
    }

    quorvel::testing::TempRoot root_;
    ServicePipeDispatch dispatch_;
    std::unique_ptr<ServicePipeServer> server_;
    std::thread listener_;
    bool listenResult_ = false;
};

}  // namespace

TEST_F(ServicePipeServerTest, InstallThroughTheSharedClientGetsItsReply) {
    std::atomic<int> calls{0};
    dispatch_.on<InstallRequest>(MESSAGE_TYPE_INSTALL,
                                 [&](const InstallRequest& m, const PipeCaller& caller, ServicePipeResponder& reply) {
                                     ++calls;
                                     EXPECT_EQ(m.queue, u"Q-1");
                                     // Client and server are the same process here, so the sender
                                     // checks let every request of these pipe tests through.
                                     // Refusals are tested further down, with callers made by
                                     // hand.
                                     EXPECT_TRUE(caller.trusted);  // the test's own account
                                     reply.status(9, u"Laser " + m.queue);
                                 });
    start();
    std::u16string text;
    uint8_t code = 0;
    const std::vector<uint8_t> request = encodeServicePipeMessage(InstallRequest{1, true, u"Q-1", std::nullopt});
    ASSERT_TRUE(sendServicePipeRequest(request.data(), request.size(), code, text));
    EXPECT_EQ(code, 9);
    EXPECT_EQ(text, u"Laser Q-1");

    // Reply flag 0: carried out, no reply.
    const std::vector<uint8_t> silent = encodeServicePipeMessage(InstallRequest{0, true, u"Q-1", std::nullopt});
    // The handler calls status() this time too, but the responder writes nothing. That the handler
    // ran shows only in the count of 2.
    EXPECT_TRUE(exchange(silent).empty());
    EXPECT_EQ(calls.load(), 2);

    // The command executor of the shared client against the same server.
    std::u16string resultText;
    // The handler's own check of the queue applies here as well: the arguments have to arrive as
    // an install of Q-1.
    EXPECT_EQ(requestServiceCommand(MESSAGE_TYPE_INSTALL, 1, u"", u"Q-1", u"", resultText), 9);
}

TEST_F(ServicePipeServerTest, PreSpoolCheckIsAnsweredInItsOwnFormat) {
    dispatch_.on<PreSpoolCheckRequest>(
        MESSAGE_TYPE_PRE_SPOOL_CHECK, [](const PreSpoolCheckRequest& m, const PipeCaller&, ServicePipeResponder& r) {
            // Answers through preSpoolCheck() rather than status(), because this request has a
            // reply layout of its own: a job UUID and a result.
            if (m.printer == u"Laser") r.preSpoolCheck("11111111-2222-3333-4444-555555555555", 0);
            else r.preSpoolCheck("", kPreSpoolCheckNotProductPrinter);
        });
    start();
    PreSpoolCheckRequest check;
    check.printer = u"Other";
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> request = encodeServicePipeMessage(check);
    ASSERT_EQ(exchangeServicePipeMessage(request.data(), request.size(), true, reply), 0u);
    // The last four bytes are the result, 6 in little-endian order, and the job UUID is empty. A
    // status reply would have a length and a wide text after its first byte.
    EXPECT_EQ(reply, (std::vector<uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0}));

    check.printer = u"Laser";
    const std::vector<uint8_t> second = encodeServicePipeMessage(check);
    ASSERT_EQ(exchangeServicePipeMessage(second.data(), second.size(), true, reply), 0u);
    PreSpoolCheckReply decoded;
    ASSERT_TRUE(decodePreSpoolCheckReply(reply.data(), reply.size(), decoded));
    EXPECT_EQ(decoded.jobUuid, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(decoded.result, 0u);
}

TEST_F(ServicePipeServerTest, DroppedRequestsGetNoReplyAndReachNoHandler) {
    std::atomic<int> calls{0};
    // Every type up to the last one gets a counting handler, so a request that should be dropped
    // is counted whichever handler it reaches.
    for (uint32_t type = 0; type <= MESSAGE_TYPE_REPLACE_SERVER_UUID; ++type) {
        dispatch_.registerHandler(type, [&](const ServicePipeRequest&, ServicePipeResponder& r) {
            ++calls;
            r.status(1);
        });
    }
    start();
    // Unknown, unwanted, too short, malformed, wrong version.
    const std::vector<std::vector<uint8_t>> dropped = {
        {25, 0, 0, 0, 1},
        {14, 0, 0, 0, 1},
        {0, 0, 0},
        {0, 0, 0, 0, 1, 1, 0, 0, 0, 0},
        {17, 0, 0, 0, 2, 0, 0, 0},
    };
    for (const auto& request : dropped) EXPECT_TRUE(exchange(request).empty());

    // 4097 bytes fail the read: no reply. Exactly 4096 are read whole.
    ExecRequest exec;
    exec.replyFlag = 1;
    exec.command = u"x";
    std::vector<uint8_t> big = encodeServicePipeMessage(exec);
    // One byte above the limit; the added bytes are zeros and only make the message longer.
    big.resize(4097, 0);
    EXPECT_TRUE(exchange(big).empty());
    // Covers all six requests so far, the five of the list and the long one.
    EXPECT_EQ(calls.load(), 0);

    // 2042 units of two bytes make 4084 bytes and the rest of the message takes 12, which gives
    // exactly 4096. The assertion below guards this sum against a change of the layout.
    const std::vector<uint8_t> exact =
        encodeServicePipeMessage(InstallRequest{1, true, std::u16string(2042, u'q'), std::nullopt});
    ASSERT_EQ(exact.size(), 4096u);
    // The handler's status 1 with an empty text: the length 2 counts the terminating NUL unit
    // alone.
    EXPECT_EQ(exchange(exact), (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServicePipeServerTest, UnsupportedPrintJobVersionIsAnsweredWith15) {
    start();
    // No handler is entered, so the answer comes from the server's side itself: status 15 and an
    // empty text. A wrong version of type 17 is dropped without a reply in the test above; this
    // type is the one whose sender is told.
    EXPECT_EQ(exchange({15, 0, 0, 0, 1, 0, 0, 0}), (std::vector<uint8_t>{15, 2, 0, 0, 0, 0, 0}));
}

TEST_F(ServicePipeServerTest, AThrowingHandlerDropsOnlyItsRequest) {
    // The exception has to stop at the worker: an exception leaving a thread's function would end
    // the whole process. The client just sees its connection end without a reply.
    dispatch_.registerHandler(MESSAGE_TYPE_AUTO_DELETE, [](const ServicePipeRequest&, ServicePipeResponder&) {
        throw std::runtime_error("broken");
    });
    dispatch_.on<CleanupRequest>(MESSAGE_TYPE_CLEANUP, [](const CleanupRequest&, const PipeCaller&,
                                                          ServicePipeResponder& r) {
        r.status(2);
        r.status(1);  // only the first answer is written
    });
    start();
    EXPECT_TRUE(exchange(encodeServicePipeMessage(AutoDeleteRequest{1, 3})).empty());
    // Also shows that the server still works after the exception. Byte 7 is the reply flag, and
    // the reply carries 2, from the first of the two status() calls.
    EXPECT_EQ(exchange({16, 0, 0, 0, 0, 0, 0, 1}), (std::vector<uint8_t>{2, 2, 0, 0, 0, 0, 0}));
    // Reply flag in byte 7 clear: no reply.
    EXPECT_TRUE(exchange({16, 0, 0, 0, 1, 1, 1, 0}).empty());
}

TEST_F(ServicePipeServerTest, TwoClientsAreServedInParallel) {
    // Shared with the handlers, which may still be unlocking it after the
    // replies came back and this test has ended.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable cv;
        int inside = 0;
    };
    const auto meeting = std::make_shared<Meeting>();
    dispatch_.on<UpdateRequest>(MESSAGE_TYPE_UPDATE, [meeting](const UpdateRequest&, const PipeCaller&,
                                                               ServicePipeResponder& r) {
        std::unique_lock lock(meeting->mutex);
        // Counted up only, never down, so the handler that wakes later still sees 2 even if the
        // other one has already left.
        ++meeting->inside;
        meeting->cv.notify_all();
        // Each waits until both are inside its handler at once.
        const bool both = meeting->cv.wait_for(lock, 60s, [&] { return meeting->inside >= 2; });
        r.status(both ? 1 : 2);
    });
    start();
    const std::vector<uint8_t> request = encodeServicePipeMessage(UpdateRequest{1, u"Laser", 0, 0});
    std::vector<uint8_t> first;
    // first is written by this thread and read only after the join.
    std::thread other([&] { first = exchange(request); });
    const std::vector<uint8_t> second = exchange(request);
    other.join();
    EXPECT_EQ(first, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(second, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0}));
}

TEST_F(ServicePipeServerTest, ClientsComingOneRightAfterAnotherNeverFindThePipeBusy) {
    // A free instance is there before the listener hands a connection on,
    // so a client that comes while it does so is not turned away.
    start();
    constexpr int kClients = 4;
    constexpr int kOpens = 150;
    // Counted apart, so a failure tells a pipe with no free instance from any other error.
    std::atomic<int> busy{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < kOpens; ++i) {
                ipc::ClientPipe pipe;
                // Opens without the busy wait, which would hide exactly what is tested. The client
                // sends nothing and its pipe goes out of scope at once, so 4 x 150 = 600
                // connections come as fast as the threads can make them.
                const uint32_t rc = ipc::ClientPipe::open(kServicePipeName, pipe);
                if (rc == win::ERROR_PIPE_BUSY) ++busy;
                else if (rc != win::ERROR_SUCCESS) ++failed;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(busy.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(ServicePipeServerTest, EveryInstanceInUseMakesThePipeBusyUntilOneEnds) {
    start();
    // Idle clients: each holds its instance while its worker waits to read.
    std::vector<ipc::ClientPipe> held(ipc::PIPE_UNLIMITED_INSTANCES);
    // The busy wait is allowed here, since the listener may still be making the next instance;
    // only the number of connections held at once matters.
    for (auto& pipe : held) ASSERT_EQ(ipc::openWithBusyWait(kServicePipeName, pipe), win::ERROR_SUCCESS);
    ipc::ClientPipe extra;
    // Opened without waiting, so that the shortage is reported at once.
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, extra), win::ERROR_PIPE_BUSY);
    // Closing one client ends its worker's read and frees that instance. This takes a moment, so
    // the next open has to wait for it.
    held.back().close();
    EXPECT_EQ(ipc::openWithBusyWait(kServicePipeName, extra), win::ERROR_SUCCESS);
}

TEST_F(ServicePipeServerTest, ListenerEndsOnStopAndTheNameIsFreeAgain) {
    start();
    server_->stop();
    // Joined here and not left to TearDown: listenResult_ is needed now, and start() below assigns
    // a new thread to listener_.
    listener_.join();
    EXPECT_TRUE(listenResult_);
    // After the server is gone the name must be gone too, which not found shows. An instance left
    // behind would also keep the second start() from taking the pipe as its first instance.
    server_.reset();
    ipc::ClientPipe pipe;
    EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, pipe), win::ERROR_FILE_NOT_FOUND);
    // A second server takes the pipe (first instance) again.
    start();
}

TEST_F(ServicePipeServerTest, ASecondListenerCannotTakeThePipe) {
    start();
    ServicePipeServer second(dispatch_);
    // Runs on the test's own thread, as it has to fail at once; a listen() that succeeded would
    // block here. False is the failed start, whereas a listener ended by stop() returns true.
    EXPECT_FALSE(second.listen({}));
    EXPECT_EQ(second.lastError(), win::ERROR_ACCESS_DENIED);
}

// ---- Sender checks --------------------------------------------------------

namespace {

// An ordinary account, neither trusted nor an administrator. The callers derived from it get other
// uids, 4343 and 4444, so that they differ in more than their names.
PipeCaller user(const char16_t* name) {
    PipeCaller caller;
    caller.identity.uid = 4242;
    caller.trusted = false;
    caller.user = name;
    caller.domain = u"WORKGROUP";
    return caller;
}

// Has no user name, so whatever is allowed to this caller is allowed for the flag and not for a
// name that happens to match.
PipeCaller trusted() {
    PipeCaller caller;
    caller.trusted = true;
    return caller;
}

// A member of the administrators' group.
PipeCaller administrator(const char16_t* name) {
    PipeCaller caller = user(name);
    caller.identity.uid = 4343;
    caller.admin = true;
    return caller;
}

// A queue of the machine, noted as installed by `installer` (none: by nobody
// through the pipe).
void machineQueue(const std::u16string& queue, const PipeCaller* installer, bool hooked = false) {
    // The local name is made from the queue's, so queue Q-bob has the printer "P Q-bob" that the
    // delete by printer name asks for.
    const std::u16string key = u"SOFTWARE\\Quorvel\\Queues\\" + queue;
    RegKey made;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, platform::registry::KEY_ALL_ACCESS, made), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"currentLocalName", u"P " + queue));
    if (hooked) {
        // The value that marks the queue as hooked; a user may not delete such a queue even when
        // the user installed it.
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"localPrinter", 1));
    }
    if (installer) {
        ASSERT_TRUE(recordQueueInstaller(queue, *installer));
    }
}

}  // namespace

TEST(ServicePipeSenderChecks, TableOfRequestsAndSenders) {
    quorvel::testing::TempRoot root;
    // Needs neither handlers nor a pipe: callerMayMake is asked directly, with the message already
    // decoded.
    ServicePipeDispatch dispatch;
    dispatch.setSpoolFolders(
        [](const CQVLService*) { return std::vector<std::u16string>{u"C:\\Windows\\System32\\spool\\quorvel"}; });
    // One owner comes with a domain and one without, as both forms have to be matched against the
    // caller. Any other job has no owner, and a user's request about it is refused.
    dispatch.setJobOwnerLookup([](CQVLService*, const std::string& job) -> std::optional<std::u16string> {
        if (job == "bobs-job") return u"WORKGROUP\\bob";
        if (job == "alices-job") return u"alice";
        return std::nullopt;
    });
    const PipeCaller bob = user(u"bob");
    const PipeCaller alice = [] {
        PipeCaller c = user(u"alice");
        c.identity.uid = 4444;
        return c;
    }();
    const PipeCaller admin = administrator(u"root");
    machineQueue(u"Q-bob", &bob);
    machineQueue(u"Q-alice", &alice);
    machineQueue(u"Q-machine", nullptr);
    // Installed by bob like Q-bob, so the hook alone explains why bob may not delete it.
    machineQueue(u"Q-hooked", &bob, true);
    {
        // The machine's print key for "P Q-bob" names the queue Q-bob, so the delete by printer
        // name is checked on a machine that has this printer.
        const std::u16string printer = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\P Q-bob";
        RegKey made;
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, printer, platform::registry::KEY_ALL_ACCESS, made), 0u);
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, printer, u"QuorvelUUID", u"Q-bob"));
    }

    SpoolDoneMessage spool;
    spool.spoolFile = u"C:\\Windows\\System32\\spool\\quorvel\\Quo1.tmp";
    SpoolDoneMessage outside = spool;
    outside.spoolFile = u"C:\\Windows\\System32\\config\\SAM";
    // Starts with the spool folder's own text, so a plain prefix comparison would let it pass. Its
    // two parent steps lead to C:\\Windows\\System32\\config\\SAM, the same file as outside.
    SpoolDoneMessage escaping = spool;
    escaping.spoolFile = u"C:\\Windows\\System32\\spool\\quorvel\\..\\..\\config\\SAM";
    SpoolDoneMessage folderItself = spool;
    folderItself.spoolFile = u"C:\\Windows\\System32\\spool\\quorvel";
    PrintJobFromDllRequest dll;
    dll.spoolFile = spool.spoolFile;

    struct Case {
        const char* name;
        ServicePipeMessage message;
        PipeCaller caller;
        bool allowed;
    };
    // Some rows are refused for the sender, others for their content even when the sender is
    // trusted, such as the spool files outside the folder and the exec paths. Queue Q is in no
    // registry key, so deletes of it turn on the given name alone: BOB in workgroup passes for
    // bob, because case is ignored.
    const std::vector<Case> cases = {
        {"spooler host hands over a job", spool, trusted(), true},
        {"a user hands over a job", spool, bob, false},
        {"spool file outside the spool folder", outside, trusted(), false},
        {"spool file escaping the folder", escaping, trusted(), false},
        {"the spool folder itself", folderItself, trusted(), false},
        {"print job from dll by the host", dll, trusted(), true},
        {"print job from dll by a user", dll, bob, false},
        {"pre-spool check by a user", PreSpoolCheckRequest{}, bob, false},
        {"pre-spool check by the host", PreSpoolCheckRequest{}, trusted(), true},
        {"exec by a user", ExecRequest{1, u"quorvelconfig", u""}, bob, false},
        {"exec by an administrator", ExecRequest{1, u"bin\\quorvelconfig", u"x"}, trusted(), true},
        {"exec leaving the folder", ExecRequest{1, u"..\\..\\bin\\sh", u""}, trusted(), false},
        {"exec of an absolute path", ExecRequest{1, u"C:\\Windows\\cmd.exe", u""}, trusted(), false},
        {"delete of no queue in own name", DeleteRequest{1, true, u"Q", u"BOB", u"workgroup", 0}, bob, true},
        {"delete in another's name", DeleteRequest{1, true, u"Q", u"alice", u"WORKGROUP", 0}, bob, false},
        {"reinstall delete of the tray program",
         DeleteRequest{0, true, u"Q", u"Quorvel ReinstallPrinters feature", u"Quorvel", 0}, bob, true},
        {"hook in another's name", HookRequest{1, u"P", 0, u"alice", u"WORKGROUP", 0}, bob, false},
        {"migrate by a user", MigrateRequest{1, 1, 0, u"bob", u"WORKGROUP", u""}, bob, false},
        {"migrate by an administrator", MigrateRequest{1, 1, 0, u"root", u"WORKGROUP", u""}, admin, true},
        {"migrate of a connection by a user",
         MigrateConnectionRequest{1, u"bob", u"WORKGROUP", u"", InventoryPrinter{}}, bob, false},
        // What changes other users' or the machine's queues.
        {"delete all by a user", DeleteAllRequest{1, u"bob", u"WORKGROUP"}, bob, false},
        {"delete all by an administrator", DeleteAllRequest{1, u"root", u"WORKGROUP"}, admin, true},
        {"delete all by the service's tools", DeleteAllRequest{1, u"x", u"y"}, trusted(), true},
        {"server UUID replacement by a user", ReplaceServerUuidRequest{1, u"a;b"}, bob, false},
        {"server UUID replacement by an administrator", ReplaceServerUuidRequest{1, u"a;b"}, admin, true},
        {"auto delete by a user", AutoDeleteRequest{1, 30}, bob, false},
        {"auto delete by an administrator", AutoDeleteRequest{1, 30}, admin, true},
        {"clean-up by a user", CleanupRequest{1, 0, 0, 1}, bob, false},
        {"clean-up by an administrator", CleanupRequest{1, 0, 0, 1}, admin, true},
        {"hook by a user in own name", HookRequest{1, u"P", 0, u"bob", u"WORKGROUP", 0}, bob, false},
        {"hook after first print by a user", HookRequest{1, u"", 1, u"bob", u"WORKGROUP", 1}, bob, false},
        {"hook by an administrator", HookRequest{1, u"P", 0, u"root", u"WORKGROUP", 0}, admin, true},
        {"unhook all by a user", UnhookRequest{1, u"", 1, u"bob", u"WORKGROUP"}, bob, false},
        {"update of all queues by a user", UpdateRequest{1, u"", 1, 0}, bob, false},
        {"update of all hooked queues by a user", UpdateRequest{1, u"", 0, 1}, bob, false},
        {"update of one printer by a user", UpdateRequest{1, u"P", 0, 0}, bob, true},
        {"update of all queues by an administrator", UpdateRequest{1, u"", 1, 0}, admin, true},
        // A user's own queues, and the others'.
        {"delete of a queue the user installed", DeleteRequest{1, true, u"Q-bob", u"bob", u"WORKGROUP", 0}, bob,
         true},
        {"delete by printer name of a queue the user installed",
         DeleteRequest{1, false, u"P Q-bob", u"bob", u"WORKGROUP", 0}, bob, true},
        {"delete of another user's queue", DeleteRequest{1, true, u"Q-alice", u"bob", u"WORKGROUP", 0}, bob,
         false},
        {"delete of a queue nobody installed through the pipe",
         DeleteRequest{1, true, u"Q-machine", u"bob", u"WORKGROUP", 0}, bob, false},
        {"delete of another user's queue by an administrator",
         DeleteRequest{1, true, u"Q-alice", u"root", u"WORKGROUP", 0}, admin, true},
        {"pinning against auto delete by a user", DeleteRequest{1, true, u"Q-bob", u"bob", u"WORKGROUP", 1}, bob,
         false},
        {"delete (unhook) of a hooked queue by a user", DeleteRequest{1, true, u"Q-hooked", u"bob", u"WORKGROUP", 0},
         bob, false},
        {"reinstall delete of another's queue, feature off",
         DeleteRequest{0, true, u"Q-alice", u"Quorvel ReinstallPrinters feature", u"Quorvel", 0}, bob, false},
        {"inventory in another domain", InventoryRequest{1, u"bob", u"OTHER", {}}, bob, false},
        {"follow-print choice for own job", FollowPrintChoice{"bobs-job", u"Q", u"P", u"A", "", 0, 0, 0, u""}, bob,
         true},
        {"follow-print choice for another's job",
         FollowPrintChoice{"alices-job", u"Q", u"P", u"A", "", 0, 0, 0, u""}, bob, false},
        {"cancel of another's job", FollowPrintCancel{"alices-job"}, bob, false},
        {"cancel of an unknown job", FollowPrintCancel{"nobodys"}, bob, false},
        {"cancel of any job by the host", FollowPrintCancel{"alices-job"}, trusted(), true},
        {"install by a user", InstallRequest{1, true, u"Q", std::nullopt}, bob, true},
        {"redundancy sync by a user", RedundancySyncRequest{0}, bob, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dispatch.callerMayMake(c.message, c.caller), c.allowed) << c.name;
    }

    // With the machine's ReInstallPrinters switch on, the tray program's
    // reinstall delete passes for the user's own queues and those no user
    // installed; another user's queue stays, whoever asks.
    RegKey product;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", platform::registry::KEY_ALL_ACCESS, product), 0u);
    // Set only after the table has run, since its row with the feature off needs the value to be
    // absent.
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", u"ReInstallPrinters", 1));
    const auto reinstallDelete = [](const char16_t* queue) {
        // The user and domain are the fixed texts the tray program sends, not the caller's own, so
        // the answer has to come from the queue's installer and the pipe's caller.
        return DeleteRequest{0, true, queue, u"Quorvel ReinstallPrinters feature", u"Quorvel", 0};
    };
    EXPECT_TRUE(dispatch.callerMayMake(reinstallDelete(u"Q-bob"), bob));
    EXPECT_TRUE(dispatch.callerMayMake(reinstallDelete(u"Q-machine"), bob));
    EXPECT_FALSE(dispatch.callerMayMake(reinstallDelete(u"Q-alice"), bob));
    // The same administrator may remove Q-alice with an ordinary delete, as the table shows; only
    // this form of the request is bound to the queue's own user.
    EXPECT_FALSE(dispatch.callerMayMake(reinstallDelete(u"Q-alice"), admin));
    EXPECT_TRUE(dispatch.callerMayMake(reinstallDelete(u"Q-alice"), alice));
    // The hook outweighs both the switch and bob's being the installer.
    EXPECT_FALSE(dispatch.callerMayMake(reinstallDelete(u"Q-hooked"), bob));

    // Without a job owner lookup, a user's follow-print answers are refused.
    ServicePipeDispatch bare;
    // The same job is bob's own in the table, so the missing lookup is the only reason for the
    // refusal.
    EXPECT_FALSE(bare.callerMayMake(FollowPrintCancel{"bobs-job"}, bob));
}

TEST(ServicePipeSenderChecks, RefusedRequestsReachNoHandler) {
    quorvel::testing::TempRoot root;
    ServicePipeDispatch dispatch;
    bool called = false;
    dispatch.registerHandler(MESSAGE_TYPE_EXEC, [&](const ServicePipeRequest&, ServicePipeResponder&) {
        called = true;
    });
    // Takes the place of the pipe: what would go to the client is kept in written, which stays
    // empty when nothing is answered.
    struct Recorder : ServicePipeResponder {
        Recorder() : ServicePipeResponder(true) {}
        std::vector<uint8_t> written;
        void write(const std::vector<uint8_t>& bytes) override { written = bytes; }
    } reply;
    const std::vector<uint8_t> request = encodeServicePipeMessage(ExecRequest{1, u"quorvelconfig", u""});
    EXPECT_EQ(dispatch.dispatch(request.data(), request.size(), user(u"bob"), reply), DispatchOutcome::Refused);
    EXPECT_FALSE(called);
    // The sender hears that it is not authorized.
    EXPECT_EQ(reply.written, encodeServicePipeReply(ServicePipeReply{kStatusUnauthorized, u""}));
    // A fresh responder, as the first has already given its one answer.
    Recorder second;
    EXPECT_EQ(dispatch.dispatch(request.data(), request.size(), trusted(), second), DispatchOutcome::Handled);
    EXPECT_TRUE(called);
    // The handler ran but answered nothing, and the dispatch adds no reply of its own.
    EXPECT_TRUE(second.written.empty());

    // A pre-spool check from a user: the result "access denied".
    Recorder check;
    PreSpoolCheckRequest pre;
    pre.printer = u"P";
    const std::vector<uint8_t> preBytes = encodeServicePipeMessage(pre);
    // No handler is entered for this type, and the outcome is still Refused: the sender is judged
    // whether or not there is a handler. The refusal comes in the pre-spool layout, which is what
    // the asking side decodes.
    EXPECT_EQ(dispatch.dispatch(preBytes.data(), preBytes.size(), user(u"bob"), check), DispatchOutcome::Refused);
    EXPECT_EQ(check.written, encodePreSpoolCheckReply(PreSpoolCheckReply{"", kPreSpoolCheckAccessDenied}));
}

TEST(ServicePipeSenderChecks, CallerOfAPeer) {
    // The process asks about itself, so this is the service's own account, which may act for any
    // name.
    const PipeCaller self = PipeCaller::fromPeer(platform::security::processIdentity());
    EXPECT_TRUE(self.trusted);
    EXPECT_TRUE(self.mayActFor(u"anyone"));
    PipeCaller bob = user(u"bob");
    EXPECT_TRUE(bob.mayActFor(u"Bob"));
    // A domain is optional, but when given it must match as well; case is ignored in both parts.
    // The whole name is compared, so bobby is not bob, and an empty name matches nobody.
    EXPECT_TRUE(bob.mayActFor(u"workgroup\\BOB"));
    EXPECT_FALSE(bob.mayActFor(u"OTHER\\bob"));
    EXPECT_FALSE(bob.mayActFor(u"bobby"));
    EXPECT_FALSE(bob.mayActFor(u""));
}

TEST(ServicePipeSenderChecks, ContainedRelativePaths) {
    for (const char16_t* ok : {u"quorvelconfig", u"bin\\tool", u"bin/tool.exe"}) {
        EXPECT_TRUE(isContainedRelativePath(ok));
    }
    for (const char16_t* bad : {u"", u"\\tool", u"/bin/sh", u"C:tool", u"a\\..\\..\\b", u".\\x", u"a\\\\b", u"a\\"}) {
        EXPECT_FALSE(isContainedRelativePath(bad));
    }
}

TEST(ServicePipeReplyWriters, OneMessageEach) {
    quorvel::testing::TempRoot root;
    ipc::PipeOptions options;
    ipc::ServerPipe server;
    ASSERT_EQ(ipc::ServerPipe::create(kServicePipeName, options, server), win::ERROR_SUCCESS);
    ipc::ClientPipe client;
    // Opened on a second thread while this one waits in connect. The join below comes before
    // client is used here, so the two threads never touch it at once.
    std::thread opener([&] { EXPECT_EQ(ipc::ClientPipe::open(kServicePipeName, client), win::ERROR_SUCCESS); });
    ASSERT_EQ(server.connect(60s), win::ERROR_SUCCESS);
    opener.join();
    writePipeStatusReply(server, 10, u"HP");
    // Written before the client has read anything, so both replies are waiting in the pipe; each
    // read must return one whole message and not the two run together.
    writePreSpoolCheckReply(server, "", 6);
    std::vector<uint8_t> buffer(64);
    size_t got = 0;
    ASSERT_EQ(client.read(buffer.data(), buffer.size(), got), win::ERROR_SUCCESS);
    // Status 10, then the length 2 x 2 + 2 = 6, then HP and its NUL unit. got is compared through
    // the vector's size, so an extra byte would fail too.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got),
              (std::vector<uint8_t>{10, 6, 0, 0, 0, 'H', 0, 'P', 0, 0, 0}));
    ASSERT_EQ(client.read(buffer.data(), buffer.size(), got), win::ERROR_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + got),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0}));
}
