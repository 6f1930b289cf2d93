/*
 * Handles client billing from the server requests to the logic of the dialog. openClientBilling
 * checks the token, asks the server whether billing applies and runs the dialog through the
 * environment; BillingDialogModel then loads its texts, validates the entered code and confirms it
 * for the job. The enabled check leaves the default code in process-wide state, where the model's
 * init reads it, so it has to come first. Confirmed codes go to BillingHistory, a small per-user
 * file that supplies the list next time.
 */
#include "client/requests/ClientBilling.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/core/ClientSessions.h"
#include "client/core/LocalizedMessages.h"
#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"
#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/system/ShownFormats.h"
#include "platform/files/Durable.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/TypedMessages.h"

namespace quorvel::tray {

namespace {

// Guards state; dialogsOpen is changed under the lock that openClientBilling picks.
std::mutex stateMutex;
BillingState state;
int dialogsOpen = 0;

// Id -1 carries no text; an id without local text raises
// noLocalLanguageResourceFoundException, which the dialog's steps catch.
std::u16string render(const trans::MessageParameterList& list) {
    if (list.id == -1) return {};
    return trans::renderMessageParameterList(list, [](int32_t id) { return i18n::localizedMessage(id); });
}


constexpr std::string_view kSection = "[LastBillingCodesUsed]";
// A history file is a few hundred bytes; more is not read.
constexpr size_t kMaxFile = 64 * 1024;

}  // namespace

// ---- requests -----------------------------------------------------------------

ClientBillingComm::ClientBillingComm(std::string host, uint16_t port, std::string token)
    : host_(std::move(host)), port_(port), token_(std::move(token)) {
    // openClientBilling catches these errors and shows message 220.
    if (host_.empty()) throw std::runtime_error("No serverIp");
    if (token_.empty()) throw std::runtime_error("No token");
    if (port_ == 0) throw std::runtime_error("Invalid server port");
}

// True means only that the server answered; whether billing applies is in status. The reply's
// default code is stored for the dialog as well.
bool ClientBillingComm::isClientBillingEnabled(uint8_t& status) {
    trans::CQVLCommClass c(host_, port_);
    std::u16string code;
    bool preselect = false;
    if (c.sendCommand50(token_, status, code, preselect) != 0) return false;
    setBillingDefaults(code, preselect);
    return true;
}

bool ClientBillingComm::getBillingTexts(std::u16string& title, std::u16string& information, std::u16string& code,
                                        bool withTitleAndInformation) {
    trans::CQVLCommClass c(host_, port_);
    trans::Command46Reply reply;
    if (c.sendCommand46(token_, reply) != 0) return false;
    // The code is rendered in any case, title and information only on request, so otherwise the
    // caller's values stay. render may raise when a text has no local version.
    code = render(reply.secondText);
    if (withTitleAndInformation) {
        title = render(reply.firstText);
        information = render(reply.thirdText);
    }
    return true;
}

bool ClientBillingComm::validateBillingCode(const std::u16string& code, bool thisJobOnly,
                                            const std::u16string& validity, const std::string& jobReference) {
    // Reset first, so that a failed request cannot leave an earlier acceptance behind for
    // setBillingCode.
    valid_ = false;
    trans::CQVLCommClass c(host_, port_);
    // A code for this job only is sent with an empty validity.
    trans::Command47Request request{token_, code, jobReference, thisJobOnly ? std::u16string() : validity};
    trans::Command47Reply reply;
    if (c.sendCommand47(request, reply) != 0) return false;
    // The return value says that a reply came, valid_ whether the code was accepted.
    valid_ = reply.accepted;
    validationMessage_ = render(reply.firstText);
    confirmedCode_ = render(reply.secondText);
    return true;
}

bool ClientBillingComm::getValidationResult(bool& valid, std::u16string& message,
                                            std::u16string& confirmedCode) const {
    valid = valid_;
    message = validationMessage_;
    confirmedCode = confirmedCode_;
    return valid_;
}

bool ClientBillingComm::setBillingCode(const std::string& jobReference) {
    // Needs a preceding validateBillingCode that was accepted. Only the job reference goes out
    // with the 1; cancelBilling sends 0 and needs no validation.
    if (!valid_) return false;
    trans::CQVLCommClass c(host_, port_);
    return c.sendCommand48(token_, jobReference, 1) == 0;
}

bool ClientBillingComm::cancelBilling(const std::string& jobReference) {
    trans::CQVLCommClass c(host_, port_);
    return c.sendCommand48(token_, jobReference, 0) == 0;
}

bool ClientBillingComm::requestHelp() {
    trans::CQVLCommClass c(host_, port_);
    return c.sendClientCommand(token_, "CBHELP", 0) == 0;
}

// Mode 0 lists the children of nodeId, mode 1 searches for text. The list of the previous request
// is dropped, so entries must be taken before the next one.
bool ClientBillingComm::listCodes(int8_t mode, const std::u16string& text, uint32_t nodeId) {
    entries_.clear();
    count_ = 0;
    trans::CQVLCommClass c(host_, port_);
    if (c.sendCommand49(token_, mode, text, nodeId, &entries_) != 0) {
        // A request that fails midway may have added entries already.
        entries_.clear();
        return false;
    }
    // The count has 16 bits: 65536 entries would be cast to 0 and look like an empty list.
    if (entries_.size() > UINT16_MAX) entries_.resize(UINT16_MAX);
    count_ = static_cast<uint16_t>(entries_.size());
    return true;
}

bool ClientBillingComm::listChildCodes(uint32_t nodeId) { return listCodes(0, u"", nodeId); }
bool ClientBillingComm::searchCodes(const std::u16string& text) { return listCodes(1, text, 0); }

bool ClientBillingComm::takeNextEntry(trans::BillingCodeEntry& entry) {
    if (count_ == 0) return false;
    // Taken from the end, so a reply A, B, C is handed out as C, B, A.
    entry = entries_[count_ - 1];
    --count_;
    return true;
}

std::u16string ClientBillingComm::readDefaultValidity() {
    return client::CregistryClient::regReadClientBillingDefaultTime();
}

// ---- process-wide state ---------------------------------------------------------

BillingState billingState() {
    // Returns a copy made under the lock, so the caller sees a default code and preselect flag
    // that belong together.
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
}
void setBillingDefaults(const std::u16string& defaultCode, bool preselect) {
    std::lock_guard<std::mutex> lock(stateMutex);
    state.defaultCode = defaultCode;
    state.preselect = preselect;
}
void setLastConfirmedCode(const std::u16string& code) {
    std::lock_guard<std::mutex> lock(stateMutex);
    state.lastConfirmedCode = code;
}

// ---- history --------------------------------------------------------------------

std::mutex BillingHistory::mutex_;

std::filesystem::path BillingHistory::defaultPath() {
    return platform::paths::root() / "users" / std::to_string(::getuid()) / "QuorvelClient.ini";
}

BillingHistory::BillingHistory(std::filesystem::path file) : file_(std::move(file)) {}

// Slots without a readable line stay empty, and if an index occurs twice the later line wins.
std::vector<std::u16string> BillingHistory::parse(std::string_view text) {
    std::vector<std::u16string> slots(kSize);
    bool inSection = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line[0] == '[') {
            // Any other section header ends the section.
            inSection = line == kSection;
            continue;
        }
        if (!inSection) continue;
        const size_t eq = line.find('=');
        // In "billingcode_3=ABC" the prefix fills positions 0 to 11, the digit is at 12 and "=" at
        // 13, so just the indexes 0 to 9 are read. The digit is used unchecked below, so slots
        // needs at least ten elements.
        if (eq != 13 || line.compare(0, 12, "billingcode_") != 0) continue;
        const char index = line[12];
        if (index < '0' || index > '9') continue;
        try {
            slots[static_cast<size_t>(index - '0')] =
                platform::text::toUtf16(std::string(line.substr(eq + 1)), platform::text::substitute);
        } catch (const std::exception&) {
            // A code that cannot be read leaves its slot empty, as an absent one.
        }
    }
    return slots;
}

