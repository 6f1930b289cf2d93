/*
 * Tests how a package's install command is split and run, and how the command lines for printui
 * and the configuration helper are put together. installExecArgv and the two command-line builders
 * are checked by their results alone. runInstallExecCommand starts real shell scripts inside a
 * temporary C: drive, and a file the script leaves behind shows whether it ran and with which
 * arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/text/Text.h"
#include "service/queues/drivers/PrintUiInstall.h"
#include "service/queues/drivers/tests/TestSupport.h"
#include "testing/TempRoot.h"

using namespace drivers_test;
using platform::text::substitute;
using platform::text::toUtf16;

namespace {

// The script is started as a program of its own, so it needs the execute bits as well as its #!
// line.
void writeScript(const fs::path& p, const std::string& body) {
    writeFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(InstallExec, PlaceholdersGoIntoTheirArgumentsOnly) {
    struct Case {
        std::string file;
        std::vector<std::string> want;  // empty: nothing runs
    };
    // The line is split before the values go in, so a name with spaces and quotes stays one
    // argument. Inserted text is not scanned again: the model "Laser %PRINTERNAME%" keeps its
    // percent signs. Unknown placeholders and %% stay as written, and a blank first line or bad
    // UTF-8 gives no command.
    const Case cases[] = {
        {"setup.exe %PRINTERNAME% /m \"%PRINTERMODEL%\" %UPDATE%",
         {"setup.exe", "Office \"1\" /x", "/m", "Laser %PRINTERNAME%", "true"}},
        {"run %QUEUENAME%-%PRINTERNAME% %DRIVERUUID%\r\nsecond line",
         {"run", "Office \"1\" /x-Office \"1\" /x", "pkg-1"}},
        {"run\nother", {"run"}},
        {"tool %UNKNOWN% %%", {"tool", "%UNKNOWN%", "%%"}},
        {"", {}},
        {"\n", {}},
        {"   \r\n", {}},
        {"bad \xff utf8", {}},
    };
    for (const auto& c : cases) {
        const auto argv = client::installExecArgv(c.file, "pkg-1", u"Laser %PRINTERNAME%", u"Office \"1\" /x", true);
        if (c.want.empty()) {
            EXPECT_FALSE(argv) << c.file;
        } else {
            ASSERT_TRUE(argv) << c.file;
            EXPECT_EQ(*argv, c.want) << c.file;
        }
    }
    // The flag is passed as the word "false", so the argument is still there when this is no
    // update.
    const auto notUpdate = client::installExecArgv("x %UPDATE%", "", u"", u"", false);
    ASSERT_TRUE(notUpdate);
    EXPECT_EQ(notUpdate->back(), "false");
}

TEST(InstallExec, RunsTheFirstLineFromThePackageFolder) {
    quorvel::testing::TempRoot root;
    const fs::path pkg = root.path() / "drives/c/pkg";
    // Records the working directory and puts each argument in brackets, so a name split at its
    // space would show up as two lines.
    writeScript(pkg / "setup", "pwd > args.txt\nfor a in \"$@\"; do echo \"[$a]\" >> args.txt; done\n");
    // The command says setup.exe while the package holds "setup", so this also covers finding the
    // program without its extension.
    writeFile(pkg / "QUORVELPREINSTALLEXEC", "setup.exe %PRINTERNAME% x%PRINTERNAME%y %UPDATE%\r\nignored line\n");
    client::runInstallExecCommand(u"QUORVELPREINSTALLEXEC", u"C:\\pkg", 60, "uuid", u"Model", u"Office 1", true);
    // The folder is resolved first, because the temporary directory may be reached through a
    // symbolic link.
    EXPECT_EQ(readFile(pkg / "args.txt"),
              fs::weakly_canonical(pkg).string() + "\n[Office 1]\n[xOffice 1y]\n[true]\n");
}

TEST(InstallExec, ProgramsOutsideThePackageAndFilesOfWrongSizeRunNothing) {
    quorvel::testing::TempRoot root;
    const fs::path pkg = root.path() / "drives/c/pkg";
    const fs::path marker = root.path() / "ran";
    writeScript(root.path() / "drives/c/outside.sh", "touch '" + marker.string() + "'\n");
    writeScript(pkg / "inside", "touch '" + marker.string() + "'\n");
    // The first five commands name programs outside the package: by absolute path, by a bare name
    // from the search path, and by paths that lead out through .. or C:. The last one names a
    // proper program, but 6 + 256 characters make the command file too long.
    const std::string commands[] = {
        "/bin/sh -c \"touch " + marker.string() + "\"",
        "..\\outside.sh",
        "C:\\outside.sh",
        "sh -c \"touch " + marker.string() + "\"",
        "sub\\..\\..\\outside.sh",
        "inside" + std::string(256, ' '),  // 262 bytes
    };
    for (const auto& command : commands) {
        writeFile(pkg / "QUORVELPOSTINSTALLEXEC", command);
        client::runInstallExecCommand(u"QUORVELPOSTINSTALLEXEC", u"C:\\pkg", 5, "", u"", u"", false);
        EXPECT_FALSE(fs::exists(marker)) << command;
    }
    writeFile(pkg / "EMPTY", "");
    client::runInstallExecCommand(u"EMPTY", u"C:\\pkg", 5, "", u"", u"", false);
    client::runInstallExecCommand(u"MISSING", u"C:\\pkg", 5, "", u"", u"", false);
    client::runInstallExecCommand(u"..\\QUORVELPOSTINSTALLEXEC", u"C:\\pkg\\sub", 5, "", u"", u"", false);
    EXPECT_FALSE(fs::exists(marker));
    // 260 bytes run.
    writeFile(pkg / "QUORVELPOSTINSTALLEXEC", "inside" + std::string(254, ' '));
    // 6 + 254 = 260 bytes is still accepted. This run also proves that the script does create the
    // marker, so its absence above came from the refusals.
    client::runInstallExecCommand(u"QUORVELPOSTINSTALLEXEC", u"C:\\pkg", 30, "", u"", u"", false);
    EXPECT_TRUE(fs::exists(marker));
}

TEST(PrintUi, CommandLines) {
    struct Case {
        int uiMode;
        std::u16string inf;
        bool package;
        std::u16string want;
    };
    // The UI mode selects the quiet switches: /Gw /q for 1, /q for 2, /q twice for 7. The package
    // form leaves out /q and /u and puts /f before /r. In the last case the final backslash is
    // doubled, since a single one would escape the closing quote.
    const Case cases[] = {
        {1, u"C:\\d\\x.inf", false,
         u"rundll32 printui.dll,PrintUIEntry /z /if /Gw /q /u /b \"Office\" /r \"IP_1\" /m \"Laser\" /f "
         u"\"C:\\d\\x.inf\""},
        {2, u"", false,
         u"rundll32 printui.dll,PrintUIEntry /z /if /q /u /b \"Office\" /r \"IP_1\" /m \"Laser\" /f \"\""},
        {2, u"C:\\p\\a.inf", true,
         u"rundll32 printui.dll,PrintUIEntry /z /if /b \"Office\" /f \"C:\\p\\a.inf\" /r \"IP_1\" /m \"Laser\""},
        {7, u"C:\\d\\", false,
         u"rundll32 printui.dll,PrintUIEntry /z /if /q /q /u /b \"Office\" /r \"IP_1\" /m \"Laser\" /f \"C:\\d\\\\\""},
    };
    for (const auto& c : cases) {
        const auto command = client::buildPrintUiCommand(c.uiMode, u"Office", u"IP_1", u"Laser", c.inf, c.package);
        ASSERT_TRUE(command);
        EXPECT_EQ(*command, c.want);
    }
    // A quote in the name would end its argument early and turn the rest, "/f x", into a switch,
    // so no command is built.
    EXPECT_FALSE(client::buildPrintUiCommand(0, u"Off\"ice /f x", u"P", u"M", u"", false));
    // A command that gets too long is refused as a whole and not cut off.
    EXPECT_FALSE(
        client::buildPrintUiCommand(0, std::u16string(200, u'n'), u"P", u"M", std::u16string(60, u'i'), false));
    // The program path is put in quotes when it contains a space and left bare otherwise. The
    // folder is expected to end in a backslash, as the file name is appended directly.
    EXPECT_EQ(client::quorvelConfigCommandLine(u"C:\\Program Files\\X\\", u"cmd"),
              u"\"C:\\Program Files\\X\\quorvelconfig.exe\" cmd");
    EXPECT_EQ(client::quorvelConfigCommandLine(u"C:\\Q\\", u"cmd"), u"C:\\Q\\quorvelconfig.exe cmd");
}
