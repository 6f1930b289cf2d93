#pragma once
// The service's threads: the thread handle kept in the thread list, the
// thread kinds and the outcome of the service's start. The run that starts
// the long-lived threads is service/core/program/ServiceRun.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace client {

class CQVLService;
class CredundancyList;

// Kinds of the thread list.
enum ThreadKind : uint32_t {
    kThreadJobMonitor = 0,            // job monitor of one local printer (key: printer name)
    kThreadJobMonitorJob = 1,         // per new spooler job of a job monitor
    kThreadPipeWorker = 2,            // service pipe worker
    kThreadTcpWorker = 3,             // TCP connection worker
    kThreadListener = 4,              // client and RAW listeners, test print
    kThreadHandoffListener = 5,       // hand-over listener
    kThreadPipeListener = 6,          // pipe listener, job-existence check
    kThreadRedundancyPrint = 7,       // redundancy print worker (key: queue UUID)
    kThreadRedundancyPrintOther = 8,  // second family of the redundancy path (key: queue UUID)
    kThreadServerContact = 10,        // server-contact monitor
    kThreadHookWatcher = 11,          // hook after the first print (key: printer name)
};

// What a thread body is given; it lives as long as the thread runs.
class ServiceThreadContext {
public:
    const std::string& name() const { return name_; }
    // The service that started the thread (CQVLService::startServiceThread,
    // or ServiceThread::start given one); null for a thread of no service.
    CQVLService* service() const { return service_; }
    // The service's stopping flag (lives as long as the process).
    const std::atomic<uint8_t>& stopping() const { return *stopping_; }
    // True once this thread was asked to stop on its own (stands in for
    // TerminateThread, e.g. stopping one printer's job monitor).
    bool stopRequested() const { return stopRequested_.load(); }
    // True when the service stops or this thread was asked to stop.
    bool shouldStop() const { return stopping_->load() != 0 || stopRequested_.load(); }
    // Sleeps up to `duration`; returns early (true) when the thread should
    // stop. No polling: the stop wakes it (wakeServiceThreads, requestStop).
    bool sleepFor(std::chrono::milliseconds duration) const;
    // As sleepFor, and returns early (false) as well once wakeServiceThreads
    // was called after `wakes` was read from serviceThreadWakes(). A
    // negative duration sleeps without limit.
    bool sleepFor(std::chrono::milliseconds duration, uint64_t wakes) const;
    // Sleeps until the thread should stop.
    void waitForStop() const;

    // Runs `action` once, when the thread should stop (at once when it
    // should already), for as long as the object lives: what ends a wait
    // on something else than the service's own (a pipe, a socket). The
    // action runs under the service threads' own lock: it must be short
    // and may not sleep, wake service threads or end one.
    class OnStop {
    public:
        OnStop(const ServiceThreadContext& context, std::function<void()> action);
        ~OnStop();
        OnStop(const OnStop&) = delete;
        OnStop& operator=(const OnStop&) = delete;

    private:
        const ServiceThreadContext& context_;
        std::function<void()> action_;
        bool done_ = false;
        friend struct StopActions;
    };

private:
    friend class ServiceThread;
    std::string name_;
    CQVLService* service_ = nullptr;
    const std::atomic<uint8_t>* stopping_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> ended_{false};
};

// Wakes every thread sleeping in ServiceThreadContext::sleepFor: after the
// stopping flag was set (and then runs the OnStop actions), and whenever
// something a sleeping thread waits for may have come nearer (a job's timer
// was started). Counted: serviceThreadWakes().
void wakeServiceThreads();
uint64_t serviceThreadWakes();

// Runs `action` each time the body of a service thread has ended, for as
// long as the object lives (the run's reaping of the thread list). The
// action runs under the service threads' own lock, as OnStop's.
class OnServiceThreadEnd {
public:
    explicit OnServiceThreadEnd(std::function<void()> action);
    ~OnServiceThreadEnd();
    OnServiceThreadEnd(const OnServiceThreadEnd&) = delete;
    OnServiceThreadEnd& operator=(const OnServiceThreadEnd&) = delete;

private:
    std::function<void()> action_;
};

// A started thread of the service. Its body runs on a thread of the
// process's own that is kept between bodies (starting one for every
// connection costs about what serving it does); the handle only watches the
// body, and destroying it leaves a body that still runs alone.
class ServiceThread {
public:
    using Body = std::function<void(ServiceThreadContext&)>;

    // Starts `body` at once, for `service` (its context's service()). Throws
    // std::system_error when the thread cannot be created.
    static std::shared_ptr<ServiceThread> start(std::string name, Body body, CQVLService* service = nullptr);
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    const std::string& name() const { return context_->name(); }
    bool ended() const { return context_->ended_.load(); }
    // Waits up to `timeout` for the body to return; true when it has.
    bool waitEnded(std::chrono::milliseconds timeout) const;
    void requestStop();
    // Takes a stop request back: a body that has not yet seen it goes on.
    void withdrawStop() { context_->stopRequested_.store(false); }
    bool stopRequested() const { return context_->stopRequested(); }

    // True on a thread started through ServiceThread (any thread of the service).
    static bool onServiceThread();

private:
    ServiceThread() = default;
    std::shared_ptr<ServiceThreadContext> context_;
};

// One entry of the thread list.
struct ThreadListEntry {
    std::shared_ptr<ServiceThread> thread;
    uint32_t kind = 0;
    std::u16string key;  // printer name (kind 0), queue UUID (kinds 7, 8), else empty
};
using ThreadList = std::list<ThreadListEntry>;

// The outcome of the service's start, process-wide. The run forgets the
// last one (resetServiceStart), counts each started thread that reports
// (awaitRunThreadReady) and waits for their reports before it says the
// service started (waitForServiceStart: the first failure, or nullopt; a
// thread that has not reported within the time-out is not waited for).
void resetServiceStart();
void awaitRunThreadReady();
std::optional<std::string> waitForServiceStart(std::chrono::milliseconds timeout);
// Called once by a thread registered with reportsReady: ready, or the reason
// it cannot work (which fails the start).
void reportRunThreadReady(std::optional<std::string> failure = std::nullopt);
// Any part of the service that cannot start: the reason names the cause
// (file, port, errno text). The first reason is kept; the program then ends
// with a non-zero exit code.
void failServiceStart(std::string reason);
std::optional<std::string> serviceStartFailure();

}  // namespace client
