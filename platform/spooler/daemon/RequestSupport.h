#pragma once
// What the spooler's request handlers (Requests*.cpp) share: the checks of
// the server, environment and level a request names and of the printer
// handle it gives, and lookups of printers and print processors by the
// names callers give.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spooler/daemon/Access.h"
#include "platform/spooler/daemon/Spooler.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

// Standard access rights a printer handle may hold.
constexpr uint32_t kDeleteRight = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;

// Empty, this machine's name (with or without "\\"), "localhost" or 127.0.0.1.
bool isLocalServer(std::u16string_view server);
// Empty or this machine's environment.
bool sameEnvironment(std::u16string_view env);

// The checks a request makes of the server, environment and level it
// names, before its own. Each is made only while those before it passed,
// so the answer is the first fault; requests differ in which checks they
// make and in their order, and each states its own:
//     RequestChecks(server).environment(env).result()
class RequestChecks {
public:
    // A server other than this machine answers `notLocal`.
    explicit RequestChecks(std::u16string_view server, uint32_t notLocal = win::ERROR_INVALID_NAME)
        : rc_(isLocalServer(server) ? ERROR_SUCCESS : notLocal) {}
    // Another environment answers ERROR_INVALID_ENVIRONMENT.
    RequestChecks& environment(std::u16string_view env);
    // A level not in `known` answers ERROR_INVALID_LEVEL.
    RequestChecks& level(uint32_t level, std::initializer_list<uint32_t> known);
    uint32_t result() const { return rc_; }

private:
    uint32_t rc_;
};

// A handle on a printer that holds the access right `right`: else
// ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED when it lacks the right.
uint32_t checkPrinterHandle(const Handle& h, uint32_t right);
// A local printer by name or share name.
std::optional<std::u16string> resolvePrinter(std::u16string_view name);
std::vector<std::u16string> datatypesOf(std::u16string_view processor);
std::optional<ProcessorRecord> findProcessor(std::u16string_view name);
bool datatypeSupported(std::u16string_view processor, std::u16string_view datatype);
// True when the record of some printer satisfies `uses` (names the port,
// driver or print processor that is about to go); unreadable records are
// passed over.
bool anyPrinter(const std::function<bool(const PrinterRecord&)>& uses);
// A record a request may leave out: a flag, then the record when it is set.
template <class T>
bool getOptional(wire::Reader& r, T& out) {
    if (!r.boolean()) return false;
    wire::get(r, out);
    return true;
}

// The native path of a Windows path below the system root; empty when none.
std::filesystem::path nativeOf(const std::u16string& windowsPath);
// The last element of a Windows or native path.
std::u16string fileNameOf(std::u16string_view path);

}  // namespace platform::spooler::daemon
