// Port kinds and printer migration between product ports and Standard
// TCP/IP ports, against a running spooler.
#include <gtest/gtest.h>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PortKinds.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/tests/PrinterTestSupport.h"

namespace sp = platform::spooler;
using quorvel::testing::addPrinter;
using quorvel::testing::addTcpPort;

namespace {

// Migrating to kUuidProduct names the port after the queue id, so the tests compare the printer's
// port with this very string.
constexpr char16_t kQ1[] = u"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab";
constexpr char16_t kQ2[] = u"1a1b2c3d-aaaa-bbbb-cccc-0123456789ab";
// Both log bits are set so that success entries and warning entries alike can be counted; a
// migrator built with 0 leaves the event log empty.
constexpr uint8_t kAllLogs = CPrinterMigrator::LOG_INFORMATION | CPrinterMigrator::LOG_WARNING;

const PortKind kPrinterNameTcp{PortKind::TYPE_PRINTER_NAME, PortKind::FILTER_TCPIP};
const PortKind kUuidProduct{PortKind::TYPE_UUID, PortKind::FILTER_QUORVEL};

// Only the tests that move real ports use this fixture. The PortKindNames tests are plain TESTs,
// since names, selectors and classification need no running spooler.
class PortKinds : public qtest::SpoolerTest {
protected:
    // The monitor has to be installed with addQuorvelMonitor before this runs, because addPortEx
    // names it. A failed assertion returns from this helper only, so the calling test goes on.
    void addProductPort(const std::u16string& name) {
        sp::PortInfo info;
        info.pName = name;
        ASSERT_EQ(sp::addPortEx(u"", 1, info, u"Quorvel"), 0u);
    }
    // Counts entries and not occurrences, so an entry that holds the needle twice adds one. The
    // log is read anew on each call and still holds what earlier migrators of the same test wrote.
    size_t entriesWith(const std::string& needle) {
        size_t n = 0;
        for (const auto& t : qtest::eventTexts()) n += t.find(needle) != std::string::npos;
        return n;
    }
};

}  // namespace

// Each pair is {type, filter}. Type 3 prints as UNDEFINED although it equals 1 | 2: types are
// separate values, with 7 standing for all of them. Filters 0 and 9 print as UNDEFINED too.
TEST(PortKindNames, NamesAndSelectors) {
    const struct {
        PortKind kind;
        const char* text;
    } names[] = {
        {{1, 1}, "QUORVEL:[QUORVEL]"}, {{2, 2}, "UUID:[TCP/IP]"},  {{4, 0}, "PRINTER_NAME:[UNDEFINED]"},
        {{7, 3}, "ALL:[ALL]"},         {{3, 9}, "UNDEFINED:[UNDEFINED]"},
    };
    for (const auto& n : names) EXPECT_EQ(n.kind.toString(), n.text);
    EXPECT_EQ(CPrinterMigrator::describeMigration({7, 1}, kPrinterNameTcp),
              "Migrating from ALL:[QUORVEL] >> PRINTER_NAME:[TCP/IP]");

    // Type and filter must both fit. {4, 2} fails against {7, 1}: type 7 takes every type, but
    // filter 2 is not 1. Against {4, 3} it passes, because the type is equal and filter 3 takes
    // every filter.
    const struct {
        PortKind kind, selector;
        bool match;
    } selects[] = {
        {{1, 1}, {7, 1}, true},  {{4, 2}, {7, 1}, false}, {{4, 2}, {4, 3}, true},
        {{2, 1}, {7, 3}, true},  {{2, 1}, {1, 1}, false},
        {{3, 1}, {1, 1}, false},  // values are compared whole, not as bits
    };
    for (const auto& s : selects)
        EXPECT_EQ(CPrinterMigrator::matches(s.kind, s.selector), s.match)
            << s.kind.toString() << " by " << s.selector.toString();

    // followPrint picks which switch counts: bidiFollow when true, bidi when false. If that switch
    // is on, product ports go to TCP/IP and revert has no say. If it is off, the target is a UUID
    // product port, and revert picks the source: printer-named TCP/IP ports when true, {1, 1} when
    // false. In all rows but the last the two switches differ, so reading the wrong one shows.
    const struct {
        bool followPrint, bidi, revert, bidiFollow;
        PortKind from, to;
    } startup[] = {
        {false, true, true, false, {7, 1}, kPrinterNameTcp},
        {false, false, true, true, kPrinterNameTcp, kUuidProduct},
        {false, false, false, true, {1, 1}, kUuidProduct},
        {true, true, false, false, {1, 1}, kUuidProduct},
        {true, false, false, true, {7, 1}, kPrinterNameTcp},
        {true, false, true, false, kPrinterNameTcp, kUuidProduct},
    };
    for (const auto& s : startup) {
        const auto [from, to] = selectPortMigration(s.followPrint, s.bidi, s.revert, s.bidiFollow);
        EXPECT_EQ(from, s.from);
        EXPECT_EQ(to, s.to);
    }
}

