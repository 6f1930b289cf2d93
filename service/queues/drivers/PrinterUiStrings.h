#pragma once
// The printer properties window's texts: the strings of its own table, and
// its template's texts as strings (SatelliteResourceDll.h: dialogStringId),
// so that a language module beside rundll32 carries them. The loaded
// satellite's text comes first, else the built-in English one.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace client {

// The window's template and its controls.
inline constexpr uint32_t kPropertiesTemplate = 200;
enum PropertiesControl : uint32_t {
    kPropCaption = 0,  // "%s Properties", %s the printer's name
    kPropOk = 1,
    kPropCancel = 2,
    kPropName = 1001,
    kPropLocation,
    kPropComment,
    kPropDriver,
    kPropStatus,
    kPropReadOnlyNote,
    kPropShare,
    kPropShareName,
    kPropPort,
    kPropOrientation,
    kPropCopies,
    kPropColor,
    kPropTwoSided,
    kPropSettingsList,  // the settings list's accessible name
    kPropSettingHeading,
    kPropValueHeading,
    kPropGeneralTab = 1101,
    kPropSharingTab,
    kPropPortTab,
    kPropSettingsTab,
    kPropApply = 12321,
};

// Strings of the table (300 to 499: the printer's status words, settings,
// choices and errors, PrinterProperties.cpp).
enum PrinterUiString : uint32_t {
    kStrDocument = 101,   // ", %d document"
    kStrDocuments,        // ", %d documents"
    kStrCannotShowTitle,  // the box when a printer cannot be shown
    kStrCannotShow,       // its text: %s the printer, %d the error
};

// A string's text (empty for an unknown id).
std::u16string printerUiString(uint32_t id);
// The text with its first `placeholder` ("%s", "%d") replaced by the value.
std::u16string filled(std::u16string text, std::u16string_view placeholder, const std::u16string& value);
// A control's text of the window's template.
std::u16string propertiesText(uint32_t control);
// The built-in table.
const std::map<uint32_t, std::u16string>& ownPrinterUiStrings();
// A table that takes the place of the satellite's and the own texts while it
// is set (null: back to those); ids it lacks give the empty text.
void setPrinterUiStrings(std::shared_ptr<const std::map<uint32_t, std::u16string>> strings);
// Chooses the user-interface language (built in: English, United States) for
// the rest of the run; the chosen satellite's texts then come first.
void selectPrinterUiLanguage();

}  // namespace client
