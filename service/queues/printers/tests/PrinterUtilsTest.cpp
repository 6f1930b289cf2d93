// Printer removal, ports in use, attributes, comment, location, drivers and
// printer security against a running spooler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/security/SecurityDescriptor.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterSecurity.h"
#include "service/queues/printers/PrinterUtils.h"
#include "service/queues/printers/tests/PrinterTestSupport.h"

namespace sp = platform::spooler;
namespace sec = platform::security;
using client::CregistryClient;
using quorvel::testing::addPrinter;
using quorvel::testing::addTcpPort;

namespace {

constexpr char16_t kQ1[] = u"11111111-2222-3333-4444-555555555555";
constexpr char16_t kQ2[] = u"66666666-2222-3333-4444-555555555555";

class PrinterUtils : public qtest::SpoolerTest {};

// 999 marks a printer that could not be opened and cannot pass for a count the tests expect.
// Success on the call without a buffer means there was nothing to return, so the queue is empty.
// At most 100 jobs are counted.
uint32_t jobCount(const std::u16string& printer) {
    sp::ScopedPrinter h;
    if (sp::openPrinter(printer, h.put()) != sp::ERROR_SUCCESS) return 999;
    std::vector<sp::JobInfo> jobs;
    uint32_t needed = 0, returned = 0;
    if (sp::enumJobs(h.get(), 0, 100, 1, nullptr, 0, &needed, &returned) == sp::ERROR_SUCCESS) return 0;
    EXPECT_EQ(sp::enumJobs(h.get(), 0, 100, 1, &jobs, needed, &needed, &returned), sp::ERROR_SUCCESS);
    return returned;
}

}  // namespace

TEST_F(PrinterUtils, RemovingAQueueDeletesItsPortOnlyWhenNoOtherPrinterUsesIt) {
    ASSERT_EQ(addTcpPort(u"Solo", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addTcpPort(u"Shared", "127.0.0.1", 9100), 0u);
    addQueue(kQ1, u"Alone", u"Solo");
    addQueue(kQ2, u"First", u"Shared");
    // Second has no queue record. Printers the product does not manage count as users of a port
    // too.
    ASSERT_EQ(addPrinter(u"Second", u"Shared"), 0u);

    EXPECT_TRUE(removePrinterQueue(kQ1));
    // Removal succeeds although the port Shared stays: keeping a port that is in use is no
    // failure.
    EXPECT_TRUE(removePrinterQueue(kQ2));
    // Without this wait Solo could still be listed, since its deletion runs in the background.
    ASSERT_TRUE(waitForPortDeletions(std::chrono::seconds(60)));
    EXPECT_FALSE(printerExists(u"Alone"));
    EXPECT_FALSE(printerExists(u"First"));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ1));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ2));
    const auto ports = qtest::listPorts();
    EXPECT_EQ(ports.count(u"Solo"), 0u);
    EXPECT_EQ(ports.count(u"Shared"), 1u);
}

TEST_F(PrinterUtils, ThePortQuorvelIsNeverDeleted) {
    addQuorvelMonitor();
    sp::PortInfo info;
    info.pName = std::u16string(u"Quorvel");
    ASSERT_EQ(sp::addPortEx(u"", 1, info, u"Quorvel"), 0u);
    addQueue(kQ1, u"Office", u"Quorvel");
    // One printer does use this port, yet the answer is -1 and not 1. The port is kept out of the
    // count, so it never looks free to delete.
    EXPECT_EQ(isPortInUse(u"Quorvel"), -1);
    EXPECT_TRUE(removePrinterQueue(kQ1));
    ASSERT_TRUE(waitForPortDeletions(std::chrono::seconds(60)));
    EXPECT_FALSE(printerExists(u"Office"));
    EXPECT_EQ(qtest::listPorts().count(u"Quorvel"), 1u);
}

