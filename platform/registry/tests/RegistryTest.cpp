/*
 * Exercises the registry library in process: handles and their rights, value sizes, name matching,
 * enumeration, deletion, renaming, per-user hives, damaged stores and concurrent writers. Apart
 * from the path parser test, a test sets up a temporary root before it touches the store, then
 * creates keys and reads them back through handles. The hive behind HKEY_CURRENT_USER follows a
 * per-thread user override, so tests that set one clear it at the end, or later tests would use
 * the wrong hive. Setup is partly done in forked children, which keeps this process free of
 * connections to files that are then moved or replaced.
 */
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "platform/registry/tests/Helpers.h"
#include "testing/TempRoot.h"

using namespace platform::registry;
using namespace platform::win;
using namespace regtest;
namespace fs = std::filesystem;

// The size argument works both ways: on entry the room in the buffer, on return the length of the
// value. The cases run around the exact length of 10, where 9 must fail and 10 must do.
TEST(Registry, SizeProtocol) {
    quorvel::testing::TempRoot root;
    Key key;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    const std::vector<uint8_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(key.setValue(u"Ten", REG_BINARY, ten.data(), 10), ERROR_SUCCESS);
    ASSERT_EQ(key.setValue(u"Empty", REG_SZ, nullptr, 0), ERROR_SUCCESS);

    uint32_t type = 0, size = 0;
    // No buffer but a size pointer is the question for the length, and succeeds although nothing
    // is copied.
    EXPECT_EQ(key.queryValue(u"Ten", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_BINARY);

    struct Case {
        uint32_t bufSize;
        uint32_t result;
    };
    for (const Case c : {Case{0, ERROR_MORE_DATA}, Case{4, ERROR_MORE_DATA}, Case{9, ERROR_MORE_DATA},
                         Case{10, ERROR_SUCCESS}, Case{32, ERROR_SUCCESS}}) {
        // Larger than the size passed in, and filled with a marker, so that a write past the
        // value's end lands in memory the test can inspect.
        std::vector<uint8_t> buf(32, 0xEE);
        type = 0;
        size = c.bufSize;
        EXPECT_EQ(key.queryValue(u"Ten", &type, buf.data(), &size), c.result) << c.bufSize;
        // Checked for the failing sizes as well: a caller told ERROR_MORE_DATA relies on this
        // number to allocate and try again.
        EXPECT_EQ(size, 10u) << c.bufSize;
        EXPECT_EQ(type, REG_BINARY) << c.bufSize;
        if (c.result == ERROR_SUCCESS) {
            EXPECT_TRUE(std::equal(ten.begin(), ten.end(), buf.begin()));
            EXPECT_EQ(buf[10], 0xEE);  // nothing written past the value
        }
    }
    // A zero-size buffer for an empty value is enough.
    uint8_t one = 0;
    size = 0;
    EXPECT_EQ(key.queryValue(u"Empty", &type, &one, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    size = 4;
    EXPECT_EQ(key.queryValue(u"Missing", &type, &one, &size), ERROR_FILE_NOT_FOUND);
    // A buffer without a size is refused, since its capacity is unknown. With neither, as in the
    // next line, the call just tells whether the value exists.
    EXPECT_EQ(key.queryValue(u"Ten", &type, &one, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.queryValue(u"Ten", nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

// Names match without regard to case, also outside ASCII, and the spelling used at creation is the
// one that is reported afterwards.
TEST(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
    quorvel::testing::TempRoot root;
    Key key;
    bool created = false;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Software\\MixedCase\\\u00c4rger", KEY_ALL_ACCESS, key, &created),
              ERROR_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\mixedcase\\\u00e4RGER", KEY_ALL_ACCESS, key, &created),
              ERROR_SUCCESS);
    EXPECT_FALSE(created);
    // The second createKey asked for another spelling, yet the handle reports the stored one, for
    // each element of the path.
    EXPECT_EQ(key.path(), u"Software\\MixedCase\\\u00c4rger");
    // Empty path elements (leading, trailing, doubled backslashes) are skipped.
    Key again;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"\\software\\\\MIXEDCASE\\", KEY_READ, again), ERROR_SUCCESS);
    EXPECT_EQ(again.path(), u"Software\\MixedCase");
    std::u16string name;
    ASSERT_EQ(again.enumKey(0, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"\u00c4rger");

    // Two writes under names that differ in case must leave a single value: the first spelling
    // with the second number, and nothing at index 1.
    ASSERT_EQ(setDword(key, u"ValueName", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"VALUENAME", 2), ERROR_SUCCESS);  // replaces, keeps the first spelling
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(key.enumValue(0, name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(name, u"ValueName");
    EXPECT_EQ(data, dwordBytes(2));
    EXPECT_EQ(key.enumValue(1, name), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(key.getValue(u"valuename", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, dwordBytes(2));

    // Pins the limit for one key name from both sides: 256 characters are refused, 255 accepted.
    Key longName;
    EXPECT_EQ(createKey(HKEY_LOCAL_MACHINE, std::u16string(256, u'x'), KEY_ALL_ACCESS, longName),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(createKey(HKEY_LOCAL_MACHINE, std::u16string(255, u'x'), KEY_ALL_ACCESS, longName), ERROR_SUCCESS);
}

// An index is a position in the present sorted list and not a lasting identity, so a deletion
// moves later entries down by one.
TEST(Registry, EnumerationIsSortedAndShiftsAfterDeletion) {
    quorvel::testing::TempRoot root;
    Key parent;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Ports", KEY_ALL_ACCESS, parent), ERROR_SUCCESS);
    // Inserted out of order and in mixed case. By character codes the result would be C, D, a, b;
    // the expected a, b, C, D shows an order that ignores case.
    for (const char16_t* n : {u"b", u"C", u"a", u"D"}) {
        Key k;
        ASSERT_EQ(parent.createSubKey(n, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
        // Gives the values the same names as the sub-keys; the two lists are kept apart and are
        // checked one after the other.
        ASSERT_EQ(setDword(parent, n, 7), ERROR_SUCCESS);
    }
    EXPECT_EQ(subKeyNames(parent), (std::vector<std::u16string>{u"a", u"b", u"C", u"D"}));
    EXPECT_EQ(valueNames(parent), (std::vector<std::u16string>{u"a", u"b", u"C", u"D"}));

    ASSERT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"Ports\\B"), ERROR_SUCCESS);
    ASSERT_EQ(parent.deleteValue(u"B"), ERROR_SUCCESS);
    std::u16string name;
    // Without b the list is a, C, D, so index 1 has moved on to C and index 3 is now past the end.
    ASSERT_EQ(parent.enumKey(1, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"C");
    EXPECT_EQ(parent.enumKey(3, name), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(parent.enumValue(1, name), ERROR_SUCCESS);
    EXPECT_EQ(name, u"C");
    EXPECT_EQ(parent.enumValue(3, name), ERROR_NO_MORE_ITEMS);

    // Deleting at index 0 until nothing is left empties the key.
    int rounds = 0;
    // Index 0 is asked for again after each deletion, as counting up would skip entries. The bound
    // of 10 stops the loop if a deletion reports success and removes nothing; the failing fourth
    // lookup does not count, which leaves rounds at 3.
    while (parent.enumKey(0, name) == ERROR_SUCCESS && rounds++ < 10)
        ASSERT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"Ports\\" + name), ERROR_SUCCESS);
    EXPECT_EQ(rounds, 3);
    EXPECT_TRUE(subKeyNames(parent).empty());
}

// deleteKey takes just a key without sub-keys, while deleteTree removes a key with what lies below
// it. The refusals come first and are followed by a look at the deepest key, to show that a
// refused call removed nothing.
TEST(Registry, DeleteKeyRefusesSubKeysDeleteTreeRemovesAll) {
    quorvel::testing::TempRoot root;
    Key leaf;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"A\\B\\C", KEY_ALL_ACCESS, leaf), ERROR_SUCCESS);
    ASSERT_EQ(setDword(leaf, u"v", 1), ERROR_SUCCESS);
    // Its name begins with the letter of the tree to be deleted, so a deletion that compared paths
    // as plain text prefixes would take A2 along.
    Key sibling;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"A2", KEY_ALL_ACCESS, sibling), ERROR_SUCCESS);

    EXPECT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_ACCESS_DENIED);
    // The empty path means the root itself, which cannot be deleted.
    EXPECT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"Missing"), ERROR_FILE_NOT_FOUND);
    Key probe;
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"A\\B\\C", KEY_READ, probe), ERROR_SUCCESS);

    // Given in lower case: the tree is found by the same case-blind matching as an open.
    ASSERT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"a"), ERROR_SUCCESS);
    for (const char16_t* p : {u"A", u"A\\B", u"A\\B\\C"})
        EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, p, KEY_READ, probe), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"A2", KEY_READ, probe), ERROR_SUCCESS);
    // A second deletion reports the key as missing and does not pass silently.
    EXPECT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"A"), ERROR_FILE_NOT_FOUND);

    // A leaf goes with deleteKey, values and all; recreating gives an empty key.
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"X\\Y", KEY_ALL_ACCESS, leaf), ERROR_SUCCESS);
    ASSERT_EQ(setDword(leaf, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"X\\Y"), ERROR_SUCCESS);
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"X\\Y", KEY_ALL_ACCESS, leaf), ERROR_SUCCESS);
    // Values left behind in the store would show up here under the recreated key.
    EXPECT_TRUE(valueNames(leaf).empty());
}

