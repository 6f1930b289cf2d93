#pragma once
// Watchers of the spooler for local-printer queues: the job monitor of one
// printer takes in every spooler job it has not taken yet (the spooler holds
// a hooked printer's jobs from their submission; one from before the hook
// is paused), waits until it is spooled, enters it in the job list as a
// spooler-held job and announces it to the server; at its start and after
// each spooler restart it looks at every job once. The periodic test print;
// the boot time of the print request.
#include <cstdint>
#include <functional>
#include <string>

#include "service/core/base/CQVLService.h"

namespace client {

// The job monitor of one printer: makes sure the spooler holds the
// printer's jobs for release, then takes them in. Ends when the thread is
// asked to stop or the service stops.
void threadMonitorLocalPrinterJobs(CQVLService& service, ServiceThreadContext& context,
                                   const std::u16string& printerName);

// Starts the job monitor of a local printer when the printer can be opened;
// true when the thread runs (entered with kind 0 and the printer name). A
// test may give the monitor another body.
using JobMonitorBody = std::function<void(CQVLService&, ServiceThreadContext&, const std::u16string& printerName)>;
bool startJobMonitor(CQVLService& service, const std::u16string& printerName,
                     JobMonitorBody body = threadMonitorLocalPrinterJobs);

// Takes one new spooler job: pause, wait for the end of spooling, hold and
// announce (the body of the per-job thread, kind 1).
void threadAnnounceSpoolerJob(CQVLService& service, const ServiceThreadContext& context,
                              const std::u16string& printerName, uint32_t jobId);

// Whether a spooler job was already taken by a job monitor: the job list
// holds it, or its mark is set (job ids below 1000), or (larger ids) its
// announcement runs or gave no job.
bool isSpoolerJobTaken(CQVLService& service, uint32_t jobId);
void markSpoolerJobTaken(CQVLService& service, uint32_t jobId);

// The periodic test print (run thread TestPrint).
void threadTestPrint(CQVLService& service, ServiceThreadContext& context);
// One round of it: writes the test file and enters and announces its job;
// false when the file could not be written.
bool testPrintOnce(CQVLService& service);
inline constexpr char kTestPrintText[] = "Quorvel TEST print (should not be printed on a physical printer)";

// The last boot as WMI date-time text; empty when unknown.
std::string getLastBootTime();

}  // namespace client
