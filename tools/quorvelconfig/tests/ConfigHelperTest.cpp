// quorvelconfig as the service starts it: a settings record from a file
// applied to a printer of a running spooler, and the launcher form running a
// program with its arguments and waiting for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/spooler/Spooler.h"
#include "testing/ChildProcess.h"
#include "service/queues/printers/QueueConfiguration.h"
#include "service/queues/printers/SettingsRecord.h"
#include "testing/TempRoot.h"
#include "testing/spooler/SpoolerFixture.h"

namespace {

namespace fs = std::filesystem;
namespace sp = platform::spooler;
using queues::PrinterDataKey;

// Lowest byte first, whatever the host's byte order: 300 (0x12C) is appended as 2C 01 00 00.
void putU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A settings set (kind 1, version 1) without a device mode.
std::vector<uint8_t> settingsSet(uint32_t dsValue, uint32_t driverValue) {
    std::vector<uint8_t> r;
    putU32(r, queues::kSettingsKindSet);
    putU32(r, 1);
    putU32(r, 0);
    // Only the low byte of each value is stored, so the tests have to stay below 256 to read back
    // what they wrote.
    const std::vector<PrinterDataKey> ds = {{u"DsDriver", {{u"printColor", 4, {uint8_t(dsValue), 0, 0, 0}}}}};
    const std::vector<PrinterDataKey> data = {
        {u"PrinterDriverData", {{u"Duplex", 4, {uint8_t(driverValue), 0, 0, 0}}}}};
    // Each blob follows its own length, the DsDriver keys first and the driver data second; the
    // order is part of the record.
    for (const auto* keys : {&ds, &data}) {
        const auto blob = queues::buildPrinterDataBlob(*keys);
        putU32(r, uint32_t(blob.size()));
        r.insert(r.end(), blob.begin(), blob.end());
    }
    return r;
}

class QuorvelConfig : public ::testing::Test {
protected:
    client::testing::ChildResult run(std::vector<std::string> args) {
        // The program's path becomes args[0], so a test lists only what follows it: three entries
        // make the configuration job, four or more the launcher.
        args.insert(args.begin(), QUORVELCONFIG_PATH);
        return client::testing::runChild(args, root_.path() / "quorvelconfig.out", std::chrono::minutes(2));
    }
    fs::path writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = root_.path() / name;
        // An existing file is replaced, which the tests use to reload config.bin. The temporary
        // stream closes at the end of the statement, so the bytes are on disk before a child
        // process reads them.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }
    quorvel::testing::TempRoot root_;
};

// Adds a running spooler with one printer, "Office". The temporary root belongs to the base class,
// so it exists before the spooler is constructed and is removed only after the spooler is gone.
class QuorvelConfigPrinter : public QuorvelConfig {
protected:
    void SetUp() override {
        ASSERT_TRUE(spooler_.running()) << spooler_.log();
        // The port comes before the printer that names it. Each step is an ASSERT because no test
        // makes sense without the one before.
        ASSERT_EQ(quorvel::testing::addTcpPort(u"P1", "127.0.0.1", 9), 0u);
        ASSERT_EQ(quorvel::testing::addPrinter(u"Office", u"P1"), 0u);
        client::QueueSettings s;
        s.printerName = u"Office";
        s.model = u"Generic / Text Only";
        ASSERT_TRUE(client::CregistryClient::regWriteQueue(u"0a1b2c3d-aaaa-bbbb-cccc-0123456789ab", s));
    }
    // A DWORD of the printer's data, -1 when missing.
    int data(const std::u16string& key, const std::u16string& value) {
        sp::ScopedPrinter h;
        // A printer that cannot be opened gives -2, so a test that expects -1 for a missing value
        // does not pass by accident.
        if (sp::openPrinter(u"Office", h.put()) != 0) return -2;
        uint32_t type = 0, needed = 0, v = 0;
        if (sp::getPrinterDataEx(h.get(), key, value, &type, reinterpret_cast<uint8_t*>(&v), 4, &needed) != 0)
            return -1;
        return int(v);
    }
    quorvel::testing::SpoolerDaemon spooler_;
};

TEST_F(QuorvelConfigPrinter, AppliesTheSettingsFile) {
    // Both values differ, so a mix-up of the two keys would show: printColor must read 1 and
    // Duplex 2.
    const fs::path file = writeFile("config.bin", settingsSet(1, 2));
    auto result = run({file.string(), "Office", "0"});
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    EXPECT_EQ(data(u"DsDriver", u"printColor"), 1);
    EXPECT_EQ(data(u"PrinterDriverData", u"Duplex"), 2);
    EXPECT_TRUE(fs::exists(file));  // left in place

    // "1": per-user preferences only, the DsDriver key is left alone.
    writeFile("config.bin", settingsSet(5, 6));
    EXPECT_EQ(run({file.string(), "Office", "1"}).exitCode, 0u);
    EXPECT_EQ(data(u"DsDriver", u"printColor"), 1);
    // Only "1" turns the flag on.
    for (const char* flag : {"01", "true"}) {
        // printColor is 1 before each round. Taken as per-user the run would leave it at 1;
        // reading 7 shows that the whole set was applied.
        writeFile("config.bin", settingsSet(7, 8));
        EXPECT_EQ(run({file.string(), "Office", flag}).exitCode, 0u) << flag;
        EXPECT_EQ(data(u"DsDriver", u"printColor"), 7) << flag;
        // Puts printColor back to 1, otherwise the 7 left by "01" would let "true" pass without
        // having done anything.
        writeFile("config.bin", settingsSet(1, 2));
        EXPECT_EQ(run({file.string(), "Office", flag}).exitCode, 0u) << flag;
    }

    // A Windows path of the file, below the system root.
    fs::create_directories(root_.path() / "drives/c/cfg");
    fs::copy_file(file, root_.path() / "drives/c/cfg/q.bin");
    // Replaces the copied content with a new value: C:\cfg\q.bin has to lead to this file for
    // printColor to change from 1 to 3.
    writeFile("drives/c/cfg/q.bin", settingsSet(3, 3));
    EXPECT_EQ(run({"C:\\cfg\\q.bin", "Office", "0"}).exitCode, 0u);
    EXPECT_EQ(data(u"DsDriver", u"printColor"), 3);
}

TEST_F(QuorvelConfigPrinter, TheServiceCommandLineReachesTheHelper) {
    // As the service runs it: its own command line, split by the Windows rules.
    ASSERT_EQ(quorvel::testing::addPrinter(u"Big Office", u"P1"), 0u);
    // The file name and the printer name both hold a blank, so the run succeeds only if quoting
    // and splitting keep each as one argument.
    const fs::path file = writeFile("service config.bin", settingsSet(4, 4));
    // The folder of the program under test serves as the install folder, so the command line
    // starts the freshly built one. The path needs its closing slash.
    const std::u16string installDir = fs::path(QUORVELCONFIG_PATH).parent_path().u16string() + u"/";
    const std::u16string line =
        queues::configProgramCommandLine(installDir, file.u16string(), u"Big Office", false);
    EXPECT_EQ(quorvel::os::runProcessAndWait(line, 60), 0u);
    sp::ScopedPrinter h;
    ASSERT_EQ(sp::openPrinter(u"Big Office", h.put()), 0u);
    uint32_t type = 0, needed = 0, v = 0;
    ASSERT_EQ(sp::getPrinterDataEx(h.get(), u"DsDriver", u"printColor", &type, reinterpret_cast<uint8_t*>(&v), 4,
                                   &needed),
              0u);
    EXPECT_EQ(v, 4u);
    // "Office" is what would be left of the name if it were split at the blank, so its data must
    // still be missing.
    EXPECT_EQ(data(u"DsDriver", u"printColor"), -1);  // not the other printer
}

TEST_F(QuorvelConfigPrinter, FailuresEndWithExitCode1) {
    std::vector<uint8_t> old;
    for (uint32_t v : {2u, 1u, 0u}) putU32(old, v);
    // Only the tail is cut: the DsDriver blob, which comes first, stays whole, while the last blob
    // is three bytes shorter than its stored length.
    auto cut = settingsSet(9, 9);
    cut.resize(cut.size() - 3);
    // The arguments leave out the program itself, as in run(). The files are written while this
    // table is built, before the first case runs.
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"empty file", {writeFile("empty.bin", {}).string(), "Office", "0"}},
        {"missing file", {(root_.path() / "none.bin").string(), "Office", "0"}},
        {"a folder", {root_.path().string(), "Office", "0"}},
        {"older format", {writeFile("old.bin", old).string(), "Office", "0"}},
        {"cut record", {writeFile("cut.bin", cut).string(), "Office", "0"}},
        {"no such printer", {writeFile("ok.bin", settingsSet(9, 9)).string(), "Nowhere", "0"}},
        {"path leaving the root", {"C:\\..\\..\\etc\\passwd", "Office", "0"}},
        {"too few arguments", {writeFile("ok2.bin", settingsSet(9, 9)).string(), "Office"}},
        {"no arguments", {}},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        // Tells a helper that hung until the time limit from one that ended with the wrong code.
        EXPECT_TRUE(result.ended) << c.what;
        EXPECT_EQ(result.exitCode, 1u) << c.what;
        // Too few arguments is no job at all: said, for whoever started it.
        if (c.args.size() < 3)
            EXPECT_EQ(result.out.rfind("quorvelconfig: nothing done: ", 0), 0u) << c.what << ": " << result.out;
        else
            EXPECT_EQ(result.out, "") << c.what;
    }
    // Every settings set above carries 9, so -1 here shows that no case applied even a part of its
    // record, the cut one included.
    EXPECT_EQ(data(u"DsDriver", u"printColor"), -1);
}