// Takes no lock itself; read() and store() hold mutex_ around it.
std::vector<std::u16string> BillingHistory::readAll() const {
    std::ifstream in(file_, std::ios::binary);
    std::string data(kMaxFile, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer puts the stream in a failed state, and gcount() then gives
    // the real length. A missing file gives 0 and so only empty slots.
    data.resize(in ? data.size() : static_cast<size_t>(in.gcount()));
    return parse(data);
}

std::vector<std::u16string> BillingHistory::read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::u16string> out;
    for (std::u16string& s : readAll()) {
        // The list ends at the first gap: slots "A", "", "C" give just "A".
        if (s.empty()) break;
        out.push_back(std::move(s));
    }
    return out;
}

// Replaces the whole file with this one section; the result of that write alone decides the return
// value.
bool BillingHistory::writeAll(const std::vector<std::u16string>& slots) const {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    std::ostringstream out;
    out << kSection << "\n";
    for (size_t i = 0; i < slots.size(); ++i)
        out << "billingcode_" << i << "=" << platform::text::toUtf8(slots[i], platform::text::substitute) << "\n";
    const std::string data = out.str();
    return platform::files::writeWhole(file_, data) == 0;
}

// Keeps the most recently used code in slot 0 and each code once.
bool BillingHistory::store(const std::u16string& code) {
    // A line break would end the entry early and let the rest be read as a line of its own.
    if (code.empty() || code.find_first_of(u"\r\n", 0) != std::u16string::npos ||
        code.find(u'\0') != std::u16string::npos)
        return false;
    // Held from reading to writing, so that two calls in this process cannot lose each other's
    // code.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::u16string> slots = readAll();
    size_t found = kSize;
    for (size_t i = 0; i < kSize; ++i) {
        if (!slots[i].empty() && slots[i] == code) {
            found = i;
            break;
        }
    }
    // Already at the front, so the file need not be written.
    if (found == 0) return true;
    if (found < kSize) {
        // Moves the code to the front and keeps the order of the others: for A, B, C and code C
        // the swaps give A, C, B and then C, A, B.
        for (size_t p = found; p >= 1; --p) std::swap(slots[p - 1], slots[p]);
    } else {
        // Runs from the end so that each slot is copied before it is overwritten; the oldest code
        // drops out.
        for (size_t n = kSize - 1; n >= 1; --n) slots[n] = slots[n - 1];
        slots[0] = code;
    }
    return writeAll(slots);
}

