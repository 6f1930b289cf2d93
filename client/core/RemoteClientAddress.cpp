/*
 * Finds the remote client's IPv4 address by asking the Citrix library first and the session layer
 * second. Both sources deliver the same fixed-size binary record, which one routine turns into
 * text. An empty string stands for every kind of failure as well as for a client without an IPv4
 * address, so the first source falling short simply leads to the second. The library handle and
 * function pointers live in the manager and are kept between calls.
 */
#include "client/core/RemoteClientAddress.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "foundation/src/logging/EventLog.h"
#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/paths/Paths.h"
#include "platform/session/Session.h"

namespace quorvel::tray {

namespace {

constexpr char kSourceFile[] = "RemoteClientAddress.cpp";
constexpr uint32_t kClientAddressRecordBytes = 24;
constexpr uint32_t kCurrentSession = 0xFFFFFFFFu;
constexpr int32_t kClientAddressClass = 14;
constexpr uint32_t kAfInet = 2;
constexpr uint32_t kAfInet6 = 23;

void warning(const char* function, int line, const std::string& message) {
    logging::logToEventLog(1, kSourceFile, function, line, message);
}
void error(const char* function, int line, const std::string& message) {
    logging::logToEventLog(2, kSourceFile, function, line, message);
}

// The record's IPv4 address as text; empty for other families.
std::string toString(const uint8_t* record) {
    const uint32_t family = platform::bytes::ByteReader(record, 4).u32();
    if (family != kAfInet) return {};
    // The four address bytes are at record offsets 6 to 9, already in the network order that
    // inet_ntop expects. Callers check the record size first, as this function has no length to
    // test.
    in_addr address{};
    std::memcpy(&address, record + 4 + 2, 4);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) {
        error("toString", __LINE__, "inet_ntoa failed: " + std::to_string(errno));
        return {};
    }
    return text;
}

}  // namespace

std::string clientAddressRecordToText(const uint8_t* record, size_t size) {
    if (!record || size != kClientAddressRecordBytes) return {};
    return toString(record);
}

// Parsing and printing again gives the plain dotted form; names and IPv6 texts fail to parse and
// give an empty string.
std::string ipv4Text(const std::string& host) {
    in_addr address{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &address) != 1) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return {};
    return text;
}

std::vector<uint8_t> clientAddressRecord(const std::string& host) {
    std::vector<uint8_t> record(kClientAddressRecordBytes, 0);
    // An IPv4-mapped IPv6 text names an IPv4 client.
    const std::string v4 = host.rfind("::ffff:", 0) == 0 ? host.substr(7) : host;
    in_addr a4{};
    in6_addr a6{};
    if (!v4.empty() && ::inet_pton(AF_INET, v4.c_str(), &a4) == 1) {
        record[0] = kAfInet;
        std::memcpy(record.data() + 4 + 2, &a4, 4);
    } else if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        record[0] = kAfInet6;
        // Sixteen bytes from offset 6 end at offset 21, inside the record.
        std::memcpy(record.data() + 4 + 2, &a6, 16);
    }
    return record;
}

// Reports success even without a remote client and leaves the error number alone; the zero record
// then becomes an empty address without an event log entry.
bool sessionClientAddressRecord(std::vector<uint8_t>& record, uint32_t&) {
    record = clientAddressRecord(platform::session::remoteClientAddress(platform::session::currentSessionId()));
    return true;
}

RemoteServiceManager::RemoteServiceManager(std::filesystem::path wfapiLibrary, WtsQuery wtsQuery)
    : wfapiLibrary_(std::move(wfapiLibrary)), wtsQuery_(std::move(wtsQuery)) {}

std::string RemoteServiceManager::getRemoteClientAddress() {
    std::string address = getClientAddressFromWf();
    if (!address.empty()) return address;
    return getClientAddressFromWts();
}

std::string RemoteServiceManager::getClientAddressFromWf() {
    if (!libraryTried_) {
        // Set before the attempt, like the two flags below, so that a failure is remembered too
        // and its warning is not repeated on each call.
        libraryTried_ = true;
        (void)platform::process::Module::load(wfapiLibrary_, wfapi_);
    }
    if (!wfapi_.loaded()) return {};
    if (!queryTried_) {
        queryTried_ = true;
        query_ = wfapi_.function<WfQuerySessionInformationFn>("WFQuerySessionInformationW");
        if (!query_) warning("getClientAddressFromWf", __LINE__, "Could not load WFQuerySessionInformationW");
    }
    if (!query_) return {};
    if (!freeTried_) {
        freeTried_ = true;
        free_ = wfapi_.function<WfFreeMemoryFn>("WFFreeMemory");
        if (!free_) warning("getClientAddressFromWf", __LINE__, "Could not load WFFreeMemory");
    }
    // Without the release function the query is not made at all, since its buffer could never be
    // given back.
    if (!free_) return {};

    char16_t* buffer = nullptr;
    uint32_t bytes = 0;
    const int32_t result = query_(nullptr, kCurrentSession, kClientAddressClass, &buffer, &bytes);
    std::string address;
    if (result == 1 && buffer) {
        // The buffer is typed as text but holds the binary record, so its size is verified before
        // any byte is read.
        if (bytes != kClientAddressRecordBytes)
            error("getClientAddressFromWf", __LINE__, "bytesReturned != WF_CLIENT_ADDRESS");
        else
            address = toString(reinterpret_cast<const uint8_t*>(buffer));
    }
    // Released whatever the result or size was; the address has already been copied into a string.
    if (buffer) free_(buffer);
    return address;
}

std::string RemoteServiceManager::getClientAddressFromWts() {
    std::vector<uint8_t> record;
    uint32_t code = 0;
    // Calling an empty std::function would throw, so a manager built without a query takes the
    // failure path, with code 0 in the message.
    if (!wtsQuery_ || !wtsQuery_(record, code)) {
        error("getClientAddressFromWts", __LINE__, "WTSQuerySessionInformation failed: " + std::to_string(code));
        return {};
    }
    if (record.size() != kClientAddressRecordBytes) {
        error("getClientAddressFromWts", __LINE__, "bytesReturned != WTS_CLIENT_ADDRESS");
        return {};
    }
    return toString(record.data());
}

std::string getRemoteClientAddress() {
    // Built on the first call and kept for the process, so the library lookup happens once. The
    // manager's flags have no lock of their own.
    static RemoteServiceManager manager(platform::paths::installDir() / kWfapiLibraryName,
                                        sessionClientAddressRecord);
    return manager.getRemoteClientAddress();
}

}  // namespace quorvel::tray
