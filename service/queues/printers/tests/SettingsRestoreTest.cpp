// Restoring saved printer settings (driver-data hive files and printer
// settings records) onto a printer of a running spooler.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include <unistd.h>

#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "service/queues/printers/PrinterSettingsRestore.h"
#include "service/queues/printers/SettingsRecord.h"
#include "service/queues/printers/tests/PrinterTestSupport.h"
#include "testing/Eventually.h"
#include "testing/SmallDisk.h"

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using platform::text::substitute;
using platform::text::toUtf16;
using queues::PrinterDataKey;

namespace {

// Restores hive files and settings records onto the printer Office of a running spooler and checks
// what reached the spooler, the registry and the temporary folder. SetUp plants a value named
// Stale in both data keys: where it is gone the key was replaced, where it is still 1 the key was
// left alone. Tests build their input with hiveFile or settingsSet, restore it and read back
// through data and globalCopies; the number of copies tells which DEVMODE arrived.
constexpr char16_t kQueue[] = u"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab";
const std::u16string kPrinterKey = std::u16string(kPrinterKeyPrefix) + u"Office";
const std::u16string kQueueKey = std::u16string(u"SOFTWARE\\Quorvel\\Queues\\") + kQueue;

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> devModeBytes(int16_t copies) {
    sp::DevMode d;
    d.setDeviceName(u"Office");
    // dmFields names the members that count, so it has to include DM_COPIES for the copies to be
    // taken over.
    d.dmFields = sp::DM_ORIENTATION | sp::DM_COPIES;
    d.dmOrientation = sp::DMORIENT_LANDSCAPE;
    d.dmCopies = copies;
    return d.toBytes();
}

// Holds the printer Office and the helpers that write input files, set printer data and read the
// outcome back. hive_ is loaded anew for each test, and the helpers only read it.
class SettingsRestore : public qtest::SpoolerTest {
protected:
    void SetUp() override {
        qtest::SpoolerTest::SetUp();
        ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", 9100), 0u);
        addQueue(kQueue, u"Office", u"P1");
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        ASSERT_TRUE(source);
        hive_ = readFile(fs::path(source) / "service/queues/printers/tests/data/settings.hiv");
        // An empty file also passes the modulo test, hence the separate check after it. The
        // multiple of 512 is needed because the layout reader refuses another size for hive A, and
        // oddA in the broken-file test relies on it.
        ASSERT_EQ(hive_.size() % 512, 0u);
        ASSERT_FALSE(hive_.empty());
        // Values the restore must replace.
        ASSERT_TRUE(setData(u"PrinterDriverData", u"Stale", 1));
        ASSERT_TRUE(setData(u"DsDriver", u"Stale", 1));
    }