// ---- openClientBilling ------------------------------------------------------------

int openBillingDialogs() { return dialogsOpen; }

// Each check that fails shows its own message and ends the call before a dialog is counted.
void openClientBilling(const BillingEnvironment& env, bool askAlways, const std::u16string& title,
                       const std::u16string& information, const std::string& jobReference) {
    auto show = [&](std::u16string body) {
        if (env.ui) env.ui->showHtmlMessage(body, textOr(IDS_CAPTION, u"Quorvel"), 0);
    };
    const std::string token = env.currentToken ? env.currentToken() : getSessionToken();
    if (token.empty()) {
        std::u16string body = loadString(217);
        const std::u16string seconds = os::shownNumber(30);
        // The search goes on behind the inserted number, so replaced text is not scanned again.
        for (size_t p = body.find(u"%1%"); p != std::u16string::npos; p = body.find(u"%1%", p + seconds.size()))
            body.replace(p, 3, seconds);
        show(body);
        return;
    }
    uint8_t status = 0;
    bool checked = false;
    try {
        ClientBillingComm comm(env.host, env.port, token);
        checked = comm.isClientBillingEnabled(status);
    } catch (const std::runtime_error&) {
        show(loadString(220));
        return;
    }
    if (!checked) {
        show(loadString(218));
        return;
    }
    // Status 255 ends the call without a message, 1 goes on to the dialog, and other values show
    // message 219.
    if (status == 255) return;
    if (status != 1) {
        show(loadString(219));
        return;
    }
    std::mutex fallback;
    std::mutex& lock = env.billingLock ? *env.billingLock : fallback;
    int now;
    {
        // The lock covers only the counter and not the dialog, so another call can count itself
        // while this one is open.
        std::lock_guard<std::mutex> g(lock);
        now = ++dialogsOpen;
    }
    // With askAlways set, the request is dropped if another dialog is open; without it the dialog
    // runs regardless.
    if ((now == 1 || !askAlways) && env.runDialog) {
        try {
            env.runDialog(BillingDialogRequest{askAlways, title, information, jobReference});
        } catch (...) {
            // Without this the count would never return to 0, and later askAlways requests would
            // be dropped.
            std::lock_guard<std::mutex> g(lock);
            --dialogsOpen;
            throw;
        }
    }
    std::lock_guard<std::mutex> g(lock);
    --dialogsOpen;
}

// ---- the dialog's logic ---------------------------------------------------------

BillingDialogModel::BillingDialogModel(ClientBillingComm* comm, BillingHistory& history, BillingDialogRequest request)
    : comm_(comm), history_(history), request_(std::move(request)) {
    // The order must match the indexes Minutes, Hours and Days.
    unitNames = {textOr(191, u"minutes"), textOr(192, u"hours"), textOr(193, u"days")};
}

