/*
 * Builds the edit menu anew on each call from the state of field and clipboard; the last value of
 * each entry greys it.
 */
#include "search/core/EditMenu.h"

#include "search/core/SearchStrings.h"

namespace quorvel::search {

std::vector<MenuItem> editContextMenu(bool hasSelection, bool readOnly, bool clipboardHasText) {
    return {
        {EDIT_CUT, searchString(162), !hasSelection || readOnly},
        {EDIT_COPY, searchString(163), !hasSelection},
        {EDIT_PASTE, searchString(164), !clipboardHasText || readOnly},
        {EDIT_DELETE, searchString(165), !hasSelection || readOnly},
    };
}

}  // namespace quorvel::search
