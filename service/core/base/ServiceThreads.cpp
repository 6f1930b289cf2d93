#include "service/core/base/ServiceThreads.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/src/logging/Logging.h"
#include "platform/registry/Registry.h"
#include "platform/security/Identity.h"
#include "platform/spooler/Spooler.h"
#include "platform/sync/KeptThreads.h"
#include "service/core/base/CQVLService.h"

namespace client {

namespace {

thread_local bool tlsServiceThread = false;

// Wakes sleeping and waiting threads when one ends or is asked to stop.
std::mutex& wakeMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& wakeCv() {
    static std::condition_variable cv;
    return cv;
}

// True when this thread speaks for the process again: no impersonation, no
// registry user, no caller or job owner for the spooler.
bool ownIdentity() {
    return !platform::security::isImpersonating() && platform::registry::currentUserUid() == ::geteuid() &&
           !platform::spooler::currentCaller() && !platform::spooler::currentJobOwner();
}

// The threads that run the bodies; one whose body left an identity set ends.
platform::sync::KeptThreads& keptThreads() {
    static auto* kept = new platform::sync::KeptThreads(ownIdentity);  // never destroyed: waiting threads use it
    return *kept;
}

// The wake count and the actions waiting for a stop or a thread's end
// (under wakeMutex).
uint64_t gWakes = 0;
std::vector<ServiceThreadContext::OnStop*>& stopActions() {
    static std::vector<ServiceThreadContext::OnStop*> v;
    return v;
}
std::vector<const std::function<void()>*>& endActions() {
    static std::vector<const std::function<void()>*> v;
    return v;
}

struct StartState {
    std::mutex mutex;
    std::condition_variable changed;
    int awaited = 0;
    std::optional<std::string> failure;
};
StartState& startState() {
    static StartState s;
    return s;
}

}  // namespace

// Runs the stop actions whose thread should stop now. wakeMutex held.
struct StopActions {
    static void run() {
        for (ServiceThreadContext::OnStop* a : stopActions()) {
            if (a->done_ || !a->context_.shouldStop()) continue;
            a->done_ = true;
            if (a->action_) a->action_();
        }
    }
};

bool ServiceThreadContext::sleepFor(std::chrono::milliseconds duration) const {
    std::unique_lock lock(wakeMutex());
    // The stopping flag is set without the mutex, but whoever sets it then
    // takes the mutex and wakes the sleepers (wakeServiceThreads): no wake
    // is lost between the look at the flag and the wait.
    return wakeCv().wait_for(lock, duration, [&] { return shouldStop(); });
}

bool ServiceThreadContext::sleepFor(std::chrono::milliseconds duration, uint64_t wakes) const {
    std::unique_lock lock(wakeMutex());
    const auto woken = [&] { return shouldStop() || gWakes != wakes; };
    if (duration.count() < 0)
        wakeCv().wait(lock, woken);
    else
        wakeCv().wait_for(lock, duration, woken);
    return shouldStop();
}

void ServiceThreadContext::waitForStop() const {
    std::unique_lock lock(wakeMutex());
    wakeCv().wait(lock, [&] { return shouldStop(); });
}

ServiceThreadContext::OnStop::OnStop(const ServiceThreadContext& context, std::function<void()> action)
    : context_(context), action_(std::move(action)) {
    std::lock_guard lock(wakeMutex());
    stopActions().push_back(this);
    StopActions::run();
}

ServiceThreadContext::OnStop::~OnStop() {
    std::lock_guard lock(wakeMutex());
    std::erase(stopActions(), this);
}

OnServiceThreadEnd::OnServiceThreadEnd(std::function<void()> action) : action_(std::move(action)) {
    std::lock_guard lock(wakeMutex());
    endActions().push_back(&action_);
}

OnServiceThreadEnd::~OnServiceThreadEnd() {
    std::lock_guard lock(wakeMutex());
    std::erase(endActions(), &action_);
}

std::shared_ptr<ServiceThread> ServiceThread::start(std::string name, Body body, CQVLService* service) {
    std::shared_ptr<ServiceThread> handle(new ServiceThread());
    auto context = std::make_shared<ServiceThreadContext>();
    context->name_ = std::move(name);
    context->service_ = service;
    context->stopping_ = &CQVLService::stoppingFlag();
    handle->context_ = context;
    keptThreads().run([context, body = std::move(body)]() mutable {
        tlsServiceThread = true;
        // A thread body that throws ends its body, not the service.
        try {
            if (body) body(*context);
        } catch (const std::exception& e) {
            QUORVEL_LOG(2, 0, "service thread " + context->name_ + " ended by an exception: " + e.what());
        } catch (...) {
            // A thread entry: a library's own exception type may end up here.
            QUORVEL_LOG(2, 0, "service thread " + context->name_ + " ended by an unknown exception");
        }
        // What the body holds goes before it counts as ended.
        body = nullptr;
        {
            std::lock_guard lock(wakeMutex());
            context->ended_.store(true);
            for (const std::function<void()>* action : endActions())
                if (*action) (*action)();
        }
        wakeCv().notify_all();
    });
    return handle;
}

ServiceThread::~ServiceThread() = default;

bool ServiceThread::waitEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(wakeMutex());
    return wakeCv().wait_for(lock, timeout, [&] { return context_->ended_.load(); });
}

void ServiceThread::requestStop() {
    {
        std::lock_guard lock(wakeMutex());
        context_->stopRequested_.store(true);
        StopActions::run();
    }
    wakeCv().notify_all();
}

void wakeServiceThreads() {
    {
        std::lock_guard lock(wakeMutex());
        ++gWakes;
        StopActions::run();
    }
    wakeCv().notify_all();
}

uint64_t serviceThreadWakes() {
    std::lock_guard lock(wakeMutex());
    return gWakes;
}

bool ServiceThread::onServiceThread() { return tlsServiceThread; }

void resetServiceStart() {
    StartState& s = startState();
    std::lock_guard lock(s.mutex);
    s.awaited = 0;
    s.failure.reset();
}

void awaitRunThreadReady() {
    StartState& s = startState();
    std::lock_guard lock(s.mutex);
    ++s.awaited;
}

std::optional<std::string> waitForServiceStart(std::chrono::milliseconds timeout) {
    StartState& s = startState();
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, timeout, [&] { return s.awaited <= 0 || s.failure.has_value(); });
    return s.failure;
}

void reportRunThreadReady(std::optional<std::string> failure) {
    StartState& s = startState();
    {
        std::lock_guard lock(s.mutex);
        --s.awaited;
        if (failure && !s.failure) s.failure = std::move(failure);
    }
    s.changed.notify_all();
}

void failServiceStart(std::string reason) {
    StartState& s = startState();
    {
        std::lock_guard lock(s.mutex);
        if (!s.failure) s.failure = std::move(reason);
    }
    s.changed.notify_all();
}

std::optional<std::string> serviceStartFailure() {
    StartState& s = startState();
    std::lock_guard lock(s.mutex);
    return s.failure;
}

}  // namespace client
