// Values, parsing, conversion of answers and the readers' failures without a
// device.
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <memory>
#include <string>

#include "service/queues/snmp/QvlSnmpJobChecker.h"
#include "service/queues/snmp/tests/SnmpAgent.h"
#include "testing/TempRoot.h"

namespace {

// Runs f and returns a copy of the QvlSnmpException it throws; an exception of another type passes
// through to the test. When nothing is thrown the failure is recorded without leaving the test,
// because gtest's fatal assertions need a void function, and the caller goes on with code 0, which
// matches none of the codes expected here.
template <typename F>
QvlSnmpException thrownBy(F f) {
    try {
        f();
    } catch (const QvlSnmpException& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return QvlSnmpException(0);
}

TEST(SnmpOid, ParsesDottedText) {
    const QvlSnmpSyntaxOid oid("1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(oid.value.size(), 9u);
    EXPECT_EQ(oid.valueText(), "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(QvlSnmpSyntaxOid("1.3.6.1.2.1.25.3.5.1.1.1").value.size(), 12u);
    // The largest sub-identifier, 2^32 - 1, is accepted; the next test refuses 4294967296, one
    // more.
    EXPECT_EQ(QvlSnmpSyntaxOid("4294967295").value.at(0), 4294967295u);
    EXPECT_EQ(oid.kind(), 12);
    EXPECT_EQ(oid.kindName(), "E_SNMP_SYNTAX_OID");
}

TEST(SnmpOid, RefusesWhatIsNotDottedNumbers) {
    // One number and 128 more make 129 sub-identifiers, one above the 128 that SNMP allows.
    std::string tooLong = "1";
    for (int i = 0; i < 128; ++i) tooLong += ".1";
    for (const std::string& text : {std::string(), std::string("1.3."), std::string(".1.3"), std::string("1..3"),
                                    std::string("1.a"), std::string("abc"), std::string("4294967296"),
                                    std::string("-1"), std::string("1 3"), std::string("1.3 "), std::string("+1"),
                                    tooLong}) {
        const QvlSnmpException e = thrownBy([&] { QvlSnmpSyntaxOid oid(text); });
        EXPECT_EQ(e.code, 1006) << text;
        // Stops here when the list is empty, since the next line indexes it.
        ASSERT_EQ(e.lines.size(), 1u);
        EXPECT_EQ(e.lines[0], "QvlSnmpSyntaxOid::QvlSnmpSyntaxOid() => Bad oid found\r\nCommand: \r\n");
    }
}

TEST(SnmpIpAddress, ParsesAndRefuses) {
    EXPECT_EQ(QvlSnmpSyntaxIpAddress("192.168.1.20").valueText(), "192.168.1.20");
    // A short address is accepted at this level and keeps two bytes. The four-byte rule belongs to
    // the reporter, see ReporterNeedsAFourByteAddress.
    EXPECT_EQ(QvlSnmpSyntaxIpAddress("10.0").value.size(), 2u);
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"10.0.0.256", 1004}, {"-1.0.0.0", 1004}, {"printer1", 1005}, {"", 1005}, {"10.0.0.", 1005},
                 {"10.0.0.1x", 1005}};
    for (const Case& c : cases) {
        const QvlSnmpException e = thrownBy([&] { QvlSnmpSyntaxIpAddress a(c.text); });
        EXPECT_EQ(e.code, c.code) << c.text;
    }
    const QvlSnmpException e = thrownBy([] { QvlSnmpSyntaxIpAddress a("10.0.0.256"); });
    EXPECT_EQ(e.lines.at(0),
              "QvlSnmpSyntaxIpAddress::QvlSnmpSyntaxIpAddress() => IP segement out of range: 10.0.0.256\r\n"
              "Command: \r\n");
    // report() puts a newline after each stored line, and the line already ends in \r\n, hence the
    // \r\n\n at the end.
    EXPECT_EQ(e.report(),
              "QvlSnmpException\nCode => 1004\nQvlSnmpSyntaxIpAddress::QvlSnmpSyntaxIpAddress() => IP segement out "
              "of range: 10.0.0.256\r\nCommand: \r\n\n");
}

// One binding of the given type built by net-snmp itself.
struct Binding {
    // Zeroed because the net-snmp setters look at the pointers already in the struct and would
    // free stray ones.
    netsnmp_variable_list vb{};
    Binding(u_char type, const void* value, size_t length) {
        const oid name[] = {1, 3, 6, 1};
        snmp_set_var_objid(&vb, name, 4);
        snmp_set_var_typed_value(&vb, type, value, length);
    }
    // Frees what the setters allocated for the name and the value, but not the struct itself,
    // which is a member here.
    ~Binding() { snmp_free_var_internals(&vb); }
};

TEST(SnmpImporter, ConvertsEverySyntaxOfTheTable) {
    // net-snmp takes these types from a long. 4000000000 is above INT32_MAX, so a signed
    // conversion would show as -294967296.
    const long negative = -5, counter = 4000000000L, gauge = 77, ticks = 1234;
    // High half first: 0x2 and 0xDF2DC6B5 make 0x2DF2DC6B5, so swapped or lost halves would change
    // the text.
    const counter64 big{0x2, 0xDF2DC6B5};
    const u_char ip[] = {10, 1, 2, 3};
    const oid objid[] = {1, 3, 6, 1, 2};
    struct Case {
        u_char type;
        const void* value;
        size_t length;
        int kind;
        const char* kindName;
        // A std::string with an explicit length, because the octet string case holds a NUL in the
        // middle and a C string would end after "ab".
        std::string text;
    } cases[] = {
        {ASN_INTEGER, &negative, sizeof negative, 2, "E_SNMP_SYNTAX_INTEGER32", "-5"},
        {ASN_COUNTER, &counter, sizeof counter, 4, "E_SNMP_SYNTAX_COUNTER32", "4000000000"},
        {ASN_GAUGE, &gauge, sizeof gauge, 5, "E_SNMP_SYNTAX_GAUGE32", "77"},
        {ASN_TIMETICKS, &ticks, sizeof ticks, 6, "E_SNMP_SYNTAX_TIMETICKS", "1234"},
        {ASN_COUNTER64, &big, sizeof big, 7, "E_SNMP_SYNTAX_COUNTER64", std::to_string(0x2DF2DC6B5ull)},
        {ASN_OCTET_STR, "ab\0c", 4, 8, "E_SNMP_SYNTAX_OCTETSTRING", std::string("ab\0c", 4)},
        {ASN_BIT_STR, "\x80", 1, 9, "E_SNMP_SYNTAX_BITS", "\x80"},
        {ASN_OPAQUE, "xy", 2, 10, "E_SNMP_SYNTAX_OPAQUE", "xy"},
        {ASN_IPADDRESS, ip, 4, 11, "E_SNMP_SYNTAX_IPADDRESS", "10.1.2.3"},
        {ASN_OBJECT_ID, objid, sizeof objid, 12, "E_SNMP_SYNTAX_OID", "1.3.6.1.2"},
        {ASN_NULL, nullptr, 0, 0, "E_SNMP_SYNTAX_NULL", "0"},
    };
    for (const Case& c : cases) {
        Binding b(c.type, c.value, c.length);
        // Import() hands over ownership of the object, as clone() does below.
        std::unique_ptr<QvlSnmpSyntax> value(QvlSnmpImporter::Import(b.vb));
        EXPECT_EQ(value->kind(), c.kind) << c.kindName;
        EXPECT_EQ(value->kindName(), c.kindName);
        EXPECT_EQ(value->valueText(), c.text) << c.kindName;
        std::unique_ptr<QvlSnmpSyntax> copy(value->clone());
        // The original is destroyed before the copy is read, so a clone that shared its data would
        // be caught.
        value.reset();
        EXPECT_EQ(copy->valueText(), c.text) << "the clone owns its data";
    }
}

// The first three types are what a v2c agent sends in place of a value, the last is a type outside
// the importer's table. All end in the same code, so callers cannot tell them apart by it.
TEST(SnmpImporter, RefusesExceptionValuesAndUnknownSyntaxes) {
    for (u_char type : {u_char(SNMP_NOSUCHOBJECT), u_char(SNMP_NOSUCHINSTANCE), u_char(SNMP_ENDOFMIBVIEW),
                        u_char(ASN_UINTEGER + 0x30)}) {
        Binding b(type, nullptr, 0);
        const QvlSnmpException e = thrownBy([&] { delete QvlSnmpImporter::Import(b.vb); });
        EXPECT_EQ(e.code, 1000);
        EXPECT_EQ(e.lines.at(0), "QvlSnmpImporter::Import => Undefined syntax found\r\nCommand: \r\n");
    }
}

// The conversion keeps the low 32 bits of a number: -1 becomes 0xFFFFFFFF and 0x100000005 becomes
// 5. Text is refused even when it consists of digits, and so is a null value.
TEST(SnmpValues, OnlyNumbersCountAsCounterValues) {
    uint32_t out = 0;
    EXPECT_TRUE(snmpValueAsUInt32(QvlSnmpSyntaxInteger32(-1), out));
    EXPECT_EQ(out, 0xFFFFFFFFu);
    EXPECT_TRUE(snmpValueAsUInt32(QvlSnmpSyntaxGauge32(9), out));
    EXPECT_EQ(out, 9u);
    EXPECT_TRUE(snmpValueAsUInt32(QvlSnmpSyntaxCounter64(0x100000005ull), out));
    EXPECT_EQ(out, 5u);
    EXPECT_FALSE(snmpValueAsUInt32(QvlSnmpSyntaxOctetString("12"), out));
    EXPECT_FALSE(snmpValueAsUInt32(QvlSnmpSyntaxNull(), out));
    EXPECT_EQ(QvlSnmpTarget("a", "b", 1).getCommunity(), "b");
}

// Fixture for readers whose device gives no answer: the settings point at silent_'s port, and 200
// ms keeps each expected timeout short. The settings are process-wide, so TearDown() restores them
// for the tests that follow.
class SnmpReaders : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = snmpSettings();
        QvlSnmpSettings s = saved_;
        s.agentPort = silent_.port();
        s.timeoutMs = 200;
        setSnmpSettings(s);
    }
    void TearDown() override { setSnmpSettings(saved_); }

