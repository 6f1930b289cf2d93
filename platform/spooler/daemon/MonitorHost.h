#pragma once
// One loaded port monitor, running in a host process of its own
// ("spoolerd --monitor-host NAME LIBRARY"), reached over a socket pair.
//
// Containment: a monitor that crashes ends only its host; one whose call
// outlives its deadline (the watchdog) has its host killed. Either way every
// call in flight fails with RPC_S_SERVER_UNAVAILABLE (ERROR_TIMEOUT for the
// call that overran), the port handles of that host become stale, and the
// next call starts a new host (at most one start per second).
//
// Calls on a port (OpenPort .. ClosePort) go over a channel of the calling
// thread's own: a socket pair whose other end the host serves on a thread of
// its own, so the caller reads its reply itself instead of through the
// reader thread. A channel belongs to one host and to one thread; it is
// closed when that thread ends or when its host is gone. Other calls, and a
// port call made while the thread's channel already has one in flight, go
// over the shared socket.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/spooler/SpoolerTypes.h"
#include "platform/spooler/Wire.h"
#include "platform/sync/Event.h"

namespace platform::spooler::daemon {

struct HostChannel;

// Requests of the host protocol: u64 call id, u32 op, then the op's fields.
// Replies: u64 call id, u32 result, then the op's fields.
enum class HostOp : uint32_t {
    Ready = 0,      // sent by the host once: u32 result of the initialisation
    EnumPorts = 1,  // u32 level -> list<PortInfo>
    OpenPort,       // text port -> u64 hPort
    // StartDoc: u64 hPort, owner, text printer, u32 job, DocInfo; fd: the spool file -> u32 ok, lastError,
    // u32 taken (1: the monitor took the spool file itself, PFN_TakeSpoolFile)
    StartDoc,
    Write,          // u64 hPort, owner, u64 offset, u32 n (bytes to read there first) -> u32 ok, lastError, u64 written
    EndDoc,         // u64 hPort, owner
    ClosePort,      // u64 hPort, owner
    AddPortEx,      // u32 level, PortInfo, text monitor
    DeletePort,     // text port
    XcvOpen,        // text object (may be null), u32 access -> u64 hXcv
    XcvData,        // u64 hXcv, text name, blob input, u32 cbOutput -> u32 status, u32 needed, blob output
    XcvClose,       // u64 hXcv
    Shutdown,
    OpenChannel,  // fd: the host's end of a channel; no reply. Requests on it are served in order.
};

// The job owner, sent with every port call.
struct HostOwner {
    uint32_t uid = 0, gid = 0, sessionId = 0, logonLow = 0, logonHigh = 0;
};
void putOwner(wire::Writer& w, const HostOwner& o);
// The start of every request on an open port: its handle and the job owner.
wire::Writer portRequest(uint64_t port, const HostOwner& o);
HostOwner getOwner(wire::Reader& r);

class MonitorHost {
public:
    // `library`: the native path of the monitor's shared library.
    MonitorHost(std::u16string name, std::string library);
    ~MonitorHost();
    MonitorHost(const MonitorHost&) = delete;
    MonitorHost& operator=(const MonitorHost&) = delete;

    const std::u16string& name() const { return name_; }
    const std::string& library() const { return library_; }

    // Starts the host when it is not running. ERROR_SUCCESS, or the reason
    // the monitor could not be loaded (ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
    // ERROR_INVALID_PRINT_MONITOR, RPC_S_SERVER_UNAVAILABLE).
    [[nodiscard]] uint32_t start();
    // The host generation: it changes whenever a host ends.
    uint64_t generation();

    // A call in flight. One on the caller's channel is waited for by the
    // thread that sent it; calls sent one behind another there are waited
    // for in the order they were sent.
    class Call {
    public:
        // Waits for the reply. ERROR_SUCCESS with `reply` positioned after
        // the call id, or a transport failure.
        [[nodiscard]] uint32_t wait(std::vector<uint8_t>& reply);

    private:
        friend class MonitorHost;
        struct State;
        [[nodiscard]] uint32_t waitOnChannel(std::vector<uint8_t>& reply);
        std::shared_ptr<State> state_;
    };

    // Sends a request (starting the host when needed). `timeout` is the
    // watchdog's limit for this call. `passFd` is closed by the caller.
    Call send(HostOp op, const wire::Writer& payload, std::chrono::milliseconds timeout, int passFd = -1,
              uint64_t* generation = nullptr);
    // send + wait; the reply's result code is returned and `r` positioned
    // after it.
    [[nodiscard]] uint32_t call(HostOp op, const wire::Writer& payload, std::chrono::milliseconds timeout,
                                std::vector<uint8_t>& reply, size_t* payloadOffset);

    // Asks the monitor to shut down and ends the host.
    void stop();

private:
    void readerLoop(int fd, pid_t pid, uint64_t gen);
    void failAll(uint64_t gen, bool killed);
    [[nodiscard]] uint32_t startLocked(std::unique_lock<std::mutex>& lock);
    // The calling thread's channel to host `gen`. A new one has its host end
    // in `hostEnd`, to be passed to the host and closed. Called with mu_ held.
    std::shared_ptr<HostChannel> channelLocked(uint64_t gen, int* hostEnd);
    // A channel call overran its deadline: the watchdog's work.
    void overran(uint64_t gen);

    std::u16string name_;
    std::string library_;

    std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    pid_t pid_ = -1;
    uint64_t gen_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point lastStart_{};
    uint64_t nextCall_ = 1;
    std::map<uint64_t, std::shared_ptr<Call::State>> pending_;
    // The earliest deadline the reader sleeps until, and what wakes it when
    // a call with an earlier one is sent.
    std::chrono::steady_clock::time_point watchUntil_ = std::chrono::steady_clock::time_point::max();
    platform::sync::Event watchWake_;
    const uint64_t id_;                                // tells this host's channels from others'
    std::vector<std::weak_ptr<HostChannel>> channels_;  // those of the running host
    std::mutex sendMu_;
    std::thread reader_;
};

// Entry of the host process (spoolerd --monitor-host NAME LIBRARY); the
// socket is descriptor 3. Returns the process exit code.
int runMonitorHost(const std::u16string& name, const std::string& library);

}  // namespace platform::spooler::daemon
