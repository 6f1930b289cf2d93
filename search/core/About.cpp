/*
 * Builds the About box's strings afresh on each call from the string table and the settings,
 * keeping no state; the title is derived from the menu text.
 */
#include "search/core/About.h"

#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "search/core/SearchStrings.h"

namespace quorvel::search {

std::u16string aboutMenuText() { return searchString(101); }

std::u16string aboutTitle() {
    std::u16string title;
    // "&About X..." ends up as "About X".
    for (char16_t c : aboutMenuText())
        if (c != u'&') title += c;
    while (!title.empty() && (title.back() == u'.' || title.back() == u' ')) title.pop_back();
    return title.empty() ? std::u16string(u"About QuorvelSearch") : title;
}

std::u16string aboutText() {
    return formatWithText(searchString(121), client::settings::text(client::settings::id(u"productVersion")));
}

}  // namespace quorvel::search
