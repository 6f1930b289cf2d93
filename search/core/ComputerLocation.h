#pragma once
// The computer's location (its directory name or a configured text), its
// organisational units matched against a print server's location tree, and
// the strict rule that blocks searching when the match fails.
#include <string>
#include <vector>

#include "search/core/SearchState.h"

namespace quorvel::search {

// HKLM "SOFTWARE\Quorvel\Platform" value holding the computer's directory
// name (the distinguished name of its account).
inline constexpr char16_t kComputerDirectoryNameValue[] = u"ComputerDistinguishedName";

enum MatchResult : int { kMatchDone = 0, kMatchNoServer = 1, kMatchRestricted = 2 };

// OULocationString (HKLM, or HKCU when HKLM says "HKCU"/"HKEY_CURRENT_USER"),
// else the configured directory name; possibly empty.
std::u16string readComputerLocation();

// The "OU=" names of a distinguished name, top level first.
std::vector<std::u16string> parseOuPath(const std::u16string& location);

// "\" followed by the names joined with "\" ("\" for none).
std::u16string joinLocationPath(const std::vector<std::u16string>& names);
// The names joined with "/".
std::u16string joinLocationPathForServer(const std::vector<std::u16string>& names);

// Appends the computer's units to state.computerOuPath and, under OUMatch 1,
// matches them against the server's locations.
int matchComputerLocation(LocationState& state, const std::u16string& server, SearchUi& ui);
int fetchServerLocations(LocationState& state, const std::u16string& server);

void showOuRestrictFailure(std::u16string& caption, std::u16string& text);
void getConnectionFailureMessage(std::u16string& caption, std::u16string& text);

}  // namespace quorvel::search
