#pragma once
// The notices of tray messages 1, 2, 3 and 10 (message boxes) and 7 and 8
// (balloons), and the redundancy texts an administrator can replace.
#include <cstdint>
#include <string>

#include "client/core/TrayPipeProtocol.h"
#include "client/core/TrayUi.h"

namespace quorvel::tray {

// Strings 202 to 207, each replaced by its non-empty HKLM "SOFTWARE\Quorvel"
// value.
struct RedundancyTexts {
    std::u16string successCaption;  // RedundancySuccessBalloonCaption
    std::u16string successText;     // RedundancySuccessBalloonText
    std::u16string failureCaption;  // RedundancyFailureBalloonCaption
    std::u16string failureText;     // RedundancyFailureBalloonText
    std::u16string dialogLabel;     // RedundancyDlgLabelText
    std::u16string dialogTitle;     // RedundancyDlgTitle
};
RedundancyTexts readRedundancyTexts();

struct NoticeBox {
    std::u16string body;
    std::u16string caption;
    uint32_t style = 16;
};
// The box of notice 1, 2, 3 or 10.
NoticeBox noticeBox(uint8_t type);
void showNotice(TrayUi& ui, uint8_t type);

// A balloon's title (at most 63 characters), text (at most 255) and flags.
struct Balloon {
    std::u16string title;
    std::u16string text;
    uint32_t infoFlags = 0;
};
inline constexpr size_t kBalloonTitleMax = 63;
inline constexpr size_t kBalloonTextMax = 255;
// Cuts a balloon's title and text to what the tray icon shows (a UTF-16
// pair is never split: the cut then falls before it).
void cutBalloonTexts(std::u16string& title, std::u16string& text);
// "%PRINTJOB%", then "%QUEUENAME%", then "%PRINTERNAME%" replaced.
Balloon jobBalloon(const RedundancyTexts& texts, const JobNotificationPayload& job);
void showJobNotification(TrayUi& ui, const RedundancyTexts& texts, const JobNotificationPayload& job);

}  // namespace quorvel::tray
