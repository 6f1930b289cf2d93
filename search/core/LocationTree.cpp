/*
 * Keeps a tree of locations that is filled from the print server level by level, and turns the
 * user's choice into the shared LocationState. open and serverChanged rebuild the tree through
 * reloadTree, which follows the computer's path or the last chosen path downwards with the
 * recursive expandLocation; expanding or selecting an item later uses the same function.
 * loadedParentIds_ records which levels need no further query. The active server is written to the
 * registry only by ok and selectAll.
 */
#include "search/core/LocationTree.h"

#include <algorithm>

#include "foundation/src/config/CregistryClient.h"
#include "search/core/ComputerLocation.h"
#include "search/core/SearchStrings.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::search {

// Stays outside the unnamed namespace because the header forward-declares it for fetch; inside, it
// would be a different type.
struct LocationEntryView {
    std::u16string name;
    uint32_t id = 0;
    uint32_t hasChildren = 0;
};

namespace {
bool contains(const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// The returned pointer stays valid when the list grows, since the list holds unique_ptrs and only
// those move. The parent links, selected_ and itemToSelect_ rely on this.
TreeItem* addChild(std::vector<std::unique_ptr<TreeItem>>& list, TreeItem* parent, const std::u16string& text,
                   uint32_t data) {
    auto item = std::make_unique<TreeItem>();
    item->text = text;
    item->data = data;
    item->parent = parent;
    list.push_back(std::move(item));
    return list.back().get();
}

// Stands in for children not yet fetched, so that the item can be expanded; expandLocation
// recognises it by both text and data and removes it.
void addPlaceholder(TreeItem* item) { addChild(item->children, item, kPlaceholderText, kPlaceholderData); }

void showConnectionFailed(SearchUi& ui) { ui.messageBox(searchString(125), searchString(124), true); }
}  // namespace

// The order matters: connectServer works on the selection that resetServerSelection has read.
LocationTree::LocationTree(LocationState& state) : state_(state) {
    resetServerSelection();
    loadServers();
    connectServer();
}

LocationTree::~LocationTree() = default;

void LocationTree::resetServerSelection() {
    selectedServer_ = initialServer_ = client::CregistryClient::regReadActiveServer();
}

void LocationTree::loadServers() {
    std::vector<std::u16string> keys;
    client::CregistryClient::regListServers(keys);
    servers_.clear();
    for (const std::u16string& key : keys) servers_.push_back({client::CregistryClient::regReadServerName(key), key});
    std::stable_sort(servers_.begin(), servers_.end(),
                     [](const ServerChoice& a, const ServerChoice& b) { return a.name < b.name; });
}

// An empty comm_ stands for "no usable server"; fetch then fails and its caller shows the
// connection message.
void LocationTree::connectServer() {
    if (selectedServer_.empty()) {
        comm_.reset();
        return;
    }
    const ServerEndpoint endpoint = readServerEndpoint(selectedServer_);
    if (!endpoint.usable()) {
        comm_.reset();
        return;
    }
    comm_ = std::make_unique<trans::CQVLCommClass>(endpoint.host, endpoint.port);
}

// Parent id 0 asks for the top level. Entries are added to out only after the whole query has
// succeeded.
bool LocationTree::fetch(uint32_t parentId, std::vector<LocationEntryView>& out) {
    if (!comm_) return false;
    std::vector<trans::PrinterLocationEntry> entries;
    std::vector<uint32_t> ids;
    try {
        if (comm_->getPrinterLocations(parentId, 0, u"", entries, ids) != 0) return false;
    } catch (const std::exception&) {
        return false;  // a reply shorter than its fields
    }
    for (const auto& e : entries) out.push_back({e.name, e.locationId, e.hasChildren});
    return true;
}

bool LocationTree::serverComboVisible() const { return state_.severalServers && servers_.size() >= 2; }

int LocationTree::serverComboSelection() const {
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (servers_[i].uuid == selectedServer_) return static_cast<int>(i);
    }
    return -1;
}

bool LocationTree::treeGetsFocus() const { return state_.chosenLocationText != searchString(111); }

void LocationTree::open(SearchUi& ui) {
    resetServerSelection();
    // On the first opening loadedServer_ is empty and the constructor's connection is used. Later
    // the selection read from the registry can differ from the server last loaded, for example
    // after a server change that was cancelled.
    if (!loadedServer_.empty() && loadedServer_ != selectedServer_) connectServer();
    reloadTree(false, ui);
    // Set only after the reload, because the path tests there use it to tell the first opening
    // from later ones.
    initialised_ = true;
    loadedServer_ = selectedServer_;
}

