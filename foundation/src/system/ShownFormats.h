#pragma once
// Counts, measures and clock times as a window shows them: in the formats of
// the program's language once a window program has set them (Qt's locale of
// that language, libs/gui/QtTranslation.h); until then, and in programs
// without windows, plain digits and "HH:MM". Error codes and ids do not go
// through here: they stay plain digits, as they are looked up. Safe to use
// from any thread.
#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::os {

struct ShownFormats {
    std::function<std::u16string(int64_t)> number;
    // Hours 0..23, minutes 0..59.
    std::function<std::u16string(uint32_t hour, uint32_t minute)> clockTime;
};

std::u16string shownNumber(int64_t n);
// Minutes after midnight as a time of day.
std::u16string shownClockTime(uint32_t minutesAfterMidnight);
// A format left empty is the plain one.
void setShownFormats(ShownFormats formats);

}  // namespace quorvel::os
