/*
 * Implements the key handles and the free functions that open, create, change and delete registry
 * keys on top of Store. A handle is an Impl with a store, a key id and the rights granted at
 * opening; most methods go through onKey, which checks the right, locks the store and begins a
 * read before the actual work. Opening and creating share openOrCreate, and deleting and renaming
 * by path share changeAt. Waiting for changes compares stamps remembered in the handle with fresh
 * ones, and sleeps on a file watch or a shared counter between looks.
 */
#include "platform/registry/Registry.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <iterator>
#include <thread>

#include "platform/PollTime.h"
#include "platform/registry/KeyImpl.h"
#include "platform/registry/Store.h"
#include "platform/text/Text.h"

namespace platform::registry {

using namespace platform::win;
using detail::kRootId;
using detail::setError;
using detail::Store;

namespace {

// The longest sleep when there is no file watch, and the first delay of the repeated looks in
// waitForChange.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Notes the current fork generation, so that Impl::db() keeps this store until the process forks.
// Rights are expanded once here, and later checks need only compare bits.
std::unique_ptr<Key::Impl> makeImpl(std::shared_ptr<Store> store, Root root, int64_t id, std::u16string path,
                                    uint32_t access) {
    auto impl = std::make_unique<Key::Impl>();
    impl->store = std::move(store);
    impl->forkGeneration = detail::forkGeneration();
    impl->root = root;
    impl->id = id;
    impl->path = std::move(path);
    impl->access = detail::normalizeAccess(access);
    return impl;
}

// Leaves out the separator when either side is empty: a key directly below the root has no leading
// backslash, and opening an empty sub-path keeps the parent's path. "A" and "B\C" give "A\B\C".
std::u16string joinPath(const std::u16string& parent, const std::u16string& child) {
    if (parent.empty()) return child;
    if (child.empty()) return parent;
    return parent + u"\\" + child;
}

uint32_t invalidHandle() { return setError(ERROR_INVALID_HANDLE, "the registry key handle is not open"); }

// Tests for difference, not for order. A filter with neither of the two bits matches nothing, so a
// wait with it can end only by timeout, cancellation or an error.
bool changed(const detail::Stamps& now, const detail::Stamps& seen, bool subtree, uint32_t filter) {
    const bool names = filter & REG_NOTIFY_CHANGE_NAME;
    const bool values = filter & REG_NOTIFY_CHANGE_LAST_SET;
    if (subtree) return (names && now.tn != seen.tn) || (values && now.tv != seen.tv);
    return (names && now.n != seen.n) || (values && now.v != seen.v);
}

// Opens or creates `rel` below `base` of `store`.
uint32_t openOrCreate(const std::shared_ptr<Store>& store, Root root, int64_t base, const std::u16string& basePath,
                      std::u16string_view rel, uint32_t access, bool create, bool mayCreate,
                      std::unique_ptr<Key::Impl>& out, bool* created) {
    // Set first, so the caller finds a defined answer on each way out.
    if (created) *created = false;
    detail::Store::Lock lock(*store);
    uint32_t code = store->beginRead();
    if (code != ERROR_SUCCESS) return code;
    int64_t id = 0;
    std::u16string stored;
    code = store->resolve(base, rel, id, stored);
    // The right to create matters only when the key is missing; an existing key opens without it.
    if (code == ERROR_FILE_NOT_FOUND && create) {
        if (!mayCreate)
            return setError(ERROR_ACCESS_DENIED,
                            "creating a registry key needs KEY_CREATE_SUB_KEY on its parent handle");
        bool wasCreated = false;
        // createPath itself reports whether it made the key, since another process may have
        // created it after the lookup above.
        code = store->write([&](detail::Txn& t) { return store->createPath(t, base, rel, id, stored, wasCreated); });
        if (code == ERROR_SUCCESS && created) *created = wasCreated;
    }
    if (code != ERROR_SUCCESS) return code;
    // Uses the path as the store returned it, not as the caller spelled it.
    out = makeImpl(store, root, id, joinPath(basePath, stored), access);
    return ERROR_SUCCESS;
}

}  // namespace

namespace detail {

// Adds the specific rights and leaves the generic bits in place. GENERIC_READ | GENERIC_WRITE thus
// gains KEY_READ and KEY_WRITE, and specific rights passed in are kept.
uint32_t normalizeAccess(uint32_t a) {
    if (a & (GENERIC_READ | GENERIC_EXECUTE)) a |= KEY_READ;
    if (a & GENERIC_WRITE) a |= KEY_WRITE;
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
    return a;
}

uint32_t accessDenied(const Key::Impl& key, const char* right) {
    return setError(ERROR_ACCESS_DENIED, "registry key \"" + text::toUtf8(rootName(key.root), text::substitute) +
                                             (key.path.empty() ? "" : "\\") + text::toUtf8(key.path, text::substitute) +
                                             "\" was not opened with " + right);
}

}  // namespace detail


// ---------------------------------------------------------------- Key

Key::Key() = default;
// Destroying or replacing an Impl needs its complete type, which KeyImpl.h supplies here.
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

bool Key::isOpen() const { return impl_ != nullptr; }
// Also closes the handle's change watch through ~Impl. Closing twice does no harm.
void Key::close() { impl_.reset(); }
// Empty for a closed handle and for a root key alike; isOpen tells them apart.
std::u16string Key::path() const { return impl_ ? impl_->path : std::u16string(); }
Root Key::root() const { return impl_ ? impl_->root : Root{}; }

namespace {
// Checks the handle and its right, locks its store and makes it readable,
// then runs body(store, impl).
template <typename Body>
uint32_t onKey(Key::Impl* impl, uint32_t right, const char* rightName, Body&& body) {
    if (!impl) return invalidHandle();
    // Each bit of `right` must have been granted, not just one of them.
    if ((impl->access & right) != right) return detail::accessDenied(*impl, rightName);
    // Comes before the lock, because db() may put a new Store in place after a fork, and it is
    // that one which has to be locked.
    Store& store = impl->db();
    detail::Store::Lock lock(store);
    const uint32_t code = store.beginRead();
    if (code != ERROR_SUCCESS) return code;
    return body(store, *impl);
}
}  // namespace

// Without a buffer this reports type and size only. With one that is too small it still sets both
// and returns ERROR_MORE_DATA: for a value of 10 bytes and *size of 4, *size becomes 10. On other
// errors the outputs keep their old values.
uint32_t Key::queryValue(std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const {
    if (data && !size) return setError(ERROR_INVALID_PARAMETER, "queryValue: a buffer without a size");
    return onKey(impl_.get(), KEY_QUERY_VALUE, "KEY_QUERY_VALUE", [&](Store& store, Impl& self) {
        uint32_t t = 0, n = 0;
        const uint32_t code = store.readValue(self.id, name, t, n, data, data ? *size : 0, nullptr);
        if (code != ERROR_SUCCESS) return code;
        if (type) *type = t;
        if (!data) {
            if (size) *size = n;
            return ERROR_SUCCESS;
        }
        // Compared before *size, until now the capacity, is overwritten with the value's length.
        const bool fits = n <= *size;
        *size = n;
        return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
    });
}

uint32_t Key::getValue(std::u16string_view name, uint32_t* type, std::vector<uint8_t>& data) const {
    return onKey(impl_.get(), KEY_QUERY_VALUE, "KEY_QUERY_VALUE", [&](Store& store, Impl& self) {
        uint32_t t = 0, n = 0;
        const uint32_t code = store.readValue(self.id, name, t, n, nullptr, 0, &data);
        if (code == ERROR_SUCCESS && type) *type = t;
        return code;
    });
}

uint32_t Key::setValue(std::u16string_view name, uint32_t type, const uint8_t* data, uint32_t size) {
    // A null pointer is fine for an empty value. These argument checks run before the handle is
    // looked at, so they decide the error even on a closed key.
    if (!data && size) return setError(ERROR_INVALID_PARAMETER, "setValue: no data for a non-empty value");
    if (name.size() > kMaxValueNameChars)
        return setError(ERROR_INVALID_PARAMETER, "registry value name longer than 16383 characters");
    return onKey(impl_.get(), KEY_SET_VALUE, "KEY_SET_VALUE", [&](Store& store, Impl& self) {
        return store.write([&](detail::Txn& t) { return store.setValue(t, self.id, name, type, data, size); });
    });
}

// A missing value is an error here, while the ".reg" import accepts it as already deleted.
uint32_t Key::deleteValue(std::u16string_view name) {
    return onKey(impl_.get(), KEY_SET_VALUE, "KEY_SET_VALUE", [&](Store& store, Impl& self) {
        if (!store.hasData()) {
            // Nothing stored yet: do not create the file to find nothing.
            uint32_t t = 0, n = 0;
            return store.readValue(self.id, name, t, n, nullptr, 0, nullptr);
        }
        return store.write([&](detail::Txn& t) { return store.deleteValue(t, self.id, name); });
    });
}

// Each call locks and reads anew, so a loop over the indexes is not one consistent view: changes
// made between two calls can shift what an index means.
uint32_t Key::enumKey(uint32_t index, std::u16string& name) const {
    return onKey(impl_.get(), KEY_ENUMERATE_SUB_KEYS, "KEY_ENUMERATE_SUB_KEYS",
                 [&](Store& store, Impl& self) { return store.enumKey(self.id, index, name); });
}

uint32_t Key::enumValue(uint32_t index, std::u16string& name, uint32_t* type, std::vector<uint8_t>* data) const {
    return onKey(impl_.get(), KEY_QUERY_VALUE, "KEY_QUERY_VALUE",
                 [&](Store& store, Impl& self) { return store.enumValue(self.id, index, name, type, data); });
}

uint32_t Key::queryInfo(KeyInfo& info) const {
    return onKey(impl_.get(), KEY_QUERY_VALUE, "KEY_QUERY_VALUE",
                 [&](Store& store, Impl& self) { return store.queryInfo(self.id, info); });
}

// The new handle gets the access asked for, whatever rights this one has. out is replaced even on
// failure, and is then closed; it may be this same Key, since it is assigned only after the last
// use of self.
uint32_t Key::openSubKey(std::u16string_view subKey, uint32_t access, Key& out) const {
    if (!impl_) return invalidHandle();
    Impl& self = *impl_;
    // Called for its effect: it renews self.store after a fork, before the pointer is shared with
    // the new handle.
    self.db();
    std::unique_ptr<Impl> opened;
    const uint32_t code =
        openOrCreate(self.store, self.root, self.id, self.path, subKey, access, false, false, opened, nullptr);
    out.impl_ = std::move(opened);
    return code;
}

// Differs from openSubKey in making missing keys. KEY_CREATE_SUB_KEY on this handle is passed
// along as a flag and asked for only if something has to be created.
uint32_t Key::createSubKey(std::u16string_view subKey, uint32_t access, Key& out, bool* created) const {
    if (!impl_) return invalidHandle();
    Impl& self = *impl_;
    self.db();
    std::unique_ptr<Impl> opened;
    const uint32_t code = openOrCreate(self.store, self.root, self.id, self.path, subKey, access, true,
                                       (self.access & KEY_CREATE_SUB_KEY) != 0, opened, created);
    out.impl_ = std::move(opened);
    return code;
}

// Remembers the present stamps as the starting point. Arming first and reading the key's values
// afterwards means that a change made in between still ends the next waitForChange with the same
// arguments. A failure leaves the handle unarmed.
uint32_t Key::armChangeWait(bool watchSubtree, uint32_t filter) const {
    return onKey(impl_.get(), KEY_NOTIFY, "KEY_NOTIFY", [&](Store& store, Impl& self) {
        const uint32_t code = store.readStamps(self.id, self.seen);
        self.armed = code == ERROR_SUCCESS;
        self.armSubtree = watchSubtree;
        self.armFilter = filter;
        return code;
    });
}

namespace {

// Reads whatever the watch has queued. False when the watch is of no more
// use (its folder went, or it overflowed and must be made anew).
bool drainWatch(int fd) {
    alignas(inotify_event) char buf[4096];
    // Once false it stays false, yet reading goes on until the queue is empty. That needs a
    // non-blocking descriptor: on a blocking one the last read would hang.
    bool usable = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return usable;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) usable = false;
            // Events vary in length: each header is followed by len bytes of name.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

// Polls with a zero timeout and reads nothing, so a signalled cancelFd stays signalled until its
// owner resets it. A negative descriptor means there is none.
bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

uint32_t cancelled() { return setError(ERROR_OPERATION_ABORTED, "the registry change wait was cancelled"); }

}  // namespace

// Each pass reads the stamps, returns if they differ from the remembered ones, then checks for
// cancellation and timeout, and only then sleeps. A wake-up is therefore just a reason to look
// again, and a change already there wins over a cancellation or an expired timeout.
uint32_t Key::waitForChange(bool watchSubtree, uint32_t filter, std::chrono::milliseconds timeout,
                            int cancelFd) const {
    if (!impl_) return invalidHandle();
    if (!(impl_->access & KEY_NOTIFY)) return detail::accessDenied(*impl_, "KEY_NOTIFY");
    // Without a matching armChangeWait the starting point is taken now, and earlier changes go
    // unnoticed.
    if (!impl_->armed || impl_->armSubtree != watchSubtree || impl_->armFilter != filter) {
        const uint32_t code = armChangeWait(watchSubtree, filter);
        if (code != ERROR_SUCCESS) return code;
    }
    const bool forever = timeout.count() < 0;
    // A negative timeout means no limit; a timeout of zero still gets one full look at the stamps.
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    Impl& self = *impl_;
    // A watch event that showed no change gets two more looks, a moment and
    // a second later: a log write may come just before its commit shows, and
    // a writer that died after its commit never steps the counter.
    constexpr std::chrono::milliseconds kLooksAgain[] = {kWaitSlice, std::chrono::milliseconds(1000)};
    size_t looksLeft = 0;
    for (;;) {
        Store& store = self.db();
        if (self.watchFd >= 0 && self.watchForkGeneration != detail::forkGeneration()) {
            // Inherited: the parent reads the same queue.
            ::close(self.watchFd);
            self.watchFd = -1;
        }
        // Read the counter before the stamps: a commit after the stamps were
        // read moves the counter, so the wait below returns at once.
        const std::optional<uint32_t> counter = store.changeCounter();
        {
            // Held for this look only and released before sleeping, so other threads can use the
            // store during the wait.
            detail::Store::Lock lock(store);
            detail::Stamps now;
            uint32_t code = store.beginRead();
            // Watching before the stamps are read: a commit after the read
            // leaves an event.
            if (code == ERROR_SUCCESS && self.watchFd < 0) {
                self.watchFd = store.openChangeWatch();
                self.watchForkGeneration = detail::forkGeneration();
            }
            if (code == ERROR_SUCCESS) code = store.readStamps(self.id, now);
            if (code != ERROR_SUCCESS) {
                // The starting point belongs to a key that is gone, so a later call has to arm
                // again.
                if (code == ERROR_KEY_DELETED) self.armed = false;
                return code;
            }
            if (changed(now, self.seen, watchSubtree, filter)) {
                // The change reported becomes the new starting point and the handle stays armed,
                // so changes between this return and the next call are not lost.
                self.seen = now;
                return ERROR_SUCCESS;
            }
        }
        if (readable(cancelFd)) return cancelled();
        const auto left = deadline - std::chrono::steady_clock::now();
        if (!forever && left <= std::chrono::steady_clock::duration::zero()) return WAIT_TIMEOUT;
        if (self.watchFd >= 0) {
            pollfd p[2] = {{self.watchFd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
            int ms = forever ? -1 : platform::pollMilliseconds(deadline);
            if (looksLeft > 0) {
                // With looksLeft at 2 the index is 0 and the delay 50 ms; with 1 it is 1 and the
                // delay 1000 ms. The deadline still cuts either short.
                const int look = int(kLooksAgain[std::size(kLooksAgain) - looksLeft].count());
                ms = ms < 0 ? look : std::min(ms, look);
            }
            const int ready = ::poll(p, cancelFd >= 0 ? 2 : 1, ms);
            // Only a sleep that ran out uses up a look; an event sets the count back to two.
            if (ready == 0 && looksLeft > 0) --looksLeft;
            // An interrupted poll simply leads to another pass. After other errors the watch is
            // dropped, and the next pass tries to open a new one.
            if (ready < 0 && errno != EINTR) {
                ::close(self.watchFd);
                self.watchFd = -1;
            } else if (ready > 0 && (p[0].revents & POLLIN)) {
                looksLeft = std::size(kLooksAgain);
                if (!drainWatch(self.watchFd)) {
                    ::close(self.watchFd);
                    self.watchFd = -1;
                }
            }
            continue;
        }
        // No watch to be had: the writers' wake-up on the shared counter, in
        // slices (a writer that died between its commit and the counter's
        // step, or a store without a counter yet, is seen by the next slice).
        const auto slice = forever
                               ? kWaitSlice
                               : std::min(kWaitSlice, std::chrono::milliseconds(platform::pollMilliseconds(deadline)));
        // cancelFd is not part of this sleep, so a cancellation is noticed when the slice ends.
        if (counter)
            store.waitCounter(*counter, slice);
        else
            std::this_thread::sleep_for(slice);
    }
}

// ---------------------------------------------------------------- free functions

uint32_t openKey(Root root, std::u16string_view subKey, uint32_t access, Key& out) {
    // Starts at the root id with an empty base path, so the handle's path is the stored path
    // itself.
    std::shared_ptr<Store> store = detail::storeFor(root);
    std::unique_ptr<Key::Impl> opened;
    const uint32_t code = openOrCreate(store, root, kRootId, u"", subKey, access, false, false, opened, nullptr);
    out.impl_ = std::move(opened);
    return code;
}

// No parent handle is involved, hence mayCreate is true. As with openKey, out ends up closed on
// failure.
uint32_t createKey(Root root, std::u16string_view subKey, uint32_t access, Key& out, bool* created) {
    std::shared_ptr<Store> store = detail::storeFor(root);
    std::unique_ptr<Key::Impl> opened;
    const uint32_t code = openOrCreate(store, root, kRootId, u"", subKey, access, true, true, opened, created);
    out.impl_ = std::move(opened);
    return code;
}

namespace {
// Runs `op` on the key at `subKey` in a write transaction.
template <typename Op>
uint32_t changeAt(Root root, std::u16string_view subKey, Op op) {
    std::shared_ptr<Store> store = detail::storeFor(root);
    detail::Store::Lock lock(*store);
    uint32_t code = store->beginRead();
    if (code != ERROR_SUCCESS) return code;
    int64_t id = 0;
    std::u16string stored;
    // Find out whether the key is there before writing (a missing database
    // stays missing).
    code = store->resolve(kRootId, subKey, id, stored);
    if (code != ERROR_SUCCESS) return code;
    return store->write([&](detail::Txn& t) {
        // Looked up again inside the transaction, since another process may have deleted or
        // renamed the key after the first lookup; the operation must get an id that holds now.
        const uint32_t c = store->resolve(kRootId, subKey, id, stored, false);
        return c == ERROR_SUCCESS ? op(*store, t, id) : c;
    });
}
}  // namespace

uint32_t deleteKey(Root root, std::u16string_view subKey) {
    return changeAt(root, subKey, [](Store& s, detail::Txn& t, int64_t id) { return s.deleteKey(t, id); });
}

// A missing key is an error here, unlike a "[-key]" line in an import.
uint32_t deleteTree(Root root, std::u16string_view subKey) {
    return changeAt(root, subKey, [](Store& s, detail::Txn& t, int64_t id) { return s.deleteTree(t, id, false); });
}

uint32_t renameKey(Root root, std::u16string_view subKey, std::u16string_view newName) {
    return changeAt(root, subKey,
                    [&](Store& s, detail::Txn& t, int64_t id) { return s.renameKey(t, id, newName); });
}

// ---------------------------------------------------------------- root names

std::u16string rootName(Root root) {
    switch (root.kind) {
        case Root::Kind::LocalMachine: return u"HKEY_LOCAL_MACHINE";
        case Root::Kind::CurrentUser: return u"HKEY_CURRENT_USER";
        case Root::Kind::User:
            // The caller's own uid gets the short name, so paths look alike whichever way the root
            // was given. Another user, say 1000, reads HKEY_USERS\1000.
            if (root.uid == currentUserUid()) return u"HKEY_CURRENT_USER";
            return u"HKEY_USERS\\" + text::toUtf16(std::to_string(root.uid), text::substitute);
    }
    return u"HKEY_LOCAL_MACHINE";
}

// Splits a full path into root and remainder: "HKCU\Software\App" gives the current user and
// "Software\App". For HKEY_USERS the next part is the uid and is taken off too, so
// "HKU\1000\Software" leaves "Software". The remainder is not checked here. On false, root and
// subKey are unchanged.
bool parseRootedPath(std::u16string_view full, Root& root, std::u16string& subKey) {
    const size_t slash = full.find(u'\\');
    const std::u16string_view head = full.substr(0, slash);
    std::u16string_view rest = slash == std::u16string_view::npos ? std::u16string_view() : full.substr(slash + 1);
    const auto is = [&](std::u16string_view name) { return text::equalsIgnoreCase(head, name); };
    if (is(u"HKLM") || is(u"HKEY_LOCAL_MACHINE")) {
        root = Root::localMachine();
    } else if (is(u"HKCU") || is(u"HKEY_CURRENT_USER")) {
        root = Root::currentUser();
    } else if (is(u"HKU") || is(u"HKEY_USERS")) {
        const size_t next = rest.find(u'\\');
        const std::string uidText = text::toUtf8(rest.substr(0, next), text::substitute);
        uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
        // The whole part must be a number that fits 32 bits: "1000x", "4294967296" and a bare
        // "HKEY_USERS" are all refused.
        if (uidText.empty() || ec != std::errc() || end != uidText.data() + uidText.size()) return false;
        root = Root::user(uid);
        rest = next == std::u16string_view::npos ? std::u16string_view() : rest.substr(next + 1);
    } else {
        return false;
    }
    subKey.assign(rest);
    return true;
}

}  // namespace platform::registry
