/*
 * Runs one document through the printer handle from start to end, noting in the result which step
 * is under way so that a failure comes back with its own step, and separately looks up an
 * account's uid in the system's user database.
 */
#include "platform/spooler/PrintDocument.h"

#include <pwd.h>

#include <vector>

namespace platform::spooler {

DocumentResult printDocument(PrinterHandle h, const DocInfo& doc, const DocumentSteps& steps) {
    DocumentResult r;
    r.rc = startDocPrinter(h, 1, doc, &r.jobId);
    if (r.rc != ERROR_SUCCESS) {
        r.step = DocumentStep::Start;
        return r;
    }
    r.step = DocumentStep::Started;
    if (steps.started) r.rc = steps.started(r.jobId);
    if (r.rc == ERROR_SUCCESS) {
        r.step = DocumentStep::Send;
        r.rc = steps.send();
    }
    // Covers both callbacks: when started fails, send was skipped and step still reads Started.
    if (r.rc != ERROR_SUCCESS) {
        abortPrinter(h);
        return r;
    }
    if (steps.beforeEnd) {
        r.step = DocumentStep::BeforeEnd;
        r.rc = steps.beforeEnd();
        if (r.rc != ERROR_SUCCESS) return r;
    }
    r.step = DocumentStep::End;
    r.rc = endDocPrinter(h);
    return r;
}

std::optional<uint32_t> accountUid(const std::string& name) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

}  // namespace platform::spooler
