/*
 * Checks the texts the tray shows: message lookup by id, the message box model, and the notice
 * boxes and balloons built from registry values. The text lookups share one language module, set
 * through setLanguageModule, so tests that need the built-in texts pass nullptr first, and tests
 * that install a module pass nullptr again before they end. The notice tests use a fixture that
 * resets the module and creates the registry key; they write values there and then read the
 * finished texts back.
 */
#include <gtest/gtest.h>

#include "client/core/HtmlMessageBoxModel.h"
#include "client/core/LocalizedMessages.h"
#include "client/core/Notices.h"
#include "client/core/TrayStrings.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;

// A lookup has three outcomes: a text, an empty string, or an exception. Ids 0 and 79 to 82 are
// known ids with no text, so an empty result does not mean that the id is unknown.
TEST(LocalizedMessages, TableEmptyIdsAndIdsOutsideTheTable) {
    setLanguageModule(nullptr);
    struct Case {
        int32_t id;
        const char16_t* text;
    };
    const Case cases[] = {
        {3, u"%1%"},
        {4, u"Could not print %1%."},
        {18, u"%1%@%2% successfully authenticated"},
        {33, u"Insufficient balance for user %1%\\%2%, please contact support."},
        {53, u"Your print job %1% was deleted. Printer with id %2% is no longer available.\n%3%"},
        {104, u"The billing code '%1%' or time is INVALID"},
        {105, u"The billing code '%1%' or time is INVALID"},
        {117, u"Please use the following Short ID code at the printer to print out your document(s).\nYour code: %1%"},
        {120, u"Quorvel"},
        {0, u""},
        {79, u""},
        {80, u""},
        {81, u""},
        {82, u""},
    };
    for (const Case& c : cases) EXPECT_EQ(i18n::localizedMessage(c.id), c.text) << c.id;
    // Gaps inside the table throw just like ids beyond its end: 29 to 31 lie between the valid 18
    // and 33, and 121 follows the valid 120.
    for (int32_t id : {1, 2, 29, 30, 31, 121, -1, -2, 1000000}) {
        EXPECT_THROW(i18n::localizedMessage(id), i18n::noLocalLanguageResourceFoundException) << id;
    }
    // Both ids have the same built-in text but separate string numbers, so a language module can
    // word them differently. Comparing texts alone would not notice the two being swapped.
    EXPECT_EQ(i18n::localizedMessageStringId(104), 289u);
    EXPECT_EQ(i18n::localizedMessageStringId(105), 290u);
}

TEST(LocalizedMessages, ALanguageModuleReplacesTheTexts) {
    // The module is keyed by string number, not message id: 289 is the string behind message 104.
    auto module = std::make_shared<StringModule>(StringModule{{289, u"Ungültiger Code '%1%'"}});
    setLanguageModule(module);
    EXPECT_EQ(i18n::localizedMessage(104), u"Ungültiger Code '%1%'");
    // An installed module is not topped up from the built-in texts. Message 93 comes back empty
    // here although it has a built-in text, as the last check shows.
    EXPECT_EQ(i18n::localizedMessage(93), u"");  // string 279 missing in the module
    EXPECT_EQ(i18n::localizedMessage(0), u"");
    EXPECT_THROW(i18n::localizedMessage(121), i18n::noLocalLanguageResourceFoundException);
    // The module stays set after the test ends, so without this reset later tests in the same
    // process would read it.
    setLanguageModule(nullptr);
    EXPECT_EQ(i18n::localizedMessage(93), u"Billing code %1% valid for %2% minutes");
}