TEST_F(QuorvelConfig, LauncherRunsTheCommandAndWaits) {
    // The commands below have at least three arguments each, because with fewer the helper would
    // refuse the job or take it for a configuration.
    const fs::path source = writeFile("source.txt", {'h', 'i'});
    // Started and ended: exit code 1, whatever the program's own code; the
    // copy exists when quorvelconfig has ended. An argument keeps its blanks.
    auto result = run({"cp", "-f", source.string(), (root_.path() / "copy of source.txt").string()});
    EXPECT_EQ(result.exitCode, 1u) << result.out;
    EXPECT_TRUE(fs::exists(root_.path() / "copy of source.txt"));
    result = run({"cp", "-f", (root_.path() / "missing").string(), (root_.path() / "x").string()});
    EXPECT_EQ(result.exitCode, 1u);
    // A program that cannot be started: exit code 0.
    result = run({"no-such-program-here", "a", "b", "c"});
    EXPECT_EQ(result.exitCode, 0u) << result.out;
    // --root only in front; later it belongs to the command.
    result = run({"--root", root_.path().string(), "cp", "--", source.string(), (root_.path() / "--root").string()});
    // Once the leading --root pair is taken off, the program, cp, "--", source and target are
    // left: five entries, just enough for the launcher.
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_TRUE(fs::exists(root_.path() / "--root"));
    // Answered before the arguments are counted, so it gives 0 although no job is named.
    EXPECT_EQ(run({"--help"}).exitCode, 0u);
}

