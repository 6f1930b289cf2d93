/*
 * Holds the state and decisions behind the search dialog: results land in rows_ and in public
 * fields such as statusText and installVisible, while boxes go out through SearchUi. Rows come
 * from a server request in search() or from local queues in listInstalledPrinters(), and markRow()
 * gives both the same marks. Selection, sorting and menus work on those rows; startPrinterJob()
 * turns selected ones into jobs, and jobDone() takes each outcome and re-marks the list.
 * selectionMark_ must stay -1 or a valid index into rows_, because several methods check only its
 * sign before indexing.
 */
#include "search/core/SearchModel.h"

#include <algorithm>
#include <memory>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/printers/PrinterHelpers.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "platform/text/Text.h"
#include "search/core/ComputerLocation.h"
#include "search/core/SearchStrings.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::search {

namespace {
constexpr char16_t kQuorvelKey[] = u"SOFTWARE\\Quorvel";

// Folds ASCII and the Latin-1 capitals 0xC0 to 0xDE, where the small letter is 32 higher (0xC4
// becomes 0xE4). 0xD7 is the multiplication sign and has no small form, so it is left out. Other
// characters pass unchanged and compare by code unit.
char16_t foldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
}

// When one text is a prefix of the other, the shorter sorts first: "Lab" against "LAB2" matches
// for three characters, then gives -1 on length.
int compareNoCase(const std::u16string& a, const std::u16string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = foldCase(a[i]), y = foldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool contains(const std::vector<std::u16string>& list, const std::u16string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}
}  // namespace

// The functions capture nothing and do their lookup when called, so a refresh after a job asks for
// the queues again.
SearchEnvironment SearchEnvironment::system() {
    SearchEnvironment e;
    e.installedQueues = [] {
        std::vector<std::u16string> list;
        client::CregistryClient::regListMachineQueues(list);
        return list;
    };
    e.defaultPrinter = [] { return getDefaultPrinter(); };
    // The leading :: is needed: without it the name would resolve to the member setDefaultPrinter
    // of this struct instead of the free function.
    e.setDefaultPrinter = [](const std::u16string& name) { return ::setDefaultPrinter(name); };
    e.queueModel = [](const std::u16string& q) { return client::CregistryClient::regReadQueueModel(q); };
    e.queueLocalName = [](const std::u16string& q) { return client::CregistryClient::regReadQueueLocalName(q); };
    e.queueLocalPrinter = [](const std::u16string& q) { return client::CregistryClient::regReadQueueLocalPrinter(q); };
    e.printerLocation = [](const std::u16string& p) { return getPrinterLocation(p); };
    e.printerComment = [](const std::u16string& p) { return getPrinterComment(p); };
    return e;
}

// Keeps a reference to the shared state, which must outlive the model, and resets its region
// filter to all regions.
SearchModel::SearchModel(LocationState& state, SearchEnvironment env) : state_(state), env_(std::move(env)) {
    state_.chosenLocationId = 0;
}

// ---- opening ------------------------------------------------------------------

void SearchModel::initDialog(SearchUi& ui) {
    installVisible = false;
    uninstallVisible = true;
    state_.ouMatch = client::settings::number(client::settings::id(u"OUMatch"));
    state_.ouRestrict = client::settings::number(client::settings::id(u"OURestrict"));
    state_.ouLevelAbsolute = client::settings::number(client::settings::id(u"OULevelAbsolute"));
    state_.searchBlocked = false;
    // With matching off, the two dependent settings are zeroed, so code that reads them from the
    // shared state sees no restriction.
    if (state_.ouMatch == 0) state_.ouRestrict = state_.ouLevelAbsolute = 0;
    if (state_.ouMatch == 1) {
        const int result = matchComputerLocation(state_, client::CregistryClient::regReadActiveServer(), ui);
        if (result == kMatchNoServer) {
            std::u16string caption, text;
            getConnectionFailureMessage(caption, text);
            ui.messageBox(text, caption, true);
        } else if (result == kMatchRestricted) {
            std::u16string caption, text;
            showOuRestrictFailure(caption, text);
            ui.messageBox(text, caption, true);
            // The button state and the flag are both set: searchEnabled is for the dialog, while
            // searchBlocked makes search() itself return early, including the AutoSearch call
            // further down.
            searchEnabled = false;
            state_.searchBlocked = true;
        }
        regionText = state_.chosenLocationText;
    } else {
        // Without matching, both the chosen and the computer's location become the text of string
        // 111 with id 0, so reset() later returns to the same state.
        state_.chosenLocationText = searchString(111);
        regionText = state_.chosenLocationText;
        state_.computerLocationId = 0;
        state_.computerLocationText = searchString(111);
    }
    // The user's own value wins over the setting. When both are empty, nameFilter keeps what it
    // had.
    std::u16string searchString_ = regReadString(HKEY_CURRENT_USER, kQuorvelKey, u"SearchString");
    if (searchString_.empty()) searchString_ = client::settings::text(client::settings::id(u"SearchString"));
    if (!searchString_.empty()) nameFilter = searchString_;
    const uint32_t autoSearch = client::settings::number(client::settings::id(u"AutoSearch"));
    const uint32_t listInstalled = client::settings::number(client::settings::id(u"ListInstalledPrinters"));
    // AutoSearch takes precedence: with both settings on, only the search runs and the installed
    // queues are not listed.
    if (autoSearch != 0) {
        search(ui);
    } else if (listInstalled != 0) {
        listInstalledPrinters(client::settings::on(client::settings::id(u"ShowHooked")));
    }
}

