#pragma once
// The billing-code picker without widgets: the search page (codes matching
// a text) and the browse page (the server's billing-code tree).
#include <cstdint>
#include <string>
#include <vector>

#include "client/requests/ClientBilling.h"

namespace quorvel::tray {

class BillingSearchModel {
public:
    explicit BillingSearchModel(ClientBillingComm* comm) : comm_(comm) {}
    struct Row {
        std::u16string name;
        std::u16string code;
        std::u16string allowed;  // "Yes" for kind 1, else "No"
    };
    // Message 228 in `box` when the request failed; the list is then empty.
    void search(const std::u16string& text, std::u16string& box);
    // The rows in the order of the server's reply.
    std::vector<Row> rows() const;
    // A click on row r: a code (any kind but -1) becomes the chosen code.
    void click(int row);
    void ok() { chosen = true; }
    void cancel() { chosen = false; }

    bool okEnabled = false;
    bool chosen = false;
    std::u16string chosenCode;

private:
    ClientBillingComm* comm_;
    std::vector<trans::BillingCodeEntry> results_;  // reverse reply order
};

class BillingBrowseModel {
public:
    struct Item {
        trans::BillingCodeEntry entry;
        std::u16string text;  // group: name; code: "name (code)"
        std::vector<Item> children;
        bool group() const { return entry.kind == -1; }
    };
    using Path = std::vector<size_t>;

    explicit BillingBrowseModel(ClientBillingComm* comm) : comm_(comm) {}
    // The top level, the groups' children and their children.
    void init(std::u16string& box);
    void expand(const Path& path, std::u16string& box);
    void select(const Path& path, std::u16string& box);
    // A group: message 222 and the picker stays (false); a code: chosen.
    bool ok(const Path& path, std::u16string& box);
    void cancel() { chosen = false; }
    // Any repaint disables OK.
    void repaint() { okEnabled = false; }

    const std::vector<Item>& roots() const { return roots_; }
    Item* find(const Path& path);

    bool okEnabled = false;
    bool chosen = false;
    std::u16string chosenCode;

private:
    std::vector<trans::BillingCodeEntry> fetch(uint32_t nodeId, std::u16string& box);
    void fill(Item& item, int depth, std::u16string& box);
    static Item makeItem(const trans::BillingCodeEntry& e);

    ClientBillingComm* comm_;
    std::vector<Item> roots_;
};

}  // namespace quorvel::tray
