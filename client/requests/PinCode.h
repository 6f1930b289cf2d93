#pragma once
// The PIN-code dialog without widgets: the two entries, their length and
// match rules, the hint line, and the request that sends the PIN (or an
// empty one on cancel) encrypted to the default server (command 61).
#include <cstdint>
#include <functional>
#include <string>

#include "client/core/TrayProgram.h"

namespace quorvel::tray {

class PinCodeModel {
public:
    explicit PinCodeModel(const PinCodeRequest& request);
    ~PinCodeModel();
    PinCodeModel(const PinCodeModel&) = delete;
    PinCodeModel& operator=(const PinCodeModel&) = delete;

    // After a change of either entry (OnChangePin): cleans digits-only
    // entries, updates the hint, the second entry's lock and OK.
    void setEntries(const std::u16string& first, const std::u16string& second);

    const std::u16string& first() const { return first_; }
    const std::u16string& second() const { return second_; }
    const std::u16string& hint() const { return hint_; }
    bool okEnabled() const { return okEnabled_; }
    bool secondLocked() const { return secondLocked_; }
    // Set by the last change: the focus goes to the second entry.
    bool focusSecond() const { return focusSecond_; }
    uint32_t minimum() const { return minLength_; }  // a given 0 becomes 1
    uint32_t maximum() const { return request_.maxLength; }  // 0: no limit
    const PinCodeRequest& request() const { return request_; }
    // String 209 with the given minimum.
    const std::u16string& minimumText() const { return minimumText_; }

private:
    static void keepDigits(std::u16string& text);
    bool validate();

    PinCodeRequest request_;
    uint32_t minLength_;
    std::u16string minimumText_;
    std::u16string first_, second_, hint_;
    bool okEnabled_ = false;
    bool secondLocked_ = true;
    bool focusSecond_ = false;
};

struct PinCodeSender {
    std::string host;  // the default server
    uint16_t port = 0;
    std::function<std::string()> currentToken;  // default: getSessionToken()
    std::u16string userName;  // of the session settings
    std::u16string logonDomain;
};
// Fetches the key (58) and sends the PIN (61); true when it was sent. The
// PIN is wiped afterwards; failures show nothing.
bool sendPinCode(const PinCodeSender& sender, const PinCodeRequest& request, std::u16string pin);

}  // namespace quorvel::tray