std::u16string SearchModel::columnHeader3(const std::u16string& regionWord) const {
    std::u16string header = client::settings::text(client::settings::id(u"RegionLocationColumnHeader"));
    text::replaceAll(header, u"%REGION%", regionWord);
    text::replaceAll(header, u"%LOCATION%", searchString(105));
    return header;
}

std::u16string SearchModel::windowTitle() const {
    const std::u16string name =
        client::CregistryClient::regReadServerName(client::CregistryClient::regReadActiveServer());
    return name.empty() ? searchString(124) : searchString(124) + u" - " + name;
}

// ---- search ---------------------------------------------------------------------

void SearchModel::markRow(ListRow& r, bool installed, const std::u16string& defaultPrinter) {
    r.row.installed = installed ? 1 : 0;
    r.installedText = searchString(installed ? 126 : 127);
    r.nameText = installed && r.row.name == defaultPrinter ? u"*" + r.row.name : r.row.name;
}

// Clears the old rows first, so a blocked or failed search leaves an empty list. Then it sends the
// request, sets the status line from the count and reads the rows one by one from the same
// connection object.
bool SearchModel::search(SearchUi& ui) {
    rows_.clear();
    selectionMark_ = -1;
    const std::u16string server = client::CregistryClient::regReadActiveServer();
    if (state_.searchBlocked) return false;
    const uint8_t duplex = duplexTicked ? 2 : 0;
    const uint8_t colour = colourTicked ? 2 : 0;
    const std::vector<std::u16string> installed = env_.installedQueues();
    const std::u16string defaultPrinter = env_.defaultPrinter();
    statusText = searchString(131);
    int count = 0;
    // Starts as a failure, so an empty server name or an unusable endpoint ends in the same
    // message as a failed request or an exception. Only a return value of 0 gets past the check
    // below, which also means comm is set by then.
    int rc = 2;
    std::unique_ptr<trans::CQVLCommClass> comm;
    try {
        const ServerEndpoint endpoint = readServerEndpoint(server);
        comm = std::make_unique<trans::CQVLCommClass>(endpoint.host, endpoint.port);
        if (!server.empty() && endpoint.usable()) {
            // rowNumber_ and rowThirdFlag_ come from the last row read by an earlier search, or
            // are 0 at first. The cast keeps the 16 bits but changes the sign above 32767: 40000
            // is passed as -25536.
            rc = comm->searchPrinters(count, u"", u"", 0, state_.chosenLocationId, nameFilter, locationFilter, u"",
                                      modelFilter, static_cast<int16_t>(rowNumber_), duplex, colour, rowThirdFlag_, 1);
        }
    } catch (const std::exception&) {
        rc = 2;
    }
    // From here on the list is treated as search results, so refreshListAfterJob() keeps rows
    // whose queue is gone and marks them as not installed.
    listShowsInstalledOnly_ = false;
    if (rc != 0) {
        statusText.clear();
        ui.messageBox(searchString(125), u"", false);
        return false;
    }
    if (count == 0) {
        statusText = searchString(130);
    } else if (count == 1) {
        statusText = formatWithNumber(searchString(129), 1);
    } else {
        statusText = formatWithNumber(searchString(128), static_cast<uint32_t>(count));
    }
    for (int i = 0; i < count; ++i) {
        uint32_t position = 0, locationId = 0;
        std::string uuid;
        std::u16string name, location, comment, model;
        uint16_t number = 0, flag6 = 0;
        int flag1 = 0, flag2 = 0, flag3 = 0, flag4 = 0;
        bool flag5 = false;
        // Each call fills the locals for one item. A false return ends the reading, and the rows
        // gathered so far stay in the list.
        if (!comm->getCurrentListItem(position, locationId, uuid, name, location, comment, model, number, flag1,
                                      flag2, flag3, flag4, flag5, flag6)) {
            break;
        }
        // Overwritten on each pass, so after the loop they hold the values of the last row read.
        rowNumber_ = number;
        rowThirdFlag_ = static_cast<uint8_t>(flag3);
        ListRow r;
        r.row.name = name;
        r.row.location = location;
        r.row.model = model;
        r.row.comment = comment;
        // The installed queues are listed as UTF-16, so the UUID is converted before contains()
        // compares the two exactly, including case.
        r.row.uuid = platform::text::toUtf16(uuid, platform::text::substitute);
        markRow(r, contains(installed, r.row.uuid), defaultPrinter);
        rows_.push_back(std::move(r));
    }
    return true;
}

