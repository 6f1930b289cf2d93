#pragma once
// SNMP GET of one object at a time from one device (net-snmp underneath),
// and the two readers built on it: the printer status and a list of counters.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/queues/snmp/QvlSnmpSyntax.h"

// Process-wide settings of the layer. The agent port is the standard 161;
// the time-out is the reporters' wait for one answer (one retry follows).
struct QvlSnmpSettings {
    uint16_t agentPort = 161;
    uint32_t timeoutMs = 4000;
};
QvlSnmpSettings snmpSettings();
void setSnmpSettings(const QvlSnmpSettings& settings);

// Holds the net-snmp session for one device.
class QvlSnmpReporterHelper {
public:
    // `timeoutMs` 0 means 4000. Throws QvlSnmpException when the session
    // cannot be opened (or the address is not four bytes).
    QvlSnmpReporterHelper(const QvlSnmpSyntaxIpAddress& address, const QvlSnmpSyntaxOctetString& community,
                          uint32_t version, uint32_t timeoutMs);
    ~QvlSnmpReporterHelper();
    QvlSnmpReporterHelper(const QvlSnmpReporterHelper&) = delete;
    QvlSnmpReporterHelper& operator=(const QvlSnmpReporterHelper&) = delete;

    void Initialize();
    // The value of the current object identifier (a new object; the caller
    // owns it). Throws QvlSnmpException.
    QvlSnmpSyntax* Query();
    QvlSnmpSyntax* get(const QvlSnmpSyntaxOid& oid);

    const QvlSnmpSyntaxOid& currentOid() const { return oid_; }

private:
    void* session_ = nullptr;
    uint32_t timeoutMs_ = 4000;
    uint16_t port_ = 161;
    std::string peer_;
    std::string community_;
    uint32_t version_ = 2;
    QvlSnmpSyntaxOid oid_;
};

class QvlSnmpReporter {
public:
    QvlSnmpReporter(const QvlSnmpSyntaxIpAddress& address, const QvlSnmpSyntaxOctetString& community,
                    uint32_t version, uint32_t timeoutMs = 4000);
    // The caller owns the result.
    QvlSnmpSyntax* get(const QvlSnmpSyntaxOid& oid);

private:
    QvlSnmpSyntaxIpAddress address_;
    QvlSnmpSyntaxOctetString community_;
    uint32_t version_;
    uint32_t timeoutMs_;
    std::unique_ptr<QvlSnmpReporterHelper> helper_;
};

// hrPrinterStatus of the first device.
inline constexpr const char* kHrPrinterStatusOid = "1.3.6.1.2.1.25.3.5.1.1.1";

class QvlSnmpStatusReader {
public:
    // The address is taken as dotted IPv4 text (no name resolution); without
    // it the reader has no reporter and every read fails.
    explicit QvlSnmpStatusReader(const QvlSnmpTarget& target);
    bool readStatus();
    uint32_t lastStatus() const { return lastStatus_; }
    bool isValid() const { return valid_; }
    bool hasReporter() const { return reporter_ != nullptr; }

private:
    std::string address_;
    std::string community_;
    uint32_t version_;
    std::unique_ptr<QvlSnmpReporter> reporter_;
    uint32_t lastStatus_ = 0;
    bool valid_ = false;
};

class QvlSnmpCounterChecker {
public:
    // Resolves the target's address (a host name works); an address that
    // resolves to nothing leaves the checker without a reporter.
    QvlSnmpCounterChecker(const QvlSnmpTarget& target, const std::vector<QvlSnmpCounterValue>& counters);
    // One entry per counter, in order, 0 for every counter not read; true
    // when all were read. A failed counter stops the requests of the pass.
    bool checkAll(std::vector<QvlSnmpCounterValue>& out);
    uint32_t CheckOid(const std::string& oid);
    bool hasReporter() const { return reporter_ != nullptr; }

private:
    std::unique_ptr<QvlSnmpReporter> reporter_;
    std::vector<QvlSnmpCounterValue> counters_;
    bool ok_ = true;
};
