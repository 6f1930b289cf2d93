#pragma once
// Installing a printer through the printer-UI command line ("rundll32
// printui.dll,PrintUIEntry /z /if ...") run by the configuration helper
// quorvelconfig, and the driver package's own commands before and after an
// installation ("QUORVELPREINSTALLEXEC", "QUORVELPOSTINSTALLEXEC").
//
// Here the printui command is carried out by this module's rundll32
// program (PrintUiCommand.h), which installs through the print spooler.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client {

// True when a printer of that name exists after the printui command ran.
// With an INF path the driver comes from it; with only a package folder
// from the INF of the folder that offers the model; with neither the
// printer is put on an installed driver.
bool installPrinterWithPrintUi(std::u16string printerName, std::u16string model, std::u16string driverPackageFolder,
                               std::u16string infPath, int uiMode, bool checkPrinterClass, std::u16string portName);
bool installPrinterWithExistingDriver(std::u16string printerName, std::u16string model,
                                      std::u16string driverPackageFolder, int uiMode, bool checkPrinterClass,
                                      std::u16string portName);
bool installPrinterWithInboxDriver(std::u16string printerName, std::u16string model, std::u16string portName);
bool installPrinterWithInfDriver(std::u16string printerName, std::u16string model, std::u16string infPath,
                                 int uiMode, std::u16string portName);

// Runs the first line of the package's command file `fileName` (1 to 260
// bytes of UTF-8) with "%DRIVERUUID%", "%PRINTERMODEL%", "%PRINTERNAME%",
// "%QUEUENAME%" and "%UPDATE%" replaced, waiting up to `timeoutSeconds`
// (a program still running then is left running). The line is split into
// arguments first and the values go into the arguments as they are, so a
// value never adds an argument. The program must be a file inside the
// package folder or the install folder; it runs with the package folder as
// its working folder. Anything else runs nothing.
void runInstallExecCommand(std::u16string fileName, std::u16string driverPackageFolder, uint32_t timeoutSeconds,
                           std::string driverPackageId, std::u16string model, std::u16string printerName, bool update);

// --- pieces, for the routes above and their tests ---------------------------------------------------------

// The inbox INF: the Windows folder + "\inf\ntprint.inf".
std::u16string inboxInfPath();
// The printui command for the case the texts select (the INF given is the
// one found in the package folder when `packageCase`); nullopt when a text
// holds a double quote or the command would pass 259 characters.
std::optional<std::u16string> buildPrintUiCommand(int uiMode, const std::u16string& printerName,
                                                  const std::u16string& portName, const std::u16string& model,
                                                  const std::u16string& infPath, bool packageCase);
// The install folder's quorvelconfig.exe (quoted when the folder holds a
// space), a space and the command.
std::u16string quorvelConfigCommandLine(const std::u16string& installDir, const std::u16string& command);
// The argv of a command file's first line with the placeholders replaced;
// nullopt when there is nothing to run.
std::optional<std::vector<std::string>> installExecArgv(const std::string& fileBytes,
                                                        const std::string& driverPackageId,
                                                        const std::u16string& model,
                                                        const std::u16string& printerName, bool update);

}  // namespace client
