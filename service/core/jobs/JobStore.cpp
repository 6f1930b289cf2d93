#include "service/core/jobs/JobStore.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "service/core/jobs/CPrintJob.h"
#include "service/core/jobs/JobFiles.h"

namespace client {

namespace fs = std::filesystem;

namespace {

uint32_t readLength(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<fs::path> storeFolder(const std::string& jobDataDir) { return nativeJobPath(jobDataDir); }

}  // namespace

JobStoreResult saveJobs(const std::string& jobDataDir, const JobList& jobs) {
    JobStoreResult result;
    const auto folder = storeFolder(jobDataDir);
    if (!folder) {
        result.ok = false;
        result.message = "job data folder \"" + jobDataDir + "\" cannot be used";
        return result;
    }
    const fs::path store = *folder / kJobStoreName;
    std::error_code ec;
    if (jobs.empty()) {
        fs::remove(store, ec);
        if (fs::exists(store, ec)) {
            result.ok = false;
            result.message = "cannot delete " + store.string();
        }
        return result;
    }
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> record;
    for (const auto& job : jobs) {
        if (!job) continue;
        record.clear();
        job->writeRecord(record);
        const uint32_t length = uint32_t(record.size());
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(length >> (8 * i)));
        bytes.insert(bytes.end(), record.begin(), record.end());
        ++result.jobs;
    }
    if (!writeFileAtomically(store, bytes)) {
        result.ok = false;
        result.jobs = 0;
        result.message = "cannot write " + store.string();
    }
    return result;
}

JobStoreResult readJobStore(const uint8_t* data, size_t length, JobList& jobs) {
    JobStoreResult result;
    size_t pos = 0;
    size_t index = 0;
    auto damaged = [&](const std::string& what) {
        result.ok = false;
        if (!result.message.empty()) result.message += "; ";
        result.message += "record " + std::to_string(index + 1) + " at offset " + std::to_string(pos) + ": " + what;
    };
    while (pos < length) {
        if (length - pos < 4) {
            damaged("truncated record length, " + std::to_string(length - pos) + " bytes dropped");
            break;
        }
        const uint32_t recordLength = readLength(data + pos);
        if (recordLength > length - pos - 4) {
            damaged("record length " + std::to_string(recordLength) + " runs past the end of the store, " +
                    std::to_string(length - pos) + " bytes dropped");
            break;
        }
        const uint8_t* record = data + pos + 4;
        auto job = std::make_shared<CPrintJob>();
        bool accepted = false;
        try {
            accepted = job->readRecord(record, recordLength);
            if (!accepted) {
                damaged("not a record of version 9, the rest of the store is dropped");
                break;
            }
        } catch (const std::exception& e) {
            damaged(std::string(e.what()) + ", record skipped");
        }
        if (accepted) {
            jobs.push_back(std::move(job));
            ++result.jobs;
        }
        pos += 4 + size_t(recordLength);
        ++index;
    }
    return result;
}

JobStoreResult loadJobs(const std::string& jobDataDir, JobList& jobs) {
    JobStoreResult result;
    const auto folder = storeFolder(jobDataDir);
    if (!folder) return result;
    const fs::path store = *folder / kJobStoreName;
    const fs::path reading = *folder / kJobStoreReadingName;
    std::error_code ec;
    if (fs::exists(reading, ec)) {
        fs::remove(reading, ec);
        result.message = "an earlier start did not finish reading the job store; " + reading.string() + " deleted";
    }
    if (!fs::exists(store, ec)) return result;
    fs::rename(store, reading, ec);
    if (ec) {
        result.ok = false;
        result.message = "cannot rename " + store.string() + ": " + ec.message();
        return result;
    }
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(reading, std::ios::binary);
        if (!in) {
            result.ok = false;
            result.message = "cannot open " + reading.string();
            return result;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            result.ok = false;
            result.message = "read failure in " + reading.string() + " after " + std::to_string(bytes.size()) +
                             " bytes";
        }
    }
    JobStoreResult read = readJobStore(bytes.data(), bytes.size(), jobs);
    result.jobs = read.jobs;
    if (!read.ok) {
        result.ok = false;
        if (!result.message.empty()) result.message += "; ";
        result.message += "job store damaged: " + read.message;
    }
    fs::remove(reading, ec);
    return result;
}

}  // namespace client
