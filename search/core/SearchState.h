#pragma once
// The search program's shared state: the location filter and the computer's
// location (written by the location rules, the region dialog and the main
// dialog, all on the user-interface thread), and the window the logic talks to.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::search {

struct LocationState {
    std::vector<std::u16string> computerOuPath;      // top level first
    std::vector<std::u16string> chosenLocationPath;  // top level first
    uint32_t chosenLocationId = 0;                   // 0: all regions
    uint32_t computerLocationId = 0;
    std::u16string chosenLocationText;
    std::u16string computerLocationText;
    bool allRegionsChosen = false;
    bool searchBlocked = false;
    bool severalServers = false;
    // OUMatch, OURestrict, OULevelAbsolute as the main dialog read them.
    uint32_t ouMatch = 0;
    uint32_t ouRestrict = 0;
    uint32_t ouLevelAbsolute = 0;
};

// What the logic asks of the windows. Called on the user-interface thread.
class SearchUi {
public:
    virtual ~SearchUi() = default;
    // A modal box with an OK button.
    virtual void messageBox(const std::u16string& text, const std::u16string& caption, bool errorIcon) = 0;
    // The small progress window: shown (or its text changed) and redrawn.
    virtual void showProgress(const std::u16string& text) = 0;
    virtual void closeProgress() = 0;
};

}  // namespace quorvel::search
