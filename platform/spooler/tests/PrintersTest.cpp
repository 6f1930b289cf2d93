// Printers, printer data, ports, drivers, print processors, monitors, the
// per-user default printer, device modes and connections, and security,
// through the client API against a running spooler.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/system/System.h"
#include "platform/spooler/Wire.h"
#include "platform/spooler/XcvData.h"
#include "platform/text/Text.h"
#include "platform/spooler/tests/SpoolerTestSupport.h"
#include "testing/Eventually.h"

namespace spoolertest {
namespace {

using platform::text::toUtf16;
namespace reg = platform::registry;

// Reads a value below the local machine root as UTF-16 text. A missing key or value comes back as
// a marker text instead of failing here, so a comparison in the calling test fails and its message
// tells which of the two was absent. The value's type is fetched but not compared.
std::u16string regString(const std::u16string& key, const std::u16string& name) {
    reg::Key k;
    if (reg::openKey(reg::Root::localMachine(), key, reg::KEY_READ, k) != 0) return u"<no key>";
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (k.getValue(name, &type, data) != 0) return u"<no value>";
    std::u16string s;
    // Two bytes make one unit, low byte first, and the first zero unit ends the text: 6C 00 70 00
    // 00 00 gives "lp". The bound i + 1 < size leaves out an odd last byte and copes with empty
    // data.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (!c) break;
        s.push_back(c);
    }
    return s;
}

// Assembles a four-byte value low byte first: 8C 23 00 00 is 0x238C, that is 9100. A missing key,
// a missing value and data of another length all give 0xDEADBEEF, so a test must not expect that
// number as a real setting.
uint32_t regDword(const std::u16string& key, const std::u16string& name) {
    reg::Key k;
    if (reg::openKey(reg::Root::localMachine(), key, reg::KEY_READ, k) != 0) return 0xDEADBEEF;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (k.getValue(name, &type, data) != 0 || data.size() != 4) return 0xDEADBEEF;
    return uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 24);
}

// Asks for the size with no buffer, then reads with exactly that size. EXPECT is used because
// ASSERT cannot return from a function with a result, so after a failure the caller gets whatever
// info then holds. It suits printers that do not change meanwhile; a record growing between the
// two calls would fail the second one.
sp::PrinterInfo getInfo(sp::PrinterHandle h, uint32_t level) {
    sp::PrinterInfo info;
    uint32_t needed = 0;
    EXPECT_EQ(sp::getPrinter(h, level, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sp::getPrinter(h, level, &info, needed, &needed), sp::ERROR_SUCCESS);
    return info;
}

// Lists the ports by the same two steps as getInfo. The first call must report a buffer too small,
// so this helper relies on at least one port being there; an empty list would need no bytes.
std::vector<sp::PortInfo> ports(uint32_t level) {
    uint32_t needed = 0, count = 0;
    std::vector<sp::PortInfo> list;
    EXPECT_EQ(sp::enumPorts(u"", level, nullptr, 0, &needed, &count), sp::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sp::enumPorts(u"", level, &list, needed, &needed, &count), sp::ERROR_SUCCESS);
    EXPECT_EQ(count, list.size());
    return list;
}

using PrintersTest = SpoolerTest;

// Adds a printer through the API, reads it back at levels 2, 1 and 5, then looks at the registry
// directly. Both views are needed because some of what getPrinter returns is added on reading and
// is not stored in that form.
TEST_F(PrintersTest, AddedPrinterReadsBackAtEveryLevelAndLivesInTheRegistry) {
    const auto port = addFilePort("a.prn");
    sp::PrinterInfo add;
    add.pPrinterName = u"Office";
    add.pPortName = port;
    add.pDriverName = u"Generic / Text Only";
    add.pPrintProcessor = u"winprint";
    add.pComment = u"second floor";
    add.pLocation = u"Room 2";
    add.Attributes = sp::PRINTER_ATTRIBUTE_QUEUED;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::addPrinter(u"", 2, add, h.put()), sp::ERROR_SUCCESS);

    const auto i2 = getInfo(h.get(), 2);
    EXPECT_EQ(i2.pPrinterName, u"Office");
    EXPECT_EQ(i2.pPortName, port);
    EXPECT_EQ(i2.pDriverName, u"Generic / Text Only");
    EXPECT_EQ(i2.pComment, u"second floor");
    EXPECT_EQ(i2.pLocation, u"Room 2");
    // The datatype was not given when adding, so RAW is what the spooler fills in.
    EXPECT_EQ(i2.pDatatype, u"RAW");
    EXPECT_TRUE(i2.pServerName.isNull());
    // LOCAL was not asked for either; it joins the given attributes when the printer is read. The
    // registry check further down expects QUEUED alone.
    EXPECT_EQ(i2.Attributes, sp::PRINTER_ATTRIBUTE_QUEUED | sp::PRINTER_ATTRIBUTE_LOCAL);
    ASSERT_TRUE(i2.pDevMode.has_value());
    // No device mode was passed, yet one is present and carries the printer's name, so later
    // readers can count on a default being there.
    EXPECT_EQ(i2.pDevMode->deviceName(), u"Office");
    EXPECT_FALSE(i2.pSecurityDescriptor.empty());
    // Level 1 joins name, driver and location with commas. This is one reason why a comma within a
    // printer name would make the text ambiguous.
    EXPECT_EQ(getInfo(h.get(), 1).pDescription, u"Office,Generic / Text Only,Room 2");
    EXPECT_EQ(getInfo(h.get(), 5).pPortName, port);

    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Office";
    EXPECT_EQ(regString(key, u"Port"), port);
    EXPECT_EQ(regString(key, u"Printer Driver"), u"Generic / Text Only");
    // The API's comment is kept under the value name "Description", which is not the pDescription
    // of level 1.
    EXPECT_EQ(regString(key, u"Description"), u"second floor");
    EXPECT_EQ(regDword(key, u"Attributes"), sp::PRINTER_ATTRIBUTE_QUEUED);
    // The subkey for driver data exists from the start, before any printer data has been set.
    reg::Key data;
    EXPECT_EQ(reg::openKey(reg::Root::localMachine(), key + u"\\PrinterDriverData", reg::KEY_READ, data), 0u);
}

