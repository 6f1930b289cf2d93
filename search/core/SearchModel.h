#pragma once
// The logic of the search dialog: the search request to the active server,
// the result rows with their installed and default marks, sorting, the
// selection rules for Install/Uninstall, the context menus, the default
// printer and the re-marking after an install or uninstall.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "search/core/SearchState.h"

namespace quorvel::search {

// What the dialog takes from the workstation; every member has a default
// that reads the registry store and the spooler.
struct SearchEnvironment {
    std::function<std::vector<std::u16string>()> installedQueues;  // queue UUIDs
    std::function<std::u16string()> defaultPrinter;
    std::function<bool(const std::u16string&)> setDefaultPrinter;
    // For the list of installed queues.
    std::function<std::u16string(const std::u16string&)> queueModel;
    std::function<std::u16string(const std::u16string&)> queueLocalName;
    std::function<bool(const std::u16string&)> queueLocalPrinter;
    std::function<std::u16string(const std::u16string&)> printerLocation;
    std::function<std::u16string(const std::u16string&)> printerComment;

    static SearchEnvironment system();
};

// The record kept with every row.
struct ResultRow {
    uint8_t installed = 0;
    std::u16string name, location, model, comment, uuid;
};

// One row of the list: its record, the texts of columns 1 and 2, and whether
// it is selected.
struct ListRow {
    ResultRow row;
    std::u16string installedText;  // "Yes" / "No"
    std::u16string nameText;       // "*" + name for the default printer
    bool selected = false;
};

// One item of a context menu.
struct MenuItem {
    uint32_t command = 0;
    std::u16string text;
    bool greyed = false;
};

// One install (command 0) or uninstall (command 2) of one printer.
struct PrinterJob {
    uint32_t command = 0;
    std::u16string uuid;
    std::u16string name;
};

enum MenuCommand : uint32_t {
    kCmdSetDefault = 32771,
    kCmdUninstall = 32772,
    kCmdProperties = 32775,
    kCmdInstall = 32788,
    kCmdInstallAll = 32789,
    kCmdUninstallAll = 32790,
};

class SearchModel {
public:
    SearchModel(LocationState& state, SearchEnvironment env);

    // ---- opening (the controls' part of OnInitDialog) -------------------------
    // OU rules, SearchString, AutoSearch / ListInstalledPrinters, title.
    void initDialog(SearchUi& ui);
    std::u16string columnHeader3(const std::u16string& regionWord) const;
    std::u16string windowTitle() const;

    // ---- search -------------------------------------------------------------
    // The Name, Location and Model fields (set by the dialog before search()).
    std::u16string nameFilter, locationFilter, modelFilter;
    bool duplexTicked = false, colourTicked = false;
    // True when the request was sent and answered.
    bool search(SearchUi& ui);
    void listInstalledPrinters(bool withHooked);
    void reset();
    // After the region dialog closed.
    void regionClosed(bool serverChanged);

    // ---- rows, sorting, selection -------------------------------------------
    const std::vector<ListRow>& rows() const { return rows_; }
    void setSelection(const std::vector<size_t>& selected, int selectionMark);
    int selectionMark() const { return selectionMark_; }
    void headerClick(int column);
    // The sort comparison (negative, 0, positive) under the current flags.
    int compareResultRows(const ResultRow& a, const ResultRow& b, int column) const;
    void selectionChanged();  // LVN_ITEMCHANGED, NM_SETFOCUS of the list
    void editFocused();       // an edit field got the focus
    bool allSelectedInstalled() const;
    bool allSelectedNotInstalled() const;
    bool hasMultipleSelection() const;
    std::vector<MenuItem> contextMenu() const;

    // ---- install, uninstall, default printer, properties ----------------------
    // The jobs for mode 0 (install) or 1 (uninstall); false with the "No
    // queue selected!" box when nothing actionable is selected.
    bool startPrinterJob(int mode, SearchUi& ui, std::vector<PrinterJob>& jobs);
    void setSelectionActionable(bool b) { selectionActionable_ = b; }
    // A job's outcome (UWM_PRINTER_JOB_DONE).
    void jobDone(const PrinterJob& job, uint32_t resultCode);
    void refreshListAfterJob(const std::u16string& text);
    void setDefaultPrinterFromSelection();
    // The printer whose properties to show; empty when none.
    std::u16string propertiesPrinter() const;

    // ---- what the dialog shows ---------------------------------------------
    std::u16string statusText;
    std::u16string regionText;
    bool searchEnabled = true;
    bool installVisible = false;
    bool uninstallVisible = true;
    bool buttonsEnabled = true;
    bool selectionActionable() const { return selectionActionable_; }
    bool listShowsInstalledOnly() const { return listShowsInstalledOnly_; }
    // Written by the dialog on minimise/restore, read by job threads.
    std::atomic<bool> dialogMinimized{false};

    LocationState& state() { return state_; }
    // The 16-bit value and the third flag byte carried in the next request.
    uint16_t carriedNumber() const { return rowNumber_; }
    uint8_t carriedThirdFlag() const { return rowThirdFlag_; }

private:
    void setInstallButtonsEnabled(bool b);
    void markRow(ListRow& r, bool installed, const std::u16string& defaultPrinter);

    LocationState& state_;
    SearchEnvironment env_;
    std::vector<ListRow> rows_;
    int selectionMark_ = -1;
    bool selectionActionable_ = false;
    bool listShowsInstalledOnly_ = true;
    uint8_t sortFlags_[6] = {0, 1, 1, 1, 1, 1};
    uint16_t rowNumber_ = 0;
    uint8_t rowThirdFlag_ = 0;
};

// The reason's string number for a service result code of command 0 or 2.
uint32_t failureReason(uint32_t command, uint32_t resultCode);
// The failure box text of a job: string 113/116 with the name, the reason,
// the error-code line.
std::u16string jobFailureText(uint32_t command, const std::u16string& name, uint32_t resultCode);

}  // namespace quorvel::search
