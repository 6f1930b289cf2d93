/*
 * Holds one printer's status reader and counter checker, together with the counter readings its
 * calls collect. A caller takes the before readings, waits for the job to finish and then asks for
 * the differences, which are computed from the stored lists without a new request. Progress is
 * reported through a callback from inside the waits, on the thread that called waitForJobToFinish.
 */
#pragma once
// Follows one job on a network printer by SNMP: counters before, the wait
// until the printer has printed and is idle again, counters after.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/queues/snmp/QvlSnmpReporter.h"
#include "service/queues/snmp/QvlSnmpTiming.h"

// hrPrinterStatus values.
enum : uint32_t { kPrinterOther = 1, kPrinterUnknown = 2, kPrinterIdle = 3, kPrinterPrinting = 4, kPrinterWarmup = 5 };

class QvlSnmpJobChecker {
public:
    using ProgressCallback = std::function<void(std::string text, int8_t phase)>;

    // The timeout and poll interval are in milliseconds, while the clock's now() counts seconds.
    // The progress callback may be empty.
    QvlSnmpJobChecker(const QvlSnmpTarget& target, const std::vector<QvlSnmpCounterValue>& counters,
                      int64_t timeoutMs, uint64_t pollIntervalMs, ProgressCallback progress,
                      const std::string& progressText, QvlSnmpTiming clock = {});
    ~QvlSnmpJobChecker();
    QvlSnmpJobChecker(const QvlSnmpJobChecker&) = delete;
    QvlSnmpJobChecker& operator=(const QvlSnmpJobChecker&) = delete;

    bool queryPrinterStatus();
    // 1 printing, 0 another status, 255 the status could not be read.
    uint8_t isPrinting();
    bool readCountersBefore();
    bool waitForJobToFinish();
    std::vector<QvlSnmpCounterValue> getCounterDifferences() const;
    bool readCounters();
    std::vector<QvlSnmpCounterValue> getCountersBefore() const { return before_; }
    std::vector<QvlSnmpCounterValue> getCountersAfter() const { return after_; }
    std::vector<QvlSnmpCounterValue> getCounters() const { return single_; }

    // Holds a fresh value only after a status read that succeeded; a failed one leaves the earlier
    // status.
    uint32_t lastStatus() const { return status_->lastStatus(); }

private:
    bool readStatus();
    void progressCall(int64_t now);
    bool waitForPrinting();
    bool waitForWarmup(bool extendStart);
    bool waitWhileOther();
    bool waitForIdle();
    int64_t now() const;
    void sleep(uint64_t ms) const;

    QvlSnmpTarget target_;
    std::unique_ptr<QvlSnmpStatusReader> status_;
    std::unique_ptr<QvlSnmpCounterChecker> counterChecker_;
    std::vector<QvlSnmpCounterValue> counters_;
    std::vector<QvlSnmpCounterValue> before_;
    std::vector<QvlSnmpCounterValue> after_;
    // Filled by readCounters alone, so an extra reading does not disturb the before and after
    // lists.
    std::vector<QvlSnmpCounterValue> single_;
    uint64_t pollIntervalMs_;
    // Limits the wait for printing to start, not the printing itself.
    int64_t timeoutMs_;
    ProgressCallback progress_;
    std::string progressText_;
    // In seconds; moved forward during warm-up, so it can be later than the real start of the
    // wait.
    int64_t start_ = 0;
    int64_t current_ = 0;
    int64_t lastProgress_ = 0;
    // Passed to the callback: 1 while waiting for printing, 2 while waiting for idle.
    int8_t phase_ = 1;
    QvlSnmpTiming clock_;
};
