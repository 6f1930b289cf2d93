// Restoring a key from a registry hive file (read with libhivex).
#include <hivex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/registry/KeyImpl.h"
#include "platform/registry/Registry.h"
#include "platform/registry/Store.h"
#include "platform/text/Text.h"

namespace platform::registry {

using namespace platform::win;
using detail::setError;

namespace {

// Bounds for what a hive may bring in: hive files come from outside.
constexpr size_t kMaxDepth = 512;
// The root counts towards this limit, because it is the first entry of the node list.
constexpr size_t kMaxNodes = 200000;
// 256 MiB, counted over value data plus key and value names at two bytes per UTF-16 unit.
constexpr size_t kMaxBytes = size_t(256) << 20;

struct HiveValue {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// The root's name stays empty: its values go into the key being restored, which keeps its own
// name.
struct HiveNode {
    std::u16string name;
    size_t parent = 0;  // index into the node list; the root is 0
    std::vector<HiveValue> values;
};

// hivex returns its lists, names and data in malloc memory that the caller must free.
struct FreeC {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, FreeC>;

struct HiveClose {
    void operator()(hive_h* h) const { hivex_close(h); }
};

class HiveReader {
public:
    // The handle is borrowed, so it must stay open for as long as the reader is used.
    HiveReader(hive_h* h, std::string file) : h_(h), file_(std::move(file)) {}

    // Flattens the hive into a list in which a parent precedes its children, the order the restore
    // relies on. After an error the list may be partly filled and must not be used.
    uint32_t read(std::vector<HiveNode>& nodes) {
        nodes.clear();
        const hive_node_h root = hivex_root(h_);
        if (!root) return corrupt("it has no root key");
        nodes.push_back(HiveNode{});
        // Depth first with an explicit stack of (hive node, our index, depth).
        struct Item {
            hive_node_h node;
            size_t index;
            size_t depth;
        };
        // An explicit stack keeps a deeply nested hive from using up the call stack.
        std::vector<Item> stack{{root, 0, 0}};
        while (!stack.empty()) {
            // Copied, because pop_back ends the life of the element.
            const Item item = stack.back();
            stack.pop_back();
            // The reference into the node list stays valid during this call, since readValues adds
            // no nodes.
            uint32_t code = readValues(item.node, nodes[item.index].values);
            if (code != ERROR_SUCCESS) return code;
            CPtr<hive_node_h> children(hivex_node_children(h_, item.node));
            if (!children) return corrupt("a sub-key list cannot be read");
            // hivex ends the list with a zero handle.
            for (hive_node_h* c = children.get(); *c; ++c) {
                // The root has depth 0, so keys at depth 512 are accepted and one level more is
                // refused.
                if (item.depth + 1 > kMaxDepth)
                    return corrupt("its keys nest deeper than " + std::to_string(kMaxDepth));
                if (nodes.size() >= kMaxNodes)
                    return corrupt("it holds more than " + std::to_string(kMaxNodes) + " keys");
                CPtr<char> name(hivex_node_name(h_, *c));
                if (!name) return corrupt("a key name cannot be read");
                HiveNode node;
                // A backslash separates keys in a registry path, so a name holding one could not
                // stand for a single key. An empty name is refused too.
                if (!text::toUtf16(name.get(), node.name, text::report) || node.name.empty() ||
                    node.name.size() > kMaxKeyNameChars || node.name.find(u'\\') != std::u16string::npos)
                    return corrupt("the key name \"" + std::string(name.get()) + "\" is not valid");
                bytes_ += node.name.size() * 2;
                node.parent = item.index;
                nodes.push_back(std::move(node));
                stack.push_back(Item{*c, nodes.size() - 1, item.depth + 1});
            }
            // Names are added without a check of their own, so the total is compared once per key,
            // after all its children.
            if (bytes_ > kMaxBytes) return corrupt("it holds more than 256 MiB");
        }
        return ERROR_SUCCESS;
    }

private:
    // Unlike a key name, a value name may be empty: that is the key's default value.
    uint32_t readValues(hive_node_h node, std::vector<HiveValue>& out) {
        CPtr<hive_value_h> values(hivex_node_values(h_, node));
        if (!values) return corrupt("a value list cannot be read");
        for (hive_value_h* v = values.get(); *v; ++v) {
            HiveValue value;
            CPtr<char> key(hivex_value_key(h_, *v));
            if (!key) return corrupt("a value name cannot be read");
            if (!text::toUtf16(key.get(), value.name, text::report) || value.name.size() > kMaxValueNameChars)
                return corrupt("the value name \"" + std::string(key.get()) + "\" is not valid");
            hive_type type{};
            size_t len = 0;
            if (hivex_value_type(h_, *v, &type, &len) != 0) return corrupt("a value type cannot be read");
            // The size is checked before the data is fetched, so an oversized value is never
            // loaded. Testing len on its own first keeps the sum from wrapping around.
            if (len > kMaxBytes || bytes_ + len > kMaxBytes) return corrupt("it holds more than 256 MiB");
            CPtr<char> data(hivex_value_value(h_, *v, &type, &len));
            // A null result with length 0 is accepted as a value without data.
            if (!data && len) return corrupt("the data of value \"" + std::string(key.get()) + "\" cannot be read");
            value.type = uint32_t(type);
            if (len)
                value.data.assign(reinterpret_cast<uint8_t*>(data.get()), reinterpret_cast<uint8_t*>(data.get()) + len);
            // A value named "Path" with 10 bytes of data adds 10 + 4 * 2 = 18.
            bytes_ += len + value.name.size() * 2;
            out.push_back(std::move(value));
        }
        return ERROR_SUCCESS;
    }

