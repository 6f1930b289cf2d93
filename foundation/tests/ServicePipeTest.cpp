/*
 * Checks the client side of the service pipe: the exact bytes of requests, the texts made from
 * replies, and the sending itself. The layout tests set the builders' output against byte vectors
 * put together by the small helpers below, with a fixed user and domain. The text test feeds type,
 * code, command and reply straight to the formatter, without a pipe. The client tests start a
 * FakeService on the real pipe name. Its thread records each accepted request and then replies,
 * drops or holds as the test has set it, with a mutex guarding the state that both threads share.
 */
#include "foundation/src/pipe/ServicePipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/src/stream/ByteStream.h"
#include "platform/ipc/Pipe.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"

namespace ipc = platform::ipc;
namespace win = platform::win;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Expected texts come from the same writer type that the fake service replies with, so the layout
// tests check which text stands where, not how a text is encoded. The encoding is pinned by the
// literal for u"" in GivenByteVectors: an empty text takes six bytes, not none.
Bytes wide(std::u16string_view text) {
    ByteStreamWriter w;
    w.writeWideText(text);
    return w.takeBytes();
}

// Joins the parts with nothing between them. A braced part is a list of byte values: {1, 1} adds
// two bytes and {1} adds one byte of value 1, not a vector of length 1.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Low byte first: 9100 is 0x238C and gives 8C 23 00 00. The explicit casts are needed because a
// braced list does not allow narrowing.
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

const std::u16string kUser = u"alice";
const std::u16string kDomain = u"WORKGROUP";

// Passes the fixed user and domain for every type, so a layout that carries them can be compared
// with wide(kUser) and wide(kDomain) on any machine.
Bytes build(uint32_t type, uint8_t wait, const ServiceCommand& c, const std::u16string& defaultPrinter = u"",
            const std::vector<InventoryPrinter>& inventory = {}) {
    return buildServiceCommandRequest(type, wait, c, kUser, kDomain, defaultPrinter, inventory);
}

// ---- Layouts -----------------------------------------------------------------------

