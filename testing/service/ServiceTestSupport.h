#pragma once
// For tests of the service's modules: a minimal valid configuration in the
// current system root, short start-up waits, and a service object that is
// also the process's service pointer.
//
//   quorvel::testing::TempRoot root;
//   client::testing::ServiceTestConfig config;      // defaults below
//   config.clientPort = 15001;
//   auto service = client::testing::makeTestService(config);
//
// Link svc_base (the header needs nothing else).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "foundation/src/config/ConfigKeys.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "testing/Ports.h"
#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceTimings.h"

namespace client::testing {

struct ServiceTestConfig {
    std::u16string defaultServer = u"5e7a0c1e-0000-4000-8000-00000000a001";
    std::u16string serverIp = u"127.0.0.1";
    uint32_t serverPort = 9100;
    uint32_t clientPort = quorvel::testing::freePortOnEveryAddress();
    std::u16string jobDataDir = u"C:\\ProgramData\\Quorvel\\jobs";
    // The port monitor's SpoolPath; empty leaves it unset. The folder is created.
    std::u16string spoolPath = u"C:\\spool";
    bool createSpoolFolder = true;
    // Creates HKLM "SOFTWARE\Quorvel\Queues" (the run waits for it otherwise).
    bool createQueuesKey = true;
    // A fixed locale name (empty or "auto" would load the locale library).
    std::u16string localeName = u"en-US";
    uint32_t mdumpType = 0xFFFFFFFFu;  // no crash-dump writer
    bool logAll = true;                // LogError, LogWarning, LogInformational
};

inline constexpr std::u16string_view kMonitorKey = u"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Quorvel";

// Creates a key under HKLM (the value writers never create keys).
inline bool ensureMachineKey(std::u16string_view subKey) {
    RegKey key;
    return regCreateKey(HKEY_LOCAL_MACHINE, subKey, platform::registry::KEY_ALL_ACCESS, key) == 0;
}

// Writes the configuration to the registry of the current root.
inline void writeServiceConfig(const ServiceTestConfig& c) {
    const auto product = keys::kProduct;
    ensureMachineKey(product);
    regWriteString(HKEY_LOCAL_MACHINE, product, u"DefaultServer", c.defaultServer);
    const std::u16string server = std::u16string(keys::kServers) + u"\\" + c.defaultServer;
    ensureMachineKey(server);
    regWriteString(HKEY_LOCAL_MACHINE, server, u"ip", c.serverIp);
    regWriteDword(HKEY_LOCAL_MACHINE, server, u"port", c.serverPort);
    regWriteDword(HKEY_LOCAL_MACHINE, product, u"ClientPort", c.clientPort);
    regWriteString(HKEY_LOCAL_MACHINE, product, u"jobDataDir", c.jobDataDir);
    if (auto jobs = platform::paths::toNative(c.jobDataDir)) (void)platform::paths::ensureDir(*jobs);
    regWriteString(HKEY_LOCAL_MACHINE, product, u"LocaleName", c.localeName);
    regWriteDword(HKEY_LOCAL_MACHINE, product, u"MdumpType", c.mdumpType);
    const uint32_t log = c.logAll ? 1 : 0;
    regWriteDword(HKEY_LOCAL_MACHINE, product, u"LogError", log);
    regWriteDword(HKEY_LOCAL_MACHINE, product, u"LogWarning", log);
    regWriteDword(HKEY_LOCAL_MACHINE, product, u"LogInformational", log);
    if (!c.spoolPath.empty()) {
        ensureMachineKey(kMonitorKey);
        regWriteString(HKEY_LOCAL_MACHINE, kMonitorKey, u"SpoolPath", c.spoolPath);
        if (c.createSpoolFolder)
            if (auto spool = platform::paths::toNative(c.spoolPath)) (void)platform::paths::ensureDir(*spool);
    }
    if (c.createQueuesKey) ensureMachineKey(keys::kQueues);
}

// The service's timings for one test: changed through it, and put back as
// they were when it ends.
class ScopedServiceTimings {
public:
    ScopedServiceTimings() : saved_(serviceTimings()) {}
    ~ScopedServiceTimings() { ServiceTimingsChange::writable() = saved_; }
    ScopedServiceTimings(const ScopedServiceTimings&) = delete;
    ScopedServiceTimings& operator=(const ScopedServiceTimings&) = delete;
    ServiceTimings* operator->() const { return &ServiceTimingsChange::writable(); }

private:
    ServiceTimings saved_;
};

// Start-up and stop waits of a few milliseconds instead of seconds.
inline void useShortServiceTimings() {
    ServiceTimings& t = ServiceTimingsChange::writable();
    t.spoolPathAttempts = 3;
    t.runSpoolPathAttempts = 3;
    t.spoolerChecks = 2;
    t.queueListAttempts = 2;
    t.retryInterval = std::chrono::milliseconds(5);
    t.stopTimeLimit = std::chrono::milliseconds(5000);
}

// Writes the configuration, shortens the waits and constructs the service
// (throws as its constructor does).
using TestService = std::unique_ptr<CQVLService>;

// The service runs with `parts` (see ServiceParts.h): what the test
// exercises, from a module's register function or the test's own entries.
inline TestService makeTestService(ServiceParts parts, const ServiceTestConfig& config = {},
                                   bool writeConfig = true) {
    if (writeConfig) writeServiceConfig(config);
    useShortServiceTimings();
    return std::make_unique<CQVLService>(std::move(parts), false, nullptr, nullptr);
}
// A service without parts of other modules.
inline TestService makeTestService(const ServiceTestConfig& config = {}, bool writeConfig = true) {
    return makeTestService(ServiceParts{}, config, writeConfig);
}

}  // namespace client::testing