    // Records the reason and passes back the result of setError, so a caller can report and leave
    // in one return statement.
    uint32_t corrupt(const std::string& why) {
        return setError(ERROR_REGISTRY_CORRUPT, "hive file " + file_ + " cannot be restored: " + why);
    }

    hive_h* h_;
    std::string file_;
    size_t bytes_ = 0;
};

}  // namespace

// Replaces the contents of an open key with those of the hive. The whole file is read and checked
// before the store is locked, so an unreadable or oversized hive leaves the key untouched.
uint32_t restoreKeyFromHive(const Key& key, const std::string& hiveFile) {
    if (!key.impl_) return setError(ERROR_INVALID_HANDLE, "the registry key handle is not open");
    Key::Impl& impl = *key.impl_;
    // Comparing with the full mask demands both rights; a non-zero test would let a handle with
    // just one of them through.
    if ((impl.access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
        return detail::accessDenied(impl, "KEY_SET_VALUE and KEY_CREATE_SUB_KEY");
    struct stat st {};
    if (::stat(hiveFile.c_str(), &st) != 0) {
        // Saved at once, because building the message may change errno.
        const int err = errno;
        return setError(err == ENOENT ? ERROR_FILE_NOT_FOUND : win::fromErrno(err),
                        "hive file " + hiveFile + ": " + std::strerror(err));
    }
    std::unique_ptr<hive_h, HiveClose> hive(hivex_open(hiveFile.c_str(), 0));
    if (!hive) {
        const int err = errno;
        // The file can vanish or be unreadable even after stat succeeded, so these two errors are
        // reported as such and not as a corrupt hive.
        if (err == ENOENT || err == EACCES)
            return setError(win::fromErrno(err), "hive file " + hiveFile + ": " + std::strerror(err));
        return setError(ERROR_REGISTRY_CORRUPT,
                        "hive file " + hiveFile + " is not a registry hive: " + std::strerror(err));
    }
    std::vector<HiveNode> nodes;
    uint32_t code = HiveReader(hive.get(), hiveFile).read(nodes);
    // The nodes hold their own copies of names and data, so the hive can be closed before the lock
    // is taken.
    hive.reset();
    if (code != ERROR_SUCCESS) return code;

    detail::Store& store = impl.db();
    detail::Store::Lock lock(store);
    return store.write([&](detail::Txn& t) -> uint32_t {
        // The old contents go first, in the same transaction as the new ones, so the hive replaces
        // them and is not merged into them.
        uint32_t c = store.deleteTree(t, impl.id, true);
        if (c != ERROR_SUCCESS) return c;
        // Maps a position in the node list to the key's id in the store. Position 0 is the key
        // being restored, so the hive root's values and sub-keys land directly in it.
        std::vector<int64_t> ids(nodes.size(), 0);
        ids[0] = impl.id;
        // Parents come before their children in the list.
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (i > 0) {
                int64_t id = 0;
                std::u16string stored;
                bool created = false;
                // The parent's id is already known here: if node 5 has parent 2, ids[2] was filled
                // three rounds earlier.
                c = store.createPath(t, ids[nodes[i].parent], nodes[i].name, id, stored, created);
                if (c != ERROR_SUCCESS) return c;
                ids[i] = id;
            }
            for (const HiveValue& v : nodes[i].values) {
                // The cast loses nothing, because the reader limits the total to 256 MiB, well
                // below 4 GiB.
                c = store.setValue(t, ids[i], v.name, v.type, v.data.data(), uint32_t(v.data.size()));
                if (c != ERROR_SUCCESS) return c;
            }
        }
        return ERROR_SUCCESS;
    });
}

}  // namespace platform::registry
