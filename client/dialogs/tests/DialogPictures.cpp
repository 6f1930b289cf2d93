// Draws the tray program's windows as users meet them (DialogScenes.h) into
// FOLDER/NAME.png, or compares them with those files:
// client_dialog_pictures [--longest] [--compare] FOLDER. scripts/dialog-pictures.sh
// draws the pictures of the README and the manual pages with it.
#include "client/dialogs/tests/DialogScenes.h"
#include "libs/gui/DialogLook.h"

int main(int argc, char** argv) {
    using namespace quorvel::tray::scenes;
    return quorvel::gui::pictureProgram(
        argc, argv, [](const std::filesystem::path& folder, bool longest, bool compare) {
            ClientScenes scenes(longest ? Texts::Longest : Texts::English);
            std::vector<std::string> names = ClientScenes::names();
            names.insert(names.end(), ClientScenes::desktopNames().begin(), ClientScenes::desktopNames().end());
            return quorvel::gui::drawPictures(
                names, [&](const std::string& n) { return scenes.make(n); }, folder, compare);
        });
}
