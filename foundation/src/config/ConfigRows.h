#pragma once
// regReadConfig's reading of one row, shared with the configuration check
// (ConfigCheck.h), which reads every row the way a start reads it but goes
// on past a failure and makes nothing.
#include <optional>
#include <string>
#include <vector>

#include "foundation/src/config/SettingsTable.h"

namespace client::config {

// Why the last regReadConfig (or readConfigRow) failed.
enum class ProblemKind {
    None,
    Missing,     // a required setting is not set (or the product key is not there)
    Refused,     // a value is set but cannot be used
    Unreadable,  // the store could not be read; a later start may find it mended
};

// One row of regReadConfig by its rule; nothing when the configuration
// cannot be used (the reason is recorded: lastProblemKind,
// CregistryClient::regReadConfigProblem). Without `make` the driver-package
// folder is only checked, not made.
std::optional<settings::Value> readConfigRow(const settings::Setting& row, uint32_t mdumpType, bool make);
ProblemKind lastProblemKind();

// A server's record as a start reads it: its ip and port ("" and 0 when
// missing) and why each set one is refused ("" when usable); a value of
// another type is refused, never missing.
struct ServerRecord {
    std::u16string ip;
    uint32_t port = 0;
    std::string ipProblem;
    std::string portProblem;
};
ServerRecord readServerRecord(const std::u16string& server);

// Why HKLM "SOFTWARE\Quorvel" cannot be opened, with `kind` set (the
// system root or the key missing, or the store unreadable); "" when it opens.
std::string productKeyProblem(ProblemKind& kind);

// While one lives, this thread's refused values
// (CregistryClient::reportRefusedSetting) are added to `into` instead of
// being said, each as often as it is met.
class RefusalRecorder {
public:
    explicit RefusalRecorder(std::vector<std::string>& into);
    ~RefusalRecorder();
    RefusalRecorder(const RefusalRecorder&) = delete;
    RefusalRecorder& operator=(const RefusalRecorder&) = delete;

private:
    std::vector<std::string>* outer_;
};

}  // namespace client::config
