// One change of one held job made durable, with N jobs held: ours writes
// that job's file (temporary file, flush, rename, flush of the folder); the
// anchor writes the whole store file the same way. Ours should not grow
// with N; the anchor does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobStore.h"
#include "testing/TempRoot.h"

namespace fs = std::filesystem;

namespace {

const std::string kJobDir = "C:\\ProgramData\\Jobs";

// The system root of one run, with the job data folder.
struct Root : quorvel::testing::TempRoot {
    Root() { fs::create_directories(path() / "drives" / "c" / "ProgramData" / "Jobs"); }
};

// A held job as intake makes it: names, queue, server, spool file.
std::shared_ptr<client::CPrintJob> heldJob(int i) {
    auto job = std::make_shared<client::CPrintJob>(u"user" + std::u16string(1, char16_t(u'a' + i % 26)),
                                                   u"Quarterly report " + std::u16string(1, char16_t(u'0' + i % 10)) +
                                                       u".pdf",
                                                   "10.0.0.1", 9191, false);
    job->spoolFileName = u"C:\\spool\\0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b.quorvel.x";
    job->queueUuid = u"6f1c0e52-0000-4000-8000-0000000000c1";
    job->jobUuid = "0c4b7f3e-5d2a-4e61-9b8c-7a1f2e3d4c5b";
    job->printerAddress = u"10.0.0.2";
    job->printerPort = 515;
    job->lprQueueName = "raw";
    return job;
}

void BM_WriteThroughOneChange(benchmark::State& state) {
    Root root;
    client::JobStore store(kJobDir);
    client::JobList jobs;
    if (!store.open(jobs).ok) {
        state.SkipWithError("store not opened");
        return;
    }
    for (int i = 0; i < state.range(0); ++i) {
        jobs.push_back(heldJob(i));
        store.add(jobs.back());
    }
    const auto first = store.takePending();
    store.settle(first, store.write(first));
    const auto changed = jobs.back();
    for (auto _ : state) {
        changed->printerPort = uint16_t(changed->printerPort + 1);
        store.changed(changed);
        const auto batch = store.takePending();
        if (!store.write(batch).ok()) state.SkipWithError("write failed");
    }
}

void BM_AnchorWholeStoreRewrite(benchmark::State& state) {
    Root root;
    client::JobList jobs;
    for (int i = 0; i < state.range(0); ++i) jobs.push_back(heldJob(i));
    for (auto _ : state) {
        jobs.back()->printerPort = uint16_t(jobs.back()->printerPort + 1);
        if (!client::saveJobs(kJobDir, jobs).ok) state.SkipWithError("write failed");
    }
}

}  // namespace

BENCHMARK(BM_WriteThroughOneChange)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorWholeStoreRewrite)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
