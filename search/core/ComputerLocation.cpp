/*
 * Turns the computer's directory name into a list of organisational units and resolves that list
 * to a location id on a print server. matchComputerLocation reads and parses the name, appends the
 * units to the shared LocationState, trims them and hands over to fetchServerLocations, which asks
 * the server and writes ids and display texts back. Failures come back as MatchResult codes, and
 * the caller picks the message from the text functions at the end.
 */
#include "search/core/ComputerLocation.h"

#include <memory>

#include "foundation/src/config/CregistryClient.h"
#include "foundation/src/config/SettingsTable.h"
#include "foundation/src/registry/RegistryHelpers.h"
#include "foundation/src/text/StringUtils.h"
#include "search/core/SearchStrings.h"
#include "trans/src/CQVLCommClass.h"

namespace quorvel::search {

namespace {
constexpr char16_t kQuorvelKey[] = u"SOFTWARE\\Quorvel";
constexpr char16_t kPlatformKey[] = u"SOFTWARE\\Quorvel\\Platform";

// Leaves computerOuPath as it is; only the ids and the two display texts fall back to "no
// location" (id 0, string 111).
void resetLocation(LocationState& s) {
    s.chosenLocationId = 0;
    s.computerLocationId = 0;
    s.chosenLocationText = searchString(111);
    s.computerLocationText = searchString(111);
}
}  // namespace

std::u16string readComputerLocation() {
    std::u16string text = client::settings::text(client::settings::id(u"OULocationString"));
    if (text == u"HKCU" || text == u"HKEY_CURRENT_USER") {
        text = regReadString(HKEY_CURRENT_USER, kQuorvelKey, u"OULocationString");
    }
    // A redirect to HKCU that finds no value there also falls through to the directory name.
    if (!text.empty()) return text;
    return regReadString(HKEY_LOCAL_MACHINE, kPlatformKey, kComputerDirectoryNameValue);
}

std::vector<std::u16string> parseOuPath(const std::u16string& location) {
    std::vector<std::u16string> path;
    std::u16string text = location;
    // Searches from the end and cuts the text at each hit, because a distinguished name lists the
    // innermost unit first: "CN=PC1,OU=Sales,OU=Berlin,DC=x" yields Berlin, then Sales. The match
    // is case-sensitive.
    while (text.size() >= 3) {
        const size_t at = text.rfind(u"OU=");
        if (at == std::u16string::npos) break;
        const size_t start = at + 3;
        const size_t comma = text.find(u',', start);
        path.push_back(text.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
        text.resize(at);
    }
    return path;
}

std::u16string joinLocationPath(const std::vector<std::u16string>& names) {
    std::u16string out = u"\\";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += u'\\';
        out += names[i];
    }
    return out;
}

std::u16string joinLocationPathForServer(const std::vector<std::u16string>& names) {
    std::u16string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += u'/';
        out += names[i];
    }
    return out;
}

int matchComputerLocation(LocationState& state, const std::u16string& server, SearchUi& ui) {
    ui.showProgress(searchString(122));
    const std::vector<std::u16string> units = parseOuPath(readComputerLocation());
    // Appends rather than replaces, so a caller that wants a fresh match must clear computerOuPath
    // first, as LocationTree::serverChanged does.
    state.computerOuPath.insert(state.computerOuPath.end(), units.begin(), units.end());
    int result = kMatchDone;
    if (state.computerOuPath.empty()) {
        // Without units there is nothing to match or restrict to, so the rules are switched off in
        // the shared state; the result stays kMatchDone.
        state.ouMatch = state.ouRestrict = state.ouLevelAbsolute = 0;
    } else {
        // Keeps only the top levels: with a limit of 2, {A, B, C} becomes {A, B}. 0 means no
        // limit.
        if (state.ouLevelAbsolute != 0 && state.ouLevelAbsolute < state.computerOuPath.size()) {
            state.computerOuPath.resize(state.ouLevelAbsolute);
        }
        if (state.ouMatch != 0) {
            ui.showProgress(searchString(123));
            result = fetchServerLocations(state, server);
        }
    }
    ui.closeProgress();
    return result;
}

int fetchServerLocations(LocationState& state, const std::u16string& server) {
    if (state.ouMatch != 1 || state.computerOuPath.empty()) {
        resetLocation(state);
        return kMatchDone;
    }
    std::vector<trans::PrinterLocationEntry> entries;
    std::vector<uint32_t> levels;
    // Starts as a failure, so an empty server name or an unusable endpoint ends in kMatchNoServer
    // just like a failed query.
    int rc = 2;
    const ServerEndpoint endpoint = server.empty() ? ServerEndpoint() : readServerEndpoint(server);
    if (!server.empty() && endpoint.usable()) {
        try {
            auto comm = std::make_unique<trans::CQVLCommClass>(endpoint.host, endpoint.port);
            rc = comm->getPrinterLocations(0, 1, joinLocationPathForServer(state.computerOuPath), entries, levels);
        } catch (const std::exception&) {
            rc = 2;  // a reply shorter than its fields
        }
    }
    if (rc != 0) {
        resetLocation(state);
        return kMatchNoServer;
    }
    // Fewer levels than units means that only the upper part of the path was matched: 3 units and
    // 2 levels keep the first 2 units. Under ouRestrict 2 a partial match counts as a failure
    // instead.
    if (levels.size() < state.computerOuPath.size()) {
        if (state.ouRestrict == 2) {
            resetLocation(state);
            return kMatchRestricted;
        }
        state.computerOuPath.resize(levels.size());
    }
    if (entries.empty()) {
        resetLocation(state);
        return state.ouRestrict == 2 ? kMatchRestricted : kMatchDone;
    }
    state.chosenLocationId = entries.front().locationId;
    state.computerLocationId = entries.front().locationId;
    // Built after the path was shortened, so the text shows only the matched units.
    state.chosenLocationText = joinLocationPath(state.computerOuPath);
    state.computerLocationText = state.chosenLocationText;
    return kMatchDone;
}

// Each later source overrides the earlier one when it is not empty: string table, then settings,
// then HKCU. Only fills the two strings; the caller shows the box. A configured message also goes
// through withErrorCode with 167.
void showOuRestrictFailure(std::u16string& caption, std::u16string& text) {
    caption = searchString(166);
    std::u16string v = client::settings::text(client::settings::id(u"OURestrictFailureCaption"));
    if (!v.empty()) caption = v;
    v = regReadString(HKEY_CURRENT_USER, kQuorvelKey, u"OURestrictFailureCaption");
    if (!v.empty()) caption = v;
    std::u16string message = searchString(167);
    v = client::settings::text(client::settings::id(u"OURestrictFailureText"));
    if (!v.empty()) message = v;
    v = regReadString(HKEY_CURRENT_USER, kQuorvelKey, u"OURestrictFailureText");
    if (!v.empty()) message = v;
    text = withErrorCode(message, 167);
}

void getConnectionFailureMessage(std::u16string& caption, std::u16string& text) {
    caption = searchString(124);
    text = searchString(125);
}

}  // namespace quorvel::search
