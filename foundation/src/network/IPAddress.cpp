/*
 * Holds one IP address as raw network-order bytes and converts it to and from text, integers and
 * host names. Text is tried first as a literal by parseLiteral and only then handed to the system
 * resolver by resolve, which can block. The free resolve functions let a failure out as an
 * exception, while setFromString and the constructors built on it turn a failed lookup into
 * 0.0.0.0. The address lives in a heap value that a move takes away, and most methods need that
 * value to be present. A separate check at the end judges the form of a host name or address
 * without any lookup.
 */
#include "foundation/src/network/IPAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/text/Text.h"

namespace quorvel::network {

// The family tells which of the two byte arrays counts; the other stays zero in values built by
// the factories below. The scope has meaning for IPv6 only. A fresh value is the IPv4 address
// 0.0.0.0.
struct IPAddress::Value {
    Family family = Family::V4;
    uint8_t v4[4] = {0, 0, 0, 0};
    uint8_t v6[16] = {};
    uint32_t scope = 0;
};

namespace {

// The codes are the Windows Sockets numbers that wsaFromGai produces, not the EAI_ values of the
// local resolver, so both have to be changed together.
class ResolverCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int code) const override {
        switch (code) {
            case 11001: return "No such host is known";
            case 11002: return "Temporary failure in name resolution";
            case 11003: return "Non-recoverable failure in name resolution";
            case 11004: return "The requested name is valid, but no data of the requested type was found";
            default: return "Name resolution failed (" + std::to_string(code) + ")";
        }
    }
};

// The second argument matters only for EAI_SYSTEM, where the real cause is in errno; for the other
// codes it is ignored.
int wsaFromGai(int gai, int err) {
    switch (gai) {
        case EAI_NONAME: return static_cast<int>(platform::win::WSAHOST_NOT_FOUND);
        case EAI_AGAIN: return static_cast<int>(platform::win::WSATRY_AGAIN);
#ifdef EAI_NODATA
        case EAI_NODATA: return static_cast<int>(platform::win::WSANO_DATA);
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return static_cast<int>(platform::win::WSANO_DATA);
#endif
        case EAI_SYSTEM: return static_cast<int>(platform::win::wsaFromErrno(err));
        default: return 11003;  // WSANO_RECOVERY
    }
}

// Only the space character counts as blank, so a tab makes the text non-blank. Empty text gives
// true.
bool isBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ') return false;
    return true;
}

// Parses a literal address into `out`; false when the text is not one.
bool parseLiteral(std::string_view text, int family, IPAddress& out) {
    // The C parsers would stop at a NUL and take its prefix.
    if (text.find('\0') != std::string_view::npos) return false;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string s(text);
    if (family != AF_INET6) {
        in_addr a4{};
        if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
            out = IPAddress::fromV4Bytes(reinterpret_cast<const uint8_t*>(&a4));
            return true;
        }
    }
    if (family != AF_INET) {
        uint32_t scope = 0;
        // Splits off the scope: "fe80::1%2" gives the address "fe80::1" and scope 2. Without a
        // percent sign substr(0, npos) takes the whole text and the scope stays 0.
        auto pct = s.find('%');
        std::string addr = s.substr(0, pct);
        if (pct != std::string::npos) {
            std::string sc = s.substr(pct + 1);
            // strtoul on an empty string stops at the terminator at once, which the test below
            // would take for a complete number, so "fe80::1%" has to be refused here.
            if (sc.empty()) return false;
            char* end = nullptr;
            unsigned long v = std::strtoul(sc.c_str(), &end, 10);
            // A suffix that is used up completely is a number; otherwise it is looked up as an
            // interface name, so "%eth0" becomes that interface's index. The lookup gives 0 for an
            // unknown interface, and the text is then no literal.
            if (end && *end == 0) {
                scope = static_cast<uint32_t>(v);
            } else {
                scope = ::if_nametoindex(sc.c_str());
                if (scope == 0) return false;
            }
        }
        in6_addr a6{};
        if (::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
            out = IPAddress::fromV6Bytes(reinterpret_cast<const uint8_t*>(&a6), scope);
            return true;
        }
    }
    return false;
}

IPAddress fromSockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return IPAddress::fromV6Bytes(reinterpret_cast<const uint8_t*>(&s6->sin6_addr), s6->sin6_scope_id);
    }
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    return IPAddress::fromV4Bytes(reinterpret_cast<const uint8_t*>(&s4->sin_addr));
}

