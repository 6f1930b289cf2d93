#pragma once
// The records that the Standard TCP/IP port monitor takes and gives through
// XcvData, in their Windows byte layout (little-endian, written field by
// field): PORT_DATA_1 (964 bytes), CONFIG_INFO_DATA_1 (132 bytes) and
// DELETE_PORT_DATA_1 (236 bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::spooler {

// Character counts of the text fields, the terminating NUL included.
constexpr size_t MAX_PORTNAME_LEN = 64;
constexpr size_t MAX_NETWORKNAME_LEN = 49;
constexpr size_t MAX_SNMP_COMMUNITY_STR_LEN = 33;
constexpr size_t MAX_QUEUENAME_LEN = 33;
constexpr size_t MAX_IPADDR_STR_LEN = 16;

constexpr uint32_t PROTOCOL_RAWTCP_TYPE = 1;
constexpr uint32_t PROTOCOL_LPR_TYPE = 2;

struct PortData1 {
    static constexpr uint32_t kSize = 964;
    std::u16string sztPortName;        // at most 63 characters
    uint32_t dwVersion = 1;
    uint32_t dwProtocol = PROTOCOL_RAWTCP_TYPE;
    uint32_t cbSize = kSize;
    uint32_t dwReserved = 0;
    std::u16string sztHostAddress;     // at most 48
    std::u16string sztSNMPCommunity;   // at most 32
    uint32_t dwDoubleSpool = 0;
    std::u16string sztQueue;           // at most 32
    std::u16string sztIPAddress;       // at most 15
    uint32_t dwPortNumber = 0;
    uint32_t dwSNMPEnabled = 0;
    uint32_t dwSNMPDevIndex = 0;

    // True when every text fits its field (with its NUL).
    bool fits() const;
    // The 964 bytes; texts longer than their field are cut.
    std::vector<uint8_t> toBytes() const;
    // Reads the record; false when fewer than 964 bytes are given. Texts
    // end at their first NUL or at the end of their field.
    [[nodiscard]] static bool fromBytes(const uint8_t* data, size_t size, PortData1& out);
};

struct ConfigInfoData1 {
    static constexpr uint32_t kSize = 132;
    uint32_t dwVersion = 1;
    std::vector<uint8_t> toBytes() const;
    [[nodiscard]] static bool fromBytes(const uint8_t* data, size_t size, ConfigInfoData1& out);
};

struct DeletePortData1 {
    static constexpr uint32_t kSize = 236;
    std::u16string psztPortName;  // at most 63 characters
    uint32_t dwVersion = 1;
    std::vector<uint8_t> toBytes() const;
    [[nodiscard]] static bool fromBytes(const uint8_t* data, size_t size, DeletePortData1& out);
};

}  // namespace platform::spooler