// Renames twice, once in case alone and once to a new name, then tries names that must be refused.
// The new name is a single path element; the key stays under its parent.
TEST(Registry, RenameKeyMovesTheKeyWithItsTreeAndCanChangeTheCaseAlone) {
    quorvel::testing::TempRoot root;
    Key leaf;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Printers\\office\\PrinterDriverData", KEY_ALL_ACCESS, leaf),
              ERROR_SUCCESS);
    ASSERT_EQ(setDword(leaf, u"v", 1), ERROR_SUCCESS);
    Key other;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Printers\\Hall", KEY_ALL_ACCESS, other), ERROR_SUCCESS);
    // Opened before the renames and used throughout, so it also shows that a handle on the parent
    // sees its children's current names.
    Key printers;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"Printers", KEY_READ, printers), ERROR_SUCCESS);

    // The case alone.
    ASSERT_EQ(renameKey(HKEY_LOCAL_MACHINE, u"Printers\\OFFICE", u"Office"), ERROR_SUCCESS);
    // The new name equals the old one when case is ignored. The check for a name already in use
    // must not count the key itself, or this rename would be refused.
    EXPECT_EQ(subKeyNames(printers), (std::vector<std::u16string>{u"Hall", u"Office"}));
    Key moved;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"Printers\\office\\PrinterDriverData", KEY_READ, moved),
              ERROR_SUCCESS);
    // The handle was opened with the old spelling, yet the path of a key below the renamed one
    // shows the new spelling.
    EXPECT_EQ(moved.path(), u"Printers\\Office\\PrinterDriverData");
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(moved.getValue(u"v", &type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, dwordBytes(1));

    // Another name; a sibling's name or a bad name is refused and changes nothing.
    ASSERT_EQ(renameKey(HKEY_LOCAL_MACHINE, u"Printers\\Office", u"Front desk"), ERROR_SUCCESS);
    // The renamed key also moves in the sorted list: Office came after Hall, Front desk comes
    // before it.
    EXPECT_EQ(subKeyNames(printers), (std::vector<std::u16string>{u"Front desk", u"Hall"}));
    // hall collides with the sibling Hall, because the comparison ignores case. The others are not
    // valid as one path element: empty, containing a backslash, or 256 characters long.
    const std::pair<std::u16string, uint32_t> refused[] = {
        {u"hall", ERROR_ALREADY_EXISTS},
        {u"", ERROR_INVALID_PARAMETER},
        {u"a\\b", ERROR_INVALID_PARAMETER},
        {std::u16string(256, u'x'), ERROR_INVALID_PARAMETER},
    };
    for (const auto& [name, code] : refused)
        EXPECT_EQ(renameKey(HKEY_LOCAL_MACHINE, u"Printers\\Front desk", name), code)
            << "a name of " << name.size() << " characters";
    EXPECT_EQ(subKeyNames(printers), (std::vector<std::u16string>{u"Front desk", u"Hall"}));
    EXPECT_EQ(renameKey(HKEY_LOCAL_MACHINE, u"Printers\\Missing", u"X"), ERROR_FILE_NOT_FOUND);
    // An empty path means the root, which has no name to change; the code is the same as for an
    // attempt to delete it.
    EXPECT_EQ(renameKey(HKEY_LOCAL_MACHINE, u"", u"X"), ERROR_ACCESS_DENIED);
}