// One resolver query for TCP with AI_ADDRCONFIG; throws on failure.
IPAddress resolve(std::string_view text, int family) {
    if (text.empty() || isBlank(text)) return IPAddress();
    // A literal resolves to itself; answering it here keeps literals working on
    // hosts where AI_ADDRCONFIG hides the loopback-only families.
    IPAddress literal;
    if (parseLiteral(text, family, literal)) return literal;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    std::string host(text);
    // A name with a NUL inside is no host name (the resolver would look up its prefix).
    if (host.find('\0') != std::string::npos)
        throw std::system_error(wsaFromGai(EAI_NONAME, 0), resolverCategory(), "resolve: NUL in host name");
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        // errno is saved before freeaddrinfo can overwrite it. A call that succeeds without a
        // result is reported like an unknown name, code 11001.
        int err = errno;
        if (result) ::freeaddrinfo(result);
        throw std::system_error(wsaFromGai(rc == 0 ? EAI_NONAME : rc, err), resolverCategory(),
                                "resolve " + host);
    }
    // The bytes are copied out before the list that owns them is freed; only its first entry is
    // used.
    IPAddress out = fromSockaddr(result->ai_addr);
    ::freeaddrinfo(result);
    return out;
}

std::string utf8OrThrow(std::u16string_view text) {
    std::string out;
    if (!platform::text::toUtf8(text, out, platform::text::report)) throw std::range_error("bad conversion");
    return out;
}

}  // namespace

// Error categories are compared by address, so every exception has to refer to this one object.
const std::error_category& resolverCategory() {
    static ResolverCategory category;
    return category;
}

IPAddress::IPAddress() : value_(std::make_unique<Value>()) {}

IPAddress::IPAddress(std::string_view text) : IPAddress() { setFromString(text); }

IPAddress::IPAddress(std::u16string_view text) : IPAddress() { setFromString(utf8OrThrow(text)); }

IPAddress::IPAddress(const IPAddress& other)
    : value_(other.value_ ? std::make_unique<Value>(*other.value_) : nullptr) {}

// The source is left without a value. It may still be destroyed, assigned, copied, compared, asked
// hasValue or given a new text; the other accessors would dereference null.
IPAddress::IPAddress(IPAddress&& other) noexcept : value_(std::move(other.value_)) {}

IPAddress& IPAddress::operator=(const IPAddress& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<Value>(*other.value_) : nullptr;
    return *this;
}

IPAddress& IPAddress::operator=(IPAddress&& other) noexcept {
    if (this != &other) value_ = std::move(other.value_);
    return *this;
}

// Defined here because destroying the unique_ptr needs the complete Value, which the header only
// declares.
IPAddress::~IPAddress() = default;

void IPAddress::setFromString(std::string_view text) {
    value_ = std::make_unique<Value>();
    if (text.empty() || isBlank(text)) return;
    IPAddress literal;
    if (parseLiteral(text, AF_UNSPEC, literal) && !literal.isUnspecified()) {
        *value_ = *literal.value_;
        return;
    }
    try {
        IPAddress resolved = resolve(text, AF_INET);
        *value_ = *resolved.value_;
    } catch (const std::exception&) {
        *value_ = Value();
    }
}

std::string IPAddress::toString() const {
    char buf[INET6_ADDRSTRLEN + 16] = {};
    if (value_->family == Family::V4) {
        ::inet_ntop(AF_INET, value_->v4, buf, sizeof buf);
        return buf;
    }
    ::inet_ntop(AF_INET6, value_->v6, buf, sizeof buf);
    std::string s = buf;
    // The scope is written as a number even if it was parsed from an interface name: with index 2,
    // "fe80::1%eth0" prints as "fe80::1%2".
    if (value_->scope != 0) s += "%" + std::to_string(value_->scope);
    return s;
}

std::u16string IPAddress::toWideString() const {
    return platform::text::toUtf16(toString(), platform::text::substitute);
}

bool IPAddress::isV4() const { return value_->family == Family::V4; }
bool IPAddress::isV6() const { return value_->family == Family::V6; }

bool IPAddress::isUnspecified() const {
    if (value_->family == Family::V4) {
        return value_->v4[0] == 0 && value_->v4[1] == 0 && value_->v4[2] == 0 && value_->v4[3] == 0;
    }
    // The scope is not looked at, so "::" with a scope is unspecified too.
    for (uint8_t b : value_->v6)
        if (b != 0) return false;
    return true;
}

