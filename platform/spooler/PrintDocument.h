#pragma once
// One document printed to a printer of the spooler, as an application
// prints it (spoolctl print, the CUPS backend): StartDocPrinter, the data,
// EndDocPrinter; and the account a job is printed for.
//
// On failure: the result names the step and its code; a document started and
// not ended is aborted (except after `beforeEnd`, see below). Nothing throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/spooler/Spooler.h"

namespace platform::spooler {

// The steps between the start and the end of a document; each gives a
// result code, and any but ERROR_SUCCESS ends the document there.
struct DocumentSteps {
    std::function<uint32_t(uint32_t jobId)> started;  // just after StartDocPrinter (may be empty)
    std::function<uint32_t()> send;                   // the data
    std::function<uint32_t()> beforeEnd;              // the data is whole (may be empty)
};

enum class DocumentStep : uint8_t { Start, Started, Send, BeforeEnd, End };

struct DocumentResult {
    uint32_t rc = ERROR_SUCCESS;  // ERROR_SUCCESS: the document is ended
    DocumentStep step = DocumentStep::End;  // the step that failed
    uint32_t jobId = 0;                     // the spooler's job, once started
};

// Prints one document through the open printer `h`. A failure of `started`
// or `send` aborts the document; one of `beforeEnd` leaves it open to the
// caller (closing the handle aborts it); a failed start or end leaves
// nothing to abort.
DocumentResult printDocument(PrinterHandle h, const DocInfo& doc, const DocumentSteps& steps);

// The uid of the machine's account `name`; nullopt when there is none.
std::optional<uint32_t> accountUid(const std::string& name);

}  // namespace platform::spooler
