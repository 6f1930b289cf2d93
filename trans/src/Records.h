#pragma once
// Records exchanged through the request object: received requests, replies,
// print orders and the lists that multi-batch commands send.
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/src/network/IPAddress.h"

namespace trans {

// A received print request (command 1); fields numbered as on the wire.
struct PrintRequestRecord {
    std::u16string userName;           // 1
    std::u16string domain;             // 2
    std::u16string documentName;       // 3
    std::string queueName;             // 4
    std::string clientIdentifier;      // 5
    std::string driverPackageId;       // 6
    std::string configurationId;       // 7
    std::string spareText1;            // 8
    std::string spareText2;            // 9
    int16_t clientMode = 0;            // 10
    uint32_t osMajor = 0;              // 11
    uint32_t osMinor = 0;              // 12
    uint16_t servicePackMajor = 0;     // 13
    uint16_t servicePackMinor = 0;     // 14
    uint16_t processorArchitecture = 0;  // 15
    std::u16string localeName;         // 16
    uint32_t jobValue1 = 0;            // 17
    uint32_t jobValue2 = 0;            // 18
    uint32_t jobValue3 = 0;            // 19
    std::string jobText;               // 20
    bool reserved = false;             // 21
    std::u16string queueModel;         // 22
    std::u16string machineName;        // 23
    std::u16string notifyName;         // 24
    uint8_t osProductType = 0;         // 25
    uint8_t requestKind = 0;           // 26
    std::string extraText;             // 27
    bool flag = false;                 // 28
    uint32_t extraNumber = 0;          // 29
    std::u16string extraWideText;      // 30
    int extraValue1 = 0;               // 31
    uint16_t extraValue2 = 0;          // 32
    uint16_t extraValue3 = 0;          // 33
    bool guestPrintRequested = false;  // 34
    uint16_t requestVersion = 0;
};

// A received session request (command 27).
struct SessionRequestRecord {
    std::u16string userName;
    std::u16string domain;
    std::u16string localeName;
    std::u16string localeSetting;
    uint32_t sessionId = 0;
    uint32_t logonIdLow = 0;
    uint32_t logonIdHigh = 0;
    std::string lastBootTime;
    bool kerberosCheck = false;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    std::string localeNameNarrow;
    std::string clientVersion;
    std::optional<std::string> clientUniqueId;
    quorvel::network::IPAddress clientAddress;
};

// The answer to a print request.
struct PrintRequestReply {
    std::string replyText;
    uint16_t resultCode = 0;
};

// The out-values of the spool-done reply (command 2 version 6).
struct SpoolDoneReply {
    uint16_t resultCode = 0;
    std::string replyText1;
    uint32_t number1 = 0;
    std::string replyText2;
    std::u16string wideText1;
    uint32_t number2 = 0;
    uint32_t number3 = 0;
    uint32_t number4 = 0;
    std::u16string wideText2;
};

// One job of the redundancy synchronisation (command 14), in wire order.
struct SyncJobRecord {
    std::u16string userName;
    std::u16string domain;
    std::u16string documentName;
    std::string clientIdentifier;
    std::string queueName;
    std::string driverPackageId;
    std::string configurationId;
    int16_t clientMode = 0;
    int32_t osMajor = 0;
    int32_t osMinor = 0;
    int16_t servicePackMajor = 0;
    int16_t servicePackMinor = 0;
    int16_t processorArchitecture = 0;
    std::u16string localeName;
    std::string jobReference;
    uint16_t totalPages = 0;
    uint32_t jobSize = 0;
    uint16_t paperSize = 0;
    uint8_t duplex = 0;
    uint8_t colour = 0;
    uint32_t spareNumber = 0;
    uint32_t firstJobTime = 0;
    uint32_t secondJobTime = 0;
    uint8_t osProductType = 0;
    int8_t jobFlag = 0;
    std::string jobText;
};

// The workstation fields of the inventory (command 15).
struct InventoryRecord {
    std::u16string userName;
    std::u16string domain;
    uint16_t clientMode = 0;  // kept, not sent
    std::u16string localeName;
    std::u16string computerName;
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;
    uint8_t osProductType = 0;
};

// One printer of the inventory (command 15).
struct InventoryPrinterEntry {
    std::string entryText;
    std::u16string printerName;
    std::u16string shareName;
    std::u16string serverName;
    std::u16string driverName;
    std::u16string location;
    std::u16string comment;
    std::u16string portMonitor;
    std::u16string portName;
    std::u16string address;
    std::string resolvedAddress;
    std::u16string lprQueue;
    uint16_t portNumber = 0;
    std::u16string snmpCommunity;
    uint8_t snmpIndex = 0;
};

}  // namespace trans

using trans::PrintRequestRecord;
using trans::PrintRequestReply;
using trans::SessionRequestRecord;
