// Address texts from configuration and the server: any text gives an address
// (0.0.0.0 when it is none) or the resolver's documented exceptions, and an
// address that came out writes back to a text that parses to it again.
//
// Name lookups are held to numeric forms here (the resolver below adds
// AI_NUMERICHOST), so no input reaches DNS or /etc/hosts.
#include <dlfcn.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/src/network/IPAddress.h"
#include "fuzz/foundation/FuzzCheck.h"

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    addrinfo h = hints ? *hints : addrinfo{};
    h.ai_flags = (h.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
    return real(node, service, &h, res);
}

using quorvel::network::IPAddress;

namespace {

void checkWritesBack(const IPAddress& a) {
    if (a.isUnspecified()) return;
    const IPAddress again(a.toString());
    FUZZ_CHECK(again == a);
    FUZZ_CHECK(IPAddress(a.toWideString()) == a);
    if (a.isV4()) {
        FUZZ_CHECK(IPAddress::fromV4Bytes(a.v4Bytes()) == a);
        const uint32_t h = a.toHostOrderUInt32(), n = a.toUInt32();
        FUZZ_CHECK(h == __builtin_bswap32(n));
    } else {
        FUZZ_CHECK(IPAddress::fromV6Bytes(a.v6Bytes(), a.scopeId()) == a);
        FUZZ_CHECK(a.toUInt32() == 0);
    }
}

void checkResolver(IPAddress (*resolve)(std::string_view), std::string_view text) {
    try {
        checkWritesBack(resolve(text));
    } catch (const std::system_error& e) {
        FUZZ_CHECK(&e.code().category() == &quorvel::network::resolverCategory());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    IPAddress a(text);
    FUZZ_CHECK(a.hasValue());
    checkWritesBack(a);

    checkResolver(quorvel::network::resolveAnyAddress, text);
    checkResolver(quorvel::network::resolveHostAddress, text);
    checkResolver(quorvel::network::resolveIpv6Address, text);

    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    try {
        checkWritesBack(IPAddress(units));
    } catch (const std::range_error&) {
        // not UTF-16
    }
    return 0;
}
