// The senders against a scripted connection: exact LPR and IPP exchanges,
// acknowledgements, aborts, refusals of unusable texts, the TLS settings and
// the progress reports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>


#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/src/logging/EventLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "service/queues/output/Print.h"
#include "service/queues/output/tests/OutputFixture.h"
#include "service/queues/output/tests/ScriptedClient.h"
#include "testing/TempRoot.h"

namespace {

using client::CPrint;
using client::IppPrintArguments;
using quorvel::testing::ScriptedClient;
using namespace std::chrono_literals;

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(quorvel::testing::importOutputSettings(), 0u); }

    std::u16string spool(const std::string& bytes) { return quorvel::testing::writeSpoolFile(root, bytes); }

    // Runs `send` with a scripted client that answers with `reads`.
    template <typename Send>
    int32_t withClient(ScriptedClient*& scripted, std::deque<std::string> reads, Send send) {
        auto owned = std::make_unique<ScriptedClient>();
        scripted = owned.get();
        scripted->reads = std::move(reads);
        print.setClient(std::move(owned));
        return send();
    }

    static IppPrintArguments ippTo(const std::u16string& file) {
        IppPrintArguments args;
        args.spoolFile = file;
        args.printerHost = "printer";
        args.printerUri = "ipp://printer:631/ipp/print";
        return args;
    }

    quorvel::testing::TempRoot root;
    CPrint print{3600, 30, 30, 10};
};