    // Opens with full access because the handle is used to write; data and globalCopies read with
    // a default open.
    bool setData(const std::u16string& key, const std::u16string& name, uint32_t value) {
        sp::ScopedPrinter h;
        sp::PrinterDefaults d;
        d.DesiredAccess = sp::PRINTER_ALL_ACCESS;
        if (sp::openPrinter(u"Office", h.put(), &d) != 0) return false;
        return sp::setPrinterDataEx(h.get(), key, name, 4, reinterpret_cast<const uint8_t*>(&value), 4) == 0;
    }
    // The DWORD printer data value, or -1.
    int64_t data(const std::u16string& key, const std::u16string& name) {
        // The result is 64 bits wide so that -1 stays apart from the DWORD 0xFFFFFFFF. A value
        // that does not exist and one longer than four bytes both give -1.
        sp::ScopedPrinter h;
        if (sp::openPrinter(u"Office", h.put()) != 0) return -1;
        uint32_t type = 0, needed = 0, value = 0;
        if (sp::getPrinterDataEx(h.get(), key, name, &type, reinterpret_cast<uint8_t*>(&value), 4, &needed) != 0)
            return -1;
        return value;
    }
    // The copies of the printer's global DEVMODE, or -1.
    int globalCopies() {
        sp::ScopedPrinter h;
        if (sp::openPrinter(u"Office", h.put()) != 0) return -1;
        sp::PrinterInfo info;
        uint32_t needed = 0;
        // Level 8 is the printer's global DEVMODE. The first call, without a buffer, must fail
        // with ERROR_INSUFFICIENT_BUFFER and report the size that the second one passes.
        if (sp::getPrinter(h.get(), 8, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER ||
            sp::getPrinter(h.get(), 8, &info, needed, &needed) != 0 || !info.pDevMode)
            return -1;
        return info.pDevMode->dmCopies;
    }
    std::u16string writeFile(const std::vector<uint8_t>& bytes) {
        // One fixed name, emptied on each write: a path returned earlier leads to the new bytes
        // after the next call, so a file has to be restored before another is written. The name
        // does not start with Quo and so is not counted by tempFilesLeft.
        const fs::path p = root_.path() / "config.bin";
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return toUtf16(p.string(), substitute);
    }
    std::vector<uint8_t> hiveFile(const std::vector<uint8_t>& devMode) {
        // The head, the marker and two lengths take 4 + 1 + 4 + 4 = 13 bytes, so hive A starts at
        // 13. The same hive is used for both parts, which is why the tests look for the same
        // values in PrinterDriverData and DsDriver.
        std::vector<uint8_t> f = {'Q', 'V', 'L', 0};
        f.push_back(0xFF);
        putU32(f, uint32_t(hive_.size()));
        putU32(f, uint32_t(hive_.size()));
        f.insert(f.end(), hive_.begin(), hive_.end());
        f.insert(f.end(), hive_.begin(), hive_.end());
        f.insert(f.end(), devMode.begin(), devMode.end());
        return f;
    }
    size_t tempFilesLeft() {
        size_t n = 0;
        // With the error code, a folder that does not exist counts as holding no files instead of
        // throwing.
        std::error_code ec;
        for (const auto& e :
             fs::directory_iterator(platform::paths::knownFolder(platform::paths::KnownFolder::Temp), ec))
            n += e.path().filename().string().rfind("Quo", 0) == 0;
        return n;
    }

    std::vector<uint8_t> hive_;
};

// Builds a record of kind 1: version, DEVMODE with its length, the DsDriver blob, then the
// PrinterDriverData blob. The flag byte and the separator are written from version 2 on, so apply
// and separator have no effect in an older record.
std::vector<uint8_t> settingsSet(uint32_t version, const std::vector<uint8_t>& devMode,
                                 const std::vector<PrinterDataKey>& dsDriver,
                                 const std::vector<PrinterDataKey>& driverData, uint8_t apply = 0,
                                 const std::u16string& separator = u"") {
    std::vector<uint8_t> r;
    putU32(r, 1);
    putU32(r, version);
    putU32(r, uint32_t(devMode.size()));
    r.insert(r.end(), devMode.begin(), devMode.end());
    for (const auto* keys : {&dsDriver, &driverData}) {
        const auto blob = queues::buildPrinterDataBlob(*keys);
        putU32(r, uint32_t(blob.size()));
        r.insert(r.end(), blob.begin(), blob.end());
    }
    if (version >= 2) {
        r.push_back(apply);
        putU32(r, uint32_t(separator.size() + 1) * 2);
        for (char16_t c : separator) r.insert(r.end(), {uint8_t(c), uint8_t(c >> 8)});
        r.insert(r.end(), {0, 0});
    }
    return r;
}

const std::vector<PrinterDataKey> kDs = {{u"DsDriver", {{u"printColor", 4, {1, 0, 0, 0}}}}};
const std::vector<PrinterDataKey> kDriverData = {{u"PrinterDriverData", {{u"Duplex", 4, {2, 0, 0, 0}}}}};

}  // namespace

TEST_F(SettingsRestore, HiveFileRestoresBothKeysAndTheDefaultDevMode) {
    ASSERT_TRUE(restorePrinterDriverDataHive(writeFile(hiveFile(devModeBytes(3))), u"Office", false));
    for (const char16_t* key : {u"PrinterDriverData", u"DsDriver"}) {
        EXPECT_EQ(data(key, u"Duplex"), 2);
        EXPECT_EQ(data(key, u"Stale"), -1);
        // Read straight from the registry: Trays is a subkey, which shows that the restore takes
        // in what lies below the key and not just its own values.
        EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, kPrinterKey + u"\\" + key + u"\\Trays", u"Tray1"), u"Manual");
    }
    EXPECT_EQ(globalCopies(), 3);
    EXPECT_EQ(tempFilesLeft(), 0u);
}

