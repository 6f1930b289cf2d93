/*
 * Holds the two entries of a PIN dialog and sends the finished PIN. Each change goes through
 * setEntries(), which replaces both entries, picks a hint and then lets validate() decide about
 * OK; validate() may overwrite that hint. sendPinCode() uses no model state and works on its own
 * copy of the PIN.
 */
#include "client/requests/PinCode.h"

#include "client/core/ClientSessions.h"
#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"
#include "client/requests/Authentication.h"
#include "foundation/src/system/ShownFormats.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::tray {


PinCodeModel::PinCodeModel(const PinCodeRequest& request)
    : request_(request), minLength_(request.minLength == 0 ? 1 : request.minLength) {
    minimumText_ = textOr(209, u"Enter at least %1% characters");
    const std::u16string n = os::shownNumber(request.minLength);
    for (size_t p = minimumText_.find(u"%1%"); p != std::u16string::npos; p = minimumText_.find(u"%1%", p + n.size()))
        minimumText_.replace(p, 3, n);
    hint_ = minimumText_;
}

PinCodeModel::~PinCodeModel() {
    wipe(first_);
    wipe(second_);
}

// The unfiltered text is wiped before the digits take its place.
void PinCodeModel::keepDigits(std::u16string& t) {
    std::u16string kept;
    for (char16_t c : t)
        if (c >= u'0' && c <= u'9') kept += c;
    wipe(t);
    t = std::move(kept);
}

// A second entry that is still shorter only returns false, so the hint from setEntries() stays.
// With minimum 4 and first entry 1234, a second entry 12 keeps "Enter again", 12345 or 1235
// reports a mismatch, and 1234 clears the hint and returns true.
bool PinCodeModel::validate() {
    if (first_.size() >= minLength_ && second_.size() >= first_.size()) {
        if (first_ != second_) {
            hint_ = textOr(211, u"Entries do not match!");
            return false;
        }
        hint_.clear();
        return true;
    }
    return false;
}

void PinCodeModel::setEntries(const std::u16string& first, const std::u16string& second) {
    wipe(first_);
    wipe(second_);
    first_ = first;
    second_ = second;
    if (request_.numericOnly) {
        keepDigits(first_);
        keepDigits(second_);
    }
    if (first_.size() < minLength_) {
        hint_ = minimumText_;
        secondLocked_ = true;
    } else if (first_.size() != second_.size()) {
        hint_ = textOr(210, u"Enter again to verify");
        secondLocked_ = false;
    }
    okEnabled_ = validate();
    // With no maximum there is no length at which the first entry counts as complete, so the focus
    // never moves by itself.
    focusSecond_ = request_.maxLength != 0 && first_.size() == request_.maxLength && second_.empty();
}

bool sendPinCode(const PinCodeSender& sender, const PinCodeRequest& request, std::u16string pin) {
    bool sent = false;
    try {
        trans::CQVLCommClass comm(sender.host, sender.port);
        std::string key;
        if (comm.sendCommand58(key) == 0) {
            const std::string token = sender.currentToken ? sender.currentToken() : getSessionToken();
            uint8_t answer = 0;
            std::u16string reply;
            // Reached only when command 58 delivered the key that this call needs.
            sent = comm.sendPinCode(token, request.reference, sender.userName, sender.logonDomain, pin, key,
                                    static_cast<int8_t>(request.style & 0xFF), answer, reply) == 0;
        }
    } catch (const std::exception&) {
        sent = false;
    }
    // Placed after the try block so that a caught exception also ends in the wipe.
    wipe(pin);
    return sent;
}

}  // namespace quorvel::tray