// Appends without clearing rows_, so it expects an empty list, as initDialog() provides. It leaves
// listShowsInstalledOnly_ at its initial true, which lets a later refresh drop uninstalled queues.
void SearchModel::listInstalledPrinters(bool withHooked) {
    const std::vector<std::u16string> installed = env_.installedQueues();
    const std::u16string defaultPrinter = env_.defaultPrinter();
    for (const std::u16string& queue : installed) {
        ListRow r;
        r.row.uuid = queue;
        r.row.model = env_.queueModel(queue);
        r.row.name = env_.queueLocalName(queue);
        // Location and comment are looked up by the local printer name, not by the UUID, so the
        // name has to be read first.
        r.row.location = env_.printerLocation(r.row.name);
        r.row.comment = env_.printerComment(r.row.name);
        if (!withHooked && env_.queueLocalPrinter(queue)) continue;
        markRow(r, true, defaultPrinter);
        rows_.push_back(std::move(r));
    }
}

void SearchModel::reset() {
    nameFilter.clear();
    locationFilter.clear();
    modelFilter.clear();
    rows_.clear();
    selectionMark_ = -1;
    statusText.clear();
    // Goes back to the computer's own location, not to all regions. Only when that location reads
    // as string 111 are the stored paths dropped as well.
    state_.chosenLocationId = state_.computerLocationId;
    state_.chosenLocationText = state_.computerLocationText;
    if (state_.chosenLocationText == searchString(111)) {
        state_.computerOuPath.clear();
        state_.chosenLocationPath.clear();
    }
    regionText = state_.chosenLocationText;
}

void SearchModel::regionClosed(bool serverChanged) {
    // The flag is a one-time request: it is turned into id 0 and the matching text, then cleared
    // so that the next close does not repeat it.
    if (state_.allRegionsChosen) {
        state_.chosenLocationText = searchString(111);
        state_.allRegionsChosen = false;
        state_.chosenLocationId = 0;
    }
    regionText = state_.chosenLocationText;
    // The rows came from the previous server, so they are dropped with the mark and the status. A
    // search blocked by the location rules stays disabled even after the change.
    if (serverChanged) {
        if (!state_.searchBlocked) searchEnabled = true;
        rows_.clear();
        selectionMark_ = -1;
        statusText.clear();
    }
}

// ---- rows, sorting, selection ----------------------------------------------------

void SearchModel::setSelection(const std::vector<size_t>& selected, int selectionMark) {
    for (ListRow& r : rows_) r.selected = false;
    for (size_t i : selected) {
        if (i < rows_.size()) rows_[i].selected = true;
    }
    selectionMark_ = selectionMark >= 0 && static_cast<size_t>(selectionMark) < rows_.size() ? selectionMark : -1;
}

// Flags work in opposite directions: for text columns 0 means ascending, while for column 1 a 0
// puts installed rows first. Either way a first click, which sets 0, gives the more useful order.
// Columns outside 1 to 5 compare as equal.
int SearchModel::compareResultRows(const ResultRow& a, const ResultRow& b, int column) const {
    if (column == 1) {
        const int d = a.installed == b.installed ? 0 : (a.installed < b.installed ? -1 : 1);
        return sortFlags_[1] ? d : -d;
    }
    if (column < 2 || column > 5) return 0;
    const std::u16string ResultRow::*field = column == 2   ? &ResultRow::name
                                             : column == 3 ? &ResultRow::location
                                             : column == 4 ? &ResultRow::model
                                                           : &ResultRow::comment;
    const int d = compareNoCase(a.*field, b.*field);
    return sortFlags_[column] ? -d : d;
}

