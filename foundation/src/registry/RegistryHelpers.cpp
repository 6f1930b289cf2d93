/*
 * Reads, writes, creates and deletes registry values and keys, turning failures and exceptions
 * from the platform layer into false, empty, zero or an error code. The public functions mostly
 * pick a Scheme and pass it to shared helpers, which open the key through openWith and convert
 * between stored bytes and text. The scheme decides whether the 64-bit view is tried first, so a
 * value should be read back with the scheme that wrote it. No state is kept between calls; each
 * call opens its own key.
 */
#include "foundation/src/registry/RegistryHelpers.h"

#include <algorithm>
#include <exception>

#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/text/Text.h"

namespace reg = platform::registry;
namespace win = platform::win;

namespace {

// Only TwoView changes how a key is opened. DefaultView and Legacy both take the plain open in
// openWith and differ only in which public functions use them.
enum class Scheme { TwoView, DefaultView, Legacy };

// With TwoView, any failure in the 64-bit view, not just a missing key, leads to a second open
// with the caller's access alone, and the error returned is that of the second open. The choice is
// made per key: once the 64-bit key opens, a value missing from it is not looked for in the other
// view.
uint32_t openWith(Scheme scheme, const RegRoot& root, std::u16string_view subKey, uint32_t access, RegKey& out) {
    if (scheme == Scheme::TwoView) {
        if (reg::openKey(root, subKey, access | reg::KEY_WOW64_64KEY, out) == win::ERROR_SUCCESS) {
            return win::ERROR_SUCCESS;
        }
    }
    return reg::openKey(root, subKey, access, out);
}

// The byte count includes the terminator when one is asked for: "ab" gives 6 bytes, two units and
// a NUL.
std::vector<uint8_t> wideBytes(std::u16string_view text, bool terminate) {
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    platform::bytes::ByteWriter w(bytes);
    w.units(text);
    if (terminate) w.u16(0);
    return bytes;
}

// The UTF-16LE units of the data (an odd last byte is left out).
std::u16string wideUnits(const std::vector<uint8_t>& data) {
    // Halving the size rounds down, so 5 bytes give 2 units.
    std::u16string units;
    (void)platform::bytes::ByteReader(data).units(data.size() / 2, units);
    return units;
}

std::u16string upToTerminator(std::u16string text) {
    size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    return text;
}

// The key is opened, not created, so it must already exist; regCreateKey makes one. KEY_ALL_ACCESS
// is asked for, so the write fails for a caller who is not granted full access to the key.
bool setValue(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
              uint32_t type, const uint8_t* data, uint32_t size) {
    try {
        RegKey key;
        if (openWith(scheme, root, subKey, reg::KEY_ALL_ACCESS, key) != win::ERROR_SUCCESS) return false;
        return key.setValue(name, type, data, size) == win::ERROR_SUCCESS;
    } catch (const std::exception&) {
        return false;
    }
}

bool setDword(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
              uint32_t value) {
    std::vector<uint8_t> bytes;
    platform::bytes::ByteWriter(bytes).u32(value);
    return setValue(scheme, root, subKey, name, reg::REG_DWORD, bytes.data(), 4);
}

// The terminator is stored as part of the value. The readers built on getStringCutLast depend on
// it, as they drop the last stored unit.
bool setString(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
               std::u16string_view value) {
    try {
        std::vector<uint8_t> bytes = wideBytes(value, true);
        return setValue(scheme, root, subKey, name, reg::REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
    } catch (const std::exception&) {
        return false;
    }
}

bool setStringUtf8(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                   std::string_view value) {
    std::u16string wide;
    // Text that cannot be converted is refused before the key is opened, so the old value stays.
    if (!platform::text::toUtf16(value, wide, platform::text::report)) return false;
    return setString(scheme, root, subKey, name, wide);
}

// Reads a whole value; false when the key or value is missing or unreadable.
bool getValue(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
              std::vector<uint8_t>& data, uint32_t* type = nullptr) {
    try {
        RegKey key;
        if (openWith(scheme, root, subKey, reg::KEY_READ, key) != win::ERROR_SUCCESS) return false;
        uint32_t storedType = reg::REG_NONE;
        if (key.getValue(name, &storedType, data) != win::ERROR_SUCCESS) return false;
        if (type) *type = storedType;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Only the size is checked, not the type, so a 4-byte REG_BINARY value also reads as a 32-bit
// number. A missing value, one of another size and a stored zero all give 0; regReadDwordTyped can
// tell a value of the wrong kind apart.
uint64_t getNumber(Scheme scheme, const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                   size_t width) {
    std::vector<uint8_t> data;
    if (!getValue(scheme, root, subKey, name, data) || data.size() != width) return 0;
    platform::bytes::ByteReader r(data);
    return width == 8 ? r.u64() : r.u32();
}

// The stored text with its last unit overwritten by the terminator.
std::u16string getStringCutLast(Scheme scheme, const RegRoot& root, std::u16string_view subKey,
                                std::u16string_view name) {
    try {
        std::vector<uint8_t> data;
        if (!getValue(scheme, root, subKey, name, data)) return {};
        std::u16string units = wideUnits(data);
        if (units.empty()) return {};
        // The last unit goes whatever it is: "abc" stored with its NUL gives "abc", stored without
        // it gives "ab". Anything after an earlier NUL is cut off as well.
        units.pop_back();
        return upToTerminator(std::move(units));
    } catch (const std::exception&) {
        return {};
    }
}

std::string toUtf8OrEmpty(const std::u16string& text) {
    std::string out;
    (void)platform::text::toUtf8(text, out, platform::text::report);
    return out;
}

// These kinds hold UTF-16 units and need converting; the data of other kinds is handled as raw
// bytes or numbers.
bool isTextType(uint32_t type) {
    return type == reg::REG_SZ || type == reg::REG_EXPAND_SZ || type == reg::REG_MULTI_SZ;
}

// Splits at every terminator; a closing terminator gives a trailing empty
// entry, a last piece without terminator is an entry of its own.
template <typename Str>
std::vector<Str> splitAtTerminators(const Str& data) {
    // "a", NUL, "b", NUL, NUL gives "a", "b" and an empty entry: the search resumes at 2 and then
    // at 4, where the last NUL closes an empty piece. Empty data gives no entries.
    std::vector<Str> entries;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find(typename Str::value_type(0), start);
        if (end == Str::npos) {
            entries.push_back(data.substr(start));
            break;
        }
        entries.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The narrow form of a value as the narrow platform call gives it: text
// kinds converted from UTF-16, any other kind as its bytes.
bool getNarrowData(const RegRoot& root, std::u16string_view subKey, std::string_view name, std::string& out) {
    std::u16string wideName;
    if (!platform::text::toUtf16(name, wideName, platform::text::report)) return false;
    std::vector<uint8_t> data;
    uint32_t type = reg::REG_NONE;
    if (!getValue(Scheme::TwoView, root, subKey, wideName, data, &type)) return false;
    if (!isTextType(type)) {
        out.assign(data.begin(), data.end());
        return true;
    }
    std::u16string units = wideUnits(data);
    std::string narrow;
    size_t start = 0;
    // Converted piece by piece so that the terminators stay where they are.
    while (start <= units.size()) {
        size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) end = units.size();
        std::string piece;
        if (!platform::text::toUtf8(std::u16string_view(units).substr(start, end - start), piece,
                                    platform::text::report))
            return false;
        narrow += piece;
        if (end == units.size()) break;
        narrow.push_back('\0');
        start = end + 1;
    }
    out = std::move(narrow);
    return true;
}

// True for an empty path and for a backslash that leads, trails or is doubled. In "A\" the second
// element starts at 2, which is also the end of the path, so it is empty; "A\B" passes.
// regDeleteKeyTree uses this as its guard, since an empty path would stand for the root itself.
bool hasEmptyElement(std::u16string_view path) {
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        size_t stop = end == std::u16string_view::npos ? path.size() : end;
        if (stop == start) return true;
        if (end == std::u16string_view::npos) return false;
        start = end + 1;
    }
}

}  // namespace

bool regWriteDword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, uint32_t value) {
    return setDword(Scheme::TwoView, root, subKey, name, value);
}

bool regWriteQword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, uint64_t value) {
    std::vector<uint8_t> bytes;
    platform::bytes::ByteWriter(bytes).u64(value);
    return setValue(Scheme::TwoView, root, subKey, name, reg::REG_QWORD, bytes.data(), 8);
}

