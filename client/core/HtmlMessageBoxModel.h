#pragma once
// What the HTML message box shows and answers, apart from the widgets: the
// buttons of a message-box type, its icon, the text as the view's HTML, the
// result of each button and which navigations the view allows.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::tray {

// Message-box type bits and results, with the system message box's values.
enum : uint32_t {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_ICONHAND = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONASTERISK = 0x40,
};
enum : uint32_t { IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

// Button control ids of the box.
enum HtmlMsgBoxButton : uint32_t {
    BUTTON_NO = 1046,
    BUTTON_YES = 1047,
    BUTTON_CANCEL = 1048,
    BUTTON_RETRY = 1049,
    BUTTON_OK = 1044,
};

enum class HtmlMsgBoxIcon { error, question, warning, information };

struct HtmlMsgBoxButtonView {
    HtmlMsgBoxButton id;
    std::u16string text;
    // 0 the left-hand slot, 1 the right-hand slot.
    int slot = 0;
};

class HtmlMessageBoxModel {
public:
    HtmlMessageBoxModel(std::u16string text, std::u16string caption, uint32_t type);

    const std::u16string& caption() const { return caption_; }
    uint32_t buttonSet() const { return type_ & 0xF; }
    HtmlMsgBoxIcon icon() const;
    // The visible buttons, left to right, with their texts from the string
    // table; the focused one is `focusButton()`.
    std::vector<HtmlMsgBoxButtonView> buttons() const;
    HtmlMsgBoxButton focusButton() const;
    // The text as the view's inner HTML.
    std::u16string html() const;

    // A button closes the box: sets and returns the result (0 for an id
    // that is not a button).
    uint32_t press(uint32_t buttonId);
    // The result so far (0: closed another way, or still open).
    uint32_t result() const { return result_; }

    // True for the first navigation only (the box's own page).
    bool allowNavigation();

private:
    std::u16string text_;
    std::u16string caption_;
    uint32_t type_;
    uint32_t result_ = 0;
    bool navigated_ = false;
};

// "<" and also "/>" or "</".
bool looksLikeHtml(const std::u16string& text);
// Plain text with line feeds: "<br>" for each; otherwise every " target=",
// " TARGET=", " target =", " TARGET =" becomes " x-target=".
std::u16string messageBoxHtml(const std::u16string& text);
// The result code of a button id; 0 for other ids.
uint32_t buttonResult(uint32_t buttonId);

}  // namespace quorvel::tray
