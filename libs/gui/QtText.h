#pragma once
// The one bridge between the code's wide text (std::u16string, UTF-16 code
// units) and Qt's QString, for the programs with windows. Header only. Both
// directions copy the code units unchanged (unpaired surrogates included).
#include <QString>
#include <string>
#include <string_view>

namespace quorvel::gui {

inline QString toQString(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
inline std::u16string fromQString(const QString& s) { return s.toStdU16String(); }

}  // namespace quorvel::gui
