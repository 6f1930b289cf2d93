/*
 * Turns tray notice types and job results into the texts a user sees and hands them to a TrayUi.
 * Texts come from the string table, but for the redundancy texts and two of the notices a registry
 * value takes precedence. A job balloon is built in a fixed order: pick the success or failure
 * templates, fill in the job's names, then cut to length. Overrides are read again on each
 * readRedundancyTexts call, whereas jobBalloon works only from the texts its caller passes in.
 */
#include "client/core/Notices.h"

#include "client/core/TrayStrings.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"

namespace quorvel::tray {

using namespace quorvel::text;

namespace {

constexpr char16_t kQuorvelKey[] = u"SOFTWARE\\Quorvel";

// An empty result from the registry read counts as no override, so an empty value cannot blank a
// text.
std::u16string withOverride(uint32_t stringId, const char16_t* value) {
    std::u16string replaced = regReadString(HKEY_LOCAL_MACHINE, kQuorvelKey, value);
    return replaced.empty() ? loadString(stringId) : replaced;
}

// Works on its own copy of the text, so the template in RedundancyTexts keeps its placeholders for
// the next job. Both queue placeholders receive the same queue name.
std::u16string fill(std::u16string text, const JobNotificationPayload& job) {
    replaceAll(text, u"%PRINTJOB%", job.jobName);
    replaceAll(text, u"%QUEUENAME%", job.queueName);
    replaceAll(text, u"%PRINTERNAME%", job.queueName);
    return text;
}

}  // namespace

RedundancyTexts readRedundancyTexts() {
    RedundancyTexts t;
    t.successCaption = withOverride(IDS_REDUNDANCY_SUCCESS_CAPTION, u"RedundancySuccessBalloonCaption");
    t.successText = withOverride(IDS_REDUNDANCY_SUCCESS_TEXT, u"RedundancySuccessBalloonText");
    t.failureCaption = withOverride(IDS_REDUNDANCY_FAILURE_CAPTION, u"RedundancyFailureBalloonCaption");
    t.failureText = withOverride(IDS_REDUNDANCY_FAILURE_TEXT, u"RedundancyFailureBalloonText");
    t.dialogLabel = withOverride(IDS_REDUNDANCY_DLG_LABEL, u"RedundancyDlgLabelText");
    t.dialogTitle = withOverride(IDS_REDUNDANCY_DLG_TITLE, u"RedundancyDlgTitle");
    return t;
}

// A type without a case yields an empty body and caption with the default style.
NoticeBox noticeBox(uint8_t type) {
    NoticeBox box;
    switch (type) {
        case TRAY_UNABLE_TO_CONTACT_SERVER:
            box.body = withOverride(IDS_UNABLE_TO_CONTACT_SERVER, u"UnableToContactServerMessage");
            box.caption = u"Quorvel";
            break;
        case TRAY_NO_SERVER_REPLY:
            box.body = withOverride(IDS_NO_SERVER_REPLY, u"NoServerReplyMessage");
            box.caption = u"Quorvel";
            break;
        case TRAY_SERVICE_UNREACHABLE:
            box.body = loadString(IDS_SERVICE_UNREACHABLE);
            box.caption = loadString(IDS_CAPTION);
            break;
        case TRAY_SERVICE_UNREACHABLE_JOB_KEPT:
            box.body = loadString(IDS_SERVICE_UNREACHABLE_JOB_KEPT);
            box.caption = loadString(IDS_CAPTION);
            break;
        case TRAY_NO_SPOOL_PATH:
            box.body = loadString(IDS_NO_SPOOL_PATH);
            box.caption = loadString(IDS_CAPTION);
            break;
        default:
            break;
    }
    return box;
}

void showNotice(TrayUi& ui, uint8_t type) {
    const NoticeBox box = noticeBox(type);
    ui.showHtmlMessage(box.body, box.caption, box.style);
}

namespace {
void cutText(std::u16string& s, size_t max) {
    if (s.size() <= max) return;
    // If the last unit kept were a high surrogate, its partner would be lost, so one unit fewer is
    // kept: with max 63 and a high surrogate at index 62, 62 units remain.
    const bool splitsPair = max > 0 && s[max - 1] >= 0xD800 && s[max - 1] <= 0xDBFF;
    s.resize(splitsPair ? max - 1 : max);
}
}  // namespace

void cutBalloonTexts(std::u16string& title, std::u16string& text) {
    cutText(title, kBalloonTitleMax);
    cutText(text, kBalloonTextMax);
}

Balloon jobBalloon(const RedundancyTexts& texts, const JobNotificationPayload& job) {
    Balloon b;
    b.title = fill(job.sent ? texts.successCaption : texts.failureCaption, job);
    b.text = fill(job.sent ? texts.successText : texts.failureText, job);
    b.infoFlags = job.sent ? 0 : 3;
    // Cutting comes after filling, because inserted names can push a short template over the
    // limit.
    cutBalloonTexts(b.title, b.text);
    return b;
}

void showJobNotification(TrayUi& ui, const RedundancyTexts& texts, const JobNotificationPayload& job) {
    const Balloon b = jobBalloon(texts, job);
    ui.showTrayBalloon(b.title, b.text, b.infoFlags);
}

}  // namespace quorvel::tray
