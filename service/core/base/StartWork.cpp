/*
 * Gathers what the parts of a start's work have settled and logs it as one line. open() begins a
 * round, begin() hands out a Part that counts as outstanding until it is destroyed, and close()
 * lets the line be written once none is left, be it at once or from the last Part's destructor.
 */
#include "service/core/base/StartWork.h"

#include "foundation/src/logging/Logging.h"
#include "service/core/base/CQVLService.h"

namespace client {

struct StartWork::Part::State {
    std::mutex mutex;
    bool open = false;
    bool closed = false;
    int parts = 0;
    std::vector<std::string> settled;

    // Under `mutex`: the line, once closed with no part left (once a start;
    // not when a stop cut the work off).
    void sayIfSettled() {
        if (!open || !closed || parts > 0) return;
        // Cleared before the stop check, so a Part begun and ended after close() cannot bring a
        // second line.
        open = false;
        if (CQVLService::stoppingFlag().load() != 0) return;
        std::string text;
        for (const std::string& s : settled) text += (text.empty() ? "" : ", ") + s;
        settled.clear();
        QUORVEL_LOG(0, quorvel::logging::LOG_TIMESTAMP,
                    "start settled: " + (text.empty() ? std::string("nothing left from the last run") : text));
    }
};

StartWork::StartWork() : state_(std::make_shared<Part::State>()) {}

void StartWork::open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    // The count of parts is not reset: a Part still held from before holds back this round's line
    // too.
    state_->closed = false;
    state_->settled.clear();
}

std::shared_ptr<StartWork::Part> StartWork::begin() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->parts;
    }
    return std::shared_ptr<Part>(new Part(state_));
}

void StartWork::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->sayIfSettled();
}

StartWork::Part::~Part() {
    std::lock_guard lock(state_->mutex);
    --state_->parts;
    state_->sayIfSettled();
}

void StartWork::Part::settled(std::string what) {
    if (what.empty()) return;
    std::lock_guard lock(state_->mutex);
    state_->settled.push_back(std::move(what));
}

// 3 and "jobs" give "3 jobs"; zero gives an empty string, which settled() drops.
std::string countOf(size_t n, const std::string& what) {
    return n == 0 ? std::string() : std::to_string(n) + " " + what;
}

}  // namespace client
