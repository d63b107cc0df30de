/*
 * Answers text questions in grapheme clusters and canonical equivalence on top of ICU, with a
 * short cut for simple text, where every UTF-16 unit is its own cluster. Searches bring both sides
 * to NFC, look for a plain match, then accept it only if its edges are cluster boundaries. The
 * break iterator and the collator are kept per thread, and the iterator must be given its text
 * anew before each use. Regex wraps a compiled ICU pattern and makes a fresh matcher for each
 * search, working on the units as they are, without normalising.
 */
#include "base/TextRules.h"

#include <QStringDecoder>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace text {
namespace {

// The buffer under s must outlive the result, so callers keep both in scope while ICU works. The
// false says that no terminating NUL is promised, since a view may end in mid-string.
icu::UnicodeString alias(QStringView s) {
    // Read-only alias: no copy of the UTF-16 buffer.
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

QString fromIcu(const icu::UnicodeString& u) { return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length()); }

// Such text is also in NFC already, which isNfc relies on. A CR without LF is refused too; that
// costs only the slower path.
bool isSimple(QStringView s) {
    // Below U+0300 no code point combines with its neighbour, except CR LF.
    for (QChar c : s)
        if (c.unicode() >= 0x300 || c == u'\r') return false;
    return true;
}

// A break iterator holds its text and position, so threads can't share one. It still points at the
// last caller's text, which may be gone: call setText before moving it.
icu::BreakIterator* graphemes() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(b) : nullptr;
    }();
    return it.get();
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

bool isNfc(QStringView s) {
    if (isSimple(s)) return true;
    const icu::Normalizer2* n = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = alias(s);
    return n && n->isNormalized(u, status) && U_SUCCESS(status);
}

// Offsets in `hay` where `needle` starts as whole grapheme clusters; both in NFC.
qsizetype findWhole(const QString& hay, const QString& needle, qsizetype from, const QList<qsizetype>& bounds) {
    if (needle.isEmpty()) return -1;
    qsizetype pos = from;
    // A hit inside a cluster is passed over. The woman emoji is found at 0 in the sequence woman,
    // joiner, laptop, but the hit ends at 2 while the boundaries are 0 and 5, so the search goes
    // on from 1. The bounds must be ascending for the binary search.
    while ((pos = hay.indexOf(needle, pos)) >= 0) {
        qsizetype end = pos + needle.size();
        if (std::binary_search(bounds.begin(), bounds.end(), pos) && std::binary_search(bounds.begin(), bounds.end(), end))
            return pos;
        ++pos;
    }
    return -1;
}

}  // namespace

QList<qsizetype> graphemeBoundaries(QStringView s) {
    QList<qsizetype> out;
    if (isSimple(s)) {
        // n units have n + 1 boundaries: "ab" gives 0, 1, 2, and empty text gives just 0.
        out.reserve(s.size() + 1);
        for (qsizetype i = 0; i <= s.size(); ++i) out.append(i);
        return out;
    }
    icu::BreakIterator* it = graphemes();
    icu::UnicodeString u = alias(s);
    it->setText(u);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.append(p);
    if (out.isEmpty() || out.last() != s.size()) out.append(s.size());
    return out;
}