TEST(ServicePipeLayoutTest, GivenByteVectors) {
    Bytes sync;
    ASSERT_TRUE(buildRedundancySyncRequest(sync, 0));
    EXPECT_EQ(sync, (Bytes{0x16, 0, 0, 0, 0}));
    ServiceCommand c;
    c.daysOld = 30;
    // Type 13 in four bytes, the wait flag, then 30 days as 1E 00 00 00.
    EXPECT_EQ(build(MESSAGE_TYPE_AUTO_DELETE, 1, c), (Bytes{0x0D, 0, 0, 0, 0x01, 0x1E, 0, 0, 0}));
    ServiceCommand cleanup;
    cleanup.cleanupCachedDrivers = 1;
    // A clean-up differs from the other layouts: its option bytes come straight after the type and
    // the wait flag is last, at byte 7. Here byte 6 is the cached drivers option and byte 7 is the
    // wait flag.
    EXPECT_EQ(build(MESSAGE_TYPE_CLEANUP, 1, cleanup), (Bytes{0x10, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(wide(u""), (Bytes{2, 0, 0, 0, 0, 0}));
}

TEST(ServicePipeLayoutTest, EveryCommandTypeByteForByte) {
    // One command with nearly every field filled serves all types, and its texts differ from each
    // other, so a builder that takes the wrong text field shows up as a wrong letter.
    ServiceCommand c;
    c.queueName = u"Q";
    c.queueUuid = u"U";
    c.printerName = u"P";
    c.installText = u"I";
    c.noAutoDelete = 1;
    c.allLocal = 0;
    c.all = 1;
    c.autoHook = 1;
    c.migrateNormal = 1;
    c.migrateProductPrinters = 0;
    for (size_t i = 0; i < c.connectionTexts.size(); ++i) c.connectionTexts[i] = std::u16string(1, u'a' + i);
    c.connectionExtraText = u"x";
    // The two bytes differ so that their order shows: 0x0201 must be sent as 01 02, in two bytes
    // and not four.
    c.connectionNumber = 0x0201;
    c.connectionFlag = 7;
    c.execText1 = u"run.exe";
    c.execText2 = u"-q";
    const Bytes user = wide(kUser), domain = wide(kDomain);

    // Without a UUID the flag after the wait byte becomes 0 and a name takes the UUID's place. The
    // name differs by type: an install sends queueName "Q", a delete sends printerName "P".
    ServiceCommand byName = c;
    byName.queueUuid.clear();
    EXPECT_EQ(build(MESSAGE_TYPE_INSTALL, 1, c), cat({u32(0), {1, 1}, wide(u"U"), wide(u"I")}));
    EXPECT_EQ(build(MESSAGE_TYPE_INSTALL, 0, byName), cat({u32(0), {0, 0}, wide(u"Q"), wide(u"I")}));
    EXPECT_EQ(build(MESSAGE_TYPE_DELETE, 1, c), cat({u32(2), {1, 1}, wide(u"U"), user, domain, {1}}));
    EXPECT_EQ(build(MESSAGE_TYPE_DELETE, 1, byName), cat({u32(2), {1, 0}, wide(u"P"), user, domain, {1}}));
    EXPECT_EQ(build(MESSAGE_TYPE_DELETE_ALL, 1, c), cat({u32(3), {1}, user, domain}));
    EXPECT_EQ(build(MESSAGE_TYPE_HOOK, 1, c), cat({u32(4), {1}, wide(u"P"), {0}, user, domain, {1}}));
    // Differs from c in allLocal alone. That turns the byte after the name to 1 and empties the
    // name, although printerName is still "P". Unhook below keeps its name even with that byte at
    // 1.
    ServiceCommand hookAll = c;
    hookAll.allLocal = 1;
    EXPECT_EQ(build(MESSAGE_TYPE_HOOK, 1, hookAll), cat({u32(4), {1}, wide(u""), {1}, user, domain, {1}}));
    EXPECT_EQ(build(MESSAGE_TYPE_UNHOOK, 1, c), cat({u32(5), {1}, wide(u"P"), {1}, user, domain}));
    EXPECT_EQ(build(MESSAGE_TYPE_MIGRATE, 1, c, u"Def"), cat({u32(6), {1, 1, 0}, user, domain, wide(u"Def")}));
    // Built in steps because of the ten connection texts: type and wait flag, user, domain,
    // default printer and queue name, then "a" to "j" in array order, then the extra text, the
    // two-byte number and the flag.
    Bytes connection = cat({u32(7), {1}, user, domain, wide(u"Def"), wide(u"Q")});
    for (char16_t ch = u'a'; ch < u'a' + 10; ++ch) connection = cat({connection, wide(std::u16string(1, ch))});
    connection = cat({connection, wide(u"x"), {0x01, 0x02, 7}});
    EXPECT_EQ(build(MESSAGE_TYPE_MIGRATE_CONNECTION, 1, c, u"Def"), connection);
    EXPECT_EQ(build(MESSAGE_TYPE_UPDATE, 1, c), cat({u32(8), {1}, wide(u"P"), {1, 0}}));
    EXPECT_EQ(build(MESSAGE_TYPE_EXEC, 1, c), cat({u32(12), {1}, wide(u"run.exe"), wide(u"-q")}));
    EXPECT_EQ(build(MESSAGE_TYPE_REPLACE_SERVER_UUID, 0, c), cat({u32(24), {0}, wide(u"U")}));
    // An empty result means that this builder has no layout for the type. Types 21 and 22 do exist
    // on the pipe, but have builders of their own.
    for (uint32_t type : {1u, 10u, 11u, 14u, 15u, 17u, 21u, 22u, 25u}) EXPECT_TRUE(build(type, 1, c).empty()) << type;
}

TEST(ServicePipeLayoutTest, InventoryBlock) {
    InventoryPrinter p;
    p.printerName = u"n";
    p.shareName = u"s";
    p.serverName = u"\\\\srv";
    p.driverName = u"d";
    p.location = u"l";
    p.comment = u"c";
    p.portMonitor = u"m";
    p.portName = u"IP_10.0.0.1";
    p.address = u"10.0.0.1";
    p.resolvedAddress = u"10.0.0.1";
    p.lprQueue = u"q";
    p.snmpCommunity = u"public";
    p.portNumber = 9100;
    // 257 does not fit in one byte, so an index cut to eight bits would arrive as 1 and fail the
    // comparison.
    p.snmpIndex = 0x101;
    Bytes block;
    // The order of this list is the order on the wire: twelve texts, followed by the two four-byte
    // numbers. A field moved here changes the expected layout.
    for (auto* t : {&p.printerName, &p.shareName, &p.serverName, &p.driverName, &p.location, &p.comment, &p.portMonitor,
                    &p.portName, &p.address, &p.resolvedAddress, &p.lprQueue, &p.snmpCommunity}) {
        block = cat({block, wide(*t)});
    }
    block = cat({block, u32(9100), u32(0x101)});
    // The count of 2 precedes the blocks. Sending the same printer twice shows that the second
    // block is written in full, just like the first.
    EXPECT_EQ(build(MESSAGE_TYPE_INVENTORY, 1, {}, u"", {p, p}),
              cat({u32(9), {1}, wide(kUser), wide(kDomain), u32(2), block, block}));
}

TEST(ServicePipeLayoutTest, TrayRequestsAndTheReinstallReader) {
    Bytes del;
    // Uses the type 2 layout from above, with two fixed texts where the user and domain stand, and
    // 0 as the last byte.
    ASSERT_TRUE(buildReinstallPrintersDeleteRequest(del, 0, u"U1"));
    EXPECT_EQ(del,
              cat({u32(2), {0, 1}, wide(u"U1"), wide(u"Quorvel ReinstallPrinters feature"), wide(u"Quorvel"), {0}}));

    Bytes reinstall;
    ASSERT_TRUE(buildReinstallQueueRequest(1, u"U1", u"Office", u"10.0.0.1", u"lp", u"Model", 9100, 1, 2, 3,
                                           u"ipp://x", reinstall));
    EXPECT_EQ(reinstall, cat({u32(21), {1}, wide(u"U1"), wide(u"Office"), wide(u"10.0.0.1"), wide(u"lp"),
                              wide(u"Model"), u32(9100), u32(1), u32(2), u32(3), wide(u"ipp://x")}));
    ReinstallQueueRequest parsed;
    ASSERT_TRUE(parseReinstallQueueRequest(reinstall.data(), reinstall.size(), parsed));
    EXPECT_EQ(parsed.wait, 1);
    EXPECT_EQ(parsed.queueUuid, u"U1");
    EXPECT_EQ(parsed.currentLocalName, u"Office");
    EXPECT_EQ(parsed.model, u"Model");
    EXPECT_EQ(parsed.port, 9100u);
    EXPECT_EQ(parsed.secureMethod, 3u);
    EXPECT_EQ(parsed.uri, u"ipp://x");

    // The cut falls inside the last text, so the reader runs out of input while reading the uri.
    // It must then throw, not return false or hand back a shortened uri.
    Bytes shortRequest(reinstall.begin(), reinstall.end() - 3);
    EXPECT_THROW(parseReinstallQueueRequest(shortRequest.data(), shortRequest.size(), parsed), std::runtime_error);
    // The whole request is read, past its first 1000 bytes.
    Bytes big;
    // 600 characters of two bytes each take 1200 bytes, so the first text alone passes the 1000
    // mark and the uri lies wholly beyond it.
    buildReinstallQueueRequest(0, std::u16string(600, u'u'), u"", u"", u"", u"", 0, 0, 0, 0, u"ipp://x", big);
    ASSERT_GT(big.size(), 1000u);
    ASSERT_TRUE(parseReinstallQueueRequest(big.data(), big.size(), parsed));
    EXPECT_EQ(parsed.queueUuid, std::u16string(600, u'u'));
    EXPECT_EQ(parsed.uri, u"ipp://x");
}

TEST(ServicePipeLayoutTest, WhichRequestsAreAnswered) {
    // The client must know from the request bytes alone whether to read a reply, since waiting for
    // one that never comes would block it. The last row has three bytes, too few for a type, and
    // must give false.
    struct Case {
        Bytes request;
        bool answered;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 1}, true},
        {{0, 0, 0, 0, 0}, false},
        {{16, 0, 0, 0, 1, 0, 0, 0}, false},  // byte 4 is the registry clean-up flag
        {{16, 0, 0, 0, 0, 0, 0, 1}, true},   // the wait flag is byte 7
        {{21, 0, 0, 0, 1}, false},           // never answered
        {{1, 0, 0, 0, 1}, true},             // the spool done says whether it was stored
        {{19, 0, 0, 0, 1}, false},
        {{17, 0, 0, 0, 1, 0, 0, 0}, true},
        {{25, 0, 0, 0, 1}, false},
        {{22, 0, 0, 0, 1}, true},
        {{2, 0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(servicePipeRequestExpectsReply(c.request.data(), c.request.size()), c.answered)
            << "type " << int(c.request[0]);
    }
}

// ---- Result texts ----------------------------------------------------------------------

TEST(ServicePipeTextTest, ResultTexts) {
    // Texts are compared whole, so any change of wording or spelling in the formatter has to be
    // made here too. With noAutoDelete set, a delete is worded as disabling auto delete. The
    // command "all" has no name or UUID, which is why its delete text has two spaces in a row.
    ServiceCommand byName;
    byName.queueName = u"Floor2";
    ServiceCommand byUuid;
    byUuid.queueUuid = u"U1";
    byUuid.noAutoDelete = 1;
    ServiceCommand all;
    all.all = 1;
    ServiceCommand allLocal;
    allLocal.allLocal = 1;
    // The command is held by reference, so the commands have to be declared before the table and
    // outlive it.
    struct Case {
        uint32_t type;
        uint8_t code;
        const ServiceCommand& command;
        std::u16string reply;
        std::u16string text;
    };
    // The same code can mean different things for different types: 9 is a success for type 7 and
    // an unknown reply for type 5. The reply text matters too. Code 2 for type 13 means that
    // nothing was found to delete when the reply is empty, but a failure when it holds a reason.
    // For an install the reply is the printer's name, used in place of the command's own.
    const Case cases[] = {
        {0, 0, byName, u"", u"Pipe error - service not started?"},
        {0, 1, byName, u"Floor2 (1)",
         u"Installation of printer with name Floor2 succeeded\nPrinter was installed as Floor2 (1)"},
        {0, 1, byUuid, u"F", u"Installation of printer with UUID U1 succeeded\nPrinter was installed as F"},
        {0, 10, byName, u"", u"Installation of printer Floor2 failed\n - A printer with the same name already exists"},
        {0, 16, byUuid, u"F",
         u"Installation of printer F failed\n(UUID: U1)\n - Quorvel Client version too old (driver file format "
         u"incompatibility)."},
        {0, 17, byName, u"",
         u"Installation of printer Floor2 failed\n - Installation failed, client configuration error. Incorrect "
         u"serverUUID configured."},
        {0, 14, byName, u"", u"Installation of printer Floor2 failed\n - Unknown reply recieved from client service"},
        {2, 0, byUuid, u"", u"failed - Pipe error - service not started?"},
        {2, 1, byUuid, u"", u"Disable of auto delete of printer with UUID U1 succeeded"},
        {2, 4, all, u"", u"Deletion of printer  failed - Unable to contact server"},
        {3, 4, all, u"", u"Delete all failed\nUnable to contact server"},
        {4, 1, allLocal, u"", u"Hook all local succeeded"},
        {4, 8, byName, u"", u"Hook failed - queue was already hooked"},
        {4, 2, allLocal, u"", u"Hook all failed"},
        {5, 1, all, u"", u"Unhook all succeeded"},
        {5, 9, byName, u"", u"Unhook failed - Unknown reply recieved from client service"},
        {6, 12, byName, u"", u"Migration disabled on server (for this workstation)"},
        {7, 9, byName, u"", u"Migrate succeeded - already installed"},
        {8, 1, allLocal, u"", u"Update all local succeeded"},
        {8, 2, all, u"", u"Update failed"},
        {8, 5, all, u"", u"Update all failed - Update (Installation) UNAUTHORIZED"},
        {8, 13, byName, u"", u"Update failed - no such queue on server"},
        {9, 12, byName, u"", u"Inventory disabled on server (for this workstation)"},
        {12, 4, byName, u"", u"Exec - Unknown reply recieved from client service"},
        {13, 2, byName, u"", u"Auto delete found no printers that should be deleted"},
        // A failure the service explains: the reason on the next line.
        {13, 2, byName, u"not deleted: \"P\"", u"Auto delete failed\nnot deleted: \"P\""},
        {2, 2, byUuid, u"the printer stays hooked",
         u"Disable of auto delete of printer with UUID U1 failed\nthe printer stays hooked"},
        {4, 2, byName, u"the print spooler does not answer", u"Hook failed\nthe print spooler does not answer"},
        {16, 2, byName, u"the print spooler does not answer", u"Cleanup failed\nthe print spooler does not answer"},
        {16, 14, byName, u"", u"Cleanup - Unknown reply recieved from client service"},
        {24, 2, byName, u"",
         u"Replace serveruuid did not replace serverUUIDs on any printer queues. This may not be an error."},
        // Commands the service refused to a sender that may not give them.
        {2, 5, byUuid, u"", u"Disable of auto delete of printer with UUID U1 failed - UNAUTHORIZED"},
        {3, 5, all, u"", u"Delete all failed - UNAUTHORIZED"},
        {4, 5, byName, u"", u"Hook failed - Server replied UNAUTHORIZED"},
        {5, 5, all, u"", u"Unhook all failed - UNAUTHORIZED"},
        {6, 5, byName, u"", u"Migrate failed - server replied UNAUTHORIZED"},
        {12, 5, byName, u"", u"Exec failed - UNAUTHORIZED"},
        {13, 5, byName, u"", u"Auto delete failed - UNAUTHORIZED"},
        {16, 5, byName, u"", u"Cleanup failed - UNAUTHORIZED"},
        {24, 5, byName, u"", u"Replace serveruuid failed - UNAUTHORIZED"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serviceCommandResultText(c.type, c.code, c.command, c.reply), c.text)
            << "type " << c.type << " code " << int(c.code);
    }
}

// ---- Against a fake service ------------------------------------------------------------

// Serves the service pipe as the client service does: one request message of
// at most 4096 bytes per connection, one reply when the request asks for one
// (byte 4; byte 7 for a clean-up; never for types 1 and 18 to 21), then the
// connection ends. Longer requests and unknown types are dropped.
class FakeService {
public:
    // The pipe is created before the thread starts, so a test can send as soon as the constructor
    // returns. If creation fails, the exception leaves no thread behind. Starting the thread in
    // the body also means that every member it uses is already initialised, including those
    // declared after thread_.
    explicit FakeService(uint32_t maxInstances = 4) {
        ipc::PipeOptions options;
        options.maxInstances = maxInstances;
        options.ioTimeout = 20s;
        if (ipc::ServerPipe::create(kServicePipeName, options, pipe_) != win::ERROR_SUCCESS) {
            throw std::runtime_error("cannot create the pipe");
        }
        thread_ = std::thread([this] { run(); });
    }
    // The order matters. stop_ is set first, so that the loop ends once it is woken; release()
    // then wakes a held connection, and cancelConnects() ends a pending connect. The join comes
    // last, before the members the thread uses are destroyed.
    ~FakeService() {
        stop_ = true;
        release();
        pipe_.cancelConnects();
        thread_.join();
    }
    // Applies to every later reply until the next call. Without a call the service answers with
    // code 1 and an empty text.
    void answer(uint8_t code, std::u16string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        code_ = code;
        text_ = std::move(text);
    }
    // Reads each request and ends the connection without a reply.
    void dropRequests() { drop_ = true; }
    // Keeps each connection open after the request until release().
    void holdConnections() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    // Stays in force: later connections are not held either until holdConnections() is called
    // again.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = false;
        cv_.notify_all();
    }
    // Returns a copy, so the caller can look through it while the service thread goes on adding
    // requests.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The requests once `count` have arrived (or after a generous time).
    std::vector<Bytes> waitForRequests(size_t count) {
        // Needed when the client reads no reply, because the send can then return before the
        // service thread has stored the request. The result may still be shorter than count, so
        // callers check its size.
        quorvel::testing::eventually([&] { return requests().size() >= count; });
        return requests();
    }

private:
    // Reads the type without a length check, so the caller must pass at least four bytes; run()
    // sees to that. For example, {16, 0, 0, 0, 1, 0, 0, 0} is type 16 with byte 7 at 0 and gets no
    // reply, despite the 1 at byte 4.
    static bool answers(const Bytes& m) {
        uint32_t type = m[0] | (m[1] << 8) | (m[2] << 16) | (uint32_t(m[3]) << 24);
        if (type == 16) return m.size() >= 8 && m[7] == 1;
        if (type == 15 || type == 17) return true;
        if (type == 1 || (type >= 18 && type <= 21) || type > 24) return false;
        return m.size() >= 5 && m[4] == 1;
    }
    void run() {
        while (!stop_) {
            // The short timeout brings the loop back to its stop_ check. ERROR_PIPE_CONNECTED
            // counts as success: the client connected before this call was made.
            uint32_t rc = pipe_.connect(200ms);
            if (rc == win::ERROR_OPERATION_ABORTED) return;
            if (rc != win::ERROR_SUCCESS && rc != win::ERROR_PIPE_CONNECTED) continue;
            Bytes buffer(4096);
            size_t got = 0;
            rc = pipe_.read(buffer.data(), buffer.size(), got);
            if (rc == win::ERROR_SUCCESS && got >= 4) {
                buffer.resize(got);
                // The request is stored before any reply is written or the connection ends. A
                // client that has its reply, or has seen the pipe close, can therefore rely on
                // requests() to hold it without waiting.
                std::unique_lock<std::mutex> lock(mutex_);
                requests_.push_back(buffer);
                if (answers(buffer) && !drop_) {
                    ByteStreamWriter w;
                    w.writeU8(code_).writeWideText(text_);
                    Bytes reply = w.takeBytes();
                    // The reply is complete by now, so the lock is given up for the write.
                    // Otherwise a slow reader would block answer(), requests() and release() in
                    // the test.
                    lock.unlock();
                    (void)pipe_.write(reply.data(), reply.size());
                    // Disconnecting a Windows pipe discards whatever the client has not read yet,
                    // so the flush has to come before the disconnect below.
                    pipe_.flush();
                    lock.lock();
                }
                // The hold comes after the reply: a client may already have its answer while the
                // pipe instance is still taken. Testing stop_ as well lets the destructor end the
                // wait.
                cv_.wait(lock, [this] { return !hold_ || stop_; });
            }
            pipe_.disconnect();
        }
    }

    ipc::ServerPipe pipe_;
    std::thread thread_;
    // Atomic because the thread reads it in the loop condition without the mutex. hold_, code_,
    // text_ and requests_ are used under mutex_ instead.
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    uint8_t code_ = 1;
    std::u16string text_;
    std::vector<Bytes> requests_;
};

class ServicePipeClientTest : public ::testing::Test {
protected:
    quorvel::testing::TempRoot root_;
};

TEST_F(ServicePipeClientTest, NoServiceGivesThePipeErrorTexts) {
    ServiceCommand c;
    c.queueUuid = u"U1";
    c.noAutoDelete = 1;
    c.resultText = u"";
    // Starts with an old value to show that a failed send clears the reply text. The code of 9
    // further down serves the same purpose.
    c.replyText = u"old";
    executeServiceCommand(MESSAGE_TYPE_DELETE, 1, c);
    EXPECT_EQ(c.resultCode, 0);
    EXPECT_EQ(*c.resultText, u"failed - Pipe error - service not started?");
    EXPECT_EQ(*c.replyText, u"");
    uint8_t code = 9;
    std::u16string text;
    Bytes sync;
    buildRedundancySyncRequest(sync, 1);
    EXPECT_FALSE(sendServicePipeRequest(sync.data(), sync.size(), code, text));
    EXPECT_EQ(code, 0);
}

TEST_F(ServicePipeClientTest, InstallReadsCodeAndPrinterName) {
    FakeService service;
    service.answer(1, u"Floor 2 (Copy 1)");
    ServiceCommand c;
    c.queueName = u"Floor 2";
    c.installText = u"extra";
    c.resultText = u"";
    c.replyText = u"";
    c.installedName = u"";
    executeServiceCommand(MESSAGE_TYPE_INSTALL, 1, c);
    EXPECT_EQ(c.resultCode, 1);
    EXPECT_EQ(*c.replyText, u"Floor 2 (Copy 1)");
    EXPECT_EQ(*c.installedName, u"Floor 2 (Copy 1)");
    EXPECT_EQ(*c.resultText,
              u"Installation of printer with name Floor 2 succeeded\nPrinter was installed as Floor 2 (Copy 1)");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], cat({u32(0), {1, 0}, wide(u"Floor 2"), wide(u"extra")}));

    // The same command is used again, so the second result must replace the texts left by the
    // first.
    service.answer(10, u"");
    executeServiceCommand(MESSAGE_TYPE_INSTALL, 1, c);
    EXPECT_EQ(*c.resultText, u"Installation of printer Floor 2 failed\n - A printer with the same name already exists");
}