bool regWriteString(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                    std::u16string_view value) {
    return setString(Scheme::TwoView, root, subKey, name, value);
}

bool regWriteStringUtf8(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                        std::string_view value) {
    return setStringUtf8(Scheme::TwoView, root, subKey, name, value);
}

bool regWriteBinary(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, const void* data,
                    uint32_t size) {
    // A null pointer is accepted only with size 0, which stores an empty value.
    if (!data && size != 0) return false;
    return setValue(Scheme::TwoView, root, subKey, name, reg::REG_BINARY, static_cast<const uint8_t*>(data), size);
}

bool regWriteStringAnsi(const RegRoot& root, std::u16string_view subKey, std::string_view name,
                        std::string_view value) {
    std::u16string wideName;
    std::u16string wideValue;
    // Name and value are both converted before the key is opened, so a bad one leaves the registry
    // untouched.
    if (!platform::text::toUtf16(name, wideName, platform::text::report) ||
        !platform::text::toUtf16(value, wideValue, platform::text::report))
        return false;
    return setString(Scheme::DefaultView, root, subKey, wideName, wideValue);
}

// The Legacy functions never ask for the 64-bit view. On 64-bit Windows a 32-bit process can
// therefore reach a different key than regWriteDword does with the same path.
bool regWriteDwordLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                         uint32_t value) {
    return setDword(Scheme::Legacy, root, subKey, name, value);
}

