#pragma once
// The printer inventory: a snapshot of one printer the spooler knows
// (names, driver, location, comment, port and, for network ports, the
// device's address, LPR queue and SNMP settings), its default device
// settings and its queued jobs; and the list of the printers that pass a
// selection.
//
// On failure: the snapshot's constructor throws PrinterNotFoundException (a
// std::exception); every other operation reports false or leaves its output
// empty.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"

class PrinterNotFoundException : public std::exception {
public:
    explicit PrinterNotFoundException(std::u16string message);
    const char* what() const noexcept override;
    const std::u16string& message() const { return message_; }

private:
    std::u16string message_;
    std::string utf8_;
};

class CPrinterInventory {
public:
    // Takes the snapshot; throws PrinterNotFoundException ("Error : Printer
    // Not Found!") when the printer cannot be opened or read.
    explicit CPrinterInventory(const std::u16string& printerName);
    virtual ~CPrinterInventory();

    std::u16string getPrinterName() const { return printerName_; }
    std::u16string getDriverName() const { return driverName_; }
    std::u16string getServerName() const { return serverName_; }
    std::u16string getShareName() const { return shareName_; }
    std::u16string getPortName() const { return portName_; }
    std::u16string getLocation() const { return location_; }
    std::u16string getComment() const { return comment_; }
    std::u16string getPrintProcessor() const { return printProcessor_; }
    std::u16string getDriverPath() const { return driverPath_; }
    std::u16string getDataFile() const { return dataFile_; }
    std::u16string getConfigFile() const { return configFile_; }
    std::u16string getHelpFile() const { return helpFile_; }
    std::u16string getEnvironment() const { return environment_; }
    std::u16string getDriverMonitorName() const { return driverMonitorName_; }
    std::u16string getDefaultDataType() const { return defaultDataType_; }
    std::u16string getPortMonitor() const { return portMonitor_; }
    std::u16string getHostName() const { return hostName_; }
    std::u16string getIpAddress() const { return ipAddress_; }
    std::u16string getLprQueue() const { return lprQueue_; }
    std::u16string getSnmpCommunity() const { return snmpCommunity_; }
    uint32_t getPortNumber() const { return portNumber_; }
    uint32_t getSnmpIndex() const { return snmpIndex_; }
    uint32_t getJobCount() const { return jobCount_; }
    uint32_t getAveragePpm() const { return averagePpm_; }

    // The printer's default device settings as texts; false when the printer
    // or its DEVMODE cannot be read. Values the DEVMODE does not set leave
    // their outputs as they were.
    bool getDeviceSettings(std::u16string& colour, std::u16string& orientation, std::u16string& duplex,
                           std::u16string& collate, uint16_t& copies, uint32_t& paperSize);

    // A one-pass walk over the printer's queued jobs; false when they cannot
    // be read.
    bool loadJobs();
    bool nextJob(uint32_t& jobId, std::u16string& document, std::u16string& userName, uint32_t& totalPages,
                 uint32_t& pagesPrinted, uint32_t& paperSize, std::u16string& duplex, std::u16string& colour,
                 std::u16string& status, std::u16string& submitted);

    // The next pair of the two parallel text lists (which the inventory
    // itself never fills).
    bool nextPair(std::u16string& first, std::u16string& second);

private:
    bool readXcvPortConfig(const std::u16string& serverName, const std::u16string& portName);
    void readHpPortConfig(const std::u16string& portName);

    std::u16string printerName_, driverName_, serverName_, shareName_, location_, comment_, portName_,
        printProcessor_;
    uint32_t averagePpm_ = 0, jobCount_ = 0;
    std::u16string environment_, driverPath_, dataFile_, configFile_, helpFile_, driverMonitorName_,
        defaultDataType_;
    std::u16string portMonitor_, hostName_, ipAddress_, lprQueue_, snmpCommunity_;
    uint32_t portNumber_ = 0, snmpIndex_ = 0;

    std::vector<platform::spooler::JobInfo> jobs_;
    size_t jobCursor_ = 0;
    std::vector<std::u16string> pairFirst_, pairSecond_;
    size_t pairCursor_ = 0;
};

// Owns its inventories.
class CPrinterInventoryList {
public:
    CPrinterInventoryList() = default;
    ~CPrinterInventoryList() { clear(); }
    CPrinterInventoryList(const CPrinterInventoryList&) = delete;
    CPrinterInventoryList& operator=(const CPrinterInventoryList&) = delete;

    void clear() { items_.clear(); }
    void add(std::unique_ptr<CPrinterInventory> item) { items_.push_back(std::move(item)); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    CPrinterInventory& at(size_t i) const { return *items_.at(i); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::unique_ptr<CPrinterInventory>> items_;
};

// Clears the list and fills it with the printers of EnumPrinters(flags) that
// the selection takes (each switch 0 or 1): non-product printers on network
// or local ports, product printers whose queue is local or not. Printers that
// cannot be read are left out. Returns the number of inventories.
uint32_t enumeratePrinterInventory(CPrinterInventoryList& list, uint32_t enumFlags, uint8_t selectNonProduct,
                                   uint8_t nonProductNetworkPorts, uint8_t nonProductLocalPorts,
                                   uint8_t selectProduct, uint8_t productNotLocalPrinter,
                                   uint8_t productLocalPrinter);
