/*
 * Copies a text and repeats the start of each word in lower case behind it, by a share chosen from
 * the length of the whole text, markup and signs included. Letters inside a tag or directly after
 * a percent sign are copied unchanged.
 */
#include "libs/gui/LongTexts.h"

namespace quorvel::gui {

namespace {
double share(qsizetype length) {
    if (length <= 10) return 1.0;
    if (length <= 20) return 0.8;
    if (length <= 30) return 0.6;
    if (length <= 50) return 0.4;
    if (length <= 70) return 0.31;
    return 0.3;
}
}  // namespace

QString lengthened(const QString& text) {
    const double more = share(text.size());
    QString out;
    out.reserve(text.size() * 2 + 4);
    bool inTag = false;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == u'<') inTag = true;
        if (c == u'>') inTag = false;
        if (!c.isLetter() || inTag) {
            out += c;
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && text[end].isLetter()) ++end;
        const QString word = text.mid(i, end - i);
        out += word;
        // A placeholder's name (%PRINTJOB%) or a format's letter (%s) stays.
        const bool placeholder = i > 0 && text[i - 1] == u'%';
        if (!placeholder) {
            // Rounds to the nearest letter: in a 17 character text the share is 0.8, so "Found"
            // gets int(4.5) = 4 more letters and becomes "Foundfoun".
            const qsizetype extra = qsizetype(word.size() * more + 0.5);
            const QString lower = word.toLower();
            for (qsizetype k = 0; k < extra; ++k) out += lower[k % lower.size()];
        }
        i = end;
    }
    return out;
}

std::u16string lengthened(const std::u16string& text) {
    return lengthened(QString::fromStdU16String(text)).toStdU16String();
}

}  // namespace quorvel::gui
