#pragma once
// Every wait and retry count of the service that a test may shorten, in one
// struct with the service's values as defaults. The process has one copy
// (serviceTimings()); each module reads its part where it waits. Only tests
// change it: through ScopedServiceTimings (testing/service) before they start
// what reads it; the guard puts the values back when the test ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/queues/snmp/QvlSnmpTiming.h"
#include "trans/src/HandOverWaits.h"

namespace client {

struct ServiceTimings {
    // Start and stop (CQVLService, the run).
    uint32_t spoolPathAttempts = 30;     // constructor: reads of the spool folder
    uint32_t runSpoolPathAttempts = 60;  // run: reads of the spool folder when still empty
    uint32_t spoolerChecks = 30;         // run: checks of the spooler
    uint32_t queueListAttempts = 21;     // run: reads of the local printer names
    std::chrono::milliseconds retryInterval{1000};
    std::chrono::milliseconds stopTimeLimit{28000};

    // A print request the server did not take: delay before the first retry.
    std::chrono::milliseconds printRequestRetry{500};

    // Queue installation: checks that the spooler answers.
    struct Install {
        uint32_t spoolerTries = 30;
        std::chrono::milliseconds spoolerRetry{1000};
    } install;

    // The job monitors of the product's queues.
    struct SpoolerWatch {
        std::chrono::milliseconds openRetry{3000};
        std::chrono::milliseconds notifyWait{500};  // slice of the change wait
        std::chrono::milliseconds spoolingPoll{150};
        // Told the printer's name once a job monitor watches it (tests).
        std::function<void(const std::u16string&)> watching;
        // Told a job's id at each look while it still spools (tests).
        std::function<void(uint32_t)> spooling;
    } spoolerWatch;

    // A release of a spooler-held job whose spooler went away (a crash, its
    // restart): the longest wait for it to answer again and say what became
    // of the job.
    std::chrono::milliseconds spoolerReturn{60000};
    // Tests: told a released job's spooler job id once its printer is open,
    // before the spooler is asked whether it still has the job.
    std::function<void(int32_t)> releaseLooksForJob;

    // Print requests under way, whose answers name jobs not known yet.
    struct Announcements {
        // A release or delete of a job not known: the longest wait for them.
        std::chrono::milliseconds unknownJobWait{10000};
        // Tests: told an answer's job id before it is applied to its job,
        // and that a command waits for the requests under way.
        std::function<void(const std::string&)> answered;
        std::function<void()> waiting;
    } announcements;

    // Hand-over of a job to another workstation (commands 23-25).
    trans::HandOverWaits handOver;

    // Command 43: the pause between the two samples of the figures.
    std::chrono::milliseconds performanceSample{1000};

    // Clock and sleep of the device counters' waits (command 39).
    QvlSnmpTiming snmp;
};

// The process's timings, as the service reads them.
const ServiceTimings& serviceTimings();

namespace testing {  // testing/service/ServiceTestSupport.h
class ScopedServiceTimings;
inline void useShortServiceTimings();
}  // namespace testing

// The door through which the tests' guard (testing/service) changes the
// process's timings; no service code has a key.
class ServiceTimingsChange {
    static ServiceTimings& writable();
    friend class testing::ScopedServiceTimings;
    friend void testing::useShortServiceTimings();
};

}  // namespace client
