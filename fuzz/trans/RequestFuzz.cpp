// The server side's readers of the workstation requests: the input is the
// request's version, its message 1 and what follows on the connection
// (chunks, see FuzzStream.h), read by the reader that the first byte selects.
#include <cstddef>
#include <cstdint>

#include "fuzz/trans/FuzzStream.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/RsaCrypt.h"

namespace {

// Builds the bytes of a workstation's request and lets the server's readers take them from a
// socket. The opening batch holds a header as message 0 and the first chunk as message 1; the
// later chunks follow it on the connection. Everything is sent and the writing end closed before
// reading starts, so one thread is enough and a reader that wants more meets the end of the
// stream. getRequestCommand() has to take the header first, and readWith() runs only if it returns
// zero or more. The private key is made once per process and shared by the readers that need one.
const std::string& privateKey() {
    static const std::string key = [] {
        trans::RsaContext rsa;
        rsa.rsaInit();
        return rsa.rsaMakeKey() ? rsa.rsaExportPrivateKey() : std::string();
    }();
    return key;
}

// The remainder by 44 picks the reader, while the header carries the whole byte: 45 is sent as 45
// but read by case 1, so a reader can also meet a request with another command number. The
// variables above the switch are shared outputs whose values are not checked. Exceptions pass
// through to the caller.
void readWith(trans::CQVLCommClass& c, uint8_t which) {
    std::string t1, t2, t3;
    std::u16string w1, w2, w3;
    uint8_t b1 = 0, b2 = 0;
    uint16_t u1 = 0, u2 = 0, u3 = 0;
    uint32_t n1 = 0;
    int i1 = 0;
    int8_t s1 = 0;
    bool f1 = false;
    // Given to the readers that take a target folder; the entry point empties it after each input.
    const std::string folder = fuzzstream::scratchFolder();
    switch (which % 44) {
        case 0: c.parseCommand2(t1, u1, n1, u2, b1, b2, b1, u3, t2, t3, b2); break;
        case 1: c.parseCommand4(b1, t1); break;
        case 2: c.parseCommand5(t1, u1, b1); break;
        case 3: c.parseCommand6(w1, w2, folder, w3, "reply"); break;
        case 4: {
            DriverPackageUpload u;
            c.parseCommand7(u, folder, w1);
            break;
        }
        case 5: {
            trans::QueueInstallRequest r;
            c.parseCommand8(r);
            break;
        }
        case 6: {
            trans::Command10Request r;
            // Owns the received block and frees it when the case ends, also when the reader throws
            // after filling it.
            std::unique_ptr<uint8_t[]> data;
            c.parseCommand10(r, data, n1);
            break;
        }
        case 7: c.parseCommand11(t1, n1, u1); break;
        case 8: {
            trans::HookedQueueRequest r;
            c.parseCommand13(r, t1);
            break;
        }
        case 9: {
            std::vector<trans::SyncJobRecord> records;
            c.parseCommand14(u1, records);
            break;
        }
        // The version is compared as a signed number, so values from 0x8000 up count as negative
        // and are raised to 3 as well: 0xFFFF is -1 here, not 65535. Versions from 3 to 0x7FFF
        // stay as they came.
        case 10: {
            // Below version 3 the reader waits 600 ms between its batches.
            if (static_cast<int16_t>(c.requestVersion) < 3) c.requestVersion = 3;
            trans::InventoryRecord r;
            std::vector<trans::InventoryPrinterEntry> printers;
            c.parseCommand15(r, printers, b1);
            break;
        }
        case 11: {
            int16_t v = 0;
            c.parseCommand16(n1, v);
            break;
        }
        case 12: {
            trans::SearchPrinterRequest r;
            c.parseCommand17(r);
            break;
        }
        case 13: {
            trans::MigrationRequest r;
            c.parseCommand20(r);
            break;
        }
        case 14: {
            trans::RemovedQueueRequest r;
            c.parseCommand22(r);
            break;
        }
        case 15: c.parseCommand29(n1, t1); break;
        case 16: {
            quorvel::network::IPAddress a;
            int32_t v = 0;
            c.parseCommand31(a, v, t1, t2);
            break;
        }
        case 17: c.parseCommand33(t1, t2, t3); break;
        case 18: {
            uint32_t v4 = 0;
            c.parseCommand35(t1, u1, u2, u3, v4, b1, i1);
            break;
        }
        case 19: {
            std::vector<uint8_t> ticket;
            c.parseCommand36(t1, s1, ticket);
            break;
        }
        case 20: {
            std::vector<trans::CounterEntry> list;
            c.parseCommand40(t1, b1, &list);
            break;
        }
        case 21: {
            std::vector<trans::CounterEntry> l1, l2;
            c.parseCommand41(t1, b1, t2, i1, &l1, &l2);
            break;
        }
        case 22: {
            trans::Command47Request r;
            c.parseCommand47(r);
            break;
        }
        case 23: c.parseCommand49(t1, s1, w1, n1); break;
        case 24: {
            PrintJobData d;
            c.parseCommand53(d);
            break;
        }
        case 25: c.parseCommand56(s1, t1, w1, w2, w3, privateKey()); break;
        case 26: c.parseCommand61(s1, t1, t2, w1, w2, w3, privateKey()); break;
        case 27: c.parseCommand62(n1, u1, w1); break;
        case 28: c.parseTextRequest(t1); break;
        case 29: c.parseTextRequestV2(t1); break;
        case 30: c.parseTextRequestStrict(t1); break;
        case 31: c.parseTextRequestUpToV2(t1); break;
        case 32: c.parseTextAndValue(t1, u1); break;
        case 33: c.parseTextAndValueOnce(t1, u1); break;
        case 34: c.parseTextAndByte(t1, b1); break;
        case 35: c.parseTwoTextsAndFlag(t1, t2, f1); break;
        case 36: c.parseTwoTextsAndFlagOnce(t1, t2, f1); break;
        case 37: c.parseValueAndTwoTexts(t1, u1, t2, t3); break;
        case 38: c.parseThreeWideTextsAndText(w1, w2, w3, t1); break;
        case 39: {
            std::vector<uint8_t> block;
            c.parseWideTextStatusAndBlock(t1, b1, &block);
            break;
        }
        case 40: {
            std::vector<trans::CounterEntry> list;
            c.parseListStart(t1, b1, &list);
            break;
        }
        case 41: c.parseByteValueText(b1, f1, t1); break;
        case 42: {
            // The answer of an installation after the request.
            trans::QueueInstallRequest r;
            // Both calls read from the same connection in this order. The second is reached only
            // when the first returns 0, and it continues with what the request left unread.
            if (c.parseCommand8(r) == 0) c.parseByteValueText(b1, f1, t1);
            break;
        }
        default: {
            std::string last, peer, first, second;
            uint32_t a = 0, b = 0, d = 0, e = 0;
            c.readCommand44(last, peer, u1, first, second, a, b, d, e);
            break;
        }
    }
}

}  // namespace

