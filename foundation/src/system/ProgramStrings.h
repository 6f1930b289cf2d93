#pragma once
// A program's string table as its windows read it: while a test sets a table
// of its own, that table's text (empty for an id it lacks); else the loaded
// satellite's text (SatelliteResourceDll.h); else the built-in one, empty for
// an unknown id. Safe to read from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvel::os {

using StringTable = std::map<uint32_t, std::u16string>;

class ProgramStrings {
public:
    explicit ProgramStrings(StringTable own) : own_(std::move(own)) {}

    std::u16string text(uint32_t id) const;
    const StringTable& own() const { return own_; }
    // Null: back to the satellite's and the own texts.
    void set(std::shared_ptr<const StringTable> strings);

private:
    const StringTable own_;
    mutable std::mutex mutex_;
    std::shared_ptr<const StringTable> set_;
};

}  // namespace quorvel::os