TEST_F(QuorvelConfig, BareProgramNamesAreFoundInTheInstallFolder) {
    const fs::path install = root_.path() / "install";
    fs::create_directories(install);
    const fs::path script = install / "rundll32";
    // Writes one argument per line below the system root and ends with 3, a code the helper must
    // not pass on. The stream is closed by the end of the statement; a file still open for writing
    // could not be executed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QUORVEL_ROOT/rundll32.args\"\nexit 3\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("QUORVEL_INSTALL_DIR", install.c_str(), 1);
    // The variable is set just for this run, which inherits it, and removed right after so that
    // later tests in the same process do not see it.
    const auto result =
        run({"rundll32", "printui.dll,PrintUIEntry", "/z", "/if", "/b", "Big Office; rm -rf x", "/r", "P1"});
    ::unsetenv("QUORVEL_INSTALL_DIR");
    EXPECT_EQ(result.exitCode, 1u) << result.out;
    // "Big Office; rm -rf x" has to come back on a single line; a shell in between would have
    // split it at the blanks and the semicolon.
    EXPECT_EQ(client::testing::readText(root_.path() / "rundll32.args"),
              "printui.dll,PrintUIEntry\n/z\n/if\n/b\nBig Office; rm -rf x\n/r\nP1\n");
}

}  // namespace
