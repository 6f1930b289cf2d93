#pragma once
// Print divert (command 54): a held job's file is copied into a sub-folder
// of the configured divert folder, with the server's data block beside it
// (kind 1) or in front of it (kind 2); the result goes back as command 55.
//
// Names from the wire are confined: the job UUID must be a UUID and the
// sub-folder and file names single path elements (an empty sub-folder is
// the divert folder itself); a name that is not gives the result of the
// step that cannot be carried out.
#include <cstdint>
#include <functional>
#include <string>

namespace trans {
class CQVLCommClass;
}

namespace client {

class CQVLService;

enum DivertResult : int16_t {
    DIVERT_BAD_KIND = 0,
    DIVERT_COPIED = 1,
    DIVERT_NO_JOB_FILE = 2,
    DIVERT_COPY_FAILED = 3,
    DIVERT_NO_DATA_FILE = 4,
    DIVERT_NO_FOLDER = 5,
};

struct DivertRequest {
    std::string jobUuid;
    uint16_t kind = 0;  // 1 two files, 2 one combined file
    std::u16string subFolder;
    std::u16string firstName;
    std::u16string secondName;
};

// The copy itself (folders are Windows paths as configured); the result code.
// Every file it writes is flushed to disk; one it cannot write whole is
// deleted and counts as not made, and `failure` says why (with the errno
// text).
int16_t divertCopy(const DivertRequest& request, const uint8_t* data, uint32_t length,
                   const std::u16string& spoolFolder, const std::u16string& divertFolder,
                   const std::u16string& tempFolder, std::string* failure = nullptr);

// Reads command 54 and its data block from the connection (which is closed
// then), copies, and sends command 55 to the reply address and port. A
// failed write is written to the event log with the job and the reason.
// With `held`, only the file of a job it says is held is copied (else the
// result is that of a missing job file).
void printDivertCopy(trans::CQVLCommClass& connection, const std::u16string& spoolFolder,
                     const std::u16string& divertFolder, const std::u16string& tempFolder,
                     const std::function<bool(const std::string& jobUuid)>& held = nullptr);

// Command 54 with the service's spool, divert and temporary folders, for a
// job in the job list that is held and not deleted.
void handlePrintDivert(CQVLService& service, trans::CQVLCommClass& connection);

}  // namespace client
