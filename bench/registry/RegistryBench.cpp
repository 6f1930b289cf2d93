// Cost of reading one registry value the way the programs do (open, read,
// close) against one prepared SQLite point query on the same database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"

using namespace platform::registry;

namespace {

const std::u16string kKey = u"SOFTWARE\\Quorvel\\Queues\\{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// Set by setUp, then used to find the database file and, at the end of main, to remove the
// directory.
std::filesystem::path gRoot;

// Fills the registry once for all benchmarks: one key with Value0 to Value19, each holding its own
// number as a 4-byte REG_DWORD, and 50 sibling keys so that lookups don't run on a nearly empty
// store. Any failure aborts, since the figures would mean nothing.
void setUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    gRoot = tmpl;
    platform::paths::setRoot(gRoot);
    Key k;
    if (createKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, k) != 0) std::abort();
    for (int i = 0; i < 20; ++i) {
        const uint32_t v = uint32_t(i);
        const std::string name = "Value" + std::to_string(i);
        // Widening char by char is correct only because these names are plain ASCII.
        const std::u16string wide(name.begin(), name.end());
        if (k.setValue(wide, REG_DWORD, reinterpret_cast<const uint8_t*>(&v), 4) != 0) std::abort();
    }
    Key sibling;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "SOFTWARE\\Quorvel\\Queues\\Q" + std::to_string(i);
        if (createKey(HKEY_LOCAL_MACHINE, std::u16string(name.begin(), name.end()), KEY_ALL_ACCESS, sibling) != 0)
            std::abort();
    }
}

// The baseline: one prepared point query for the same row, on its own
// connection to the same database.
void BM_SqlitePointQuery(benchmark::State& state) {
    // The query works on the file that setUp filled through the registry. A first, untimed lookup
    // finds the row's key number by name alone, which is enough because setUp writes Value7 under
    // one key only.
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX is
    // allowed because a single thread uses this connection.
    sqlite3_open_v2((gRoot / "registry" / "machine.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    // "VALUE7" upper-cased, UTF-16BE, as the store keeps names for lookups.
    const std::string uname("\0V\0A\0L\0U\0E\0" "7", 12);
    sqlite3_stmt* find = nullptr;
    sqlite3_prepare_v2(db, "SELECT key FROM vals WHERE uname=?1", -1, &find, nullptr);
    // The name contains zero bytes, so its length is passed: 6 characters of 2 bytes make 12.
    // SQLITE_STATIC means SQLite makes no copy, so uname has to outlive both statements.
    sqlite3_bind_blob(find, 1, uname.data(), int(uname.size()), SQLITE_STATIC);
    if (sqlite3_step(find) != SQLITE_ROW) state.SkipWithError("no row");
    const int64_t key = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
    sqlite3_stmt* s = nullptr;
    // Prepared once outside the loop, so parsing and planning are not timed.
    sqlite3_prepare_v3(db, "SELECT type, data FROM vals WHERE key=?1 AND uname=?2", -1, SQLITE_PREPARE_PERSISTENT, &s,
                       nullptr);
    uint32_t value = 0;
    for (auto _ : state) {
        // sqlite3_reset keeps bindings, so binding again doesn't change the result; it makes each
        // pass bear the full cost of a lookup.
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_blob(s, 2, uname.data(), int(uname.size()), SQLITE_STATIC);
        // The size check keeps memcpy within both buffers. The blob pointer is valid only until
        // the reset, so the copy comes first.
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 1) == 4)
            std::memcpy(&value, sqlite3_column_blob(s, 1), 4);
        sqlite3_reset(s);
        benchmark::DoNotOptimize(value);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(s);
    sqlite3_close(db);
}
BENCHMARK(BM_SqlitePointQuery);

// What a configuration reader does for each value: open, read, close.
void BM_OpenReadClose(benchmark::State& state) {
    uint32_t value = 0;
    for (auto _ : state) {
        Key k;
        // size is passed by address along with the buffer, so it is set to 4 again on each pass.
        uint32_t size = 4, type = 0;
        if (openKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ | KEY_WOW64_64KEY, k) != 0 ||
            k.queryValue(u"Value7", &type, reinterpret_cast<uint8_t*>(&value), &size) != 0)
            state.SkipWithError("read failed");
        k.close();
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_OpenReadClose);

// The key is opened once, before the loop. The difference from BM_OpenReadClose is therefore
// roughly what opening and closing cost per read.
void BM_ReadOnOpenHandle(benchmark::State& state) {
    Key k;
    if (openKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, k) != 0) return state.SkipWithError("open failed");
    uint32_t value = 0;
    for (auto _ : state) {
        uint32_t size = 4, type = 0;
        if (k.queryValue(u"Value7", &type, reinterpret_cast<uint8_t*>(&value), &size) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadOnOpenHandle);

void BM_SetValue(benchmark::State& state) {
    Key k;
    if (openKey(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, k) != 0) return state.SkipWithError("open failed");
    uint32_t value = 0;
    for (auto _ : state) {
        // Counting up makes each write differ from the one before it in the same loop.
        ++value;
        if (k.setValue(u"Counter", REG_DWORD, reinterpret_cast<const uint8_t*>(&value), 4) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_SetValue);

// Prints the figures the goal is about: the ratio of open+read+close to one point query.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Notes each run's time under its benchmark name before the normal console output. Runs
    // without iterations are left out, and a repeated name keeps the latest time. No benchmark
    // here sets a unit, so times are in nanoseconds by default.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0) nsPerOp_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratio needs both figures, so it is left out when, for example, a filter selects only one
    // of the two. With 800 ns for the query and 2000 ns for the registry it prints 2.50.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto base = nsPerOp_.find("BM_SqlitePointQuery");
        const auto ours = nsPerOp_.find("BM_OpenReadClose");
        if (base != nsPerOp_.end() && ours != nsPerOp_.end() && base->second > 0)
            std::printf("\npoint query %.0f ns, open+read+close %.0f ns, ratio %.2f (goal: under 3)\n", base->second,
                        ours->second, ours->second / base->second);
    }

private:
    std::map<std::string, double> nsPerOp_;
};

}  // namespace

// A main of its own is needed because setUp has to run before the benchmarks and the reporter is a
// custom one. Initialize comes first and takes the library's flags out of argv.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setUp();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
    return 0;
}