TEST_F(ServicePipeClientTest, WaitZeroReadsNoReply) {
    FakeService service;
    ServiceCommand c;
    c.resultText = u"";
    executeServiceCommand(MESSAGE_TYPE_DELETE_ALL, 0, c);
    // With no reply read the code stays 0, which the formatter words as a pipe error even though
    // the request arrived. Only the recorded request shows that it was delivered.
    EXPECT_EQ(c.resultCode, 0);
    EXPECT_EQ(*c.resultText, u"Pipe error - service not started?");
    EXPECT_EQ(service.waitForRequests(1).size(), 1u);
}

TEST_F(ServicePipeClientTest, CleanupReplyFollowsTheWaitFlagAtByteSeven) {
    FakeService service;
    service.holdConnections();  // a reply that is not sent must not be waited for
    ServiceCommand noWait;
    // Puts a 1 at byte 4, where other types have their wait flag. A client that judged by byte 4
    // would wait here for a reply that is not sent.
    noWait.cleanupRegistry = 1;
    noWait.resultText = u"";
    executeServiceCommand(MESSAGE_TYPE_CLEANUP, 0, noWait);
    EXPECT_EQ(noWait.resultCode, 0);
    service.release();

    ServiceCommand wait;
    wait.cleanupCachedDrivers = 1;
    wait.resultText = u"";
    executeServiceCommand(MESSAGE_TYPE_CLEANUP, 1, wait);
    EXPECT_EQ(wait.resultCode, 1);
    EXPECT_EQ(*wait.resultText, u"Cleanup succeeded");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], (Bytes{0x10, 0, 0, 0, 0, 0, 1, 1}));
}

