/*
 * Exercises the tray pipe server first as a decoder and dispatcher, then over a real pipe. The
 * protocol tests pass byte buffers straight to dispatch with a thread starter that runs each body
 * at once, so a handler's effect can be checked as soon as dispatch returns. The serving tests run
 * the server on a thread of its own and poll the Recorder under its lock. Messages are mostly put
 * together by small helpers rather than by the program's encoders, so a mistake shared by encoder
 * and parser would still show.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/core/TrayPipeServer.h"
#include "foundation/src/logging/EventLog.h"
#include "platform/WinError.h"
#include "platform/eventlog/EventLog.h"
#include "platform/ipc/Pipe.h"
#include "platform/text/Text.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;
namespace win = platform::win;

namespace {
struct EventSource : ::testing::Environment {
    void SetUp() override { quorvel::logging::setEventLogSourceName(u"QuorvelClientTest"); }
};
// Runs at static initialisation, ahead of the tests; the variable is there to hold the result and
// GoogleTest owns the object.
const auto* const eventSource = ::testing::AddGlobalTestEnvironment(new EventSource);
}  // namespace

namespace {

// Low byte first: 0x1234 becomes 34 12 00 00. The casts drop the higher bits.
std::vector<uint8_t> u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A wide text on the pipe is a count in bytes, the UTF-16 units low byte first, and a two-byte
// terminator that the count includes. u"lpq" has the count 3 * 2 + 2 = 8.
std::vector<uint8_t> text16(const std::u16string& s) {
    std::vector<uint8_t> out = u32le(uint32_t(s.size() * 2 + 2));
    for (char16_t c : s) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The narrow form counts its one-byte terminator too: "fp-queue" has 8 characters and the count 9.
std::vector<uint8_t> text8(const std::string& s) {
    std::vector<uint8_t> out = u32le(uint32_t(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return out;
}

// A complete type 9 message in wire order. The decoding, encoding, truncation and serving tests
// share it, so a change of layout here changes what each of them demands.
std::vector<uint8_t> followPrintBytes() {
    std::vector<uint8_t> m = {9};
    for (const char16_t* t : {u"Printer 1", u"Floor 2", u"Model X", u"10.0.0.5", u"lpq", u"comment"})
        append(m, text16(t));
    append(m, text8("printer-id"));
    append(m, text8("queue-id"));
    append(m, text8("fp-queue"));
    // The port is 16 bits wide, low byte first, between 8-bit texts and two 32-bit numbers. No
    // padding separates the fields.
    m.push_back(0x34);
    m.push_back(0x12);  // u16 0x1234
    append(m, u32le(2));
    append(m, u32le(1));
    append(m, text16(u"ipp://10.0.0.5/ipp"));
    return m;
}

// The sender's identity as dispatch expects it. With the process's own effective ids the sender
// counts as permitted for the service's messages.
platform::security::Identity self() {
    platform::security::Identity id;
    id.uid = ::geteuid();
    id.gid = ::getegid();
    return id;
}

// Records what the handlers got; thread starts run the body at once.
struct Recorder {
    // In the serving tests the handlers run on the server's thread while the test thread looks at
    // the calls, so both sides take this lock.
    std::mutex m;
    std::vector<std::string> calls;
    TrayMessage last;
    std::string address = "10.1.2.3";

    // The lambdas hold this, so the Recorder has to outlive the server. Each call is noted under
    // its message type, and notices get the prefix "notice" so that they can be told from the
    // messages with a payload.
    TrayPipeHandlers handlers() {
        TrayPipeHandlers h;
        h.clientMessageRequest = [this](const std::u16string& s) { note("0", [&] { last.serverUuid = s; }); };
        h.notice = [this](uint8_t t) { note("notice" + std::to_string(t), [] {}); };
        h.redundancyRequest = [this](const RedundancyRequestPayload& p) { note("6", [&] { last.redundancy = p; }); };
        h.jobNotification = [this](const JobNotificationPayload& p) {
            // Types 7 and 8 arrive through one handler, and the sent flag tells which of the two
            // it was.
            note(p.sent ? "7" : "8", [&] { last.job = p; });
        };
        h.followPrintEntry = [this](const FollowPrintEntryPayload& p) { note("9", [&] { last.followPrint = p; }); };
        // This handler returns a value, so it takes the lock itself instead of going through note.
        h.remoteClientAddress = [this] {
            std::lock_guard<std::mutex> l(m);
            calls.push_back("11");
            return address;
        };
        return h;
    }
    template <class F>
    void note(const std::string& what, F f) {
        // The name and the payload are stored under one lock: a reader that sees the new call also
        // sees what came with it.
        std::lock_guard<std::mutex> l(m);
        calls.push_back(what);
        f();
    }
};

// The pipe name is never opened, because these tests call dispatch and not run. The starter
// finishes the body before it returns true, which keeps the calls in the order of the messages.
std::unique_ptr<TrayPipeServer> inlineServer(Recorder& r) {
    auto s = std::make_unique<TrayPipeServer>(u"\\\\.\\pipe\\unused", r.handlers());
    s->setThreadStarter([](std::function<void()> body) {
        body();
        return true;
    });
    return s;
}

// What the server logs goes to a system root of the test's own.
class TrayPipeProtocol : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root_;
};

}  // namespace

// The session number follows the fixed name with no separator or padding, so session 0 adds a
// single "0".
TEST_F(TrayPipeProtocol, PipeNameCarriesTheSessionInDecimal) {
    EXPECT_EQ(getClientPipeName(0), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF0");
    EXPECT_EQ(getClientPipeName(4711), u"\\\\.\\pipe\\QuorvelClient261D4222-F4E9-11DC-9693-001A928B64FF4711");
}

// Sends each known type once, type 0 twice, and some unknown ones, then compares the whole list of
// calls. The null last argument means there is no pipe to reply on, so type 11 is left to the
// serving tests.
TEST_F(TrayPipeProtocol, EveryMessageTypeFromHandWrittenBytes) {
    Recorder r;
    auto server = inlineServer(r);
    TrayPipeServer& s = *server;
    const auto me = self();

    std::vector<uint8_t> m0 = {0};
    append(m0, text16(u"server-uuid"));
    s.dispatch(m0.data(), m0.size(), me, nullptr);
    EXPECT_EQ(r.last.serverUuid, u"server-uuid");

    // Type 0 without any text is accepted and gives an empty uuid. It still reaches the handler,
    // hence the two "0" entries in the expected list.
    const uint8_t empty0[] = {0};
    s.dispatch(empty0, 1, me, nullptr);
    EXPECT_EQ(r.last.serverUuid, u"");

    for (uint8_t t : {1, 2, 3, 10}) s.dispatch(&t, 1, me, nullptr);

    std::vector<uint8_t> m6 = {6};
    append(m6, text16(u"FP queue"));
    append(m6, text8("job-ref-1"));
    append(m6, text16(u"report.pdf"));
    s.dispatch(m6.data(), m6.size(), me, nullptr);
    EXPECT_EQ(r.last.redundancy.queue, u"FP queue");
    EXPECT_EQ(r.last.redundancy.jobReference, "job-ref-1");
    EXPECT_EQ(r.last.redundancy.documentName, u"report.pdf");

    // Both types have the same two texts, so the type byte alone decides the value of sent.
    for (uint8_t t : {7, 8}) {
        std::vector<uint8_t> m = {t};
        append(m, text16(u"doc"));
        append(m, text16(u"queue"));
        s.dispatch(m.data(), m.size(), me, nullptr);
        EXPECT_EQ(r.last.job.jobName, u"doc");
        EXPECT_EQ(r.last.job.queueName, u"queue");
        EXPECT_EQ(r.last.job.sent, t == 7);
    }

    const std::vector<uint8_t> m9 = followPrintBytes();
    s.dispatch(m9.data(), m9.size(), me, nullptr);
    const auto& e = r.last.followPrint.entry;
    EXPECT_EQ(e.printerName, u"Printer 1");
    EXPECT_EQ(e.printerLocation, u"Floor 2");
    EXPECT_EQ(e.printerModel, u"Model X");
    EXPECT_EQ(e.printerIp, u"10.0.0.5");
    EXPECT_EQ(e.printerLPRPort, u"lpq");
    EXPECT_EQ(e.printerComment, u"comment");
    EXPECT_EQ(e.printerId, "printer-id");
    EXPECT_EQ(e.queueId, "queue-id");
    // The follow-print queue id comes between the queue id and the port on the wire, but is kept
    // beside the entry and not in it.
    EXPECT_EQ(r.last.followPrint.followPrintQueueId, "fp-queue");
    EXPECT_EQ(e.printerNetPort, 0x1234);
    EXPECT_EQ(e.NetworkPrintProtocol, 2u);
    EXPECT_EQ(e.SecureMethod, 1u);
    EXPECT_EQ(e.Uri, u"ipp://10.0.0.5/ipp");

    // 4 is the notice of a job kept for the service; the others are no messages.
    for (uint8_t t : {4, 5, 12, 18, 255}) s.dispatch(&t, 1, me, nullptr);

    // Nothing stands here for 5, 12, 18 and 255: dispatch neither calls a handler nor throws for
    // them, unlike for a malformed message of a known type.
    const std::vector<std::string> expected = {"0", "0", "notice1", "notice2", "notice3", "notice10",
                                               "6", "7", "8", "9", "notice4"};
    EXPECT_EQ(r.calls, expected);
}

TEST_F(TrayPipeProtocol, TheServerUuidIsReadFromOffsetFiveUpToItsNul) {
    // The count says 0xFFFFFFFF and is ignored. From offset 5 the units are 'a', 'b' and zero, so
    // the text is "ab" and the 'c' after the zero is dropped.
    const uint8_t counted[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 'b', 0, 0, 0, 'c', 0};
    EXPECT_EQ(parseTrayMessage(counted, sizeof counted).serverUuid, u"ab");
    // A single byte after offset 5 is half a UTF-16 unit, so no text comes of it.
    const uint8_t shortOne[] = {0, 4, 0, 0, 0, 'a'};
    EXPECT_EQ(parseTrayMessage(shortOne, sizeof shortOne).serverUuid, u"");
    // Without a zero unit the text ends where the message does, and the parser must not read on to
    // look for one.
    const uint8_t unterminated[] = {0, 4, 0, 0, 0, 'x', 0, 'y', 0};
    EXPECT_EQ(parseTrayMessage(unterminated, sizeof unterminated).serverUuid, u"xy");
    // Notices ignore what follows their type byte.
    const uint8_t noticeWithTail[] = {3, 1, 2, 3};
    EXPECT_EQ(parseTrayMessage(noticeWithTail, sizeof noticeWithTail).type, 3);
}

// Compares with the handmade bytes, so the encoder is held to the wire layout and not merely to
// what the parser accepts.
TEST_F(TrayPipeProtocol, EncodersWriteTheBytesTheReaderTakes) {
    FollowPrintEntryPayload p;
    p.followPrintQueueId = "fp-queue";
    p.entry.printerName = u"Printer 1";
    p.entry.printerLocation = u"Floor 2";
    p.entry.printerModel = u"Model X";
    p.entry.printerIp = u"10.0.0.5";
    p.entry.printerLPRPort = u"lpq";
    p.entry.printerComment = u"comment";
    p.entry.printerId = "printer-id";
    p.entry.queueId = "queue-id";
    p.entry.printerNetPort = 0x1234;
    p.entry.NetworkPrintProtocol = 2;
    p.entry.SecureMethod = 1;
    p.entry.Uri = u"ipp://10.0.0.5/ipp";
    EXPECT_EQ(encodeFollowPrintEntry(p), followPrintBytes());
    // An empty text is not left out: type 18, the count 2, and the two-byte terminator, seven
    // bytes in all.
    const std::vector<uint8_t> reply = encodeClientPipeReply(18, u"");
    EXPECT_EQ(reply, (std::vector<uint8_t>{18, 2, 0, 0, 0, 0, 0}));
}

// The sender is permitted and the handlers would record any call, so the exception together with
// an empty list shows that a message is fully checked before anything is done with it.
TEST_F(TrayPipeProtocol, MalformedMessagesAreRefusedWithoutAction) {
    Recorder r;
    auto server = inlineServer(r);
    TrayPipeServer& s = *server;
    const auto me = self();
    std::vector<std::vector<uint8_t>> bad;
    // Type 6 whose job reference runs past the end.
    std::vector<uint8_t> cut6 = {6};
    append(cut6, text16(u"q"));
    // Promises 50 bytes where one follows.
    append(cut6, u32le(50));
    cut6.push_back('x');
    bad.push_back(cut6);
    // Odd wide count, and counts below the terminator.
    std::vector<uint8_t> odd = {7};
    // Three bytes cannot hold whole UTF-16 units, even though three bytes do follow.
    append(odd, u32le(3));
    odd.insert(odd.end(), {'a', 0, 0});
    bad.push_back(odd);
    std::vector<uint8_t> zero16 = {8};
    // A wide count includes its terminator, so the smallest valid one is 2. The well-formed text
    // after it shows that the parser must not skip the bad one and go on.
    append(zero16, u32le(0));
    append(zero16, text16(u"q"));
    bad.push_back(zero16);
    std::vector<uint8_t> zero8 = {6};
    append(zero8, text16(u"q"));
    // The same for a narrow text, whose smallest valid count is 1.
    append(zero8, u32le(0));
    append(zero8, text16(u"d"));
    bad.push_back(zero8);
    // Type 9 with its last field cut short, and with the count at the limit.
    std::vector<uint8_t> cut9 = followPrintBytes();
    // Takes three bytes off the last text, so its count now reaches past the end although all the
    // fields before it are sound.
    cut9.resize(cut9.size() - 3);
    bad.push_back(cut9);
    std::vector<uint8_t> huge = {7};
    // In 32 bits, 5 + 0xFFFFFFFF wraps round to 4, so a bounds check that adds the count to the
    // offset could pass by mistake. This message must be refused all the same.
    append(huge, u32le(0xFFFFFFFFu));
    bad.push_back(huge);
    // Empty and oversized messages.
    bad.push_back({});
    // Type 1 is a notice, and notices ignore their tail, so the length is the one thing that can
    // get this message refused.
    bad.push_back(std::vector<uint8_t>(1001, 1));
    for (const auto& m : bad) {
        EXPECT_THROW(s.dispatch(m.data(), m.size(), me, nullptr), TrayMessageError) << m.size();
    }
    EXPECT_TRUE(r.calls.empty());
}

// Type 1 is accepted from the service's side alone, while type 3 may come from another user. The
// refusal is quiet towards the caller: dispatch returns without throwing and the log names the
// uid.
TEST_F(TrayPipeProtocol, ServiceMessagesFromOtherUsersAreRefused) {
    Recorder r;
    auto server = inlineServer(r);
    TrayPipeServer& s = *server;
    platform::security::Identity other;
    // Any uid other than the process's own will do; adding to the effective uid gives one whoever
    // runs the test.
    other.uid = ::geteuid() + 12345;
    const uint8_t seven[] = {1};
    s.dispatch(seven, 1, other, nullptr);
    const uint8_t notice[] = {3};
    s.dispatch(notice, 1, other, nullptr);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"notice3"}));
    const std::string refused = "Tray message 1 refused from uid " + std::to_string(other.uid);
    bool logged = false;
    for (const auto& e : platform::eventlog::readEventLog())
        logged =
            logged || platform::text::toUtf8(e.text(), platform::text::substitute).find(refused) != std::string::npos;
    EXPECT_TRUE(logged) << "in " << root_.path();
}

// A starter that returns false must lead to the failure callback, once for each message that
// needed a thread. The callback is replaced here, so the test can count it.
TEST_F(TrayPipeProtocol, AThreadThatCannotStartEndsTheProgram) {
    Recorder r;
    TrayPipeServer s(u"\\\\.\\pipe\\unused", r.handlers());
    s.setThreadStarter([](std::function<void()>) { return false; });
    int failures = 0;
    s.setThreadFailure([&] { ++failures; });
    const uint8_t one[] = {1};
    s.dispatch(one, 1, self(), nullptr);
    EXPECT_EQ(failures, 1);
    // Type 11 is answered without a new thread, so the starter is not asked and the count stays at
    // 1.
    const uint8_t nine[] = {11};
    s.dispatch(nine, 1, self(), nullptr);
    EXPECT_EQ(failures, 1);
}

// The real pipe: a server thread, writers connecting one message at a time.
class TrayPipeServing : public ::testing::Test {
protected:
    // The starter is set before the server's thread begins, as run may use it with the first
    // message. Running bodies at once keeps the handlers on the server's thread and in message
    // order.
    void SetUp() override {
        server_ = std::make_unique<TrayPipeServer>(name_, recorder_.handlers());
        server_->setThreadStarter([](std::function<void()> body) {
            body();
            return true;
        });
        thread_ = std::thread(
            [this] { server_->run(running_, [this](const PipeCreateFailure& f) { createError_ = f.error; }); });
    }
    // The flag goes down before the cancel, so that the loop, once woken, finds it cleared and
    // ends. The join has to come before the members the thread uses are destroyed.
    void TearDown() override {
        running_ = false;
        server_->cancel();
        thread_.join();
    }
    // Opens a connection of its own for each message and returns the first error met, or
    // ERROR_SUCCESS. A reply is read only when the caller passes a place for it.
    uint32_t send(const std::vector<uint8_t>& m, std::vector<uint8_t>* reply = nullptr) {
        platform::ipc::ClientPipe pipe;
        // Starting from "not found" is what lets the loop below run its first round.
        uint32_t open = win::ERROR_FILE_NOT_FOUND;
        // Between two instances there is no pipe: writers then try again.
        for (int i = 0; i < 2000 && open == win::ERROR_FILE_NOT_FOUND; ++i) {
            // A busy pipe is waited for inside this call. The loop repeats for a missing pipe
            // only, up to 2000 times with 5 ms between, about 10 seconds of sleep; other errors
            // end it at once.
            open = platform::ipc::openWithBusyWait(name_, pipe, std::chrono::seconds(20));
            if (open == win::ERROR_FILE_NOT_FOUND) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (open != win::ERROR_SUCCESS) return open;
        const uint32_t w = pipe.write(m.data(), m.size());
        if (w != win::ERROR_SUCCESS || !reply) return w;
        // Without a limit a server that fails to reply would hang the test instead of failing it.
        pipe.setIoTimeout(std::chrono::seconds(20));
        uint8_t buf[1000];
        size_t got = 0;
        const uint32_t rd = pipe.read(buf, sizeof buf, got);
        reply->assign(buf, buf + got);
        return rd;
    }
    // Polls for up to 2000 * 10 ms, about 20 seconds, and returns false if fewer than n calls have
    // come by then.
    bool waitCalls(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                // The lock is held for the look alone and released before the sleep; otherwise the
                // handlers could hardly get in to record anything.
                std::lock_guard<std::mutex> l(recorder_.m);
                if (recorder_.calls.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Declared first, so the root exists before the server starts and is removed after the server
    // is gone.
    quorvel::testing::TempRoot root_;
    std::u16string name_ = getClientPipeName(77);
    Recorder recorder_;
    // Atomic because the test thread clears it while the server's thread reads it.
    std::atomic<bool> running_{true};
    uint32_t createError_ = 0;
    std::unique_ptr<TrayPipeServer> server_;
    std::thread thread_;
};

TEST_F(TrayPipeServing, AnswersTheAddressRequestAndServesOneMessageAtATime) {
    std::vector<uint8_t> reply;
    ASSERT_EQ(send({11}, &reply), win::ERROR_SUCCESS);
    std::vector<uint8_t> expected = {18};
    append(expected, text16(u"10.1.2.3"));
    EXPECT_EQ(reply, expected);

    recorder_.address.clear();
    ASSERT_EQ(send({11}, &reply), win::ERROR_SUCCESS);
    EXPECT_EQ(reply, (std::vector<uint8_t>{18, 2, 0, 0, 0, 0, 0}));

    ASSERT_EQ(send(followPrintBytes()), win::ERROR_SUCCESS);
    // The two address requests count as calls as well, so the entry is the third. Its sender gets
    // no reply, hence the wait.
    ASSERT_TRUE(waitCalls(3));
    EXPECT_EQ(recorder_.last.followPrint.entry.printerName, u"Printer 1");
}

// Writing succeeds for the refused messages too, since the refusal takes place in the server and
// is not sent back. The notice that follows is what proves that the server is still running.
TEST_F(TrayPipeServing, OversizedAndMalformedMessagesDoNotStopTheServer) {
    ASSERT_EQ(send(std::vector<uint8_t>(1001, 7)), win::ERROR_SUCCESS);
    std::vector<uint8_t> cut = followPrintBytes();
    // One byte less cuts the last terminator in half, so the message is one byte shorter than its
    // last count says.
    cut.resize(cut.size() - 1);
    ASSERT_EQ(send(cut), win::ERROR_SUCCESS);
    ASSERT_EQ(send({2}), win::ERROR_SUCCESS);
    ASSERT_TRUE(waitCalls(1));
    std::lock_guard<std::mutex> l(recorder_.m);
    // Messages are handled in order, so a call made for either bad message would stand before
    // "notice2".
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"notice2"}));
}

TEST_F(TrayPipeServing, ASecondServerOfTheSessionCannotCreateThePipe) {
    std::vector<uint8_t> reply;
    // A reply means that the first server has made its pipe. Without this step the second create
    // could come first and succeed.
    ASSERT_EQ(send({11}, &reply), win::ERROR_SUCCESS);
    platform::ipc::PipeOptions options;
    // Asks for creation only if no instance of the name exists yet, which is what makes the second
    // create fail while the first server has one.
    options.firstInstance = true;
    uint32_t error = win::ERROR_SUCCESS;
    // The first server makes a new instance after each message; give it the
    // time to do so, and again should we have come between two instances.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 20 && error == win::ERROR_SUCCESS; ++i) {
        platform::ipc::ServerPipe second;
        error = platform::ipc::ServerPipe::create(name_, options, second);
        // Success means that the first server had no instance at that moment. The new pipe is
        // closed again so that the server can make its own, and the loop tries again, at most 20
        // times.
        if (error == win::ERROR_SUCCESS) {
            second.close();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    EXPECT_EQ(error, win::ERROR_ACCESS_DENIED);
}
