/*
 * Scans each input twice for PostScript, once from memory with a clock that advances on every
 * look, and once from a scratch file with the scanner's own clock. Both results go through the
 * same consistency check, which aborts on a contradiction.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "service/queues/postscript/PostScriptScanner.h"

namespace {

std::string scratchFile() {
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps parallel fuzzing processes from overwriting each other's file.
    return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_postscript_" + std::to_string(::getpid()) + ".ps";
}

void checkResult(const queues::PostScriptScanResult& r) {
    if (!r.isPostScript && (r.pages != 0 || r.copies != 0 || r.timedOut)) std::abort();
    // A timed-out scan must report no pages, and counted pages need at least one copy: 3 pages
    // with 0 copies aborts.
    if (r.timedOut && r.pages != 0) std::abort();
    if (r.pages >= 1 && r.copies == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(bytes);
        queues::PostScriptScanner scanner(0);
        int64_t now = 0;
        scanner.setClock([&now] { return now++; });  // every look at the clock is a second later
        checkResult(scanner.scanStream(in));
    }
    static const std::string path = scratchFile();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        queues::PostScriptScanner scanner(3600);
        checkResult(scanner.scanFile(path));
        std::remove(path.c_str());
    }
    return 0;
}