// A handle belongs to the key it was opened on and not to the path. Once that key is gone, the
// handle's operations answer ERROR_KEY_DELETED.
TEST(Registry, HandleOfADeletedKeyAnswersKeyDeleted) {
    quorvel::testing::TempRoot root;
    Key old;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Queues\\Q1", KEY_ALL_ACCESS, old), ERROR_SUCCESS);
    ASSERT_EQ(setDword(old, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"Queues\\Q1"), ERROR_SUCCESS);
    // Recreated before the old handle is tried. A handle that looked its key up again by path
    // would reach this one, and the calls below would succeed.
    Key fresh;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Queues\\Q1", KEY_ALL_ACCESS, fresh), ERROR_SUCCESS);

    uint32_t size = 0;
    std::u16string name;
    KeyInfo info;
    Key sub;
    EXPECT_EQ(old.queryValue(u"v", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(setDword(old, u"v", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(old.deleteValue(u"v"), ERROR_KEY_DELETED);
    EXPECT_EQ(old.enumKey(0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(old.enumValue(0, name), ERROR_KEY_DELETED);
    EXPECT_EQ(old.queryInfo(info), ERROR_KEY_DELETED);
    EXPECT_EQ(old.createSubKey(u"S", KEY_ALL_ACCESS, sub), ERROR_KEY_DELETED);
    EXPECT_EQ(old.openSubKey(u"S", KEY_READ, sub), ERROR_KEY_DELETED);
    // Has to answer at once that the key is gone, and not wait out the 10 milliseconds and report
    // a timeout.
    EXPECT_EQ(old.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, std::chrono::milliseconds(10)), ERROR_KEY_DELETED);
    // The new key under the same name is untouched by the old handle.
    EXPECT_TRUE(valueNames(fresh).empty());
    EXPECT_EQ(setDword(fresh, u"v", 3), ERROR_SUCCESS);
}

// Rights are fixed when a handle is opened and checked when it is used. The key is opened once for
// each access mask, and the operations are tried against the rights that the mask should give.
TEST(Registry, AccessRightsAreCheckedOnTheHandle) {
    quorvel::testing::TempRoot root;
    Key setup;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"K\\Existing", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"K", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    ASSERT_EQ(setDword(setup, u"v", 1), ERROR_SUCCESS);

    // Expected permissions for one mask: read covers querying and listing values, write covers
    // setting and deleting them, and enumerate, create and notify concern sub-keys and change
    // waits.
    struct Case {
        uint32_t access;
        bool read, write, enumerate, create, notify;
    };
    // The row with KEY_WOW64_64KEY shows that this flag adds no right of its own, and the last row
    // that the generic read bit grants the same as KEY_READ.
    const Case cases[] = {
        {KEY_READ, true, false, true, false, true},
        {KEY_WRITE, false, true, false, true, false},
        {KEY_SET_VALUE, false, true, false, false, false},
        {KEY_QUERY_VALUE | KEY_WOW64_64KEY, true, false, false, false, false},
        {KEY_ALL_ACCESS, true, true, true, true, true},
        {0x80000000 /* GENERIC_READ */, true, false, true, false, true},
    };
    for (const Case& c : cases) {
        Key key;
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"K", c.access, key), ERROR_SUCCESS);
        // Tells denied from not denied and nothing more, since an allowed call may still end in
        // another code, for example a wait with a zero timeout in which nothing changed.
        const auto expect = [](bool allowed, uint32_t code) {
            return allowed ? code != ERROR_ACCESS_DENIED : code == ERROR_ACCESS_DENIED;
        };
        uint32_t size = 0;
        std::u16string name;
        Key sub;
        EXPECT_TRUE(expect(c.read, key.queryValue(u"v", nullptr, nullptr, &size))) << std::hex << c.access;
        EXPECT_TRUE(expect(c.read, key.enumValue(0, name))) << std::hex << c.access;
        EXPECT_TRUE(expect(c.write, setDword(key, u"w", 1))) << std::hex << c.access;
        // Also removes the w written just before, so v is again the one value when the next mask
        // is tried.
        EXPECT_TRUE(expect(c.write, key.deleteValue(u"w"))) << std::hex << c.access;
        EXPECT_TRUE(expect(c.enumerate, key.enumKey(0, name))) << std::hex << c.access;
        EXPECT_TRUE(expect(c.create, key.createSubKey(u"New", KEY_READ, sub))) << std::hex << c.access;
        EXPECT_TRUE(
            expect(c.notify, key.waitForChange(false, REG_NOTIFY_CHANGE_LAST_SET, std::chrono::milliseconds(0))))
            << std::hex << c.access;
        // Opening an existing sub-key needs no right on the parent handle.
        EXPECT_EQ(key.createSubKey(u"Existing", KEY_READ, sub), ERROR_SUCCESS);
        // New must be gone before the next mask. Opening a sub-key that exists needs no right on
        // the parent, so a leftover New would let a handle without the create right pass.
        if (c.create) {
            ASSERT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"K\\New"), ERROR_SUCCESS);
        }
    }
    Key denied;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"K", KEY_READ, denied), ERROR_SUCCESS);
    EXPECT_EQ(setDword(denied, u"x", 1), ERROR_ACCESS_DENIED);
    // The error text names the right that was lacking, which the bare code does not tell.
    EXPECT_NE(lastErrorText().find("KEY_SET_VALUE"), std::string::npos) << lastErrorText();
}

