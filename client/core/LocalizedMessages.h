#pragma once
// Server message ids to text templates in the user's language ("%1%" ...
// placeholders), the translator of formatMessageParameterList.
#include <cstdint>
#include <exception>
#include <string>

namespace i18n {

// An id outside the table.
class noLocalLanguageResourceFoundException : public std::exception {};

// 0 and 79 to 82: empty. An id of the table: its string from the current
// string module (empty when the module lacks it). Any other id throws
// noLocalLanguageResourceFoundException.
std::u16string localizedMessage(int32_t id);

// The string id of a message id; 0 when the id has none.
uint32_t localizedMessageStringId(int32_t id);

}  // namespace i18n
