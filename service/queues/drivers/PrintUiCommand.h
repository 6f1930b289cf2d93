#pragma once
// The printer-UI command line ("printui.dll,PrintUIEntry" options) carried
// out through the print spooler:
//   /if            install a printer: /b name, /r port, /m model (the
//                  driver's name), /f INF file; /u uses the driver when it
//                  is installed already
//   /dl            delete the printer /n name
//   /p             the printer properties window for /n name (rundll32
//                  shows it; runPrintUiEntry has no window and refuses it)
//   /z /q /Gw      accepted (no sharing, no dialogs, no warnings here)
// Option names ignore case; values are the next argument.
#include <cstdint>
#include <string>
#include <vector>

namespace client {

// ERROR_SUCCESS, or the Windows error of the step that failed (a message
// goes to *message when given).
uint32_t runPrintUiEntry(const std::vector<std::u16string>& args, std::u16string* message = nullptr);

// True when the options ask for the printer properties window (/p); the
// printer is the /n name (empty when missing or the options are invalid).
bool printUiPropertiesRequest(const std::vector<std::u16string>& args, std::u16string& printer);

}  // namespace client