void SearchModel::headerClick(int column) {
    if (column < 0) return;
    if (column <= 5) {
        // The old flag is saved before the others return to 1. Clicking column 2 twice gives 0 (A
        // to Z), then 1 (Z to A); clicking column 3 in between resets column 2, so its next click
        // starts at A again.
        const uint8_t old = sortFlags_[column];
        for (int i = 1; i <= 5; ++i) sortFlags_[i] = 1;
        sortFlags_[column] = old ? 0 : 1;
    }
    // Being stable, the sort keeps the previous order among equal rows: sorting by location and
    // then by model leaves locations ordered within each model.
    std::stable_sort(rows_.begin(), rows_.end(), [this, column](const ListRow& a, const ListRow& b) {
        return compareResultRows(a.row, b.row, column) < 0;
    });
    // The rows have moved, so the old index is meaningless. The selected flag travels with its
    // row, and the mark goes to the first selected row, or to -1 if there is none.
    selectionMark_ = -1;
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].selected && selectionMark_ < 0) selectionMark_ = static_cast<int>(i);
    }
}

void SearchModel::setInstallButtonsEnabled(bool b) {
    buttonsEnabled = b;
    selectionActionable_ = b;
}

// Also true when nothing is selected, so callers deal with an empty selection first. The same
// holds for allSelectedNotInstalled().
bool SearchModel::allSelectedInstalled() const {
    for (const ListRow& r : rows_) {
        if (r.selected && r.installedText != searchString(126)) return false;
    }
    return true;
}

bool SearchModel::allSelectedNotInstalled() const {
    for (const ListRow& r : rows_) {
        if (r.selected && r.installedText != searchString(127)) return false;
    }
    return true;
}

bool SearchModel::hasMultipleSelection() const {
    return std::count_if(rows_.begin(), rows_.end(), [](const ListRow& r) { return r.selected; }) > 1;
}

void SearchModel::selectionChanged() {
    const auto selected = std::count_if(rows_.begin(), rows_.end(), [](const ListRow& r) { return r.selected; });
    if (selected == 0) {
        setInstallButtonsEnabled(false);
        return;
    }
    if (selected == 1) {
        setInstallButtonsEnabled(true);
        const ListRow& r = *std::find_if(rows_.begin(), rows_.end(), [](const ListRow& x) { return x.selected; });
        if (r.installedText == searchString(126)) {
            installVisible = false;
            uninstallVisible = true;
        } else if (r.installedText == searchString(127)) {
            installVisible = true;
            uninstallVisible = false;
        }
        return;
    }
    if (allSelectedInstalled()) {
        installVisible = false;
        uninstallVisible = true;
        setInstallButtonsEnabled(true);
    } else if (allSelectedNotInstalled()) {
        installVisible = true;
        uninstallVisible = false;
        setInstallButtonsEnabled(true);
    } else {
        // A mixed selection disables the buttons but must stay actionable, because both menu
        // commands still apply to part of it. The order matters: the call clears
        // selectionActionable_ too.
        setInstallButtonsEnabled(false);
        selectionActionable_ = true;
    }
}

void SearchModel::editFocused() { setInstallButtonsEnabled(false); }

std::vector<MenuItem> SearchModel::contextMenu() const {
    const auto selected = std::count_if(rows_.begin(), rows_.end(), [](const ListRow& r) { return r.selected; });
    if (selected == 0) return {};
    if (selected == 1) {
        // For a single selection the marked row decides which menu appears; a mark of -1 counts as
        // not installed.
        const bool yes = selectionMark_ >= 0 && rows_[static_cast<size_t>(selectionMark_)].installedText ==
                                                    searchString(126);
        if (!yes) return {{kCmdInstall, searchString(139), false}};
        return {{kCmdSetDefault, searchString(136), false},
                {kCmdUninstall, searchString(137), false},
                {kCmdProperties, searchString(138), false}};
    }
    // An entry is greyed only when it would find no row to work on. With two installed and one not
    // installed, both stay usable.
    return {{kCmdInstallAll, searchString(139), allSelectedInstalled()},
            {kCmdUninstallAll, searchString(137), allSelectedNotInstalled()}};
}