// A record that names no printer has nothing in the spooler: removing it
// removes the record (else nothing could ever remove it).
TEST_F(PrinterUtils, RemovingAQueueWithoutPrinterRemovesItsRecord) {
    // printerName is left empty, which is the case under test.
    client::QueueSettings s;
    s.ip = u"10.0.0.1";
    ASSERT_TRUE(CregistryClient::regWriteQueue(kQ1, s));
    EXPECT_TRUE(removePrinterQueue(kQ1));
    EXPECT_FALSE(CregistryClient::regQueueExists(kQ1));
    EXPECT_TRUE(removePrinterQueue(kQ2));  // no record at all: nothing left
}

TEST_F(PrinterUtils, AQueueStaysWhenItsPrinterCannotBeDeleted) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    addQueue(kQ1, u"Office", u"P1");
    spooler_.reset();  // the spooler does not answer
    EXPECT_FALSE(deletePrinter(u"Office"));
    EXPECT_FALSE(removePrinterQueue(kQ1));
    // The record outlives the failure, so the removal can be tried again once the spooler answers.
    EXPECT_TRUE(CregistryClient::regQueueExists(kQ1));
    // An unreachable spooler gives -1 and not 0, so that no answer is not mistaken for no users.
    EXPECT_EQ(isPortInUse(u"P1"), -1);
}

// The printer's port field is compared as one string. Pooled holds "P1,P2", which equals neither
// name, so P1 has two users, A and B, and P2 has none.
TEST_F(PrinterUtils, PortUsersAreCountedByTheWholePortField) {
    // No printers at all: nobody uses the port.
    EXPECT_EQ(isPortInUse(u"P1"), 0);
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addTcpPort(u"P2", "127.0.0.1", 9101), 0u);
    EXPECT_EQ(isPortInUse(u"P1"), 0);
    ASSERT_EQ(addPrinter(u"A", u"P1"), 0u);
    ASSERT_EQ(addPrinter(u"B", u"P1"), 0u);
    ASSERT_EQ(addPrinter(u"Pooled", u"P1,P2"), 0u);
    EXPECT_EQ(isPortInUse(u"P1"), 2);
    EXPECT_EQ(isPortInUse(u"P2"), 0);
    EXPECT_EQ(isPortInUse(u"p1"), 0);  // exact case
}

TEST_F(PrinterUtils, DeleteAndPurge) {
    // Deleting a missing printer succeeds because the wanted state is already there, while purging
    // one fails.
    EXPECT_TRUE(deletePrinter(u"Missing"));
    EXPECT_FALSE(purgePrinter(u"Missing"));

    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9), 0u);
    ASSERT_EQ(addPrinter(u"Held", u"P1"), 0u);
    {
        // The handles live in a block of their own, so they are closed before the printer is
        // purged and deleted.
        sp::ScopedPrinter h;
        ASSERT_EQ(sp::openPrinter(u"Held", h.put()), 0u);
        sp::PrinterDefaults d;
        d.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        sp::ScopedPrinter admin;
        ASSERT_EQ(sp::openPrinter(u"Held", admin.put(), &d), 0u);
        // The pause must come before the printing. On a running queue the jobs could leave before
        // they are counted, and the count of 2 would depend on timing.
        ASSERT_EQ(sp::setPrinter(admin.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), 0u);
    }
    uint32_t job = 0;
    ASSERT_EQ(quorvel::testing::printBytes(u"Held", "one", u"doc", &job), 0u);
    ASSERT_EQ(quorvel::testing::printBytes(u"Held", "two", u"doc", &job), 0u);
    EXPECT_EQ(jobCount(u"Held"), 2u);
    EXPECT_TRUE(purgePrinter(u"Held"));
    EXPECT_EQ(jobCount(u"Held"), 0u);
    EXPECT_TRUE(deletePrinter(u"Held"));
    EXPECT_FALSE(printerExists(u"Held"));
}