// HKEY_CURRENT_USER is resolved when a key is opened, from the user set for the calling thread.
// The test switches users on one thread, looks from a second thread, and ends with the modes of
// the files on disk.
TEST(Registry, CurrentUserIsPerUser) {
    quorvel::testing::TempRoot root;
    const fs::path users = root.path() / "registry" / "users";
    setThreadUser(1001);
    Key key;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"Who", 1001), ERROR_SUCCESS);
    EXPECT_EQ(key.root().kind, Root::Kind::CurrentUser);

    setThreadUser(1002);
    Key other;
    // User 1002 has a hive of its own, so the key made for 1001 is not there.
    EXPECT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_READ, other), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(users / "1002"));  // reading creates nothing
    // The handle opened for 1001 stays with 1001's hive.
    EXPECT_EQ(readDword(key, u"Who"), 1001u);

    // Another thread without an override is the process's own user.
    std::thread([&] {
        Key k;
        // The override of the starting thread is not inherited; a new thread falls back to the
        // effective user of the process.
        EXPECT_EQ(currentUserUid(), uint32_t(::geteuid()));
        EXPECT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_READ, k), ERROR_FILE_NOT_FOUND);
    }).join();

    setThreadUser(1001);
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_READ, other), ERROR_SUCCESS);
    EXPECT_EQ(readDword(other, u"Who"), 1001u);
    // Naming the user outright leads to the same hive as HKEY_CURRENT_USER under the override.
    ASSERT_EQ(openKey(Root::user(1001), u"Software\\Quorvel", KEY_READ, other), ERROR_SUCCESS);
    EXPECT_EQ(readDword(other, u"Who"), 1001u);
    setThreadUser(std::nullopt);
    EXPECT_EQ(currentUserUid(), uint32_t(::geteuid()));

    // Each hive lies in a folder of its own user that nobody else may enter;
    // the folder of those folders is not open to other users.
    struct stat st {};
    // The folder modes are compared under 07777, which includes the sticky and set-id bits, so an
    // extra bit there fails the check too.
    ASSERT_EQ(::stat((users / "1001" / "hive.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((users / "1001").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Giving a folder to another user takes root, so the owner is checked just in that case.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1001u);
    }
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // This test wrote to user hives alone, so the machine store must not have come into being.
    EXPECT_FALSE(fs::exists(root.path() / "registry" / "machine.db"));
}

// The hive's content and its folder are in order here and the file's owner alone is wrong, so the
// refusal can have no other cause.
TEST(Registry, HiveOwnedByAnotherUserIsRefused) {
    // Changing a file's owner takes root; run as another user, the test is skipped and does not
    // fail.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    quorvel::testing::TempRoot root;
    setThreadUser(1005);
    Key key;
    ASSERT_EQ(createKey(HKEY_CURRENT_USER, u"Software", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    const fs::path hive = root.path() / "registry" / "users" / "1005" / "hive.db";
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1005u);  // made by root with the user's rights

    // A hive of user 2000 in the folder of user 1006.
    const fs::path folder = root.path() / "registry" / "users" / "1006";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 1006, 1006), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // Copies a real hive, so that the file would be accepted as a database if its owner were
    // right.
    fs::copy_file(hive, folder / "hive.db");
    ASSERT_EQ(::chown((folder / "hive.db").c_str(), 2000, 2000), 0);
    setThreadUser(1006);
    EXPECT_EQ(openKey(HKEY_CURRENT_USER, u"Software", KEY_READ, key), ERROR_ACCESS_DENIED);
    EXPECT_NE(lastErrorText().find("belongs to user 2000"), std::string::npos) << lastErrorText();
    setThreadUser(std::nullopt);
}

namespace {

// Runs `body` in a child process (which has registry connections of its
// own) and waits for it; true when it returned true.
bool inChild(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the exit handlers and the unwritten stream
    // buffers it inherited from the test program.
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    // A failed fork gives -1 and so false, as does a child ended by a signal. The pid test comes
    // first, so waitpid is not called with -1, which would wait for any child.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Leaves the override set on the calling thread. In a child that ends with the process; a caller
// in the test process itself has to reset it.
bool writeUserValue(uint32_t uid, uint32_t value) {
    setThreadUser(uid);
    Key key;
    return createKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_ALL_ACCESS, key) == ERROR_SUCCESS &&
           setDword(key, u"Value", value) == ERROR_SUCCESS;
}

// What must stay the same about a file that a planted link points to: its bytes and its metadata.
struct FileState {
    std::string bytes;
    struct stat st {};
};
// The metadata comes from lstat, which does not follow a link, so a file that had been replaced by
// a link would show a different mode.
FileState stateOf(const fs::path& p) {
    FileState s;
    s.bytes = readFile(p);
    ::lstat(p.c_str(), &s.st);
    return s;
}
// Compares content, owner, mode and size. The link count is left out on purpose of the comparison,
// since planting a hard link raises it from 1 to 2 without any act of the library.
void expectUnchanged(const FileState& before, const fs::path& p) {
    const FileState now = stateOf(p);
    EXPECT_EQ(now.bytes, before.bytes) << p;
    EXPECT_EQ(now.st.st_uid, before.st.st_uid) << p;
    EXPECT_EQ(now.st.st_mode, before.st.st_mode) << p;
    EXPECT_EQ(now.st.st_size, before.st.st_size) << p;
}

}  // namespace

// Plants a link or a foreign file in place of the hive or one of the files beside it, then uses
// that hive as root. Opening must fail, the message must name the planted file and the reason, and
// the target of the link must be untouched.
TEST(Registry, FilesAUserPlacesInItsHiveFolderNeverLeadRootElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    struct Case {
        const char* name;   // planted in the user's hive folder
        const char* kind;   // "link", "hardlink" or "foreign"
        const char* why;    // what the refusal says
    };
    // The names ending in -wal, -shm and -journal are those SQLite gives to its companion files,
    // which it opens by itself next to the database. A hard link is told by its count: the
    // secret's own name and the planted one make 2.
    const Case cases[] = {
        {"hive.db-chg", "link", "is a link"},
        {"hive.db-wal", "link", "is a link"},
        {"hive.db-shm", "link", "is a link"},
        {"hive.db-journal", "link", "is a link"},
        {"hive.db-chg", "hardlink", "has 2 links"},
        {"hive.db-wal", "hardlink", "has 2 links"},
        {"hive.db", "foreign", "belongs to user 2000"},
        {"hive.db-chg", "foreign", "belongs to user 2000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.kind);
        quorvel::testing::TempRoot root;
        const uint32_t uid = 1001;
        // The hive is first made properly, by a child, so this process has no connection open when
        // it meets the planted file.
        ASSERT_TRUE(inChild([&] { return writeUserValue(uid, 1); }));
        const fs::path folder = root.path() / "registry" / "users" / std::to_string(uid);
        // A file of root's that the user cannot write.
        const fs::path secret = root.path() / "secret";
        std::ofstream(secret) << "root's own";
        ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
        // Recorded before anything is planted, for the comparison at the end of the round.
        const FileState before = stateOf(secret);

        const fs::path planted = folder / c.name;
        // Makes room for the planted entry; removing a name that does not exist is no error here.
        fs::remove(planted);
        if (std::string(c.kind) == "link") {
            fs::create_symlink(secret, planted);
        } else if (std::string(c.kind) == "hardlink") {
            fs::create_hard_link(secret, planted);
        } else {
            // Not a database, yet the expected code is ERROR_ACCESS_DENIED and not ERROR_BADDB:
            // the owner is judged before the content.
            std::ofstream(planted) << std::string(64, 'x');
            ASSERT_EQ(::chown(planted.c_str(), 2000, 2000), 0);
        }

        // Root reads and writes that user's hive: refused, nothing followed.
        setThreadUser(uid);
        Key key;
        EXPECT_EQ(createKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_ALL_ACCESS, key), ERROR_ACCESS_DENIED);
        const std::string text = lastErrorText();
        // Requires the name of the planted file followed by the reason, so a refusal on other
        // grounds does not pass.
        EXPECT_NE(text.find(std::string(c.name) + " " + c.why), std::string::npos) << text;
        setThreadUser(std::nullopt);
        expectUnchanged(before, secret);
    }
}

// Turns a hive of the present layout back into the earlier one, puts links in the way, and lets
// ordinary opens do the move. The old value must survive and the file behind the links must not
// change.
TEST(Registry, AnOldSharedUsersFolderIsClosedAndItsHivesMoveIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
    quorvel::testing::TempRoot root;
    const fs::path users = root.path() / "registry" / "users";
    // The earlier layout: users/<uid>.db in a folder every user could write.
    ASSERT_TRUE(inChild([] { return writeUserValue(1001, 77); }));
    fs::rename(users / "1001" / "hive.db", users / "1001.db");
    // Recent commits may be in the WAL and not yet in the database file, so it has to go along
    // under the matching name, or the value 77 could be lost before the move is even tested.
    if (fs::exists(users / "1001" / "hive.db-wal")) fs::rename(users / "1001" / "hive.db-wal", users / "1001.db-wal");
    fs::remove_all(users / "1001");
    // Open to writing by everybody with the sticky bit set; the library is expected to bring it
    // back to 0755.
    ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
    // What another user planted there for root's hive.
    const fs::path secret = root.path() / "secret";
    std::ofstream(secret) << "root's own";
    const FileState before = stateOf(secret);
    // These carry the names that the earlier layout used beside the hive of user 0. The write
    // below must succeed and still not reach the secret through them.
    fs::create_symlink(secret, users / "0.db-chg");
    fs::create_symlink(secret, users / "0.db-wal");

    // Runs in this process and leaves the override at user 0, which the next line replaces by
    // 1001.
    ASSERT_TRUE(writeUserValue(0, 5));
    setThreadUser(1001);
    Key key;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Quorvel", KEY_READ, key), ERROR_SUCCESS) << lastErrorText();
    // Just opening the hive was enough to move it in, with its value.
    EXPECT_EQ(readDword(key, u"Value"), 77u);
    setThreadUser(std::nullopt);

    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists(users / "1001" / "hive.db"));
    EXPECT_FALSE(fs::exists(users / "1001.db"));
    EXPECT_TRUE(fs::exists(users / "0" / "hive.db"));
    expectUnchanged(before, secret);
}