// ---- install, uninstall, default printer ------------------------------------------

bool SearchModel::startPrinterJob(int mode, SearchUi& ui, std::vector<PrinterJob>& jobs) {
    const bool any = std::any_of(rows_.begin(), rows_.end(), [](const ListRow& r) { return r.selected; });
    if (!any || !selectionActionable_) {
        ui.messageBox(searchString(135), searchString(124), false);
        return false;
    }
    for (const ListRow& r : rows_) {
        if (!r.selected || r.row.uuid.empty() || r.row.name.empty()) continue;
        // Mode and command numbers differ: mode 1 gives command 2, mode 0 gives command 0. Rows
        // already in the wanted state are passed over, which is how a mixed selection is split.
        if (mode == 1 && r.row.installed == 1) jobs.push_back({2, r.row.uuid, r.row.name});
        if (mode == 0 && r.row.installed == 0) jobs.push_back({0, r.row.uuid, r.row.name});
    }
    if (!jobs.empty()) statusText = searchString(mode == 1 ? 117 : 114);
    return true;
}

// Result code 1 is success. The buttons swap only then, but the list is refreshed after a failure
// too, because the marks follow the installed queues and not the result code.
void SearchModel::jobDone(const PrinterJob& job, uint32_t resultCode) {
    std::u16string text;
    if (job.command == 2) {
        if (resultCode == 1) {
            installVisible = true;
            uninstallVisible = false;
        }
        text = formatWithText(searchString(resultCode == 1 ? 115 : 116), job.name);
    } else {
        if (resultCode == 1) {
            installVisible = false;
            uninstallVisible = true;
        }
        text = formatWithText(searchString(resultCode == 1 ? 112 : 113), job.name);
    }
    refreshListAfterJob(text);
}

void SearchModel::refreshListAfterJob(const std::u16string& text) {
    const std::vector<std::u16string> installed = env_.installedQueues();
    const std::u16string defaultPrinter = env_.defaultPrinter();
    // The index advances only when the row stays, since an erase moves the next row into the same
    // place. The mark follows: with mark 3, erasing row 1 makes it 2, and erasing the marked row
    // makes it -1.
    for (size_t i = 0; i < rows_.size();) {
        ListRow& r = rows_[i];
        if (contains(installed, r.row.uuid)) {
            markRow(r, true, defaultPrinter);
        } else if (listShowsInstalledOnly_) {
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
            if (selectionMark_ == static_cast<int>(i)) selectionMark_ = -1;
            else if (selectionMark_ > static_cast<int>(i)) --selectionMark_;
            continue;
        } else {
            markRow(r, false, defaultPrinter);
        }
        ++i;
    }
    statusText = text;
}

void SearchModel::setDefaultPrinterFromSelection() {
    if (!selectionActionable_ || selectionMark_ < 0) return;
    const std::u16string name = rows_[static_cast<size_t>(selectionMark_)].row.name;
    statusText = searchString(132);
    if (env_.setDefaultPrinter(name)) {
        statusText = formatWithText(searchString(133), name);
        // Stars are removed from all rows before one is added, so the former default loses its
        // mark without a new lookup.
        for (ListRow& r : rows_) r.nameText = r.row.name;
        rows_[static_cast<size_t>(selectionMark_)].nameText = u"*" + name;
    } else {
        statusText.clear();
    }
}

std::u16string SearchModel::propertiesPrinter() const {
    if (!selectionActionable_ || selectionMark_ < 0) return {};
    return rows_[static_cast<size_t>(selectionMark_)].row.name;
}

// ---- failure texts ----------------------------------------------------------------

uint32_t failureReason(uint32_t command, uint32_t resultCode) {
    if (resultCode == 0) return 140;
    if (resultCode == 2) return 141;
    if (command == 2) return 149;
    switch (resultCode) {
        case 3: return 142;
        case 4: return 145;
        case 9: return 146;
        case 10: return 147;
        case 11: return 148;
        case 13: return 144;
        case 16: return 159;
        case 17: return 168;
        default: return 149;
    }
}

std::u16string jobFailureText(uint32_t command, const std::u16string& name, uint32_t resultCode) {
    const uint32_t reason = failureReason(command, resultCode);
    // The number passed on is that of the reason string, not the service's result code: an install
    // that ends with 9 passes 146.
    return formatWithText(searchString(command == 2 ? 116 : 113), name) + u"\n" +
           withErrorCode(searchString(reason), reason);
}

}  // namespace quorvel::search
