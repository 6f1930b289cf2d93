/*
 * Turns net-snmp variable bindings and dotted text into the layer's typed value objects, and
 * builds the errors raised when that fails. The two text constructors share one number scanner and
 * one joiner, so an address or identifier can be parsed and printed again by the same rules. An
 * answer takes the other way in: the importer picks the class by ASN.1 type, and a caller that
 * needs just a number then narrows the object to 32 bits. Bad input ends in an exception that
 * carries a code and a place, not in a half-filled value.
 */
#include "service/queues/snmp/QvlSnmpSyntax.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>

QvlSnmpTarget::QvlSnmpTarget(std::string address, std::string community, uint32_t version)
    : address_(std::move(address)), community_(std::move(community)), version_(version) {}

// Without a command the entry still ends with the "Command:" heading and an empty rest, so the
// layout stays the same for every entry.
void QvlException::addLine(const std::string& place, const std::string& message, const std::string& command) {
    lines.push_back(place + " => " + message + "\r\nCommand: \r\n" + command);
}

std::string QvlException::report() const {
    std::string text = name() + "\n" + "Code => " + std::to_string(code) + "\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

QvlSnmpException::QvlSnmpException(int32_t code, const std::string& place, const std::string& message)
    : QvlException(code) {
    addLine(place, message);
}

// The templates declare kindName() without a body, so each alias needs its own definition here and
// its declaration in the header. A new kind without one fails at link time.
template <>
std::string QvlSnmpSyntaxInteger32::kindName() const { return "E_SNMP_SYNTAX_INTEGER32"; }
template <>
std::string QvlSnmpSyntaxCounter32::kindName() const { return "E_SNMP_SYNTAX_COUNTER32"; }
template <>
std::string QvlSnmpSyntaxGauge32::kindName() const { return "E_SNMP_SYNTAX_GAUGE32"; }
template <>
std::string QvlSnmpSyntaxTimeTicks::kindName() const { return "E_SNMP_SYNTAX_TIMETICKS"; }
template <>
std::string QvlSnmpSyntaxCounter64::kindName() const { return "E_SNMP_SYNTAX_COUNTER64"; }
template <>
std::string QvlSnmpSyntaxOctetString::kindName() const { return "E_SNMP_SYNTAX_OCTETSTRING"; }
template <>
std::string QvlSnmpSyntaxBits::kindName() const { return "E_SNMP_SYNTAX_BITS"; }
template <>
std::string QvlSnmpSyntaxOpaque::kindName() const { return "E_SNMP_SYNTAX_OPAQUE"; }

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at `pos` (an optional '-' when `sign`), at most
// `limit` in magnitude, into `out`; false when there is no number there or
// it is larger than the limit.
bool readNumber(const std::string& text, size_t& pos, bool sign, uint64_t limit, int64_t& out) {
    bool negative = false;
    if (sign && pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || !isDigit(text[pos])) return false;
    uint64_t value = 0;
    bool tooLarge = false;
    while (pos < text.size() && isDigit(text[pos])) {
        // Digits after the limit is passed are skipped but still consumed. This keeps the product
        // from overflowing on a long digit run and leaves pos on the separator.
        if (!tooLarge) {
            value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
            tooLarge = value > limit;
        }
        ++pos;
    }
    // With `sign` set, a number that is too large still counts as read and comes back just past
    // the limit: "300" with limit 255 gives 256 and true. The address parser needs this to tell
    // "out of range" from "not a number"; the identifier parser passes false and gets a plain
    // failure.
    if (tooLarge) value = limit + 1;
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return !tooLarge || sign;
}

std::string joinDecimal(const auto& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += '.';
        // to_string promotes uint8_t to int, so a byte 10 prints as "10" and not as a character.
        text += std::to_string(values[i]);
    }
    return text;
}

}  // namespace

// Numbers separated by single dots; nothing else, no dot at either end.
QvlSnmpSyntaxOid::QvlSnmpSyntaxOid(const std::string& text) {
    size_t pos = 0;
    do {
        int64_t number = 0;
        // Empty text fails here too, because the loop body runs once before its condition is
        // tested. "1.3." fails on the check for a dot in last place, ".1.3" because no digit
        // stands at the start.
        if (value.size() >= kMaxSubIds || !readNumber(text, pos, false, 0xFFFFFFFFu, number) ||
            (pos < text.size() && text[pos] != '.') || (pos < text.size() && pos + 1 == text.size()))
            throw QvlSnmpException(kSnmpBadOid, "QvlSnmpSyntaxOid::QvlSnmpSyntaxOid()", "Bad oid found");
        value.push_back(static_cast<uint32_t>(number));
        if (pos < text.size()) ++pos;
    } while (pos < text.size());
}

std::string QvlSnmpSyntaxOid::valueText() const { return joinDecimal(value); }

