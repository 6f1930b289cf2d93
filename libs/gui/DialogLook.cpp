/*
 * Gives a Qt program a reproducible look and turns its windows into small palette images that are
 * written as PNG files or compared with kept ones. pictureProgram reads the command line, then has
 * checkApplication describe the screen, build the QApplication and fix style and font, in that
 * order, because Qt reads the platform settings while the application is constructed. The caller's
 * draw function can then pass window names to drawPictures, which makes, shows and pictures one
 * scene after another.
 */
#include "libs/gui/DialogLook.h"

#include "libs/gui/DialogCheck.h"
#include "libs/gui/ProductIcon.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImageWriter>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <string>

namespace quorvel::gui {

namespace {
// The regular face comes first because useFixedLook takes the family name from the first file that
// yields one. The bold face is loaded as well, for bold text such as the title in windowPicture.
constexpr const char* kFontFiles[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
constexpr int kTitleBar = 24;

// Returns 2 so that a wrong command line can be told from exit code 1, a picture that failed or
// differs.
int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--longest] [--compare] FOLDER\n", program);
    return 2;
}

// atof gives 0 for text that is not a number, so an unset, unreadable, zero or negative factor
// ends as 1.0, while "1.5" gives 1.5.
double scaleFactor() {
    const char* text = std::getenv("QT_SCALE_FACTOR");
    const double scale = text ? std::atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}
}  // namespace

void useCheckScreen(const std::filesystem::path& folder) {
    // The file states physical pixels: at scale 1.5 the screen is written as 1536 by 1152 with dpr
    // 1, and Qt's own use of QT_SCALE_FACTOR brings it back to 1024 by 768 logical pixels. The
    // folder must exist already, since a stream creates no directories.
    const double scale = scaleFactor();
    const std::filesystem::path file = folder / "screen.json";
    // A settings file for the dialog checks, not kept state.
    std::ofstream(file) << "{\"windowFrameMargins\": false, \"screens\": [{\"name\": \"check\", \"x\": 0, \"y\": 0, "
                        << "\"width\": " << int(kCheckScreen.width() * scale)
                        << ", \"height\": " << int(kCheckScreen.height() * scale)
                        << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file.string()).c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    ::unsetenv("QT_STYLE_OVERRIDE");
    ::unsetenv("QT_FONT_DPI");
}

bool useFixedLook(QApplication& app, QString* why) {
    QString family;
    for (const char* path : kFontFiles) {
        const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(path));
        if (id < 0) {
            if (why) *why = QStringLiteral("cannot load %1 (Debian package fonts-dejavu-core)").arg(path);
            return false;
        }
        // Both files belong to one family, so the name is taken once and the later file only adds
        // its face.
        if (family.isEmpty()) family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    // The style goes first, because the palette on the next line is asked from the style now in
    // force.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(app.style()->standardPalette());
    QFont font(family, 10);
    // Without hinting, glyphs are not fitted to the pixel grid, which would change their shapes
    // and widths.
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    // Style sheets and HTML that name a generic family get the same font.
    for (const char* generic : {"sans-serif", "Sans Serif", "Sans", "Helvetica", "Arial"})
        QFont::insertSubstitution(QString::fromUtf8(generic), family);
    // A blinking caret would make a picture depend on the moment it is taken.
    QApplication::setCursorFlashTime(0);
    QApplication::setEffectEnabled(Qt::UI_General, false);
    return true;
}

QApplication& checkApplication() {
    static QApplication* app = [] {
        // The offscreen platform says this of every window it shows.
        static QtMessageHandler previous = qInstallMessageHandler(nullptr);
        // Qt takes a plain function pointer here, so the lambda captures nothing and reaches the
        // earlier handler through the static variable.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message.contains(QStringLiteral("does not support propagateSizeHints"))) return;
            if (previous)
                previous(type, context, message);
            else
                std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
        });
        // The process id keeps check programs that run at the same time from writing or removing
        // each other's screen file.
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("quorvel-screen-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        useCheckScreen(folder);
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast this lambda.
        static int argc = 1;
        static char name[] = "quorvel-check";
        static char* argv[] = {name, nullptr};
        // The platform plugin reads screen.json during this construction, so the folder may be
        // removed right after it but not before.
        auto* made = new QApplication(argc, argv);
        std::error_code ignored;
        // The dialog checks' own folder, not kept state.
        std::filesystem::remove_all(folder, ignored);
        // As the programs make theirs.
        useProductIcon(*made);
        QString why;
        if (!useFixedLook(*made, &why)) {
            std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
            std::exit(1);
        }
        return made;
    }();
    return *app;
}

