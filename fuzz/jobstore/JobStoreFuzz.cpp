// The job store's bytes and the packed PrintJobInfo of a spool-done message.
// The first byte chooses: even reads the input as a store, odd as a packed
// block. What reads gives itself back after writing and reading again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobStore.h"
#include "foundation/src/pipe/PrintJobInfo.h"

namespace {

void checkStore(const uint8_t* data, size_t size) {
    client::JobList jobs;
    const client::JobStoreResult result = client::readJobStore(data, size, jobs);
    FUZZ_CHECK(result.jobs == jobs.size());
    FUZZ_CHECK(result.ok || !result.message.empty());
    // Every job read writes a record that reads back to the same record.
    for (const auto& job : jobs) {
        std::vector<uint8_t> record;
        job->writeRecord(record);
        client::CPrintJob back;
        FUZZ_CHECK(back.readRecord(record.data(), record.size()));
        std::vector<uint8_t> again;
        back.writeRecord(again);
        FUZZ_CHECK(again == record);
    }
}

void checkPacked(const uint8_t* data, size_t size) {
    client::PrintJobInfo info;
    size_t used = 0;
    try {
        used = client::unpackPrintJobInfo(info, data, size);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(info.printer.pPrinterName.isNull() && info.job.pUserName.isNull());
        return;
    }
    FUZZ_CHECK(used >= client::kPackedPrintJobInfoFixedSize && used <= size);
    uint32_t needed = 0;
    client::packPrintJobInfo(&info.printer, &info.job, nullptr, 0, &needed);
    std::vector<uint8_t> bytes(needed);
    client::packPrintJobInfo(&info.printer, &info.job, bytes.data(), needed, &needed);
    client::PrintJobInfo back;
    FUZZ_CHECK(client::unpackPrintJobInfo(back, bytes.data(), bytes.size()) == bytes.size());
    std::vector<uint8_t> again(needed);
    client::packPrintJobInfo(&back.printer, &back.job, again.data(), needed, &needed);
    FUZZ_CHECK(again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        checkStore(data + 1, size - 1);
    else
        checkPacked(data + 1, size - 1);
    return 0;
}
