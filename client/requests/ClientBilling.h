#pragma once
// Client billing: the requests to the server (commands 46 to 50 and 31),
// the process-wide billing state, the history of recently used codes and
// the logic of the billing dialog.
//
// Shared state rule: the default code, the preselect flag and the last
// confirmed code are read and written under one lock (last writer wins);
// a dialog records in the history the code its own validation confirmed,
// and reads the history as a whole list, so dialogs open at the same time
// never take each other's codes or history position.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/TrayUi.h"
#include "trans/src/Records.h"

namespace quorvel::tray {

class ClientBillingComm {
public:
    // std::runtime_error "No serverIp", "No token" or "Invalid server port".
    ClientBillingComm(std::string host, uint16_t port, std::string token);

    // Command 50: status to the caller, default code and preselect flag into
    // the process-wide state.
    bool isClientBillingEnabled(uint8_t& status);
    // Command 46: the code text always, title and information when asked.
    bool getBillingTexts(std::u16string& title, std::u16string& information, std::u16string& code,
                         bool withTitleAndInformation);
    // Command 47; `validity` is sent empty when thisJobOnly.
    bool validateBillingCode(const std::u16string& code, bool thisJobOnly, const std::u16string& validity,
                             const std::string& jobReference);
    // The last validation; true when the code was valid.
    bool getValidationResult(bool& valid, std::u16string& message, std::u16string& confirmedCode) const;
    // Command 48 with flag 1; nothing is sent unless the last validation was valid.
    bool setBillingCode(const std::string& jobReference);
    // Command 48 with flag 0.
    bool cancelBilling(const std::string& jobReference);
    // Command 31 "CBHELP".
    bool requestHelp();
    // Command 49 (mode 0 below node, mode 1 search); on failure the count is 0.
    bool listChildCodes(uint32_t nodeId);
    bool searchCodes(const std::u16string& text);
    // The entries of the last list, last first.
    bool takeNextEntry(trans::BillingCodeEntry& entry);
    uint16_t remaining() const { return count_; }

    // "ClientBillingDefaultTime".
    static std::u16string readDefaultValidity();

private:
    bool listCodes(int8_t mode, const std::u16string& text, uint32_t nodeId);

    std::string host_;
    uint16_t port_;
    std::string token_;
    std::vector<trans::BillingCodeEntry> entries_;
    uint16_t count_ = 0;
    bool valid_ = false;
    std::u16string validationMessage_;
    std::u16string confirmedCode_;
};

// The process-wide billing values.
struct BillingState {
    std::u16string defaultCode;
    bool preselect = false;
    std::u16string lastConfirmedCode;
};
BillingState billingState();
void setBillingDefaults(const std::u16string& defaultCode, bool preselect);
void setLastConfirmedCode(const std::u16string& code);

// Up to ten codes, newest first, in an INI-style file: section
// "LastBillingCodesUsed", keys "billingcode_0" to "billingcode_9" (UTF-8).
class BillingHistory {
public:
    static constexpr size_t kSize = 10;
    // <root>/users/<uid>/QuorvelClient.ini
    static std::filesystem::path defaultPath();
    explicit BillingHistory(std::filesystem::path file = defaultPath());

    // The entries up to the first empty or missing key.
    std::vector<std::u16string> read() const;
    // Moves a known code to the front, or puts a new one first and drops
    // the tenth. Codes with line breaks or NUL are not stored. A failing
    // write is ignored (false).
    bool store(const std::u16string& code);
    const std::filesystem::path& path() const { return file_; }
    // The ten slots of the file's text (empty where a key is missing).
    static std::vector<std::u16string> parse(std::string_view text);

private:
    std::vector<std::u16string> readAll() const;  // ten slots
    bool writeAll(const std::vector<std::u16string>& slots) const;
    std::filesystem::path file_;
    static std::mutex mutex_;
};

// Arguments of one billing dialog.
struct BillingDialogRequest {
    bool askAlways = true;
    std::u16string title;
    std::u16string information;
    std::string jobReference;
};

struct BillingEnvironment {
    TrayUi* ui = nullptr;
    std::function<std::string()> currentToken;  // default: getSessionToken()
    std::string host;
    uint16_t port = 0;
    std::mutex* billingLock = nullptr;  // the program's billingLock
    // Runs the dialog modally (the Qt dialog in the program).
    std::function<void(const BillingDialogRequest&)> runDialog;
};

// The check, the messages 217, 218, 219 (220 when no requester can be
// built) and the dialog; a second dialog from the tray menu is not opened
// while one is open.
void openClientBilling(const BillingEnvironment& environment, bool askAlways, const std::u16string& title,
                       const std::u16string& information, const std::string& jobReference);
// Dialogs open now (under billingLock).
int openBillingDialogs();

// The billing dialog without widgets.
class BillingDialogModel {
public:
    enum Unit { Minutes = 0, Hours = 1, Days = 2 };
    // `comm` may be null (no requester): every request then fails.
    BillingDialogModel(ClientBillingComm* comm, BillingHistory& history, BillingDialogRequest request);

    // Fills the fields below (OnInitDialog).
    void init();
    // The unit keyword sent: the localized name's keyword, or the text as typed.
    std::u16string validityText() const;
    enum class Result { StayOpen, Close };
    // OK: validate, set, record. A box text for the view, if any, in `box`.
    Result ok(std::u16string& box);
    // Cancel tells the server; Esc closes without a request.
    Result cancel(std::u16string& box);
    // Help; the dialog stays open. `box` holds an error, if any.
    void help(std::u16string& box);
    void onThisJobOnly();
    void onValidFor();

    // View state.
    std::u16string windowTitle;
    std::vector<std::u16string> codes;
    int selectedCode = -1;
    std::u16string codeText;
    std::vector<std::u16string> unitNames;  // strings 191-193
    std::u16string unitText;
    std::u16string amount;
    std::u16string informationLine;
    bool thisJobOnly = false;
    bool thisJobOnlyEnabled = true;
    bool validFor = false;
    bool amountEnabled = true;
    bool focusCode = false;

    const BillingDialogRequest& request() const { return request_; }

private:
    ClientBillingComm* comm_;
    BillingHistory& history_;
    BillingDialogRequest request_;
};

}  // namespace quorvel::tray
