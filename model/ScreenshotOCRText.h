#pragma once

// Small rules over recognised text, shared by both recognisers.

#include <QString>

#include <QStringList>

#include <algorithm>
#include <functional>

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

// Whether the lines are written in Traditional characters: more of their
// characters have a Simplified form than a Traditional one.
bool inTraditionalScript(const QStringList& lines);

// The reading with the characters that it could not hold taken from another
// reading of the same line: the two are aligned character by character, and
// where the other reading has a character that `known` says the first's reader
// cannot write, in place of one of the first's or where it has none, it is
// taken. All else stays as the first reading has it.
QString withUnknownCharacters(const QString& reading, const QString& other, const std::function<bool(char32_t)>& known);

}  // namespace screenshot