bool regWriteStringLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                          std::u16string_view value) {
    return setString(Scheme::Legacy, root, subKey, name, value);
}

bool regWriteStringUtf8Legacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                              std::string_view value) {
    return setStringUtf8(Scheme::Legacy, root, subKey, name, value);
}

uint32_t regReadDword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return static_cast<uint32_t>(getNumber(Scheme::TwoView, root, subKey, name, 4));
}

// Returns 0 both for a missing value and for a stored zero, with wrongType empty in either case. A
// non-empty wrongType means a value exists but is not a 4-byte REG_DWORD; a REG_SZ holding "12"
// gives REG_SZ "12", quotes included.
uint32_t regReadDwordTyped(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                           std::string& wrongType) {
    wrongType.clear();
    std::vector<uint8_t> data;
    uint32_t type = reg::REG_NONE;
    if (!getValue(Scheme::TwoView, root, subKey, name, data, &type)) return 0;
    if (type == reg::REG_DWORD && data.size() == 4) return platform::bytes::ByteReader(data).u32();
    switch (type) {
        case reg::REG_SZ: wrongType = "REG_SZ"; break;
        case reg::REG_EXPAND_SZ: wrongType = "REG_EXPAND_SZ"; break;
        case reg::REG_MULTI_SZ: wrongType = "REG_MULTI_SZ"; break;
        case reg::REG_BINARY: wrongType = "REG_BINARY"; break;
        case reg::REG_QWORD: wrongType = "REG_QWORD"; break;
        case reg::REG_DWORD: wrongType = "REG_DWORD of " + std::to_string(data.size()) + " bytes"; break;
        default: wrongType = "type " + std::to_string(type); break;
    }
    if (isTextType(type)) {
        std::string text;
        try {
            text = toUtf8OrEmpty(upToTerminator(wideUnits(data)));
        } catch (const std::exception&) {
            // Shown without its text.
        }
        // Keeps the description short: a text of 70 bytes becomes its first 64 followed by "...".
        if (text.size() > 64) text = text.substr(0, 64) + "...";
        // Control characters become '?' so that the description stays on one line. The cast
        // matters where char is signed: the bytes of multi-byte UTF-8 characters would otherwise
        // be negative and be replaced too.
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        wrongType += " \"" + text + "\"";
    }
    return 0;
}

uint64_t regReadQword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return getNumber(Scheme::TwoView, root, subKey, name, 8);
}

std::u16string regReadString(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return getStringCutLast(Scheme::TwoView, root, subKey, name);
}

