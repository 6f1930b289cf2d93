/*
 * Keeps the spooler's settings as keys of the machine registry: one key per printer, driver,
 * monitor and print processor, its name being the key's name. Look-ups list the subkeys, match the
 * name without regard to case and go on with the spelling found. Printers alone are also kept in
 * memory, in one block shared by the process. keepPrintersInMemory turns that on with a thread
 * that watches the printers' key, and stopKeepingPrinters ends it. Readers go to the store without
 * holding the lock and keep the result only if the generation has not moved since, while writers
 * write first and then drop what is kept.
 */
#include "platform/spooler/daemon/Store.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/bytes/ByteCursor.h"
#include "platform/eventlog/Journal.h"
#include "platform/registry/TypeName.h"
#include "platform/spooler/daemon/Access.h"
#include "platform/sync/Event.h"
#include "platform/text/Text.h"

namespace platform::spooler::daemon {

using namespace platform::registry;
using win::ERROR_SUCCESS;

namespace {

const registry::Root kMachine = registry::Root::localMachine();

std::u16string join(std::u16string_view a, std::u16string_view b) {
    std::u16string s(a);
    s += u'\\';
    s += b;
    return s;
}

std::u16string driversKey() { return std::u16string(kEnvironmentKey) + u"\\Drivers\\Version-3"; }
std::u16string processorsKey() { return std::u16string(kEnvironmentKey) + u"\\Print Processors"; }

// A key that cannot be opened gives the same empty list as one without subkeys, so callers cannot
// tell a failure from nothing there.
std::vector<std::u16string> listUnder(std::u16string_view path) {
    Key key;
    if (openKey(kMachine, path, KEY_READ, key) != ERROR_SUCCESS) return {};
    return subKeys(key);
}

// The name as the list has it (ignoring case).
std::optional<std::u16string> findIn(const std::vector<std::u16string>& names, std::u16string_view name) {
    // A backslash would make the name a path to a deeper key, which no subkey's own name can be.
    // Refusing it keeps each look-up to direct children of the listed key.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return std::nullopt;
    // The stored spelling is returned, not the caller's: asking for "laser" when the key is
    // "Laser" gives "Laser". Printer records are kept in memory under that spelling, so both
    // requests share one record.
    for (const auto& n : names)
        if (text::equalsIgnoreCase(n, name)) return n;
    return std::nullopt;
}

std::optional<std::u16string> findUnder(std::u16string_view path, std::u16string_view name) {
    return findIn(listUnder(path), name);
}

}  // namespace

// A missing value and one of another type both read as empty text. REG_EXPAND_SZ is accepted, but
// nothing here expands the variables in it.
std::u16string readString(const Key& key, std::u16string_view name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.getValue(name, &type, data) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    return platform::bytes::ByteReader(data).unitsToNul();
}

uint32_t readDword(const Key& key, std::u16string_view name, uint32_t fallback) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The fallback stands in for a missing value, one of another type and one shorter than four
    // bytes. Of longer data the first four bytes count.
    if (key.getValue(name, &type, data) != ERROR_SUCCESS || type != REG_DWORD || data.size() < 4) return fallback;
    return platform::bytes::ByteReader(data).u32();
}

namespace {
// Only the size is checked, not the type. Fewer than eight bytes, or no value, reads as 0, so a
// stored 0 and a missing value look the same.
uint64_t readQword(const Key& key, std::u16string_view name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.getValue(name, &type, data) != ERROR_SUCCESS || data.size() < 8) return 0;
    return platform::bytes::ByteReader(data).u64();
}
uint32_t writeQword(Key& key, std::u16string_view name, uint64_t v) {
    std::vector<uint8_t> b;
    platform::bytes::ByteWriter(b).u64(v);
    return key.setValue(name, REG_QWORD, b.data(), uint32_t(b.size()));
}
}  // namespace

std::optional<std::vector<uint8_t>> readBinary(const Key& key, std::u16string_view name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // The type is not looked at. nullopt means the value could not be read, while a value that is
    // there without data gives an empty vector, so callers test for both.
    if (key.getValue(name, &type, data) != ERROR_SUCCESS) return std::nullopt;
    return data;
}