TEST(HtmlMessageBox, ButtonsFocusAndResultsByType) {
    setLanguageModule(nullptr);
    struct Case {
        uint32_t type;
        std::vector<HtmlMsgBoxButton> buttons;
        HtmlMsgBoxButton focus;
    };
    // Types 2 and 5 give the same pair of buttons, as do 3 and 4, so a type 3 box has no Cancel.
    // The last row adds icon bits to type 4 to show that they do not affect the buttons.
    const Case cases[] = {
        {0, {BUTTON_OK}, BUTTON_OK},
        {1, {BUTTON_OK, BUTTON_CANCEL}, BUTTON_OK},
        {2, {BUTTON_RETRY, BUTTON_CANCEL}, BUTTON_RETRY},
        {5, {BUTTON_RETRY, BUTTON_CANCEL}, BUTTON_RETRY},
        {3, {BUTTON_YES, BUTTON_NO}, BUTTON_YES},
        {4 | 0x20, {BUTTON_YES, BUTTON_NO}, BUTTON_YES},
    };
    for (const Case& c : cases) {
        HtmlMessageBoxModel m(u"text", u"caption", c.type);
        std::vector<HtmlMsgBoxButton> ids;
        for (const auto& b : m.buttons()) ids.push_back(b.id);
        EXPECT_EQ(ids, c.buttons) << c.type;
        EXPECT_EQ(m.focusButton(), c.focus) << c.type;
    }
    // OK alone stands in the right-hand slot.
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0).buttons()[0].slot, 1);
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0).buttons()[0].text, u"OK");

    HtmlMessageBoxModel yesNo(u"q", u"c", 4);
    // The result is 0 until a button is pressed. A press returns its code and stores it, but an
    // unknown id returns 0 and keeps the stored one: Yes gives 6, No gives 7, 1045 gives 0, and
    // the result is still 7.
    EXPECT_EQ(yesNo.result(), 0u);
    EXPECT_EQ(yesNo.press(BUTTON_YES), 6u);
    EXPECT_EQ(yesNo.press(BUTTON_NO), 7u);
    EXPECT_EQ(yesNo.press(1045), 0u);
    EXPECT_EQ(yesNo.result(), 7u);
    EXPECT_EQ(buttonResult(BUTTON_OK), 1u);
    EXPECT_EQ(buttonResult(BUTTON_CANCEL), 2u);
    EXPECT_EQ(buttonResult(BUTTON_RETRY), 4u);
}

TEST(HtmlMessageBox, IconsByType) {
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0x10).icon(), HtmlMsgBoxIcon::error);
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0x20).icon(), HtmlMsgBoxIcon::question);
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0x30).icon(), HtmlMsgBoxIcon::warning);
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0x40).icon(), HtmlMsgBoxIcon::information);
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 0).icon(), HtmlMsgBoxIcon::information);
    // 21 is 0x15, icon bits 0x10 plus button type 5, so the icon must be found without regard to
    // the low bits.
    EXPECT_EQ(HtmlMessageBoxModel(u"", u"", 21).icon(), HtmlMsgBoxIcon::error);
}

TEST(HtmlMessageBox, TextToHtmlAndNavigation) {
    EXPECT_EQ(messageBoxHtml(u"line 1\nline 2"), u"line 1<br>line 2");
    // Text that already holds tags keeps its newline; only plain text gets <br>.
    EXPECT_EQ(messageBoxHtml(u"<p>a</p>\nb"), u"<p>a</p>\nb");
    // The attribute is renamed whatever its case, and the space before the equals sign is dropped.
    EXPECT_EQ(messageBoxHtml(u"<a href=\"x\" target=_blank>x</a> <a TARGET =\"y\">"),
              u"<a href=\"x\" x-target=_blank>x</a> <a x-target=\"y\">");
    // The renaming also reaches plain text outside a tag.
    EXPECT_EQ(messageBoxHtml(u"a < b target=c"), u"a < b x-target=c");
    EXPECT_FALSE(looksLikeHtml(u"1 < 2"));
    EXPECT_TRUE(looksLikeHtml(u"<br/>"));
    HtmlMessageBoxModel m(u"x", u"c", 0);
    // Asking uses up the permission: the first call returns true and later ones false, so a caller
    // must not query it just to look.
    EXPECT_TRUE(m.allowNavigation());
    EXPECT_FALSE(m.allowNavigation());
    EXPECT_FALSE(m.allowNavigation());
}