// Goes through the sizes around the exact fit: nothing, one byte too few, and just enough. Callers
// depend on the reported size being right to the byte, since they hand it straight back as their
// buffer size.
TEST_F(PrintersTest, SizeProtocolReportsTheBytesNeededAndFillsOnlyWhenTheyFit) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("p.prn")), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    uint32_t needed = 0;
    ASSERT_EQ(sp::getPrinter(h.get(), 2, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    // The fixed part covers the record without its texts, so with a name, port and driver to
    // return the total has to be larger.
    EXPECT_GT(needed, sp::printerRecordFixedSize(2));
    sp::PrinterInfo info;
    // One byte short must fail as a whole. The name staying null shows that no partly filled
    // record is handed out, and the refused call has to report the full size again, because the
    // next call uses the value it wrote to needed.
    EXPECT_EQ(sp::getPrinter(h.get(), 2, &info, needed - 1, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(info.pPrinterName.isNull());
    EXPECT_EQ(sp::getPrinter(h.get(), 2, &info, needed, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(needed, sp::recordSize(info, 2));
    // A level that is not supported is reported as such even with plenty of room, so a caller does
    // not take it for a size problem and retry.
    EXPECT_EQ(sp::getPrinter(h.get(), 6, &info, 100000, &needed), sp::ERROR_INVALID_LEVEL);

    // EnumPrinters: a buffer for one record without texts is too small.
    uint32_t count = 0;
    std::vector<sp::PrinterInfo> list;
    EXPECT_EQ(sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 2, &list, sp::printerRecordFixedSize(2), &needed, &count),
              sp::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sp::enumPrinters(sp::PRINTER_ENUM_LOCAL, u"", 2, &list, needed, &needed, &count), sp::ERROR_SUCCESS);
    // Stops the test before list[0] is touched if the list is not what was expected. It also
    // relies on the spooler starting without printers of its own.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(list[0].pPrinterName, u"P");
}

// Changes a printer's location in the registry behind the spooler's back, then deletes its key,
// and expects both to show through the API without a restart.
TEST_F(PrintersTest, ChangesMadeInTheRegistryByOthersAreSeen) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"Kept", u"NUL:"), sp::ERROR_SUCCESS);
    // Opens the printer anew for each look, so a deleted printer shows up as a failed open. The
    // results in brackets separate that from a failed read, and from a location that is merely
    // empty.
    auto location = []() -> std::u16string {
        sp::ScopedPrinter h;
        if (sp::openPrinter(u"Kept", h.put()) != sp::ERROR_SUCCESS) return u"(gone)";
        sp::PrinterInfo info;
        uint32_t needed = 0;
        (void)sp::getPrinter(h.get(), 2, nullptr, 0, &needed);
        if (sp::getPrinter(h.get(), 2, &info, needed, &needed) != sp::ERROR_SUCCESS) return u"(unreadable)";
        return info.pLocation.str();
    };
    EXPECT_EQ(location(), u"");
    // Another process writes the printer's key (the spooler keeps printers
    // in memory; its change wait tells it).
    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Kept";
    {
        platform::registry::Key k;
        ASSERT_EQ(platform::registry::openKey(platform::registry::Root::localMachine(), key,
                                              platform::registry::KEY_ALL_ACCESS, k),
                  sp::ERROR_SUCCESS);
        const std::u16string text = u"Room 4";
        std::vector<uint8_t> bytes;
        // The terminating NUL is stored with the text, as REG_SZ data normally has it. "Room 4" is
        // 6 units plus the NUL, so 14 bytes are written, low byte first.
        for (char16_t c : text + u'\0') {
            bytes.push_back(uint8_t(c));
            bytes.push_back(uint8_t(c >> 8));
        }
        ASSERT_EQ(k.setValue(u"Location", platform::registry::REG_SZ, bytes.data(), uint32_t(bytes.size())),
                  sp::ERROR_SUCCESS);
    }
    using quorvel::testing::eventually;
    // The spooler learns of the change some time after the write, so the check is repeated until
    // it holds or the wait gives up. A single read here would depend on timing.
    EXPECT_TRUE(eventually([&] { return location() == u"Room 4"; }))
        << platform::text::toUtf8(location(), platform::text::substitute);
    ASSERT_EQ(platform::registry::deleteTree(platform::registry::Root::localMachine(), key), sp::ERROR_SUCCESS);
    EXPECT_TRUE(eventually([&] { return location() == u"(gone)"; }));
}

// Goes further than the test before: several writes in a row, with values that are not printer
// settings mixed in. Picking up just the first change after a start would not be enough to pass.
TEST_F(PrintersTest, PrintersKeptInMemoryFollowEveryLaterWriteOfOthers) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"Kept", u"NUL:"), sp::ERROR_SUCCESS);
    // The record may grow between the size query and the read (the
    // registry is written meanwhile): then it is asked for again.
    auto location = [](const std::u16string& name) -> std::u16string {
        sp::ScopedPrinter h;
        if (sp::openPrinter(name, h.put()) != sp::ERROR_SUCCESS) return u"(gone)";
        // The retries are limited so that a record that never fits ends as "(unreadable)" instead
        // of hanging the test. Another error than a short buffer ends the loop at once, as asking
        // again is meant for a grown record alone.
        for (int attempt = 0; attempt < 100; ++attempt) {
            sp::PrinterInfo info;
            uint32_t needed = 0;
            if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) break;
            const uint32_t rc = sp::getPrinter(h.get(), 2, &info, needed, &needed);
            if (rc == sp::ERROR_SUCCESS) return info.pLocation.str();
            if (rc != sp::ERROR_INSUFFICIENT_BUFFER) break;
        }
        return u"(unreadable)";
    };
    // Creates the key if it is missing and opens it otherwise, so one helper serves both for
    // changing "Kept" and for making up a new printer. A failing ASSERT in here leaves the lambda,
    // not the test; the waits that follow would then fail in their turn.
    auto setText = [](const std::u16string& printer, const std::u16string& name, const std::u16string& text) {
        reg::Key k;
        ASSERT_EQ(reg::createKey(reg::Root::localMachine(),
                                 u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + printer,
                                 reg::KEY_ALL_ACCESS, k),
                  sp::ERROR_SUCCESS);
        std::vector<uint8_t> bytes;
        for (char16_t c : text + u'\0') {
            bytes.push_back(uint8_t(c));
            bytes.push_back(uint8_t(c >> 8));
        }
        ASSERT_EQ(k.setValue(name, reg::REG_SZ, bytes.data(), uint32_t(bytes.size())), sp::ERROR_SUCCESS);
    };
    using quorvel::testing::eventually;
    EXPECT_EQ(location(u"Kept"), u"");
    // Values of other programs in the key (no setting of the printer's)
    // come between the changes of a setting.
    for (const std::u16string room : {u"Room 1", u"Room 2", u"Room 3"}) {
        // The unrelated value goes first and the setting right after it, with no pause. A spooler
        // that handled the first notice and then missed what came directly behind it would keep
        // showing the old room.
        setText(u"Kept", u"Other Program Value", room);
        setText(u"Kept", u"Location", room);
        EXPECT_TRUE(eventually([&] { return location(u"Kept") == room; }))
            << platform::text::toUtf8(room, platform::text::substitute);
        // Nothing waits for this write, so it may still be in progress on the spooler's side when
        // the next round begins. The text differs from the setting ("Room 1!" against "Room 1"),
        // so mixing up the two values would be noticed.
        setText(u"Kept", u"Other Program Value", room + u"!");
    }
    // A printer another process writes into the registry is found too.
    setText(u"Made By Hand", u"Location", u"Cellar");
    // The new key holds a location and nothing else, neither port nor driver, and the printer can
    // still be opened and read.
    EXPECT_TRUE(eventually([&] { return location(u"Made By Hand") == u"Cellar"; }));
    // Reading the new printer must not disturb the one already in memory, whose last unrelated
    // write was "Room 3!".
    EXPECT_EQ(location(u"Kept"), u"Room 3");
}

// Feeds addPrinter records that are wrong in one field each, then tries a name that is taken and
// two names that cannot be opened. With one fault per row, the expected code points to the check
// that must have caught it.
TEST_F(PrintersTest, AddPrinterRefusesBadInput) {
    const auto port = addFilePort("x.prn");
    // The port and driver columns hold plain pointers, some of them into the local string port,
    // which therefore has to stay alive and unchanged until the loop is done.
    struct Case {
        const char16_t* name;
        const char16_t* port;
        const char16_t* driver;
        const char16_t* processor;
        uint32_t expected;
    } cases[] = {
        {u"Good", u"NO SUCH PORT", u"Generic / Text Only", u"winprint", win::ERROR_UNKNOWN_PORT},
        {u"Good", port.c_str(), u"No Such Driver", u"winprint", win::ERROR_UNKNOWN_PRINTER_DRIVER},
        {u"Good", port.c_str(), u"Generic / Text Only", u"noproc", win::ERROR_UNKNOWN_PRINTPROCESSOR},
        {u"Bad\\Name", port.c_str(), u"Generic / Text Only", u"winprint", win::ERROR_INVALID_PRINTER_NAME},
        {u"Bad,Name", port.c_str(), u"Generic / Text Only", u"winprint", win::ERROR_INVALID_PRINTER_NAME},
        {u"", port.c_str(), u"Generic / Text Only", u"winprint", win::ERROR_INVALID_PRINTER_NAME},
    };
    for (const auto& c : cases) {
        sp::PrinterInfo info;
        info.pPrinterName = c.name;
        info.pPortName = c.port;
        info.pDriverName = c.driver;
        info.pPrintProcessor = c.processor;
        // No handle is asked for, so a null output is passed. "Good" can be used in several rows
        // because a refused call must not leave a printer behind.
        EXPECT_EQ(sp::addPrinter(u"", 2, info, nullptr), c.expected)
            << platform::text::toUtf8(c.name, platform::text::substitute);
    }
    ASSERT_EQ(quorvel::testing::addPrinter(u"Twice", port), sp::ERROR_SUCCESS);
    // Printer names are compared without regard to case, so "twice" clashes with "Twice".
    EXPECT_EQ(quorvel::testing::addPrinter(u"twice", port), win::ERROR_PRINTER_ALREADY_EXISTS);
    sp::PrinterHandle h = nullptr;
    EXPECT_EQ(sp::openPrinter(u"Nobody", &h), win::ERROR_INVALID_PRINTER_NAME);
    // The part after the server name does exist here. The refusal comes from the server, which is
    // not this machine, and must not fall back to the local printer of that name.
    EXPECT_EQ(sp::openPrinter(u"\\\\elsewhere\\Twice", &h), win::ERROR_INVALID_PRINTER_NAME);
}

