/*
 * Turns numbers and times of day into text through one process-wide set of format functions, using
 * plain digits where a function is empty or no set is stored. A reader copies the shared pointer
 * under the mutex and calls the function after the lock is released, so a set replaced meanwhile
 * lives until its last reader is done.
 */
#include "foundation/src/system/ShownFormats.h"

#include <memory>
#include <mutex>

namespace quorvel::os {

namespace {

std::mutex formatsMutex;
std::shared_ptr<const ShownFormats> currentFormats;

std::shared_ptr<const ShownFormats> formats() {
    std::lock_guard<std::mutex> lock(formatsMutex);
    return currentFormats;
}

std::u16string digits(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

std::u16string twoDigits(uint32_t n) { return (n < 10 ? u"0" : u"") + digits(n); }

}  // namespace

std::u16string shownNumber(int64_t n) {
    const std::shared_ptr<const ShownFormats> f = formats();
    return f && f->number ? f->number(n) : digits(n);
}

std::u16string shownClockTime(uint32_t minutesAfterMidnight) {
    // The hour wraps after a day: 1500 minutes give 25 % 24 = 1 and minute 0, plainly "01:00".
    const uint32_t hour = (minutesAfterMidnight / 60) % 24, minute = minutesAfterMidnight % 60;
    const std::shared_ptr<const ShownFormats> f = formats();
    return f && f->clockTime ? f->clockTime(hour, minute) : twoDigits(hour) + u":" + twoDigits(minute);
}

void setShownFormats(ShownFormats formats) {
    auto shared = std::make_shared<const ShownFormats>(std::move(formats));
    std::lock_guard<std::mutex> lock(formatsMutex);
    currentFormats = std::move(shared);
}

}  // namespace quorvel::os
