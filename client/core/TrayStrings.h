#pragma once
// The tray program's string table. A language module, while one is set,
// replaces the whole table: ids it lacks give the empty text.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/src/system/SatelliteResourceDll.h"

namespace quorvel::os {
class CSatelliteResourceDll;
}

namespace quorvel::tray {

using StringModule = std::map<uint32_t, std::u16string>;

// The text of a string id from the current module; empty when it has none.
std::u16string loadString(uint32_t id);
// A text for a message box, which takes its text as HTML: &, < and >
// escaped.
std::u16string htmlEscaped(const std::u16string& text);
// The program's own table.
const StringModule& ownStrings();

// The dialog templates' texts are strings of the table as well
// (SatelliteResourceDll.h), so that a language module carries them.
using quorvel::os::dialogStringId;
using quorvel::os::kNoControlId;
// A template's text from the current module.
std::u16string dialogText(uint32_t templateId, uint32_t control);
// Sets the language module (null: back to the own table). Done once at start.
void setLanguageModule(std::shared_ptr<const StringModule> module);
// The own table with every text the loaded satellite has in its place; null
// when no satellite is loaded.
std::shared_ptr<const StringModule> satelliteModule(const quorvel::os::CSatelliteResourceDll& satellite);
// Chooses the user-interface language of the program (built in: English,
// United States) and sets the satellite's texts as the language module.
void selectTrayLanguage();

// String ids used by name.
enum StringId : uint32_t {
    IDS_YES = 188,
    IDS_NO = 189,
    IDS_CANCEL = 199,
    IDS_REDUNDANCY_SUCCESS_CAPTION = 202,
    IDS_REDUNDANCY_SUCCESS_TEXT = 203,
    IDS_REDUNDANCY_FAILURE_CAPTION = 204,
    IDS_REDUNDANCY_FAILURE_TEXT = 205,
    IDS_REDUNDANCY_DLG_LABEL = 206,
    IDS_REDUNDANCY_DLG_TITLE = 207,
    IDS_TRAY_TIP = 208,
    IDS_OK = 212,
    IDS_CAPTION = 214,
    IDS_SERVICE_UNREACHABLE = 229,
    IDS_ALREADY_STARTED = 230,
    IDS_UNABLE_TO_CONTACT_SERVER = 343,
    IDS_NO_SERVER_REPLY = 344,
    IDS_RETRY = 360,
    IDS_NO_SPOOL_PATH = 361,
    IDS_SERVICE_UNREACHABLE_JOB_KEPT = 362,
};

}  // namespace quorvel::tray