// Takes one printer through its life: a level 2 change with a rename, attributes at level 5,
// commands at level 0, refusals for a weaker handle, and deletion. Later steps build on the state
// left by earlier ones, so their order matters.
TEST_F(PrintersTest, SetPrinterChangesSettingsRenamesAndDeletes) {
    const auto port = addFilePort("s.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"Old", port), sp::ERROR_SUCCESS);
    sp::PrinterDefaults all;
    // Changing and deleting a printer need a handle opened with this access. An open without
    // defaults, as with user further down, gives the right to print and no more.
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"Old", h.put(), &all), sp::ERROR_SUCCESS);
    // The record is read first and then altered, so the settings not under test go back as they
    // were instead of being replaced by empty ones.
    auto info = getInfo(h.get(), 2);
    info.pLocation = u"Hall";
    info.pSecurityDescriptor = nullptr;  // keeps the printer's security
    info.pPrinterName = u"New";
    ASSERT_EQ(sp::setPrinter(h.get(), 2, &info, 0), sp::ERROR_SUCCESS);
    sp::PrinterHandle gone = nullptr;
    EXPECT_EQ(sp::openPrinter(u"Old", &gone), win::ERROR_INVALID_PRINTER_NAME);
    sp::ScopedPrinter renamed;
    // The rename took place through h, which is still open; this second handle proves that the
    // printer can be reached under its new name.
    ASSERT_EQ(sp::openPrinter(u"New", renamed.put(), &all), sp::ERROR_SUCCESS);
    EXPECT_EQ(getInfo(renamed.get(), 2).pLocation, u"Hall");

    // Level 5 attributes, level 0 pause.
    auto i5 = getInfo(renamed.get(), 5);
    // Assignment, not an added flag: the level 5 call replaces the attributes. LOCAL is missing
    // from the new value and still appears on reading, since the spooler supplies it.
    i5.Attributes = sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS;
    ASSERT_EQ(sp::setPrinter(renamed.get(), 5, &i5, 0), sp::ERROR_SUCCESS);
    EXPECT_EQ(getInfo(renamed.get(), 2).Attributes,
              sp::PRINTER_ATTRIBUTE_KEEPPRINTEDJOBS | sp::PRINTER_ATTRIBUTE_LOCAL);
    // At level 0 there is no record; the last argument carries a command. An unknown number such
    // as 99 is refused with a code of its own.
    ASSERT_EQ(sp::setPrinter(renamed.get(), 0, nullptr, sp::PRINTER_CONTROL_PAUSE), sp::ERROR_SUCCESS);
    EXPECT_EQ(getInfo(renamed.get(), 2).Status, sp::PRINTER_STATUS_PAUSED);
    EXPECT_EQ(sp::setPrinter(renamed.get(), 0, nullptr, 99), win::ERROR_INVALID_PRINTER_COMMAND);

    // A handle opened for use only cannot change or delete the printer.
    sp::ScopedPrinter user;
    ASSERT_EQ(sp::openPrinter(u"New", user.put()), sp::ERROR_SUCCESS);
    // The very record accepted a moment ago is sent again, so the handle's access is the one thing
    // that can cause the refusal.
    EXPECT_EQ(sp::setPrinter(user.get(), 5, &i5, 0), sp::ERROR_ACCESS_DENIED);
    EXPECT_EQ(sp::deletePrinter(user.get()), sp::ERROR_ACCESS_DENIED);

    // The printer is still paused and other handles to it are open, and neither keeps it from
    // being deleted. Afterwards its name can no longer be opened.
    ASSERT_EQ(sp::deletePrinter(renamed.get()), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::openPrinter(u"New", &gone), win::ERROR_INVALID_PRINTER_NAME);
}

// Because names ignore case, "office" and "Office" mean the same printer. A rename that first
// writes the new entry and then removes the old one could delete what it has just written, so name
// and location are both checked afterwards.
TEST_F(PrintersTest, ARenameThatChangesOnlyTheCaseKeepsThePrinter) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"office", addFilePort("c.prn")), sp::ERROR_SUCCESS);
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"office", h.put(), &all), sp::ERROR_SUCCESS);
    auto info = getInfo(h.get(), 2);
    // With a null descriptor the printer's security stays as it is, and the call concerns just the
    // name and the location.
    info.pSecurityDescriptor = nullptr;
    info.pLocation = u"Hall";
    info.pPrinterName = u"Office";
    ASSERT_EQ(sp::setPrinter(h.get(), 2, &info, 0), sp::ERROR_SUCCESS);
    sp::ScopedPrinter again;
    ASSERT_EQ(sp::openPrinter(u"Office", again.put(), &all), sp::ERROR_SUCCESS);
    const auto now = getInfo(again.get(), 2);
    EXPECT_EQ(now.pPrinterName, u"Office");
    EXPECT_EQ(now.pLocation, u"Hall");
    // And so it stays after a restart.
    spooler_->stop();
    // The new spooler process has nothing in memory, so the spelling it reports must come from
    // what was stored.
    startSpooler();
    sp::ScopedPrinter later;
    ASSERT_EQ(sp::openPrinter(u"Office", later.put(), &all), sp::ERROR_SUCCESS);
    EXPECT_EQ(getInfo(later.get(), 2).pPrinterName, u"Office");
}

