// Product ports and Standard TCP/IP ports.
#include "service/queues/printers/QueuePorts.h"

#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/spooler/Spooler.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterUtils.h"

namespace sp = platform::spooler;

// Turns the spooler's convention round: ERROR_SUCCESS, which is 0, becomes 1, and any error code
// becomes 0. Callers must test for 1, not for 0.
int addPortExW(const std::u16string& serverName, uint32_t level, const sp::PortInfo& info,
               const std::u16string& monitorName) {
    return sp::addPortEx(serverName, level, info, monitorName) == sp::ERROR_SUCCESS ? 1 : 0;
}

void writeQuorvelPortSettings(const std::u16string& portName, const std::u16string& address) {
    // The constant ends with a backslash, so the port name directly forms the last key element.
    const std::u16string key = std::u16string(kQuorvelPortsKey) + portName;
    // The monitor normally keeps the key; make sure the settings have a place.
    if (regIsKeyNameElement(portName)) {
        // The key is created only for a name that regIsKeyNameElement accepts. The writes below
        // are tried in either case and do not depend on this call's result.
        RegKey created;
        regCreateKey(HKEY_LOCAL_MACHINE, key, platform::registry::KEY_ALL_ACCESS, created);
    }
    regWriteString(HKEY_LOCAL_MACHINE, key, u"IPAddress", address.empty() ? u"127.0.0.1" : address);
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"SNMP Enabled", 0);
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"Version", 1);
    regWriteString(HKEY_LOCAL_MACHINE, key, u"SNMP Community", kDefaultSnmpCommunity);
    regWriteString(HKEY_LOCAL_MACHINE, key, u"HostName", u"");
}

// `portName` is output only; what the caller passed in is overwritten before it is read.
void addQuorvelMonitorPort(std::u16string& portName, const std::string& queueIdUtf8, const std::u16string& address) {
    portName = platform::text::toUtf16(queueIdUtf8, platform::text::substitute);
    sp::PortInfo info;
    info.pName = portName;
    // An empty id is caught before the monitor is asked. On the fallback name the function returns
    // without writing settings, so this queue's address does not end up under the shared "Quorvel"
    // port.
    if (portName.empty() || addPortExW(u"", 1, info, kQuorvelMonitorName) != 1) {
        portName = u"Quorvel";
        return;
    }
    writeQuorvelPortSettings(portName, address);
}

// Shared body of xcvAddPort and xcvConfigPort, which differ only in the command text. All texts
// are checked before the monitor is contacted.
bool xcvPortCommand(const std::u16string& command, const std::u16string& portName, const std::u16string& address,
                    uint32_t portNumber, const std::u16string& lprName, const std::u16string& snmpCommunity,
                    uint32_t snmpIndex, uint32_t& status) {
    sp::PortData1 data;
    data.sztPortName = portName;
    data.dwVersion = 1;
    // The LPR queue name alone selects the protocol: "lp1" gives LPR, an empty name gives RAW. The
    // port number is passed through unchanged for both.
    data.dwProtocol = lprName.empty() ? sp::PROTOCOL_RAWTCP_TYPE : sp::PROTOCOL_LPR_TYPE;
    data.sztHostAddress = address;
    data.sztSNMPCommunity = snmpCommunity;
    data.dwDoubleSpool = 0;
    data.sztQueue = lprName;
    // A host name does not fit the address field; it travels in the host field alone.
    if (address.size() < sp::MAX_IPADDR_STR_LEN) data.sztIPAddress = address;
    data.dwPortNumber = portNumber;
    data.dwSNMPEnabled = 0;
    data.dwSNMPDevIndex = snmpIndex;
    // Refusing here keeps an over-long text from being cut into a different name or address on its
    // way into the fixed-size fields.
    if (!data.fits()) {
        status = sp::ERROR_INVALID_PARAMETER;
        return false;
    }
    // Commands that change ports need administrative access to the monitor, so the handle asks for
    // it explicitly instead of relying on default rights.
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::SERVER_ACCESS_ADMINISTER;
    sp::ScopedPrinter h;
    if (sp::openPrinter(kTcpMonitorXcvName, h.put(), &defaults) != sp::ERROR_SUCCESS) return false;
    const std::vector<uint8_t> bytes = data.toBytes();
    uint32_t needed = 0, answer = 0;
    // Two results come back: `rc` tells whether the call got through, `answer` what the monitor
    // said. With `rc` 0 and `answer` ERROR_ALREADY_EXISTS, the status is ERROR_ALREADY_EXISTS,
    // which createStandardTcpIpPort looks for.
    const uint32_t rc =
        sp::xcvData(h.get(), command, bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &answer);
    // Without an answer from the monitor its status would be whatever was there before.
    status = rc == sp::ERROR_SUCCESS ? answer : rc;
    return status == 0;
}

