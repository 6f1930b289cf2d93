/*
 * Turns a printer's name into a device URI and a queue name, and a CUPS job number into a
 * parameter word. The URI and the parameter word can be read back; the queue name cannot, as
 * different names may give the same one. Writing works byte by byte and takes any input, while
 * reading is strict and answers nullopt. So deviceUri of an empty name gives a URI that
 * printerOfUri refuses. The functions share no mutable state and may be called in any order.
 */
#include "platform/spooler/cups/CupsNames.h"

#include <cstdint>

namespace platform::spooler::cups {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8 without control characters.
bool printableUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // The lead byte's top bits give the length; a stray continuation byte such as 0x80 matches
        // no pattern and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms (C0 AF would decode to 0x2F, a slash), surrogates, values past
        // U+10FFFF and the control characters U+0080 to U+009F.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp < 0xa0))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

std::string deviceUri(std::string_view printer) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = std::string(kScheme) + ":/";
    for (const char ch : printer) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::optional<std::string> printerOfUri(std::string_view uri) {
    const std::string prefix = std::string(kScheme) + ":";
    if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
    // Slashes are dropped before decoding, so an encoded leading slash (%2F) stays part of the
    // name.
    std::string_view rest = uri.substr(prefix.size());
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    std::string name;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            name += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Escapes yield single bytes, so a character may span several (%C3%A9); UTF-8 can only be
        // checked on the finished name.
        name += char(hi * 16 + lo);
        i += 2;
    }
    if (name.empty() || !printableUtf8(name)) return std::nullopt;
    return name;
}

std::string queueName(std::string_view printer) {
    std::string out;
    for (size_t i = 0; i < printer.size(); ++i) {
        const auto c = static_cast<unsigned char>(printer[i]);
        if (c >= 0x80) {
            // A whole UTF-8 sequence, or nothing of it past the limit.
            size_t n = 1;
            while (i + n < printer.size() && (static_cast<unsigned char>(printer[i + n]) & 0xc0) == 0x80) ++n;
            // With 126 bytes out, a two-byte character would make 128: the loop stops, so the
            // result stays a prefix and no later, shorter character slips in.
            if (out.size() + n > 127) break;
            out.append(printer.substr(i, n));
            i += n - 1;
            continue;
        }
        if (out.size() + 1 > 127) break;
        const bool refused =
            c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#';
        out += refused ? '_' : char(c);
    }
    return out;
}

namespace {

constexpr std::u16string_view kJobIdParameter = u"cups-job-id=";

}  // namespace

std::u16string jobParameters(uint32_t cupsJobId) {
    std::u16string out(kJobIdParameter);
    for (char c : std::to_string(cupsJobId)) out += char16_t(c);
    return out;
}

std::optional<uint32_t> cupsJobOf(std::u16string_view parameters) {
    // One of the words separated by blanks.
    for (size_t at = 0; at < parameters.size();) {
        size_t end = parameters.find(u' ', at);
        if (end == std::u16string_view::npos) end = parameters.size();
        const std::u16string_view word = parameters.substr(at, end - at);
        // Doubled blanks give empty words, which fail the prefix test below and are skipped.
        at = end + 1;
        if (word.substr(0, kJobIdParameter.size()) != kJobIdParameter) continue;
        const std::u16string_view digits = word.substr(kJobIdParameter.size());
        // Ten digits hold 4294967295, the largest uint32_t, and cannot overflow the 64-bit sum.
        // The first word with the prefix decides: when malformed, later ones are not tried.
        if (digits.empty() || digits.size() > 10) return std::nullopt;
        uint64_t n = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') return std::nullopt;
            n = n * 10 + uint64_t(c - u'0');
        }
        if (n == 0 || n > 0xFFFFFFFFu) return std::nullopt;
        return uint32_t(n);
    }
    return std::nullopt;
}

}  // namespace platform::spooler::cups
