// Reply and request parsers: the input is one message of index 1 taken by
// the parser that its first byte selects, at the version of bytes 2 and 3.
#include <cstddef>
#include <cstdint>

#include "trans/src/CQVLCommClass.h"
#include "trans/src/MessageParameterList.h"
#include "trans/src/TypedMessages.h"

namespace {

// Wraps the input as the payload of one message and gives it to the parser that the first byte
// selects. Some parsers read the message directly. The others are methods of a request object, for
// which receivedWith() stores the message in a connection that has been given no socket, as if it
// had already arrived. Before that, the message is parsed back from its own bytes; this happens
// ahead of the try block, so a refusal there escapes and ends the run, while later refusals by the
// parsers are accepted.
trans::MessagePtr messageOf(const uint8_t* data, size_t size) {
    auto m = std::make_unique<trans::CQVLMessage>();
    m->setRaw(data, size, 1);
    m->finalize();
    trans::CQVLMessage check;
    check.parse(m->rawBytes().data(), m->size());
    return m;
}

// A request object holding `m` as message 1 of a received request.
std::unique_ptr<trans::CQVLCommClass> receivedWith(trans::MessagePtr m, uint16_t version) {
    auto c = std::make_unique<trans::CQVLCommClass>();
    // Created without a descriptor: the parser is meant to find the message stored in the next
    // step.
    c->sessionConnection = std::make_unique<trans::CTrans>();
    c->sessionConnection->storeMessage(m);
    // The request and its connection each hold a version; both get the same value, so a parser
    // sees one version whichever it consults.
    c->requestVersion = version;
    c->sessionConnection->version = version;
    return c;
}

}  // namespace

// Needs three bytes: the selector and the version, low byte first. The bytes 5, 2, 0 run case 5 at
// version 2 with an empty payload, which is a valid input here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t which = data[0];
    const uint16_t version = static_cast<uint16_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;
    // Stands outside the try block on purpose of the check in messageOf(): bytes that this program
    // has just built must be accepted.
    trans::MessagePtr m = messageOf(data, size);
    try {
        // Cases that use receivedWith() move the message away, so m is null afterwards and must
        // not be read again in that case. The remaining cases read *m in place.
        switch (which % 20) {
            case 0: {
                PrintRequestRecord r;
                // The request object is a temporary that is destroyed at the end of this
                // statement, together with its connection. The record is declared outside it and
                // so outlives the parse.
                receivedWith(std::move(m), version)->parsePrintRequest(r);
                break;
            }
            case 1: {
                // Versions from 3 carry an address text that would be resolved.
                SessionRequestRecord r;
                // The remainder keeps the version between 0 and 2, so no input can start an
                // address lookup: version 7 is parsed as 1, and version 3 as 0.
                receivedWith(std::move(m), version % 3)->parseSessionRequest(r);
                break;
            }
            case 2: {
                std::string job;
                client::CredundancyListEntry e;
                receivedWith(std::move(m), version)->getDeleteJob(job, &e);
                break;
            }
            case 3: {
                std::string a, b, d, e;
                uint16_t p;
                std::u16string u, doc;
                int32_t j;
                receivedWith(std::move(m), version)->parseCommand3(a, b, p, d, e, u, doc, j);
                break;
            }
            case 4: {
                trans::CQVLCommClass::PrintCommenceExArguments a;
                receivedWith(std::move(m), version)->parseCommand65(a);
                break;
            }
            case 5: {
                std::string t;
                int action;
                receivedWith(std::move(m), version)->parseCommand18(t, action);
                break;
            }
            case 6: {
                std::u16string a, b;
                uint32_t n;
                receivedWith(std::move(m), version)->parseCommand19(a, b, n);
                break;
            }
            case 7: {
                client::CredundancyListEntry e;
                receivedWith(std::move(m), version)->parseCommand60(&e);
                break;
            }
            case 8: {
                std::string t;
                uint16_t a;
                uint32_t b;
                receivedWith(std::move(m), version)->getTicketTimeEstimate(t, a, b, {});
                break;
            }
            case 9: {
                std::string t;
                receivedWith(std::move(m), version)->parseCommand37(t);
                break;
            }
            case 10: {
                std::string last, peer, first, second;
                uint16_t v;
                uint32_t a, b, c, d;
                receivedWith(std::move(m), version)->readCommand44(last, peer, v, first, second, a, b, c, d);
                break;
            }
            case 11: {
                quorvel::network::IPAddress address;
                std::string text;
                receivedWith(std::move(m), version)->readClientAddress(address, text);
                break;
            }
            case 12: {
                trans::SpoolDoneReply r;
                trans::readSpoolDoneReply(*m, r);
                break;
            }
            case 13: {
                // Uses the message's own readers in a fixed order, a 16-bit value and then a text,
                // with no parser function in between.
                m->readUInt16();
                m->readString();
                break;
            }
            case 14: {
                ClientRequestAction a;
                // Of the cases that read *m directly, this is the one whose reader is also given
                // the version.
                trans::readPayload(*m, a, version);
                break;
            }
            case 15: {
                trans::Command46Reply r;
                trans::readPayload(*m, r);
                break;
            }
            case 16: {
                trans::Command47Reply r;
                trans::readPayload(*m, r);
                break;
            }
            case 17: {
                MessageParameterList list;
                // Reading stays outside the inner try, so its refusals go to the handlers at the
                // end of the function. The inner handler covers rendering alone and accepts every
                // standard exception from it.
                trans::readMessageParameterList(*m, list);
                try {
                    // Replaces whatever id was read, so rendering gets the same id for each input
                    // and only the rest of the list varies.
                    list.id = -2;
                    (void)trans::renderMessageParameterList(list);
                } catch (const std::exception&) {
                }
                break;
            }
            case 18: {
                uint32_t v;
                receivedWith(std::move(m), version)->parseCommand26(v);
                break;
            }
            // Remainder 19 ends up here and reads a request, where case 16 reads the reply of the
            // same command.
            default: {
                trans::Command47Request r;
                trans::readPayload(*m, r);
                break;
            }
        }
    } catch (const trans::CQVLMessageParserException&) {
    } catch (const trans::TransException&) {
    }
    return 0;
}