// Asks for a new port; a name already taken shows up in `status`, not only as false.
bool xcvAddPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                const std::u16string& lprName, const std::u16string& snmpCommunity, uint32_t snmpIndex,
                uint32_t& status) {
    return xcvPortCommand(u"AddPort", portName, address, portNumber, lprName, snmpCommunity, snmpIndex, status);
}

// Changes a port that exists. The full set of settings is sent, so values the caller wants to keep
// must be passed again.
bool xcvConfigPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                   const std::u16string& lprName, const std::u16string& snmpCommunity, uint32_t snmpIndex,
                   uint32_t& status) {
    return xcvPortCommand(u"ConfigPort", portName, address, portNumber, lprName, snmpCommunity, snmpIndex, status);
}

// `printerName` and `portName` must be different strings, because `portName` is overwritten in
// each round while `printerName` remains the base of the next name.
bool createStandardTcpIpPort(const std::u16string& printerName, std::u16string& portName,
                             const std::u16string& address, uint32_t portNumber, const std::u16string& lprName,
                             const std::u16string& snmpCommunity, uint32_t snmpIndex) {
    const std::u16string given = portName;
    // For a printer "Office" the names tried are "Office", "Office_1" and so on to "Office_99".
    // Any failure moves on to the next name, not only a name that is taken. A taken port is reused
    // only when isPortInUse gives exactly 0; its -1, for printers that cannot be listed, rules the
    // takeover out.
    for (uint32_t counter = 0; counter < 100; ++counter) {
        portName = counter == 0 ? printerName
                                : printerName + u"_" +
                                      platform::text::toUtf16(std::to_string(counter), platform::text::substitute);
        // Starts at 0 for each name, so an ERROR_ALREADY_EXISTS from the previous name cannot lead
        // to a takeover of this one.
        uint32_t status = 0;
        if (xcvAddPort(portName, address, portNumber, lprName, snmpCommunity, snmpIndex, status) && status == 0)
            return true;
        // An existing port that no printer uses is taken over with the new settings.
        if (status == sp::ERROR_ALREADY_EXISTS && isPortInUse(portName) == 0 &&
            xcvConfigPort(portName, address, portNumber, lprName, snmpCommunity, snmpIndex, status))
            return true;
    }
    // Undoes the last name tried, so the caller is not left with a port name that was never set
    // up.
    portName = given;
    return false;
}

void configureStandardTcpIpPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                                const std::u16string& lprName, const std::u16string& snmpCommunity,
                                uint32_t snmpIndex, client::ServiceLog& log) {
    // Ports of other monitors do not understand this command, so they are passed over without a
    // log entry.
    if (!isTcpMonitorPort(portName)) return;
    uint32_t status = 0;
    // Nothing is returned to the caller; the log entry with the status is the only trace of a
    // failure.
    if (!xcvConfigPort(portName, address, portNumber, lprName, snmpCommunity, snmpIndex, status))
        log.writeEventLog("Failed to configure port", status, client::kServiceLogError);
}
