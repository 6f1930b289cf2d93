/*
 * Keeps the monitor's ports in a std::list, mirrors their names as registry keys and packs them
 * into the caller's buffer for a port enumeration. Names come in through loadPorts or insertPort
 * and are matched ignoring case; savePorts creates the keys and deletePort removes one. A list
 * keeps a record's address valid while others come and go, so the address can serve as a handle,
 * and contains() compares such an address without reading through it. Nothing here takes a lock,
 * so callers must serialize access.
 */
#include "monitors/port/PortList.h"

#include <cstring>

#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/WinError.h"
#include "platform/spooler/PortMonitor.h"
#include "platform/spooler/SpoolerTypes.h"

namespace quorvel::monitors {

namespace reg = platform::registry;

namespace {

bool sameName(const std::u16string& a, const std::u16string& b) {
    return quorvel::text::compareNoCase(a.c_str(), b.c_str()) == 0;
}

}  // namespace

PortRecord* CPortList::insertPort(const std::u16string& name, uint32_t flags) {
    records_.emplace_front();
    records_.front().name = name;
    records_.front().flags = flags;
    return &records_.front();
}

PortRecord* CPortList::findByName(const std::u16string& name) {
    for (auto& r : records_)
        if (sameName(r.name, name)) return &r;
    return nullptr;
}

bool CPortList::contains(const PortRecord* record) const {
    for (const auto& r : records_)
        if (&r == record) return true;
    return false;
}

bool CPortList::deletePort(const std::u16string& name, const std::u16string& registryRoot) {
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (!sameName(it->name, name)) continue;
        // Copied before the erase, which destroys the name; the key is deleted under the stored
        // spelling, not the caller's.
        const std::u16string stored = it->name;
        records_.erase(it);
        if (regIsKeyNameElement(stored)) regDeleteKey(HKEY_LOCAL_MACHINE, registryRoot + u"\\Ports\\" + stored);
        return true;
    }
    return false;
}

// Inserts go to the head, so the default port ends up last. The list is not cleared first: a
// second call adds the names again.
void CPortList::loadPorts(const std::u16string& registryRoot) {
    insertPort(kDefaultPort, 0);
    RegKey key;
    if (regOpenKey(HKEY_LOCAL_MACHINE, registryRoot + u"\\Ports", reg::KEY_READ, key) != platform::win::ERROR_SUCCESS)
        return;
    for (uint32_t i = 0;; ++i) {
        std::u16string name;
        if (key.enumKey(i, name) != platform::win::ERROR_SUCCESS) break;
        // The index still advances, so an overlong name is passed over without ending the
        // enumeration.
        if (name.size() > 255) continue;
        insertPort(name, 0);
    }
}

bool CPortList::savePorts(const std::u16string& registryRoot) const {
    RegKey root;
    if (regOpenKey(HKEY_LOCAL_MACHINE, registryRoot, reg::KEY_SET_VALUE, root) != platform::win::ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const auto& r : records_) {
        if (r.name == kDefaultPort) continue;
        RegKey k;
        // One key that fails only turns the result to false; the remaining ports are still
        // written.
        if (!regIsKeyNameElement(r.name) ||
            regCreateKey(HKEY_LOCAL_MACHINE, registryRoot + u"\\Ports\\" + r.name, reg::KEY_ALL_ACCESS, k) !=
                platform::win::ERROR_SUCCESS)
            ok = false;
    }
    return ok;
}

uint32_t CPortList::portInfoSize(const PortRecord& r, uint32_t level) const {
    // Two bytes per character with the terminator: "P1" needs the structure plus 6 bytes.
    if (level == 1) return uint32_t(sizeof(PORT_INFO_1W) + 2 * (r.name.size() + 1));
    if (level == 2)
        return uint32_t(sizeof(PORT_INFO_2W) +
                        2 * (r.name.size() + monitorName_.size() + description_.size() + 3));
    return 0;
}

bool CPortList::enumPorts(uint32_t level, uint8_t* buffer, uint32_t size, uint32_t* needed,
                          uint32_t* returned) const {
    uint64_t sum = 0;
    for (const auto& r : records_) sum += portInfoSize(r, level);
    if (needed) *needed = uint32_t(sum);
    // An unknown level sums to 0, so it passes this check and is refused below.
    if (size < sum) {
        pm_set_last_error(platform::win::ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (returned) *returned = 0;
    if (records_.empty()) return true;
    if (level != 1 && level != 2) {
        pm_set_last_error(platform::spooler::ERROR_INVALID_LEVEL);
        return false;
    }
    uint8_t* end = buffer + size;
    auto copy = [&end](const std::u16string& s) {
        // Texts grow down from the end while the structures grow up from the start; the size check
        // above keeps them from overlapping.
        end -= 2 * (s.size() + 1);
        std::memcpy(end, s.c_str(), 2 * (s.size() + 1));
        return reinterpret_cast<char16_t*>(end);
    };
    size_t i = 0;
    for (const auto& r : records_) {
        if (level == 1) {
            PORT_INFO_1W info{copy(r.name)};
            std::memcpy(buffer + i * sizeof info, &info, sizeof info);
        } else {
            PORT_INFO_2W info{};
            info.pMonitorName = copy(monitorName_);
            info.pDescription = copy(description_);
            info.pPortName = copy(r.name);
            std::memcpy(buffer + i * sizeof info, &info, sizeof info);
        }
        ++i;
        if (returned) ++*returned;
    }
    return true;
}

}  // namespace quorvel::monitors