// Prepares the fields from the request, the server's texts, the stored defaults and the history. A
// failed text request does not stop it: the title becomes message 224 and the rest is still filled
// in.
void BillingDialogModel::init() {
    std::u16string title = request_.title, information = request_.information, serverCode;
    bool got = false;
    try {
        got = comm_ && comm_->getBillingTexts(title, information, serverCode, request_.askAlways);
    } catch (const i18n::noLocalLanguageResourceFoundException&) {
        got = false;
    }
    windowTitle = got ? title : loadString(224);
    if (got && request_.askAlways) request_.information = information;

    const BillingState s = billingState();
    codes.clear();
    // The default code comes first and is left out of the history part, so it is not listed twice.
    if (!s.defaultCode.empty()) codes.push_back(s.defaultCode);
    for (const std::u16string& c : history_.read())
        if (c != s.defaultCode) codes.push_back(c);
    // -1 selects nothing; an empty list cannot be preselected.
    selectedCode = (s.preselect && !codes.empty()) ? 0 : -1;
    if (selectedCode == 0) codeText = codes[0];
    unitText = unitNames[Minutes];
    amount = ClientBillingComm::readDefaultValidity();
    // The server's code for the dialog replaces a preselected one only when askAlways is set.
    if ((!s.preselect || request_.askAlways) && !serverCode.empty()) codeText = serverCode;
    informationLine = request_.information;
    // Without a job reference there is no job to restrict the code to, so the dialog starts with a
    // validity period instead.
    const bool forJob = !request_.jobReference.empty();
    thisJobOnly = forJob;
    thisJobOnlyEnabled = forJob;
    validFor = !forJob;
    amountEnabled = !forJob;
    focusCode = true;
}

// Turns the displayed unit back into the English word for the server: amount 30 with the local
// name for minutes gives "30 minutes". A unit that matches no name is passed on as it is.
std::u16string BillingDialogModel::validityText() const {
    std::u16string unit = unitText;
    if (unitText == unitNames[Minutes])
        unit = u"minutes";
    else if (unitText == unitNames[Hours])
        unit = u"hours";
    else if (unitText == unitNames[Days])
        unit = u"days";
    return amount + u" " + unit;
}

// Stays open when the request fails or the code is refused, so the user can correct it. Once a
// code is accepted the dialog closes, even if confirming it for the job fails.
BillingDialogModel::Result BillingDialogModel::ok(std::u16string& box) {
    box.clear();
    bool sent = false;
    try {
        sent = comm_ && comm_->validateBillingCode(codeText, thisJobOnly, validityText(), request_.jobReference);
    } catch (const i18n::noLocalLanguageResourceFoundException&) {
        sent = false;
    }
    if (!sent) {
        box = loadString(226);
        focusCode = true;
        return Result::StayOpen;
    }
    bool valid = false;
    std::u16string message, confirmed;
    // comm_ cannot be null here, because sent would be false.
    comm_->getValidationResult(valid, message, confirmed);
    codeText = confirmed;
    informationLine = message;
    if (!valid) {
        focusCode = true;
        return Result::StayOpen;
    }
    setLastConfirmedCode(confirmed);
    if (!comm_->setBillingCode(request_.jobReference)) {
        box = loadString(227);
        return Result::Close;
    }
    // Reached only after the server took the confirmation, so a code that failed there does not
    // enter the history.
    history_.store(confirmed);
    return Result::Close;
}

// Closes even if the server could not be told; the box then carries message 223.
BillingDialogModel::Result BillingDialogModel::cancel(std::u16string& box) {
    box.clear();
    if (!comm_ || !comm_->cancelBilling(request_.jobReference)) box = loadString(223);
    return Result::Close;
}

void BillingDialogModel::help(std::u16string& box) {
    box.clear();
    if (!comm_ || !comm_->requestHelp()) box = loadString(225);
}

// This and onValidFor keep the two choices exclusive; the amount can be edited only with a
// validity period.
void BillingDialogModel::onThisJobOnly() {
    thisJobOnly = true;
    validFor = false;
    amountEnabled = false;
}

void BillingDialogModel::onValidFor() {
    thisJobOnly = false;
    validFor = true;
    amountEnabled = true;
}

}  // namespace quorvel::tray
