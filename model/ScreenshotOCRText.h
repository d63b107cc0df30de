#pragma once

// Small rules over recognised text, shared by both recognisers.

#include <QString>

#include <QStringList>

#include <algorithm>
#include <functional>
#include <vector>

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

// Whether the lines are written in Traditional characters: at least two of
// their characters are Traditional forms, and more than those that are
// Simplified forms (most characters are both). The reader writes many a
// Traditional character of small text in its Simplified form, but a
// Simplified screenshot seldom gives a Traditional one.
bool inTraditionalScript(const QStringList& lines);

// The reading with what its reader could not write taken from another
// reading of the same line. The two are aligned character by character; the
// other's Chinese character is taken where the reading has none (its reader
// drops characters it rarely saw), where it stands for one of the reading's
// and `known` says the reader cannot write it, or where the reading has its
// Simplified form. Marks, Latin and all else stay as the reading has them.
QString withUnknownCharacters(const QString& reading, const QString& other, const std::function<bool(char32_t)>& known);

// The lines of a Traditional screenshot with every Simplified form the reader
// wrote (谢 for 謝, 帮 for 幫) in its Traditional form, as its phrase has it
// (以後, 頭髮); a character both scripts write stays (周五, 皇后).
void inTraditionalForm(std::vector<QString>& lines);

}  // namespace screenshot
