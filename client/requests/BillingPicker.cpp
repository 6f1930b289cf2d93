/*
 * Holds the state behind the billing-code picker: a flat list of search results and a tree of
 * groups and codes. Both models send a request through ClientBillingComm, drain its entries with
 * takeNextEntry and set okEnabled and chosenCode for the page. A failed request puts a message in
 * the box argument and leaves an empty list.
 */
#include "client/requests/BillingPicker.h"

#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"

namespace quorvel::tray {

namespace {
// Bounds the tree a server can make the picker build.
constexpr size_t kMaxItems = 100000;
// Counts all levels: two roots with three children each give 8.
size_t countItems(const std::vector<BillingBrowseModel::Item>& items) {
    size_t n = items.size();
    for (const auto& i : items) n += countItems(i.children);
    return n;
}
}  // namespace

void BillingSearchModel::search(const std::u16string& searchText, std::u16string& box) {
    box.clear();
    results_.clear();
    if (!comm_ || !comm_->searchCodes(searchText)) box = loadString(228);
    // Entries come out last first, so a reply A, B, C is stored as C, B, A; rows() and click()
    // turn that round again.
    trans::BillingCodeEntry e;
    while (comm_ && comm_->takeNextEntry(e)) results_.push_back(e);
    okEnabled = false;
}

std::vector<BillingSearchModel::Row> BillingSearchModel::rows() const {
    std::vector<Row> out;
    for (auto it = results_.rbegin(); it != results_.rend(); ++it)
        out.push_back(
            Row{it->thirdText, it->firstText, it->kind == 1 ? textOr(IDS_YES, u"Yes") : textOr(IDS_NO, u"No")});
    return out;
}

void BillingSearchModel::click(int row) {
    if (row < 0 || static_cast<size_t>(row) >= results_.size()) return;
    // With three results, row 0 is results_[2], the first entry of the reply.
    const trans::BillingCodeEntry& e = results_[results_.size() - static_cast<size_t>(row) - 1];
    if (e.kind != -1) {
        chosenCode = e.firstText;
        okEnabled = true;
    } else {
        okEnabled = false;
    }
}

BillingBrowseModel::Item BillingBrowseModel::makeItem(const trans::BillingCodeEntry& e) {
    Item i;
    i.entry = e;
    i.text = e.kind == -1 ? e.thirdText : e.thirdText + u" (" + e.firstText + u")";
    return i;
}

std::vector<trans::BillingCodeEntry> BillingBrowseModel::fetch(uint32_t nodeId, std::u16string& box) {
    std::vector<trans::BillingCodeEntry> out;
    if (!comm_ || !comm_->listChildCodes(nodeId)) box = loadString(221);
    trans::BillingCodeEntry e;
    while (comm_ && comm_->takeNextEntry(e)) out.push_back(e);
    return out;
}

// A depth of 2 loads the children and their children. The entries are a copy, because the nested
// call replaces the list in comm_.
void BillingBrowseModel::fill(Item& item, int depth, std::u16string& box) {
    if (depth < 1) return;
    std::vector<trans::BillingCodeEntry> entries = fetch(item.entry.number, box);
    item.children.clear();
    for (const trans::BillingCodeEntry& e : entries) {
        // Checked against the whole tree before each item, not just this branch.
        if (countItems(roots_) >= kMaxItems) break;
        item.children.push_back(makeItem(e));
        // A group that names itself or its parent as child is not followed.
        if (item.children.back().group() && e.number != item.entry.number) fill(item.children.back(), depth - 1, box);
    }
}

// Appends to roots_, so a second call would repeat the top level.
void BillingBrowseModel::init(std::u16string& box) {
    box.clear();
    for (const trans::BillingCodeEntry& e : fetch(0, box)) roots_.push_back(makeItem(e));
    // Number 0 is skipped because it requests the top level itself.
    for (Item& i : roots_)
        if (i.group() && i.entry.number != 0) fill(i, 2, box);
    okEnabled = false;
}

// The path {1, 0} is the first child of the second root. An empty path gives null, and refilling a
// parent invalidates the pointer.
BillingBrowseModel::Item* BillingBrowseModel::find(const Path& path) {
    std::vector<Item>* level = &roots_;
    Item* item = nullptr;
    for (size_t index : path) {
        if (index >= level->size()) return nullptr;
        item = &(*level)[index];
        level = &item->children;
    }
    return item;
}

void BillingBrowseModel::expand(const Path& path, std::u16string& box) {
    box.clear();
    if (Item* i = find(path)) fill(*i, 2, box);
}

void BillingBrowseModel::select(const Path& path, std::u16string& box) {
    box.clear();
    Item* i = find(path);
    if (!i) return;
    if (i->group()) {
        // Selecting a group reloads it, replacing the items below.
        fill(*i, 2, box);
        okEnabled = false;
    } else {
        okEnabled = true;
    }
}

bool BillingBrowseModel::ok(const Path& path, std::u16string& box) {
    box.clear();
    Item* i = find(path);
    if (!i) return false;
    if (i->group()) {
        box = loadString(222);
        return false;
    }
    chosenCode = i->entry.firstText;
    chosen = true;
    return true;
}

}  // namespace quorvel::tray
