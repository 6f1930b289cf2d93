#pragma once
// The English default texts of the print server's message ids. Placeholders
// "%1%" to "%4%" stand for the message's parameters, counted from 1.
//
// On failure: an unknown id gives the empty text; nothing fails.
#include <cstdint>

namespace i18n {

// The pattern text of a message id; the empty text for ids without one.
// Never null; the text lives for the whole process.
const char16_t* getDefaultMessageText(uint32_t id);

}  // namespace i18n
