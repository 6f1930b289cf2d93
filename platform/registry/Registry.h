#pragma once
// The registry store: the stand-in for the Windows registry.
//
// HKLM lives in <root>/registry/machine.db, the hive of each user in
// <root>/registry/users/<uid>/hive.db (SQLite, WAL; see Store.h for who may
// touch which file). Key and value names are
// case-insensitive and keep their case. Values are raw bytes with a Windows
// value type. Every call returns a Windows result code (platform/WinError.h).
// Both registry views are the same tree here: KEY_WOW64_64KEY and
// KEY_WOW64_32KEY are accepted and ignored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinError.h"

namespace platform::registry {

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Access rights.
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_NOTIFY = 0x0010;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t DELETE_ACCESS = 0x00010000;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Change filters for Key::waitForChange.
constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Limits kept from Windows.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// A predefined root. CurrentUser resolves, at the time of each call, to the
// calling thread's user (see setThreadUser) or else the process's effective uid.
struct Root {
    enum class Kind { LocalMachine, CurrentUser, User };
    Kind kind = Kind::LocalMachine;
    uint32_t uid = 0;  // for Kind::User

    static Root localMachine() { return {Kind::LocalMachine, 0}; }
    static Root currentUser() { return {Kind::CurrentUser, 0}; }
    static Root user(uint32_t uid) { return {Kind::User, uid}; }
};
inline const Root HKEY_LOCAL_MACHINE = Root::localMachine();
inline const Root HKEY_CURRENT_USER = Root::currentUser();

// The user whose hive HKEY_CURRENT_USER means on this thread (impersonation).
// nullopt returns to the process's effective uid.
void setThreadUser(std::optional<uint32_t> uid);
uint32_t currentUserUid();

struct KeyInfo {
    uint32_t subKeys = 0;
    uint32_t maxSubKeyLen = 0;     // in UTF-16 units, without terminator
    uint32_t values = 0;
    uint32_t maxValueNameLen = 0;  // in UTF-16 units, without terminator
    uint32_t maxValueLen = 0;      // in bytes
    int64_t lastWriteTime = 0;     // FILETIME (100 ns since 1601-01-01)
};

class Key {
public:
    Key();
    ~Key();
    Key(Key&&) noexcept;
    Key& operator=(Key&&) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool isOpen() const;
    void close();
    // The key's full path below its root, as stored (case kept).
    std::u16string path() const;
    Root root() const;