void LocationTree::reloadTree(bool serverChange, SearchUi& ui) {
    // The pointers into the tree and the loaded ids are dropped together with the items they refer
    // to.
    top_.clear();
    selected_ = nullptr;
    loadedParentIds_.clear();
    itemToSelect_ = nullptr;
    pathFollowed_ = false;
    std::vector<LocationEntryView> entries;
    if (!fetch(0, entries)) {
        showConnectionFailed(ui);
        return;
    }
    const auto& ou = state_.computerOuPath;
    const auto& chosen = state_.chosenLocationPath;
    for (const LocationEntryView& e : entries) {
        // Under a restriction only the computer's top unit is shown; with no units, nothing is.
        if (state_.ouRestrict != 0 && !(!ou.empty() && e.name == ou.front())) continue;
        TreeItem* item = addChild(top_, nullptr, e.name, e.id);
        if (e.hasChildren != 0) addPlaceholder(item);
        // Two paths can be followed: the computer's own, at the first opening or after a server
        // change, and the one chosen earlier. If both match, the later match becomes the
        // selection.
        const bool onPath =
            (state_.ouMatch == 1 && !ou.empty() && e.name == ou.front() && (!initialised_ || serverChange)) ||
            (!chosen.empty() && e.name == chosen.front() && !pathFollowed_);
        if (onPath) {
            itemToSelect_ = item;
            if (e.hasChildren != 0 && !expandLocation(item, e.id, ui)) break;
        }
    }
    // From here on, expanding items by hand no longer pulls the selection along the chosen path.
    pathFollowed_ = true;
    if (itemToSelect_) {
        // Opens the ancestors only, so the item is visible but not itself expanded.
        for (TreeItem* p = itemToSelect_->parent; p; p = p->parent) p->expanded = true;
        selectionChanged(itemToSelect_, ui);
    }
}

bool LocationTree::expandLocation(TreeItem* item, uint32_t parentId, SearchUi& ui) {
    if (contains(loadedParentIds_, parentId)) return true;
    // The index of the children in a path: for a top item it is 1, so its children are compared
    // with ou[1] and chosen[1].
    size_t level = 1;
    for (TreeItem* p = item->parent; p; p = p->parent) ++level;
    std::vector<LocationEntryView> entries;
    if (!fetch(parentId, entries)) {
        showConnectionFailed(ui);
        return false;
    }
    // Done only after a successful fetch; a failed one keeps the placeholder, and the item can be
    // tried again.
    if (!item->children.empty() && item->children.front()->text == kPlaceholderText &&
        item->children.front()->data == kPlaceholderData) {
        item->children.erase(item->children.begin());
    }
    const auto& ou = state_.computerOuPath;
    const auto& chosen = state_.chosenLocationPath;
    for (const LocationEntryView& e : entries) {
        if (state_.ouRestrict != 0 && !isOnComputerPath(e.name, item)) continue;
        TreeItem* child = nullptr;
        // Reuses a child of the same name. After a deeper level failed, this parent is not
        // recorded as loaded, so a second attempt meets children that are already there.
        for (auto& c : item->children) {
            if (c->text == e.name) {
                child = c.get();
                break;
            }
        }
        if (!child) {
            child = addChild(item->children, item, e.name, e.id);
            // A leaf counts as loaded at once, so selecting it causes no query.
            if (e.hasChildren != 0) addPlaceholder(child);
            else loadedParentIds_.push_back(e.id);
        }
        const bool onPath =
            (state_.ouMatch == 1 && !initialised_ && ou.size() > level && e.name == ou[level]) ||
            (chosen.size() > level && e.name == chosen[level] && !pathFollowed_);
        if (onPath) {
            itemToSelect_ = child;
            if (e.hasChildren != 0 && !expandLocation(child, e.id, ui)) return false;
        }
    }
    loadedParentIds_.push_back(parentId);
    return true;
}