TEST_F(SettingsRestore, HiveFilePreferencesOnlyAndWithoutDevMode) {
    const int before = globalCopies();
    ASSERT_NE(before, 5);
    ASSERT_TRUE(restorePrinterDriverDataHive(writeFile(hiveFile(devModeBytes(5))), u"Office", true));
    EXPECT_EQ(data(u"PrinterDriverData", u"Stale"), 1);
    EXPECT_EQ(data(u"DsDriver", u"Stale"), 1);
    EXPECT_EQ(globalCopies(), 5);

    // The other way round: the keys are replaced, and without a DEVMODE in the file the 5 copies
    // of the step before stay.
    ASSERT_TRUE(restorePrinterDriverDataHive(writeFile(hiveFile({})), u"Office", false));
    EXPECT_EQ(data(u"PrinterDriverData", u"Duplex"), 2);
    EXPECT_EQ(globalCopies(), 5);
}

TEST_F(SettingsRestore, BrokenHiveFilesRestoreNothing) {
    auto noMarker = hiveFile({});
    std::fill(noMarker.begin(), noMarker.begin() + 13, 0);
    auto oddA = hiveFile({});
    // Byte 5 is the lowest byte of A's length, right after the marker at 4. It is 0 in a multiple
    // of 512, so setting it to 1 adds one.
    oddA[5] = 1;  // A = size + 1
    auto cut = hiveFile({});
    cut.resize(cut.size() - 100);
    auto badHive = hiveFile({});
    // Spoils the first 512 bytes of hive A and nothing else; the layout stays valid, so the
    // failure comes from the hive itself.
    std::fill(badHive.begin() + 13, badHive.begin() + 13 + 512, 0x41);
    const struct {
        const char* what;
        std::vector<uint8_t> file;
    } cases[] = {{"no marker", noMarker}, {"A not a multiple of 512", oddA}, {"cut short", cut},
                 {"not a hive", badHive}};
    for (const auto& c : cases) {
        EXPECT_FALSE(restorePrinterDriverDataHive(writeFile(c.file), u"Office", false)) << c.what;
        EXPECT_EQ(data(u"PrinterDriverData", u"Stale"), 1) << c.what;
    }
    // Only "not a hive" got as far as hive B, which was sound and restored.
    EXPECT_EQ(data(u"DsDriver", u"Duplex"), 2);
    // The last case replaced DsDriver, so Stale is set again for the check at the end that the
    // next two calls change nothing.
    ASSERT_TRUE(setData(u"DsDriver", u"Stale", 1));
    EXPECT_FALSE(
        restorePrinterDriverDataHive(toUtf16((root_.path() / "missing.bin").string(), substitute), u"Office", false));
    // A printer name that would address another key is refused.
    EXPECT_FALSE(restorePrinterDriverDataHive(writeFile(hiveFile({})), u"Office\\DsDriver", false));
    EXPECT_EQ(data(u"DsDriver", u"Stale"), 1);
    EXPECT_EQ(tempFilesLeft(), 0u);
}

TEST_F(SettingsRestore, SettingsSetAppliesDataDevModeAndFlags) {
    const auto rec = settingsSet(1, devModeBytes(4), kDs, kDriverData);
    EXPECT_EQ(restorePrinterSettings(u"Office", rec.data(), rec.size(), false), kRestoreApplied);
    EXPECT_EQ(data(u"DsDriver", u"printColor"), 1);
    EXPECT_EQ(data(u"DsDriver", u"Stale"), -1);
    EXPECT_EQ(data(u"PrinterDriverData", u"Duplex"), 2);
    EXPECT_EQ(data(u"PrinterDriverData", u"Stale"), -1);
    EXPECT_EQ(globalCopies(), 4);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode"), 1u);
    uint32_t needed = 0;
    // A call without a buffer returns false but still reports the size, which has to be that of
    // the whole DEVMODE.
    EXPECT_FALSE(regReadBinary(HKEY_LOCAL_MACHINE, kQueueKey, u"devmode", nullptr, 0, &needed));
    EXPECT_EQ(needed, devModeBytes(4).size());
}

