#pragma once
// What a Key handle holds. Internal to platform/registry.
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/registry/Store.h"

namespace platform::registry {

struct Key::Impl {
    std::shared_ptr<detail::Store> store;
    uint64_t forkGeneration = 0;
    Root root;
    int64_t id = 0;
    std::u16string path;  // below the root, as stored
    uint32_t access = 0;

    // The armed change wait (guarded by the store's mutex).
    bool armed = false;
    bool armSubtree = false;
    uint32_t armFilter = 0;
    detail::Stamps seen;
    // The change wait's watch of the store's files (inotify), made by the
    // first wait; -1 before, or where none can be had.
    int watchFd = -1;
    uint64_t watchForkGeneration = 0;

    Impl() = default;
    ~Impl() {
        if (watchFd >= 0) ::close(watchFd);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The store, renewed after fork() (the parent's connection is not ours).
    detail::Store& db() {
        if (forkGeneration != detail::forkGeneration()) {
            store = detail::storeForFile(store->file(), store->ownerUid());
            forkGeneration = detail::forkGeneration();
        }
        return *store;
    }
};

namespace detail {
// Expands generic rights and MAXIMUM_ALLOWED into key rights.
uint32_t normalizeAccess(uint32_t access);
// ERROR_ACCESS_DENIED with a text naming the right that is missing.
[[nodiscard]] uint32_t accessDenied(const Key::Impl& key, const char* right);
}  // namespace detail

}  // namespace platform::registry
