#pragma once
// The search program's string table and the formatting of its texts.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quorvel::search {

// The text of a string-table number: the loaded satellite's text, else the
// program's own; empty for an unknown number.
std::u16string searchString(uint32_t id);
// The program's own table.
const std::map<uint32_t, std::u16string>& ownSearchStrings();
// A dialog template's text (SatelliteResourceDll.h: dialogStringId), as
// searchString gives it.
std::u16string searchDialogText(uint32_t templateId, uint32_t control);
// A table that takes the place of the satellite's and the own texts while it
// is set (null: back to those); ids it lacks give the empty text.
void setSearchStrings(std::shared_ptr<const std::map<uint32_t, std::u16string>> strings);
// Chooses the user-interface language (built in: English, United States);
// the chosen satellite's texts then come first.
void selectSearchLanguage();

// The first "%s" of the template replaced by the text (inserted as it stands).
std::u16string formatWithText(const std::u16string& format, const std::u16string& text);
// The first "%d" or "%03d" of the template replaced by the number: "%d" a
// count in the language's format (ShownFormats.h), "%03d" a code of at least
// three plain digits.
std::u16string formatWithNumber(const std::u16string& format, uint32_t number);

// Text, "\n" and string 150 "(Error code: 11%03d)" filled with the number.
std::u16string withErrorCode(const std::u16string& text, uint32_t number);

// The OK button of the program's message boxes.
inline constexpr uint32_t kBoxOk = 170;

// The strings that "-showerrors" shows, in order.
inline constexpr uint32_t kShowErrorsStrings[] = {125, 134, 140, 141, 142, 144, 145, 146, 147, 148, 149};

}  // namespace quorvel::search