TEST_F(SettingsRestore, AValueTheSpoolerRefusesFailsTheRestore) {
    // The spooler takes no value without a key name; the other values are written.
    const std::vector<PrinterDataKey> unnamed = {{u"", {{u"Duplex", 4, {2, 0, 0, 0}}}}, kDs[0]};
    // The refused value comes first, so printColor is written only if the restore goes on after
    // it. A failed restore can therefore leave part of the data changed.
    const auto rec = settingsSet(1, {}, unnamed, {});
    EXPECT_EQ(restorePrinterSettings(u"Office", rec.data(), rec.size(), false), kRestoreFailed);
    EXPECT_EQ(data(u"DsDriver", u"printColor"), 1);
}

TEST_F(SettingsRestore, SettingsSetVersionsAndPreferencesOnly) {
    const auto empty = settingsSet(0, {}, {}, {});
    // 7 is neither 0 nor 1, so the 0 read afterwards was stored by the version 0 record.
    ASSERT_TRUE(regWriteDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode", 7));
    EXPECT_EQ(restorePrinterSettings(u"Office", empty.data(), empty.size(), false), kRestoreApplied);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode"), 0u);
    // Starts with a byte so that an empty result is the work of the read. The value must exist as
    // REG_BINARY with length 0, not be absent.
    std::vector<uint8_t> stored{1};
    uint32_t type = 0;
    RegKey queueKey;
    ASSERT_EQ(regOpenKey(HKEY_LOCAL_MACHINE, kQueueKey, platform::registry::KEY_READ, queueKey), 0u);
    ASSERT_EQ(queueKey.getValue(u"devmode", &type, stored), 0u);
    EXPECT_EQ(type, platform::registry::REG_BINARY);
    EXPECT_TRUE(stored.empty());
    // An empty blob leaves its key alone; it does not clear it.
    EXPECT_EQ(data(u"DsDriver", u"Stale"), 1);

    // Preferences only: both data blobs are skipped, while the DEVMODE and the ApplyPerUserDevmode
    // flag are still taken over.
    const auto prefs = settingsSet(2, devModeBytes(6), kDs, kDriverData, 1);
    EXPECT_EQ(restorePrinterSettings(u"Office", prefs.data(), prefs.size(), true), kRestoreApplied);
    EXPECT_EQ(data(u"DsDriver", u"printColor"), -1);
    EXPECT_EQ(data(u"PrinterDriverData", u"Stale"), 1);
    EXPECT_EQ(globalCopies(), 6);
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, kQueueKey, u"ApplyPerUserDevmode"), 1u);
}

TEST_F(SettingsRestore, SeparatorPageFromTheSystemFolder) {
    const fs::path system = platform::paths::knownFolder(platform::paths::KnownFolder::System);
    fs::create_directories(system);
    std::ofstream(system / "page.sep") << "sep";
    // The folder in the stored path does not count. The page is looked up by its file name in the
    // system folder, and its full path there becomes the printer's separator page.
    const auto rec = settingsSet(2, {}, {}, {}, 0, u"C:\\elsewhere\\page.sep");
    EXPECT_EQ(restorePrinterSettings(u"Office", rec.data(), rec.size(), false), kRestoreApplied);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"Office", h.put()), 0u);
    sp::PrinterInfo info;
    uint32_t needed = 0;
    ASSERT_EQ(sp::getPrinter(h.get(), 2, nullptr, 0, &needed), sp::ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(sp::getPrinter(h.get(), 2, &info, needed, &needed), 0u);
    EXPECT_EQ(info.pSepFile.str(),
              platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::System) + u"\\page.sep");

    for (const char16_t* missing : {u"C:\\elsewhere\\none.sep", u"nobackslash.sep"}) {
        const auto bad = settingsSet(2, {}, {}, {}, 0, missing);
        EXPECT_EQ(restorePrinterSettings(u"Office", bad.data(), bad.size(), false), kRestoreFailed);
    }
}

