/*
 * Waits for a printer to start and then finish a job by polling its status, with counter readings
 * taken around it. waitForJobToFinish runs the two waits in order and then reads the after
 * counters; getCounterDifferences subtracts the before readings, so readCountersBefore has to come
 * first. Both waits work on the status kept by the status reader, which changes here only through
 * readStatus. lastProgress_ carries the reporting interval from the first wait into the second.
 */
#include "service/queues/snmp/QvlSnmpJobChecker.h"

#include <utility>

namespace {

constexpr int kWarmupPasses = 90;
constexpr int kOtherPasses = 30;
constexpr int64_t kProgressSeconds = 60;

}  // namespace

QvlSnmpJobChecker::QvlSnmpJobChecker(const QvlSnmpTarget& target, const std::vector<QvlSnmpCounterValue>& counters,
                                     int64_t timeoutMs, uint64_t pollIntervalMs, ProgressCallback progress,
                                     const std::string& progressText, QvlSnmpTiming clock)
    : target_(target),
      status_(std::make_unique<QvlSnmpStatusReader>(target)),
      counterChecker_(std::make_unique<QvlSnmpCounterChecker>(target, counters)),
      counters_(counters),
      pollIntervalMs_(pollIntervalMs),
      timeoutMs_(timeoutMs),
      progress_(progress),
      progressText_(progressText),
      clock_(std::move(clock)) {}

QvlSnmpJobChecker::~QvlSnmpJobChecker() = default;

int64_t QvlSnmpJobChecker::now() const { return clock_.now(); }

void QvlSnmpJobChecker::sleep(uint64_t ms) const { clock_.sleep(static_cast<uint32_t>(ms)); }

bool QvlSnmpJobChecker::readStatus() { return status_->readStatus(); }

bool QvlSnmpJobChecker::queryPrinterStatus() { return readStatus(); }

uint8_t QvlSnmpJobChecker::isPrinting() {
    if (!readStatus()) return 255;
    return status_->lastStatus() == kPrinterPrinting ? 1 : 0;
}

bool QvlSnmpJobChecker::readCountersBefore() { return counterChecker_->checkAll(before_); }

bool QvlSnmpJobChecker::readCounters() { return counterChecker_->checkAll(single_); }

// With lastProgress_ at 100, a call at 160 stays silent and one at 161 reports. An empty callback
// is skipped.
void QvlSnmpJobChecker::progressCall(int64_t at) {
    if (!progress_ || at - lastProgress_ <= kProgressSeconds) return;
    lastProgress_ = at;
    progress_(progressText_, phase_);
}

// Polls once a second for up to 90 passes. False means only that a status read failed; a printer
// still warming up after the last pass gives true, so the caller has to look at the status again.
bool QvlSnmpJobChecker::waitForWarmup(bool extendStart) {
    if (status_->lastStatus() != kPrinterWarmup) return true;
    for (int pass = 0; pass < kWarmupPasses; ++pass) {
        sleep(1000);
        // Moves the start by the second just slept, so that warm-up does not use up the timeout:
        // 20 passes turn a start of 1000 into 1020.
        if (extendStart) start_ += 1;
        if (!readStatus()) return false;
        if (status_->lastStatus() != kPrinterWarmup) return true;
        progressCall(now());
    }
    return true;
}

bool QvlSnmpJobChecker::waitWhileOther() {
    if (status_->lastStatus() != kPrinterOther) return true;
    for (int pass = 0; pass < kOtherPasses; ++pass) {
        sleep(1000);
        if (!readStatus()) return false;
        if (status_->lastStatus() != kPrinterOther) return true;
        progressCall(now());
    }
    return true;
}

bool QvlSnmpJobChecker::waitForPrinting() {
    start_ = now();
    lastProgress_ = start_;
    phase_ = 1;
    bool warmupAllowed = true;
    if (!readStatus()) return false;
    for (;;) {
        const uint32_t status = status_->lastStatus();
        if (status == kPrinterPrinting) return true;
        if (status == kPrinterWarmup && warmupAllowed) {
            // One warm-up is excused per wait; a later one counts against the timeout.
            warmupAllowed = false;
            if (!waitForWarmup(true)) return false;
        }
        current_ = now();
        // The clock counts seconds, the limit milliseconds: with 30000, a difference of 30 goes on
        // and 31 gives up.
        if ((current_ - start_) * 1000 > timeoutMs_) return false;
        progressCall(current_);
        sleep(pollIntervalMs_);
        if (!readStatus()) return false;
    }
}

bool QvlSnmpJobChecker::waitForIdle() {
    phase_ = 2;
    bool otherAllowed = true;
    bool warmupAllowed = true;
    if (!readStatus()) return false;
    for (;;) {
        if (status_->lastStatus() == kPrinterOther && otherAllowed) {
            otherAllowed = false;
            if (!waitWhileOther()) return false;
        }
        if (status_->lastStatus() == kPrinterWarmup && warmupAllowed) {
            warmupAllowed = false;
            if (!waitForWarmup(false)) return false;
        }
        const uint32_t status = status_->lastStatus();
        // Any status other than printing ends the wait, and only idle is a success; unknown or a
        // second warm-up gives false.
        if (status != kPrinterPrinting) return status == kPrinterIdle;
        current_ = now();
        progressCall(current_);
        sleep(pollIntervalMs_);
        if (!readStatus()) return false;
    }
}

bool QvlSnmpJobChecker::waitForJobToFinish() {
    if (waitForPrinting() && waitForIdle() && counterChecker_->checkAll(after_)) return true;
    // Reached after any failed step, so that after_ is read even if a wait gave up; the result
    // stays false.
    counterChecker_->checkAll(after_);
    return false;
}

std::vector<QvlSnmpCounterValue> QvlSnmpJobChecker::getCounterDifferences() const {
    std::vector<QvlSnmpCounterValue> differences;
    for (size_t i = 0; i < after_.size(); ++i) {
        // Readings pair by index, as checkAll fills both lists in the order of counters_. Without
        // a before reading the base is 0, so 120 stays 120.
        const uint32_t before = i < before_.size() ? before_[i].value : 0;
        differences.push_back({after_[i].oid, std::string(), after_[i].value - before});
    }
    return differences;
}