    quorvel::testing::TempRoot root_;
    snmptest::SilentUdpPort silent_;
    QvlSnmpSettings saved_;
};

// The two readers treat the same target differently: the status reader wants a numeric address,
// the counter checker also resolves a host name. Without a reporter both fail by returning false
// and do not throw.
TEST_F(SnmpReaders, HostNameStatusReaderHasNoReporterButCounterCheckerResolves) {
    const QvlSnmpTarget target("localhost", "public", 2);
    QvlSnmpStatusReader status(target);
    EXPECT_FALSE(status.hasReporter());
    EXPECT_FALSE(status.readStatus());
    EXPECT_FALSE(status.isValid());
    EXPECT_TRUE(QvlSnmpCounterChecker(target, {}).hasReporter());
    // Blank text resolves to nothing.
    QvlSnmpCounterChecker none(QvlSnmpTarget("", "public", 2), {{"1.3.6.1", "", 0}, {"1.3.6.2", "", 0}});
    EXPECT_FALSE(none.hasReporter());
    std::vector<QvlSnmpCounterValue> out;
    EXPECT_FALSE(none.checkAll(out));
    // Even with no reporter the list is complete: each counter keeps its oid and gets the value 0.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].oid, "1.3.6.2");
    EXPECT_EQ(out[1].value, 0u);
}