// The data type of a printer as spoolerd gives it.
std::u16string printerDatatype(const std::u16string& printer) {
    sp::ScopedPrinter h;
    // An error gives an empty text, so a caller that polls simply tries again.
    if (sp::openPrinter(printer, h.put()) != 0) return {};
    uint32_t needed = 0;
    if (sp::getPrinter(h.get(), 2, nullptr, 0, &needed) != sp::ERROR_INSUFFICIENT_BUFFER) return {};
    sp::PrinterInfo info;
    if (sp::getPrinter(h.get(), 2, &info, needed, &needed) != 0) return {};
    return info.pDatatype.str();
}

TEST_F(SettingsRestore, ASeparatorPageTheSpoolerDoesNotTakeFailsTheRestore) {
    const fs::path system = platform::paths::knownFolder(platform::paths::KnownFolder::System);
    fs::create_directories(system);
    std::ofstream(system / "page.sep") << "sep";
    const std::u16string page = platform::paths::knownFolderWindowsPath(platform::paths::KnownFolder::System) +
                                u"\\page.sep";
    EXPECT_FALSE(setSeparatorFile(u"No such printer", page));
    // A printer whose settings the spooler no longer accepts back: the
    // change is refused.
    const std::u16string datatype = regReadString(HKEY_LOCAL_MACHINE, kPrinterKey, u"Datatype");
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrinterKey, u"Datatype", u"NO SUCH TYPE"));
    // spoolerd takes in a write of another process to its printers' key
    // when its watch sees it, not at once.
    ASSERT_TRUE(quorvel::testing::eventually([] { return printerDatatype(u"Office") == u"NO SUCH TYPE"; }));
    EXPECT_FALSE(setSeparatorFile(u"Office", page));
    const auto rec = settingsSet(2, {}, {}, {}, 0, page);
    EXPECT_EQ(restorePrinterSettings(u"Office", rec.data(), rec.size(), false), kRestoreFailed);
    ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, kPrinterKey, u"Datatype", datatype));
    ASSERT_TRUE(quorvel::testing::eventually([&] { return printerDatatype(u"Office") == datatype; }));
    // Same printer and page as in the refused call: with the old data type back it succeeds, so
    // the data type was the reason for the refusal.
    EXPECT_TRUE(setSeparatorFile(u"Office", page));
}

TEST_F(SettingsRestore, RecordKindsAndBrokenRecords) {
    std::vector<uint8_t> old, shortPrintUi, unknown, printUi;
    for (uint32_t v : {2u, 1u, 0u}) putU32(old, v);
    for (uint32_t v : {3u, 1u, 10u}) putU32(shortPrintUi, v);
    shortPrintUi.insert(shortPrintUi.end(), 9, 'x');
    for (uint32_t v : {5u, 1u, 0u}) putU32(unknown, v);
    for (uint32_t v : {3u, 1u, 4u}) putU32(printUi, v);
    printUi.insert(printUi.end(), {'[', 'x', ']', '\n'});
    auto cut = settingsSet(1, devModeBytes(4), kDs, kDriverData);
    // The cut hits the last blob, after a complete DsDriver blob. DsDriver must still keep Stale,
    // so the record has to be read to its end before its data is written.
    cut.resize(cut.size() - 3);
    // 30 bytes are too few for a DEVMODE. It is turned down before the printer data is written, as
    // Stale shows.
    auto badDevMode = settingsSet(1, std::vector<uint8_t>(30, 1), kDs, kDriverData);

    const struct {
        const char* what;
        std::vector<uint8_t> rec;
        int expected;
    } cases[] = {
        {"older format", old, kRestoreOldFormat},
        {"printui file cut", shortPrintUi, kRestoreLengthPastEnd},
        {"unknown kind", unknown, kRestoreFailed},
        {"header cut", std::vector<uint8_t>(11, 1), kRestoreFailed},
        {"settings cut", cut, kRestoreFailed},
        {"DEVMODE unreadable", badDevMode, kRestoreFailed},
        // printui is not here: nothing was applied.
        {"printui file, no printui", printUi, kRestoreFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restorePrinterSettings(u"Office", c.rec.data(), c.rec.size(), false), c.expected) << c.what;
        EXPECT_EQ(data(u"DsDriver", u"Stale"), 1) << c.what;
    }
    EXPECT_EQ(tempFilesLeft(), 0u);
    // A sound record, so the refusal is due to the backslash in the printer name.
    const auto ok = settingsSet(1, {}, {}, {});
    EXPECT_EQ(restorePrinterSettings(u"Office\\DsDriver", ok.data(), ok.size(), false), kRestoreFailed);
}

