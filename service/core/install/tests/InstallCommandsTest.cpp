// Installation from a driver package through printui (method 2) with the
// package's commands before and after the installation.
#include "service/core/install/tests/PrintUiRouteSupport.h"

using namespace install_test;
using client::CregistryClient;
using client::kInstallFailed;
using client::kInstallOk;
using client::kStatusFailed;
using client::kStatusInstalled;

namespace {

// The recorder of the install folder, as a command file names it.
const std::string kRecord = "\"C:\\Program Files\\Quorvel\\record.exe\"";
// The model is quoted and the printer name is not, yet the cases expect one argument for each,
// spaces included.
const std::string kAllValues = " %DRIVERUUID% \"%PRINTERMODEL%\" %PRINTERNAME% %QUEUENAME% %UPDATE%";

// The table fills the fields by position, so their order matters. An empty `lines` means that no
// command may run.
struct CommandCase {
    const char* name;
    std::string preFile;   // QUORVELPREINSTALLEXEC of the package; empty: none
    std::string postFile;  // QUORVELPOSTINSTALLEXEC
    uint32_t preOn = 1, postOn = 1, preTimeout = 60;
    std::u16string printer = kPrinter;  // the server's printer name
    // The package lists only "Maker Office 1" and "Maker Office 2"; another model makes the
    // installation fail.
    std::u16string model = kModel;      // the server's model
    bool update = false;                // install first, then update to the second model
    uint32_t result = kInstallOk;
    // Recorded lines, the working folder left out: "TAG STATE|ARG|ARG...".
    std::vector<std::string> lines;
};

// If a shell ever interpreted this name, its substitutions would create a file called pwned, which
// the test looks for.
const std::string kHostileName = "Office 'A' $(touch pwned) ; `touch pwned` & x";

// The state column reads "-" before the first driver is installed and "driver" afterwards, so the
// update case expects "driver" even from its pre-install command. The first case's "second line"
// must leave no trace: only the first line of a command file is run.
const CommandCase kCommandCases[] = {
    {"both commands around the installation", kRecord + " pre" + kAllValues + "\r\nsecond line\r\n",
     kRecord + " post" + kAllValues + "\n", 1, 1, 60, kPrinter, kModel, false, kInstallOk,
     {"pre -|maker-pkg|Maker Office 1|Office Printer|Office Printer|false",
      "post driver|maker-pkg|Maker Office 1|Office Printer|Office Printer|false"}},
    {"switched off, the package's commands do not run", kRecord + " pre", kRecord + " post", 0, 0, 60, kPrinter,
     kModel, false, kInstallOk, {}},
    {"only the post-install command is switched on", kRecord + " pre", kRecord + " post %UPDATE%", 0, 1, 60, kPrinter,
     kModel, false, kInstallOk, {"post driver|false"}},
    {"a failing pre-install command does not stop the installation", kRecord + " fail", kRecord + " post", 1, 1, 60,
     kPrinter, kModel, false, kInstallOk, {"fail -", "post driver"}},
    {"a pre-install command past its time-out is left running", kRecord + " hang", kRecord + " post", 1, 1, 1,
     kPrinter, kModel, false, kInstallOk, {"hang -", "post driver"}},
    {"a program outside the install folder runs nothing", "\"C:\\outside\\record.exe\" pre",
     "/bin/sh -c \"echo post >> log\"", 1, 1, 60, kPrinter, kModel, false, kInstallOk, {}},
    {"a relative path out of the package runs nothing", "..\\..\\..\\outside\\record.exe pre",
     "sub\\..\\..\\..\\..\\outside\\record post", 1, 1, 60, kPrinter, kModel, false, kInstallOk, {}},
    {"values from the server stay one argument each", kRecord + " pre %PRINTERNAME% x%QUEUENAME%y",
     kRecord + " post \"%PRINTERNAME%\"", 1, 1, 60, u16(kHostileName), kModel, false, kInstallOk,
     {"pre -|" + kHostileName + "|x" + kHostileName + "y", "post driver|" + kHostileName}},
    {"no post-install command after a failed installation", kRecord + " pre \"%PRINTERMODEL%\"", kRecord + " post", 1,
     1, 60, kPrinter, u"Maker Other", false, kInstallFailed, {"pre -|Maker Other"}},
    {"an update runs each command once", kRecord + " pre" + kAllValues, kRecord + " post" + kAllValues, 1, 1, 60,
     kPrinter, kModel, true, kInstallOk,
     {"pre driver|maker-pkg|Maker Office 2|Office Printer|Office Printer|true",
      "post driver|maker-pkg|Maker Office 2|Office Printer|Office Printer|true"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class InstallCommands : public PrintUiWorkstation, public ::testing::WithParamInterface<CommandCase> {};

}  // namespace

// Runs one case end to end: build the package, script the server, install, then compare the
// recorder's log, the reported status, the printers and the registry.
TEST_P(InstallCommands, RunAroundThePrintUiPackageInstall) {
    const CommandCase& c = GetParam();
    SCOPED_TRACE(c.name);
    // A copy of the recorder outside the install folder.
    writeRecorder(root_.path() / "drives/c/outside/record");
    std::vector<std::pair<std::string, std::string>> commands;
    if (!c.preFile.empty()) commands.emplace_back("QUORVELPREINSTALLEXEC", c.preFile);
    if (!c.postFile.empty()) commands.emplace_back("QUORVELPOSTINSTALLEXEC", c.postFile);
    // Both models are in the one package, so the update case can move to the second without a new
    // cabinet.
    const fs::path cab = writePackage("commands.cab", {"Maker Office 1", "Maker Office 2"}, commands);
    startPrintUiService({{u"preInstallExec", c.preOn},
                         {u"postInstallExec", c.postOn},
                         {u"preInstallExecTimeout", c.preTimeout},
                         {u"postInstallExecTimeout", 60}});
    script([&](quorvel::testing::FakeServerScript& s) {
        // Method 2 leads through packageWithPrintUi, the route that runs the package's commands.
        s.installation.driver.value7 = client::kMethodPackagePrintUi;
        s.installation.driverFile = cab.string();
        s.installation.info.wide1 = c.printer;
        s.installation.info.wide5 = c.model;
    });

    // The first installation runs the commands too, so its log and requests are cleared; what is
    // checked later belongs to the update alone.
    if (c.update) {
        ASSERT_EQ(install(), 1u);
        // Command 9 reports the status. Waiting for it keeps the first report from arriving after
        // the requests are cleared and passing for the update's.
        ASSERT_TRUE(server_.waitForCommand(9, 1));
        fs::remove(log_);
        server_.clearRequests();
        script([](auto& s) { s.installation.info.wide5 = kSecondModel; });
    }
    std::u16string queue = kQueue, printer;
    EXPECT_EQ(client::installPrinter(*service_, queue, printer, c.update, u""), c.result);
    // The name starts empty and must come back from the server, in the failing case as well.
    EXPECT_EQ(printer, c.printer);

    // Each line as the recorder wrote it, in the package folder.
    const std::string folder = fs::weakly_canonical(root_.path() / "drives/c/Quorvel/temp/maker-pkg").string();
    std::vector<std::string> want;
    for (const std::string& line : c.lines) {
        // The folder goes between the state and the arguments: "post driver|false" becomes "post
        // driver|FOLDER|false". Without a bar, substr takes the whole line and only the folder is
        // added.
        const size_t bar = line.find('|');
        want.push_back(line.substr(0, bar) + "|" + folder + (bar == std::string::npos ? "" : line.substr(bar)));
    }
    // The comparison is exact and ordered, so it also catches a command that ran twice or out of
    // turn.
    EXPECT_EQ(logLines(log_), want);
    EXPECT_FALSE(fs::exists(folder + "/pwned"));
    // The case that echoes into "log" would leave that file here if its shell command had run.
    EXPECT_FALSE(fs::exists(root_.path() / "drives/c/Quorvel/temp/maker-pkg/log"));

    // The installation itself, as the result says.
    EXPECT_EQ(reportedStatus(server_),
              std::optional<int64_t>(c.result == kInstallOk ? kStatusInstalled : kStatusFailed));
    // Holds for all cases; for the update it shows that switchDriver removed the temporary
    // printer.
    EXPECT_FALSE(printerExists(client::kDriverUpdateTempPrinter));
    if (c.result == kInstallOk) {
        EXPECT_TRUE(printerExists(c.printer));
        EXPECT_EQ(getPrinterPortName(c.printer), kQueue);
        const std::u16string model = c.update ? kSecondModel : c.model;
        EXPECT_EQ(getPrinterDriverName(c.printer), model);
        EXPECT_EQ(CregistryClient::regReadQueueModel(kQueue), model);
        // Written only at the end of a successful package route, so for an update the second model
        // must have its own record.
        EXPECT_EQ(CregistryClient::regReadModelDriverPackage(model), u16(kPackage));
    } else {
        // A failed first installation must leave neither a printer nor a queue record.
        EXPECT_FALSE(printerExists(c.printer));
        EXPECT_FALSE(CregistryClient::regQueueExists(kQueue));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallCommands, ::testing::ValuesIn(kCommandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the index stands in for the descriptive text. Inserting a
                             // case renumbers those after it.
                             return "case" + std::to_string(info.index);
                         });
