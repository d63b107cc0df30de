#pragma once

// The text rules every module uses: lengths in user-perceived characters
// (extended grapheme clusters), trimming of white space and newlines,
// equality by canonical equivalence, ICU-syntax regular expressions and
// strict UTF-8 decoding. Never count QString::size() where a rule says
// "characters".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

namespace text {

// Number of extended grapheme clusters.
qsizetype length(QStringView s);
// The first n grapheme clusters (the whole text when it is shorter).
QString prefix(QStringView s, qsizetype n);
// The text without its last n grapheme clusters (empty when it is shorter).
QString dropLast(QStringView s, qsizetype n);
// UTF-16 offsets of the grapheme boundaries, 0 and s.size() included.
QList<qsizetype> graphemeBoundaries(QStringView s);

// White space and newlines (the Unicode White_Space property) removed at both ends.
QString trimmed(QStringView s);
// Whether trimmed(s) is s itself.
bool isTrimmed(QStringView s);
bool isWhiteSpace(char32_t c);
// U+000A..U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
// True when the text is empty after trimming.
bool isBlank(QStringView s);

// Canonical equivalence.
QString nfc(QStringView s);
bool equal(QStringView a, QStringView b);

// Searches compare canonically equivalent spellings as equal and only match
// whole grapheme clusters. They are case-sensitive.
bool contains(QStringView haystack, QStringView needle);
bool startsWith(QStringView s, QStringView prefix);
bool endsWith(QStringView s, QStringView suffix);
// Every non-overlapping occurrence, left to right. The result is in NFC form.
QString replaceAll(QStringView s, QStringView needle, QStringView replacement);

// Where a marker the program writes itself (a tag, a bracketed heading) first
// stands in `s`, or -1: code units as they are, no normalisation. Found by a
// plain scan for its first unit, which is matched exactly; the rest is
// compared with `cs`. Cheap enough for a long answer at every partial text.
qsizetype indexOfMarker(QStringView s, QStringView marker, Qt::CaseSensitivity cs = Qt::CaseSensitive);

// Full Unicode case mapping and folding (root locale).
QString lowercased(QStringView s);
QString caseFolded(QStringView s);
// Case-insensitive containment over case folding of both sides in NFC.
bool containsIgnoringCase(QStringView haystack, QStringView needle);

// Locale-aware comparison with numeric ordering on a fixed locale ("zh"), so
// that "2-x" sorts before "10-x". Negative, zero or positive.
int localizedStandardCompare(QStringView a, QStringView b);

// Strict UTF-8: no result when any byte sequence is invalid.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// An ICU-syntax regular expression, compiled once and usable from one thread.
class Regex {
public:
    struct Match {
        qsizetype start = 0;  // UTF-16 offsets in the searched text
        qsizetype end = 0;
        QList<QString> groups;         // groups 1..n; "" where a group took no part
        QList<qsizetype> groupStarts;  // -1 where a group took no part
    };

    // A time limit (in ICU's steps, about one millisecond each) bounds hostile
    // inputs; 0 means none. A match that runs out of time counts as no match.
    explicit Regex(QStringView pattern, int timeLimit = 0);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool isValid() const;
    bool timedOut() const;  // whether the last call ran out of time
    // True when the pattern matches anywhere in the text.
    bool search(QStringView s) const;
    std::optional<Match> firstMatch(QStringView s, qsizetype from = 0) const;
    QList<Match> allMatches(QStringView s) const;
    // Replaces every match with the literal replacement text.
    QString replaceAll(QStringView s, QStringView replacement) const;
    // Replaces the first match only (with "^..." patterns: a match at the start).
    QString replaceFirst(QStringView s, QStringView replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace text
