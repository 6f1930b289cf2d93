#pragma once
// Texts as long as translations make them, for checking that windows still
// fit: every word of a text lengthened by the share that translated interface
// texts commonly add to English (the shorter the text, the larger the share:
// 100 % up to 10 characters, 80 % up to 20, 60 % up to 30, 40 % up to 50,
// 31 % up to 70, 30 % beyond). Words stay words (no spaces are added, which
// is what makes wrapping hard); placeholders (%1%, %s, %PRINTJOB%), markup
// and mnemonics stay as they are. Tests and the picture programs only.
#include <QString>
#include <string>

namespace quorvel::gui {

QString lengthened(const QString& text);
std::u16string lengthened(const std::u16string& text);

}  // namespace quorvel::gui