TEST_F(PrinterUtils, Attributes) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addPrinter(u"Office", u"P1"), 0u);
    const uint32_t start = sp::PRINTER_ATTRIBUTE_QUEUED | sp::PRINTER_ATTRIBUTE_ENABLE_BIDI |
                           sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
    ASSERT_TRUE(setPrinterAttributes(u"Office", start));
    // The result is (current | set) & ~clear, with the clearing done last. In the third case
    // QUEUED is in start, is set again and then cleared, so it ends up off.
    const struct {
        uint32_t set, clear, expected;
    } cases[] = {
        {0, sp::PRINTER_ATTRIBUTE_ENABLE_BIDI, start & ~sp::PRINTER_ATTRIBUTE_ENABLE_BIDI},
        {sp::PRINTER_ATTRIBUTE_HIDDEN, 0, start | sp::PRINTER_ATTRIBUTE_HIDDEN},
        // A bit named in both is cleared.
        {sp::PRINTER_ATTRIBUTE_QUEUED, sp::PRINTER_ATTRIBUTE_QUEUED, start & ~sp::PRINTER_ATTRIBUTE_QUEUED},
    };
    for (const auto& c : cases) {
        // Each case begins from the same bits, so no case depends on the one before it.
        ASSERT_TRUE(setPrinterAttributes(u"Office", start));
        ASSERT_TRUE(addPrinterAttributes(u"Office", c.set, c.clear));
        uint32_t now = 0;
        ASSERT_TRUE(getPrinterAttributes(u"Office", now));
        // The LOCAL bit is not in start, so it is masked out of what the spooler reports before
        // the comparison.
        EXPECT_EQ(now & ~sp::PRINTER_ATTRIBUTE_LOCAL, c.expected) << c.set << " " << c.clear;
    }
    uint32_t unused = 0;
    EXPECT_FALSE(getPrinterAttributes(u"Missing", unused));
    EXPECT_FALSE(setPrinterAttributes(u"Missing", 0));
    EXPECT_FALSE(addPrinterAttributes(u"Missing", 1, 0));
}

TEST_F(PrinterUtils, CommentLocationAndDriver) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addPrinter(u"Office", u"P1"), 0u);
    // The rules are set ahead of the other changes so that the end of the test can show that none
    // of them replaced the rules.
    ASSERT_TRUE(setObjectSecuritySddl(u"Office", u"D:(A;;0xF000C;;;SY)(A;;0xF000C;;;BA)"));
    ASSERT_TRUE(setPrinterCommentAndLocation(u"Office", u"Floor 2", u"Colour laser"));
    EXPECT_EQ(getPrinterLocation(u"Office"), u"Floor 2");
    EXPECT_EQ(getPrinterComment(u"Office"), u"Colour laser");
    // Empty strings clear the two fields; they do not mean leave unchanged.
    ASSERT_TRUE(setPrinterCommentAndLocation(u"Office", u"", u""));
    EXPECT_EQ(getPrinterLocation(u"Office"), u"");
    EXPECT_EQ(getPrinterComment(u"Office"), u"");
    EXPECT_FALSE(setPrinterCommentAndLocation(u"Missing", u"a", u"b"));

    // Driver names are compared without regard to case.
    EXPECT_TRUE(isPrinterDriverInstalled(u"generic / text only"));
    EXPECT_FALSE(isPrinterDriverInstalled(u"No Such Driver"));
    EXPECT_TRUE(setPrinterDriver(u"Office", u"Generic / Text Only"));
    EXPECT_FALSE(setPrinterDriver(u"Office", u"No Such Driver"));
    // The refused driver leaves the earlier one in place.
    EXPECT_EQ(getPrinterDriverName(u"Office"), u"Generic / Text Only");
    // The printer's access rules are kept by these changes.
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"Office", sddl));
    // The same rules come back with their masks in lower-case hex, so a comparison of text has to
    // use that form.
    EXPECT_EQ(sddl, u"D:(A;;0xf000c;;;SY)(A;;0xf000c;;;BA)");
}

