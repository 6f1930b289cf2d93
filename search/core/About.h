#pragma once
// The About box of the search program: its menu item, title and text.
#include <string>

namespace quorvel::search {

// The menu item's text (string 101); empty: the program offers no item.
std::u16string aboutMenuText();
// The box's title: the menu text without its mnemonic mark and closing
// dots ("About QuorvelSearch"); that when string 101 is empty.
std::u16string aboutTitle();
// String 121 "Quorvel client version %s" with HKLM "SOFTWARE\Quorvel"
// "ProductVersion" in place of "%s".
std::u16string aboutText();

}  // namespace quorvel::search
