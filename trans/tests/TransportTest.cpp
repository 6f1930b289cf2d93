/*
 * Drives CTrans over connected loopback sockets and checks both the bytes on the wire and the
 * results handed back to the caller. Three exchanges are covered: message batches, raw blocks with
 * an acknowledgement and a status byte, and files with a header and an accept byte. Several tests
 * play one side by hand with sendRaw and readN, which pins the byte layout instead of merely
 * showing that two CTrans objects agree. Where the two sides must answer each other, one runs on a
 * thread and its result is read after join. readExact gives the byte count, -1 when the connection
 * ended and -2 when time ran out.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/WinError.h"
#include "testing/Eventually.h"
#include "testing/TempRoot.h"
#include "trans/src/CTrans.h"
#include "trans/src/HexConvert.h"
#include "trans/tests/LoopbackPair.h"

namespace {

using namespace transtest;
using trans::CQVLMessage;
using trans::CTrans;
using trans::MessagePtr;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Builds a message ready for storing. The 2 extra bytes hold the length prefix that writeString
// puts before the text. finalize must come last, because storeMessage throws on a message that has
// not been through it.
MessagePtr message(uint8_t index, const std::string& text) {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(text.size() + 2);
    m->index = index;
    m->writeString(text);
    m->finalize();
    return m;
}

// Reads exactly n bytes or records a test failure. EXPECT is used because an ASSERT cannot leave a
// function that returns a value, so after a short read the caller still gets n bytes, the unread
// ones zero. The length check therefore matters where zeros are the expected content, as in
// EmptyBatch.
Bytes readN(CTrans& t, size_t n) {
    Bytes b(n);
    EXPECT_EQ(t.readExact(b.data(), n, 10), static_cast<int>(n));
    return b;
}

// Pins the layout of a batch: count (1 byte), total length and checksum (4 bytes each, low byte
// first), then the messages. Each message is an index byte, a 4-byte size that includes these 5
// bytes, and its data. The payload has 5 + 2 + 4 = 11 bytes (0x0B) and the request header 5 + 4 =
// 9, which gives the length 20 (0x14).
TEST(Batch, StoredMessagesTravelInReverseOrder) {
    auto p = connectPair();
    MessagePtr header = trans::createRequestHeader(1, 11);
    MessagePtr payload = message(1, "x\xC3\xA9\xFF");
    p.client->storeMessage(header);
    p.client->storeMessage(payload);
    // storeMessage takes ownership and leaves the caller's pointer null.
    EXPECT_EQ(payload, nullptr);
    ASSERT_TRUE(p.client->sendMessages({}));
    // Count 2, length 20, checksum 0x308: the sum of the data bytes taken as
    // unsigned (C3, A9 and FF count as 195, 169 and 255).
    const Bytes expected{0x02, 0x14, 0x00, 0x00, 0x00, 0x08, 0x03, 0x00, 0x00,           // batch head
                         0x01, 0x0B, 0x00, 0x00, 0x00, 0x04, 0x00, 0x78, 0xC3, 0xA9, 0xFF,  // payload message
                         0x00, 0x09, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00};          // request header
    EXPECT_EQ(readN(*p.server, expected.size()), expected);
    EXPECT_EQ(p.client->lastChecksum(), 0x308u);
}

// The sender puts the last stored message first on the wire, and the receiver undoes this, so
// lookups follow the order of storing. Index 1 is used twice to show that.
TEST(Batch, RoundTripRestoresStoringOrderAndFindsByIndex) {
    auto p = connectPair();
    p.client->storeMessage(message(1, "first"));
    p.client->storeMessage(message(2, "other"));
    p.client->storeMessage(message(1, "second"));
    ASSERT_TRUE(p.client->sendMessages({}));
    ASSERT_TRUE(p.server->getMessages({}, nullptr, 10));
    EXPECT_EQ(p.server->messageCount(), 3u);
    // A lookup that finds nothing returns null and leaves the stored messages alone.
    EXPECT_EQ(p.server->getMessageIX(7), nullptr);
    EXPECT_EQ(p.server->messageCount(), 3u);
    EXPECT_EQ(p.server->getMessageIX(1)->readString(), "first");
    // The same index now gives the second message, because the previous lookup took the first one
    // out.
    EXPECT_EQ(p.server->getMessageIX(1)->readString(), "second");
    EXPECT_TRUE(p.server->hasMessage(2));
}

// A batch without messages still goes out as the bare head: 1 + 4 + 4 = 9 bytes, with count,
// length and checksum all zero.
TEST(Batch, EmptyBatch) {
    auto p = connectPair();
    ASSERT_TRUE(p.client->sendMessages({}));
    EXPECT_EQ(readN(*p.server, 9), Bytes(9, 0));
}

TEST(Batch, UnfinishedMessageIsNotStored) {
    CTrans t;
    auto m = std::make_unique<CQVLMessage>();
    // Only reset is called and finalize is left out, which is the state storeMessage refuses.
    m->reset(0);
    try {
        t.storeMessage(m);
        FAIL();
    } catch (const trans::TransException& e) {
        EXPECT_STREQ(e.what(), "Attempting to store a non rewinded message");
    }
    // A refused message stays with the caller: the exception comes before ownership moves, and
    // nothing is queued.
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(t.messageCount(), 0u);
}

// The limit applies to the length of the message data without the 9-byte batch head: 128000 passes
// and 128001 does not.
TEST(Batch, LargestBatchIsAcceptedOneMoreIsRejected) {
    for (uint32_t size : {128000u, 128001u}) {
        auto p = connectPair();
        p.server->rejectText = "QVL - Unknown command\n";
        Bytes data(size, 0x41);
        auto sz = le32(size);
        // One message fills the whole data area: index 1, then its own size in bytes 1 to 4. This
        // keeps the batch well formed, so the length limit is the only thing that can tell the two
        // rounds apart.
        data[0] = 1;
        std::copy(sz.begin(), sz.end(), data.begin() + 1);
        Bytes batch = rawBatch(1, data);
        // Sending needs its own thread, since a batch of this size may not fit in the socket
        // buffers and could block until the server reads.
        std::thread sender([&] { p.client->sendRaw(batch.data(), batch.size()); });
        LogCapture log;
        bool ok = p.server->getMessages(log.sink(), "pfx", 10);
        if (size == 128000u) {
            EXPECT_TRUE(ok);
            ASSERT_NE(p.server->getMessageIX(1), nullptr);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.has("pfx CTrans::getMessages raw_total_data_len > QVL_MAX_MESSAGE_SIZE")) << log.all();
            std::string reject = "QVL - Unknown command\n";
            // The reject text travels with its terminating zero, hence one byte more than the
            // string.
            Bytes got = readN(*p.client, reject.size() + 1);
            EXPECT_EQ(std::string(got.begin(), got.end() - 1), reject);
            EXPECT_EQ(got.back(), 0);
        }
        sender.join();
    }
}

TEST(Batch, ChecksumMismatchIsRefusedWithoutRejectText) {
    auto p = connectPair();
    Bytes data = message(1, "abc")->rawBytes();
    // The third argument spoils the checksum; the data itself is a valid message.
    Bytes batch = rawBatch(1, data, 1);
    p.client->sendRaw(batch.data(), batch.size());
    LogCapture log;
    EXPECT_FALSE(p.server->getMessages(log.sink(), "x", 10));
    EXPECT_TRUE(log.has("x CTrans::getMessages checksum error"));
    p.server->closeConnection();
    uint8_t b;
    // A result of 0 is the end of the stream. Closing the server first makes this conclusive: had
    // any reject text been sent, it would be read here before the end.
    EXPECT_EQ(p.client->readSome(&b, 1, 10), 0);
}

// The head announces 3 messages but the data holds 2, so parsing runs past the end while looking
// for the third. The exception carries the complete data as hex, and the messages parsed before
// the failure stay available.
TEST(Batch, MissingMessageRaisesParserErrorWithRawData) {
    auto p = connectPair();
    Bytes data = message(1, "a")->rawBytes();
    Bytes second = message(2, "b")->rawBytes();
    data.insert(data.end(), second.begin(), second.end());
    Bytes batch = rawBatch(3, data);
    p.client->sendRaw(batch.data(), batch.size());
    try {
        p.server->getMessages({}, nullptr, 10);
        FAIL();
    } catch (const trans::CQVLMessageParserException& e) {
        EXPECT_STREQ(e.what(), "Reading out of scope");
        EXPECT_EQ(e.rawData, trans::bytesToHex(data));
    }
    EXPECT_TRUE(p.server->hasMessage(1));
    EXPECT_TRUE(p.server->hasMessage(2));
}

TEST(Batch, ShortHeaderSendsDefaultRejectText) {
    auto p = connectPair();
    // The count byte arrives whole, but only 2 of the 4 length bytes follow, so the failure is in
    // reading the length.
    const uint8_t partial[] = {1, 5, 0};
    p.client->sendRaw(partial, sizeof partial);
    ::shutdown(p.client->socket(), SHUT_WR);
    // Shutting down just the sending direction ends the server's read without waiting for its time
    // limit, and the client can still receive the reject text.
    LogCapture log;
    EXPECT_FALSE(p.server->getMessages(log.sink(), "p", 10));
    EXPECT_TRUE(log.has("p CTrans::getMessages get message len failed")) << log.all();
    // 21 characters and the terminating zero. This text has a capital C and no newline, unlike the
    // one that listen leaves in rejectText (see PeerAddressAndListenStatus).
    Bytes got = readN(*p.client, 22);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("QVL - Unknown Command") + '\0');
}

TEST(Batch, LongRejectTextIsCutToTheBuffer) {
    auto p = connectPair();
    p.server->rejectText = std::string(300, 'r');
    ::shutdown(p.client->socket(), SHUT_WR);
    EXPECT_FALSE(p.server->getMessages({}, nullptr, 10));
    p.server->closeConnection();
    Bytes got = drain(*p.client);
    // 300 characters are cut to 127, and the terminating zero makes 128.
    ASSERT_EQ(got.size(), 128u);
    EXPECT_EQ(got.back(), 0);
}

// The two read calls treat an early end differently: iGetData returns the 3 bytes that came, while
// readExact reports -1 because it cannot deliver all it was asked for.
TEST(Transport, PeerClosingDuringReadGivesWhatArrived) {
    auto p = connectPair();
    const uint8_t some[] = {1, 2, 3};
    p.client->sendRaw(some, 3);
    p.client->closeConnection();
    uint8_t buf[10];
    EXPECT_EQ(p.server->iGetData(buf, 10, 10), 3);
    EXPECT_EQ(p.server->readExact(buf, 10, 10), -1);
}

TEST(Transport, ReadTimesOut) {
    auto p = connectPair();
    uint8_t b;
    // Starts at -1 so that the 0 checked below must have been written by iGetData, even though the
    // call timed out.
    int received = -1;
    EXPECT_EQ(p.server->iGetData(&b, 1, 1, &received), -2);
    EXPECT_EQ(received, 0);
}

// Without a socket the batch calls report failure through their result, whereas a direct iGetData
// throws. Closing counts as success when there is nothing to close.
TEST(Transport, NoSocket) {
    CTrans t;
    EXPECT_TRUE(t.closeSocket());
    EXPECT_FALSE(t.getMessages({}, nullptr, 1));
    EXPECT_EQ(t.getPeerAddress(), "");
    uint8_t b;
    try {
        t.iGetData(&b, 1, 1);
        FAIL();
    } catch (const trans::TransException& e) {
        EXPECT_STREQ(e.what(), "iGetData(): Socket operation on invalid socket");
    }
    LogCapture log;
    t.storeMessage(message(1, "x"));
    EXPECT_FALSE(t.sendMessages(log.sink()));
    EXPECT_TRUE(log.has("CTrans::sendMessages send message count failed"));
    // A failed send empties the queue too, so a caller that wants to retry must store its messages
    // again.
    EXPECT_EQ(t.messageCount(), 0u);
}

TEST(Transport, RefusedConnectIsAFailureWithTheWindowsCode) {
    uint16_t port;
    {
        // Port 0 lets the system choose a free port. The listener goes out of scope before the
        // connect, so the port is known but nobody listens on it.
        CTrans l;
        ASSERT_EQ(l.listen("127.0.0.1", 0, 0, ""), 0);
        port = l.localPort();
    }
    CTrans t("127.0.0.1", port);
    LogCapture log;
    EXPECT_FALSE(t.openConnection(5, log.sink()));
    EXPECT_EQ(t.socket(), CTrans::kNoSocket);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& text = log.lines[0].text;
    // A refusal can show up at once in connect or later while waiting for the socket, so either
    // text is accepted. The code and the level must be the same both ways.
    EXPECT_TRUE(text == "CTrans::iSocketConnect FD_ISSET Err (127.0.0.1)" ||
                text == "CTrans::iSocketConnect connect failed (127.0.0.1)")
        << text;
    EXPECT_EQ(log.lines[0].code, static_cast<int>(platform::win::WSAECONNREFUSED));
    EXPECT_EQ(log.lines[0].level, 2);
}

TEST(Transport, BlankServerIsNotResolved) {
    CTrans t(" ", 9);
    LogCapture log;
    EXPECT_FALSE(t.openConnection(1, log.sink()));
    EXPECT_TRUE(log.has("CTrans::iSocketConnect  failed ( )"));
}

TEST(Transport, PeerAddressAndListenStatus) {
    auto p = connectPair();
    EXPECT_EQ(p.server->getPeerAddress(), "127.0.0.1");
    // This listener must stay open while the second one tries the same port. An occupied port and
    // an unusable address both give status 2.
    CTrans taken;
    ASSERT_EQ(taken.listen("127.0.0.1", 0, 0, ""), 0);
    CTrans second;
    EXPECT_EQ(second.listen("127.0.0.1", taken.localPort(), 0, ""), 2);
    EXPECT_EQ(second.listen("not an address", 0, 0, ""), 2);
    EXPECT_EQ(taken.rejectText, "QVL - Unknown command\n");
}

TEST(Transport, SendToAResetPeerFails) {
    auto p = connectPair();
    // Linger switched on with a time of 0 makes close discard the connection with a reset instead
    // of the normal orderly end.
    linger lg{1, 0};
    ::setsockopt(p.server->socket(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    p.server->closeConnection();  // with linger 0: a reset
    uint8_t b;
    p.client->readSome(&b, 1, 10);  // sees the reset
    LogCapture log;
    p.client->storeMessage(message(1, "x"));
    EXPECT_FALSE(p.client->sendMessages(log.sink()));
    EXPECT_EQ(log.lines.size(), 4u) << log.all();
}

TEST(Transport, AbortedAcceptReturnsNoSocket) {
    CTrans l;
    ASSERT_EQ(l.listen("127.0.0.1", 0, 0, ""), 0);
    std::thread stopper([&] {
        // The pause gives accept time to start blocking, so that the abort ends a wait already in
        // progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        l.abortAccept();
    });
    EXPECT_EQ(l.accept(), CTrans::kNoSocket);
    stopper.join();
}

// ---- raw blocks ---------------------------------------------------------------

TEST(RawBlock, ZeroBytesSendNothing) {
    auto p = connectPair();
    // A block of length 0 counts as a failure, and not even the length field is sent: the server's
    // read below times out instead of finding 4 bytes.
    EXPECT_FALSE(p.client->sendData(nullptr, 0));
    uint8_t b;
    EXPECT_EQ(p.server->readSome(&b, 1, 1), -2);
}

TEST(RawBlock, RoundTripWithAcknowledgementAndStatus) {
    auto p = connectPair();
    Bytes data(25000);
    // The step of 7 makes neighbouring bytes differ, with the pattern repeating every 256 bytes,
    // so bytes lost or shifted within a block would be noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    bool sent = false;
    // sendData waits for the receiver's acknowledgement and status, so calling it on the same
    // thread as receiveData would block both.
    std::thread sender([&] { sent = p.client->sendData(data.data(), static_cast<uint32_t>(data.size())); });
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 0;
    EXPECT_TRUE(p.server->receiveData(buffer, length));
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(length, 25000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.get()));
    EXPECT_EQ(p.client->bytesTransferred(), 25000u);
    EXPECT_EQ(p.server->bytesTransferred(), 25000u);
}

// Plays the sender by hand to pin the sequence: 4 length bytes, one acknowledgement byte, the
// data, then one status byte. 25000 is 0x61A8, so the acknowledgement is 0xA8, and status 1 means
// that the block arrived.
TEST(RawBlock, ReceiverAcknowledgesWithTheLowLengthByte) {
    auto p = connectPair();
    std::thread receiver([&] { p.server->receiveDataVector(); });
    auto len = le32(25000);
    p.client->sendRaw(len.data(), 4);
    EXPECT_EQ(readN(*p.client, 1)[0], 0xA8);
    Bytes data(25000, 1);
    p.client->sendRaw(data.data(), data.size());
    EXPECT_EQ(readN(*p.client, 1)[0], 1);
    receiver.join();
}

TEST(RawBlock, OversizeLengthIsRefusedBeforeAllocating) {
    auto p = connectPair();
    p.server->maxRawBlockSize = 1000;
    auto len = le32(0xFFFFFFF0u);
    p.client->sendRaw(len.data(), 4);
    std::unique_ptr<uint8_t[]> buffer;
    // A nonzero start value shows that a refused block sets the length back to 0.
    uint32_t length = 99;
    EXPECT_FALSE(p.server->receiveData(buffer, length));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    // The acknowledgement, status 2, then the receiver is gone.
    EXPECT_EQ(p.server->socket(), CTrans::kNoSocket);
    // 0xF0 is the low byte of the announced length 0xFFFFFFF0. The acknowledgement is sent even
    // for a length that is then refused.
    EXPECT_EQ(drain(*p.client), (Bytes{0xF0, 2}));
}

TEST(RawBlock, SenderOfARefusedBlockStopsAtOnce) {
    auto p = connectPair();
    p.server->maxRawBlockSize = 1000;
    // 8 MiB is far above the limit of 1000 and large enough that the sender should notice the
    // refusal before it has handed over everything.
    Bytes data(8u << 20, 5);
    bool sent = true;
    std::thread sender([&] { sent = p.client->sendData(data.data(), static_cast<uint32_t>(data.size())); });
    auto [buffer, length] = p.server->receiveDataBuffer();
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(p.server->socket(), CTrans::kNoSocket) << "the refusing side closes";
    p.server->closeConnection();
    sender.join();
    EXPECT_FALSE(sent);
    EXPECT_LT(p.client->bytesTransferred(), data.size());
}

// 100 bytes are announced and 50 arrive before the stream ends. The answer is the acknowledgement
// 100, the low byte of the length, followed by status 2 for failure.
TEST(RawBlock, BrokenBlockAnswersStatusTwo) {
    auto p = connectPair();
    auto len = le32(100);
    p.client->sendRaw(len.data(), 4);
    Bytes half(50, 3);
    p.client->sendRaw(half.data(), half.size());
    ::shutdown(p.client->socket(), SHUT_WR);
    auto [buffer, length] = p.server->receiveDataBuffer();
    EXPECT_NE(buffer, nullptr);  // handed out whatever the result
    Bytes answer = readN(*p.client, 2);
    EXPECT_EQ(answer, (Bytes{100, 2}));
}

// ---- files --------------------------------------------------------------------

struct FileCase {
    std::u16string sentName;  // empty: header with no name
    // Goes into receiveFile as the name argument. If it is not empty, it supplies the stem, and
    // its own extension is replaced by that of the sent name, or by .cab if that has none. If it
    // is empty, the sent name is used unchanged.
    std::u16string givenName;
    std::string written;      // file name in the folder
};

// Sends the shortest file header: the 4-byte size and a 2-byte name length of 0, with no name
// bytes after it.
void sendHeaderWithoutName(CTrans& t, uint32_t size) {
    auto s = le32(size);
    Bytes head(s.begin(), s.end());
    head.push_back(0);
    head.push_back(0);
    t.sendRaw(head.data(), head.size());
}

TEST(FileTransfer, TargetNamesFollowTheGivenNameAndReceivedExtension) {
    quorvel::testing::TempRoot root;
    const FileCase cases[] = {
        {u"report.pdf", u"", "report.pdf"},
        {u"data", u"pkg1.zip", "pkg1.cab"},
        {u"drv.inf", u"pkg1.zip", "pkg1.inf"},
        {u"data", u"", "data"},
        {u"", u"pkg1", "pkg1.cab"},
    };
    const std::string content = "hello file";
    fs::path source = root.path() / "source.bin";
    std::ofstream(source) << content;
    for (const auto& c : cases) {
        fs::path folder = root.path() / "out";
        // The folder is cleared for each case because pkg1.cab is the result of two of them. A
        // file of the same size left from the earlier case would make the receiver decline the
        // later one.
        fs::remove_all(folder);
        fs::create_directories(folder);
        auto p = connectPair();
        bool sent = false;
        std::thread sender([&] {
            if (c.sentName.empty()) {
                sendHeaderWithoutName(*p.client, static_cast<uint32_t>(content.size()));
                // sendFile is replaced by its steps here: header, wait for the accept byte,
                // content, then the status byte. The final read takes place only if the accept
                // byte was 1.
                uint8_t accept = p.client->readByte();
                p.client->sendRaw(content.data(), content.size());
                sent = accept == 1 && p.client->readByte() == 1;
            } else {
                sent = p.client->sendFile(source.string(), c.sentName);
            }
        });
        std::u16string name = c.givenName;
        bool accepted = false;
        EXPECT_TRUE(p.server->receiveFile(name, folder.string(), accepted, {}));
        sender.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(accepted);
        ASSERT_TRUE(fs::exists(folder / c.written)) << c.written;
        std::ifstream in(folder / c.written);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, content);
    }
}

TEST(FileTransfer, MarkFormNamesAndBuffers) {
    quorvel::testing::TempRoot root;
    auto p = connectPair();
    Bytes content(23456, 9);
    bool sent = false;
    std::thread sender([&] {
        sent = p.client->sendBufferAsFile(content.data(), static_cast<uint32_t>(content.size()), u"\u00e9t\u00e9.cab");
    });
    std::u16string name;
    bool accepted = false;
    EXPECT_TRUE(p.server->receiveFile(name, root.path().string(), accepted, {}));
    sender.join();
    EXPECT_TRUE(sent);
    // The name argument works both ways: passed in empty, it comes back holding the received name.
    // On disk the same name is in UTF-8.
    EXPECT_EQ(name, u"\u00e9t\u00e9.cab");
    EXPECT_EQ(fs::file_size(root.path() / "\xC3\xA9t\xC3\xA9.cab"), content.size());
}

// An existing target is judged by size alone. "abcde" has the 5 bytes of the new content, so the
// transfer is declined and the old text stays. "abc" has 3, so it is overwritten.
TEST(FileTransfer, ExistingTargets) {
    quorvel::testing::TempRoot root;
    fs::path source = root.path() / "src.txt";
    std::ofstream(source) << "12345";
    fs::path folder = root.path() / "in";
    fs::create_directories(folder);
    struct Case {
        std::string existing;  // empty: none
        // Expected value of receiveFile's output flag. It is false for the overwritten file as
        // well, so it does not tell whether content was transferred; it is true just when no
        // target existed.
        bool accepted;
        bool declined;
    } cases[] = {{"abcde", false, true}, {"abc", false, false}, {"", true, false}};
    for (const auto& c : cases) {
        fs::remove(folder / "t.txt");
        if (!c.existing.empty()) std::ofstream(folder / "t.txt") << c.existing;
        auto p = connectPair();
        LogCapture senderLog;
        bool sent = false;
        std::thread sender([&] {
            FILE* f = std::fopen(source.c_str(), "rb");
            sent = p.client->sendFile(f, u"t.txt", senderLog.sink());
        });
        std::u16string name;
        // Starts as the opposite of the expected value, so receiveFile has to set it.
        bool accepted = !c.accepted;
        LogCapture log;
        EXPECT_TRUE(p.server->receiveFile(name, folder.string(), accepted, log.sink()));
        sender.join();
        // A declined transfer is still a success for both sides; the sender's log is what shows
        // the difference.
        EXPECT_TRUE(sent);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(senderLog.has("CTrans::sendFile Client will not accept the file"), c.declined);
        std::ifstream in(folder / "t.txt");
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, c.declined ? c.existing : "12345");
        EXPECT_EQ(log.has("CTrans::receiveFile file exists but is wrong size, will accept file transfer and overwrite"),
                  c.existing == "abc");
    }
}

TEST(FileTransfer, BrokenContentDeletesThePartialFile) {
    quorvel::testing::TempRoot root;
    auto p = connectPair();
    std::thread sender([&] {
        // Header for a file of 1000 bytes with a name field of 4 bytes. Only 100 content bytes
        // follow before the stream ends.
        Bytes head = le32(1000);
        head.push_back(4);
        head.push_back(0);
        head.insert(head.end(), {0, 'x', 0, 0});
        p.client->sendRaw(head.data(), head.size());
        // Waits for the accept byte, so the content is sent after the receiver has agreed and the
        // failure falls in the content phase.
        p.client->readByte();
        Bytes part(100, 1);
        p.client->sendRaw(part.data(), part.size());
        ::shutdown(p.client->socket(), SHUT_WR);
    });
    std::u16string name;
    bool accepted = false;
    LogCapture log;
    EXPECT_FALSE(p.server->receiveFile(name, root.path().string(), accepted, log.sink()));
    sender.join();
    EXPECT_TRUE(log.has("CTrans::receiveFile iGetData failed"));
    EXPECT_FALSE(fs::exists(root.path() / "x"));
}

// Size 0 without any name is the header that a sender uses when it has no file to offer. The
// receiver answers 1 and reports success, and no folder is needed because nothing is written.
TEST(FileTransfer, EmptyHeaderWithoutGivenNameIsAnsweredWithOne) {
    auto p = connectPair();
    sendHeaderWithoutName(*p.client, 0);
    std::u16string name;
    bool accepted = false;
    EXPECT_TRUE(p.server->receiveFile(name, "", accepted, {}));
    EXPECT_EQ(readN(*p.client, 1)[0], 1);
}

TEST(FileTransfer, NamesThatLeaveTheFolderAreRefused) {
    quorvel::testing::TempRoot root;
    fs::path folder = root.path() / "in";
    fs::create_directories(folder);
    fs::path source = root.path() / "src.txt";
    std::ofstream(source) << "evil";
    struct Case {
        std::u16string sent, given;
    } cases[] = {{u"../escape.txt", u""}, {u"a/b.txt", u""}, {u"..", u""}, {u"a\\b", u""}, {u"a./../y", u"pkg"}};
    for (const auto& c : cases) {
        auto p = connectPair();
        LogCapture senderLog;
        bool sent = false;
        std::thread sender([&] {
            FILE* f = std::fopen(source.c_str(), "rb");
            sent = p.client->sendFile(f, c.sent, senderLog.sink());
        });
        std::u16string name = c.given;
        // Starts as true so that the false checked below must come from receiveFile.
        bool accepted = true;
        EXPECT_FALSE(p.server->receiveFile(name, folder.string(), accepted, {}));
        EXPECT_FALSE(accepted);
        EXPECT_EQ(p.server->socket(), CTrans::kNoSocket) << "the refusing side closes";
        p.server->closeConnection();
        sender.join();
        // The sender takes accept byte 0 as declined and sends no content.
        EXPECT_TRUE(sent);
        EXPECT_TRUE(senderLog.has("CTrans::sendFile Client will not accept the file")) << senderLog.all();
        EXPECT_EQ(p.client->bytesTransferred(), 0u);
    }
    EXPECT_FALSE(fs::exists(root.path() / "escape.txt"));
    // The two checks cover both places a file could have appeared: next to the folder and inside
    // it.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(FileTransfer, MissingSourceSendsTheEmptyHeader) {
    auto p = connectPair();
    uint8_t acceptByte = 7;
    bool result = true;
    std::thread sender([&] { result = p.client->sendFile("/nonexistent/file", u"x", acceptByte); });
    // Four size bytes and two name length bytes, all zero. The name given to sendFile is left out
    // when the source cannot be opened.
    EXPECT_EQ(readN(*p.server, 6), Bytes(6, 0));
    const uint8_t one = 1;
    // Plays the receiver's answer to the empty header. Even with accept byte 1 the sender reports
    // failure, since there was no file to send.
    p.server->sendRaw(&one, 1);
    sender.join();
    EXPECT_FALSE(result);
}

// A receiver that was told the size declines a transfer announcing another
// one before a byte is written, whatever the sender sends after it.
TEST(FileTransfer, AnotherSizeThanExpectedIsDeclinedBeforeAByteIsWritten) {
    quorvel::testing::TempRoot root;
    const fs::path folder = root.path() / "in";
    fs::create_directories(folder);
    auto p = connectPair();
    std::thread sender([&] {
        Bytes head = le32(50000000);
        head.push_back(0);
        head.push_back(0);
        p.client->sendRaw(head.data(), head.size());
        // The content follows without waiting for the accept byte, so the receiver has to decline
        // while data is already on its way.
        Bytes part(100000, 'x');
        p.client->sendRaw(part.data(), part.size());
    });
    std::u16string name = u"job.bin";
    bool accepted = true;
    LogCapture log;
    // Must be set before receiveFile, which compares it with the size in the header: 50000000
    // against 1000.
    p.server->expectedFileSize = 1000;
    EXPECT_FALSE(p.server->receiveFile(name, folder.string(), accepted, log.sink()));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(readN(*p.client, 1), Bytes{0}) << "accept byte 0";
    EXPECT_TRUE(log.has("CTrans::receiveFile the transfer announces 50000000 bytes, not the 1000 bytes announced "
                        "before"))
        << log.all();
    sender.join();
    EXPECT_TRUE(fs::is_empty(folder));
}

// peerWaitLimit bounds a wait that the caller asked to be longer (or
// endless); a watch shows the wait and cutOff ends it at once.
TEST(PeerWait, LimitBoundsEveryReadAndCutOffEndsAWait) {
    auto p = connectPair();
    p.server->peerWaitLimit = 1;
    uint8_t b = 0;
    // The time argument 0 asks for an endless wait, so the -2 can only come from peerWaitLimit.
    EXPECT_EQ(p.server->readExact(&b, 1, 0), -2) << "no deadline asked, the limit holds";

    auto watch = std::make_shared<trans::ConnectionWatch>(p.server->socket());
    p.server->watch = watch;
    // With the limit set to 0 and no deadline in the call, the reader has no time limit left, so
    // the later -1 shows the effect of cutOff and not of a timeout.
    p.server->peerWaitLimit = 0;
    ASSERT_TRUE(watch->waitingSince().has_value()) << "a new connection waits for its request";
    int result = 0;
    std::thread reader([&] { result = p.server->readExact(&b, 1, 0); });
    ASSERT_TRUE(quorvel::testing::eventually([&] { return watch->waitingSince().has_value(); }));
    watch->cutOff();
    reader.join();
    EXPECT_EQ(result, -1) << "the connection ended";
    // Once the wait has been cut off, the watch no longer reports one.
    EXPECT_FALSE(watch->waitingSince().has_value());
    p.server->closeConnection();
    watch->cutOff();  // after the close: the socket is not touched
}

}  // namespace