TEST_F(ServicePipeClientTest, ReinstallRequestIsNotAnsweredAndNotWaitedFor) {
    FakeService service;
    service.holdConnections();
    Bytes request;
    // The wait byte is 1, yet type 21 gets no reply. The send must return true with code 0,
    // meaning sent but not answered.
    buildReinstallQueueRequest(1, u"U1", u"P", u"10.0.0.1", u"", u"M", 9100, 0, 0, 0, u"", request);
    uint8_t code = 9;
    std::u16string text = u"x";
    // Runs on another thread so that the test can set a time limit on the send while the service
    // holds the connection open.
    auto done = std::async(std::launch::async,
                           [&] { return sendServicePipeRequest(request.data(), request.size(), code, text); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(code, 0);
    service.release();
    EXPECT_EQ(service.waitForRequests(1).size(), 1u);
}

TEST_F(ServicePipeClientTest, DroppedRequestGivesCodeFourteen) {
    FakeService service;
    service.dropRequests();  // as the service does with a request that breaks a rule
    ServiceCommand c;
    c.printerName = std::u16string(200, u'p');
    c.resultText = u"";
    executeServiceCommand(MESSAGE_TYPE_HOOK, 1, c);
    EXPECT_EQ(c.resultCode, SERVICE_PIPE_REPLY_UNREADABLE);
    EXPECT_EQ(*c.resultText, u"Hook failed - Unknown reply recieved from client service");
    // A single request shows that the client does not send the command again when the reply fails
    // to come.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ServicePipeClientTest, OversizeRequestIsRefusedAndNotSent) {
    FakeService service;
    ServiceCommand c;
    // 3000 characters take 6000 bytes, well over the limit of 4096.
    c.execText1 = std::u16string(3000, u'a');
    c.resultText = u"";
    executeServiceCommand(MESSAGE_TYPE_EXEC, 1, c);
    EXPECT_EQ(c.resultCode, SERVICE_PIPE_REQUEST_TOO_LARGE);
    EXPECT_EQ(*c.resultText, u"Request too large for the client service (more than 4096 bytes); nothing was sent");
    Bytes big(4097, 0);
    uint8_t code = 0;
    std::u16string text;
    EXPECT_FALSE(sendServicePipeRequest(big.data(), big.size(), code, text));
    EXPECT_EQ(code, SERVICE_PIPE_REQUEST_TOO_LARGE);
    // The limit itself is allowed: 4097 bytes are refused and 4096 are sent. Byte 4 asks for a
    // reply, so the request is already recorded when the send returns. The count of 1 then also
    // proves that neither oversize request arrived.
    Bytes exact(4096, 0);
    exact[4] = 1;
    EXPECT_TRUE(sendServicePipeRequest(exact.data(), exact.size(), code, text));
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].size(), 4096u);
}