// Goes through reading, deleting and exporting with no store on disk, then checks that none of
// this created anything; the first createKey does.
TEST(Registry, MissingDatabaseReadsAsEmptyAndIsCreatedOnFirstWrite) {
    quorvel::testing::TempRoot root;
    const fs::path db = root.path() / "registry" / "machine.db";
    Key key;
    std::u16string name;
    // The root key opens even without a database, and then lists nothing.
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"", KEY_READ, key), ERROR_SUCCESS);
    EXPECT_EQ(key.enumKey(0, name), ERROR_NO_MORE_ITEMS);
    uint32_t size = 0;
    EXPECT_EQ(key.queryValue(u"x", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ, key), ERROR_FILE_NOT_FOUND);
    // The handle was open on the root before; a failed openKey leaves it closed and not on its
    // former key.
    EXPECT_FALSE(key.isOpen());
    EXPECT_EQ(deleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(deleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_FILE_NOT_FOUND);
    std::string out;
    EXPECT_EQ(exportRegText(HKEY_LOCAL_MACHINE, u"SOFTWARE", out), ERROR_FILE_NOT_FOUND);
    // Not even the folder may exist yet, so failed deletions count as reading here.
    EXPECT_FALSE(fs::exists(root.path() / "registry"));

    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(db));
}

