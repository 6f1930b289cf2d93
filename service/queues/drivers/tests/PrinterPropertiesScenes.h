#pragma once
// The printer properties window filled as users meet it (from QuorvelSearch's
// Properties), for the layout test and the pictures: a temporary system root,
// a running spooler and a printer with the location and comment an
// administrator gives it.
#include <memory>
#include <string>
#include <vector>

#include "libs/gui/DialogLook.h"

namespace client::scenes {

using quorvel::gui::Scene;

enum class Texts {
    // The program's own texts.
    English,
    // Every text lengthened as translations lengthen them (LongTexts.h).
    Longest,
};

// Needs the check application (DialogLook.h). Sets the texts for its life.
class PrinterPropertiesScenes {
public:
    explicit PrinterPropertiesScenes(Texts texts);
    ~PrinterPropertiesScenes();
    PrinterPropertiesScenes(const PrinterPropertiesScenes&) = delete;
    PrinterPropertiesScenes& operator=(const PrinterPropertiesScenes&) = delete;

    // printer-properties (the General page), printer-properties-settings.
    static const std::vector<std::string>& names();
    // The window of a scene, filled; null for an unknown name.
    Scene make(const std::string& name);

    // The printer the windows show.
    static const std::u16string& printer();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace client::scenes
