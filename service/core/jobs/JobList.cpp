#include "service/core/jobs/JobList.h"

#include <chrono>
#include <thread>

#include "foundation/src/logging/Logging.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "platform/spooler/Spooler.h"
#include "service/core/jobs/JobFiles.h"

namespace client {

namespace sp = platform::spooler;

JobHooks& jobHooks() {
    static JobHooks hooks;
    return hooks;
}

namespace {

void clearSpoolerMark(CQVLService& service, int32_t spoolerJobId) {
    if (spoolerJobId >= 0 && size_t(spoolerJobId) < CQVLService::kSpoolerJobMarks)
        service.setSpoolerJobMark(uint32_t(spoolerJobId), false);
}

bool openJobPrinter(const CPrintJob& job, sp::ScopedPrinter& printer) {
    sp::PrinterDefaults defaults;
    defaults.DesiredAccess = sp::PRINTER_ALL_ACCESS;
    return sp::openPrinter(job.getPrinterName(), printer.put(), &defaults) == sp::ERROR_SUCCESS;
}

}  // namespace

void addJobToList(CQVLService& service, const JobPtr& job) {
    if (!job) return;
    std::lock_guard lock(CQVLService::jobListLock());
    service.jobList().push_back(job);
}

JobPtr findJobByUuid(CQVLService& service, const std::string& jobUuid) {
    for (const JobPtr& job : service.jobList())
        if (job && job->jobUuid == jobUuid) return job;
    return nullptr;
}

int findJobIndex(CQVLService& service, const CPrintJob* job) {
    int index = 0;
    for (const JobPtr& j : service.jobList()) {
        if (j.get() == job) return index;
        ++index;
    }
    return -1;
}

JobPtr jobAt(CQVLService& service, int index) {
    if (index < 0) return nullptr;
    for (const JobPtr& j : service.jobList())
        if (index-- == 0) return j;
    return nullptr;
}

bool hasSpoolerJob(CQVLService& service, int32_t spoolerJobId) {
    for (const JobPtr& j : service.jobList())
        if (j && j->spoolerJobId == spoolerJobId) return true;
    return false;
}

void removeJob(CQVLService& service, const JobPtr& job, const char* reason) {
    if (!job) return;
    QUORVEL_LOG(0, 0, std::string("removeJob ") + (reason ? reason : "") + " job " + job->jobUuid);
    if (!job->isSpoolerJob()) {
        if (job->redundancyEndTime == 0) job->deleteSpoolFile();
    } else {
        sp::ScopedPrinter printer;
        if (openJobPrinter(*job, printer))
            sp::setJob(printer.get(), uint32_t(job->spoolerJobId), 0, nullptr, sp::JOB_CONTROL_DELETE);
        printer.reset();
        clearSpoolerMark(service, job->spoolerJobId);
    }
    auto& jobs = service.jobList();
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->get() == job.get()) {
            jobs.erase(it);
            break;
        }
    }
}

void removeJobByUuid(CQVLService& service, const std::string& jobUuid, const char* reason) {
    removeJob(service, findJobByUuid(service, jobUuid), reason);
}

void removeJobAt(CQVLService& service, int index, const char* reason) {
    removeJob(service, jobAt(service, index), reason);
}

bool setSpoolerJobCommand(CQVLService& service, CPrintJob& job) {
    bool result = true;
    {
        sp::ScopedPrinter printer;
        if (openJobPrinter(job, printer)) {
            if (sp::setJob(printer.get(), uint32_t(job.spoolerJobId), 0, nullptr, sp::JOB_CONTROL_RESUME) !=
                sp::ERROR_SUCCESS) {
                result = false;
            } else {
                while (!service.isStopping() && job.findSpoolerJob() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    std::lock_guard lock(CQVLService::jobListLock());
    clearSpoolerMark(service, job.spoolerJobId);
    job.spoolerJobId = -1;
    return result;
}

uint32_t getJobPrintProtocol(const CPrintJob* job) {
    if (!job) return 1;
    if (job->networkPrintProtocol != 0) return job->networkPrintProtocol;
    return job->lprQueueName.empty() ? 1 : 2;
}

}  // namespace client