TEST(PortKindNames, PortsAreClassifiedByName) {
    quorvel::testing::TempRoot root;
    // A port gets the printer-name type when it is the printer's name, with or without a number
    // suffix; LPT1: gets it only with an empty printer name. Product names are matched by prefix
    // and exact case, so QuorvelPort7 fits and quorvel does not. A UUID may be in capitals and
    // follow IP_, but one digit short gives no kind.
    const struct {
        std::u16string port, printer;
        uint32_t type;  // 0: none
    } cases[] = {
        {u"Office_2", u"Office", PortKind::TYPE_PRINTER_NAME},
        {u"Office", u"Office", PortKind::TYPE_PRINTER_NAME},
        {u"LPT1:", u"", PortKind::TYPE_PRINTER_NAME},
        {u"Quorvel", u"Office", PortKind::TYPE_QUORVEL},
        {u"QuorvelPort7", u"Office", PortKind::TYPE_QUORVEL},
        {u"quorvel", u"Office", 0},
        {u"IP_0A1B2C3D-AAAA-BBBB-CCCC-0123456789AB", u"Office", PortKind::TYPE_UUID},
        {u"0a1b2c3d-aaaa-bbbb-cccc-0123456789a", u"Office", 0},
        {u"LPT1:", u"Office", 0},
    };
    for (const auto& c : cases) {
        // create gives null for a name that fits no type, which the table writes as 0. The monitor
        // name is in capitals to show that the TCP/IP filter is found whatever the case.
        const auto kind = CPortType::create(c.port, c.printer, u"TCPMON.DLL");
        EXPECT_EQ(kind ? kind->getKind().type : 0u, c.type)
            << platform::text::toUtf8(c.port, platform::text::substitute);
        if (kind) {
            EXPECT_EQ(kind->getKind().filter, PortKind::FILTER_TCPIP);
        }
    }
    // The product's monitor is matched by exact case, unlike tcpmon.dll, so QUORVEL ends up
    // undefined.
    EXPECT_EQ(CPortType::classifyMonitor(u"Quorvel Port Monitor"), PortKind::FILTER_QUORVEL);
    EXPECT_EQ(CPortType::classifyMonitor(u"QUORVEL"), PortKind::FILTER_UNDEFINED);
    EXPECT_EQ(CPortType::classifyMonitor(u"tcpmon.dll"), PortKind::FILTER_TCPIP);
    EXPECT_EQ(CPortType::classifyMonitor(u"Local Port"), PortKind::FILTER_UNDEFINED);
}

