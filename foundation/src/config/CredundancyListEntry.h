#pragma once
// One printer of a follow-print queue's candidate list.
//
// On failure: a plain record; nothing here fails.
#include <cstdint>
#include <string>

namespace client {

class CredundancyListEntry {
public:
    std::u16string printerName;      // 1
    std::u16string printerLocation;  // 2
    std::u16string printerModel;     // 3
    std::string printerId;           // 4 (UTF-8)
    std::string queueId;             // 5 (UTF-8)
    std::u16string printerIp;        // 6
    std::u16string printerLPRPort;   // 7
    uint16_t printerNetPort = 0;     // 8
    std::u16string wideText9;        // 9, not stored in the registry
    std::u16string wideText10;       // 10, not stored in the registry
    uint32_t sessionId = 0;          // 11, the terminal session the entry is meant for
    std::string narrowText12;        // 12, not stored in the registry
    std::u16string printerComment;   // 13
    uint32_t NetworkPrintProtocol = 0;  // 14
    uint32_t SecureMethod = 0;          // 15
    std::u16string Uri;                 // 16

    bool operator==(const CredundancyListEntry&) const = default;
};

}  // namespace client
