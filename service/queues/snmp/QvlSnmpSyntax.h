#pragma once
// The SNMP layer's plain values, its error type and the typed values into
// which every answer of a device is converted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct variable_list;  // net-snmp's variable binding

// The device as the callers describe it.
class QvlSnmpTarget {
public:
    QvlSnmpTarget() = default;
    // `version` 1 selects SNMPv1, every other value SNMPv2c.
    QvlSnmpTarget(std::string address, std::string community, uint32_t version);
    std::string getAddress() const { return address_; }
    std::string getCommunity() const { return community_; }
    uint32_t getVersion() const { return version_; }

private:
    std::string address_;
    std::string community_;
    uint32_t version_ = 2;
};

struct QvlSnmpCounterValue {
    std::string oid;
    std::string name;
    uint32_t value = 0;
};

class QvlException {
public:
    explicit QvlException(int32_t code = 0) : code(code) {}
    virtual ~QvlException() = default;
    virtual std::string name() const = 0;

    // place + " => " + message + "\r\nCommand: \r\n" + command
    void addLine(const std::string& place, const std::string& message, const std::string& command = {});
    // Name, code and every line, each followed by "\n".
    std::string report() const;

    int32_t code = 0;
    std::vector<std::string> lines;
};

class QvlSnmpException : public QvlException {
public:
    explicit QvlSnmpException(int32_t code = 0) : QvlException(code) {}
    QvlSnmpException(int32_t code, const std::string& place, const std::string& message);
    std::string name() const override { return "QvlSnmpException"; }
};

// Error codes of the layer's own checks.
enum : int32_t {
    kSnmpUndefinedSyntax = 1000,
    kSnmpIpSegmentOutOfRange = 1004,
    kSnmpBadIp = 1005,
    kSnmpBadOid = 1006,
};

class QvlSnmpSyntax {
public:
    virtual ~QvlSnmpSyntax() = default;
    virtual int kind() const = 0;
    virtual std::string kindName() const = 0;
    virtual std::string valueText() const = 0;
    virtual QvlSnmpSyntax* clone() const = 0;
};

class QvlSnmpSyntaxNull : public QvlSnmpSyntax {
public:
    int kind() const override { return 0; }
    std::string kindName() const override { return "E_SNMP_SYNTAX_NULL"; }
    std::string valueText() const override { return std::string(1, value); }
    QvlSnmpSyntax* clone() const override { return new QvlSnmpSyntaxNull(*this); }
    char value = '0';
};

// The four 32-bit number kinds and the 64-bit counter share one shape.
template <typename T, int Kind>
class QvlSnmpSyntaxNumber : public QvlSnmpSyntax {
public:
    explicit QvlSnmpSyntaxNumber(T v = 0) : value(v) {}
    int kind() const override { return Kind; }
    std::string kindName() const override;
    std::string valueText() const override { return std::to_string(value); }
    QvlSnmpSyntax* clone() const override { return new QvlSnmpSyntaxNumber(*this); }
    T value;
};

using QvlSnmpSyntaxInteger32 = QvlSnmpSyntaxNumber<int32_t, 2>;
using QvlSnmpSyntaxCounter32 = QvlSnmpSyntaxNumber<uint32_t, 4>;
using QvlSnmpSyntaxGauge32 = QvlSnmpSyntaxNumber<uint32_t, 5>;
using QvlSnmpSyntaxTimeTicks = QvlSnmpSyntaxNumber<uint32_t, 6>;
using QvlSnmpSyntaxCounter64 = QvlSnmpSyntaxNumber<uint64_t, 7>;
template <>
std::string QvlSnmpSyntaxInteger32::kindName() const;
template <>
std::string QvlSnmpSyntaxCounter32::kindName() const;
template <>
std::string QvlSnmpSyntaxGauge32::kindName() const;
template <>
std::string QvlSnmpSyntaxTimeTicks::kindName() const;
template <>
std::string QvlSnmpSyntaxCounter64::kindName() const;

// Byte lists shown as characters: OCTET STRING, BITS, Opaque.
template <int Kind>
class QvlSnmpSyntaxBytes : public QvlSnmpSyntax {
public:
    QvlSnmpSyntaxBytes() = default;
    explicit QvlSnmpSyntaxBytes(const std::string& text) : value(text.begin(), text.end()) {}
    int kind() const override { return Kind; }
    std::string kindName() const override;
    std::string valueText() const override { return std::string(value.begin(), value.end()); }
    QvlSnmpSyntax* clone() const override { return new QvlSnmpSyntaxBytes(*this); }
    std::vector<uint8_t> value;
};

using QvlSnmpSyntaxOctetString = QvlSnmpSyntaxBytes<8>;
using QvlSnmpSyntaxBits = QvlSnmpSyntaxBytes<9>;
using QvlSnmpSyntaxOpaque = QvlSnmpSyntaxBytes<10>;
template <>
std::string QvlSnmpSyntaxOctetString::kindName() const;
template <>
std::string QvlSnmpSyntaxBits::kindName() const;
template <>
std::string QvlSnmpSyntaxOpaque::kindName() const;

class QvlSnmpSyntaxIpAddress : public QvlSnmpSyntax {
public:
    QvlSnmpSyntaxIpAddress() = default;
    // Dotted decimal numbers, one byte each; throws QvlSnmpException 1005
    // (not a number) or 1004 (a number outside 0..255).
    explicit QvlSnmpSyntaxIpAddress(const std::string& text);
    int kind() const override { return 11; }
    std::string kindName() const override { return "E_SNMP_SYNTAX_IPADDRESS"; }
    std::string valueText() const override;
    QvlSnmpSyntax* clone() const override { return new QvlSnmpSyntaxIpAddress(*this); }
    std::vector<uint8_t> value;
};

class QvlSnmpSyntaxOid : public QvlSnmpSyntax {
public:
    QvlSnmpSyntaxOid() = default;
    // Dotted sub-identifiers (at most kMaxSubIds, each 0..4294967295);
    // throws QvlSnmpException 1006.
    explicit QvlSnmpSyntaxOid(const std::string& text);
    int kind() const override { return 12; }
    std::string kindName() const override { return "E_SNMP_SYNTAX_OID"; }
    std::string valueText() const override;
    QvlSnmpSyntax* clone() const override { return new QvlSnmpSyntaxOid(*this); }
    static constexpr size_t kMaxSubIds = 128;
    std::vector<uint32_t> value;
};

class QvlSnmpImporter {
public:
    // The binding's value as a new object of the matching class (the caller
    // owns it); any other syntax throws QvlSnmpException 1000.
    static QvlSnmpSyntax* Import(const variable_list& binding);
};

// The value of a 32-bit number answer (Integer32, Counter32, Gauge32,
// TimeTicks) and the low 32 bits of a Counter64; false for other kinds.
bool snmpValueAsUInt32(const QvlSnmpSyntax& value, uint32_t& out);