// Unlike regReadString this accepts only REG_SZ and REG_EXPAND_SZ, and names another type in
// wrongType. An empty result with wrongType empty means a missing value or an empty text.
std::u16string regReadStringTyped(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                                  std::string& wrongType) {
    wrongType.clear();
    std::vector<uint8_t> data;
    uint32_t type = reg::REG_NONE;
    if (!getValue(Scheme::TwoView, root, subKey, name, data, &type)) return {};
    if (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ) {
        std::u16string units = wideUnits(data);
        if (units.empty()) return {};
        units.pop_back();  // as regReadString
        return upToTerminator(std::move(units));
    }
    switch (type) {
        case reg::REG_MULTI_SZ: wrongType = "REG_MULTI_SZ"; break;
        case reg::REG_BINARY: wrongType = "REG_BINARY"; break;
        case reg::REG_QWORD: wrongType = "REG_QWORD"; break;
        case reg::REG_DWORD: wrongType = "REG_DWORD"; break;
        default: wrongType = "type " + std::to_string(type); break;
    }
    return {};
}

std::string regReadStringUtf8(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return toUtf8OrEmpty(regReadString(root, subKey, name));
}

// Does not drop the last unit as regReadString does, so a text stored without a terminator comes
// back whole.
std::u16string regReadStringDefaultView(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    try {
        std::vector<uint8_t> data;
        if (!getValue(Scheme::DefaultView, root, subKey, name, data)) return {};
        return upToTerminator(wideUnits(data));
    } catch (const std::exception&) {
        return {};
    }
}

// The stored type is not checked. A value holding just one NUL gives one empty entry, whereas a
// missing value gives no entries, so callers should expect empty strings in the result.
std::vector<std::u16string> regReadMultiString(const RegRoot& root, std::u16string_view subKey,
                                               std::u16string_view name) {
    try {
        std::vector<uint8_t> data;
        if (!getValue(Scheme::TwoView, root, subKey, name, data)) return {};
        return splitAtTerminators(wideUnits(data));
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> regReadMultiStringAnsi(const RegRoot& root, std::u16string_view subKey,
                                                std::string_view name) {
    try {
        std::string data;
        // For a kind other than text the data is the raw bytes, and those are then split at zero
        // bytes too.
        if (!getNarrowData(root, subKey, name, data)) return {};
        return splitAtTerminators(data);
    } catch (const std::exception&) {
        return {};
    }
}

// Copies the value only if it fits whole. A 10-byte value with an 8-byte buffer returns false with
// *neededSize 10; a missing value returns false with 0. On success *neededSize is left alone, so
// it does not tell how many bytes were copied. A null buffer or size 0 serves as a size query and
// returns false.
bool regReadBinary(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, void* buffer,
                   uint32_t bufferSize, uint32_t* neededSize) {
    uint32_t needed = 0;
    bool read = false;
    try {
        std::vector<uint8_t> data;
        if (getValue(Scheme::TwoView, root, subKey, name, data)) {
            if (buffer == nullptr || bufferSize == 0 || data.size() > bufferSize) {
                needed = static_cast<uint32_t>(data.size());
            } else {
                std::copy(data.begin(), data.end(), static_cast<uint8_t*>(buffer));
                read = true;
            }
        }
    } catch (const std::exception&) {
        // An exception is reported like a missing value, with nothing needed and nothing read.
        needed = 0;
        read = false;
    }
    if (!read && neededSize) *neededSize = needed;
    return read;
}

uint32_t regReadDwordLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return static_cast<uint32_t>(getNumber(Scheme::Legacy, root, subKey, name, 4));
}

std::u16string regReadStringLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return getStringCutLast(Scheme::Legacy, root, subKey, name);
}

std::string regReadStringUtf8Legacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    return toUtf8OrEmpty(regReadStringLegacy(root, subKey, name));
}

// Text kinds are converted to UTF-8 and end at the first NUL. The bytes of other kinds are
// returned unconverted, up to the first zero byte. Only the default view is consulted.
std::string regReadStringAnsi(const RegRoot& root, std::string_view subKey, std::string_view name) {
    try {
        std::u16string wideName, wideSubKey;
        if (!platform::text::toUtf16(name, wideName, platform::text::report) ||
            !platform::text::toUtf16(subKey, wideSubKey, platform::text::report))
            return {};
        std::vector<uint8_t> data;
        uint32_t type = reg::REG_NONE;
        if (!getValue(Scheme::DefaultView, root, wideSubKey, wideName, data, &type)) return {};
        if (isTextType(type)) return toUtf8OrEmpty(upToTerminator(wideUnits(data)));
        std::string bytes(data.begin(), data.end());
        size_t end = bytes.find('\0');
        if (end != std::string::npos) bytes.resize(end);
        return bytes;
    } catch (const std::exception&) {
        return {};
    }
}