namespace {

// Each step of next() from the start closes one cluster, so the steps are the count.
qsizetype clusters(QStringView s) {
    icu::BreakIterator* it = graphemes();
    icu::UnicodeString u = alias(s);
    it->setText(u);
    qsizetype n = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

// No rule joins such a code point to its neighbour on either side, and none
// of the rules that look further back (emoji sequences, regional indicator
// pairs) can reach across it.
bool standsAlone(UChar32 c) {
    // CR is the one code point down here that joins a neighbour, the LF after it.
    if (c < 0x300) return c != u'\r';
    if (c >= 0x4E00 && c <= 0x9FFF) return true;  // the usual case: Chinese
    const int32_t kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_OTHER || kind == U_GCB_CONTROL || kind == U_GCB_LF;
}

}  // namespace

qsizetype length(QStringView s) {
    if (isSimple(s)) return s.size();
    // Between two code points that stand alone there is always a boundary
    // that no rule looks across, so only the stretches around the others go
    // through ICU: a long draft is counted at every key.
    const auto* u = reinterpret_cast<const UChar*>(s.utf16());
    const int32_t size = int32_t(s.size());
    qsizetype n = 0;
    int32_t start = 0, codePoints = 0;
    bool previousAlone = false;
    // Counts the stretch from start up to end. A single code point is one cluster, so plain
    // Chinese text never reaches the break iterator here.
    auto stretch = [&](int32_t end) { n += codePoints == 1 ? 1 : clusters(s.mid(start, end - start)); };
    for (int32_t i = 0; i < size;) {
        const int32_t at = i;
        UChar32 c;
        U16_NEXT(u, i, size, c);
        const bool alone = standsAlone(c);
        // A cut needs both neighbours to stand alone. In "ab", "e", U+0301, "c" the cuts fall
        // before "b" and before "e"; the "c" follows a mark, so it stays in the last stretch,
        // which ICU counts as 2, and the total is 4.
        if (alone && previousAlone) {
            stretch(at);
            start = at;
            codePoints = 0;
        }
        ++codePoints;
        previousAlone = alone;
    }
    // The loop only counts a stretch when the next one begins, so the last is still open here.
    if (codePoints > 0) stretch(size);
    return n;
}

QString prefix(QStringView s, qsizetype n) {
    if (n <= 0) return {};
    if (isSimple(s)) return s.left(n).toString();
    icu::BreakIterator* it = graphemes();
    icu::UnicodeString u = alias(s);
    it->setText(u);
    // p is the end of the clusters taken so far; running out of boundaries before n steps means
    // that the text is shorter than asked, and all of it is returned.
    int32_t p = it->first();
    for (qsizetype i = 0; i < n; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return s.toString();
        p = next;
    }
    return s.left(p).toString();
}

QString dropLast(QStringView s, qsizetype n) {
    if (n <= 0) return s.toString();
    qsizetype len = length(s);
    if (n >= len) return {};
    // Cut from the front, since prefix counts forwards: 4 clusters less 2 is a prefix of 2.
    return prefix(s, len - n);
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

namespace {

// The text between its leading and trailing white space.
QStringView trimmedView(QStringView s) {
    // b and e close in from both ends by whole code points. The second loop stops at b, so text of
    // white space alone ends as an empty view, and a surrogate pair is read only when both halves
    // lie between b and e.
    qsizetype b = 0, e = s.size();
    while (b < e) {
        char32_t c = s[b].unicode();
        if (QChar::isHighSurrogate(c) && b + 1 < e) c = QChar::surrogateToUcs4(s[b], s[b + 1]);
        if (!isWhiteSpace(c)) break;
        b += c > 0xFFFF ? 2 : 1;
    }
    while (e > b) {
        char32_t c = s[e - 1].unicode();
        qsizetype w = 1;
        if (QChar::isLowSurrogate(c) && e - 2 >= b && s[e - 2].isHighSurrogate()) {
            c = QChar::surrogateToUcs4(s[e - 2], s[e - 1]);
            w = 2;
        }
        if (!isWhiteSpace(c)) break;
        e -= w;
    }
    return s.mid(b, e - b);
}

}  // namespace

QString trimmed(QStringView s) { return trimmedView(s).toString(); }

// Trimming can only shorten the view, so equal sizes mean that nothing was cut, and no string is
// built.
bool isTrimmed(QStringView s) { return trimmedView(s).size() == s.size(); }

bool isBlank(QStringView s) { return trimmed(s).isEmpty(); }

QString nfc(QStringView s) {
    if (isNfc(s)) return s.toString();
    const icu::Normalizer2* n = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(alias(s), status);
    return U_SUCCESS(status) ? fromIcu(out) : s.toString();
}

bool equal(QStringView a, QStringView b) {
    if (a == b) return true;
    // Both are in NFC already, so different units mean different text. One simple side isn't
    // enough: the Angstrom sign U+212B is equivalent to U+00C5, which is simple.
    if (isSimple(a) && isSimple(b)) return false;
    return nfc(a) == nfc(b);
}

bool contains(QStringView haystack, QStringView needle) {
    if (needle.isEmpty()) return true;
    if (isSimple(haystack) && isSimple(needle)) return haystack.contains(needle);
    QString h = nfc(haystack), n = nfc(needle);
    // A match on whole clusters is also a plain match, so a miss here spares the work of finding
    // all boundaries.
    if (!h.contains(n)) return false;
    return findWhole(h, n, 0, graphemeBoundaries(h)) >= 0;
}

namespace {

// The start of nfc(s), at least `units` long unless it is all of it: s is cut
// where normalisation starts afresh, so that a prefix test on a long line
// normalises the head of it, not the whole line for every prefix tried.
QString nfcHead(QStringView s, qsizetype units) {
    const icu::Normalizer2* n = nfcNormalizer();
    // NFC can shorten text, so a head cut at `units` may come out too short; the cut is then
    // doubled and tried again. units must be above 0 for the doubling to move, and startsWith
    // passes at least 2.
    for (qsizetype cut = units; n && cut < s.size(); cut *= 2) {
        qsizetype k = cut;
        if (s[k].isLowSurrogate()) ++k;
        while (k < s.size()) {
            char32_t c = s[k].unicode();
            if (s[k].isHighSurrogate() && k + 1 < s.size() && s[k + 1].isLowSurrogate())
                c = QChar::surrogateToUcs4(s[k], s[k + 1]);
            // Normalising each side of such a boundary alone gives the same as normalising the
            // whole. With units 3 in "abe", U+0301, "cd", the cut moves from the mark at 3 to the
            // "c" at 4, and the head becomes 3 units long.
            if (n->hasBoundaryBefore(UChar32(c))) break;
            k += c > 0xFFFF ? 2 : 1;
        }
        if (k >= s.size()) break;
        QString head = nfc(s.left(k));
        if (head.size() >= units) return head;
    }
    return nfc(s);
}

}  // namespace

bool startsWith(QStringView s, QStringView p) {
    if (p.isEmpty()) return true;
    if (isSimple(s) && isSimple(p)) return s.startsWith(p);
    const QString n = nfc(p);
    // One code point past the prefix tells whether a cluster ends there.
    const QString h = nfcHead(s, n.size() + 1);
    if (!h.startsWith(n)) return false;
    QList<qsizetype> b = graphemeBoundaries(h);
    // The prefix must end on a boundary: a thumbs-up is no prefix of a thumbs-up with a skin tone,
    // whose boundaries are 0 and 4 while the prefix ends at 2.
    return std::binary_search(b.begin(), b.end(), n.size());
}

qsizetype indexOfMarker(QStringView s, QStringView marker, Qt::CaseSensitivity cs) {
    if (marker.isEmpty()) return 0;
    for (qsizetype at = s.indexOf(marker.front()); at >= 0; at = s.indexOf(marker.front(), at + 1))
        if (s.sliced(at).startsWith(marker, cs)) return at;
    return -1;
}

bool endsWith(QStringView s, QStringView suffix) {
    if (suffix.isEmpty()) return true;
    if (isSimple(s) && isSimple(suffix)) return s.endsWith(suffix);
    QString h = nfc(s), n = nfc(suffix);
    if (!h.endsWith(n)) return false;
    QList<qsizetype> b = graphemeBoundaries(h);
    // Only the start of the suffix needs the test, as the end of the text is a boundary anyway.
    return std::binary_search(b.begin(), b.end(), h.size() - n.size());
}

QString replaceAll(QStringView s, QStringView needle, QStringView replacement) {
    if (needle.isEmpty()) return s.toString();
    if (isSimple(s) && isSimple(needle)) return s.toString().replace(needle.toString(), replacement.toString());
    QString h = nfc(s), n = nfc(needle);
    if (!h.contains(n)) return h;
    QList<qsizetype> bounds = graphemeBoundaries(h);
    QString out;
    qsizetype last = 0;
    qsizetype pos = findWhole(h, n, 0, bounds);
    while (pos >= 0) {
        out += QStringView(h).mid(last, pos - last);
        out += replacement;
        last = pos + n.size();
        // The search goes on in h, which is never changed: bounds stays valid, and a needle inside
        // the replacement isn't replaced again.
        pos = findWhole(h, n, last, bounds);
    }
    out += QStringView(h).mid(last);
    return out;
}

QString lowercased(QStringView s) {
    // toLower and foldCase change the string in place, hence a copy and not an alias. The length
    // can change as well, so offsets in the result don't fit the source.
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
    u.toLower(icu::Locale::getRoot());
    return fromIcu(u);
}

QString caseFolded(QStringView s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return fromIcu(u);
}

bool containsIgnoringCase(QStringView haystack, QStringView needle) {
    // Folding can undo NFC: U+01F0 folds to "j" with a combining caron, which the second nfc
    // composes again.
    return contains(nfc(caseFolded(nfc(haystack))), nfc(caseFolded(nfc(needle))));
}

int localizedStandardCompare(QStringView a, QStringView b) {
    thread_local std::unique_ptr<icu::Collator> coll = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("zh"), status));
        if (c) c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return c;
    }();
    // With no collator the order is that of plain code units, where "10-x" comes before "2-x".
    if (!coll) return QStringView(a).compare(b);
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = coll->compare(alias(a), alias(b), status);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end of the bytes an error, where a stateful
    // decoder would hold it back for the next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString out = decoder.decode(bytes);
    // decode converts only when its result becomes a QString, so the error can be read only after
    // that line.
    if (decoder.hasError()) return std::nullopt;
    return out;
}