namespace {

// A program named rundll32 in the install folder that ends with `exitCode`.
void fakePrintUi(const fs::path& dir, int exitCode) {
    fs::create_directories(dir);
    const fs::path program = dir / "rundll32";
    std::ofstream(program) << "#!/bin/sh\n" << (exitCode ? "echo \"Invalid option: /Sr\" >&2\n" : "") << "exit "
                           << exitCode << "\n";
    fs::permissions(program, fs::perms::owner_all);
}

}  // namespace

// A printui record counts as applied only when printui says it applied it.
TEST_F(SettingsRestore, APrintUiRecordIsAppliedOnlyWhenPrintUiSucceeds) {
    std::vector<uint8_t> printUi;
    for (uint32_t v : {3u, 1u, 4u}) putU32(printUi, v);
    printUi.insert(printUi.end(), {'[', 'x', ']', '\n'});
    const fs::path dir = fs::temp_directory_path() / ("printui-" + std::to_string(::getpid()));
    const struct {
        const char* what;
        int exitCode;
        int expected;
    } cases[] = {
        {"printui refuses /Sr", 1, kRestoreFailed},
        {"printui applied it", 0, kRestoreApplied},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fakePrintUi(dir, c.exitCode);
        ::setenv("QUORVEL_INSTALL_DIR", dir.c_str(), 1);
        // EXPECT rather than ASSERT, so that after a failed case the environment variable and the
        // folder are still cleaned up and later tests do not find the fake printui.
        EXPECT_EQ(restorePrinterSettings(u"Office", printUi.data(), printUi.size(), false), c.expected) << c.what;
    }
    ::unsetenv("QUORVEL_INSTALL_DIR");
    fs::remove_all(dir);
    EXPECT_EQ(tempFilesLeft(), 0u);
}

// A temporary folder without room: the hive's copy or printui's file cannot
// be written whole, so nothing is restored from it, the event log says why
// and no temporary file stays.
TEST_F(SettingsRestore, ATemporaryFileThatCannotBeWrittenRestoresNothingAndSaysWhy) {
    const fs::path temp = platform::paths::knownFolder(platform::paths::KnownFolder::Temp);
    quorvel::testing::SmallDisk disk(temp, "8k");
    if (!disk.mounted()) GTEST_SKIP() << "a small disk needs root";
    const std::u16string hive = writeFile(hiveFile({}));
    std::vector<uint8_t> printUi;
    for (uint32_t v : {3u, 1u, 64u << 10}) putU32(printUi, v);
    // The announced bytes are all there, so the record's length check passes and the restore gets
    // as far as writing the file.
    printUi.resize(printUi.size() + (64u << 10), 'x');
    const struct {
        const char* what;
        std::function<bool()> restore;
    } cases[] = {
        {"hive", [&] { return restorePrinterDriverDataHive(hive, u"Office", false); }},
        {"printui", [&] { return restorePrinterSettings(u"Office", printUi.data(), printUi.size(), false) == 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases log the same text; the count keeps the first one's entry from answering for
        // the second.
        const size_t before = qtest::eventTexts().size();
        EXPECT_FALSE(c.restore());
        EXPECT_TRUE(qtest::eventSince(before, {"Printer settings not restored: write ", "No space left on device"}));
        EXPECT_EQ(tempFilesLeft(), 0u);
    }
    EXPECT_EQ(data(u"DsDriver", u"Stale"), 1) << "nothing restored";
}