TEST_F(PortKinds, ProductPortsMoveToTcpIpPortsNamedAfterThePrinter) {
    addQuorvelMonitor();
    addProductPort(u"Office_2");
    // The name Office is taken by a printer that is no queue's.
    ASSERT_EQ(addTcpPort(u"Office", "10.0.0.1", 9100), 0u);
    // With Other on it, the port Office cannot be taken over. AnUnusedTcpIpPortIsTakenOverAsItIs
    // covers the same name without a user.
    ASSERT_EQ(addPrinter(u"Other", u"Office"), 0u);
    // Address, port number and LPR name all differ from those of the existing port Office, so the
    // checks below can tell that the new port was filled from the queue record.
    addQueue(kQ1, u"Office", u"Office_2", u"10.1.2.3", 9101, u"lpq");

    CPrinterMigrator migrator(kAllLogs, 0);
    // Other is left out because no queue record links it, which leaves Office as the single entry.
    ASSERT_EQ(migrator.portTypes().size(), 1u);
    EXPECT_EQ(migrator.portTypes()[0]->getKind(), (PortKind{PortKind::TYPE_PRINTER_NAME, PortKind::FILTER_QUORVEL}));
    EXPECT_EQ(migrator.Migrate({PortKind::TYPE_ALL, PortKind::FILTER_QUORVEL}, kPrinterNameTcp), 1u);
    // Office is refused as a name, so the next candidate is Office_1. The number counts up from 1
    // and is not taken from the old port Office_2.
    EXPECT_EQ(qtest::printerPort(u"Office"), u"Office_1");
    const auto data = quorvel::testing::tcpPortConfig(u"Office_1");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sztHostAddress, u"10.1.2.3");
    EXPECT_EQ(data->dwPortNumber, 9101u);
    EXPECT_EQ(data->sztQueue, u"lpq");
    EXPECT_EQ(data->dwSNMPEnabled, 0u);
    EXPECT_EQ(data->dwSNMPDevIndex, 1u);
    // The entry follows its printer: after the move it reports the new port name, not the one it
    // was built with.
    EXPECT_EQ(migrator.portTypes()[0]->portName(), u"Office_1");
    // The text fixes the order of the steps. 183 is ERROR_ALREADY_EXISTS and only leads to the
    // next name. The printer is moved before the old port is deleted, so it is never left on a
    // port that is gone.
    EXPECT_EQ(migrator.portTypes()[0]->logText(),
              "Migrating: Office_2 >> Office\n"
              "- Creating port Office - fail! 183\n"
              "- Creating port Office_1 - ok!\n"
              "- Setting port Office_1 to printer Office - ok!\n"
              "- Deleting Office_2\n");
    EXPECT_EQ(entriesWith("Migrating from ALL:[QUORVEL] >> PRINTER_NAME:[TCP/IP]"), 1u);
    EXPECT_EQ(entriesWith("Migration OK!"), 1u);

    // Back to a product port named by the queue id; the TCP/IP port goes.
    CPrinterMigrator back(kAllLogs, 0);
    // A new migrator reads the printers again and finds Office on Office_1, which classifies as a
    // printer-named TCP/IP port and so fits the source selector.
    EXPECT_EQ(back.Migrate(kPrinterNameTcp, kUuidProduct), 1u);
    EXPECT_EQ(qtest::printerPort(u"Office"), kQ1);
    // Ports are deleted in the background, so listing them without this wait could still show
    // Office_1.
    ASSERT_TRUE(waitForPortDeletions(std::chrono::seconds(60)));
    const auto ports = qtest::listPorts();
    EXPECT_EQ(ports.count(u"Office_1"), 0u);
    // The port Office survives because Other still prints through it.
    EXPECT_EQ(ports.count(u"Office"), 1u);
}

TEST_F(PortKinds, ThePortQuorvelIsLeftForOthers) {
    addQuorvelMonitor();
    addProductPort(u"Quorvel");
    addQueue(kQ1, u"Office", u"Quorvel");
    CPrinterMigrator migrator(kAllLogs, 0);
    // The move itself succeeds and leaves the port without a printer. It must stay all the same,
    // which is checked in the migration log and in the port list.
    EXPECT_EQ(migrator.Migrate({PortKind::TYPE_QUORVEL, PortKind::FILTER_QUORVEL}, kUuidProduct), 1u);
    EXPECT_EQ(qtest::printerPort(u"Office"), kQ1);
    EXPECT_EQ(migrator.portTypes()[0]->logText().find("Deleting"), std::string::npos);
    EXPECT_EQ(qtest::listPorts().count(u"Quorvel"), 1u);
}

