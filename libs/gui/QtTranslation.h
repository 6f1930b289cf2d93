#pragma once
// Qt's own texts (an entry field's context menu, standard buttons, the
// windows Qt builds itself) in the language of the program's texts: Qt's
// translation qtbase_<language>.qm from Qt's translations folder. English is
// Qt's built-in language and needs none; a language without a file stays
// English. Called on the GUI thread once the application object exists.
#include <cstdint>

namespace quorvel::gui {

// Installs Qt's translation for a Windows language id, in place of the one
// installed before; English, an unknown id or a missing file leave none.
// True when a translation is installed.
bool useQtTranslation(uint16_t languageId);
// The same for the language of the program's texts, once it is chosen: the
// loaded satellite's, else the program's own (English).
bool useQtTranslationOfProgram();

}  // namespace quorvel::gui
