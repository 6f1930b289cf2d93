// Installs the crash-dump writer, then fails as the first argument says:
// "segv", "abort", "throw", or "create" (makes two dump files in one second
// and prints what the second attempt gave).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/src/logging/EventLog.h"
#include "service/common/FileHelpers.h"
#include "service/common/MiniDumper.h"

QUORVEL_FILE_VERSION(1, 2, 3, 4)

namespace {
// A write to an unmapped page (not null, which the sanitizers would report themselves).
volatile uintptr_t unmapped = 16;
[[gnu::noinline]] void crashHere() { *reinterpret_cast<volatile int*>(unmapped) = 42; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const double share = argc > 2 ? std::stod(argv[2]) : 0.0;
    quorvel::logging::setEventLogSourceName(u"QuorvelClientService");
    client::MiniDumper dumper(u"QuorvelClientService", client::getModuleBaseName(),
                              client::getFileVersion(client::getModuleFileName()), 0, share, 1,
                              [](int32_t level, const std::string& file, const std::string& function, int32_t line,
                                 const std::string& text) {
                                  quorvel::logging::logToEventLog(level, file, function, line, text);
                              });
    if (mode == "segv") crashHere();
    if (mode == "abort") std::abort();
    if (mode == "throw") throw std::runtime_error("nobody catches this");
    if (mode == "create") {
        std::string first, second;
        uint32_t error = 0;
        int a = client::MiniDumper::CreateDumpFile(first, error);
        int b = client::MiniDumper::CreateDumpFile(second, error);
        std::printf("%d %d %u\n%s\n%s\n", a >= 0, b >= 0, error, first.c_str(), second.c_str());
        return 0;
    }
    return 3;
}