// ---- Regex ----

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
    int timeLimit = 0;
    // Written by the const searches, so even those must not run on one Regex from two threads.
    mutable bool timedOut = false;

    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const {
        UErrorCode status = U_ZERO_ERROR;
        // The matcher refers to the input without copying it, so the caller's string must outlive
        // the matcher.
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
        if (U_FAILURE(status)) return nullptr;
        if (timeLimit > 0) m->setTimeLimit(timeLimit, status);
        return m;
    }

    // Valid only right after a successful find. For "(a)|(b)" on "b" the groups are "" and "b",
    // their starts -1 and 0; group 1 is at index 0.
    static Match toMatch(icu::RegexMatcher& m) {
        UErrorCode status = U_ZERO_ERROR;
        Match out;
        out.start = m.start(status);
        out.end = m.end(status);
        for (int32_t g = 1; g <= m.groupCount(); ++g) {
            int32_t st = m.start(g, status);
            if (st < 0) {
                out.groups.append(QString());
                out.groupStarts.append(-1);
            } else {
                out.groups.append(fromIcu(m.group(g, status)));
                out.groupStarts.append(st);
            }
        }
        return out;
    }

    bool find(icu::RegexMatcher& m, int64_t from, bool useFrom) const {
        UErrorCode status = U_ZERO_ERROR;
        // Finding from an offset resets the matcher, while the plain form goes on after the
        // previous match; allMatches needs the plain one to move forward.
        bool found = useFrom ? m.find(from, status) : m.find(status);
        if (status == U_REGEX_TIME_OUT) timedOut = true;
        return U_SUCCESS(status) && found;
    }
};

