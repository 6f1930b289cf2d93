// IPP encoding and decoding, the chunked body writers and the reader of the
// printer's answer, against a scripted connection.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "service/queues/output/HttpResponseParser.h"
#include "service/queues/output/Ipp.h"
#include "service/queues/output/tests/ScriptedClient.h"

namespace {

using namespace quorvel::ipp;
using quorvel::testing::ScriptedClient;

// Writes IPP messages out octet by octet and holds the request builder, the decoder, the chunk
// writers and the response reader to them. Small helpers nest: a two-octet length goes into an
// attribute, attributes go into a response, and that response goes into an HTTP answer. The
// builder is checked through the decoder and also against literal octets, so a mistake the two
// share would still show. The reader gets its input from a scripted client in chosen pieces, and
// refusals are matched by exact exception text.
std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// High octet first: 1400 (0x0578) becomes 05 78. The braces make a string of exactly two
// characters, so a zero length still yields two NUL octets; bits above the low sixteen are lost.
std::string be16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Both lengths are taken from the strings, so attr(0x44, "sides-supported", "one") is 44, 00 0F,
// the 15 name octets, 00 03, "one".
std::string attr(uint8_t tag, const std::string& name, const std::string& value) {
    return std::string(1, static_cast<char>(tag)) + be16(name.size()) + name + be16(value.size()) + value;
}

std::string ippResponse(uint16_t status, const std::string& groups = "") {
    // The literals with NULs need explicit lengths, since a plain C string would stop at the first
    // NUL. Without groups the message is 9 octets: version 1.1, status, request id 7 and the end
    // tag 3.
    return std::string("\x01\x01", 2) + be16(status) + std::string("\x00\x00\x00\x07", 4) + groups + "\x03";
}

std::string httpOk(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(Ipp, PrintJobRequestWithAndWithoutUser) {
    const auto withUser = decodeIppMessage(buildPrintJobRequest("ipp://p:631/ipp/print", "alice"));
    EXPECT_EQ(withUser.versionMajor, 1);
    EXPECT_EQ(withUser.versionMinor, 1);
    EXPECT_EQ(withUser.statusCode, kOperationPrintJob);
    ASSERT_EQ(withUser.operationAttributes.size(), 5u);
    EXPECT_EQ(withUser.operationAttributes[3],
              (IppAttribute{kTagNameWithoutLanguage, "requesting-user-name", {IppValue(std::string("alice"))}}));
    EXPECT_EQ(withUser.operationAttributes[2],
              (IppAttribute{kTagUri, "printer-uri", {IppValue(std::string("ipp://p:631/ipp/print"))}}));

    // An empty user name drops the attribute instead of sending it empty, which leaves
    // document-format at index 3, where the user name stood above.
    const auto bytes = buildPrintJobRequest("ipp://p/x", "");
    const auto without = decodeIppMessage(bytes);
    ASSERT_EQ(without.operationAttributes.size(), 4u);
    EXPECT_EQ(without.operationAttributes[0].name, "attributes-charset");
    EXPECT_EQ(without.operationAttributes[1].name, "attributes-natural-language");
    EXPECT_EQ(without.operationAttributes[3].name, "document-format");
    // Whole bytes of the smaller request.
    const std::string expected =
        std::string("\x01\x01\x00\x02", 4) + std::string(4, '\0') + "\x01" + attr(0x47, "attributes-charset", "utf-8") +
        attr(0x48, "attributes-natural-language", "en") + attr(0x45, "printer-uri", "ipp://p/x") +
        attr(0x49, "document-format", "application/octet-stream") + "\x03";
    // Octets 4 to 7 are overwritten with the zeros that `expected` holds there, so the comparison
    // doesn't depend on which id this request got.
    std::string got = str(bytes);
    got.replace(4, 4, std::string(4, '\0'));  // request id
    EXPECT_EQ(got, expected);
}

// Only the step between two calls is checked, not a starting value, because other tests in the
// same process may have drawn ids already.
TEST(Ipp, RequestIdsCountUpAndAreNeverZero) {
    const uint32_t a = nextRequestId();
    const uint32_t b = nextRequestId();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
}

TEST(Ipp, DecodesGroupsAndAdditionalValues) {
    // An attribute with name length 0 adds its value to the attribute before it, so "two" and
    // "three" become values 1 and 2 of sides-supported.
    const std::string more = std::string(1, '\x44') + be16(0) + be16(3) + "two" + std::string(1, '\x44') + be16(0) +
                             be16(5) + "three";
    const std::string body = ippResponse(0x0001, "\x01" + attr(0x47, "attributes-charset", "utf-8") + "\x04" +
                                                     attr(0x44, "sides-supported", "one") + more + "\x02" +
                                                     attr(0x21, "job-id", std::string("\0\0\0\x05", 4)));
    const auto m = decodeIppMessage(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    EXPECT_EQ(m.statusCode, 1);
    EXPECT_EQ(m.requestId, 7u);
    ASSERT_EQ(m.printerAttributes.size(), 1u);
    ASSERT_EQ(m.printerAttributes[0].values.size(), 3u);
    EXPECT_EQ(std::get<std::string>(m.printerAttributes[0].values[2]), "three");
    ASSERT_EQ(m.jobAttributes.size(), 1u);
    // The decoder leaves an integer value as its four raw octets; a caller that wants the number 5
    // has to convert it.
    EXPECT_EQ(std::get<std::string>(m.jobAttributes[0].values[0]), std::string("\0\0\0\x05", 4));
    EXPECT_EQ(m.operationAttributes.size(), 1u);
}

TEST(Ipp, DecodeRefusals) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const std::string head = std::string("\x01\x01\x00\x00\x00\x00\x00\x01", 8);
    // The third case announces a 9-octet value but holds only "abc". Its literal is split after
    // \x09 because the letters would otherwise be read as more hex digits.
    const std::vector<Case> cases = {
        {"one byte", "\x01", "Reading outside buffer"},
        {"no end tag after an attribute", head + "\x01" + attr(0x47, "attributes-charset", "utf-8"),
         "Reading outside buffer"},
        {"value longer than the message", head + "\x01" + std::string("\x47\x00\x01x\x00\x09" "abc", 9),
         "Reading outside buffer"},
        {"first group tag 6", head + "\x06" + "\x03", "Expected the beginning of a group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeIppMessage(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
            // Without this, a decoder that accepted the broken octets would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Inside a group, 0x06 is the value tag of an attribute.
    const std::string inside = head + "\x01" + attr(0x06, "x", "") + "\x03";
    EXPECT_EQ(decodeIppMessage(reinterpret_cast<const uint8_t*>(inside.data()), inside.size())
                  .operationAttributes[0]
                  .valueTag,
              0x06);
}

TEST(Ipp, PostHeader) {
    EXPECT_EQ(makeIppPostHeader("printer", 631, "/ipp/print", 0),
              "POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: application/ipp\r\n"
              "Host: printer:631\r\nUser-Agent: Quorvel\r\nAccept-Encoding: identity\r\nExpect: 100-continue\r\n\r\n");
    // A length other than 0 replaces chunked encoding with Content-Length. The empty path leaves
    // two spaces, giving a 16-character request line plus 20 for the length line.
    EXPECT_EQ(makeIppPostHeader("h", 80, "", 12).substr(0, 36), "POST  HTTP/1.1\r\nContent-Length: 12\r\n");
}

TEST(Ipp, Chunks) {
    EXPECT_EQ(toLowerHex(0), "0");
    EXPECT_EQ(toLowerHex(1400), "578");
    EXPECT_EQ(toLowerHex(0xABCDEF0123ull), "abcdef0123");
    ScriptedClient client;
    std::vector<uint8_t> scratch;
    size_t written = 0;
    const std::string data(1400, 'd');
    // 1404 octets read 1400 at a time give chunks of 1400 and 4, then an empty read.
    std::istringstream file(data + "tail");
    ASSERT_TRUE(writeFileChunk(client, file, 1400, scratch, written));
    EXPECT_EQ(written, 1400u);
    EXPECT_EQ(client.written, "578\r\n" + data + "\r\n");
    ASSERT_TRUE(writeFileChunk(client, file, 1400, scratch, written));
    EXPECT_EQ(written, 4u);
    // At the end of the file the call succeeds with 0 and writes nothing. The terminating chunk
    // has to be sent separately, as an empty writeChunk.
    ASSERT_TRUE(writeFileChunk(client, file, 1400, scratch, written));
    EXPECT_EQ(written, 0u);
    ASSERT_TRUE(writeChunk(client, nullptr, 0, scratch, written));
    EXPECT_EQ(client.written, "578\r\n" + data + "\r\n4\r\ntail\r\n0\r\n\r\n");
    // One write per chunk, counting the terminator; the empty read made none.
    EXPECT_EQ(client.writeCalls, 3u);
    client.failWriteAfter = 0;
    EXPECT_FALSE(writeChunk(client, reinterpret_cast<const uint8_t*>("ab"), 2, scratch, written));
    // The count is 2 although the write failed, so only the return value tells whether the chunk
    // went out.
    EXPECT_EQ(written, 2u);
}

TEST(Ipp, ResponseReader) {
    const std::string ok = ippResponse(0);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* error;  // null: decoded with status 0
    };
    // In "split everywhere" the 9-octet message travels as chunks of 4 and 5, with breaks inside
    // the status line, size lines and final CRLF. The oversized body supplies just 5 MiB of the 4
    // GiB announced, so the size limit must trip before the data runs out. Likewise 40 interim
    // answers must hit their limit rather than end as an incomplete response.
    const std::vector<Case> cases = {
        {"plain", {httpOk(ok)}, nullptr},
        {"continue first, same read", {"HTTP/1.1 100 Continue\r\n\r\n" + httpOk(ok)}, nullptr},
        {"continue first, later read", {"HTTP/1.1 100 Continue\r\n\r\n", httpOk(ok)}, nullptr},
        {"another interim answer first", {"HTTP/1.1 102 Processing\r\n\r\n" + httpOk(ok)}, nullptr},
        {"no framing, body until close, in pieces",
         {"HTTP/1.1 200 OK\r\n\r\n" + ok.substr(0, 3), ok.substr(3)},
         nullptr},
        {"no framing and nothing before the close", {"HTTP/1.1 200 OK\r\n\r\n"}, "Failed to get http body"},
        {"split everywhere",
         {"HTT", "P/1.1 200 OK\r", "\nTransfer-Encoding: chunked\r\n\r\n4\r", "\n" + ok.substr(0, 4),
          "\r\n" + toLowerHex(ok.size() - 4) + "\r\n" + ok.substr(4) + "\r\n0\r\n\r", "\n"},
         nullptr},
        {"no framing, body until close", {"HTTP/1.1 200 OK\r\n\r\n" + ok}, nullptr},
        {"empty body", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "Failed to get http body"},
        {"status 500 with a body",
         {"HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n\r\n" + ok},
         "Unexpected http status code: 500"},
        {"404", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, "Unexpected http status code: 404"},
        {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"}, "Failed to read complete http response"},
        {"only continue", {"HTTP/1.1 100 Continue\r\n\r\n"}, "Failed to read complete http response"},
        {"nothing", {}, "Failed to read complete http response"},
        {"broken version", {"SPDY/3 200 OK\r\n\r\n"}, "Unexpected http version"},
        {"endless header line", {"HTTP/1.1 200 OK\r\nX: " + std::string(200000, 'a')}, "Http response line too long"},
        {"oversized body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n" + std::string(5 << 20, 'b')},
         "Http body too large"},
        {"endless continues", std::vector<std::string>(40, "HTTP/1.1 100 Continue\r\n\r\n"),
         "Too many interim http responses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client;
        client.reads.assign(c.pieces.begin(), c.pieces.end());
        try {
            const IppMessage m = receiveIppResponse(client);
            // Reached only when decoding succeeded, so a case that expects an error fails here.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(m.statusCode, 0);
        } catch (const std::runtime_error& e) {
            // If a case that should decode throws, comparing with "(none)" fails and prints the
            // actual message.
            EXPECT_STREQ(e.what(), c.error ? c.error : "(none)");
        }
    }
}

}  // namespace
