#pragma once
// One IPv4 or IPv6 address, parsed from text or resolved from a host name.
//
// On failure: parsing and reverse lookup report in the value (0.0.0.0, an
// empty name); resolve throws std::system_error with the resolver's code, and
// UTF-16 text that is not well formed throws std::range_error, as each
// declaration says.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::network {

class IPAddress {
public:
    enum class Family : uint8_t { V4, V6 };

    // 0.0.0.0
    IPAddress();
    // Construct and setFromString; never throws for an unresolvable name.
    explicit IPAddress(std::string_view text);
    // UTF-16 text, converted to UTF-8 first (invalid UTF-16: std::range_error).
    explicit IPAddress(std::u16string_view text);
    static IPAddress IPAddressFromString(std::string_view text) { return IPAddress(text); }
    static IPAddress IPAddressFromWideString(std::u16string_view text) { return IPAddress(text); }

    IPAddress(const IPAddress& other);
    IPAddress(IPAddress&& other) noexcept;
    IPAddress& operator=(const IPAddress& other);
    IPAddress& operator=(IPAddress&& other) noexcept;
    virtual ~IPAddress();

    // A literal that is not unspecified is kept; anything else is resolved as
    // an IPv4 host name. Blank text or a failed lookup leave 0.0.0.0.
    void setFromString(std::string_view text);
    void assign(std::string_view text) { setFromString(text); }

    std::string toString() const;
    std::u16string toWideString() const;
    bool isV4() const;
    bool isV6() const;
    bool isUnspecified() const;
    // IPv4: first octet in the most significant byte; 0 for IPv6.
    uint32_t toHostOrderUInt32() const;
    // IPv4: the octets in wire order read little-endian (10.1.2.3 -> 0x0302010A); 0 for IPv6.
    uint32_t toUInt32() const;
    // Reverse lookup; empty for an unspecified address or a failed lookup.
    std::string toHostName() const;
    // toHostName with each byte widened to one UTF-16 unit.
    std::u16string toWideHostName() const;

    // False only for a moved-from object.
    bool hasValue() const { return value_ != nullptr; }

    // Raw access for callers that build socket addresses.
    Family family() const;
    const uint8_t* v4Bytes() const;   // 4 bytes, network order
    const uint8_t* v6Bytes() const;   // 16 bytes
    uint32_t scopeId() const;

    static IPAddress fromV4Bytes(const uint8_t bytes[4]);
    static IPAddress fromV6Bytes(const uint8_t bytes[16], uint32_t scopeId = 0);

    bool operator==(const IPAddress& other) const;

private:
    struct Value;
    std::unique_ptr<Value> value_;
};

// First result of resolving `text` for TCP (any family / IPv4 / IPv6), with
// AI_ADDRCONFIG. Blank text gives 0.0.0.0 without a lookup. A failed lookup
// throws std::system_error carrying the Windows Sockets code (11001 host not
// found, 11002 try again, 11004 no data, ...).
IPAddress resolveAnyAddress(std::string_view text);
IPAddress resolveAnyAddress(std::u16string_view text);
IPAddress resolveHostAddress(std::string_view text);
IPAddress resolveHostAddress(std::u16string_view text);
IPAddress resolveIpv6Address(std::string_view text);

// True for an IPv4 or IPv6 address literal or a host name: labels of
// letters, digits, '-' and '_' (1 to 63 characters, no '-' at either end)
// separated by '.', at most 253 characters, the last label not all digits.
bool isHostNameOrAddress(std::string_view text);
// What isHostNameOrAddress accepts, in words for a message.
extern const char* const kHostNameOrAddressRule;

// The error category of the resolver's exceptions.
const std::error_category& resolverCategory();

}  // namespace quorvel::network
