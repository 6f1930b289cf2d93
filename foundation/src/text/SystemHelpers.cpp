/*
 * Wraps Linux facilities behind small calls: sysfs for the screen size, the gettid system call and
 * /proc for thread names, a mutex with a condition variable for ThreadSignal.
 * ThreadStarter::start() gets the new thread's id back through a promise and a future, and the
 * destructor waits for the routine to end.
 */
#include "foundation/src/text/SystemHelpers.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <string>

namespace quorvel::text {
namespace {

constexpr size_t kMaxThreadNameBytes = 15;  // the kernel keeps 16 bytes with the terminator

std::string cutName(const char* name) {
    std::string s = name ? name : "";
    if (s.size() > kMaxThreadNameBytes) s.resize(kMaxThreadNameBytes);
    return s;
}

}  // namespace

bool getScreenResolution(uint32_t& width, uint32_t& height) {
    width = 0;
    height = 0;
    // The primary frame buffer's visible size, "W,H".
    std::ifstream in("/sys/class/graphics/fb0/virtual_size");
    unsigned long w = 0, h = 0;
    char comma = 0;
    // "1920,1080" reads as 1920, the comma and 1080; the upper limits keep the casts below from
    // cutting a value.
    if (in >> w >> comma >> h && comma == ',' && w > 0 && h > 0 && w <= 0xFFFFFFFFul && h <= 0xFFFFFFFFul) {
        width = static_cast<uint32_t>(w);
        height = static_cast<uint32_t>(h);
        return true;
    }
    return false;
}

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void setThreadName(uint32_t threadId, const char* name) {
    const std::string cut = cutName(name);
    // pthread_setname_np needs a pthread handle, at hand here only for the calling thread; another
    // thread is known by its kernel id and goes through /proc.
    if (threadId == currentThreadId()) {
        ::pthread_setname_np(::pthread_self(), cut.c_str());
        return;
    }
    // The thread's name, not a file.
    std::ofstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
    if (comm) comm << cut;
}

void setCurrentThreadName(const char* name) { setThreadName(currentThreadId(), name); }

void ThreadSignal::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_all();
}

void ThreadSignal::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets a wait after set() return at once and ignores spurious wake-ups.
    cv_.wait(lock, [this] { return signalled_; });
}

bool ThreadSignal::isSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

ThreadStarter::ThreadStarter(Routine routine, uint32_t* threadId) : routine_(routine), threadId_(threadId) {}

ThreadStarter::~ThreadStarter() {
    // Destroying a joinable std::thread would end the program, and the running thread still writes
    // exitCode_ into this object.
    if (thread_.joinable()) thread_.join();
}

std::thread& ThreadStarter::start(void* argument) {
    if (thread_.joinable()) throw std::logic_error("thread already started");
    std::promise<uint32_t> started;
    auto id = started.get_future();
    thread_ = std::thread([this, argument, &started] {
        started.set_value(currentThreadId());
        exitCode_ = routine_(argument);
    });
    // Blocks until the new thread has sent its id; the routine may already be running when the id
    // is stored.
    const uint32_t tid = id.get();
    if (threadId_) *threadId_ = tid;
    return thread_;
}

}  // namespace quorvel::text
