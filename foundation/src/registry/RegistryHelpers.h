#pragma once
// Registry value helpers: every registry access of the programs goes through
// these free functions. Each call opens its key, does one thing and closes the
// key again.
//
// On failure: nothing throws; failures show only in the results.
//
// Opening schemes:
//  - two-view: open with the 64-bit view flag first, then without it;
//  - default view: one open without a view flag;
//  - legacy: one open without access mask or view flag.
// Writers never create keys: writing into a missing key fails.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

using RegRoot = platform::registry::Root;
using RegKey = platform::registry::Key;
using platform::registry::HKEY_CURRENT_USER;
using platform::registry::HKEY_LOCAL_MACHINE;

// --- Writers: true when the value was stored --------------------------------
bool regWriteDword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, uint32_t value);
bool regWriteQword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, uint64_t value);
// Stores the text and one terminator: (length + 1) x 2 bytes, REG_SZ.
bool regWriteString(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                    std::u16string_view value);
// The UTF-8 text converted to UTF-16, then as regWriteString. Malformed UTF-8
// stores nothing and gives false.
bool regWriteStringUtf8(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                        std::string_view value);
bool regWriteBinary(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, const void* data,
                    uint32_t size);
// Narrow (active code page, UTF-8 here) value name and value, default view.
// Like the narrow platform call, the text is kept as a wide REG_SZ.
bool regWriteStringAnsi(const RegRoot& root, std::u16string_view subKey, std::string_view name,
                        std::string_view value);
bool regWriteDwordLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                         uint32_t value);
bool regWriteStringLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                          std::u16string_view value);
bool regWriteStringUtf8Legacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                              std::string_view value);

// --- Readers: the value, or the fixed default when it cannot be read --------
// Exactly 4 (8) stored bytes of any kind; anything else reads as 0.
uint32_t regReadDword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// regReadDword that tells a value stored as another type (or size) from a
// missing one: `wrongType` is then the stored value in words (its type and,
// for a text, the text); it reads as 0.
uint32_t regReadDwordTyped(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                           std::string& wrongType);
uint64_t regReadQword(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// The stored units with the last one replaced by the terminator, up to the
// first 0 unit: a value stored without terminator loses its last character.
std::u16string regReadString(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// regReadString that refuses a value stored as anything but a text:
// `wrongType` is then its type in words, and it reads as "".
std::u16string regReadStringTyped(const RegRoot& root, std::u16string_view subKey, std::u16string_view name,
                                  std::string& wrongType);
// regReadString converted to UTF-8 (an unconvertible text reads as empty).
std::string regReadStringUtf8(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// The stored units up to the first 0 unit or the end of the data; default view.
std::u16string regReadStringDefaultView(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// One entry per terminated piece, in order; the closing terminator of the
// value gives one trailing empty entry ("a","b" -> "a", "b", "").
std::vector<std::u16string> regReadMultiString(const RegRoot& root, std::u16string_view subKey,
                                               std::u16string_view name);
std::vector<std::string> regReadMultiStringAnsi(const RegRoot& root, std::u16string_view subKey,
                                                std::string_view name);
// Binary data into the caller's buffer. true: read (neededSize untouched).
// false: neededSize is the value's size when the buffer was too small (a
// buffer size of 0 only asks for it), else 0.
bool regReadBinary(const RegRoot& root, std::u16string_view subKey, std::u16string_view name, void* buffer,
                   uint32_t bufferSize, uint32_t* neededSize);
uint32_t regReadDwordLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
std::u16string regReadStringLegacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
std::string regReadStringUtf8Legacy(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// Narrow sub-key, value name and result; default view.
std::string regReadStringAnsi(const RegRoot& root, std::string_view subKey, std::string_view name);

// --- Keys -------------------------------------------------------------------
// Two-view open; the platform result code (0 on success). The caller closes.
uint32_t regOpenKey(const RegRoot& root, std::u16string_view subKey, uint32_t access, RegKey& out);
// Creates or opens the key (and its missing parents), two-view.
uint32_t regCreateKey(const RegRoot& root, std::u16string_view subKey, uint32_t access, RegKey& out);
bool regDeleteValue(const RegRoot& root, std::u16string_view subKey, std::u16string_view name);
// Deletes a key without sub-keys (default view); the platform result code.
uint32_t regDeleteKey(const RegRoot& root, std::u16string_view subKey);
// Deletes the key with all its sub-keys; true when the key is gone, also when
// it did not exist. The path has no length bound. A path with an empty element
// (empty, leading, trailing or doubled backslash) would name a different key
// than meant and is refused with false.
bool regDeleteKeyTree(const RegRoot& root, std::u16string_view subKey);
// regDeleteKeyTree for HKEY_LOCAL_MACHINE; the path is used whole, never cut.
bool regDeleteMachineKeyTree(std::u16string_view subKey);

// True when `name` can be used as one key name inside a composed path: not
// empty, at most 255 units, no backslash and no 0 unit.
bool regIsKeyNameElement(std::u16string_view name);
