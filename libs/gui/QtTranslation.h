#pragma once
// Qt's own texts (an entry field's context menu, standard buttons, the
// windows Qt builds itself) and the formats of numbers and times in the
// language of the program's texts. Texts: Qt's translation
// qtbase_<language>.qm from Qt's translations folder; English is Qt's
// built-in language and needs none, a language without a file stays English.
// Formats: that language's QLocale, as Qt's default locale (the widgets') and
// as the shown formats of the program's own code
// (foundation/src/system/ShownFormats.h); a language Qt does not know keeps
// English (United States). Called on the GUI thread once the application
// object exists.
#include <cstdint>

namespace quorvel::gui {

// Installs Qt's translation for a Windows language id, in place of the one
// installed before; English, an unknown id or a missing file leave none.
// Sets the language's formats in any case. True when a translation is
// installed.
bool useQtTranslation(uint16_t languageId);
// The same for the language of the program's texts, once it is chosen: the
// loaded satellite's, else the program's own (English).
bool useQtTranslationOfProgram();

}  // namespace quorvel::gui
