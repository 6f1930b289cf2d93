/*
 * Builds a printui command line for the wanted printer, has the helper program in the install
 * folder run it, and then asks the spooler whether the printer exists. The shorter install
 * functions only choose arguments for installPrinterWithPrintUi, where an empty INF path or
 * package folder selects the route. Separately, a one-line command file of a driver package is
 * read, split into arguments, filled with values and started, provided its program resolves to a
 * file inside the package or install folder. A check that fails on that second path ends it
 * silently, as the function returns nothing.
 */
#include "service/queues/drivers/PrintUiInstall.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/system/OsUtils.h"
#include "platform/WinError.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "platform/setupapi/SetupApi.h"
#include "platform/spooler/Spooler.h"
#include "platform/text/Text.h"
#include "service/queues/drivers/DriverPackageInfo.h"

namespace client {

namespace fs = std::filesystem;
namespace proc = platform::process;
namespace paths = platform::paths;
using platform::text::substitute;
using platform::text::toUtf16;
using platform::text::toUtf8;

namespace {

// The printui command holds at most 259 characters.
constexpr size_t kMaxPrintUiCommand = 259;
// How long the printui command may run.
constexpr uint32_t kPrintUiSeconds = 900;
// A command file holds 1 to 260 bytes.
constexpr uintmax_t kMaxCommandFile = 260;

// "text" as one argument: backslashes before the closing quote are doubled
// so the text splits back as it is; a text with a quote cannot be written.
std::optional<std::u16string> quoted(const std::u16string& text) {
    if (text.find(u'"') != std::u16string::npos || text.find(u'\0') != std::u16string::npos) return std::nullopt;
    size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == u'\\') ++trailing;
    return u"\"" + text + std::u16string(trailing, u'\\') + u"\"";
}

// Opening the printer serves as the existence test, so an open that fails for any reason reads as
// "does not exist".
bool printerExists(const std::u16string& name) {
    platform::spooler::ScopedPrinter printer;
    return platform::spooler::openPrinter(name, printer.put(), nullptr) == platform::win::ERROR_SUCCESS;
}

std::optional<fs::path> nativeFolder(const std::u16string& folder) {
    auto p = platform::setupapi::nativePath(folder);
    std::error_code ec;
    if (!p || !fs::is_directory(*p, ec)) return std::nullopt;
    return p;
}

// Replaces the placeholders in one pass: inserted text is never searched.
std::string replacePlaceholders(const std::string& arg,
                                const std::vector<std::pair<std::string, std::string>>& values) {
    // Copies character by character and tries the keys only at a '%'. A '%' that starts no key is
    // kept: with update true, "a%UPDATE%b%" becomes "atrueb%".
    std::string out;
    size_t i = 0;
    while (i < arg.size()) {
        bool replaced = false;
        if (arg[i] == '%') {
            for (const auto& [key, value] : values) {
                if (arg.compare(i, key.size(), key) == 0) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(arg[i++]);
    }
    return out;
}

// The program of a command file: inside the package folder (relative names
// are taken from it) or inside the install folder; nullopt otherwise.
std::optional<fs::path> confinedProgram(const std::string& program, const fs::path& packageFolder) {
    if (program.empty()) return std::nullopt;
    std::optional<fs::path> candidate;
    // A leading slash of either kind or a colon anywhere marks a full path, which is translated
    // from its Windows form; the rest is taken from the package folder.
    const bool absolute = program.front() == '\\' || program.front() == '/' || program.find(':') != std::string::npos;
    if (absolute) {
        candidate = platform::setupapi::nativePath(toUtf16(program, substitute));
    } else {
        std::string rel = program;
        for (char& c : rel)
            if (c == '\\') c = '/';
        // Normalizing folds ".." away but may lead out of the folder, as with "..\x"; the
        // containment test further down rejects that.
        candidate = (packageFolder / rel).lexically_normal();
    }
    if (!candidate) return std::nullopt;
    std::error_code ec;
    fs::path p = *candidate;
    // When "setup.exe" is no file, "setup" is tried in its place, with the extension matched in
    // any case. An existing file keeps its name.
    if (!fs::is_regular_file(p, ec) && p.extension().string().size() == 4) {
        std::string ext = p.extension().string();
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".exe") p.replace_extension();
    }
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    // Links are resolved before the comparison, so a link in the package folder that points
    // elsewhere is judged by its target.
    const fs::path real = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    // Each base is resolved in the same way as the program, since otherwise a folder reached
    // through a link would never match. A base that cannot be resolved is passed over.
    for (const fs::path& base : {packageFolder, paths::installDir()}) {
        const fs::path realBase = fs::weakly_canonical(base, ec);
        if (!ec && paths::isInside(realBase, real) && real != realBase) return real;
    }
    return std::nullopt;
}

}  // namespace

std::u16string inboxInfPath() {
    return paths::knownFolderWindowsPath(paths::KnownFolder::Windows) + u"\\inf\\ntprint.inf";
}

std::optional<std::u16string> buildPrintUiCommand(int uiMode, const std::u16string& printerName,
                                                  const std::u16string& portName, const std::u16string& model,
                                                  const std::u16string& infPath, bool packageCase) {
    std::u16string base;
    // Mode 1 adds /Gw, mode 2 adds nothing, and any other value adds /q.
    switch (uiMode) {
    case 1: base = u"rundll32 printui.dll,PrintUIEntry /z /if /Gw"; break;
    case 2: base = u"rundll32 printui.dll,PrintUIEntry /z /if"; break;
    default: base = u"rundll32 printui.dll,PrintUIEntry /z /if /q"; break;
    }
    // An empty text becomes "" and so still fills its place as a value; without the quotes the
    // option before it would swallow the next option.
    const auto name = quoted(printerName), port = quoted(portName), m = quoted(model), inf = quoted(infPath);
    if (!name || !port || !m || !inf) return std::nullopt;
    std::u16string command;
    if (packageCase) {
        command = base + u" /b " + *name + u" /f " + *inf + u" /r " + *port + u" /m " + *m;
    } else if (infPath.empty()) {
        // With no INF the mode is ignored and the command is always the /q form. The empty /f
        // value makes runPrintUiEntry depend on a driver that is already installed.
        command = u"rundll32 printui.dll,PrintUIEntry /z /if /q /u /b " + *name + u" /r " + *port + u" /m " + *m +
                  u" /f " + *inf;
    } else {
        command = base + u" /q /u /b " + *name + u" /r " + *port + u" /m " + *m + u" /f " + *inf;
    }
    // Exactly 259 characters still pass. The count includes quotes and doubled backslashes, but
    // not the helper's path, which is put in front later.
    if (command.size() > kMaxPrintUiCommand) return std::nullopt;
    return command;
}

std::u16string quorvelConfigCommandLine(const std::u16string& installDir, const std::u16string& command) {
    // The folder must end with its separator, because the file name is appended directly:
    // "C:\App\" gives "C:\App\quorvelconfig.exe".
    std::u16string program = installDir + u"quorvelconfig.exe";
    if (installDir.find(u' ') != std::u16string::npos) program = u"\"" + program + u"\"";
    return program + u" " + command;
}

bool installPrinterWithPrintUi(std::u16string printerName, std::u16string model, std::u16string driverPackageFolder,
                               std::u16string infPath, int uiMode, bool checkPrinterClass, std::u16string portName) {
    std::optional<std::u16string> command;
    // The package folder is searched only when no INF path was given; an explicit INF takes
    // precedence.
    if (infPath.empty() && !driverPackageFolder.empty()) {
        DriverPackageInfo package;
        const std::u16string found = package.findDriverPackageInf(model, driverPackageFolder, checkPrinterClass, true);
        command = buildPrintUiCommand(uiMode, printerName, portName, model, found, true);
    } else {
        command = buildPrintUiCommand(uiMode, printerName, portName, model, infPath, false);
    }
    if (!command) return false;
    // The printui command names the INF by its full path; the service's own
    // working folder is left as it is.
    const std::u16string line = quorvelConfigCommandLine(CregistryClient::regReadInstallDir(), *command);
    // The outcome of the run is not looked at. The answer comes from the spooler alone, so a
    // printer of that name that was there before also gives true.
    quorvel::os::runProcessAndWait(line, kPrintUiSeconds);
    return printerExists(printerName);
}

bool installPrinterWithExistingDriver(std::u16string printerName, std::u16string model,
                                      std::u16string driverPackageFolder, int uiMode, bool checkPrinterClass,
                                      std::u16string portName) {
    // The empty INF path sends this to the package folder search, or to an installed driver when
    // the folder is empty too.
    return installPrinterWithPrintUi(std::move(printerName), std::move(model), std::move(driverPackageFolder), u"",
                                     uiMode, checkPrinterClass, std::move(portName));
}

bool installPrinterWithInboxDriver(std::u16string printerName, std::u16string model, std::u16string portName) {
    // Mode 0 selects the quiet form of the command.
    return installPrinterWithPrintUi(std::move(printerName), std::move(model), u"", inboxInfPath(), 0, false,
                                     std::move(portName));
}

bool installPrinterWithInfDriver(std::u16string printerName, std::u16string model, std::u16string infPath,
                                 int uiMode, std::u16string portName) {
    return installPrinterWithPrintUi(std::move(printerName), std::move(model), u"", std::move(infPath), uiMode, false,
                                     std::move(portName));
}

std::optional<std::vector<std::string>> installExecArgv(const std::string& fileBytes,
                                                        const std::string& driverPackageId,
                                                        const std::u16string& model,
                                                        const std::u16string& printerName, bool update) {
    // Without a line break find() gives npos and the whole text is kept. The second cut drops the
    // carriage return of a CRLF ending, so "a.exe x\r\n" becomes "a.exe x".
    std::string command = fileBytes.substr(0, fileBytes.find('\n'));
    command = command.substr(0, command.find('\r'));
    std::u16string wide;
    if (command.empty() || !platform::text::toUtf16(command, wide, platform::text::report)) return std::nullopt;
    if (wide.find_first_not_of(u" \t") == std::u16string::npos) return std::nullopt;
    const std::vector<std::pair<std::string, std::string>> values = {
        {"%DRIVERUUID%", driverPackageId},
        {"%PRINTERMODEL%", toUtf8(model, substitute)},
        {"%PRINTERNAME%", toUtf8(printerName, substitute)},
        {"%QUEUENAME%", toUtf8(printerName, substitute)},
        {"%UPDATE%", update ? "true" : "false"},
    };
    std::vector<std::string> argv;
    // Splitting comes before replacing: "setup -n %PRINTERNAME%" with the printer "Front Desk"
    // gives three arguments, the last one holding the space.
    for (const auto& arg : proc::splitCommandLine(wide))
        argv.push_back(replacePlaceholders(toUtf8(arg, substitute), values));
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    // A NUL, which a replaced value could bring in, would end a C-style argument early, so the
    // whole command is refused.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return std::nullopt;
    return argv;
}

void runInstallExecCommand(std::u16string fileName, std::u16string driverPackageFolder, uint32_t timeoutSeconds,
                           std::string driverPackageId, std::u16string model, std::u16string printerName,
                           bool update) {
    const auto folder = nativeFolder(driverPackageFolder);
    // The file name must be a single path element, so it cannot lead into another folder.
    if (!folder || !paths::isSinglePathElement(fileName)) return;
    const fs::path file = *folder / toUtf8(fileName, substitute);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    const auto size = fs::file_size(file, ec);
    // The size is checked before the buffer is allocated, which bounds what gets read.
    if (ec || size < 1 || size > kMaxCommandFile) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string bytes(size_t(size), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // The file may have become shorter since its size was taken; only the bytes really read are
    // kept.
    bytes.resize(size_t(in.gcount()));

    auto argv = installExecArgv(bytes, driverPackageId, model, printerName, update);
    if (!argv) return;
    const auto program = confinedProgram(argv->front(), *folder);
    if (!program) return;
    // The resolved path replaces the written name, so the file that passed the folder check is the
    // one started.
    argv->front() = program->string();
    proc::StartOptions options;
    options.currentDirectory = *folder;
    proc::Process process;
    if (proc::startProcess(*argv, options, process) != platform::win::ERROR_SUCCESS) return;
    uint32_t rounds = 0;
    // Each round waits up to a second, so the number of rounds stands for the seconds. The exit
    // code is tested before each wait, and even a timeout of 0 makes one round.
    do {
        if (process.exitCode() != platform::win::STILL_ACTIVE) break;
        (void)process.wait(std::chrono::milliseconds(1000));
        ++rounds;
    } while (rounds < timeoutSeconds);
}

}  // namespace client
