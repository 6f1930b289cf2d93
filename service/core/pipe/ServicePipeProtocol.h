#pragma once
// The service pipe as the service answers it: the request and reply formats
// are the shared ones (foundation/src/pipe/ServicePipeMessages.h, the same
// bytes the senders write); here are the answers the service gives of its own.
#include <cstdint>

#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/pipe/ServicePipeMessages.h"

namespace client {

// The result of a pre-spool check for a printer that is not a product queue
// (PRINT_RES_NO_PRINTER_NO_ACTION).
inline constexpr uint32_t kPreSpoolCheckNotProductPrinter = 6;
// Status of a print-job-from-DLL request of another version.
inline constexpr uint8_t kPrintJobFromDllUnsupportedVersion = 15;
// The status of a request the sender may not make ("unauthorized"), and the
// pre-spool check result for one (PrintResultCode access denied).
inline constexpr uint8_t kStatusUnauthorized = 5;
inline constexpr uint32_t kPreSpoolCheckAccessDenied = 3;

}  // namespace client