// Needs three bytes: the selector and the version, low byte first. What follows is cut into
// chunks, and there may be none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t which = data[0];
    const uint16_t version = static_cast<uint16_t>(data[1] | (data[2] << 8));
    auto list = fuzzstream::chunks(data + 3, size - 3);
    // The request batch: the header and message 1 (the first chunk).
    std::vector<uint8_t> bytes;
    // The version goes in low byte first, then the selector and a zero: version 3 with selector 10
    // gives the bytes 3, 0, 10, 0.
    const uint8_t header[4] = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), which, 0};
    std::vector<std::vector<uint8_t>> first = {fuzzstream::message(0, header, 4)};
    // The kind of the first chunk is ignored, as its bytes become message 1 in any case. Without
    // chunks the batch holds the header alone, which tests the readers on a request whose message
    // 1 is absent.
    if (!list.empty()) first.push_back(fuzzstream::message(1, list[0].data, list[0].size));
    fuzzstream::appendBatch(bytes, first);
    // Starts at 1 because chunk 0 is already in the batch; for an empty list this gives no bytes.
    const std::vector<uint8_t> rest = fuzzstream::build(list, 1);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // feed() does not wait for a reader, so bytes beyond the socket buffer are dropped and the
    // request looks as if the workstation had hung up midway.
    const int fd = fuzzstream::feed(bytes);
    if (fd < 0) return 0;
    {
        trans::CQVLCommClass c;
        // The connection, its limits and the cleared headerRead are set by hand, since no accept
        // has prepared this object. All of it has to be in place before getRequestCommand() reads
        // the header.
        c.sessionConnection = std::make_unique<trans::CTrans>(fd);
        c.sessionConnection->receiveTimeout = 1;
        c.sessionConnection->maxRawBlockSize = 1 << 16;
        c.headerRead = false;
        try {
            if (c.getRequestCommand() >= 0) readWith(c, which);
        } catch (const trans::CQVLMessageParserException&) {
        } catch (const trans::TransException&) {
        }
    }
    // Runs after the request object is gone and also after a refusal, so files saved by one reader
    // do not pile up or affect the next input.
    fuzzstream::clearScratch();
    return 0;
}
