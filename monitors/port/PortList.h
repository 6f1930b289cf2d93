#pragma once
// The ports of the own monitor: names kept in memory, newest first, and
// persisted as empty keys under "<registry root>\Ports" in HKLM. The default
// port "Quorvel" is always there and never written to the registry.
#include <cstdint>
#include <list>
#include <string>

#include "monitors/common/JobCapture.h"

namespace quorvel::monitors {

inline constexpr char16_t kDefaultPort[] = u"Quorvel";
inline constexpr char16_t kMonitorName[] = u"Quorvel";
inline constexpr char16_t kPortDescription[] = u"Quorvel Port";

// One port; its address is the spooler's port handle.
struct PortRecord {
    static constexpr uint32_t kSpooling = 1;  // StartDocPort .. EndDocPort
    static constexpr uint32_t kOpen = 2;      // OpenPort .. ClosePort
    // StartDocPort or EndDocPort runs on the record outside the port lock
    // (while it waits for the service): the record stays.
    static constexpr uint32_t kBusy = 4;

    std::u16string name;
    uint32_t flags = 0;
    CaptureJob job;  // the current or last job
};

class CPortList {
public:
    CPortList(std::u16string description, std::u16string monitorName)
        : description_(std::move(description)), monitorName_(std::move(monitorName)) {}
    virtual ~CPortList() = default;

    // New record at the head.
    PortRecord* insertPort(const std::u16string& name, uint32_t flags);
    // First record with the name, case ignored; null when none.
    PortRecord* findByName(const std::u16string& name);
    bool contains(const PortRecord* record) const;
    // Unlinks the first record with the name and deletes its registry key.
    bool deletePort(const std::u16string& name, const std::u16string& registryRoot);
    // The default port, then the registry's ports.
    void loadPorts(const std::u16string& registryRoot);
    // Creates a key for every port but the default; false when the root key
    // does not open or a key cannot be made.
    bool savePorts(const std::u16string& registryRoot) const;
    // EnumPorts at level 1 or 2 (records from the buffer's start, texts from
    // its end); sets the last error and returns false when the buffer is too
    // small (122) or the level unknown (124).
    bool enumPorts(uint32_t level, uint8_t* buffer, uint32_t size, uint32_t* needed, uint32_t* returned) const;
    uint32_t portInfoSize(const PortRecord& record, uint32_t level) const;
    void clear() { records_.clear(); }
    // Some port is open or spooling.
    bool anyInUse() const {
        for (const auto& r : records_)
            if (r.flags & (PortRecord::kOpen | PortRecord::kSpooling | PortRecord::kBusy)) return true;
        return false;
    }
    size_t size() const { return records_.size(); }

private:
    std::list<PortRecord> records_;
    std::u16string description_;
    std::u16string monitorName_;
};

}  // namespace quorvel::monitors