TEST_F(PrintTest, LprExchange) {
    const std::u16string file = spool("0123456789");
    ScriptedClient* c = nullptr;
    const int32_t r = withClient(
        c,
        {std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')},
        [&] { return print.printLPR(file, 4, "raw", "alice", 7, "doc", nullptr); });
    EXPECT_EQ(r, 0);
    const std::string control = "HPC1\nPalice\nJdoc\nldfA007PC1\nUdfA007PC1\nNdoc\n";
    EXPECT_EQ(control.size(), 3u * 3 + 5 + 2 * 3 + 24);
    EXPECT_EQ(c->written, "\x02raw\n"
                          "\x02" "44 cfA007PC1\n" +
                              control + std::string(1, '\0') + "\x03" "10 dfA007PC1\n" "0123456789" +
                              std::string(1, '\0'));
    EXPECT_EQ(c->shutdowns, 1);
}

TEST_F(PrintTest, LprAcknowledgementsAndFields) {
    struct Case {
        const char* name;
        std::string data;
        std::deque<std::string> reads;
        std::string user;
        int32_t number;
        std::string jobName;
        std::string queue;
        int32_t expected;
        std::string writtenPrefix;  // what must have gone out (prefix)
        std::string wantUser = "";  // the P line's text when not empty
        std::string wantJob = "";   // the J and N lines' text when not empty
    };
    std::string e40, e15, euro150, euro33;
    for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
    for (int i = 0; i < 15; ++i) e15 += "\xc3\xa9";
    for (int i = 0; i < 150; ++i) euro150 += "\xe2\x82\xac";
    for (int i = 0; i < 33; ++i) euro33 += "\xe2\x82\xac";
    const std::string ack(1, '\0');
    const std::vector<Case> cases = {
        {"refused queue", "x", {"\x01"}, "u", 1, "j", "raw", 6, "\x02raw\n"},
        {"closed instead of answering", "x", {}, "u", 1, "j", "raw", 5, "\x02raw\n"},
        {"refused control file", "x", {ack, ack, "\x05"}, "u", 1, "j", "raw", 6, ""},
        {"closed without acknowledging the data file's end: printed, unconfirmed", "x", {ack, ack, ack, ack}, "u", 1,
         "j", "raw", 7, ""},
        {"data file refused after its end", "x", {ack, ack, ack, ack, "\x01"}, "u", 1, "j", "raw", 6, ""},
        {"empty file", "", {ack, ack, ack, ack, ack}, "u", 1, "j", "raw", 0, ""},
        {"job number kept to three digits", "x", {ack, ack, ack, ack, ack}, "u", 1234, "j", "raw", 0, ""},
        {"line breaks and control characters dropped", "x", {ack, ack, ack, ack, ack}, "a\nHx", 5,
         "line\n\x1b" "break\xc2\x85", "raw", 0, ""},
        {"long names cut", "x", {ack, ack, ack, ack, ack}, std::string(40, 'u'), 5, std::string(150, 'j'), "raw", 0,
         ""},
        {"names cut to whole characters in 31 and 99 octets", "x", {ack, ack, ack, ack, ack}, e40, 5, euro150, "raw", 0,
         "", e15, euro33},
        {"empty queue name: the printer's default queue", "x", {ack, ack, ack, ack, ack}, "u", 1, "j", "", 0,
         "\x02\n\x02"},
        {"queue with a line break", "x", {ack}, "u", 1, "j", "raw\nevil", 4, ""},
        {"queue too long for a command", "x", {ack}, "u", 1, "j", std::string(600, 'q'), 4, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::u16string file = spool(k.data);
        ScriptedClient* c = nullptr;
        EXPECT_EQ(withClient(c, k.reads,
                             [&] {
                                 return print.printLPR(file, 1400, k.queue, k.user, k.number, k.jobName,
                                                       nullptr);
                             }),
                  k.expected);
        EXPECT_EQ(c->written.substr(0, k.writtenPrefix.size()), k.writtenPrefix);
        if (k.expected == 4) {
            EXPECT_EQ(c->written, "");
        }
        if (k.expected != 0) continue;
        // The control file as sent: lines of printable text only, its length as announced.
        const size_t cmd = c->written.find('\n') + 1;
        const size_t announced = std::stoul(c->written.substr(cmd + 1));
        const size_t start = c->written.find('\n', cmd) + 1;
        const std::string control = c->written.substr(start, announced);
        EXPECT_EQ(c->written[start + announced], '\0');
        size_t lines = 0;
        for (char ch : control) lines += ch == '\n';
        EXPECT_EQ(lines, 6u) << control;
        for (unsigned char ch : control) EXPECT_TRUE(ch == '\n' || ch >= 0x20) << control;
        EXPECT_EQ(control.find("\xc2\x85"), std::string::npos);
        const std::string dataCmd = "\x03" + std::to_string(k.data.size()) + " dfA";
        EXPECT_NE(c->written.find(dataCmd), std::string::npos);
        if (k.number == 1234) {
            EXPECT_NE(control.find("ldfA234PC1\n"), std::string::npos) << control;
        }
        if (k.user.size() == 40) {
            EXPECT_NE(control.find("P" + std::string(31, 'u') + "\n"), std::string::npos);
            EXPECT_NE(control.find("J" + std::string(99, 'j') + "\n"), std::string::npos);
        }
        if (!k.wantUser.empty()) {
            EXPECT_NE(control.find("\nP" + k.wantUser + "\n"), std::string::npos) << control;
        }
        if (!k.wantJob.empty()) {
            EXPECT_NE(control.find("\nJ" + k.wantJob + "\n"), std::string::npos) << control;
            EXPECT_NE(control.find("\nN" + k.wantJob + "\n"), std::string::npos) << control;
        }
    }
}

TEST_F(PrintTest, RawWritesWholeBlocksAndSeesAbortBeforeEachWrite) {
    // Blocks of 1000 bytes go out 1048 at a time (1048000 bytes per write).
    std::string data(2500000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 / 13);
    const std::u16string file = spool(data);
    ScriptedClient* c = nullptr;
    client::AbortFlag deleted{1};
    EXPECT_EQ(withClient(c, {}, [&] { return print.printRAW(file, 1000, &deleted); }), 3);
    EXPECT_EQ(c->written, "") << "a job deleted before its first write sends nothing";
    client::AbortFlag abort{0};
    EXPECT_EQ(withClient(c, {}, [&] { return print.printRAW(file, 1000, &abort); }), 0);
    EXPECT_EQ(c->written, data);
    // The last byte goes on its own, once the job is committed.
    EXPECT_EQ(c->writeCalls, 4u);
    EXPECT_FALSE(abort.cancel()) << "a job sent whole counts as printed; a later delete comes too late";
    // A delete once all but the last byte went out still wins: the printer
    // never has the job whole, and the connection is reset.
    client::AbortFlag late{0};
    EXPECT_EQ(withClient(c, {},
                         [&] {
                             c->afterWrite = [&] {
                                 if (c->written.size() == data.size() - 1) late.cancel();
                             };
                             return print.printRAW(file, 1000, &late);
                         }),
              3);
    EXPECT_EQ(c->written, data.substr(0, data.size() - 1));
    EXPECT_TRUE(c->reset);
    // A block size of 0 still sends the whole file.
    EXPECT_EQ(withClient(c, {}, [&] { return print.printRAW(file, 0, nullptr); }), 0);
    EXPECT_EQ(c->written, data);
    EXPECT_EQ(withClient(c, {},
                         [&] {
                             c->failWriteAfter = 1;
                             return print.printRAW(file, 1000, nullptr);
                         }),
              2);
    // A write that fails because the job was deleted meanwhile is an abort.
    EXPECT_EQ(withClient(c, {},
                         [&] {
                             c->failWriteAfter = 0;
                             return print.printRAW(file, 1000, &deleted);
                         }),
              3);
    EXPECT_EQ(withClient(c, {}, [&] { return print.printRAW(u"C:\\spool\\missing", 1000, nullptr); }), 1);
    EXPECT_EQ(c->written, "");
}

std::string httpOkIpp(uint16_t status) {
    std::string body = std::string("\x01\x01", 2) + static_cast<char>(status >> 8) + static_cast<char>(status & 0xFF) +
                       std::string("\0\0\0\1\3", 5);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(PrintTest, IppExchangeAndResults) {
    std::string data(2200000, 'i');
    for (size_t i = 0; i < data.size(); i += 1001) data[i] = static_cast<char>(i);
    IppPrintArguments args;
    args.spoolFile = spool(data);
    args.printerHost = "printer";
    args.printerPort = 631;
    args.printerUri = "ipp://printer:631/ipp/print";
    args.userName = "alice";
    args.chunkSize = 1400;

    ScriptedClient* c = nullptr;
    EXPECT_EQ(withClient(c, {httpOkIpp(0x0001)}, [&] { return print.printIPP(args, nullptr); }), 0);
    const std::string head = "POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    EXPECT_EQ(c->written.substr(0, head.size()), head);
    const size_t body = c->written.find("\r\n\r\n") + 4;
    const size_t firstChunkEnd = c->written.find("\r\n", body);
    const size_t ippSize = std::stoul(c->written.substr(body, firstChunkEnd - body), nullptr, 16);
    const std::string rest = c->written.substr(firstChunkEnd + 2 + ippSize + 2);
    // Chunks of 748 blocks of 1400 bytes (1047200 = 0xffaa0), then the rest
    // (105600 = 0x19c80), then the last chunk.
    std::string chunks;
    for (size_t at = 0; at + 1047200 <= data.size(); at += 1047200)
        chunks += "ffaa0\r\n" + data.substr(at, 1047200) + "\r\n";
    EXPECT_TRUE(rest == chunks + "19c80\r\n" + data.substr(data.size() - 105600) + "\r\n0\r\n\r\n");
    EXPECT_EQ(c->shutdowns, 1);

    EXPECT_EQ(withClient(c, {httpOkIpp(0x0400)}, [&] { return print.printIPP(args, nullptr); }), 6);
    EXPECT_EQ(withClient(c, {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
                         [&] { return print.printIPP(args, nullptr); }),
              6);
    // The whole request went out and no whole answer came (the printer
    // closed, or cut its answer off): it may print, so it is not refused.
    EXPECT_EQ(withClient(c, {}, [&] { return print.printIPP(args, nullptr); }), client::kPrintUnconfirmed);
    EXPECT_EQ(withClient(c, {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"},
                         [&] { return print.printIPP(args, nullptr); }),
              client::kPrintUnconfirmed);
    client::AbortFlag abort{1};
    EXPECT_EQ(withClient(c, {httpOkIpp(0)}, [&] { return print.printIPP(args, &abort); }), 3);
    EXPECT_EQ(withClient(c, {},
                         [&] {
                             c->failWriteAfter = 0;
                             return print.printIPP(args, nullptr);
                         }),
              2);

    IppPrintArguments noScheme = args;
    noScheme.printerUri = "printer/ipp";
    EXPECT_EQ(withClient(c, {httpOkIpp(0)}, [&] { return print.printIPP(noScheme, nullptr); }), 0);
    EXPECT_EQ(c->written.substr(0, 16), "POST  HTTP/1.1\r\n");

    // Texts that would change the request are refused before anything goes out.
    IppPrintArguments injected = args;
    injected.printerHost = "printer\r\nX-Injected: 1";
    EXPECT_EQ(withClient(c, {httpOkIpp(0)}, [&] { return print.printIPP(injected, nullptr); }), 2);
    EXPECT_EQ(c->written, "");
}

// A job is printed once the printer acknowledged every byte and confirmed
// it (raw: closed; LPR: acknowledged the data file's end; IPP: answered);
// every byte acknowledged without the confirmation is printed, unconfirmed;
// a connection that ended before every byte was acknowledged broke it off.
TEST_F(PrintTest, PrintedOnlyWhenThePrinterAcknowledgedEveryByte) {
    enum Protocol { raw, lpr, ipp };
    constexpr int32_t reset = 10054;
    constexpr int32_t timedOut = 10060;
    struct Case {
        const char* name;
        Protocol protocol;
        int32_t acknowledgement;  // of every byte: 0, or how the wait ended
        bool confirmed;
        int32_t endOfReads;  // how the connection ends after the script
        int32_t expected;
    };
    const Case cases[] = {
        {"raw: every byte acknowledged, then closed", raw, 0, true, 0, client::kPrintSent},
        {"raw: every byte acknowledged, never closed", raw, 0, false, timedOut, client::kPrintUnconfirmed},
        {"raw: every byte acknowledged, then reset", raw, 0, false, reset, client::kPrintUnconfirmed},
        {"raw: reset before every byte was acknowledged", raw, reset, false, reset, client::kPrintDataWriteFailed},
        {"raw: stopped taking bytes", raw, timedOut, false, timedOut, client::kPrintDataWriteFailed},
        {"LPR: every byte acknowledged, then the last acknowledgement", lpr, 0, true, 0, client::kPrintSent},
        {"LPR: every byte acknowledged, no last acknowledgement", lpr, 0, false, reset, client::kPrintUnconfirmed},
        {"LPR: reset before every byte was acknowledged", lpr, reset, false, reset, client::kPrintNoAcknowledgement},
        {"IPP: every byte acknowledged, then answered", ipp, 0, true, 0, client::kPrintSent},
        {"IPP: every byte acknowledged, no answer", ipp, 0, false, reset, client::kPrintUnconfirmed},
        {"IPP: reset before every byte was acknowledged", ipp, reset, false, reset, client::kPrintDataWriteFailed},
        {"IPP: stopped taking bytes", ipp, timedOut, false, timedOut, client::kPrintDataWriteFailed},
    };
    const std::u16string file = spool("0123456789");
    const std::string ack(1, '\0');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::deque<std::string> reads;
        if (k.protocol == lpr) reads = {ack, ack, ack, ack};
        if (k.confirmed && k.protocol != raw) reads.push_back(k.protocol == lpr ? ack : httpOkIpp(0));
        ScriptedClient* c = nullptr;
        const int32_t r = withClient(c, reads, [&] {
            c->acknowledgement = k.acknowledgement;
            c->endOfReads = k.endOfReads;
            switch (k.protocol) {
                case raw: return print.printRAW(file, 1400, nullptr);
                case lpr: return print.printLPR(file, 1400, "raw", "alice", 7, "doc", nullptr);
                case ipp: return print.printIPP(ippTo(file), nullptr);
            }
            return -1;
        });
        EXPECT_EQ(r, k.expected);
    }
}

// The completion check is asked once every data byte is out; a refusal
// withholds the byte that completes the job and resets the connection.
TEST_F(PrintTest, ACompletionCheckThatRefusesKeepsTheJobFromCompleting) {
    const std::u16string file = spool("0123456789");
    const std::string ack(1, '\0');
    ScriptedClient* c = nullptr;
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes);
        std::string writtenWhenAsked;
        print.setCompletionCheck([&] {
            writtenWhenAsked = c->written;
            return passes;
        });
        const int32_t lpr = withClient(c, {ack, ack, ack, ack, ack}, [&] {
            return print.printLPR(file, 4, "raw", "alice", 7, "doc", nullptr);
        });
        EXPECT_EQ(lpr, passes ? 0 : 1);
        // The data's last byte goes with the ending octet.
        EXPECT_TRUE(writtenWhenAsked.ends_with("\x03" "10 dfA007PC1\n" "012345678"));
        EXPECT_EQ(c->written, writtenWhenAsked + (passes ? "9" + ack : ""));
        EXPECT_EQ(c->reset, !passes);

        const int32_t ipp = withClient(c, {httpOkIpp(0)}, [&] { return print.printIPP(ippTo(file), nullptr); });
        EXPECT_EQ(ipp, passes ? 0 : 1);
        EXPECT_TRUE(writtenWhenAsked.ends_with("0123456789\r\n"));
        EXPECT_EQ(c->written, writtenWhenAsked + (passes ? "0\r\n\r\n" : ""));
        EXPECT_EQ(c->reset, !passes);
    }
    print.setCompletionCheck(nullptr);
}

// The last-byte hook runs once the job is committed, with everything but
// the bytes that make it whole at the printer written (raw: its last byte;
// LPR: the data file's last byte and ending octet; IPP: the last chunk); a
// job cancelled
// before its commit never calls it.
TEST_F(PrintTest, TheLastByteHookRunsOnceCommittedBeforeTheByteThatCompletesTheJob) {
    const std::u16string file = spool("0123456789");
    const std::string ack(1, '\0');
    ScriptedClient* c = nullptr;
    const struct Case {
        const char* name;
        std::deque<std::string> reads;
        std::function<int32_t(const client::AbortFlag*)> send;
        std::string last;  // what goes out after the hook
    } cases[] = {
        {"raw", {}, [&](const client::AbortFlag* a) { return print.printRAW(file, 4, a); }, "9"},
        {"LPR", {ack, ack, ack, ack, ack},
         [&](const client::AbortFlag* a) { return print.printLPR(file, 4, "raw", "alice", 7, "doc", a); },
         "9" + ack},
        {"IPP", {httpOkIpp(0)}, [&](const client::AbortFlag* a) { return print.printIPP(ippTo(file), a); },
         "0\r\n\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        client::AbortFlag abort{0};
        std::optional<std::string> writtenAtHook;
        bool committedAtHook = false;
        print.setLastByteHook([&] {
            writtenAtHook = c->written;
            committedAtHook = abort.committed();
        });
        EXPECT_EQ(withClient(c, k.reads, [&] { return k.send(&abort); }), 0);
        ASSERT_TRUE(writtenAtHook);
        EXPECT_TRUE(committedAtHook);
        EXPECT_EQ(c->written, *writtenAtHook + k.last);
        writtenAtHook.reset();
        client::AbortFlag deleted{0};
        auto owned = std::make_unique<ScriptedClient>();
        c = owned.get();
        c->reads = k.reads;
        c->afterWrite = [&] { deleted.cancel(); };
        print.setClient(std::move(owned));
        EXPECT_EQ(k.send(&deleted), 3);
        EXPECT_FALSE(writtenAtHook) << "called for a job cancelled before its commit";
    }
    print.setLastByteHook(nullptr);
}

// LPR's data file goes out in lpd's 10 KiB pieces, each shown to the data
// watch just before it is written; the completion check comes after the
// last of them.
TEST_F(PrintTest, LprShowsEachPieceOfItsDataToTheWatchBeforeItGoesOut) {
    std::string data(25000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::u16string file = spool(data);
    const std::string ack(1, '\0');
    ScriptedClient* c = nullptr;
    std::string watched;
    std::vector<size_t> pieces;
    print.setDataWatch([&](const uint8_t* bytes, size_t size) {
        EXPECT_TRUE(c->written.ends_with(watched.empty() ? "dfA007PC1\n" : watched.substr(watched.size() - 16)));
        watched.append(reinterpret_cast<const char*>(bytes), size);
        pieces.push_back(size);
    });
    size_t watchedWhenAsked = 0;
    print.setCompletionCheck([&] {
        watchedWhenAsked = watched.size();
        return true;
    });
    EXPECT_EQ(withClient(c, {ack, ack, ack, ack, ack},
                         [&] { return print.printLPR(file, 1400, "raw", "alice", 7, "doc", nullptr); }),
              0);
    EXPECT_EQ(watched, data);
    // The last byte is shown before the check and goes with the ending octet.
    EXPECT_EQ(pieces, (std::vector<size_t>{10240, 10240, 4519, 1}));
    EXPECT_EQ(watchedWhenAsked, data.size());
    EXPECT_TRUE(c->written.ends_with(data + ack));
    print.setDataWatch(nullptr);
    print.setCompletionCheck(nullptr);
}

// The start check is asked before the first byte of the data (raw; IPP
// after its request's attributes): a refusal sends none of it, resets the
// connection and gives 1. The data comes from the open file given, from its
// start, not from the path.
TEST_F(PrintTest, AStartCheckThatRefusesSendsNoDataAndTheOpenFileIsSent) {
    const std::u16string file = spool("0123456789");
    const auto other = root.path() / "other.bin";
    std::ofstream(other, std::ios::binary) << "abcdefghij";
    const int open = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(open, 0);
    ASSERT_EQ(::lseek(open, 4, SEEK_SET), 4);
    print.setSourceFile(open);
    ScriptedClient* c = nullptr;
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes);
        std::string writtenWhenAsked;
        print.setStartCheck([&] {
            writtenWhenAsked = c->written;
            return passes;
        });
        const int32_t raw = withClient(c, {}, [&] { return print.printRAW(file, 4, nullptr); });
        EXPECT_EQ(raw, passes ? 0 : 1);
        EXPECT_EQ(writtenWhenAsked, "");
        EXPECT_EQ(c->written, passes ? "abcdefghij" : "");
        EXPECT_EQ(c->reset, !passes);

        const int32_t ipp = withClient(c, {httpOkIpp(0)}, [&] { return print.printIPP(ippTo(file), nullptr); });
        EXPECT_EQ(ipp, passes ? 0 : 1);
        EXPECT_NE(writtenWhenAsked.find("printer-uri"), std::string::npos);
        EXPECT_EQ(c->written.find("a\r\nabcdefghij"), passes ? writtenWhenAsked.size() : std::string::npos);
        EXPECT_EQ(c->written.find("0123456789"), std::string::npos);
        EXPECT_EQ(c->reset, !passes);
    }
    print.setStartCheck(nullptr);
    print.setSourceFile(-1);
    ::close(open);
}

TEST(PrintHelpers, UriPath) {
    EXPECT_EQ(client::getUriPath("ipp://host:631/ipp/print"), "/ipp/print");
    EXPECT_EQ(client::getUriPath("ipps://host/a/b?c"), "/a/b?c");
    EXPECT_EQ(client::getUriPath("ipp://host"), "");
    EXPECT_EQ(client::getUriPath("host/ipp"), "");
}

TEST(PrintHelpers, SecureContextFromSettings) {
    quorvel::testing::TempRoot root;
    EXPECT_EQ(client::createSecureContext(0), nullptr);
    auto off = client::createSecureContext(16);
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->verifyPeer);  // EnablePeerVerification missing
    ASSERT_EQ(quorvel::testing::importOutputSettings(true), 0u);
    EXPECT_EQ(client::getTrustedCaFilePath(), (root.path() / "drives/c/Quorvel/trusted.ca").string());
    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    auto on = client::createSecureContext(16);
    ASSERT_NE(on, nullptr);
    EXPECT_TRUE(on->verifyPeer);  // the missing CA file is only logged
    std::string log;
    for (const auto& r : platform::eventlog::readEventLog())
        log += platform::text::toUtf8(r.text(), platform::text::substitute);
    EXPECT_NE(log.find("Function:\tcreateSecureContext\nLine:\t\t151\n\nCould not load trusted ca certificates file (" +
                       client::getTrustedCaFilePath() + "): "),
              std::string::npos)
        << log;
}

// A connection that holds its second write until the first write's bytes
// were reported (a report may come before that write).
class SlowClient : public ScriptedClient {
public:
    explicit SlowClient(quorvel::testing::ProgressReports& reports) : reports_(reports) {}
    int32_t write(const void* data, size_t length, size_t& n) override {
        if (writeCalls == 1) reported = reports_.waitFor(1048000, 30s);
        return ScriptedClient::write(data, length, n);
    }
    bool reported = false;

private:
    quorvel::testing::ProgressReports& reports_;
};

TEST_F(PrintTest, ProgressIsReportedWhileTheDataFlows) {
    quorvel::testing::ProgressReports reports;
    auto owned = std::make_unique<SlowClient>(reports);
    SlowClient* c = owned.get();
    print.setClient(std::move(owned));
    print.setProgressReport(reports.report());
    // A report every 30 ms: one of them comes after the first write.
    print.setProgressIntervals(10ms, 30ms);
    // Two writes: 1048 blocks of 1000 bytes, then the rest.
    const std::u16string file = spool(std::string(1100000, 'p'));
    EXPECT_EQ(print.printRAW(file, 1000, nullptr), 0);
    EXPECT_TRUE(c->reported);
}

}  // namespace
