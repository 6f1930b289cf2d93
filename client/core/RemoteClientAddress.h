#pragma once
// The address of the session's remote (thin) client, as dotted IPv4 text;
// empty for a local session, a client reached over IPv6, or an address that
// cannot be read.
//
// Two session services are asked, each for a 24-byte client-address record
// (u32 family, 20-byte address; for AF_INET (2) the IPv4 address is in
// bytes 2 to 5 of the address array):
// - the Citrix client library, "libwfapi.so" in the install folder, loaded
//   on first use by its full path (WFQuerySessionInformationW and
//   WFFreeMemory, C linkage, signatures below); without it, nothing;
// - the remote session's own client address (platform/session: logind's
//   REMOTE_HOST, SSH_CLIENT), as the Terminal Services query gives it.
// Failures are written to the event log as the tray program's entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace quorvel::tray {

// The Citrix library's entry points: the current server is null, the
// current session 0xFFFFFFFF, the client address class 14. The query gives
// 1 on success and a buffer that WFFreeMemory releases.
using WfQuerySessionInformationFn = int32_t (*)(void* server, uint32_t sessionId, int32_t infoClass,
                                                char16_t** buffer, uint32_t* bytesReturned);
using WfFreeMemoryFn = void (*)(void* memory);
inline constexpr char kWfapiLibraryName[] = "libwfapi.so";

class RemoteServiceManager {
public:
    // The Terminal Services query of the current session's client address:
    // the record, or false with the error number.
    using WtsQuery = std::function<bool(std::vector<uint8_t>& record, uint32_t& error)>;

    RemoteServiceManager(std::filesystem::path wfapiLibrary, WtsQuery wtsQuery);

    // The Citrix address first, else the Terminal Services address.
    std::string getRemoteClientAddress();
    // The library and its two entry points are looked up once; a failed
    // lookup is not tried again.
    std::string getClientAddressFromWf();
    std::string getClientAddressFromWts();

private:
    std::filesystem::path wfapiLibrary_;
    WtsQuery wtsQuery_;
    platform::process::Module wfapi_;
    bool libraryTried_ = false;
    bool queryTried_ = false;
    bool freeTried_ = false;
    WfQuerySessionInformationFn query_ = nullptr;
    WfFreeMemoryFn free_ = nullptr;
};

// The process's manager: the library from the install folder and the
// session layer's client address. Used by the tray pipe's thread only.
std::string getRemoteClientAddress();

// The record of the current session's remote client from the session layer:
// AF_INET for an IPv4 client, AF_INET6 (23) for IPv6, 0 for a local session
// or a client known only by name.
bool sessionClientAddressRecord(std::vector<uint8_t>& record, uint32_t& error);
// A client address text as that record.
std::vector<uint8_t> clientAddressRecord(const std::string& host);

// The record as dotted IPv4 text (the record must be 24 bytes).
std::string clientAddressRecordToText(const uint8_t* record, size_t size);
// A host text as dotted IPv4 when it is an IPv4 address; empty otherwise.
std::string ipv4Text(const std::string& host);

}  // namespace quorvel::tray
