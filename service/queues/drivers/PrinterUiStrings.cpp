/*
 * Serves the window's texts by number from a single table that is built on first use. Plain
 * strings are stored under their own ids and control texts under an id made from the template and
 * the control, so both kinds share one map. Lookups, the built-in table and the replacement set
 * from outside all go through the same object.
 */
#include "service/queues/drivers/PrinterUiStrings.h"

#include "foundation/src/system/ProgramStrings.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "service/queues/drivers/PrinterProperties.h"

namespace client {

namespace {

using quorvel::os::dialogStringId;

// The lambda is called at once and its map handed to the constructor. Being a local static, the
// table is built once, at the first lookup, and kept until the program ends.
quorvel::os::ProgramStrings& table() {
    static quorvel::os::ProgramStrings t([] {
        quorvel::os::StringTable m = {
            {kStrDocument, u", %d document"},
            {kStrDocuments, u", %d documents"},
            {kStrCannotShowTitle, u"Printer Properties"},
            {kStrCannotShow, u"The properties of the printer \"%s\" cannot be shown (error %d)."},
        };
        const std::pair<uint32_t, const char16_t*> controls[] = {
            {kPropCaption, u"%s Properties"},
            {kPropOk, u"OK"},
            {kPropCancel, u"Cancel"},
            {kPropApply, u"Apply"},
            {kPropName, u"Name:"},
            {kPropLocation, u"Location:"},
            {kPropComment, u"Comment:"},
            {kPropDriver, u"Driver:"},
            {kPropStatus, u"Status:"},
            {kPropReadOnlyNote,
             u"You can view this printer's settings; changing them needs the right to manage the printer."},
            {kPropShare, u"Share this printer"},
            {kPropShareName, u"Share name:"},
            {kPropPort, u"Port:"},
            {kPropOrientation, u"Orientation:"},
            {kPropCopies, u"Copies:"},
            {kPropColor, u"Color:"},
            {kPropTwoSided, u"Two-sided:"},
            {kPropSettingsList, u"Printer settings"},
            {kPropSettingHeading, u"Setting"},
            {kPropValueHeading, u"Value"},
            {kPropGeneralTab, u"General"},
            {kPropSharingTab, u"Sharing"},
            {kPropPortTab, u"Port"},
            {kPropSettingsTab, u"Settings"},
        };
        // The key must be formed exactly as in propertiesText(), or the lookup misses. emplace()
        // keeps an entry that already exists, so a repeated id would not replace the earlier text.
        for (const auto& [control, text] : controls) m.emplace(dialogStringId(kPropertiesTemplate, control), text);
        addPrinterPropertyTexts(m);
        return m;
    }());
    return t;
}

}  // namespace

std::u16string printerUiString(uint32_t id) { return table().text(id); }

// Works on its own copy of the text: ", %d documents" with "3" gives ", 3 documents". A text
// without the placeholder comes back unchanged, and later occurrences stay.
std::u16string filled(std::u16string text, std::u16string_view placeholder, const std::u16string& value) {
    if (const size_t at = text.find(placeholder); at != std::u16string::npos)
        text.replace(at, placeholder.size(), value);
    return text;
}

std::u16string propertiesText(uint32_t control) {
    return table().text(dialogStringId(kPropertiesTemplate, control));
}

const std::map<uint32_t, std::u16string>& ownPrinterUiStrings() { return table().own(); }

void setPrinterUiStrings(std::shared_ptr<const std::map<uint32_t, std::u16string>> strings) {
    table().set(std::move(strings));
}

void selectPrinterUiLanguage() {
    // Kept for the whole run, like the application object.
    static quorvel::os::CSatelliteResourceDll language(0x0409);
    // A later call reuses the same object and only runs the selection again.
    language.selectUiLanguage();
}

}  // namespace client