TEST_F(PrinterUtils, AccessRulesAreSetAndReadBack) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addPrinter(u"Office", u"P1"), 0u);
    sec::SecurityDescriptor expected;
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(std::u16string_view(kDefaultPrinterAccessSddl), expected), 0u);

    // An empty string asks for the default rules, kDefaultPrinterAccessSddl.
    ASSERT_TRUE(setObjectSecuritySddl(u"Office", u""));
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"Office", sddl));
    sec::SecurityDescriptor read;
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(sddl, read), 0u);
    // The parsed lists are compared and not the strings, because equal rules can be written in
    // different ways, for instance with other hex case.
    EXPECT_EQ(read.dacl, expected.dacl);
    EXPECT_EQ(sddl.rfind(u"D:", 0), 0u) << "only the DACL is given";

    // Three refusals follow: a right that does not parse, a descriptor with an owner but no DACL,
    // and a missing printer.
    EXPECT_FALSE(setObjectSecuritySddl(u"Office", u"D:(A;;XX;;;SY)"));
    EXPECT_FALSE(setObjectSecuritySddl(u"Office", u"O:SY"));
    EXPECT_FALSE(setObjectSecuritySddl(u"Missing", u""));
    EXPECT_FALSE(getPrinterSecurityDescriptorSddl(u"Missing", sddl));
    // The failures left the rules alone.
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"Office", sddl));
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(sddl, read), 0u);
    EXPECT_EQ(read.dacl, expected.dacl);
}

TEST_F(PrinterUtils, OwnersAreTakenAndRead) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addPrinter(u"Office", u"P1"), 0u);
    // The rows run in order on one printer, and a refused row expects the owner that the row
    // before it left. The last two rows thus expect Administrators because the third row set it.
    const struct {
        std::u16string account, domain;
        bool ok;
        std::u16string ownerAccount, ownerDomain;
    } cases[] = {
        {u"Administrators", u"BUILTIN", true, u"Administrators", u"BUILTIN"},
        {u"SYSTEM", u"NT AUTHORITY", true, u"SYSTEM", u"NT AUTHORITY"},
        // Looked up by name rather than taken as the well-known SID.
        {u"administrators", u"BUILTIN", true, u"Administrators", u"BUILTIN"},
        {u"NoSuchAccount", u"BUILTIN", false, u"Administrators", u"BUILTIN"},
        {u"", u"BUILTIN", false, u"Administrators", u"BUILTIN"},
    };
    for (const auto& c : cases) {
        // The return value alone is not enough: the owner is read back after refused calls as
        // well, to show that they changed nothing.
        EXPECT_EQ(takeObjectOwnership(u"Office", SE_PRINTER, c.account, c.domain), c.ok);
        std::u16string account, domain;
        ASSERT_TRUE(getObjectOwnerName(account, domain, u"Office", SE_PRINTER));
        EXPECT_EQ(account, c.ownerAccount);
        EXPECT_EQ(domain, c.ownerDomain);
    }
    std::u16string account, domain;
    EXPECT_FALSE(getObjectOwnerName(account, domain, u"Missing", SE_PRINTER));
    // Object types other than SE_PRINTER are refused, even though a printer of that name exists.
    EXPECT_FALSE(getObjectOwnerName(account, domain, u"Office", SE_FILE_OBJECT));
    EXPECT_FALSE(takeObjectOwnership(u"Office", SE_REGISTRY_KEY, u"SYSTEM", u"NT AUTHORITY"));
}

