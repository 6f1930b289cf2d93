/*
 * Tests how a user's printers are noted in the user's registry and later asked for again.
 * backupUserPrinters copies the machine's queues to the user's side and marks them with Install;
 * reinstallUserPrinters compares the two sides and passes one message for each difference to a
 * callback. The tests collect those messages and compare them byte for byte with what the builder
 * functions produce. Registry and files lie under a temporary root, and only the first test needs
 * a running spooler.
 */
#include <gtest/gtest.h>

#include "client/requests/PrinterBackup.h"
#include "client/requests/tests/RecordingUi.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

using namespace quorvel::tray;
using client::CregistryClient;

namespace {

constexpr char16_t kModel[] = u"Generic / Text Only";

void machineQueue(const std::u16string& id, const std::u16string& printer, bool localPrinter) {
    ASSERT_EQ(quorvel::testing::addPrinter(printer, u"IP_127.0.0.1"), 0u);
    const std::u16string key = u"SOFTWARE\\Quorvel\\Queues\\" + id;
    RegKey k;
    ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, key, 0xF003F, k), 0u);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"currentLocalName", printer));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"model", kModel));
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"10.1.1.1"));
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", 9100));
    if (localPrinter) {
        ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, key, u"localPrinter", 1));
    }
}

// Gives 0 both for a queue marked as not installed and for one the user's side does not have.
uint32_t installOf(const std::u16string& id) {
    return regReadDword(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel\\QuorvelClient\\Queues\\" + id, u"Install");
}

// Reads the message type from the first four bytes, lowest first: 21, 0, 0, 0 gives 21. A shorter
// message gives 0. The top byte is widened before the shift, since shifting it as a signed int
// could overflow.
uint32_t typeOf(const std::vector<uint8_t>& m) {
    return m.size() < 4 ? 0 : m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24;
}

}  // namespace

TEST(PrinterBackup, BackupThenReinstallAsksForTheDifference) {
    quorvel::testing::TempRoot root;
    quorvel::testing::SpoolerDaemon spooler;
    ASSERT_TRUE(spooler.start());
    ASSERT_EQ(quorvel::testing::addTcpPort(u"IP_127.0.0.1", "127.0.0.1", 9), 0u);
    machineQueue(u"{qa}", u"QA", false);
    machineQueue(u"{ql}", u"QL", true);
    RegKey user;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", 0xF003F, user), 0u);
    // This queue is marked as installed for the user but has no machine queue, so the backup has
    // to clear its mark.
    ASSERT_TRUE(CregistryClient::regWriteUserQueue(u"{gone}", u"Gone", u"10.2.2.2", 515, u"lp", kModel, 0, 0, 0, u""));
    ASSERT_TRUE(CregistryClient::regWriteUserQueueInstall(u"{gone}", true));

    backupUserPrinters();
    EXPECT_EQ(installOf(u"{gone}"), 0u);
    EXPECT_EQ(installOf(u"{qa}"), 1u);
    EXPECT_EQ(CregistryClient::regReadQueueIpForRoot(HKEY_CURRENT_USER, u"{qa}"), u"10.1.1.1");
    EXPECT_EQ(installOf(u"{ql}"), 0u);  // local-printer queues are not recorded

    // The user had {extra}; the machine now also has {qb} and {gone} is gone.
    ASSERT_TRUE(CregistryClient::regWriteUserQueue(u"{extra}", u"Extra", u"10.3.3.3", 9100, u"", kModel, 0, 2, 1,
                                                   u"ipp://x"));
    ASSERT_TRUE(CregistryClient::regWriteUserQueueInstall(u"{extra}", true));
    machineQueue(u"{qb}", u"QB", false);
    ASSERT_TRUE(regWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", u"BackupDefaultPrinterName", u"QA"));
    std::vector<std::vector<uint8_t>> sent;
    reinstallUserPrinters([&](const std::vector<uint8_t>& m) { sent.push_back(m); });
    // {qa} is on both sides and needs no message. {qb} is only on the machine and gives a removal,
    // type 2; {extra} is only on the user's side and gives an installation, type 21. The removal
    // comes first. {gone}, no longer marked, and the local printer {ql} give nothing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(typeOf(sent[0]), 2u);
    EXPECT_EQ(typeOf(sent[1]), 21u);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(buildReinstallQueueRequest(1, u"{extra}", u"Extra", u"10.3.3.3", u"", kModel, 9100, 0, 2, 1,
                                           u"ipp://x", expected));
    EXPECT_EQ(sent[1], expected);
    std::vector<uint8_t> removal;
    ASSERT_TRUE(buildReinstallPrintersDeleteRequest(removal, 0, u"{qb}"));
    EXPECT_EQ(sent[0], removal);
    // The default printer is set again from the name stored under BackupDefaultPrinterName.
    EXPECT_EQ(getDefaultPrinter(), u"QA");
}

// A queue whose request would be longer than the service reads is not asked
// for: the user is shown which one, and the others are asked for as usual.
TEST(PrinterBackup, AQueueTooLongToAskForIsShownToTheUser) {
    quorvel::testing::TempRoot root;
    RegKey user;
    ASSERT_EQ(regCreateKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", 0xF003F, user), 0u);
    // The name has 1206 characters and the URI 1014, together 4440 bytes in UTF-16, and this is
    // what makes the request too long.
    const std::u16string longName = u"Long <" + std::u16string(1200, u'n');
    const std::u16string longUri = u"ipp://printer/" + std::u16string(1000, u'u');
    ASSERT_TRUE(CregistryClient::regWriteUserQueue(u"{long}", longName, u"10.3.3.3", 9100, u"", kModel, 0, 3, 0,
                                                   longUri));
    ASSERT_TRUE(CregistryClient::regWriteUserQueueInstall(u"{long}", true));
    ASSERT_TRUE(CregistryClient::regWriteUserQueue(u"{short}", u"Short", u"10.3.3.4", 9100, u"", kModel, 0, 0, 0, u""));
    ASSERT_TRUE(CregistryClient::regWriteUserQueueInstall(u"{short}", true));

    requests_test::RecordingUi ui;
    std::vector<std::vector<uint8_t>> sent;
    reinstallUserPrinters([&](const std::vector<uint8_t>& m) { sent.push_back(m); }, &ui);
    // The queue that is too long must not stop the loop: {short} is still asked for, with the same
    // bytes as it would have alone.
    ASSERT_EQ(sent.size(), 1u);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(buildReinstallQueueRequest(1, u"{short}", u"Short", u"10.3.3.4", u"", kModel, 9100, 0, 0, 0, u"",
                                           expected));
    EXPECT_EQ(sent[0], expected);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].text.find(u"(queue {long})"), std::u16string::npos);
    // The box takes HTML, so the "<" in the printer name has to arrive as "&lt;" or it would be
    // read as markup.
    EXPECT_NE(ui.boxes[0].text.find(u"\"Long &lt;nnn"), std::u16string::npos);
    EXPECT_EQ(ui.boxes[0].text.find(u"Short"), std::u16string::npos);
    EXPECT_EQ(ui.boxes[0].type, 0x10u);
}