TEST_F(SnmpReaders, SilentDeviceTimesOutAndTheCounterReportIsPrinted) {
    const QvlSnmpTarget target("127.0.0.1", "public", 2);
    QvlSnmpStatusReader status(target);
    ASSERT_TRUE(status.hasReporter());
    EXPECT_FALSE(status.readStatus());

    QvlSnmpCounterChecker checker(target, {{"1.3.6.1.2.1.43.10.2.1.4.1.1", "", 0}});
    ::testing::internal::CaptureStdout();
    // CheckOid() catches the exception itself, prints the report and returns 0, so a failed
    // counter and a counter at zero look the same to its caller.
    EXPECT_EQ(checker.CheckOid("1.3.6.1.2.1.43.10.2.1.4.1.1"), 0u);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // rfind() with position 0 matches only at the start, so this checks that the output begins
    // with the text.
    EXPECT_EQ(printed.rfind("EXCEPTION in QvlSnmpCounterChecker::CheckOid QvlSnmpException\nCode => " +
                                std::to_string(SNMPERR_TIMEOUT) + "\nsnmp++ => ",
                            0),
              0u)
        << printed;
    // The stored line ends in \r\n, report() adds a newline, and the checker adds a blank and
    // another newline.
    EXPECT_NE(printed.find("QvlSnmpReporterHelper::Query() => Fetching result PDU failed\r\nCommand: \r\n\n \n"),
              std::string::npos)
        << printed;
}

// The text is parsed inside CheckOid(), so the 1006 thrown by QvlSnmpSyntaxOid is caught and
// printed like a failure of the device.
TEST_F(SnmpReaders, BadOidFromTheServerIsAFailedCounterNotACrash) {
    QvlSnmpCounterChecker checker(QvlSnmpTarget("127.0.0.1", "public", 2), {});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(checker.CheckOid("1.3.x"), 0u);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Code => 1006"), std::string::npos);
}

TEST_F(SnmpReaders, ReporterNeedsAFourByteAddress) {
    const QvlSnmpException e = thrownBy(
        [] { QvlSnmpReporter r(QvlSnmpSyntaxIpAddress("10.0"), QvlSnmpSyntaxOctetString("public"), 2); });
    // "10.0" is a valid QvlSnmpSyntaxIpAddress, so the refusal comes from the reporter. The second
    // line shows it: a failure in the address parser leaves one line.
    ASSERT_EQ(e.lines.size(), 2u);
    EXPECT_EQ(e.lines[1], "QvlSnmpReporterHelper::Initialize() => Initialization failed\r\nCommand: \r\n");
}

}  // namespace
