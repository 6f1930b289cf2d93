#pragma once
// What the spooler's request handlers (Requests*.cpp) share: the checks of
// the server and environment a request names, and lookups of printers and
// print processors by the names callers give.
#include <cstdint>
#include <filesystem>
#include <functional>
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
// A local printer by name or share name.
std::optional<std::u16string> resolvePrinter(std::u16string_view name);
std::vector<std::u16string> datatypesOf(std::u16string_view processor);
std::optional<ProcessorRecord> findProcessor(std::u16string_view name);
bool datatypeSupported(std::u16string_view processor, std::u16string_view datatype);
// True when the record of some printer satisfies `uses` (names the port,
// driver or print processor that is about to go); unreadable records are
// passed over.
bool anyPrinter(const std::function<bool(const PrinterRecord&)>& uses);
// The native path of a Windows path below the system root; empty when none.
std::filesystem::path nativeOf(const std::u16string& windowsPath);
// The last element of a Windows or native path.
std::u16string fileNameOf(std::u16string_view path);

}  // namespace platform::spooler::daemon
