// Draws the search program's windows as users meet them (SearchScenes.h) into
// FOLDER/NAME.png, or compares them with those files:
// search_dialog_pictures [--longest] [--compare] FOLDER. scripts/dialog-pictures.sh
// draws the pictures of the README and the manual pages with it.
#include "libs/gui/DialogLook.h"
#include "search/app/tests/SearchScenes.h"

int main(int argc, char** argv) {
    using namespace quorvel::search::scenes;
    return quorvel::gui::pictureProgram(
        argc, argv, [](const std::filesystem::path& folder, bool longest, bool compare) {
            SearchScenes scenes(longest ? Texts::Longest : Texts::English);
            return quorvel::gui::drawPictures(
                SearchScenes::names(), [&](const std::string& n) { return scenes.make(n); }, folder, compare);
        });
}