// Puts an unusable file where the machine store belongs and requires that both opening and
// creating refuse it with ERROR_BADDB, name it in the message, and leave its bytes as they were.
TEST(Registry, CorruptDatabaseIsRefusedAndKept) {
    // One kind of damage; make receives the path of the store and writes the file there.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"garbage", [](const fs::path& p) {
             std::ofstream(p) << std::string(8192, 'x');
         }},
        // A file that exists is the store: an empty one is refused, not taken
        // for a new store (that would drop the configuration without a word).
        {"empty file", [](const fs::path& p) { std::ofstream{p}; }},
        {"sqlite without tables", [](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // Setting user_version makes SQLite write a valid file that has no tables, so the
             // refusal has to come from what the store expects to find, not from a failing open.
             sqlite3_exec(db, "PRAGMA user_version=7;", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"foreign sqlite", [](const fs::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // A sound database of some other program, with a table of its own; it must not be
             // taken over by adding the registry's tables.
             sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"damaged header", [](const fs::path& p) {
             // Made by a child, so that this process holds no connection to it.
             const pid_t pid = ::fork();
             if (pid == 0) {
                 Key k;
                 ::_exit(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", KEY_ALL_ACCESS, k) == ERROR_SUCCESS ? 0
                                                                                                                 : 1);
             }
             int status = -1;
             ::waitpid(pid, &status, 0);
             // The status starts at -1, so a failed wait is caught here just like a child that
             // could not create the key.
             ASSERT_EQ(status, 0);
             // Checkpoint the WAL, then break the page size and the b-tree pages.
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // Brings the content from the WAL into the main file and drops the WAL. Otherwise
             // intact pages there could stand in for the ones damaged below.
             sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;", nullptr, nullptr,
                          nullptr);
             sqlite3_close(db);
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // SQLite keeps the page size at offset 16 as two bytes, high byte first. 01 01 gives
             // 257, which is not a power of two and so not a valid size.
             f.seekp(16);
             f.write("\x01\x01", 2);
             const std::string junk(4096, '\x5a');
             // SQLite's file header is 100 bytes long, so the junk begins right where the first
             // b-tree page has its own header.
             f.seekp(100);
             f.write(junk.data(), std::streamsize(junk.size()));
         }},
    };
    for (const Case& c : cases) {
        quorvel::testing::TempRoot root;
        const fs::path dir = root.path() / "registry";
        // The file is placed without the library's help, so its folder has to be made by hand.
        fs::create_directories(dir);
        const fs::path db = dir / "machine.db";
        c.make(db);
        // Read after the damage was done and before the library sees the file.
        const std::string before = readFile(db);
        Key key;
        const uint32_t openCode = openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", KEY_READ, key);
        EXPECT_EQ(openCode, ERROR_BADDB) << c.what;
        EXPECT_NE(lastErrorText().find(db.string()), std::string::npos) << c.what << ": " << lastErrorText();
        // Writing is tried as well, since a missing store would be created at this point; a
        // damaged one must not be handled as missing.
        EXPECT_EQ(createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", KEY_ALL_ACCESS, key), ERROR_BADDB) << c.what;
        EXPECT_NE(lastErrorText().find(db.string()), std::string::npos) << c.what << ": " << lastErrorText();
        EXPECT_EQ(readFile(db), before) << c.what;  // neither repaired nor replaced
    }
}

// The lengths are maxima over the sub-keys and values: LongerName has 10 characters,
// ValueWithLongName 17, and the 300 bytes of data outweigh the 4 of the DWORD.
TEST(Registry, QueryInfoReportsCountsAndLengths) {
    quorvel::testing::TempRoot root;
    Key key, sub;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Info", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.createSubKey(u"Short", KEY_READ, sub), ERROR_SUCCESS);
    ASSERT_EQ(key.createSubKey(u"LongerName", KEY_READ, sub), ERROR_SUCCESS);
    const std::vector<uint8_t> big(300, 1);
    ASSERT_EQ(key.setValue(u"ValueWithLongName", REG_BINARY, big.data(), 300), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"d", 1), ERROR_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(key.queryInfo(info), ERROR_SUCCESS);
    EXPECT_EQ(info.subKeys, 2u);
    EXPECT_EQ(info.maxSubKeyLen, 10u);
    EXPECT_EQ(info.values, 2u);
    EXPECT_EQ(info.maxValueNameLen, 17u);
    EXPECT_EQ(info.maxValueLen, 300u);
    // The bound fits a time counted in steps of 100 nanoseconds from 1601: 13 thousand million
    // seconds are about 412 years.
    EXPECT_GT(info.lastWriteTime, 130000000000000000LL);  // after 2012
}

// Four threads write 100 values each, every thread to its own key below a common parent. They open
// the key anew for each value, so opens and creations compete for the store as well as writes.
TEST(Registry, ThreadsWriteConcurrently) {
    quorvel::testing::TempRoot root;
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                Key k;
                // The first round of the threads may race to create Shared; whoever comes second
                // must find it and succeed.
                ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, u"Shared\\T" + toUtf16(std::to_string(t), substitute),
                                    KEY_ALL_ACCESS, k),
                          ERROR_SUCCESS);
                ASSERT_EQ(setDword(k, toUtf16("v" + std::to_string(i), substitute), uint32_t(i)), ERROR_SUCCESS);
            }
        });
    }
    // Joined before the counts are read. A failed ASSERT inside a thread ends that thread's
    // function alone, though the test is still marked as failed.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        Key k;
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"Shared\\T" + toUtf16(std::to_string(t), substitute), KEY_READ, k),
                  ERROR_SUCCESS);
        // The names v0 to v99 are distinct, so a lost write shows up as a count below 100.
        EXPECT_EQ(valueNames(k).size(), size_t(kEach));
    }
}

