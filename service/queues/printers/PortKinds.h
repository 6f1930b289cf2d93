#pragma once
// Port kinds of the product's printers and their migration: product ports of
// the older naming ("Quorvel..."), ports named by the queue id, and ports
// named after the printer; and the migrator that moves the printers of one
// kind of queue (ordinary or follow-print) from one kind of port to another,
// reporting each move to the event log.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct PortKind {
    static constexpr uint32_t TYPE_QUORVEL = 1;
    static constexpr uint32_t TYPE_UUID = 2;
    static constexpr uint32_t TYPE_PRINTER_NAME = 4;
    static constexpr uint32_t TYPE_ALL = 7;
    static constexpr uint32_t FILTER_UNDEFINED = 0;
    static constexpr uint32_t FILTER_QUORVEL = 1;
    static constexpr uint32_t FILTER_TCPIP = 2;
    static constexpr uint32_t FILTER_ALL = 3;

    uint32_t type = 0;
    uint32_t filter = 0;

    // "QUORVEL", "UUID", "PRINTER_NAME", "ALL", else "UNDEFINED".
    static std::string typeName(uint32_t type);
    // "[UNDEFINED]", "[QUORVEL]", "[TCP/IP]", "[ALL]" (anything else "[UNDEFINED]").
    static std::string filterName(uint32_t filter);
    // type name + ":" + filter name, e.g. "QUORVEL:[QUORVEL]".
    std::string toString() const { return typeName(type) + ":" + filterName(filter); }
    friend bool operator==(const PortKind&, const PortKind&) = default;
};

// Results of CPortType::migrate.
constexpr uint32_t kMigrateNothing = 0;
constexpr uint32_t kMigrateDone = 1;
constexpr uint32_t kMigrateFailed = 2;
constexpr uint32_t kMigrateEmptyTarget = 3;

// The port of one printer of a queue.
class CPortType {
public:
    virtual ~CPortType() = default;
    CPortType(const CPortType&) = delete;
    CPortType& operator=(const CPortType&) = delete;

    // Migrates the printer to a port of the target kind (see kMigrate*);
    // `status` receives the Windows error of a failing step.
    virtual uint32_t migrate(const PortKind& target, uint32_t& status) = 0;
    virtual PortKind getKind() const = 0;

    // The object of the right class, or none when the port has no kind.
    static std::unique_ptr<CPortType> create(const std::u16string& portName, const std::u16string& printerName,
                                             const std::u16string& monitorName);
    // 1 for a monitor name holding "Quorvel", 2 for the Standard TCP/IP
    // monitor's DLL, else 0.
    static uint32_t classifyMonitor(const std::u16string& monitorName);

    // The name a port of the type would have: the queue id (2), the printer
    // name (4), else empty.
    std::u16string targetPortName(uint32_t type) const;
    bool createPort(std::u16string& portName, uint32_t filter, uint32_t type, uint32_t& status);
    bool addPort(const std::u16string& portName, const std::u16string& command, uint32_t filter, uint32_t& status);
    bool setPort(const std::u16string& printerName, const std::u16string& portName, uint32_t& status);
    void deletePort(const std::u16string& portName);

    const std::u16string& queueId() const { return queueId_; }
    const std::u16string& printerName() const { return printerName_; }
    const std::u16string& portName() const { return portName_; }
    const std::u16string& monitorName() const { return monitorName_; }
    uint32_t portClass() const { return portClass_; }
    std::string logText() const { return log_.str(); }

protected:
    CPortType(const std::u16string& portName, const std::u16string& printerName, const std::u16string& monitorName);
    // Steps 4 to 7 of a migration once the new name is known and logged.
    uint32_t moveTo(const std::u16string& newName, const PortKind& target, uint32_t& status, bool deleteOld);
    void logMigrating(const std::u16string& newName);

    std::u16string queueId_;
    std::u16string ip_;
    uint32_t port_ = 0;
    std::u16string lprName_;
    std::u16string printerName_;
    std::u16string portName_;
    std::u16string monitorName_;
    uint32_t portClass_ = 0;
    std::ostringstream log_;
};

class CQuorvelPortType : public CPortType {
public:
    CQuorvelPortType(const std::u16string& portName, const std::u16string& printerName,
                     const std::u16string& monitorName)
        : CPortType(portName, printerName, monitorName) {}
    uint32_t migrate(const PortKind& target, uint32_t& status) override;
    PortKind getKind() const override { return {PortKind::TYPE_QUORVEL, portClass_}; }
};

class CUuidPortType : public CPortType {
public:
    CUuidPortType(const std::u16string& portName, const std::u16string& printerName,
                  const std::u16string& monitorName)
        : CPortType(portName, printerName, monitorName) {}
    uint32_t migrate(const PortKind& target, uint32_t& status) override;
    PortKind getKind() const override { return {PortKind::TYPE_UUID, portClass_}; }
};

class CPrinterNamePortType : public CPortType {
public:
    CPrinterNamePortType(const std::u16string& portName, const std::u16string& printerName,
                         const std::u16string& monitorName)
        : CPortType(portName, printerName, monitorName) {}
    uint32_t migrate(const PortKind& target, uint32_t& status) override;
    PortKind getKind() const override { return {PortKind::TYPE_PRINTER_NAME, portClass_}; }
};

class CPrinterMigrator {
public:
    // Log flags: entries of these levels are written.
    static constexpr uint8_t LOG_INFORMATION = 2;
    static constexpr uint8_t LOG_WARNING = 4;
    static constexpr uint8_t LOG_ERROR = 8;

    // Collects the printers of queues whose followPrint equals the flag.
    CPrinterMigrator(uint8_t logFlags, uint8_t followPrint);

    // Migrates every collected printer whose port kind `from` selects to
    // the kind `to`; the number of printers migrated.
    uint32_t Migrate(const PortKind& from, const PortKind& to);

    static bool matches(const PortKind& kind, const PortKind& selector);
    static std::string describeMigration(const PortKind& from, const PortKind& to);

    const std::vector<std::unique_ptr<CPortType>>& portTypes() const { return portTypes_; }

private:
    void collectPrinters();

    uint8_t logFlags_ = 0;
    uint8_t followPrint_ = 0;
    std::vector<std::unique_ptr<CPortType>> portTypes_;
};

// The migration the service runs at start for ordinary queues (followPrint
// false) or follow-print queues: from and to, by the first setting that is
// on (bidiPort, or bidiPortOnFollowPrint for follow-print queues, then
// revertToUuidPorts).
std::pair<PortKind, PortKind> selectPortMigration(bool followPrint, bool bidiPort, bool revertToUuidPorts,
                                                  bool bidiPortOnFollowPrint);
