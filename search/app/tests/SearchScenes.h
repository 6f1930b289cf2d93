#pragma once
// The search program's windows filled as users meet them, for the layout test
// and the pictures: a temporary system root with three print servers, the
// fake print server answering as the main one (40 printers with long names,
// locations and models; a location tree three levels deep).
#include <memory>
#include <string>
#include <vector>

#include "libs/gui/DialogLook.h"

namespace quorvel::search::scenes {

using quorvel::gui::Scene;

enum class Texts {
    // The program's own texts.
    English,
    // Every text lengthened as translations lengthen them (LongTexts.h), and
    // the status line with the longest status message.
    Longest,
};

// Needs the check application (DialogLook.h). Sets the texts for its life.
class SearchScenes {
public:
    explicit SearchScenes(Texts texts);
    ~SearchScenes();
    SearchScenes(const SearchScenes&) = delete;
    SearchScenes& operator=(const SearchScenes&) = delete;

    // search, region, about.
    static const std::vector<std::string>& names();
    // The window of a scene, filled; null for an unknown name.
    Scene make(const std::string& name);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::search::scenes
