#pragma once
// The address of the session's remote (thin) client, as dotted IPv4 text;
// empty for a local session, a client reached over IPv6, or an address that
// cannot be read.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::tray {

// The Citrix client address (no Citrix layer here: always empty), else the
// remote session's client address.
std::string getRemoteClientAddress();
std::string getClientAddressFromWf();
std::string getClientAddressFromWts();

// The 24-byte client-address record: u32 family, 20-byte address; for
// AF_INET (2) the IPv4 address is in bytes 2 to 5 of the address array.
std::string clientAddressRecordToText(const uint8_t* record, size_t size);
// A host text as dotted IPv4 when it is an IPv4 address; empty otherwise.
std::string ipv4Text(const std::string& host);

}  // namespace quorvel::tray