    // Two-call size protocol: with data == nullptr only *size is set and the
    // result is ERROR_SUCCESS; with a buffer smaller than the value (*size
    // bytes): ERROR_MORE_DATA and *size set to the needed size; otherwise the
    // data is copied and *size set to its size. type may be nullptr; size may
    // be nullptr only when data is. No terminator is added to string values.
    // Missing value: ERROR_FILE_NOT_FOUND. Needs KEY_QUERY_VALUE.
    [[nodiscard]] uint32_t queryValue(std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const;
    // Reads a whole value.
    [[nodiscard]] uint32_t getValue(std::u16string_view name, uint32_t* type, std::vector<uint8_t>& data) const;
    // Stores a value (creating or replacing it; an existing value keeps the
    // case of its name). An empty name is the key's default value. Needs
    // KEY_SET_VALUE.
    [[nodiscard]] uint32_t setValue(std::u16string_view name, uint32_t type, const uint8_t* data, uint32_t size);
    // Needs KEY_SET_VALUE. Missing value: ERROR_FILE_NOT_FOUND.
    [[nodiscard]] uint32_t deleteValue(std::u16string_view name);

    // Enumeration by index in a stable order (names compared case-insensitively);
    // ERROR_NO_MORE_ITEMS past the end. Deleting entry i shifts the later ones
    // down by one. enumKey needs KEY_ENUMERATE_SUB_KEYS, enumValue and
    // queryInfo KEY_QUERY_VALUE.
    [[nodiscard]] uint32_t enumKey(uint32_t index, std::u16string& name) const;
    [[nodiscard]] uint32_t enumValue(uint32_t index, std::u16string& name, uint32_t* type = nullptr,
                                     std::vector<uint8_t>* data = nullptr) const;
    [[nodiscard]] uint32_t queryInfo(KeyInfo& info) const;

    // Opens or creates a sub-key relative to this key (an empty path opens the
    // key itself again). Creating needs KEY_CREATE_SUB_KEY on this handle.
    [[nodiscard]] uint32_t openSubKey(std::u16string_view subKey, uint32_t access, Key& out) const;
    [[nodiscard]] uint32_t createSubKey(std::u16string_view subKey, uint32_t access, Key& out,
                                        bool* created = nullptr) const;

    // Blocks until the key (and, with watchSubtree, any key below it) changes
    // in a way the filter selects, from this or any other process; returns
    // ERROR_SUCCESS, WAIT_TIMEOUT when `timeout` passes first (a negative
    // timeout waits without limit), ERROR_KEY_DELETED when the key is
    // deleted, or ERROR_OPERATION_ABORTED once `cancelFd` (when not -1, e.g.
    // platform::sync::Event::fd()) is readable. REG_NOTIFY_CHANGE_NAME:
    // sub-keys added or deleted; REG_NOTIFY_CHANGE_LAST_SET: values set or
    // deleted. Like an armed notification, the handle remembers what it has
    // seen: changes made after armChangeWait or after the previous
    // waitForChange returned (same watchSubtree and filter) are reported even
    // when they happened between the calls; otherwise the call arms itself.
    // The wait sleeps until a file of the store is written (inotify), so an
    // idle registry costs the waiter nothing; the handle keeps that watch
    // (one inotify instance) from its first wait until it is closed. One
    // thread at a time per handle. Needs KEY_NOTIFY.
    [[nodiscard]] uint32_t waitForChange(bool watchSubtree, uint32_t filter, std::chrono::milliseconds timeout,
                                         int cancelFd = -1) const;
    // Arms the change wait now (what RegNotifyChangeKeyValue does): a later
    // waitForChange with the same arguments reports changes made since.
    [[nodiscard]] uint32_t armChangeWait(bool watchSubtree, uint32_t filter) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend uint32_t openKey(Root, std::u16string_view, uint32_t, Key&);
    friend uint32_t createKey(Root, std::u16string_view, uint32_t, Key&, bool*);
    friend uint32_t restoreKeyFromHive(const Key&, const std::string&);
};

// Opens an existing key ("SOFTWARE\Quorvel\Queues"; an empty path opens the root;
// empty path elements, as from a leading or trailing backslash, are skipped;
// an element longer than 255 characters: ERROR_INVALID_PARAMETER).
// Missing: ERROR_FILE_NOT_FOUND. A corrupt or unreadable store: ERROR_BADDB or
// ERROR_CANTOPEN, with lastErrorText() naming the file.
[[nodiscard]] uint32_t openKey(Root root, std::u16string_view subKey, uint32_t access, Key& out);
// Opens or creates the key and every missing parent.
[[nodiscard]] uint32_t createKey(Root root, std::u16string_view subKey, uint32_t access, Key& out,
                                 bool* created = nullptr);
// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some).
[[nodiscard]] uint32_t deleteKey(Root root, std::u16string_view subKey);
// Deletes a key and everything below it; ERROR_FILE_NOT_FOUND when missing.
// An empty path empties the root (its values and sub-keys).
[[nodiscard]] uint32_t deleteTree(Root root, std::u16string_view subKey);
// Renames the last key of `subKey` to `newName` under the same parent, with
// everything below it (RegRenameKey); a change of case alone is a rename.
// ERROR_ALREADY_EXISTS when another key has that name.
[[nodiscard]] uint32_t renameKey(Root root, std::u16string_view subKey, std::u16string_view newName);

// A readable description of the last failure on this thread (names the file).
std::string lastErrorText();

// Replaces the contents of a key (its values and sub-keys) with those of a
// registry hive file: the RegRestoreKey stand-in, read with libhivex, all or
// nothing. The handle needs KEY_SET_VALUE and KEY_CREATE_SUB_KEY. Missing
// file: ERROR_FILE_NOT_FOUND; a file that is no hive or breaks the limits
// (names, depth, size): ERROR_REGISTRY_CORRUPT, with lastErrorText().
[[nodiscard]] uint32_t restoreKeyFromHive(const Key& key, const std::string& hiveFile);

// Text form for admins and test fixtures: the ".reg" layout
// ("Windows Registry Editor Version 5.00", [HKEY_LOCAL_MACHINE\...],
// [-KEY] deletes a tree, "name"="text" with \\ and \" escapes, @ for the
// default value, "n"=dword:0000002a, hex:, hex(2):, hex(7):, hex(b): and any
// hex(N):, "name"=- deletes a value). UTF-8, or UTF-16LE with its BOM.
// The whole text is checked before anything changes; the changes to one
// database are applied in one transaction (a text touching HKLM and HKCU
// changes one database after the other, in the order they first appear). Failure: ERROR_INVALID_DATA with
// lastErrorText() naming the line, or the store's error.
[[nodiscard]] uint32_t importRegText(std::string_view text);
// Exports the key and everything below it (UTF-8, sections in enumeration
// order). The root is written HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER
// (HKEY_USERS\<uid> for Root::user of another user). Strings that would not
// survive the quoted form (no terminator, embedded NUL, line breaks) are
// written as hex(1):.
[[nodiscard]] uint32_t exportRegText(Root root, std::u16string_view subKey, std::string& out);

// Splits "HKLM\SOFTWARE\X" (also HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER,
// HKEY_USERS\<uid>; prefixes case-insensitive) into root and sub-key.
[[nodiscard]] bool parseRootedPath(std::u16string_view text, Root& root, std::u16string& subKey);
// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER" or "HKEY_USERS\<uid>".
std::u16string rootName(Root root);

}  // namespace platform::registry
