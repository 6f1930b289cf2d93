/*
 * Opens, reads, writes and deletes registry keys below a root handed over by the spooler, and
 * packs port lists into a caller's flat buffer. Paths are relative to that root, and a key is
 * opened and closed again within each call, so no key handle outlives a method. Reads go through
 * open and getValue and give an empty result on failure, while writes go through setValue, which
 * creates the key first, and return the registry's code. packPorts shares no state with the
 * registry class; its caller supplies the entries and the buffer.
 */
#pragma once
// Helpers for the port monitors that come with the spooler: the monitor's
// registry through MONITORREG, and EnumPorts' buffer packing.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "platform/spooler/PortMonitor.h"

namespace platform::spooler::monitors {

// The monitor's registry as MONITORINIT gives it.
class MonitorRegistry {
public:
    MonitorRegistry() = default;
    explicit MonitorRegistry(const MONITORINIT* init)
        : reg_(init ? init->pMonitorReg : nullptr),
          root_(init ? init->hckRegistryRoot : nullptr),
          spooler_(init ? init->hSpooler : nullptr) {}

    // The spooler handle is not tested here, since it is only passed along to the callbacks. A
    // default-built object is not valid: its reads come back empty and create, setValue and
    // removeTree return 6.
    bool valid() const { return reg_ && root_; }

    // Sub-key names of root\<path>.
    std::vector<std::u16string> keys(const std::u16string& path) const {
        std::vector<std::u16string> out;
        PM_HKEY k = open(path);
        if (!k) return out;
        for (uint32_t i = 0;; ++i) {
            char16_t name[260];
            // Must be set again on each pass, because the call replaces the capacity with the
            // length of the name it returned, and that length is used below.
            uint32_t cch = 260;
            // Any nonzero code ends the list, so a failure halfway gives the names read so far,
            // just as reaching the end does.
            if (reg_->fpEnumKey(k, i, name, &cch, nullptr, spooler_) != 0) break;
            out.emplace_back(name, cch);
        }
        reg_->fpCloseKey(k, spooler_);
        return out;
    }

    // Value names of root\<path>.
    std::vector<std::u16string> valueNames(const std::u16string& path) const {
        std::vector<std::u16string> out;
        PM_HKEY k = open(path);
        if (!k) return out;
        for (uint32_t i = 0;; ++i) {
            // 16384 units are 32 KB, so the buffer sits on the heap and not on the stack like the
            // smaller one in keys.
            std::vector<char16_t> name(16384);
            uint32_t cch = uint32_t(name.size());
            if (reg_->fpEnumValue(k, i, name.data(), &cch, nullptr, nullptr, nullptr, spooler_) != 0) break;
            out.emplace_back(name.data(), cch);
        }
        reg_->fpCloseKey(k, spooler_);
        return out;
    }

    int32_t deleteValue(const std::u16string& path, const std::u16string& name) {
        PM_HKEY k = open(path);
        // Gives 2 for every open that fails, an invalid registry included.
        if (!k) return 2;
        const int32_t rc = reg_->fpDeleteValue(k, name.c_str(), spooler_);
        reg_->fpCloseKey(k, spooler_);
        return rc;
    }

    bool exists(const std::u16string& path) const {
        PM_HKEY k = open(path);
        if (k) reg_->fpCloseKey(k, spooler_);
        return k != nullptr;
    }

    std::optional<std::u16string> getString(const std::u16string& path, const std::u16string& name) const {
        auto bytes = getValue(path, name);
        if (!bytes) return std::nullopt;
        return platform::bytes::ByteReader(*bytes).unitsToNul();
    }

    std::optional<uint32_t> getDword(const std::u16string& path, const std::u16string& name) const {
        auto bytes = getValue(path, name);
        // The stored type is not compared; only the size counts. A value of 3 bytes gives nullopt,
        // and of a longer one the first 4 bytes are read.
        if (!bytes || bytes->size() < 4) return std::nullopt;
        return platform::bytes::ByteReader(*bytes).u32();
    }

    int32_t setString(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
        std::vector<uint8_t> b;
        // The closing zero unit is part of the stored size: a value of two units is written as 6
        // bytes.
        platform::bytes::ByteWriter(b).units(value).u16(0);
        return setValue(path, name, 1 /* REG_SZ */, b);
    }

    int32_t setDword(const std::u16string& path, const std::u16string& name, uint32_t v) {
        std::vector<uint8_t> b;
        platform::bytes::ByteWriter(b).u32(v);
        return setValue(path, name, 4 /* REG_DWORD */, b);
    }

    // Creates root\<path> (and its parents).
    int32_t create(const std::u16string& path) {
        if (!valid()) return 6;
        PM_HKEY k = nullptr;
        uint32_t disposition = 0;
        const int32_t rc = reg_->fpCreateKey(root_, path.c_str(), 0, 0xF003F, nullptr, &k, &disposition, spooler_);
        if (rc == 0) reg_->fpCloseKey(k, spooler_);
        return rc;
    }