// Stores a five-byte blob through the printer data calls, reads it with a buffer too small and one
// that fits, and finds the same bytes in the registry.
TEST_F(PrintersTest, PrinterDataUsesTheRegistryAndTheMoreDataProtocol) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"D", addFilePort("d.prn")), sp::ERROR_SUCCESS);
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"D", h.put(), &all), sp::ERROR_SUCCESS);
    const uint8_t value[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(sp::setPrinterDataEx(h.get(), u"DsDriver", u"blob", reg::REG_BINARY, value, 5), sp::ERROR_SUCCESS);
    uint32_t type = 0, needed = 0;
    uint8_t small[2];
    // Printer data answers a short buffer with ERROR_MORE_DATA, where getPrinter uses
    // ERROR_INSUFFICIENT_BUFFER. The size reported is still that of the whole value: 5, though the
    // buffer has 2.
    EXPECT_EQ(sp::getPrinterDataEx(h.get(), u"DsDriver", u"blob", &type, small, 2, &needed), sp::ERROR_MORE_DATA);
    EXPECT_EQ(needed, 5u);
    uint8_t out[5] = {};
    ASSERT_EQ(sp::getPrinterDataEx(h.get(), u"DsDriver", u"blob", &type, out, 5, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(type, reg::REG_BINARY);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(value, value + 5));
    EXPECT_EQ(sp::getPrinterDataEx(h.get(), u"DsDriver", u"none", &type, out, 5, &needed), sp::ERROR_FILE_NOT_FOUND);
    reg::Key key;
    // The key name given to the data call becomes a subkey of the printer's own key, and the value
    // name is used as it stands.
    ASSERT_EQ(reg::openKey(reg::Root::localMachine(),
                           u"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\D\\DsDriver", reg::KEY_READ, key),
              0u);
    std::vector<uint8_t> stored;
    EXPECT_EQ(key.getValue(u"blob", &type, stored), 0u);
    EXPECT_EQ(stored.size(), 5u);
    // The empty key name is refused; otherwise the value would land among the printer's own
    // settings.
    EXPECT_EQ(sp::setPrinterDataEx(h.get(), u"", u"x", reg::REG_BINARY, value, 5), sp::ERROR_INVALID_PARAMETER);
}

// Adds a port through the monitor's Xcv channel, checks registry, port list and read-back, then
// reconfigures it. Each call has two results: the return value tells whether the request reached
// the monitor, and status holds the monitor's own answer. Both must be looked at.
TEST_F(PrintersTest, StandardTcpIpPortsTakeAndGiveTheirConfiguration) {
    sp::PortData1 d;
    d.sztPortName = u"IP_10.1.2.3";
    d.sztHostAddress = u"10.1.2.3";
    d.sztIPAddress = u"10.1.2.3";
    d.dwProtocol = sp::PROTOCOL_LPR_TYPE;
    d.sztQueue = u"lp1";
    d.sztSNMPCommunity = u"secret";
    d.dwSNMPDevIndex = 7;
    d.dwPortNumber = 515;
    sp::PrinterDefaults admin;
    admin.DesiredAccess = sp::SERVER_ACCESS_ADMINISTER;
    sp::ScopedPrinter xcv;
    // A name starting with ",XcvMonitor " opens a channel to the named monitor and not a printer.
    // The administer right is asked for at this point and stays with the handle.
    ASSERT_EQ(sp::openPrinter(u",XcvMonitor Standard TCP/IP Port", xcv.put(), &admin), sp::ERROR_SUCCESS);
    auto bytes = d.toBytes();
    // Status starts at a number that is neither of the expected answers, so a call that leaves it
    // untouched is noticed.
    uint32_t needed = 0, status = 99;
    ASSERT_EQ(sp::xcvData(xcv.get(), u"AddPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status),
              sp::ERROR_SUCCESS);
    EXPECT_EQ(status, sp::ERROR_SUCCESS);
    // Adding it again: the monitor answers "already exists".
    ASSERT_EQ(sp::xcvData(xcv.get(), u"AddPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status),
              sp::ERROR_SUCCESS);
    EXPECT_EQ(status, sp::ERROR_ALREADY_EXISTS);

    const std::u16string key =
        u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\IP_10.1.2.3";
    EXPECT_EQ(regString(key, u"HostName"), u"10.1.2.3");
    EXPECT_EQ(regString(key, u"IPAddress"), u"10.1.2.3");
    EXPECT_EQ(regString(key, u"Queue"), u"lp1");
    EXPECT_EQ(regString(key, u"SNMP Community"), u"secret");
    EXPECT_EQ(regDword(key, u"PortNumber"), 515u);
    EXPECT_EQ(regDword(key, u"Protocol"), 2u);
    EXPECT_EQ(regDword(key, u"SNMP Index"), 7u);
    // The SNMP community and index are stored although SNMP was not switched on in d; the three
    // values are independent of each other.
    EXPECT_EQ(regDword(key, u"SNMP Enabled"), 0u);

    bool listed = false;
    for (const auto& p : ports(2)) {
        if (p.pPortName == u"IP_10.1.2.3") {
            listed = true;
            // The port list names the monitor by its library in capitals, while the name under
            // which it is opened and registered appears as the description.
            EXPECT_EQ(p.pMonitorName, u"TCPMON.DLL");
            EXPECT_EQ(p.pDescription, u"Standard TCP/IP Port");
        }
    }
    EXPECT_TRUE(listed);

    // GetConfigInfo on the port's own handle, then a reconfiguration.
    sp::ScopedPrinter portXcv;
    // This handle names the port itself and asks for no special access: reading a configuration is
    // open to a plain handle, unlike the changes tested at the end.
    ASSERT_EQ(sp::openPrinter(u",XcvPort IP_10.1.2.3", portXcv.put()), sp::ERROR_SUCCESS);
    sp::ConfigInfoData1 ci;
    auto in = ci.toBytes();
    // The output buffer must be as large as the fixed layout of PortData1, because the reply has
    // that form and fromBytes takes it apart again.
    std::vector<uint8_t> out(sp::PortData1::kSize);
    ASSERT_EQ(sp::xcvData(portXcv.get(), u"GetConfigInfo", in.data(), uint32_t(in.size()), out.data(),
                          uint32_t(out.size()), &needed, &status),
              sp::ERROR_SUCCESS);
    ASSERT_EQ(status, sp::ERROR_SUCCESS);
    sp::PortData1 got;
    ASSERT_TRUE(sp::PortData1::fromBytes(out.data(), out.size(), got));
    EXPECT_EQ(got.sztHostAddress, u"10.1.2.3");
    EXPECT_EQ(got.sztQueue, u"lp1");
    EXPECT_EQ(got.dwPortNumber, 515u);
    EXPECT_EQ(got.dwSNMPDevIndex, 7u);
    // Reusing d keeps the port name, which tells ConfigPort which port is meant, and leaves the
    // queue as it was. Only protocol and port number differ from the first configuration.
    d.dwProtocol = sp::PROTOCOL_RAWTCP_TYPE;
    d.dwPortNumber = 9100;
    bytes = d.toBytes();
    ASSERT_EQ(sp::xcvData(xcv.get(), u"ConfigPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status),
              sp::ERROR_SUCCESS);
    EXPECT_EQ(status, sp::ERROR_SUCCESS);
    EXPECT_EQ(regDword(key, u"PortNumber"), 9100u);
    // A queue name filling its whole field, without its NUL: refused, nothing changes.
    auto full = d.toBytes();
    // The queue field starts at byte 312 of the layout and takes two bytes per unit, so unit 0
    // fills bytes 312 and 313, unit 1 bytes 314 and 315. Filling all units leaves no room for the
    // NUL that must end the text.
    for (size_t i = 0; i < sp::MAX_QUEUENAME_LEN; ++i) {
        full[312 + 2 * i] = 'q';
        full[313 + 2 * i] = 0;
    }
    ASSERT_EQ(sp::xcvData(xcv.get(), u"ConfigPort", full.data(), uint32_t(full.size()), nullptr, 0, &needed, &status),
              sp::ERROR_SUCCESS);
    EXPECT_EQ(status, sp::ERROR_INVALID_PARAMETER);
    // The old queue must survive: the data has to be checked before the first value is written, or
    // a refused request would leave a half-changed port.
    EXPECT_EQ(regString(key, u"Queue"), u"lp1");
    // Without administer access the monitor refuses changes.
    sp::ScopedPrinter plain;
    ASSERT_EQ(sp::openPrinter(u",XcvMonitor Standard TCP/IP Port", plain.put()), sp::ERROR_SUCCESS);
    // These are the bytes the administering handle had accepted, so only the missing right can
    // make a difference. The call itself still succeeds, and the denial arrives in status.
    ASSERT_EQ(
        sp::xcvData(plain.get(), u"ConfigPort", bytes.data(), uint32_t(bytes.size()), nullptr, 0, &needed, &status),
        sp::ERROR_SUCCESS);
    EXPECT_EQ(status, sp::ERROR_ACCESS_DENIED);
}

// The two ports are alike except that a printer uses one of them, so the different answers to
// deletePort come from that use. The second deletion of "Free" shows that the first one took
// effect.
TEST_F(PrintersTest, PortsInUseStayAndFreePortsGo) {
    ASSERT_EQ(quorvel::testing::addTcpPort(u"Used", "127.0.0.1", 9), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addTcpPort(u"Free", "127.0.0.1", 9), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", u"Used"), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::deletePort(u"", nullptr, u"Used"), sp::ERROR_BUSY);
    EXPECT_EQ(sp::deletePort(u"", nullptr, u"Free"), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::deletePort(u"", nullptr, u"Free"), win::ERROR_UNKNOWN_PORT);
    for (const auto& p : ports(1)) EXPECT_NE(p.pName, u"Free");
}

// Installs a driver from files put into the driver directory, uses it for a printer, and removes
// it once that printer is gone.
TEST_F(PrintersTest, DriversNeedTheirFilesAndStayWhileInUse) {
    std::u16string dir;
    uint32_t needed = 0;
    ASSERT_EQ(sp::getPrinterDriverDirectory(u"", u"", 1, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sp::getPrinterDriverDirectory(u"", u"", 1, &dir, needed, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(dir, u"C:\\Windows\\System32\\spool\\drivers\\x64");
    // The size is in bytes: two for each of the 37 units of this path and two for the NUL, so 76.
    EXPECT_EQ(needed, 2 * dir.size() + 2);
    const auto native = *platform::paths::toNative(dir);
    // The names given to addPrinterDriverEx are looked up in this directory. Each stream is a
    // temporary, closed at the end of its statement, so the files are complete before the driver
    // is added.
    for (const char* f : {"MY.DLL", "MY.GPD", "MYUI.DLL"}) std::ofstream(native / f) << "x";

    sp::DriverInfo d;
    d.pName = u"My Printer";
    d.pEnvironment = sp::kEnvironment;
    d.pDriverPath = u"MY.DLL";
    d.pDataFile = u"MY.GPD";
    d.pConfigFile = u"MYUI.DLL";
    d.pszMfgName = u"Maker";
    d.pDependentFiles = {u"MISSING.DLL"};
    // One missing dependent file makes the whole installation fail, even though the three main
    // files are present.
    EXPECT_EQ(sp::addPrinterDriverEx(u"", 6, d, sp::APD_COPY_NEW_FILES), sp::ERROR_FILE_NOT_FOUND);
    d.pDependentFiles.clear();
    EXPECT_EQ(sp::addPrinterDriverEx(u"", 6, d, sp::APD_COPY_NEW_FILES), sp::ERROR_SUCCESS);
    // Installing copies the files into the subdirectory "3", and the installed driver refers to
    // those copies.
    EXPECT_TRUE(std::filesystem::exists(native / "3" / "MY.DLL"));
    EXPECT_EQ(sp::addPrinterDriverEx(u"", 5, d, 0), sp::ERROR_INVALID_LEVEL);
    d.pEnvironment = u"Windows NT x86";
    EXPECT_EQ(sp::addPrinterDriverEx(u"", 6, d, 0), sp::ERROR_INVALID_ENVIRONMENT);

    // From here on the driver has a printer using it, which the refused deletion below depends on.
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("drv.prn"), u"My Printer"), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    sp::DriverInfo got;
    ASSERT_EQ(sp::getPrinterDriver(h.get(), u"", 6, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sp::getPrinterDriver(h.get(), u"", 6, &got, needed, &needed), sp::ERROR_SUCCESS);
    // The driver was added with bare file names; reading it back gives full paths to the copies.
    EXPECT_EQ(got.pDriverPath, u"C:\\Windows\\System32\\spool\\drivers\\x64\\3\\MY.DLL");
    EXPECT_EQ(got.pszMfgName, u"Maker");
    EXPECT_EQ(got.pEnvironment, u"Windows x64");

    EXPECT_EQ(sp::deletePrinterDriver(u"", u"", u"My Printer"), win::ERROR_PRINTER_DRIVER_IN_USE);
    sp::PrinterDefaults all;
    all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    sp::ScopedPrinter admin;
    // The handle h has no right to delete, so a second one is opened with full access. That h is
    // still open does not keep the driver in use once the printer is deleted.
    ASSERT_EQ(sp::openPrinter(u"P", admin.put(), &all), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::deletePrinter(admin.get()), sp::ERROR_SUCCESS);
    // The flag asks for the driver's files to go as well, provided no other driver needs them. The
    // next line checks that the copy has indeed been removed.
    EXPECT_EQ(sp::deletePrinterDriverEx(u"", u"", u"My Printer", sp::DPD_DELETE_UNUSED_FILES, 0), sp::ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(native / "3" / "MY.DLL"));
    EXPECT_EQ(sp::deletePrinterDriver(u"", u"", u"My Printer"), win::ERROR_UNKNOWN_PRINTER_DRIVER);
}

TEST_F(PrintersTest, PrintProcessorsAndMonitorsRefuseDoubleInstalls) {
    std::u16string dir;
    uint32_t needed = 0;
    ASSERT_EQ(sp::getPrintProcessorDirectory(u"", u"", 1, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sp::getPrintProcessorDirectory(u"", u"", 1, &dir, needed, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::addPrintProcessor(u"", u"", u"proc.dll", u"MyProc"), sp::ERROR_FILE_NOT_FOUND);
    // The content is no library at all, and the installation below still succeeds: adding a print
    // processor checks that the file is there, but does not load it.
    std::ofstream(*platform::paths::toNative(dir) / "proc.dll") << "x";
    EXPECT_EQ(sp::addPrintProcessor(u"", u"", u"proc.dll", u"MyProc"), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::addPrintProcessor(u"", u"", u"proc.dll", u"MyProc"),
              win::ERROR_PRINT_PROCESSOR_ALREADY_INSTALLED);
    std::vector<sp::NameInfo> types;
    uint32_t count = 0;
    // A generous fixed buffer stands in for the size query, since the size protocol is tested
    // elsewhere.
    ASSERT_EQ(sp::enumPrintProcessorDatatypes(u"", u"winprint", 1, &types, 10000, &needed, &count), sp::ERROR_SUCCESS);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0].pName, u"RAW");

    sp::MonitorInfo m;
    m.pName = u"Standard TCP/IP Port";
    m.pEnvironment = sp::kEnvironment;
    m.pDLLName = u"tcpmon.dll";
    EXPECT_EQ(sp::addMonitor(u"", 2, m), win::ERROR_PRINT_MONITOR_ALREADY_INSTALLED);
    m.pName = u"Nowhere";
    m.pDLLName = u"/nonexistent/monitor.so";
    // In contrast to a print processor, a monitor's library is loaded when it is added, so a
    // missing file is reported straight away.
    EXPECT_EQ(sp::addMonitor(u"", 2, m), sp::ERROR_MOD_NOT_FOUND);
    std::vector<sp::MonitorInfo> monitors;
    ASSERT_EQ(sp::enumMonitors(u"", 2, &monitors, 100000, &needed, &count), sp::ERROR_SUCCESS);
    // The refused monitor "Nowhere" must not show up in the list, which holds the two that were
    // there before.
    EXPECT_EQ(monitors.size(), 2u);
}

// A monitor whose library cannot be loaded: spoolerd starts without it and
// says which, why in words, and the library it tried.
TEST_F(PrintersTest, AMonitorThatCannotBeLoadedIsNamedWithTheReason) {
    {
        // The key is written directly because addMonitor would refuse a library that cannot be
        // loaded. It must be in place before startSpooler, as the message is expected from the
        // start.
        reg::Key key;
        ASSERT_EQ(
            reg::createKey(reg::Root::localMachine(), u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Nowhere",
                           reg::KEY_ALL_ACCESS, key),
            0u);
        std::vector<uint8_t> b;
        for (char16_t c : std::u16string(u"/nonexistent/monitor.so")) {
            b.push_back(uint8_t(c));
            b.push_back(uint8_t(c >> 8));
        }
        // Two zero bytes are the NUL unit that ends the text; the loop above copies the characters
        // alone.
        b.insert(b.end(), {0, 0});
        ASSERT_EQ(key.setValue(u"Driver", reg::REG_SZ, b.data(), uint32_t(b.size())), 0u);
    }
    startSpooler();
    const std::string said = spooler_->log();
    EXPECT_NE(
        said.find("spoolerd: monitor \"Nowhere\" not loaded (error 126: The specified module could not be found.): "
                  "/nonexistent/monitor.so\n"),
        std::string::npos)
        << said;
}

// Sets, reads and keeps a default printer, first as the test's own user and then as another one,
// and checks that neither disturbs the other.
TEST_F(PrintersTest, DefaultPrinterIsPerUser) {
    const auto port = addFilePort("def.prn");
    ASSERT_EQ(quorvel::testing::addPrinter(u"First", port), sp::ERROR_SUCCESS);
    ASSERT_EQ(quorvel::testing::addPrinter(u"Second", port), sp::ERROR_SUCCESS);
    std::u16string name;
    uint32_t needed = 0;
    // Having no default is an error of its own and not an empty name.
    EXPECT_EQ(sp::getDefaultPrinter(&name, 512, &needed), sp::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(sp::setDefaultPrinter(u"Nope"), win::ERROR_INVALID_PRINTER_NAME);
    // The name is given in lower case but read back as "Second", the printer's own spelling.
    ASSERT_EQ(sp::setDefaultPrinter(u"second"), sp::ERROR_SUCCESS);
    EXPECT_EQ(sp::getDefaultPrinter(&name, 3, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    // This call counts characters, not bytes as the other size queries do: 6 for "Second" and 1
    // for the NUL make 7.
    EXPECT_EQ(needed, 7u);
    ASSERT_EQ(sp::getDefaultPrinter(&name, needed, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(name, u"Second");
    // An empty name keeps an existing default.
    ASSERT_EQ(sp::setDefaultPrinter(u""), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::getDefaultPrinter(&name, 512, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(name, u"Second");
    // Another user has a default of their own.
    {
        // While this object lives, calls are made as the other user; at the end of the block the
        // test's own identity is back. The other user starts without a default, although the first
        // user has set one.
        sp::CallerScope other({4242, 3, 3, 0});
        EXPECT_EQ(sp::getDefaultPrinter(&name, 512, &needed), sp::ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(sp::setDefaultPrinter(u"First"), sp::ERROR_SUCCESS);
    }
    // The other user's choice of "First" must not have touched this one.
    ASSERT_EQ(sp::getDefaultPrinter(&name, 512, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(name, u"Second");
}

// Follows a device mode from the printer's default through a merge of some fields to the user's
// own copy, and checks where that copy is seen and where it is not.
TEST_F(PrintersTest, PerUserDeviceModesAndDocumentProperties) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("dm.prn")), sp::ERROR_SUCCESS);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    // With no buffers and no mode flags the call returns the number of bytes a device mode needs.
    EXPECT_EQ(sp::documentProperties(nullptr, h.get(), u"P", nullptr, nullptr, 0), int32_t(sp::DevMode::kPublicSize));
    sp::DevMode dm;
    ASSERT_EQ(sp::documentProperties(nullptr, h.get(), u"P", &dm, nullptr, sp::DM_OUT_BUFFER), sp::IDOK);
    EXPECT_EQ(dm.dmOrientation, sp::DMORIENT_PORTRAIT);
    sp::DevMode change;
    // The field mask decides what is taken over from the input: orientation and colour here. What
    // it does not name, such as the paper size, comes from the existing settings.
    change.dmFields = sp::DM_ORIENTATION | sp::DM_COLOR;
    change.dmOrientation = sp::DMORIENT_LANDSCAPE;
    change.dmColor = sp::DMCOLOR_COLOR;
    change.driverExtra = {9, 8, 7};
    ASSERT_EQ(sp::documentProperties(nullptr, h.get(), u"P", &dm, &change, sp::DM_IN_BUFFER | sp::DM_OUT_BUFFER),
              sp::IDOK);
    EXPECT_EQ(dm.dmOrientation, sp::DMORIENT_LANDSCAPE);
    EXPECT_EQ(dm.dmPaperSize, sp::DMPAPER_A4);  // kept from the default
    EXPECT_EQ(dm.dmDriverExtra, 3);

    sp::PrinterInfo i9;
    i9.pDevMode = dm;
    // Level 9 is the caller's own device mode, so a handle opened for plain use is enough to set
    // it. Level 8, the default for everyone, must still say portrait afterwards.
    ASSERT_EQ(sp::setPrinter(h.get(), 9, &i9, 0), sp::ERROR_SUCCESS);
    EXPECT_EQ(getInfo(h.get(), 9).pDevMode->dmOrientation, sp::DMORIENT_LANDSCAPE);
    EXPECT_EQ(getInfo(h.get(), 8).pDevMode->dmOrientation, sp::DMORIENT_PORTRAIT);
    // It is the user's: HKCU "Printers\DevModePerUser" of the caller.
    reg::Key key;
    ASSERT_EQ(reg::openKey(reg::Root::user(::geteuid()), u"Printers\\DevModePerUser", reg::KEY_READ, key), 0u);
    std::vector<uint8_t> bytes;
    uint32_t type = 0;
    ASSERT_EQ(key.getValue(u"P", &type, bytes), 0u);
    // The stored form is the public part followed by the driver's own bytes: 220 and the 3 from
    // driverExtra.
    EXPECT_EQ(bytes.size(), 223u);
    sp::DevMode fresh;
    // Asking for a device mode without input now starts from the user's copy, where the same call
    // gave portrait at the beginning.
    ASSERT_EQ(sp::documentProperties(nullptr, h.get(), u"P", &fresh, nullptr, sp::DM_OUT_BUFFER), sp::IDOK);
    EXPECT_EQ(fresh.dmOrientation, sp::DMORIENT_LANDSCAPE);
    // This scope lasts to the end of the test, so both the open and the read below happen as the
    // other user, for whom level 9 is empty.
    sp::CallerScope other({4242, 0, 0, 0});
    sp::ScopedPrinter h2;
    ASSERT_EQ(sp::openPrinter(u"P", h2.put()), sp::ERROR_SUCCESS);
    EXPECT_FALSE(getInfo(h2.get(), 9).pDevMode.has_value());
}

// Connects to a printer of this machine by its network name, then checks the list, the other
// user's view, and what remains of the name after the connection is removed.
TEST_F(PrintersTest, ConnectionsToThisMachineAreListedPerUser) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"Shared", addFilePort("c.prn")), sp::ERROR_SUCCESS);
    const std::u16string me = platform::system::computerName();
    const std::u16string name = u"\\\\" + me + u"\\Shared";
    EXPECT_EQ(sp::addPrinterConnection(u"\\\\faraway\\Shared"), win::ERROR_INVALID_PRINTER_NAME);
    // The server part is right and the printer does not exist, which gives the same error as a
    // server that cannot be reached.
    EXPECT_EQ(sp::addPrinterConnection(u"\\\\" + me + u"\\Missing"), win::ERROR_INVALID_PRINTER_NAME);
    ASSERT_EQ(sp::addPrinterConnection(name), sp::ERROR_SUCCESS);
    std::vector<sp::PrinterInfo> list;
    uint32_t needed = 0, count = 0;
    ASSERT_EQ(sp::enumPrinters(sp::PRINTER_ENUM_CONNECTIONS, u"", 2, &list, 1u << 20, &needed, &count),
              sp::ERROR_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    // A connection is listed under its full name with the server in front, which sets it apart
    // from the local printer "Shared".
    EXPECT_EQ(list[0].pPrinterName, name);
    EXPECT_EQ(list[0].pServerName, u"\\\\" + me);
    EXPECT_TRUE(list[0].Attributes & sp::PRINTER_ATTRIBUTE_NETWORK);
    sp::ScopedPrinter h;
    EXPECT_EQ(sp::openPrinter(name, h.put()), sp::ERROR_SUCCESS);
    ASSERT_EQ(sp::setDefaultPrinter(name), sp::ERROR_SUCCESS);
    {
        sp::CallerScope other({4242, 0, 0, 0});
        // The list still holds the first user's connection when it is passed in, so finding it
        // empty also shows that a successful call with no records clears it.
        ASSERT_EQ(sp::enumPrinters(sp::PRINTER_ENUM_CONNECTIONS, u"", 2, &list, 1u << 20, &needed, &count),
                  sp::ERROR_SUCCESS);
        EXPECT_TRUE(list.empty());
    }
    ASSERT_EQ(sp::deletePrinterConnection(name), sp::ERROR_SUCCESS);
    // Deleting twice must fail the second time, which proves that the connection was really
    // removed before the default is set again below.
    EXPECT_EQ(sp::deletePrinterConnection(name), win::ERROR_INVALID_PRINTER_NAME);
    // Without a connection the name through this machine is the local
    // printer: a default set so is read back, not "no default printer".
    ASSERT_EQ(sp::setDefaultPrinter(name), sp::ERROR_SUCCESS);
    std::u16string current;
    ASSERT_EQ(sp::getDefaultPrinter(&current, 512, &needed), sp::ERROR_SUCCESS);
    EXPECT_EQ(current, name);
}

// Checks the rights an ordinary user has with the descriptor given at creation, then replaces it
// twice and tries again. The descriptor is changed outside the scopes, because the ordinary user
// would not be allowed to do so.
TEST_F(PrintersTest, SecurityDescriptorsDecideWhoMayDoWhat) {
    ASSERT_EQ(quorvel::testing::addPrinter(u"P", addFilePort("sec.prn")), sp::ERROR_SUCCESS);
    std::u16string sddl;
    ASSERT_EQ(sp::getPrinterSecurity(u"P", sp::DACL_SECURITY_INFORMATION, &sddl), sp::ERROR_SUCCESS);
    EXPECT_NE(sddl.find(u"D:"), std::u16string::npos);
    const sp::CallerIdentity nobody{4242, 0, 0, 0};  // an ordinary user
    {
        // An ordinary user may print but not administer, add printers or stop the spooler.
        sp::CallerScope scope(nobody);
        sp::ScopedPrinter h;
        EXPECT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
        sp::PrinterDefaults all;
        all.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        // A plain handle is enough here, as the open is expected to fail and leave nothing to
        // close.
        sp::PrinterHandle admin = nullptr;
        EXPECT_EQ(sp::openPrinter(u"P", &admin, &all), sp::ERROR_ACCESS_DENIED);
        EXPECT_EQ(quorvel::testing::addPrinter(u"Mine", u"NUL:"), sp::ERROR_ACCESS_DENIED);
        EXPECT_EQ(sp::shutdownSpooler(), sp::ERROR_ACCESS_DENIED);
    }
    // With the default rule of the service (SYSTEM administers, everyone
    // prints), nobody may still print.
    ASSERT_EQ(sp::setPrinterSecurity(u"P", sp::DACL_SECURITY_INFORMATION,
                                     u"D:(A;OIIO;RPWPSDRCWDWO;;;SY)(A;;LCSWSDRCWDWO;;;SY)(A;;SWRC;;;WD)"),
              sp::ERROR_SUCCESS);
    {
        // The entry for WD, which stands for everyone, is what lets this user in; the SY entries
        // concern the system account alone.
        sp::CallerScope scope(nobody);
        sp::ScopedPrinter h;
        EXPECT_EQ(sp::openPrinter(u"P", h.put()), sp::ERROR_SUCCESS);
    }
    // Now just the system account has an entry. A caller without a matching entry gets no access,
    // so leaving someone out is as good as denying them.
    ASSERT_EQ(sp::setPrinterSecurity(u"P", sp::DACL_SECURITY_INFORMATION, u"D:(A;;LCSWSDRCWDWO;;;SY)"),
              sp::ERROR_SUCCESS);
    {
        sp::CallerScope scope(nobody);
        sp::PrinterHandle h = nullptr;
        EXPECT_EQ(sp::openPrinter(u"P", &h), sp::ERROR_ACCESS_DENIED);
    }
    // The text does not parse as an access entry, so it has to be refused as a bad parameter and
    // not stored.
    EXPECT_EQ(sp::setPrinterSecurity(u"P", sp::DACL_SECURITY_INFORMATION, u"D:(X;;;)"), sp::ERROR_INVALID_PARAMETER);
}

// Each request that names a server checks the server, then its environment
// or level, then the caller's right to administer, in an order of its own:
// with every fault from the k-th on, the answer is that of the k-th.
TEST_F(PrintersTest, RequestsNamingAServerAnswerTheirFirstFault) {
    enum Fault { Server, Environment, Level, NotAdmin };
    // The part of a request that varies between calls. Being the ordinary user is not in here,
    // since that is a matter of the calling thread's scope and not of an argument.
    struct Ask {
        std::u16string server, env;
        // The calls turn this number into a wrong level by arithmetic: 2 - 1 gives 1 for
        // AddPrinter, 1 + 2 gives 3 for AddPortEx, and 3 + 2 gives 5 for AddDriver. With 0 the
        // level stays valid.
        uint32_t levelFault;  // 1 when the level is to be wrong
    };
    struct Case {
        const char* request;
        std::function<uint32_t(const Ask&)> call;
        // Holds just the checks a request is known to make. A new row must list them in the
        // service's order, because the loop below takes the first remaining one as the expected
        // answer.
        std::vector<std::pair<Fault, uint32_t>> faults;  // in the order they are checked
    };
    sp::PortInfo port;
    port.pName = port.pPortName = u"C:\\out\\order.prn";
    sp::MonitorInfo monitor;
    monitor.pName = u"Order";
    monitor.pDLLName = u"order.so";
    sp::DriverInfo driver;
    driver.pName = u"Order Driver";
    driver.pDriverPath = u"ORDER.DLL";
    driver.pDataFile = u"ORDER.GPD";
    driver.pConfigFile = u"ORDERUI.DLL";
    sp::PrinterInfo printer;
    printer.pPrinterName = u"Order";
    printer.pPortName = u"NUL:";
    printer.pDriverName = u"Generic / Text Only";
    // The lambdas in the table refer to these locals, so they are shared by the requests and
    // overwritten from call to call. Their contents are never compared; the return codes are.
    uint32_t needed = 0, count = 0;
    std::u16string dir;
    std::vector<sp::PortInfo> ports;
    std::vector<sp::MonitorInfo> monitors;
    std::vector<sp::DriverInfo> drivers;
    std::vector<sp::NameInfo> names;
    // AddPrinter does not use badName: for a foreign server it answers with the code for an
    // invalid printer name, so its row spells that out.
    const uint32_t badName = win::ERROR_INVALID_NAME, badEnv = sp::ERROR_INVALID_ENVIRONMENT,
                   badLevel = sp::ERROR_INVALID_LEVEL, denied = sp::ERROR_ACCESS_DENIED;
    const std::vector<Case> cases = {
        {"AddPrinter", [&](const Ask& a) { return sp::addPrinter(a.server, 2 - a.levelFault, printer, nullptr); },
         {{Server, win::ERROR_INVALID_PRINTER_NAME}, {Level, badLevel}, {NotAdmin, denied}}},
        {"EnumPorts", [&](const Ask& a) { return sp::enumPorts(a.server, 1, &ports, 100000, &needed, &count); },
         {{Server, badName}}},
        {"AddPortEx", [&](const Ask& a) { return sp::addPortEx(a.server, 1 + 2 * a.levelFault, port, u"Local Port"); },
         {{Server, badName}, {Level, badLevel}, {NotAdmin, denied}}},
        {"DeletePort", [&](const Ask& a) { return sp::deletePort(a.server, nullptr, u"NUL:"); },
         {{Server, badName}, {NotAdmin, denied}}},
        {"AddMonitor",
         [&](const Ask& a) {
             // Works on a copy, so that the wrong environment of one call does not remain for the
             // next.
             sp::MonitorInfo m = monitor;
             m.pEnvironment = a.env;
             return sp::addMonitor(a.server, 2 - a.levelFault, m);
         },
         {{Server, badName}, {Level, badLevel}, {NotAdmin, denied}, {Environment, badEnv}}},
        {"DeleteMonitor", [&](const Ask& a) { return sp::deleteMonitor(a.server, a.env, u"Local Port"); },
         {{Server, badName}, {Environment, badEnv}, {NotAdmin, denied}}},
        {"EnumMonitors",
         [&](const Ask& a) { return sp::enumMonitors(a.server, 1, &monitors, 100000, &needed, &count); },
         {{Server, badName}}},
        {"AddDriver",
         [&](const Ask& a) {
             sp::DriverInfo d = driver;
             d.pEnvironment = a.env;
             return sp::addPrinterDriverEx(a.server, 3 + 2 * a.levelFault, d, 0);
         },
         {{Server, badName}, {Level, badLevel}, {NotAdmin, denied}, {Environment, badEnv}}},
        {"EnumDrivers",
         [&](const Ask& a) { return sp::enumPrinterDrivers(a.server, a.env, 2, &drivers, 100000, &needed, &count); },
         {{Server, badName}}},
        {"DeleteDriver",
         [&](const Ask& a) { return sp::deletePrinterDriverEx(a.server, a.env, u"Generic / Text Only", 0, 0); },
         {{Server, badName}, {Environment, badEnv}, {NotAdmin, denied}}},
        {"GetDriverDirectory",
         [&](const Ask& a) { return sp::getPrinterDriverDirectory(a.server, a.env, 1, &dir, 10000, &needed); },
         {{Server, badName}, {Environment, badEnv}}},
        {"GetPrintProcessorDirectory",
         [&](const Ask& a) { return sp::getPrintProcessorDirectory(a.server, a.env, 1, &dir, 10000, &needed); },
         {{Server, badName}, {Environment, badEnv}}},
        {"AddPrintProcessor",
         [&](const Ask& a) { return sp::addPrintProcessor(a.server, a.env, u"order.dll", u"Order"); },
         {{Server, badName}, {Environment, badEnv}, {NotAdmin, denied}}},
        {"DeletePrintProcessor", [&](const Ask& a) { return sp::deletePrintProcessor(a.server, a.env, u"winprint"); },
         {{Server, badName}, {Environment, badEnv}, {NotAdmin, denied}}},
        {"EnumPrintProcessors",
         [&](const Ask& a) { return sp::enumPrintProcessors(a.server, a.env, 1, &names, 100000, &needed, &count); },
         {{Server, badName}, {Environment, badEnv}}},
        {"EnumDatatypes",
         [&](const Ask& a) {
             return sp::enumPrintProcessorDatatypes(a.server, u"winprint", 1, &names, 100000, &needed, &count);
         },
         {{Server, badName}}},
    };
    const sp::CallerIdentity nobody{4242, 0, 0, 0};  // an ordinary user
    for (const Case& c : cases) {
        // DeleteMonitor as an example has Server, Environment, NotAdmin. Starting from 0 all three
        // are wrong and the name error is expected; from 1 the server is right and the environment
        // answers; from 2 only the right is missing. At least one fault is always set, so no
        // request in the table should be carried out, which matters for those that delete.
        for (size_t first = 0; first < c.faults.size(); ++first) {
            Ask ask{u"", u"", 0};
            bool asNobody = false;
            for (size_t k = first; k < c.faults.size(); ++k) {
                switch (c.faults[k].first) {
                    case Server: ask.server = u"\\\\elsewhere"; break;
                    case Environment: ask.env = u"Windows NT x86"; break;
                    case Level: ask.levelFault = 1; break;
                    case NotAdmin: asNobody = true; break;
                }
            }
            // An optional lets the identity be switched for some rounds only. It is destroyed at
            // the end of the round, so the next one starts again as the test's own user.
            std::optional<sp::CallerScope> scope;
            if (asNobody) scope.emplace(nobody);
            EXPECT_EQ(c.call(ask), c.faults[first].second) << c.request << ", faults from #" << first;
        }
    }
}

// Speaks to the spooler's socket directly, because the client API would not produce such messages.
// After each kind of bad input the spooler has to stay up and go on serving.
TEST_F(PrintersTest, MalformedRequestsGetAnErrorAndHarmNothing) {
    auto connectRaw = [] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (platform::paths::runDir() / "spooler.sock").string();
        // Copies the path with its terminating NUL, hence the added one.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    };
    // Sends one message and returns the first number of the reply, which is the status. No value
    // means that sending or receiving failed, or that the reply was too short to hold a status;
    // for the caller that is how a closed connection looks.
    auto request = [](int fd, const std::vector<uint8_t>& body) -> std::optional<uint32_t> {
        std::vector<uint8_t> reply;
        if (!sp::wire::sendMessage(fd, body) || !sp::wire::recvMessage(fd, reply) || reply.size() < 4)
            return std::nullopt;
        return sp::wire::Reader(reply).u32();
    };
    const int fd = connectRaw();
    sp::wire::Writer hello;
    // The greeting has to be the first message on a connection. It carries the protocol version,
    // and requests are answered only after it has been accepted.
    hello.u32(uint32_t(sp::wire::Op::Hello));
    hello.u32(sp::wire::kProtocolVersion);
    hello.boolean(false);
    ASSERT_EQ(request(fd, hello.bytes()), sp::ERROR_SUCCESS);
    // A truncated request, a list claiming four billion items, an unknown operation.
    sp::wire::Writer truncated;
    truncated.u32(uint32_t(sp::wire::Op::EnumPrinters));
    truncated.u32(sp::PRINTER_ENUM_LOCAL);
    // The message ends after the flags, before the remaining fields of the request. Reading past
    // the end must become an error reply, and the connection stays usable, as the next requests on
    // the same socket show.
    EXPECT_EQ(request(fd, truncated.bytes()), sp::ERROR_INVALID_PARAMETER);
    sp::wire::Writer huge;
    huge.u32(uint32_t(sp::wire::Op::AddDriver));
    huge.text(u"");
    huge.u32(3);
    huge.u32(3);
    for (int i = 0; i < 6; ++i) huge.text(u"x");
    // The fields before this are well formed, so the reader gets as far as the item count. No
    // items follow, and the count must be refused instead of being taken as a size to reserve.
    huge.u32(0xFFFFFFFF);
    EXPECT_EQ(request(fd, huge.bytes()), sp::ERROR_INVALID_PARAMETER);
    sp::wire::Writer unknown;
    unknown.u32(9999);
    EXPECT_EQ(request(fd, unknown.bytes()), sp::ERROR_INVALID_FUNCTION);
    // A length beyond the limit ends the connection.
    const uint8_t tooLong[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    // Sent without sendMessage, which would put a proper length in front. These four bytes are
    // themselves the length, and no body follows.
    ASSERT_EQ(::send(fd, tooLong, 4, MSG_NOSIGNAL), 4);
    std::vector<uint8_t> reply;
    EXPECT_FALSE(sp::wire::recvMessage(fd, reply));
    ::close(fd);
    // A connection without a greeting gets nothing done.
    const int rude = connectRaw();
    // The same bytes got an error reply on the greeted connection; here there must be no reply at
    // all.
    EXPECT_EQ(request(rude, truncated.bytes()), std::nullopt);
    ::close(rude);
    // The real proof comes last: the spooler is still running and carries out an ordinary request.
    EXPECT_TRUE(sp::spoolerRunning());
    EXPECT_EQ(quorvel::testing::addPrinter(u"Still", addFilePort("still.prn")), sp::ERROR_SUCCESS);
}

}  // namespace
}  // namespace spoolertest
