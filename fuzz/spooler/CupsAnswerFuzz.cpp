// A CUPS scheduler's answers to the check of its rules (an HTTP head, and of
// HTTP 200 an IPP answer): any bytes are read without overrunning them, and
// what is read of a part stays the same as more bytes come.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/spooler/cups/CupsMirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using platform::spooler::cups::readJobAnswer;
    const auto whole = readJobAnswer(bytes);
    FUZZ_CHECK(whole.http == 0 || bytes.find("\r\n\r\n") != std::string_view::npos);
    FUZZ_CHECK(whole.status == -1 || (whole.http == 200 && whole.status >= 0 && whole.status <= 0xFFFF));
    // The head, once there, reads the same with fewer body bytes.
    const auto half = readJobAnswer(bytes.substr(0, size / 2));
    if (half.http != 0) FUZZ_CHECK(half.http == whole.http);
    return 0;
}