TEST_F(ServicePipeClientTest, BusyPipeIsWaitedFor) {
    FakeService service(1);
    service.holdConnections();
    // A first client occupies the only instance.
    Bytes first = cat({u32(13), {1}, u32(5)});
    uint8_t firstCode = 0;
    std::u16string firstText;
    auto firstDone = std::async(std::launch::async, [&] {
        return sendServicePipeRequest(first.data(), first.size(), firstCode, firstText);
    });
    // The second client may start only after the first request is recorded, since only then is the
    // single instance known to be taken.
    ASSERT_EQ(service.waitForRequests(1).size(), 1u);
    ServiceCommand c;
    c.daysOld = 7;
    c.resultText = u"";
    // The task writes to c through a reference, so c must not be read before secondDone.get() has
    // returned.
    auto secondDone = std::async(std::launch::async, [&] { executeServiceCommand(MESSAGE_TYPE_AUTO_DELETE, 1, c); });
    EXPECT_EQ(secondDone.wait_for(300ms), std::future_status::timeout);  // still waiting for the instance
    service.release();
    ASSERT_EQ(firstDone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(firstDone.get());
    EXPECT_EQ(firstCode, 1);
    service.release();
    ASSERT_EQ(secondDone.wait_for(30s), std::future_status::ready);
    secondDone.get();
    EXPECT_EQ(c.resultCode, 1);
    EXPECT_EQ(*c.resultText, u"Auto delete succeeded");
}

TEST_F(ServicePipeClientTest, OtherTypesSendNothingAndChangeNothing) {
    FakeService service;
    ServiceCommand c;
    // Values that the calls below must leave alone: an unsupported type returns without touching
    // the code or the text, not even to report an error.
    c.resultCode = 42;
    c.resultText = u"keep";
    for (uint32_t type : {1u, 10u, 11u, 14u, 15u, 17u, 18u, 21u, 22u, 23u, 25u}) {
        executeServiceCommand(type, 1, c);
    }
    EXPECT_EQ(c.resultCode, 42);
    EXPECT_EQ(*c.resultText, u"keep");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServicePipeClientTest, InventoryNeedsASource) {
    FakeService service;
    ServiceCommand c;
    c.resultText = u"";
    // The sources are global and outlast a test, so this one clears them first and again at the
    // end. Without an inventory source the command gets its own code and nothing is sent.
    setServicePipeSources({});
    executeServiceCommand(MESSAGE_TYPE_INVENTORY, 1, c);
    EXPECT_EQ(c.resultCode, SERVICE_PIPE_INVENTORY_UNAVAILABLE);
    EXPECT_TRUE(service.requests().empty());
    ServicePipeSources sources;
    sources.inventory = [] { return std::vector<InventoryPrinter>{InventoryPrinter{}}; };
    sources.defaultPrinter = [] { return std::u16string(u"MyDefault"); };
    setServicePipeSources(sources);
    executeServiceCommand(MESSAGE_TYPE_INVENTORY, 1, c);
    EXPECT_EQ(c.resultCode, 1);
    ServiceCommand migrate;
    migrate.migrateNormal = 1;
    executeServiceCommand(MESSAGE_TYPE_MIGRATE, 1, migrate);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The default printer is the last field of a migrate request. Comparing from the back checks
    // it without needing the user and domain that precede it, which the test does not set. The
    // request must be at least as long as the tail.
    Bytes tail = wide(u"MyDefault");
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), requests[1].rbegin()));
    setServicePipeSources({});
}

}  // namespace