std::vector<std::u16string> readMultiString(const Key& key, std::u16string_view name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    std::vector<std::u16string> out;
    if (key.getValue(name, &type, data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return out;
    platform::bytes::ByteReader r(data);
    // An empty string closes the list: the units a, NUL, b, NUL, NUL give "a" and "b". Data that
    // lacks the closing NUL ends the loop by running out.
    while (!r.atEnd()) {
        std::u16string cur = r.unitsToNul();
        if (cur.empty()) break;
        out.push_back(std::move(cur));
    }
    return out;
}

uint32_t writeString(Key& key, std::u16string_view name, std::u16string_view value) {
    std::vector<uint8_t> b;
    // The closing NUL is stored and counted in the size: "LPT1:" is five units and the NUL, 12
    // bytes. An empty text is still written, as two bytes.
    platform::bytes::ByteWriter(b).units(value).u16(0);
    return key.setValue(name, REG_SZ, b.data(), uint32_t(b.size()));
}

uint32_t writeDword(Key& key, std::u16string_view name, uint32_t value) {
    std::vector<uint8_t> b;
    platform::bytes::ByteWriter(b).u32(value);
    return key.setValue(name, REG_DWORD, b.data(), uint32_t(b.size()));
}

uint32_t writeBinary(Key& key, std::u16string_view name, const std::vector<uint8_t>& value) {
    return key.setValue(name, REG_BINARY, value.data(), uint32_t(value.size()));
}

// Each string carries its own NUL and one more closes the list: {"ab", "c"} takes 6 + 4 + 2 = 12
// bytes, and an empty list just the last two. Strings in the list must not be empty, since
// readMultiString stops at the first empty one.
uint32_t writeMultiString(Key& key, std::u16string_view name, const std::vector<std::u16string>& list) {
    std::vector<uint8_t> b;
    platform::bytes::ByteWriter w(b);
    for (const auto& s : list) w.units(s).u16(0);
    b.push_back(0);
    b.push_back(0);
    return key.setValue(name, REG_MULTI_SZ, b.data(), uint32_t(b.size()));
}

std::vector<std::u16string> subKeys(const Key& key) {
    std::vector<std::u16string> out;
    std::u16string name;
    // Any failure ends the walk, not just the end of the list; the names found so far are
    // returned.
    for (uint32_t i = 0; key.enumKey(i, name) == ERROR_SUCCESS; ++i) out.push_back(name);
    return out;
}

// --- printers --------------------------------------------------------------------

std::u16string printerKeyPath(std::u16string_view name) { return join(kPrintersKey, name); }

// --- printers in memory --------------------------------------------------------

namespace {

// Subkeys that come or go, and values that are written. Together with watching the whole tree this
// covers new and deleted printers as well as changed settings.
constexpr uint32_t kPrinterChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

// `mu` guards `on`, `generation`, `names` and `records`. `stopping` is atomic because the watcher
// tests it without the lock. `names` and `records` fill independently, each when first asked for.
struct PrinterMemory {
    std::mutex mu;
    bool on = false;
    // Moves with every change: a reader keeps what it read only when no
    // change came while it read.
    uint64_t generation = 0;
    // nullopt means the list is not kept and must be read; an empty vector means it was read and
    // there are no printers.
    std::optional<std::vector<std::u16string>> names;
    std::map<std::u16string, PrinterRecord> records;  // by stored name
    std::atomic<bool> stopping{false};
    platform::sync::Event stop;  // ends the watcher's wait
    std::thread watcher;
};

// Made at first use and destroyed at process exit. Once the watcher was started,
// stopKeepingPrinters has to run before that, because destroying a std::thread that was not joined
// terminates the process.
PrinterMemory& memory() {
    static PrinterMemory m;
    return m;
}

uint64_t keptGeneration() {
    std::lock_guard lock(memory().mu);
    return memory().generation;
}

// A printer's settings as the store has them now.
uint32_t readPrinter(const std::u16string& stored, PrinterRecord& r) {
    Key key;
    const uint32_t rc = openKey(kMachine, printerKeyPath(stored), KEY_READ, key);
    if (rc != ERROR_SUCCESS) return rc;
    // Cleared only once the key is open, so on failure the caller's record stays as it was.
    r = PrinterRecord{};
    r.name = stored;
    r.shareName = readString(key, u"Share Name");
    r.portName = readString(key, u"Port");
    r.driverName = readString(key, u"Printer Driver");
    r.comment = readString(key, u"Description");
    r.location = readString(key, u"Location");
    r.sepFile = readString(key, u"Separator File");
    r.printProcessor = readString(key, u"Print Processor");
    r.datatype = readString(key, u"Datatype");
    r.parameters = readString(key, u"Parameters");
    // A missing or empty descriptor leaves `security` empty, which savePrinter turns into the
    // default one when it writes the record.
    if (auto sd = readBinary(key, u"Security"); sd && !sd->empty()) r.security = binaryToSddl(*sd);
    if (auto dm = readBinary(key, u"Default DevMode"); dm && !dm->empty()) {
        DevMode d;
        // Bytes that do not parse as a DevMode leave the printer without a default one; the rest
        // of the record still loads.
        if (DevMode::fromBytes(dm->data(), dm->size(), d)) r.defaultDevMode = d;
    }
    r.attributes = readDword(key, u"Attributes");
    r.priority = readDword(key, u"Priority", 1);
    r.defaultPriority = readDword(key, u"Default Priority");
    r.startTime = readDword(key, u"StartTime");
    r.untilTime = readDword(key, u"UntilTime");
    r.status = readDword(key, u"Status");
    r.dnsTimeout = readDword(key, u"dnsTimeout", 15000);
    r.txTimeout = readDword(key, u"txTimeout", 45000);
    return ERROR_SUCCESS;
}

// A change under the printers' key, by any process: what is kept is read
// again and replaces the old, so that a write there that touches no
// setting (other programs keep values of their own in a printer's key)
// does not leave every reader to go to the store. Readers meanwhile get
// what was kept before; a read that began before the change is not kept
// (the generation moves), and a write of this process meanwhile
// (forgetPrinters) wins over what was read here.
void refreshPrinters() {
    PrinterMemory& m = memory();
    uint64_t generation;
    std::vector<std::u16string> kept;
    {
        std::lock_guard lock(m.mu);
        // Moved even when nothing is kept: a reader may be in the store at this moment with
        // settings from before the change, and this stops it from keeping them.
        generation = ++m.generation;
        if (!m.names && m.records.empty()) return;
        for (const auto& [name, rec] : m.records) kept.push_back(name);
    }
    // Read without the lock, so that readers are served from the old copy instead of waiting for
    // the store.
    auto names = listUnder(kPrintersKey);
    std::map<std::u16string, PrinterRecord> records;
    for (const auto& name : kept) {
        // Names are kept as the store spells them: one now spelled otherwise is read again when asked for.
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        PrinterRecord r;
        // A printer that can no longer be read is left out here, and the loop at the end then
        // removes its old record.
        if (readPrinter(name, r) == ERROR_SUCCESS) records.emplace(name, std::move(r));
    }
    std::lock_guard lock(m.mu);
    // With generation 8 taken above, a savePrinter during the reading moves it to 9. What was read
    // may then be older than that write, so it is dropped and the next reader goes to the store.
    if (!m.on || m.generation != generation) return;
    m.names = std::move(names);
    // Records read by others since the change are as new as these.
    for (auto& [name, rec] : records) m.records[name] = std::move(rec);
    // Just the names copied at the start are candidates. A record another reader added since is
    // not among them and stays.
    for (const auto& name : kept)
        if (!records.count(name)) m.records.erase(name);
}

}  // namespace

// To be called after the write, not before it. The generation moves under the same lock that
// clears the copy, so a reader that began earlier cannot put old settings back afterwards.
void forgetPrinters() {
    PrinterMemory& m = memory();
    std::lock_guard lock(m.mu);
    ++m.generation;
    m.names.reset();
    m.records.clear();
}

void keepPrintersInMemory() {
    PrinterMemory& m = memory();
    std::lock_guard lock(m.mu);
    if (m.on) return;
    // Armed before anything is kept, so that no change goes unseen.
    auto key = std::make_shared<Key>();
    // The key is created if need be, because a key that does not exist cannot be watched. If the
    // watch cannot be set up, `on` stays false and printers are read from the store each time.
    if (createKey(kMachine, kPrintersKey, KEY_READ | KEY_NOTIFY, *key) != ERROR_SUCCESS ||
        key->armChangeWait(true, kPrinterChanges) != ERROR_SUCCESS)
        return;
    m.on = true;
    // Both are reset before the thread starts; left over from an earlier stop, they would end the
    // new watcher at once.
    m.stopping = false;
    m.stop.reset();
    // The thread shares ownership of the key, so the key stays open as long as the thread waits on
    // it.
    m.watcher = std::thread([key] {
        PrinterMemory& m = memory();
        while (!m.stopping) {
            const uint32_t rc = key->waitForChange(true, kPrinterChanges, std::chrono::milliseconds(-1), m.stop.fd());
            if (rc == win::ERROR_OPERATION_ABORTED) continue;  // stopping
            if (rc == ERROR_SUCCESS) {
                refreshPrinters();
                continue;
            }
            // Without a watch nothing may be kept.
            forgetPrinters();
            // Taken only after forgetPrinters has returned, since that locks the same mutex and
            // std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(m.mu);
            m.on = false;
            return;
        }
    });
}

void stopKeepingPrinters() {
    PrinterMemory& m = memory();
    // Set before the event, so that the watcher, once woken, finds it true and leaves its loop.
    m.stopping = true;
    m.stop.set();
    // Joined without holding `mu`: the watcher may be in refreshPrinters, which needs that lock to
    // finish, and holding it here would leave both waiting.
    if (m.watcher.joinable()) m.watcher.join();
    std::lock_guard lock(m.mu);
    m.on = false;
    // A reader still in the store must not keep its result after this point, even if keeping is
    // turned on again before it returns.
    ++m.generation;
    m.names.reset();
    m.records.clear();
}

std::vector<std::u16string> listPrinters() {
    PrinterMemory& m = memory();
    uint64_t generation;
    {
        std::lock_guard lock(m.mu);
        // The caller gets its own copy, made under the lock, so a later refresh does not touch it.
        if (m.on && m.names) return *m.names;
        generation = m.generation;
    }
    auto names = listUnder(kPrintersKey);
    std::lock_guard lock(m.mu);
    // When a change came during the reading the caller still gets these names, but they are not
    // kept for others.
    if (m.on && m.generation == generation) m.names = names;
    return names;
}

std::optional<std::u16string> findPrinter(std::u16string_view name) { return findIn(listPrinters(), name); }

uint32_t loadPrinter(std::u16string_view name, PrinterRecord& out) {
    PrinterMemory& m = memory();
    // Taken before the name is looked up, so that it covers both the look-up and the reading of
    // the settings. Taken later, a change between the two would go unnoticed and an old record
    // could be kept.
    const uint64_t generation = keptGeneration();
    const auto stored = findPrinter(name);
    if (!stored) return win::ERROR_INVALID_PRINTER_NAME;
    {
        std::lock_guard lock(m.mu);
        if (m.on) {
            auto it = m.records.find(*stored);
            if (it != m.records.end()) {
                out = it->second;
                return ERROR_SUCCESS;
            }
        }
    }
    PrinterRecord r;
    // Any failure to read, for instance because the printer was deleted after it was listed, is
    // reported as an unknown printer name.
    if (readPrinter(*stored, r) != ERROR_SUCCESS) return win::ERROR_INVALID_PRINTER_NAME;
    {
        std::lock_guard lock(m.mu);
        if (m.on && m.generation == generation) m.records[*stored] = r;
    }
    // `out` is written only on the paths that succeed; after an error it still holds what the
    // caller had in it.
    out = std::move(r);
    return ERROR_SUCCESS;
}

// Values are written one after another and the first failure returns at once, so an error can
// leave the key with some new settings and some old ones. The name is used as given, without
// looking for a stored spelling.
uint32_t savePrinter(const PrinterRecord& r) {
    // Drops the kept printers on each way out, failures included, as part of the settings may have
    // changed by then. Being declared before the key, it is destroyed last, after the writes are
    // done.
    struct Forget {
        ~Forget() { forgetPrinters(); }
    } forget;
    Key key;
    uint32_t rc = createKey(kMachine, printerKeyPath(r.name), KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    const std::pair<const char16_t*, const std::u16string*> texts[] = {
        {u"Name", &r.name},
        {u"Share Name", &r.shareName},
        {u"Port", &r.portName},
        {u"Printer Driver", &r.driverName},
        {u"Description", &r.comment},
        {u"Location", &r.location},
        {u"Separator File", &r.sepFile},
        {u"Print Processor", &r.printProcessor},
        {u"Datatype", &r.datatype},
        {u"Parameters", &r.parameters},
    };
    for (const auto& [n, v] : texts)
        if ((rc = writeString(key, n, *v)) != ERROR_SUCCESS) return rc;
    const std::pair<const char16_t*, uint32_t> numbers[] = {
        {u"Attributes", r.attributes}, {u"Priority", r.priority},   {u"Default Priority", r.defaultPriority},
        {u"StartTime", r.startTime},   {u"UntilTime", r.untilTime}, {u"Status", r.status},
        {u"dnsTimeout", r.dnsTimeout}, {u"txTimeout", r.txTimeout},
    };
    for (const auto& [n, v] : numbers)
        if ((rc = writeDword(key, n, v)) != ERROR_SUCCESS) return rc;
    std::vector<uint8_t> sd;
    // A descriptor that is empty or does not convert is replaced by the default one and the save
    // goes on.
    if (sddlToBinary(r.security.empty() ? defaultPrinterSddl() : r.security, sd) != ERROR_SUCCESS)
        (void)sddlToBinary(defaultPrinterSddl(), sd);  // a constant that parses
    if ((rc = writeBinary(key, u"Security", sd)) != ERROR_SUCCESS) return rc;
    // Without a default DevMode the stored one has to go, or loadPrinter would bring it back.
    // ERROR_FILE_NOT_FOUND means there was none, which counts as success: `rc` still holds
    // ERROR_SUCCESS from the write before.
    if (r.defaultDevMode)
        rc = writeBinary(key, u"Default DevMode", r.defaultDevMode->toBytes());
    else if (const uint32_t gone = key.deleteValue(u"Default DevMode"); gone != win::ERROR_FILE_NOT_FOUND)
        rc = gone;
    if (rc != ERROR_SUCCESS) return rc;
    for (const char16_t* sub : {u"PrinterDriverData", u"DsDriver", u"DsSpooler"}) {
        Key s;
        if ((rc = key.createSubKey(sub, KEY_ALL_ACCESS, s)) != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

uint32_t deletePrinterKey(std::u16string_view name) {
    // The tree goes first. If the kept copy were dropped before, a reader could load the printer
    // again in between and keep it. It is dropped on failure too, as part of the tree may be gone.
    const uint32_t rc = deleteTree(kMachine, printerKeyPath(name));
    forgetPrinters();
    return rc;
}

// --- drivers ---------------------------------------------------------------------

std::vector<std::u16string> listDrivers() { return listUnder(driversKey()); }

// Drivers are not kept in memory: each look-up lists their key again, so there is nothing to drop
// after a change.
std::optional<std::u16string> findDriver(std::u16string_view name) { return findUnder(driversKey(), name); }

uint32_t loadDriver(std::u16string_view name, DriverInfo& out) {
    const auto stored = findDriver(name);
    if (!stored) return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    Key key;
    if (openKey(kMachine, join(driversKey(), *stored), KEY_READ, key) != ERROR_SUCCESS)
        return win::ERROR_UNKNOWN_PRINTER_DRIVER;
    DriverInfo d;
    // Missing and empty read alike, as a default-made WStr. The driver, data and configuration
    // file paths are read directly instead and may be empty text.
    auto optText = [&](std::u16string_view n) -> WStr {
        const auto s = readString(key, n);
        return s.empty() ? WStr() : WStr(s);
    };
    d.cVersion = readDword(key, u"Version", 3);
    d.pName = *stored;
    d.pEnvironment = std::u16string(kEnvironment);
    d.pDriverPath = readString(key, u"Driver");
    d.pDataFile = readString(key, u"Data File");
    d.pConfigFile = readString(key, u"Configuration File");
    d.pHelpFile = optText(u"Help File");
    d.pDependentFiles = readMultiString(key, u"Dependent Files");
    d.pMonitorName = optText(u"Monitor");
    d.pDefaultDataType = optText(u"Datatype");
    d.pszzPreviousNames = readMultiString(key, u"Previous Names");
    d.ftDriverDate = readQword(key, u"DriverDate");
    d.dwlDriverVersion = readQword(key, u"DriverVersion");
    d.pszMfgName = optText(u"Manufacturer");
    d.pszOEMUrl = optText(u"OEM URL");
    d.pszHardwareID = optText(u"HardwareID");
    d.pszProvider = optText(u"Provider");
    out = std::move(d);
    return ERROR_SUCCESS;
}

uint32_t saveDriver(const DriverInfo& d) {
    // An existing driver keeps the spelling of its key: saving "laser" over "Laser" writes into
    // "Laser". The name is not stored as a value, since loadDriver takes it from the key.
    const auto existing = findDriver(d.pName.view());
    Key key;
    uint32_t rc = createKey(kMachine, join(driversKey(), existing ? *existing : d.pName.str()), KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    const std::pair<const char16_t*, const WStr*> texts[] = {
        {u"Driver", &d.pDriverPath},   {u"Data File", &d.pDataFile},   {u"Configuration File", &d.pConfigFile},
        {u"Help File", &d.pHelpFile},  {u"Monitor", &d.pMonitorName},  {u"Datatype", &d.pDefaultDataType},
        {u"Manufacturer", &d.pszMfgName}, {u"OEM URL", &d.pszOEMUrl}, {u"HardwareID", &d.pszHardwareID},
        {u"Provider", &d.pszProvider},
    };
    // As with printers, the first failure returns and leaves the values already written in place.
    for (const auto& [n, v] : texts)
        if ((rc = writeString(key, n, v->view())) != ERROR_SUCCESS) return rc;
    if ((rc = writeDword(key, u"Version", d.cVersion)) != ERROR_SUCCESS) return rc;
    if ((rc = writeMultiString(key, u"Dependent Files", d.pDependentFiles)) != ERROR_SUCCESS) return rc;
    if ((rc = writeMultiString(key, u"Previous Names", d.pszzPreviousNames)) != ERROR_SUCCESS) return rc;
    if ((rc = writeQword(key, u"DriverDate", d.ftDriverDate)) != ERROR_SUCCESS) return rc;
    return writeQword(key, u"DriverVersion", d.dwlDriverVersion);
}

uint32_t deleteDriverKey(std::u16string_view name) { return deleteTree(kMachine, join(driversKey(), name)); }

// --- monitors and print processors ------------------------------------------------------

std::vector<MonitorRecord> listMonitors() {
    std::vector<MonitorRecord> out;
    for (const auto& name : listUnder(kMonitorsKey)) {
        Key key;
        if (openKey(kMachine, join(kMonitorsKey, name), KEY_READ, key) != ERROR_SUCCESS) continue;
        // A monitor key without a driver text is passed over. listPrintProcessors differs: it
        // lists a processor even when its driver is empty.
        const auto driver = readString(key, u"Driver");
        if (!driver.empty()) out.push_back({name, driver});
    }
    return out;
}

uint32_t saveMonitor(const MonitorRecord& r) {
    Key key;
    uint32_t rc = createKey(kMachine, join(kMonitorsKey, r.name), KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    // Just this one value is written; whatever else is stored under the monitor's key is left
    // alone.
    return writeString(key, u"Driver", r.driver);
}

uint32_t deleteMonitorKey(std::u16string_view name) { return deleteTree(kMachine, join(kMonitorsKey, name)); }

std::vector<ProcessorRecord> listPrintProcessors() {
    std::vector<ProcessorRecord> out;
    for (const auto& name : listUnder(processorsKey())) {
        Key key;
        if (openKey(kMachine, join(processorsKey(), name), KEY_READ, key) != ERROR_SUCCESS) continue;
        out.push_back({name, readString(key, u"Driver")});
    }
    return out;
}

uint32_t savePrintProcessor(const ProcessorRecord& r) {
    Key key;
    uint32_t rc = createKey(kMachine, join(processorsKey(), r.name), KEY_ALL_ACCESS, key);
    if (rc != ERROR_SUCCESS) return rc;
    return writeString(key, u"Driver", r.driver);
}

uint32_t deletePrintProcessorKey(std::u16string_view name) {
    return deleteTree(kMachine, join(processorsKey(), name));
}

// Read from the store at each call, so a changed setting counts from the next call on. A missing
// setting gives the fallback without a word, while one that is there but unusable is also logged,
// again at each call.
uint32_t spoolerSetting(std::u16string_view name, uint32_t fallback) {
    Key key;
    if (openKey(kMachine, kPrintKey, KEY_READ, key) != ERROR_SUCCESS) return fallback;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.getValue(name, &type, data) != ERROR_SUCCESS) return fallback;
    if (type == REG_DWORD && data.size() >= 4) return platform::bytes::ByteReader(data).u32();
    // Set, but not as a number: said, never taken silently.
    const std::string storedAs =
        type == REG_DWORD ? "REG_DWORD of " + std::to_string(data.size()) + " bytes" : typeName(type);
    eventlog::writeStderrLine(eventlog::kJournalWarning,
                              "spoolerd: HKEY_LOCAL_MACHINE\\" + text::toUtf8(kPrintKey, text::substitute) + "\\" +
                                  text::toUtf8(name, text::substitute) + " is refused: it is " +
                                  storedAsOtherType(storedAs, REG_DWORD) + "; " + std::to_string(fallback) +
                                  " is used");
    return fallback;
}

}  // namespace platform::spooler::daemon