// Splits a text path into a root and the rest, without opening anything, which is why no temporary
// root is needed.
TEST(Registry, RootedPathsParse) {
    struct Case {
        std::u16string text;
        bool ok;
        Root::Kind kind;
        uint32_t uid;
        std::u16string sub;
    };
    // For HKCU the uid is 0 whoever runs the test, so parsing does not look up the user.
    // HKEY_USERS takes its next element as the number: 1000 goes into uid and is not part of the
    // remaining path, while x is refused.
    const Case cases[] = {
        {u"HKLM\\SOFTWARE\\Quorvel", true, Root::Kind::LocalMachine, 0, u"SOFTWARE\\Quorvel"},
        {u"hkey_local_machine\\X", true, Root::Kind::LocalMachine, 0, u"X"},
        {u"HKCU", true, Root::Kind::CurrentUser, 0, u""},
        {u"HKEY_CURRENT_USER\\Software", true, Root::Kind::CurrentUser, 0, u"Software"},
        {u"HKEY_USERS\\1000\\Software", true, Root::Kind::User, 1000, u"Software"},
        {u"HKU\\x\\Software", false, Root::Kind::User, 0, u""},
        {u"HKEY_CLASSES_ROOT\\x", false, Root::Kind::User, 0, u""},
        {u"SOFTWARE\\Quorvel", false, Root::Kind::User, 0, u""},
    };
    for (const Case& c : cases) {
        Root r;
        std::u16string sub;
        ASSERT_EQ(parseRootedPath(c.text, r, sub), c.ok) << platform::text::toUtf8(c.text, platform::text::substitute);
        // In the rows that must fail, the kind, uid and path are fillers, so they are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.uid, c.uid);
        EXPECT_EQ(sub, c.sub);
    }
}