QvlSnmpSyntaxIpAddress::QvlSnmpSyntaxIpAddress(const std::string& text) {
    static const char* place = "QvlSnmpSyntaxIpAddress::QvlSnmpSyntaxIpAddress()";
    size_t pos = 0;
    do {
        int64_t number = 0;
        // A part is a number followed by a dot or the end.
        if (!readNumber(text, pos, true, 255, number) || (pos < text.size() && text[pos] != '.') ||
            (pos < text.size() && pos + 1 == text.size()))
            throw QvlSnmpException(kSnmpBadIp, place, "Bad IP found");
        // "-1" arrives as -1 and "256" as 256; both are numbers, so they get the range code and
        // not the syntax code. The count of parts is not checked here, so "1.2.3" yields three
        // bytes.
        if (number < 0 || number > 255)
            throw QvlSnmpException(kSnmpIpSegmentOutOfRange, place, "IP segement out of range: " + text);
        value.push_back(static_cast<uint8_t>(number));
        if (pos < text.size()) ++pos;
    } while (pos < text.size());
}

std::string QvlSnmpSyntaxIpAddress::valueText() const { return joinDecimal(value); }

QvlSnmpSyntax* QvlSnmpImporter::Import(const variable_list& vb) {
    // `val` is a union of pointers, so a null here means no value of any type; length 0 then makes
    // the size checks below fail and the byte kinds come out empty.
    const size_t length = vb.val.string ? vb.val_len : 0;
    auto bytes = [&](auto* target) {
        target->value.assign(vb.val.string, vb.val.string + length);
        return target;
    };
    switch (vb.type) {
    case ASN_NULL:
        return new QvlSnmpSyntaxNull();
    case ASN_INTEGER:
        // net-snmp keeps integers as long, so a shorter buffer must not be dereferenced. It falls
        // through to the throw at the end.
        if (vb.val.integer && length >= sizeof(long))
            return new QvlSnmpSyntaxInteger32(static_cast<int32_t>(*vb.val.integer));
        break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
        if (vb.val.integer && length >= sizeof(long)) {
            const auto v = static_cast<uint32_t>(*vb.val.integer);
            if (vb.type == ASN_COUNTER) return new QvlSnmpSyntaxCounter32(v);
            if (vb.type == ASN_GAUGE) return new QvlSnmpSyntaxGauge32(v);
            return new QvlSnmpSyntaxTimeTicks(v);
        }
        break;
    case ASN_COUNTER64:
        // Both halves are masked to 32 bits because their type can be wider: high 1 and low 5 give
        // 4294967301.
        if (vb.val.counter64 && length >= sizeof(counter64))
            return new QvlSnmpSyntaxCounter64((static_cast<uint64_t>(vb.val.counter64->high & 0xFFFFFFFFu) << 32) |
                                              (vb.val.counter64->low & 0xFFFFFFFFu));
        break;
    case ASN_OCTET_STR:
        return bytes(new QvlSnmpSyntaxOctetString());
    case ASN_BIT_STR:
        return bytes(new QvlSnmpSyntaxBits());
    case ASN_OPAQUE:
        return bytes(new QvlSnmpSyntaxOpaque());
    case ASN_IPADDRESS:
        return bytes(new QvlSnmpSyntaxIpAddress());
    case ASN_OBJECT_ID:
        if (vb.val.objid) {
            auto* o = new QvlSnmpSyntaxOid();
            // val_len counts bytes, not sub-identifiers: with an 8-byte oid type, 80 bytes are 10
            // entries.
            const size_t n = std::min<size_t>(length / sizeof(oid), MAX_OID_LEN);
            for (size_t i = 0; i < n; ++i) o->value.push_back(static_cast<uint32_t>(vb.val.objid[i]));
            return o;
        }
        break;
    default:
        break;
    }
    // Reached by unknown types, by values that are too short, and by SNMPv2c markers such as
    // noSuchObject, which have type codes of their own and are not ASN_NULL.
    throw QvlSnmpException(kSnmpUndefinedSyntax, "QvlSnmpImporter::Import", "Undefined syntax found");
}

// The casts rely on each kind() number belonging to exactly one class, so the numbers here must
// match the template arguments in the header. A negative Integer32 wraps: -1 becomes 4294967295.
// On false, `out` keeps its old value.
bool snmpValueAsUInt32(const QvlSnmpSyntax& value, uint32_t& out) {
    switch (value.kind()) {
    case 2:
        out = static_cast<uint32_t>(static_cast<const QvlSnmpSyntaxInteger32&>(value).value);
        return true;
    case 4:
        out = static_cast<const QvlSnmpSyntaxCounter32&>(value).value;
        return true;
    case 5:
        out = static_cast<const QvlSnmpSyntaxGauge32&>(value).value;
        return true;
    case 6:
        out = static_cast<const QvlSnmpSyntaxTimeTicks&>(value).value;
        return true;
    case 7:
        // Drops the high half: 4294967301 becomes 5.
        out = static_cast<uint32_t>(static_cast<const QvlSnmpSyntaxCounter64&>(value).value);
        return true;
    default:
        return false;
    }
}