TEST_F(PrinterUtils, StandardAccessEntriesAreMergedIn) {
    ASSERT_EQ(addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
    ASSERT_EQ(addPrinter(u"Office", u"P1"), 0u);
    // The starting list covers two cases of the merge: WD holds only part of its standard rights,
    // and SY already has all of them.
    ASSERT_TRUE(setObjectSecuritySddl(u"Office", u"D:(A;;0x8;;;WD)(A;;0xF000C;;;SY)"));
    ASSERT_TRUE(addObjectAccessEntry(u"Office"));
    std::u16string sddl;
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"Office", sddl));
    sec::SecurityDescriptor got, want;
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(sddl, got), 0u);
    // An entry for a known account is widened in place: WD goes from 0x8 to 0x8 | 0x20008 =
    // 0x20008, while SY stays at 0xF000C. The entries for BA, CO and PU are new and follow the
    // existing ones. Those marked OIIO are inherit-only, so they do not apply to the printer
    // itself and stand apart from the direct entries of the same account.
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(
                  std::u16string_view(u"D:(A;;0x20008;;;WD)(A;;0xF000C;;;SY)(A;OIIO;0xF0010;;;BA)(A;;0xF000C;;;BA)"
                                      u"(A;OIIO;0xF0010;;;CO)(A;OIIO;0xF0010;;;PU)(A;;0xF000C;;;PU)"),
                  want),
              0u);
    EXPECT_EQ(got.dacl, want.dacl) << platform::text::toUtf8(sddl, platform::text::substitute);
    // Merging again adds nothing.
    ASSERT_TRUE(addObjectAccessEntry(u"Office"));
    ASSERT_TRUE(getPrinterSecurityDescriptorSddl(u"Office", sddl));
    ASSERT_EQ(sec::SecurityDescriptor::fromSddl(sddl, got), 0u);
    EXPECT_EQ(got.dacl, want.dacl);
    EXPECT_FALSE(addObjectAccessEntry(u"Missing"));
}

TEST(PrinterPrivileges, PrivilegesAreRoots) {
    // The first two numbers are the user and group ids: 0 is root, 1000 an ordinary user.
    const sec::Token root(sec::Identity{0, 0, {}, 0});
    const sec::Token user(sec::Identity{1000, 1000, {}, 0});
    EXPECT_TRUE(setTokenPrivilege(root, u"SeTakeOwnershipPrivilege", true));
    EXPECT_TRUE(setTokenPrivilege(root, u"SeRestorePrivilege", false));
    // An ordinary user cannot switch a privilege on, but switching it off succeeds, as there is
    // nothing to take away. An unknown privilege name fails even for root.
    EXPECT_FALSE(setTokenPrivilege(user, u"SeTakeOwnershipPrivilege", true));
    EXPECT_TRUE(setTokenPrivilege(user, u"SeTakeOwnershipPrivilege", false));
    EXPECT_FALSE(setTokenPrivilege(root, u"SeNoSuchPrivilege", true));

    sec::Sid sid;
    EXPECT_TRUE(lookupAccountSidByName(u"Administrators", u"BUILTIN", &sid));
    EXPECT_EQ(sid, sec::wellknown::administrators());
    // The domain is required: a missing one is not filled in, even for a built-in group. An empty
    // account name and a null result pointer fail as well.
    EXPECT_FALSE(lookupAccountSidByName(u"Administrators", u"", &sid));
    EXPECT_FALSE(lookupAccountSidByName(u"", u"BUILTIN", &sid));
    EXPECT_FALSE(lookupAccountSidByName(u"Administrators", u"BUILTIN", nullptr));
}

TEST_F(PrinterUtils, IPrintQueueToolGetsThePrinterAsOneArgument) {
    const std::filesystem::path install = root_.path() / "install";
    std::filesystem::create_directories(install);
    const std::filesystem::path args = root_.path() / "args.txt";
    std::ofstream(install / "iprntcmd") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args.string() << "'\n";
    // The owner's execute permission is needed, since a newly written file does not have it.
    std::filesystem::permissions(install / "iprntcmd", std::filesystem::perms::owner_all);
    ::setenv("QUORVEL_INSTALL_DIR", install.c_str(), 1);
    // The printer does not exist, so the wait ends at once.
    EXPECT_TRUE(deleteIPrintQueue(u"Floor 2 \"x\" & y"));
    ::unsetenv("QUORVEL_INSTALL_DIR");
    std::ifstream in(args);
    std::string line1, line2, rest;
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_EQ(line1, "-d");
    EXPECT_EQ(line2, "Floor 2 \"x\" & y");
    // No third line means that the spaces, quotes and ampersand reached the tool inside one
    // argument, without a shell acting on them.
    EXPECT_FALSE(std::getline(in, rest));
}