Regex::Regex(QStringView pattern, int timeLimit) : d(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    icu::UnicodeString p(reinterpret_cast<const UChar*>(pattern.utf16()), int32_t(pattern.size()));
    d->pattern.reset(icu::RegexPattern::compile(p, 0, parseError, status));
    if (U_FAILURE(status)) d->pattern.reset();
    d->timeLimit = timeLimit;
}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// d is null after a move, so a moved-from Regex counts as invalid. Searches with an invalid one
// find nothing, and replacements return the text as it was.
bool Regex::isValid() const { return d && d->pattern != nullptr; }
bool Regex::timedOut() const { return d && d->timedOut; }

bool Regex::search(QStringView s) const { return firstMatch(s).has_value(); }

std::optional<Regex::Match> Regex::firstMatch(QStringView s, qsizetype from) const {
    if (!isValid()) return std::nullopt;
    d->timedOut = false;
    icu::UnicodeString u = alias(s);
    auto m = d->matcher(u);
    if (!m || !d->find(*m, from, from > 0)) return std::nullopt;
    return Impl::toMatch(*m);
}

QList<Regex::Match> Regex::allMatches(QStringView s) const {
    QList<Match> out;
    if (!isValid()) return out;
    d->timedOut = false;
    icu::UnicodeString u = alias(s);
    auto m = d->matcher(u);
    if (!m) return out;
    while (d->find(*m, 0, false)) out.append(Impl::toMatch(*m));
    // Matches found before the time ran out are dropped, so replaceAll changes either every match
    // or nothing.
    if (d->timedOut) out.clear();
    return out;
}

QString Regex::replaceAll(QStringView s, QStringView replacement) const {
    QList<Match> matches = allMatches(s);
    if (matches.isEmpty()) return s.toString();
    QString out;
    qsizetype last = 0;
    for (const Match& m : matches) {
        out += s.mid(last, m.start - last);
        out += replacement;
        last = m.end;
    }
    out += s.mid(last);
    return out;
}

QString Regex::replaceFirst(QStringView s, QStringView replacement) const {
    auto m = firstMatch(s);
    if (!m) return s.toString();
    return s.left(m->start).toString() + replacement + s.mid(m->end);
}

}  // namespace text
