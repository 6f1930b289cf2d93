#pragma once
// Records exchanged through the request object: received requests, replies,
// print orders and the lists that multi-batch commands send.
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/src/network/IPAddress.h"

namespace trans {

// A received print request (command 1); fields numbered as on the wire, with
// what the service sends in those not named by their meaning.
struct PrintRequestRecord {
    std::u16string userName;           // 1
    std::u16string domain;             // 2
    std::u16string documentName;       // 3
    std::string queueName;             // 4
    std::string clientIdentifier;      // 5
    std::string driverPackageId;       // 6
    std::string configurationId;       // 7
    std::string spareText1;            // 8, empty
    std::string spareText2;            // 9, empty
    int16_t clientMode = 0;            // 10
    uint32_t osMajor = 0;              // 11
    uint32_t osMinor = 0;              // 12
    uint16_t servicePackMajor = 0;     // 13
    uint16_t servicePackMinor = 0;     // 14
    uint16_t processorArchitecture = 0;  // 15
    std::u16string localeName;         // 16
    uint32_t jobValue1 = 0;            // 17, session id of the job's user
    uint32_t jobValue2 = 0;            // 18, logon id, low part
    uint32_t jobValue3 = 0;            // 19, logon id, high part
    std::string jobText;               // 20
    bool reserved = false;             // 21
    std::u16string queueModel;         // 22
    std::u16string machineName;        // 23
    std::u16string notifyName;         // 24
    uint8_t osProductType = 0;         // 25
    uint8_t requestKind = 0;           // 26, job kind
    std::string extraText;             // 27-30: narrow text, flag, number and wide
    bool flag = false;                 // 28     text of a PrintJobFromDll request;
    uint32_t extraNumber = 0;          // 29     else empty, false, 0, empty
    std::u16string extraWideText;      // 30
    int extraValue1 = 0;               // 31, 0
    uint16_t extraValue2 = 0;          // 32, 2
    uint16_t extraValue3 = 0;          // 33, 0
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

// The out-values of the spool-done reply (command 2 version 6), in wire
// order, with what the service prints the job to.
struct SpoolDoneReply {
    uint16_t resultCode = 0;
    std::string replyText1;    // printer address
    uint32_t number1 = 0;      // printer port
    std::string replyText2;    // LPR queue name
    std::u16string wideText1;  // SNMP community
    uint32_t number2 = 0;      // SNMP device index
    uint32_t number3 = 0;      // network print protocol
    uint32_t number4 = 0;      // secure method
    std::u16string wideText2;  // printer URI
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


// One printed job of a printer connection, reported with command 53; fields
// in wire order.
struct PrintJobData {
    uint32_t reportFlag = 0;  // 0 or 1
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;
    uint16_t color = 0;
    uint16_t copies = 0;
    uint16_t duplex = 0;
    uint16_t paperSize = 0;
    std::u16string printerName;
    uint16_t totalPages = 0;
    std::u16string userName;
    std::u16string domain;
    std::u16string document;
    std::u16string driverName;
    std::u16string machineName;
    std::u16string notifyName;
    std::u16string shareName;
    std::u16string serverName;
    std::u16string location;
    std::u16string comment;
    std::u16string portMonitor;
    std::u16string portName;
    std::u16string address;
    std::u16string resolvedAddress;
    std::u16string lprQueue;
    uint16_t portNumber = 0;
    std::u16string snmpCommunity;
    uint8_t snmpIndex = 0;
    uint8_t productType = 0;
    uint32_t jobSize = 0;
    std::string extraText;  // not sent
};

// A printer-driver package to upload with command 7.
struct DriverPackageUpload {
    std::u16string packageFile;  // sent after the messages under its last path element
    std::u16string text1;
    std::u16string text2;
    std::u16string text3;
    std::u16string text4;
    uint32_t value1 = 0;  // sent as its low 16 bits
    uint16_t value2 = 0;
    uint16_t value3 = 0;
    std::vector<std::pair<std::u16string, std::u16string>> files;
};

// One row of the billing-code reply (command 49); fields in declaration
// order, wire order: firstText, secondText, number, thirdText, fourthText, kind.
struct BillingCodeEntry {
    int32_t kind = 0;  // u16 on the wire, sign-extended; -1 a group, 1 a code the user may use
    uint32_t number = 0;        // node id, to ask for the node's children
    std::u16string firstText;   // the billing code
    std::u16string thirdText;   // the code's or group's display name
    std::u16string secondText;  // kept, never shown
    std::u16string fourthText;  // kept, never shown
};

// One row of the reply of command 16.
struct Command16Row {
    std::u16string text;
    uint32_t number1 = 0;
    uint32_t number2 = 0;
};

// One counter entry of commands 40 and 41 and of the device-check answer.
struct CounterEntry {
    std::string name;          // the counter's SNMP OID
    uint16_t firstValue = 0;   // the server's id of the counter
    uint16_t secondValue = 0;  // the counter's value (or its change while the job printed)
};

// The printer-installation data after an accepted command 8; fields named by
// the position of the parameter of getPrinterInstallInfo that receives them,
// with what the queue installation makes of each.
struct PrinterInstallInfo {
    std::u16string wide1;     // printer (queue) name
    std::u16string wide2;     // location
    std::u16string wide3;     // comment
    std::string text4;        // queue id
    std::u16string wide5;     // printer model
    std::string text6;        // report id
    std::string text7;        // server UUID
    std::string text8;        // printer address
    std::string text9;        // LPR queue name
    uint32_t number10 = 0;    // printer port
    int value11 = 0;          // follow-print flag; u8 on the wire
    std::u16string wide12;    // SNMP community
    uint32_t number13 = 0;    // SNMP device index
    uint32_t number14 = 0;    // network print protocol
    uint32_t number15 = 0;    // secure method
    std::u16string wide16;    // printer URI
};

// The driver description that follows the installation data; text and
// value fields named by the parameter of receivePrinterDriver, with what the
// queue installation makes of each.
struct PrinterDriverDescription {
    std::string text1;            // driver package
    std::string text4;            // configuration id
    uint16_t value7 = 0;          // install method
    uint16_t value8 = 0;          // print UI flag
    uint32_t rawBlockLength = 0;  // 0: no raw block follows the file
    std::u16string fileName;      // empty: no driver file
    uint8_t fileFollows = 0;
    uint16_t value9 = 0;          // configuration format (low byte)
    uint16_t value10 = 0;         // not used
    uint16_t value11 = 0;         // driver major version (low byte)
    uint16_t value12 = 0;         // not used
};

// The queue-installation request (command 8), in wire order; the texts and
// values as the queue installation sends them.
struct QueueInstallRequest {
    std::u16string text;        // printer name when no queue id is given, else empty
    std::string queueIdentifier;
    int16_t clientMode = 0;
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;
    std::u16string localeName;
    uint8_t osProductType = 0;  // from version 4
    std::string text2;          // from version 9; empty
    int16_t value1 = 0;         // values from version 10: 0, 2, 0
    int16_t value2 = 0;
    int16_t value3 = 0;
};

// The hooked-queue announcement (command 13), in wire order, with what the
// service sends in each field.
struct HookedQueueRequest {
    std::string text1;  // empty
    std::u16string computerName;
    std::u16string text3;  // domain
    std::u16string text4;  // user
    std::u16string text5;  // printer name
    std::u16string text6;  // driver name
    std::string text7;     // empty
    std::u16string text8;  // port name
    std::string text9;     // version 2; empty
    int8_t value = 0;      // version 2; first-print flag
};

// The removed-queue announcement (command 22), in wire order, with what the
// service sends in each field.
struct RemovedQueueRequest {
    int16_t value = 0;     // 0 the queue was deleted, 1 unhooked
    std::string text1;     // queue UUID
    std::string text2;     // empty
    std::u16string text3;  // computer name
    std::u16string text4;  // user
    std::u16string text5;  // domain
};

// The migration request (command 20), in wire order.
struct MigrationRequest {
    std::u16string computerName;
    std::u16string userName;
    std::u16string domain;
    std::u16string localeName;
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t processorArchitecture = 0;
    int16_t clientMode = 0;
    InventoryPrinterEntry printer;
    uint8_t osProductType = 0;  // version 2
};

// The record of command 10 that precedes its raw block, in wire order.
struct Command10Request {
    int32_t number1 = 0;
    int32_t number2 = 0;
    std::u16string text1;
    std::u16string text2;
    std::u16string text3;
    std::u16string text4;
    std::string text5;
    std::u16string text6;
    int32_t number3 = 0;
    int32_t number4 = 0;
    uint16_t number5 = 0;
    std::u16string text7;
    int32_t dataLength = 0;
    int16_t number6 = 0;  // version 9 and later on the server side
};

// The printer search request (command 17), in wire order; the search
// program sends textA, textB, valueC and commentFilter empty or 0.
struct SearchPrinterRequest {
    std::u16string textA;
    std::u16string textB;
    int32_t valueC = 0;
    uint32_t locationId = 0;  // chosen region or location; 0 none
    std::u16string nameFilter;
    std::u16string locationFilter;
    std::u16string commentFilter;
    std::u16string modelFilter;
    int16_t number = 0;     // carried from the last result row
    uint8_t duplex = 0;     // 2 duplex wanted, else 0
    uint8_t colour = 0;     // 2 colour wanted, else 0
    uint8_t thirdFlag = 0;  // carried from the last result row
    uint8_t fourthFlag = 0;  // always 0 from the workstation
    uint8_t fifthFlag = 0;  // 1 from the search program
    uint8_t sixthFlag = 1;  // version 10 and later
};

}  // namespace trans

using trans::DriverPackageUpload;
using trans::PrintJobData;
using trans::PrintRequestRecord;
using trans::PrintRequestReply;
using trans::SessionRequestRecord;
