#pragma once
// The fixed look in which the programs' windows are drawn to pictures and
// checked for layout faults: the offscreen platform with one 1024x768 screen
// (in logical pixels, at the scale QT_SCALE_FACTOR gives), the Fusion style
// with its own palette, DejaVu Sans 10 pt loaded from its file, no caret
// blink and no animations. Tests and the picture programs only.
#include <QImage>
#include <QString>
#include <QSize>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QWidget;

namespace quorvel::gui {

// The screen every window must fit, in logical pixels.
inline constexpr QSize kCheckScreen{1024, 768};

// Before the QApplication: the offscreen platform with one screen of
// kCheckScreen logical pixels at the scale of QT_SCALE_FACTOR (default 1),
// described in a file written into `folder`.
void useCheckScreen(const std::filesystem::path& folder);

// After the QApplication: style, palette, font and timings fixed. False (with
// the reason in `why`) when the font file is missing.
bool useFixedLook(QApplication& app, QString* why = nullptr);

// The application of a test or picture program, made once in the fixed look
// on the check screen with the product's icon (as the programs make theirs)
// and kept until the process ends; when the look cannot be had it says why
// and ends the program with exit code 1.
QApplication& checkApplication();

// The window as a picture: a plain title bar with its icon and title (a
// popup or frameless window has none) above what the window draws, at the screen's scale, in a palette of
// its own colours (a small PNG, as the pictures are kept with the sources).
QImage windowPicture(QWidget* window);

// A window filled as users meet it, with what it uses.
struct Scene {
    std::shared_ptr<void> owner;  // what the window uses, the window included
    QWidget* window = nullptr;
};

// The body of a picture program: each named window shown and written to
// FOLDER/NAME.png, or with `compare` drawn and compared with that file
// (pixel by pixel); 0 when all were written or equal, else 1 (each failure
// or difference said on standard error).
int drawPictures(const std::vector<std::string>& names, const std::function<Scene(const std::string&)>& make,
                 const std::filesystem::path& folder, bool compare);

// The main of a picture program: "PROGRAM [--longest] [--compare] FOLDER".
// `draw` gets the folder, whether the longest texts and whether to compare.
int pictureProgram(int argc, char** argv,
                   const std::function<int(const std::filesystem::path&, bool longest, bool compare)>& draw);

}  // namespace quorvel::gui
