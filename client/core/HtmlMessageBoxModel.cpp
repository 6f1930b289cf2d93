/*
 * Holds the logic of an HTML message box apart from its display. The text is turned into HTML, the
 * type value selects the icon, the buttons and the focus, and a pressed button's id becomes a
 * Windows dialog result that the model remembers.
 */
#include "client/core/HtmlMessageBoxModel.h"

#include "client/core/TrayStrings.h"
#include "foundation/src/text/StringUtils.h"

namespace quorvel::tray {

using namespace quorvel::text;

// Wants a '<' and also "/>" or "</", so "a < b" and a lone "<br>" both count as plain text.
bool looksLikeHtml(const std::u16string& text) {
    return text.find(u'<') != std::u16string::npos &&
           (text.find(u"/>") != std::u16string::npos || text.find(u"</") != std::u16string::npos);
}

std::u16string messageBoxHtml(const std::u16string& text) {
    if (!looksLikeHtml(text) && text.find(u'\n') != std::u16string::npos) {
        return replaceAllCopy(text, u"\n", u"<br>");
    }
    // Renaming the attribute keeps a link from asking for another window: target="_blank" becomes
    // x-target="_blank", which browsers ignore.
    std::u16string out = text;
    for (const char16_t* target : {u" target=", u" TARGET=", u" target =", u" TARGET ="}) {
        replaceAll(out, target, u" x-target=");
    }
    return out;
}

uint32_t buttonResult(uint32_t buttonId) {
    switch (buttonId) {
        case BUTTON_OK:
            return IDOK;
        case BUTTON_CANCEL:
            return IDCANCEL;
        case BUTTON_RETRY:
            return IDRETRY;
        case BUTTON_YES:
            return IDYES;
        case BUTTON_NO:
            return IDNO;
        default:
            return 0;
    }
}

HtmlMessageBoxModel::HtmlMessageBoxModel(std::u16string text, std::u16string caption, uint32_t type)
    : text_(std::move(text)), caption_(std::move(caption)), type_(type) {}

HtmlMsgBoxIcon HtmlMessageBoxModel::icon() const {
    // Only bits 4 to 7 choose the icon, so the low button bits do not disturb it: 0x24 is masked
    // to 0x20, the question icon. Unlisted values fall to information.
    switch (type_ & 0xF0) {
        case MB_ICONHAND:
            return HtmlMsgBoxIcon::error;
        case MB_ICONQUESTION:
            return HtmlMsgBoxIcon::question;
        case MB_ICONEXCLAMATION:
            return HtmlMsgBoxIcon::warning;
        default:
            return HtmlMsgBoxIcon::information;
    }
}

std::vector<HtmlMsgBoxButtonView> HtmlMessageBoxModel::buttons() const {
    const std::u16string ok = loadString(IDS_OK), cancel = loadString(IDS_CANCEL);
    const std::u16string yes = loadString(IDS_YES), no = loadString(IDS_NO);
    std::u16string retry = loadString(IDS_RETRY);
    // Without this an empty string would give a Retry button with no caption.
    if (retry.empty()) retry = u"Retry";
    switch (buttonSet()) {
        case 0:
            return {{BUTTON_OK, ok, 1}};
        case 1:
            return {{BUTTON_OK, ok, 0}, {BUTTON_CANCEL, cancel, 1}};
        case 2:
        case 5:
            return {{BUTTON_RETRY, retry, 0}, {BUTTON_CANCEL, cancel, 1}};
        case 3:
        case 4:
            return {{BUTTON_YES, yes, 0}, {BUTTON_NO, no, 1}};
        default:
            // Nothing is rearranged: every button of the template stays.
            return {{BUTTON_OK, ok, 0}, {BUTTON_CANCEL, cancel, 1}, {BUTTON_YES, yes, 0},
                    {BUTTON_NO, no, 1},  {BUTTON_RETRY, retry, 0}};
    }
}

HtmlMsgBoxButton HtmlMessageBoxModel::focusButton() const {
    switch (buttonSet()) {
        case 3:
        case 4:
            return BUTTON_YES;
        case 2:
        case 5:
            return BUTTON_RETRY;
        default:
            return BUTTON_OK;
    }
}

std::u16string HtmlMessageBoxModel::html() const { return messageBoxHtml(text_); }

// An unknown id returns 0 and leaves an earlier result in place, while a known one overwrites it.
uint32_t HtmlMessageBoxModel::press(uint32_t buttonId) {
    const uint32_t r = buttonResult(buttonId);
    if (r != 0) result_ = r;
    return r;
}

// Lets one navigation through and refuses the later ones; the flag is not reset here.
bool HtmlMessageBoxModel::allowNavigation() {
    if (navigated_) return false;
    navigated_ = true;
    return true;
}

}  // namespace quorvel::tray