uint32_t regOpenKey(const RegRoot& root, std::u16string_view subKey, uint32_t access, RegKey& out) {
    try {
        return openWith(Scheme::TwoView, root, subKey, access, out);
    } catch (const std::bad_alloc&) {
        return win::ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        return win::ERROR_CANTOPEN;
    }
}

// Any failure in the 64-bit view leads to a second attempt with the caller's access alone, so the
// key may end up in the process's default view. The error returned is that of the second attempt.
uint32_t regCreateKey(const RegRoot& root, std::u16string_view subKey, uint32_t access, RegKey& out) {
    try {
        if (reg::createKey(root, subKey, access | reg::KEY_WOW64_64KEY, out) == win::ERROR_SUCCESS) {
            return win::ERROR_SUCCESS;
        }
        return reg::createKey(root, subKey, access, out);
    } catch (const std::bad_alloc&) {
        return win::ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        return win::ERROR_CANTWRITE;
    }
}

// KEY_SET_VALUE is all the access that deleting a value needs. The value is removed only from the
// view in which the key opened first.
bool regDeleteValue(const RegRoot& root, std::u16string_view subKey, std::u16string_view name) {
    try {
        RegKey key;
        if (openWith(Scheme::TwoView, root, subKey, reg::KEY_SET_VALUE, key) != win::ERROR_SUCCESS) return false;
        return key.deleteValue(name) == win::ERROR_SUCCESS;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t regDeleteKey(const RegRoot& root, std::u16string_view subKey) {
    try {
        return reg::deleteKey(root, subKey);
    } catch (const std::bad_alloc&) {
        return win::ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        return win::ERROR_CANTWRITE;
    }
}

// Windows does not delete a key that still has sub-keys, so a refused path gets its first child
// pushed on top and is tried again once that child is gone. For "A" holding "B": A is refused,
// "A\B" is pushed and deleted, then A is deleted. A tree that does not exist counts as success. On
// false, part of the tree may already be gone.
bool regDeleteKeyTree(const RegRoot& root, std::u16string_view subKey) {
    if (hasEmptyElement(subKey)) return false;
    try {
        // Depth-first with an explicit stack of paths, so neither the path
        // length nor the depth of the tree is bounded by a buffer or the stack.
        std::vector<std::u16string> pending{std::u16string(subKey)};
        std::u16string lastGone;
        while (!pending.empty()) {
            // `path` refers to the top of the stack, so it must not be used after a pop or a push.
            // That is why lastGone and childPath are copied from it beforehand.
            const std::u16string& path = pending.back();
            if (reg::deleteKey(root, path) == win::ERROR_SUCCESS) {
                pending.pop_back();
                continue;
            }
            RegKey key;
            uint32_t rc = openWith(Scheme::TwoView, root, path, reg::KEY_READ, key);
            if (rc != win::ERROR_SUCCESS) {
                // Not found means the goal is already reached for this path; another error, such
                // as denied access, ends the whole deletion.
                if (rc != win::ERROR_FILE_NOT_FOUND) return false;
                lastGone = path;  // already gone
                pending.pop_back();
                continue;
            }
            std::u16string child;
            // Index 0 is enough each time: the child found is removed before this key is looked at
            // again, which moves the next one to the front.
            if (key.enumKey(0, child) != win::ERROR_SUCCESS || child.empty()) {
                // No sub-key left and still not deletable.
                return false;
            }
            std::u16string childPath = path;
            childPath.push_back(u'\\');
            childPath += child;
            key.close();
            // A sub-key that is listed but cannot be opened would be met forever.
            if (childPath == lastGone) return false;
            pending.push_back(std::move(childPath));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool regDeleteMachineKeyTree(std::u16string_view subKey) {
    return regDeleteKeyTree(HKEY_LOCAL_MACHINE, subKey);
}

// Tells whether the name can serve as a single path element. A backslash would make it two
// elements, and a NUL would end it early in calls that take terminated strings.
bool regIsKeyNameElement(std::u16string_view name) {
    return !name.empty() && name.size() <= reg::kMaxKeyNameChars && name.find(u'\\') == std::u16string_view::npos &&
           name.find(u'\0') == std::u16string_view::npos;
}