TEST_F(PortKinds, NothingToMigrateAndFailedTargets) {
    addQuorvelMonitor();
    addProductPort(kQ1);
    ASSERT_EQ(addTcpPort(u"Lab", "10.0.0.1", 9100), 0u);
    addQueue(kQ1, u"Office", kQ1);
    addQueue(kQ2, u"Lab", u"Lab");

    CPrinterMigrator migrator(kAllLogs, 0);
    // Office sits on a UUID product port and Lab on a TCP/IP port with its own name, so the two
    // entries take different ways through migrate.
    ASSERT_EQ(migrator.portTypes().size(), 2u);
    // Already on the target: nothing happens and one entry says so.
    EXPECT_EQ(migrator.Migrate({PortKind::TYPE_UUID, PortKind::FILTER_ALL}, kUuidProduct), 0u);
    EXPECT_EQ(entriesWith("Nothing to migrate"), 1u);

    // TYPE_QUORVEL is no usable target for either entry. Lab, the printer-named one, reports an
    // empty target and adds to its log; the UUID one reports a plain failure and leaves its log as
    // it was.
    for (const auto& kind : migrator.portTypes()) {
        uint32_t status = 0;
        const bool byName = kind->getKind().type == PortKind::TYPE_PRINTER_NAME;
        const std::string before = kind->logText();
        EXPECT_EQ(kind->migrate({PortKind::TYPE_QUORVEL, PortKind::FILTER_QUORVEL}, status),
                  byName ? kMigrateEmptyTarget : kMigrateFailed);
        EXPECT_EQ(kind->logText() != before, byName);
    }
    EXPECT_EQ(qtest::printerPort(u"Office"), kQ1);
    EXPECT_EQ(qtest::printerPort(u"Lab"), u"Lab");

    // The warning entries of failed migrations.
    CPrinterMigrator failing(kAllLogs, 0);
    // Type 9 is not a type. Both queues are selected and neither moves, so the count is 0 and each
    // leaves a different warning.
    EXPECT_EQ(failing.Migrate({PortKind::TYPE_ALL, PortKind::FILTER_ALL}, {9, 1}), 0u);
    EXPECT_EQ(entriesWith("Migration FAIL! Target name was empty"), 1u);
    EXPECT_EQ(entriesWith("Migration FAIL!, error code: 0"), 1u);
}

TEST_F(PortKinds, AnUnusedTcpIpPortIsTakenOverAsItIs) {
    addQuorvelMonitor();
    addProductPort(u"Office_9");
    ASSERT_EQ(addTcpPort(u"Office", "10.7.7.7", 9100), 0u);
    addQueue(kQ1, u"Office", u"Office_9", u"10.1.2.3");
    CPrinterMigrator migrator(0, 0);
    EXPECT_EQ(migrator.Migrate({PortKind::TYPE_ALL, PortKind::FILTER_QUORVEL}, kPrinterNameTcp), 1u);
    EXPECT_EQ(qtest::printerPort(u"Office"), u"Office");
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Office")->sztHostAddress, u"10.7.7.7");
    EXPECT_TRUE(qtest::eventTexts().empty());
}

TEST_F(PortKinds, EachMigratorTakesItsKindOfQueue) {
    addQuorvelMonitor();
    addProductPort(u"QuorvelA");
    addProductPort(u"QuorvelB");
    addQueue(kQ1, u"Ordinary", u"QuorvelA");
    addQueue(kQ2, u"Follow", u"QuorvelB", u"", 9100, u"", true);
    // This printer shares QuorvelA but has no queue record, so it must appear in neither
    // migrator's list.
    ASSERT_EQ(addPrinter(u"NoQueue", u"QuorvelA"), 0u);

    // The second argument chooses the queues: 1 takes the follow-print ones, 0 the others.
    CPrinterMigrator followPrint(0, 1);
    ASSERT_EQ(followPrint.portTypes().size(), 1u);
    EXPECT_EQ(followPrint.portTypes()[0]->printerName(), u"Follow");
    // A follow-print queue has no address; its TCP/IP port points at this machine.
    EXPECT_EQ(followPrint.Migrate({PortKind::TYPE_ALL, PortKind::FILTER_QUORVEL}, kPrinterNameTcp), 1u);
    EXPECT_EQ(quorvel::testing::tcpPortConfig(u"Follow")->sztHostAddress, u"127.0.0.1");
    // Ordinary's port fits the same selector, so it stays only because this migrator never took
    // that queue in.
    EXPECT_EQ(qtest::printerPort(u"Ordinary"), u"QuorvelA");

    CPrinterMigrator ordinary(0, 0);
    ASSERT_EQ(ordinary.portTypes().size(), 1u);
    EXPECT_EQ(ordinary.portTypes()[0]->printerName(), u"Ordinary");
}
