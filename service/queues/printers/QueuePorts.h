#pragma once
// The two kinds of local ports that queues print through: product ports on
// the product's port monitor "Quorvel", named by the queue id, and ports of
// the Standard TCP/IP monitor, named after the printer ("_1" to "_99"
// appended while a name is taken).
#include <cstdint>
#include <string>

#include "platform/spooler/SpoolerTypes.h"
#include "service/common/ServiceLog.h"

// The product's port monitor and the Standard TCP/IP monitor's transceiver.
inline constexpr char16_t kQuorvelMonitorName[] = u"Quorvel";
inline constexpr char16_t kTcpMonitorXcvName[] = u",XcvMonitor Standard TCP/IP Port";
// The registry key of the product monitor's ports (the port name follows).
inline constexpr char16_t kQuorvelPortsKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel\\Ports\\";
// The community written into ports; SNMP stays off on them.
inline constexpr char16_t kDefaultSnmpCommunity[] = u"public";

// AddPortEx on the spooler: nonzero on success.
int addPortExW(const std::u16string& serverName, uint32_t level, const platform::spooler::PortInfo& info,
               const std::u16string& monitorName);

// The five settings of a product port under kQuorvelPortsKey + port name
// (IPAddress, "SNMP Enabled", Version, "SNMP Community", HostName); an
// empty address is written as "127.0.0.1". Each write on its own; failures
// are ignored.
void writeQuorvelPortSettings(const std::u16string& portName, const std::u16string& address);

// Adds the product port of a queue and writes its settings. Afterwards the
// port name is the queue id, or "Quorvel" when the monitor refused the port.
void addQuorvelMonitorPort(std::u16string& portName, const std::string& queueIdUtf8, const std::u16string& address);

// Creates a Standard TCP/IP port named after the printer (or reconfigures
// an existing one that no printer uses); the port name then names it. False
// after 100 names failed, with the port name as it was.
bool createStandardTcpIpPort(const std::u16string& printerName, std::u16string& portName,
                             const std::u16string& address, uint32_t portNumber, const std::u16string& lprName,
                             const std::u16string& snmpCommunity, uint32_t snmpIndex);

// New settings for a port of the Standard TCP/IP monitor (other ports are
// left alone); a failure is written as "Failed to configure port" to `log`
// at error level.
void configureStandardTcpIpPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                                const std::u16string& lprName, const std::u16string& snmpCommunity,
                                uint32_t snmpIndex, client::ServiceLog& log = client::sharedEventLog());

// XcvData with a PORT_DATA_1 to the Standard TCP/IP monitor: protocol LPR
// with an lprname, else RAW; SNMP off. True when the monitor answered status
// 0. Texts that do not fit their fields (port name 63, address 48, community
// 32, lprname 32 characters) are refused with status ERROR_INVALID_PARAMETER;
// an address longer than 15 characters goes only into the host address
// field. When the monitor cannot be reached the status is the spooler's error.
bool xcvPortCommand(const std::u16string& command, const std::u16string& portName, const std::u16string& address,
                    uint32_t portNumber, const std::u16string& lprName, const std::u16string& snmpCommunity,
                    uint32_t snmpIndex, uint32_t& status);
bool xcvAddPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                const std::u16string& lprName, const std::u16string& snmpCommunity, uint32_t snmpIndex,
                uint32_t& status);
bool xcvConfigPort(const std::u16string& portName, const std::u16string& address, uint32_t portNumber,
                   const std::u16string& lprName, const std::u16string& snmpCommunity, uint32_t snmpIndex,
                   uint32_t& status);