    // Deletes root\<path>, its values and its sub-keys.
    int32_t removeTree(const std::u16string& path) {
        if (!valid()) return 6;
        // keys returns a finished list before the first deletion, so removing sub-keys cannot
        // shift the indexes of a running enumeration. Children go first, as the key itself is
        // deleted last.
        for (const auto& sub : keys(path)) removeTree(path + u"\\" + sub);
        // Splits the path into parent and leaf, because a key is deleted by name from its open
        // parent. "Ports\A" is cut at 5 into "Ports" and "A"; a path without a backslash is
        // deleted straight from the root.
        const size_t cut = path.rfind(u'\\');
        PM_HKEY parent = cut == std::u16string::npos ? root_ : open(path.substr(0, cut));
        if (!parent) return 2;
        const std::u16string leaf = cut == std::u16string::npos ? path : path.substr(cut + 1);
        const int32_t rc = reg_->fpDeleteKey(parent, leaf.c_str(), spooler_);
        // The root belongs to the spooler and must stay open; only a parent opened here is closed.
        if (parent != root_) reg_->fpCloseKey(parent, spooler_);
        return rc;
    }

private:
    PM_HKEY open(const std::u16string& path) const {
        if (!valid()) return nullptr;
        PM_HKEY k = nullptr;
        if (reg_->fpOpenKey(root_, path.c_str(), 0xF003F, &k, spooler_) != 0) return nullptr;
        return k;
    }

    std::optional<std::vector<uint8_t>> getValue(const std::u16string& path, const std::u16string& name) const {
        PM_HKEY k = open(path);
        if (!k) return std::nullopt;
        uint32_t type = 0, size = 0;
        std::optional<std::vector<uint8_t>> out;
        // Asks for the size with a null buffer, then reads the data. If the second call fails, for
        // instance because the value grew in between, the result is nullopt and not a partial
        // value.
        if (reg_->fpQueryValue(k, name.c_str(), &type, nullptr, &size, spooler_) == 0) {
            std::vector<uint8_t> data(size);
            if (reg_->fpQueryValue(k, name.c_str(), &type, data.data(), &size, spooler_) == 0) {
                data.resize(size);
                out = std::move(data);
            }
        }
        reg_->fpCloseKey(k, spooler_);
        return out;
    }

    int32_t setValue(const std::u16string& path, const std::u16string& name, uint32_t type,
                     const std::vector<uint8_t>& data) {
        if (!valid()) return 6;
        PM_HKEY k = nullptr;
        uint32_t disposition = 0;
        // Creating instead of opening lets a value be written below a path that does not exist
        // yet.
        int32_t rc = reg_->fpCreateKey(root_, path.c_str(), 0, 0xF003F, nullptr, &k, &disposition, spooler_);
        if (rc != 0) return rc;
        rc = reg_->fpSetValue(k, name.c_str(), type, data.data(), uint32_t(data.size()), spooler_);
        reg_->fpCloseKey(k, spooler_);
        return rc;
    }

    MONITORREG* reg_ = nullptr;
    PM_HKEY root_ = nullptr;
    PM_HANDLE spooler_ = nullptr;
};

// One port as EnumPorts lists it.
struct PortEntry {
    std::u16string name;
    std::u16string monitor;
    // At level 1 only the name is packed; monitor, description and type are left out.
    std::u16string description;
    uint32_t type = 0;
};

// Packs PORT_INFO_1W/2W records into the caller's buffer: records from the
// start, texts from the end. Sets pm_set_last_error and returns FALSE when
// the buffer is too small or the level unknown.
inline PM_BOOL packPorts(const std::vector<PortEntry>& ports, uint32_t level, uint8_t* buf, uint32_t cbBuf,
                         uint32_t* pcbNeeded, uint32_t* pcReturned) {
    if (pcReturned) *pcReturned = 0;
    if (level != 1 && level != 2) {
        pm_set_last_error(124);  // ERROR_INVALID_LEVEL
        return PM_FALSE;
    }
    const size_t rec = level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W);
    size_t needed = 0;
    for (const auto& p : ports) {
        // Each text counts its terminator: a four-letter name at level 1 needs the record size
        // plus 10 bytes.
        needed += rec + 2 * (p.name.size() + 1);
        if (level == 2) needed += 2 * (p.monitor.size() + 1) + 2 * (p.description.size() + 1);
    }
    // Set before the size check, so a caller that passes no buffer still learns how much to
    // allocate. An unknown level returns earlier and leaves it untouched.
    if (pcbNeeded) *pcbNeeded = uint32_t(needed);
    if (!buf || cbBuf < needed) {
        pm_set_last_error(122);  // ERROR_INSUFFICIENT_BUFFER
        return PM_FALSE;
    }
    uint8_t* end = buf + cbBuf;
    auto putText = [&](const std::u16string& s) -> char16_t* {
        // Texts grow down from the end while records grow up from the start; the size check
        // guarantees that they do not meet. Spare room stays between them. The pointers lead into
        // this same buffer, so they hold only while it stays in place.
        end -= 2 * (s.size() + 1);
        std::memcpy(end, s.c_str(), 2 * (s.size() + 1));
        return reinterpret_cast<char16_t*>(end);
    };
    for (size_t i = 0; i < ports.size(); ++i) {
        if (level == 1) {
            PORT_INFO_1W r{putText(ports[i].name)};
            std::memcpy(buf + i * rec, &r, sizeof(r));
        } else {
            PORT_INFO_2W r{};
            r.pMonitorName = putText(ports[i].monitor);
            r.pDescription = putText(ports[i].description);
            r.pPortName = putText(ports[i].name);
            r.fPortType = ports[i].type;
            std::memcpy(buf + i * rec, &r, sizeof(r));
        }
    }
    if (pcReturned) *pcReturned = uint32_t(ports.size());
    return PM_TRUE;
}

inline std::u16string textOf(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace platform::spooler::monitors
