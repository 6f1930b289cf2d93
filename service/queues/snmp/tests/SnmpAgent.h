#pragma once
// net-snmp's snmpd on 127.0.0.1 for tests, in a folder of its own. Values
// under the printer status, the Printer MIB and a private test subtree come
// from files the test writes (pass_persist), so they change at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/queues/snmp/QvlSnmpJobChecker.h"
#include "testing/peers/Peers.h"

namespace snmptest {

namespace fs = std::filesystem;
namespace peers = quorvel::testing::peers;

// The SNMP layer's wait for one answer (one retry follows): where snmpd is
// to answer, far above what it needs on a loaded machine; where a test also
// waits for silence, each time it is silent (its snmpd runs ahead of the
// machine's other work, see SnmpAgent::start).
constexpr uint32_t kAnswerTimeoutMs = 15000;
constexpr uint32_t kSilenceTimeoutMs = 3000;

// A UDP socket on 127.0.0.1 that takes datagrams and never answers.
class SilentUdpPort {
public:
    SilentUdpPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentUdpPort() { ::close(fd_); }
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline uint16_t freeUdpPort() {
    SilentUdpPort p;
    return p.port();
}

// True once a UDP socket is bound to 127.0.0.1:port (from /proc/net/udp).
inline bool udpBound(uint16_t port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos) return true;
    return false;
}

class SnmpAgent {
public:
    static constexpr const char* kStatusOid = "1.3.6.1.2.1.25.3.5.1.1.1";
    static constexpr const char* kPageCounterOid = "1.3.6.1.2.1.43.10.2.1.4.1.1";

    explicit SnmpAgent(const std::string& community = "public") : community_(community) {
        dir_ = peers::makeTempDir("snmpd");
        fs::create_directories(dir_ / "values");
        fs::create_directories(dir_ / "persist");
        peers::writeFile(dir_ / "agent.sh",
                         "#!/bin/sh\n"
                         "D=$(dirname \"$0\")\n"
                         "while read cmd; do\n"
                         "  case \"$cmd\" in\n"
                         "    PING) echo PONG ;;\n"
                         "    get) read oid; k=${oid#.}; echo \"$k\" >> \"$D/requests.log\";\n"
                         "      if [ -f \"$D/values/$k\" ]; then echo \"$oid\"; "
                         "{ read -r t; read -r v; } < \"$D/values/$k\"; echo \"$t\"; echo \"$v\"; "
                         "else echo NONE; fi ;;\n"
                         "    getnext) read oid; echo NONE ;;\n"
                         "    set) read oid; read val; echo not-writable ;;\n"
                         "    *) exit 0 ;;\n"
                         "  esac\n"
                         "done\n",
                         true);
    }
    ~SnmpAgent() {
        stop();
        peers::removeDir(dir_);
    }

    bool start() {
        port_ = freeUdpPort();
        const std::string agent = (dir_ / "agent.sh").string();
        peers::writeFile(dir_ / "snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port_) +
                                                  "\n"
                                                  "rocommunity " +
                                                  community_ +
                                                  " 127.0.0.1\n"
                                                  "pass_persist -p 1 .1.3.6.1.2.1.25.3.5.1.1 " +
                                                  agent +
                                                  "\n"
                                                  "pass_persist .1.3.6.1.2.1.43 " +
                                                  agent +
                                                  "\n"
                                                  "pass_persist .1.3.6.1.4.1.55555 " +
                                                  agent + "\n");
        // Ahead of the machine's other work (where allowed): a test that
        // waits for silence has a short time-out, and the answers before it
        // must come within it.
        if (!process_.start({"nice", "-n", "-10", "snmpd", "-f", "-C", "-c", (dir_ / "snmpd.conf").string(), "-Lf",
                             (dir_ / "snmpd.log").string(), "-p", (dir_ / "snmpd.pid").string()},
                            dir_ / "stdout.log", {"MIBS=", "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string()}))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (udpBound(port_)) return true;
            if (!process_.running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    void stop() { process_.stop(); }

    uint16_t port() const { return port_; }

    // type as pass_persist names it: integer, counter, gauge, timeticks,
    // counter64, string, ipaddress, objectid, ...
    void set(const std::string& oid, const std::string& type, const std::string& value) {
        const fs::path tmp = dir_ / "values" / (oid + ".tmp");
        peers::writeFile(tmp, type + "\n" + value + "\n");
        fs::rename(tmp, dir_ / "values" / oid);
    }
    void setStatus(int status) { set(kStatusOid, "integer", std::to_string(status)); }
    void remove(const std::string& oid) {
        std::error_code ec;
        fs::remove(dir_ / "values" / oid, ec);
    }
    // The object identifiers asked for so far, one per line.
    std::string requests() const {
        std::ifstream in(dir_ / "requests.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void clearRequests() {
        std::error_code ec;
        fs::remove(dir_ / "requests.log", ec);
    }

private:
    std::string community_;
    fs::path dir_;
    uint16_t port_ = 0;
    peers::PeerProcess process_;
};

// Points the SNMP layer at an agent's port with a time-out, and gives
// a clock (clock()) whose sleeps are virtual: each moves the clock on and
// plays the script of printer changes up to the new time.
class VirtualClock {
public:
    explicit VirtualClock(uint16_t agentPort, uint32_t timeoutMs = kAnswerTimeoutMs) : savedSettings_(snmpSettings()) {
        QvlSnmpSettings s = savedSettings_;
        s.agentPort = agentPort;
        s.timeoutMs = timeoutMs;
        setSnmpSettings(s);
        nowMs = 0;
    }
    ~VirtualClock() { setSnmpSettings(savedSettings_); }
    QvlSnmpTiming clock() {
        QvlSnmpTiming t;
        t.now = [] { return nowMs / 1000; };
        t.sleep = [this](uint32_t ms) {
            nowMs += ms;
            while (next_ < script_.size() && script_[next_].first <= nowMs) script_[next_++].second();
        };
        return t;
    }
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    // At `ms` of virtual time, `change` runs.
    void at(int64_t ms, std::function<void()> change) { script_.emplace_back(ms, std::move(change)); }
    void restart() {
        script_.clear();
        next_ = 0;
        nowMs = 0;
    }

    static inline int64_t nowMs = 0;

private:
    QvlSnmpSettings savedSettings_;
    std::vector<std::pair<int64_t, std::function<void()>>> script_;
    size_t next_ = 0;
};

}  // namespace snmptest
