/*
 * Gives search tests their input and catches their output. The functions fill the registry store,
 * each creating its key before writing values under it, so a test calls them before the code that
 * reads those values. RecordingUi takes the place of the real window: code under test calls it
 * through SearchUi, and the test then inspects what it kept, in call order.
 */
#pragma once
// Servers in the registry store and a recording window for the search tests.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/src/registry/RegistryHelpers.h"
#include "search/core/SearchState.h"

namespace quorvel::search::test {

inline void createKey(const RegRoot& root, const std::u16string& path) {
    RegKey key;
    regCreateKey(root, path, 0xF003F, key);
}

// The uuid is the key's name, so adding the same uuid twice changes one server instead of making
// two. The address is the local machine's, so tests differ only in port and name.
inline void addServer(const std::u16string& uuid, const std::u16string& name, uint16_t port) {
    const std::u16string key = u"SOFTWARE\\Quorvel\\Servers\\" + uuid;
    createKey(HKEY_LOCAL_MACHINE, key);
    regWriteString(HKEY_LOCAL_MACHINE, key, u"ip", u"127.0.0.1");
    regWriteDword(HKEY_LOCAL_MACHINE, key, u"port", port);
    regWriteString(HKEY_LOCAL_MACHINE, key, u"name", name);
}

// The argument's type picks the overload and so the stored type: a number becomes a DWORD, text a
// string.
inline void setMachine(const std::u16string& name, uint32_t value) {
    createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel");
    regWriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value);
}
inline void setMachine(const std::u16string& name, const std::u16string& value) {
    createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel");
    regWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvel", name, value);
}
inline void setUser(const std::u16string& name, const std::u16string& value) {
    createKey(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel");
    regWriteString(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvel", name, value);
}

struct Box {
    std::u16string text, caption;
    bool error = false;
};

// Each call returns at once, so a message box never holds up a test.
class RecordingUi : public SearchUi {
public:
    void messageBox(const std::u16string& text, const std::u16string& caption, bool errorIcon) override {
        boxes.push_back({text, caption, errorIcon});
    }
    void showProgress(const std::u16string& text) override { progress.push_back(text); }
    void closeProgress() override { ++closed; }
    std::vector<Box> boxes;
    std::vector<std::u16string> progress;
    int closed = 0;
};

}  // namespace quorvel::search::test
