/*
 * Keeps the English texts in one map keyed by string id and answers each lookup from that map or
 * from a language module that has taken its place. The map is built on first use from the list
 * here, the rows of LocalizedTable.inc and the dialog rows. A module made from a satellite starts
 * as a copy of it with the translations laid over. Lookups on several threads share the module
 * pointer under a mutex and read the map, which is const, without it. Message ids of the i18n
 * functions are first turned into string ids and then take the same path.
 */
#include "client/core/TrayStrings.h"

#include <atomic>
#include <mutex>

#include "client/core/LocalizedMessages.h"
#include "foundation/src/system/SatelliteResourceDll.h"

namespace quorvel::tray {

// Goes over the input once, so an ampersand that it has just written is not escaped again. Quotes
// pass unchanged: the result fits text between tags, not an attribute's value.
std::u16string htmlEscaped(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The string id is the key of the text in the table; the message id serves the i18n lookup and
// never reaches the table.
struct LocalizedRow {
    int32_t messageId;
    uint32_t stringId;
    const char16_t* text;
};

// The order of rows counts when an id is repeated: the search by message id and the insertion by
// string id both keep the first.
const LocalizedRow kLocalized[] = {
#include "client/core/LocalizedTable.inc"
};

// The key comes from both numbers, so templates may reuse a control number: 1015 stands under 175,
// 174 and 173.
struct DialogTextRow {
    uint32_t templateId, control;
    const char16_t* text;
};

// The billing windows: 175 client billing, 172 the picker, 174 its search
// page, 173 its browse page; 176 the follow-print printer choice; 177 the
// credential prompt; 178 the PIN code's labels. A field or list, which has no
// text of its own, has its accessible name under its id.
const DialogTextRow kDialogTexts[] = {
    {175, 0, u"Quorvel Client Billing"},
    {175, kNoControlId, u"Select billing code"},
    {175, 1008, u"Billing code"},
    {175, 1014, u"..."},
    // The browse button's name, which its text "..." does not tell.
    {175, kNoControlId + 2, u"Browse billing codes"},
    {175, 1012, u"Validity amount"},
    {175, 1027, u"Validity unit"},
    {175, 1010, u"&This print job only"},
    {175, 1011, u"&Make billing code valid for:"},
    {175, kNoControlId + 1, u"Recently used billing codes"},
    {175, 1026, u"&Help"},
    {175, 1013, u"OK"},
    {175, 1015, u"Cancel"},
    {172, 0, u"Select Billing Code"},
    {174, kNoControlId, u"&Search:"},
    {174, 1009, u"Search"},
    {174, 1022, u"Billing codes found"},
    {174, 1016, u"OK"},
    {174, 1015, u"Cancel"},
    {173, 1018, u"Billing codes"},
    {173, 1016, u"OK"},
    {173, 1015, u"Cancel"},
    {176, 1028, u"Printers"},
    {177, kNoControlId, u"&User name:"},
    {177, kNoControlId + 1, u"&Password:"},
    {177, 1, u"OK"},
    {177, 2, u"Cancel"},
    {178, kNoControlId, u"&PIN:"},
    {178, kNoControlId + 1, u"&Repeat PIN:"},
};

// The list is filled first and emplace does not overwrite, so on a repeated id the earlier text
// stays: a later row with id 200 would leave "Print" in place.
StringModule buildOwnStrings() {
    StringModule m = {
        {179, u"Client billing"},
        {180, u"Log out from Quorvel"},
        {181, u"Manage my print jobs"},
        {182, u"Search for printers"},
        {183, u"Search"},
        {184, u"Browse"},
        {185, u"Name"},
        {186, u"Code"},
        {187, u"Allowed"},
        {IDS_YES, u"Yes"},
        {IDS_NO, u"No"},
        {191, u"minutes"},
        {192, u"hours"},
        {193, u"days"},
        {194, u"Name"},
        {195, u"Location"},
        {196, u"Model"},
        {197, u"Comment"},
        {198, u"No printer selected."},
        {IDS_CANCEL, u"Cancel"},
        {200, u"Print"},
        {201, u"queueUUID"},
        {IDS_REDUNDANCY_SUCCESS_CAPTION, u"Print job sent to printer"},
        {IDS_REDUNDANCY_SUCCESS_TEXT, u"The print job %PRINTJOB% has been sent to %QUEUENAME%"},
        {IDS_REDUNDANCY_FAILURE_CAPTION, u"No contact with printer."},
        {IDS_REDUNDANCY_FAILURE_TEXT, u"The print job %PRINTJOB% was not sent to %QUEUENAME%"},
        {IDS_REDUNDANCY_DLG_LABEL,
         u"Follow-Print is currently unavailable. Please select a printer to print directly to."},
        {IDS_REDUNDANCY_DLG_TITLE, u"%PRINTJOB%"},
        {IDS_TRAY_TIP, u"Quorvel"},
        {209, u"Enter at least %1% characters"},
        {210, u"Enter again to verify"},
        {211, u"Entries do not match!"},
        {IDS_OK, u"OK"},
        {213, u"Cancel"},
        {IDS_CAPTION, u"Quorvel"},
        {215, u"Unable to contact Quorvel server\n(Error code: 12215)"},
        {216, u"Unable to start Quorvel search program\n(Error code: 12216)"},
        {217, u"Server contact not yet established. Please retry in %1% seconds.\n(Error code: 12217)"},
        {218, u"Communication error when checking if client billing is enabled\n(Error code: 12218)"},
        {219, u"Client billing not activated on server\n(Error code: 12219)"},
        {220, u"Unable to open client billing dialog\n(Error code: 12220)"},
        {221, u"Communication error when obtaining billing code\n(Error code: 12221)"},
        {222, u"Please select a valid billing code!\n(Error code: 12222)"},
        {223, u"Communication error when sending cancel message\n(Error code: 12223)"},
        {224, u"Communication error, unable to show print job name\n(Error code: 12224)"},
        {225, u"Communication error when requesting help\n(Error code: 12225)"},
        {226, u"Communication error when validating billing code\n(Error code: 12226)"},
        {227, u"Communication error, failed to set billing code\n(Error code: 12227)"},
        {228, u"Communication error when searching for billing codes\n(Error code: 12228)"},
        {IDS_SERVICE_UNREACHABLE,
         u"Quorvel port monitor was unable to contact the Quorvel client service on the local computer, print "
         u"failed. Contact your system administrator.\n(Error code: 12229)"},
        {IDS_ALREADY_STARTED, u"Unable to start QuorvelClient tray icon - Already started?\n(Error code: 12230)"},
        {231, u"Communication error - failed to obtain encryption key from Quorvel server\n(Error code: 12231)"},
        {232, u"Communication error - failed to send authentication data to Quorvel server\n(Error code: 12232)"},
        {233, u"Communication error - failed to send Kerberos data to Quorvel server\n(Error code: 12233)"},
        {234, u"Kerberos error\n(Error code: 12234)"},
        {235, u"Can't load UIPromptForCredentials dll\n(Error code: 12235)"},
        {236, u"Unable to show the credential prompt\n(Error code: 12236)"},
        {237, u"Communication error when sending the PIN code to Quorvel server\n(Error code: 12237)"},
        {IDS_UNABLE_TO_CONTACT_SERVER, u"Print failed, unable to contact Quorvel server."},
        {IDS_NO_SERVER_REPLY,
         u"Print failed, contact but no reply from Quorvel server. (Check firewall on client computer.)"},
        {IDS_RETRY, u"Retry"},
        {IDS_NO_SPOOL_PATH,
         u"Quorvel port monitor found no spool folder on the local computer, print failed. Contact your system "
         u"administrator."},
        {IDS_SERVICE_UNREACHABLE_JOB_KEPT,
         u"Quorvel port monitor was unable to contact the Quorvel client service on the local computer. Your print "
         u"job is kept in the print queue and is sent as soon as the service is running again.\n(Error code: 12362)"},
    };
    for (const LocalizedRow& row : kLocalized) m.emplace(row.stringId, row.text);
    // These rows share the key space of the plain ids; a computed id that met an existing one
    // would be dropped without notice.
    for (const DialogTextRow& row : kDialogTexts) m.emplace(dialogStringId(row.templateId, row.control), row.text);
    return m;
}

// Guards the pointer, not the map behind it.
std::mutex moduleMutex;
// Null means that the program's own table is used.
std::shared_ptr<const StringModule> languageModule;

}  // namespace

// The static is built once, by the first caller, even when threads race; later calls return the
// same map.
const StringModule& ownStrings() {
    static const StringModule strings = buildOwnStrings();
    return strings;
}

// A lookup that runs meanwhile holds its own reference, so the replaced module lives until that
// lookup is done.
void setLanguageModule(std::shared_ptr<const StringModule> module) {
    std::lock_guard<std::mutex> lock(moduleMutex);
    languageModule = std::move(module);
}

// Starts from a full copy because loadString does not fall back to the own table while a module is
// set. With a satellite that has only id 188, id 189 still gives "No".
std::shared_ptr<const StringModule> satelliteModule(const quorvel::os::CSatelliteResourceDll& satellite) {
    if (!satellite.satelliteLoaded()) return nullptr;
    auto module = std::make_shared<StringModule>(ownStrings());
    // Only ids of the own table are asked for, so a text the satellite has beyond them is not
    // taken over. An empty translation counts as present and replaces the English text.
    for (auto& [id, text] : *module)
        if (std::optional<std::u16string> translated = satellite.string(id)) text = std::move(*translated);
    return module;
}

void selectTrayLanguage() {
    // Kept for the whole run, like the application object.
    static quorvel::os::CSatelliteResourceDll language(0x0409);
    // Has to come before satelliteModule, which copies the texts loaded at that moment; with none
    // loaded the module is set to null.
    language.selectUiLanguage();
    setLanguageModule(satelliteModule(language));
}

std::u16string dialogText(uint32_t templateId, uint32_t control) {
    return loadString(dialogStringId(templateId, control));
}

// Returns a copy, so a text already fetched does not change when the language module does.
std::u16string loadString(uint32_t id) {
    std::shared_ptr<const StringModule> module;
    {
        std::lock_guard<std::mutex> lock(moduleMutex);
        // The copied pointer keeps the table alive after the lock is released, while the text is
        // read.
        module = languageModule;
    }
    const StringModule& table = module ? *module : ownStrings();
    const auto it = table.find(id);
    return it == table.end() ? std::u16string() : it->second;
}

}  // namespace quorvel::tray

namespace i18n {

// Returns the first match, or 0 when there is no row, so 0 cannot serve as a real string id in the
// rows.
uint32_t localizedMessageStringId(int32_t id) {
    for (const auto& row : quorvel::tray::kLocalized) {
        if (row.messageId == id) return row.stringId;
    }
    return 0;
}

std::u16string localizedMessage(int32_t id) {
    // These ids mean "no text" and return before the search, so they cannot end in the exception
    // below: 79 and 82 give an empty text, 78 and 83 are looked up.
    if (id == 0 || (id >= 79 && id <= 82)) return {};
    const uint32_t stringId = localizedMessageStringId(id);
    // Only an id without a row throws; one whose text the current module lacks gives an empty
    // text.
    if (stringId == 0) throw noLocalLanguageResourceFoundException();
    return quorvel::tray::loadString(stringId);
}

}  // namespace i18n
