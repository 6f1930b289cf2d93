#pragma once
// The context menu of the search program's edit fields: Cut, Copy, Paste
// and Delete (strings 162 to 165) with the edit commands 768 to 771, each
// greyed when it could do nothing.
#include <cstdint>
#include <vector>

#include "search/core/SearchModel.h"

namespace quorvel::search {

enum EditCommand : uint32_t { EDIT_CUT = 768, EDIT_COPY = 769, EDIT_PASTE = 770, EDIT_DELETE = 771 };

// Cut: greyed without a selection or in a read-only field; Copy: without a
// selection; Paste: without text on the clipboard or in a read-only field;
// Delete: as Cut.
std::vector<MenuItem> editContextMenu(bool hasSelection, bool readOnly, bool clipboardHasText);

}  // namespace quorvel::search