// Accepts the computer's units by name and everything below the last one. With {Berlin, Sales},
// "Room 1" under Sales passes, while "Lab" directly under Berlin does not.
bool LocationTree::isOnComputerPath(const std::u16string& name, const TreeItem* parent) const {
    const auto& ou = state_.computerOuPath;
    if (std::find(ou.begin(), ou.end(), name) != ou.end()) return true;
    if (ou.empty()) return false;
    for (const TreeItem* p = parent; p; p = p->parent) {
        if (p->text == ou.back()) return true;
    }
    return false;
}

bool LocationTree::itemExpanding(TreeItem* item, SearchUi& ui) {
    if (!item) return true;
    const bool ok = expandLocation(item, item->data, ui);
    if (ok) item->expanded = true;
    return ok;
}

bool LocationTree::selectionChanged(TreeItem* item, SearchUi& ui) {
    // Set before the fetch, so the item stays selected even if its children cannot be loaded.
    selected_ = item;
    if (!item) return true;
    return expandLocation(item, item->data, ui);
}

std::vector<std::u16string> LocationTree::pathOf(const TreeItem* item) {
    std::vector<std::u16string> path;
    for (const TreeItem* p = item; p; p = p->parent) path.insert(path.begin(), p->text);
    return path;
}

void LocationTree::ok() {
    if (!selected_) {
        selectAll();
        return;
    }
    const auto& ou = state_.computerOuPath;
    // Under a restriction, picking any of the computer's units stores the full computer path and
    // id: with {Berlin, Sales}, choosing Berlin still gives \Berlin\Sales.
    const bool computerLocation =
        state_.ouRestrict != 0 && std::find(ou.begin(), ou.end(), selected_->text) != ou.end();
    state_.chosenLocationPath.clear();
    if (computerLocation) {
        state_.chosenLocationId = state_.computerLocationId;
        state_.chosenLocationPath = ou;
    } else {
        state_.chosenLocationId = selected_->data;
        state_.chosenLocationPath = pathOf(selected_);
    }
    state_.chosenLocationText = joinLocationPath(state_.chosenLocationPath);
    loadedParentIds_.clear();
    saveActiveServer();
}

void LocationTree::selectAll() {
    state_.allRegionsChosen = true;
    loadedParentIds_.clear();
    // With both paths empty, the next opening has none to follow and selects nothing.
    state_.computerOuPath.clear();
    state_.chosenLocationPath.clear();
    saveActiveServer();
}

void LocationTree::cancel() { loadedParentIds_.clear(); }

void LocationTree::saveActiveServer() {
    // initialServer_ is the registry value read at opening, so an unchanged choice causes no
    // write.
    if (selectedServer_ != initialServer_) client::CregistryClient::regWriteActiveServer(selectedServer_);
}

void LocationTree::resetToFirstOpening() {
    loadedParentIds_.clear();
    initialised_ = false;
}

void LocationTree::serverChanged(int comboIndex, SearchUi& ui) {
    // A call from another thread while a change is running is dropped, not queued.
    std::unique_lock<std::mutex> lock(serverChangeLock_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (comboIndex < 0 || static_cast<size_t>(comboIndex) >= servers_.size()) return;
    selectedServer_ = servers_[static_cast<size_t>(comboIndex)].uuid;
    if (selectedServer_ != loadedServer_) {
        loadedServer_ = selectedServer_;
        connectServer();
        // matchComputerLocation appends to the units, so they must be empty here; the chosen path
        // belonged to the previous server.
        state_.computerOuPath.clear();
        state_.chosenLocationPath.clear();
        if (state_.ouMatch == 1) {
            const int result = matchComputerLocation(state_, selectedServer_, ui);
            if (result == kMatchDone) {
                state_.searchBlocked = false;
                reloadTree(true, ui);
            } else if (result == kMatchNoServer) {
                showConnectionFailed(ui);
                state_.searchBlocked = false;
                top_.clear();
                selected_ = nullptr;
                loadedParentIds_.clear();
            } else {
                std::u16string caption, text;
                showOuRestrictFailure(caption, text);
                ui.messageBox(text, caption, true);
                // The tree is still loaded, so the user can see the new server's locations or
                // switch again, but searching is blocked.
                state_.searchBlocked = true;
                reloadTree(true, ui);
            }
        } else {
            state_.chosenLocationId = state_.computerLocationId;
            state_.chosenLocationText = searchString(111);
            state_.computerLocationText = state_.chosenLocationText;
            reloadTree(true, ui);
        }
    }
}

}  // namespace quorvel::search