uint32_t IPAddress::toHostOrderUInt32() const {
    if (value_->family != Family::V4) return 0;
    const uint8_t* b = value_->v4;
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint32_t IPAddress::toUInt32() const {
    if (value_->family != Family::V4) return 0;
    return platform::bytes::ByteReader(value_->v4, 4).u32();
}

std::string IPAddress::toHostName() const {
    if (isUnspecified()) return {};
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (value_->family == Family::V4) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        std::memcpy(&s4->sin_addr, value_->v4, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        std::memcpy(&s6->sin6_addr, value_->v6, 16);
        s6->sin6_scope_id = value_->scope;
        len = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST] = {};
    // With flags 0 an address that has no name yields its numeric text instead of an error, so the
    // result is not necessarily a name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, 0) != 0)
        return {};
    return host;
}

std::u16string IPAddress::toWideHostName() const {
    std::string name = toHostName();
    std::u16string out;
    out.reserve(name.size());
    // The unsigned loop variable keeps byte 0xE9 as 0x00E9; a signed char would be sign-extended
    // to 0xFFE9.
    for (unsigned char c : name) out.push_back(static_cast<char16_t>(c));
    return out;
}

IPAddress::Family IPAddress::family() const { return value_->family; }
// Points into this object's value, so it must not be used after the object is assigned, set again
// or destroyed. For an IPv6 address these four bytes are zeros; check the family first.
const uint8_t* IPAddress::v4Bytes() const { return value_->v4; }
const uint8_t* IPAddress::v6Bytes() const { return value_->v6; }
uint32_t IPAddress::scopeId() const { return value_->scope; }

IPAddress IPAddress::fromV4Bytes(const uint8_t bytes[4]) {
    IPAddress a;
    a.value_->family = Family::V4;
    std::memcpy(a.value_->v4, bytes, 4);
    return a;
}

IPAddress IPAddress::fromV6Bytes(const uint8_t bytes[16], uint32_t scopeId) {
    IPAddress a;
    a.value_->family = Family::V6;
    std::memcpy(a.value_->v6, bytes, 16);
    a.value_->scope = scopeId;
    return a;
}

bool IPAddress::operator==(const IPAddress& other) const {
    if (!value_ || !other.value_) return value_ == other.value_;
    if (value_->family != other.value_->family) return false;
    if (value_->family == Family::V4) return std::memcmp(value_->v4, other.value_->v4, 4) == 0;
    return std::memcmp(value_->v6, other.value_->v6, 16) == 0 && value_->scope == other.value_->scope;
}

IPAddress resolveAnyAddress(std::string_view text) { return resolve(text, AF_UNSPEC); }
IPAddress resolveAnyAddress(std::u16string_view text) { return resolve(utf8OrThrow(text), AF_UNSPEC); }
IPAddress resolveHostAddress(std::string_view text) { return resolve(text, AF_INET); }
IPAddress resolveHostAddress(std::u16string_view text) { return resolve(utf8OrThrow(text), AF_INET); }
IPAddress resolveIpv6Address(std::string_view text) { return resolve(text, AF_INET6); }

}  // namespace quorvel::network

namespace quorvel::network {

// Shown to people as the rule, so it has to change together with the limits checked below.
const char* const kHostNameOrAddressRule =
    "an IPv4 or IPv6 address, or a host name of at most 253 characters: letters, digits, '-' and '_' in labels of "
    "1 to 63 characters between dots";

bool isHostNameOrAddress(std::string_view text) {
    // The extra character leaves room for the root dot, which is removed before the real limit of
    // 253 is checked.
    if (text.empty() || text.size() > 253 + 1) return false;
    const std::string s(text);
    in_addr v4{};
    in6_addr v6{};
    // inet_pton knows no scope suffix and '%' is no host name character, so "fe80::1%2" is refused
    // here although parseLiteral accepts it.
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1) return true;
    std::string_view name = text;
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified name's root
    if (name.empty() || name.size() > 253) return false;
    bool lastAllDigits = false;
    size_t start = 0;
    // The comparison includes the end so that an empty last label is seen: "a.." loses one dot,
    // and the remaining "a." then fails on the empty label at position 2.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        // Reset for each label, so after the loop it describes the last one only: "10.example"
        // passes.
        lastAllDigits = true;
        for (char c : label) {
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!digit && !letter && c != '-' && c != '_') return false;
            if (!digit) lastAllDigits = false;
        }
        start = end + 1;
    }
    // "300.1.2.3" or "10.1" is a mistyped address, not a name.
    return !lastAllDigits;
}

}  // namespace quorvel::network
