#pragma once
// The job store: Quorveljobs.dat in the job data folder, the job records one
// after another, each as a u32 record length followed by the record
// (CPrintJob::writeRecord); no header, no count. While it is read at start
// it is named Quorveljobs.pr.
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace client {

class CPrintJob;
using JobList = std::list<std::shared_ptr<CPrintJob>>;

inline constexpr const char* kJobStoreName = "Quorveljobs.dat";
inline constexpr const char* kJobStoreReadingName = "Quorveljobs.pr";

struct JobStoreResult {
    bool ok = true;          // false: the store could not be written / was damaged
    size_t jobs = 0;         // records written or loaded
    std::string message;     // what went wrong, for the log; empty when nothing did
};

// Writes the jobs to <jobDataDir>\Quorveljobs.dat through a temporary file
// and a rename, so a crash leaves the old store or the new one. An empty
// list leaves no store behind. The caller holds the job list lock.
JobStoreResult saveJobs(const std::string& jobDataDir, const JobList& jobs);

// Reads <jobDataDir>\Quorveljobs.dat (renamed to Quorveljobs.pr while it is
// read, deleted afterwards) and appends its jobs to `jobs`. A leftover
// Quorveljobs.pr of an interrupted start is deleted unread. Reading stops at
// a record of another version; a damaged record whose length still fits is
// skipped, a record that runs past the end of the file ends the reading.
// Never throws for bad file contents: every readable job is kept and the
// message says what was dropped.
JobStoreResult loadJobs(const std::string& jobDataDir, JobList& jobs);

// The same on bytes already in memory (the file's contents).
JobStoreResult readJobStore(const uint8_t* data, size_t length, JobList& jobs);

}  // namespace client