class NoticeTexts : public ::testing::Test {
protected:
    void SetUp() override {
        setLanguageModule(nullptr);
        RegKey key;
        // A fatal failure in SetUp keeps the test body from running without its key.
        ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", 0xF003F, key), 0u);
    }
    // A failed ASSERT_TRUE leaves just this helper, so the calling test carries on after a failed
    // write.
    void set(const char16_t* name, const char16_t* value) {
        ASSERT_TRUE(regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value));
    }
    quorvel::testing::TempRoot root_;
};

TEST_F(NoticeTexts, BoxesAndRegistryReplacements) {
    EXPECT_EQ(noticeBox(1).body, u"Print failed, unable to contact Quorvel server.");
    set(u"UnableToContactServerMessage", u"");
    // An empty registry value counts as unset and the built-in text stays.
    EXPECT_EQ(noticeBox(1).body, u"Print failed, unable to contact Quorvel server.");
    set(u"NoServerReplyMessage", u"<b>No reply</b>");
    EXPECT_EQ(noticeBox(2).body, u"<b>No reply</b>");
    EXPECT_EQ(noticeBox(2).caption, u"Quorvel");
    EXPECT_EQ(noticeBox(2).style, 16u);
    EXPECT_NE(noticeBox(3).body.find(u"(Error code: 12229)"), std::u16string::npos);
    // A job the service could not take is kept, and the user is told so.
    EXPECT_NE(noticeBox(4).body.find(u"is kept in the print queue"), std::u16string::npos);
    EXPECT_EQ(noticeBox(4).body.find(u"print failed"), std::u16string::npos);
    setLanguageModule(std::make_shared<StringModule>(StringModule{{214, u"Q"}}));
    // The module holds just string 214, the caption, so the body is empty.
    EXPECT_EQ(noticeBox(10).body, u"");
    EXPECT_EQ(noticeBox(10).caption, u"Q");
    setLanguageModule(nullptr);
}

TEST_F(NoticeTexts, BalloonsFillPlaceholdersInOrderAndAreCut) {
    set(u"RedundancySuccessBalloonText", u"%PRINTJOB% on %PRINTERNAME% (%QUEUENAME%)");
    set(u"RedundancyDlgTitle", u"");
    const RedundancyTexts t = readRedundancyTexts();
    // The empty title value reads back as a bare placeholder: readRedundancyTexts does not fill
    // placeholders in.
    EXPECT_EQ(t.dialogTitle, u"%PRINTJOB%");
    EXPECT_EQ(t.failureCaption, u"No contact with printer.");

    Balloon b = jobBalloon(t, {u"doc %QUEUENAME%", u"Q1", true});
    // The job name goes in first, giving "doc %QUEUENAME% on ...". The queue name is filled in
    // afterwards, so it also replaces the placeholder that the job name brought along.
    EXPECT_EQ(b.text, u"doc Q1 on Q1 (Q1)");
    EXPECT_EQ(b.title, u"Print job sent to printer");
    EXPECT_EQ(b.infoFlags, 0u);

    b = jobBalloon(t, {u"a %PRINTJOB% b", u"Q", false});
    // A placeholder is not expanded again within its own replacement, so %PRINTJOB% inside the job
    // name survives.
    EXPECT_EQ(b.text, u"The print job a %PRINTJOB% b was not sent to Q");
    EXPECT_EQ(b.infoFlags, 3u);

    b = jobBalloon(t, {u"j", std::u16string(400, u'q'), false});
    EXPECT_EQ(b.text.size(), kBalloonTextMax);
    set(u"RedundancyFailureBalloonCaption", u"%QUEUENAME%");
    // The texts are read again because t was taken before this caption was set. The title is
    // filled first and then cut, so the 100 character queue name ends at the limit.
    b = jobBalloon(readRedundancyTexts(), {u"j", std::u16string(100, u'q'), false});
    EXPECT_EQ(b.title.size(), kBalloonTitleMax);
}
