// Draws the printer properties window as users meet it
// (PrinterPropertiesScenes.h) into FOLDER/NAME.png, or compares them with
// those files: printui_dialog_pictures [--longest] [--compare] FOLDER.
// scripts/dialog-pictures.sh draws the pictures of the README with it.
#include "libs/gui/DialogLook.h"
#include "service/queues/drivers/tests/PrinterPropertiesScenes.h"

int main(int argc, char** argv) {
    using namespace client::scenes;
    return quorvel::gui::pictureProgram(
        argc, argv, [](const std::filesystem::path& folder, bool longest, bool compare) {
            PrinterPropertiesScenes scenes(longest ? Texts::Longest : Texts::English);
            return quorvel::gui::drawPictures(
                PrinterPropertiesScenes::names(), [&](const std::string& n) { return scenes.make(n); }, folder,
                compare);
        });
}
