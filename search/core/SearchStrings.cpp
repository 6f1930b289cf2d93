/*
 * Holds the search program's texts under numeric ids and fills the printf-like marks in them. A
 * single table, built on first use, serves both plain string numbers and dialog texts, whose
 * template and control are first combined into one id. Choosing a language or setting a
 * replacement table changes what later lookups return, so a text fetched earlier keeps its old
 * wording. The formatting functions work on whatever template the caller passes in and hand back a
 * new string.
 */
#include "search/core/SearchStrings.h"

#include <map>

#include "foundation/src/system/ProgramStrings.h"
#include "foundation/src/system/SatelliteResourceDll.h"
#include "foundation/src/system/ShownFormats.h"

namespace quorvel::search {

namespace {

// A function-local static is built on the first call, so lookups made during the start of other
// static objects still find a filled table. Its constructor argument is the program's own English
// texts.
os::ProgramStrings& table() {
    static os::ProgramStrings t({
        {101, u"&About QuorvelSearch..."},
        {103, u"Installed"},
        {104, u"Name"},
        {105, u"Location"},
        {108, u"Model"},
        {109, u"Comment"},
        {111, u"All regions"},
        {112, u"Installation of printer %s successful"},
        {113, u"Installation of printer %s failed!"},
        {114, u"Installing - please wait"},
        {115, u"Uninstall of printer %s successful"},
        {116, u"Uninstall of printer %s failed!"},
        {117, u"Uninstalling - please wait"},
        {121, u"Quorvel client version %s"},
        {122, u"Looking up computer location in AD..."},
        {123, u"Matching computer location in AD..."},
        {124, u"QuorvelSearch"},
        {125, u"A connection to the Quorvel server could not be established"},
        {126, u"Yes"},
        {127, u"No"},
        {128, u"Found %d printers"},
        {129, u"Found %d printer"},
        {130, u"No printers found"},
        {131, u"Searching..."},
        {132, u"Setting default printer..."},
        {133, u"Default printer has been set to %s"},
        {134, u"Unable to show printer properties"},
        {135, u"No queue selected!"},
        {136, u"Set as default printer"},
        {137, u"Uninstall"},
        {138, u"Properties"},
        {139, u"Install"},
        {140, u"Pipe error - service not started?"},
        {141, u"Installation failed"},
        {142, u"Installation completed, but config could not be set"},
        {144, u"Server reported: no such queue exists"},
        {145, u"Unable to contact server"},
        {146, u"Printer is already installed"},
        {147, u"A printer with the same name already exists"},
        {148, u"Server reported: no driver deployed for the client OS"},
        {149, u"Unknown reply received from client service"},
        {150, u"(Error code: 11%03d)"},
        {159, u"Installation failed - Quorvel Client version too old (driver file format incompatibility)."},
        {162, u"Cut"},
        {163, u"Copy"},
        {164, u"Paste"},
        {165, u"Delete"},
        {166, u"QuorvelSearch"},
        {167,
         u"Configuration error. Unable to match computer location to printer location, searching for printers "
         u"will not be allowed.\nPlease contact your system administrator."},
        {168, u"Installation failed, client configuration error.\nIncorrect serverUUID configured."},
        {kBoxOk, u"OK"},
        // The search window's template.
        {os::dialogStringId(102, 1000), u"&Name"},
        {os::dialogStringId(102, 1004), u"Region"},
        {os::dialogStringId(102, 1018), u"&Location"},
        {os::dialogStringId(102, 1007), u"&Model"},
        {os::dialogStringId(102, 1003), u"Search"},
        {os::dialogStringId(102, 1006), u"Reset"},
        {os::dialogStringId(102, 1009), u"&Install"},
        {os::dialogStringId(102, 1013), u"&Uninstall"},
        {os::dialogStringId(102, 1010), u"Color"},
        {os::dialogStringId(102, 1011), u"Duplex"},
        // A field's or list's accessible name under its id; the result
        // list's is the template's hidden static "Search results".
        {os::dialogStringId(102, 1005), u"Region"},
        {os::dialogStringId(102, 1026), u"Status"},
        {os::dialogStringId(102, os::kNoControlId), u"Search results"},
        // The region window's template.
        {os::dialogStringId(129, 0), u"Select region"},
        {os::dialogStringId(129, 1028), u"Print server"},
        {os::dialogStringId(129, 1025), u"Region"},
        {os::dialogStringId(129, 1), u"OK"},
        {os::dialogStringId(129, 2), u"Cancel"},
        {os::dialogStringId(129, 1015), u"Select all"},
        // The progress window's template; its text is replaced at once.
        {os::dialogStringId(131, 1022), u"Installing printer - please wait..."},
    });
    return t;
}

// Widens byte by byte with no decoding, so it is right only for plain ASCII input such as the
// digits it gets here.
std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

// The reference points into the static table, so callers may hold on to it without copying the
// map.
const std::map<uint32_t, std::u16string>& ownSearchStrings() { return table().own(); }

// Goes through searchString rather than the table itself, so dialog texts follow the same choice
// of source as numbered strings.
std::u16string searchDialogText(uint32_t templateId, uint32_t control) {
    return searchString(os::dialogStringId(templateId, control));
}

void setSearchStrings(std::shared_ptr<const std::map<uint32_t, std::u16string>> strings) {
    table().set(std::move(strings));
}

std::u16string searchString(uint32_t id) { return table().text(id); }

// Call this before fetching texts that must appear in the chosen language, as strings already
// handed out are copies.
void selectSearchLanguage() {
    // Kept for the whole run, like the application object.
    static os::CSatelliteResourceDll language(0x0409);
    // The object above is created once, but this line runs on each call, so the choice can be made
    // again.
    language.selectUiLanguage();
}

// A template without the mark comes back unchanged and the text is dropped. String 112 with
// "Office" gives "Installation of printer Office successful". The result is not scanned again, so
// a "%s" or "%d" inside a printer name stays as it is.
std::u16string formatWithText(const std::u16string& format, const std::u16string& text) {
    const size_t at = format.find(u"%s");
    if (at == std::u16string::npos) return format;
    return format.substr(0, at) + text + format.substr(at + 2);
}

// Looks for "%03d" first, and if it is there a "%d" elsewhere in the same template stays unfilled.
// With neither mark the template is returned as it stands.
std::u16string formatWithNumber(const std::u16string& format, uint32_t number) {
    size_t at = format.find(u"%03d");
    if (at != std::u16string::npos) {
        std::string n = std::to_string(number);
        // Pads on the left to three digits: 7 becomes "007", while 1234 is already longer and
        // keeps its four digits. The size check also keeps the unsigned subtraction from wrapping.
        if (n.size() < 3) n.insert(0, 3 - n.size(), '0');
        return format.substr(0, at) + ascii(n) + format.substr(at + 4);
    }
    // This search cannot hit a "%03d", because there the percent sign is followed by a zero and
    // not by the letter.
    at = format.find(u"%d");
    if (at == std::u16string::npos) return format;
    return format.substr(0, at) + os::shownNumber(number) + format.substr(at + 2);
}

// With 140 the last line reads "(Error code: 11140)": the 11 is fixed text in the template and the
// number follows it in three digits.
std::u16string withErrorCode(const std::u16string& text, uint32_t number) {
    return text + u"\n" + formatWithNumber(searchString(150), number);
}

}  // namespace quorvel::search
