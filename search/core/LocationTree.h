#pragma once
// The logic of the "Select region" dialog: the server choice, the location
// tree loaded one level at a time from the server (command 62), the paths it
// follows when it is rebuilt, and what OK, "Select all" and Cancel leave in
// the location state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "search/core/SearchState.h"

namespace trans {
class CQVLCommClass;
}

namespace quorvel::search {

inline constexpr char16_t kPlaceholderText[] = u"-TEMP-";
inline constexpr uint32_t kPlaceholderData = 0x7FFFFFFF;

struct TreeItem {
    std::u16string text;
    uint32_t data = 0;
    TreeItem* parent = nullptr;
    std::vector<std::unique_ptr<TreeItem>> children;
    bool expanded = false;
};

struct ServerChoice {
    std::u16string name;
    std::u16string uuid;
};

struct LocationEntryView;

class LocationTree {
public:
    // Reads the active server and the server list, connects.
    explicit LocationTree(LocationState& state);
    ~LocationTree();

    // At every opening (after the window exists).
    void open(SearchUi& ui);
    // What the dialog shows.
    const std::vector<std::unique_ptr<TreeItem>>& topItems() const { return top_; }
    TreeItem* selected() const { return selected_; }
    bool serverComboVisible() const;
    const std::vector<ServerChoice>& servers() const { return servers_; }
    int serverComboSelection() const;  // -1: none
    bool selectAllVisible() const { return state_.ouRestrict == 0; }
    bool treeGetsFocus() const;

    // User actions. expand/select return false when a level could not be
    // fetched (a box was shown; the item keeps its placeholder).
    bool itemExpanding(TreeItem* item, SearchUi& ui);
    bool selectionChanged(TreeItem* item, SearchUi& ui);
    void ok();
    void selectAll();
    void cancel();
    void serverChanged(int comboIndex, SearchUi& ui);
    bool serverChangedSinceOpening() const { return selectedServer_ != initialServer_; }

    // The main dialog's Reset.
    void resetToFirstOpening();

    // The ids whose children are loaded (for tests).
    const std::vector<uint32_t>& loadedParentIds() const { return loadedParentIds_; }
    const std::u16string& selectedServer() const { return selectedServer_; }

    static std::vector<std::u16string> pathOf(const TreeItem* item);

private:
    void resetServerSelection();
    void loadServers();
    void connectServer();
    void reloadTree(bool serverChange, SearchUi& ui);
    bool expandLocation(TreeItem* item, uint32_t parentId, SearchUi& ui);
    bool isOnComputerPath(const std::u16string& name, const TreeItem* parent) const;
    void saveActiveServer();
    bool fetch(uint32_t parentId, std::vector<LocationEntryView>& out);

    LocationState& state_;
    std::u16string initialServer_, selectedServer_, loadedServer_;
    std::vector<ServerChoice> servers_;
    std::unique_ptr<trans::CQVLCommClass> comm_;
    std::vector<uint32_t> loadedParentIds_;
    bool initialised_ = false;
    bool pathFollowed_ = false;
    TreeItem* itemToSelect_ = nullptr;
    TreeItem* selected_ = nullptr;
    std::vector<std::unique_ptr<TreeItem>> top_;
    std::mutex serverChangeLock_;
};

}  // namespace quorvel::search
