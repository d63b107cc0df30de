#pragma once

// Small rules over recognised text, shared by both recognisers.

#include <QString>

#include <algorithm>

namespace screenshot {

inline bool isWide(QChar c) { return c.unicode() >= 0x2E80; }
inline bool isLatinLetter(QChar c) { return c.unicode() < 0x80 && c.isLetter(); }

// The engine puts spaces between Chinese characters; a reader sees none.
inline QString tidied(const QString& text) {
    QString line = text.simplified();
    QString out;
    out.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u' ' && i > 0 && i + 1 < line.size() && isWide(line[i - 1]) && isWide(line[i + 1])) continue;
        out.append(line[i]);
    }
    return out;
}

// In a sans-serif face a capital I is a plain bar, which the English model
// reads as "|"; between words it is the pronoun.
inline QString withCapitalI(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == u'|' && (i == 0 || text[i - 1] == u' ') &&
            (i + 1 == text.size() || text[i + 1] == u' ' || text[i + 1] == u'\''))
            text[i] = u'I';
    return text;
}

inline bool hasLetterOrDigit(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

}  // namespace screenshot
