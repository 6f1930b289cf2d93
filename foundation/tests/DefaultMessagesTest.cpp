/*
 * Checks the table of default message texts by id: exact wording for chosen ids, the ids that
 * merely pass their argument through, and the ids without text. A final sweep over ids 0 to 199
 * checks the form of each text and the total count, so adding or removing a message there means
 * updating that count.
 */
#include "foundation/src/messages/DefaultMessages.h"

#include <gtest/gtest.h>

#include <string>

using i18n::getDefaultMessageText;

namespace {
// Copies into a string so that comparisons look at characters, not pointers.
std::u16string text(uint32_t id) { return getDefaultMessageText(id); }

// Every "%" belongs to a placeholder %1% .. %4%.
bool placeholdersWellFormed(const std::string& s) {
    // The length test comes first, so s[i + 1] and s[i + 2] are never read past the end. In
    // "%1%@%2%" the match at 0 skips to 2, and the scan resumes at the "@".
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || s[i + 1] < '1' || s[i + 1] > '4' || s[i + 2] != '%') return false;
        i += 2;
    }
    return true;
}
}  // namespace

TEST(DefaultMessages, SelectedTexts) {
    struct Case {
        uint32_t id;
        std::u16string want;
    };
    const Case cases[] = {
        {4, u"Could not print %1%."},
        {18, u"%1%@%2% successfully authenticated "},  // trailing space kept
        {33, u"Insufficient balance for user %1%\\%2%, please contact support."},
        {53, u"Your print job %1% was deleted. Printer with id %2% is no longer available.\n%3%"},
        {60, u"An unexpected error occured. Please contact support."},
        {62, u"ePurse account not found for user%1%\\%2%, please register yourself at website %3%"},
        {66, u"Insufficent balance to print job %1% for user %2% \nPlease refill your ePurse account %3%\n"},
        {99, u"The billing code %1% (%2%) not authorized for user %3%\\%4%"},
        {117, u"Please use the following Short ID code at the printer to print out your document(s).\nYour code: %1%"},
        {118, u"Quorvel"},
        {125, u"Your print job %1% was deleted.\nNo destination queue found for redirect queue %2%.\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.id), c.want) << c.id;
    EXPECT_EQ(text(104), text(105));
    EXPECT_EQ(text(118), text(120));
}

TEST(DefaultMessages, PassThroughAndEmptyIds) {
    for (uint32_t id : {3u, 5u, 8u, 9u, 15u, 16u, 32u, 54u, 55u, 68u, 87u, 88u, 89u, 90u, 92u, 116u})
        EXPECT_EQ(text(id), u"%1%") << id;
    // Unknown ids yield an empty text, never null, up to the largest 32-bit value.
    for (uint32_t id : {0u, 1u, 2u, 29u, 79u, 80u, 81u, 82u, 126u, 1000u, 0xFFFFFFFFu})
        EXPECT_EQ(text(id), u"") << id;
}

TEST(DefaultMessages, EveryTextIsWellFormed) {
    int withText = 0;
    for (uint32_t id = 0; id < 200; ++id) {
        const char16_t* p = getDefaultMessageText(id);
        ASSERT_NE(p, nullptr) << id;
        std::string narrow;
        for (const char16_t* q = p; *q; ++q) {
            // Plain ASCII makes the narrowing below lossless.
            ASSERT_LT(*q, 0x80) << id;
            narrow.push_back(static_cast<char>(*q));
        }
        if (!narrow.empty()) ++withText;
        EXPECT_TRUE(placeholdersWellFormed(narrow)) << id << ": " << narrow;
    }
    // The 16 are the pass-through ids listed in the test above; the other 100 have wording of
    // their own.
    EXPECT_EQ(withText, 100 + 16);
}