QImage windowPicture(QWidget* window) {
    const QPixmap body = window->grab();
    const qreal dpr = body.devicePixelRatio();
    const QSize logical = window->size();
    // A popup (the tray menu) and a frameless window (a corner of the
    // desktop) have no title bar.
    const bool frameless =
        window->windowType() == Qt::Popup || window->windowFlags().testFlag(Qt::FramelessWindowHint);
    const int bar = frameless ? 0 : kTitleBar;
    // The size is in physical pixels: a 400 by 200 window at ratio 1.5 becomes 224 high with the
    // bar, hence 600 by 336. Setting the ratio next lets the painter below work in logical pixels.
    QImage picture(QSize(logical.width(), logical.height() + bar) * dpr, QImage::Format_RGB32);
    picture.setDevicePixelRatio(dpr);
    picture.fill(QColor(0x3c, 0x3f, 0x41));
    {
        // The inner block ends the painter before the picture is converted.
        QPainter p(&picture);
        QFont font = QApplication::font();
        font.setBold(true);
        p.setFont(font);
        p.setPen(Qt::white);
        // The window's icon, then its title.
        const int icon = 16;
        // Text starts at 8 + 16 + 6 = 30 and stops 8 short of the right edge: a 400 wide window
        // leaves 400 - 22 - 16 = 362 for the title.
        const QRect titleBar(8 + icon + 6, 0, logical.width() - 22 - icon, bar);
        const QString title = p.fontMetrics().elidedText(window->windowTitle(), Qt::ElideRight, titleBar.width());
        if (bar > 0) {
            window->windowIcon().paint(&p, QRect(8, (bar - icon) / 2, icon, icon));
            p.drawText(titleBar, Qt::AlignVCenter | Qt::AlignLeft, title);
        }
        p.drawPixmap(0, bar, body);
    }
    // A palette of the picture's own colours keeps the file small; windows
    // drawn with a few greys and anti-aliased text rarely need more than 256.
    return picture.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

int drawPictures(const std::vector<std::string>& names, const std::function<Scene(const std::string&)>& make,
                 const std::filesystem::path& folder, bool compare) {
    std::error_code error;
    if (!compare) std::filesystem::create_directories(folder, error);
    int failed = 0;
    for (const std::string& name : names) {
        const QString file = QString::fromStdString((folder / (name + ".png")).string());
        // The scene lives for one pass of the loop, so its owner keeps the window alive until the
        // picture is done and releases it before the next name.
        Scene scene = make(name);
        if (!scene.window || !showForCheck(scene.window)) {
            std::fprintf(stderr, "%s: the window did not show\n", name.c_str());
            ++failed;
            continue;
        }
        const QImage picture = windowPicture(scene.window);
        if (compare) {
            const QImage kept(file);
            // Both sides become RGB32 because equal pixels may be stored with different palettes.
            // A missing or unreadable file gives a null image and counts as a difference.
            if (kept.isNull() || kept.convertToFormat(QImage::Format_RGB32) !=
                                     picture.convertToFormat(QImage::Format_RGB32)) {
                std::fprintf(stderr, "%s: not the window as it is drawn now (scripts/dialog-pictures.sh draws it)\n",
                             file.toLocal8Bit().constData());
                ++failed;
            }
            continue;
        }
        QImageWriter writer(file, "png");
        // PNG is lossless, so quality steers only the compression; 0 asks for the smallest file.
        writer.setQuality(0);
        if (!writer.write(picture)) {
            std::fprintf(stderr, "%s: %s\n", file.toLocal8Bit().constData(),
                         writer.errorString().toLocal8Bit().constData());
            ++failed;
            continue;
        }
        std::printf("%s\n", file.toLocal8Bit().constData());
    }
    return failed ? 1 : 0;
}

int pictureProgram(int argc, char** argv,
                   const std::function<int(const std::filesystem::path&, bool longest, bool compare)>& draw) {
    bool longest = false, compare = false;
    std::filesystem::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--longest")
            longest = true;
        else if (arg == "--compare")
            compare = true;
        else if (folder.empty() && !arg.empty() && arg[0] != '-')
            folder = arg;
        else
            return usage(argv[0]);
    }
    if (folder.empty()) return usage(argv[0]);
    checkApplication();
    return draw(folder, longest, compare);
}

}  // namespace quorvel::gui
