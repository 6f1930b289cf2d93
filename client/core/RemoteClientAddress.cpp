#include "client/core/RemoteClientAddress.h"

#include <arpa/inet.h>

#include "platform/session/Session.h"

namespace quorvel::tray {

std::string clientAddressRecordToText(const uint8_t* record, size_t size) {
    if (!record || size != 24) return {};
    const uint32_t family = record[0] | (record[1] << 8) | (record[2] << 16) | (uint32_t(record[3]) << 24);
    if (family != 2) return {};
    const uint8_t* a = record + 4 + 2;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

std::string ipv4Text(const std::string& host) {
    in_addr address{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &address) != 1) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return {};
    return text;
}

std::string getClientAddressFromWf() { return {}; }

std::string getClientAddressFromWts() {
    const std::string host = platform::session::remoteClientAddress(platform::session::currentSessionId());
    // An IPv4-mapped IPv6 text names an IPv4 client.
    if (host.rfind("::ffff:", 0) == 0) return ipv4Text(host.substr(7));
    return ipv4Text(host);
}

std::string getRemoteClientAddress() {
    std::string address = getClientAddressFromWf();
    if (!address.empty()) return address;
    return getClientAddressFromWts();
}

}  // namespace quorvel::tray
