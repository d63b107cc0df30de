#include "base/TextRules.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string_view>

using namespace Qt::Literals::StringLiterals;

namespace {

// A family emoji (four people joined by ZWJ), a flag (two regional indicators)
// and "é" written as "e" + U+0301 each count as one character.
const QString family = u"👨‍👩‍👧‍👦"_s;
const QString flag = u"🇨🇳"_s;
const QString decomposedE = u"e\u0301"_s;

TEST(TextRules, LengthCountsGraphemeClusters) {
    struct Case {
        QString text;
        qsizetype length;
    } cases[] = {
        {u""_s, 0},     {u"abc"_s, 3},    {u"你好"_s, 2},
        {family, 1},    {flag + flag, 2}, {decomposedE, 1},
        {u"\r\n"_s, 1}, {u"a\r\nb"_s, 3}, {u"caf"_s + decomposedE + family, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(text::length(c.text), c.length) << c.text.toStdString();
}

// ICU's iterator run over the whole text: what every count must equal.
qsizetype icuLength(const QString& s) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
    it->setText(u);
    qsizetype n = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

std::string codePoints(const QString& s) {
    std::string out;
    for (QChar c : s) out += QString::number(c.unicode(), 16).toStdString() + ' ';
    return out;
}

// Code points of every grapheme-break kind, each of which joins its
// neighbours, or keeps them apart, in a way of its own: Han, Latin, CR, LF and
// controls; extenders (accent, variation selector, kana voicing marks, ZWNJ,
// skin tone); ZWJ and pictographs (two below U+0300 and in the CJK area);
// regional indicators, prepend, spacing marks, an Indic consonant and virama;
// Hangul jamo and syllables; lone surrogates, separators, half-width kana.
QList<QString> breakKinds() {
    QList<QString> kinds;
    for (char32_t c : std::u32string_view(U"字a\r\n\u0001\u00AD\u0301\uFE0F\u3099\uFF9E\u200C🏽\u200D👩\u2764\u00A9\u303D"
                                          U"🇨🇳\u0600\u0903\u0E33\u0915\u094D\u1100\u1161\u11A8\uAC00\uAC01\u2028\u3000ｶ"))
        kinds.append(QString::fromUcs4(&c, 1));
    kinds.append(QString(QChar(0xD83D)));
    kinds.append(QString(QChar(0xDC69)));
    return kinds;
}

TEST(TextRules, LengthAgreesWithIcuOverTheWholeTextWhateverTheNeighbours) {
    const QList<QString> kinds = breakKinds();
    // Every kind after and before every other, and inside a run of Chinese.
    for (const QString& a : kinds)
        for (const QString& b : kinds)
            for (const QString& c : kinds) {
                const QString s = a + b + c;
                ASSERT_EQ(text::length(s), icuLength(s)) << codePoints(s);
                const QString inRun = u"一二"_s + s + u"三四"_s;
                ASSERT_EQ(text::length(inRun), icuLength(inRun)) << codePoints(s);
            }
    // Longer mixtures: runs of regional indicators and emoji sequences whose
    // reach goes back further than one neighbour.
    std::mt19937 random(20260101);
    for (int round = 0; round < 3000; ++round) {
        QString s;
        const int pieces = 1 + int(random() % 40);
        for (int i = 0; i < pieces; ++i) s += kinds[qsizetype(random() % kinds.size())];
        ASSERT_EQ(text::length(s), icuLength(s)) << codePoints(s);
    }
    // A long draft with the rare kinds at both ends and in the middle.
    const QString mixed =
        family + QString(20000, u'草') + flag + flag + u"🇨"_s + decomposedE + QString(20000, u'草') + u"\u0600"_s;
    EXPECT_EQ(text::length(mixed), icuLength(mixed));
    EXPECT_EQ(text::length(mixed), 40006);
}

TEST(TextRules, PrefixAndDropLastNeverSplitAGrapheme) {
    QString s = u"a"_s + family + decomposedE + u"z"_s;
    EXPECT_EQ(text::prefix(s, 2), u"a"_s + family);
    EXPECT_EQ(text::prefix(s, 3), u"a"_s + family + decomposedE);
    EXPECT_EQ(text::prefix(s, 10), s);
    EXPECT_EQ(text::prefix(s, 0), QString());
    EXPECT_EQ(text::dropLast(s, 1), u"a"_s + family + decomposedE);
    EXPECT_EQ(text::dropLast(s, 2), u"a"_s + family);
    EXPECT_EQ(text::dropLast(s, 4), QString());
    EXPECT_EQ(text::dropLast(s, 9), QString());
}

TEST(TextRules, TrimRemovesUnicodeWhiteSpaceAndNewlines) {
    EXPECT_EQ(text::trimmed(u" \t\r\n\u3000\u00A0好\u2028 "_s), u"好"_s);
    EXPECT_EQ(text::trimmed(u"\u200B好"_s), u"\u200B好"_s);  // zero-width space is not white space
    EXPECT_TRUE(text::isBlank(u" \n\u3000"_s));
    EXPECT_FALSE(text::isBlank(u" x "_s));
}

TEST(TextRules, EqualityIsCanonicalEquivalence) {
    EXPECT_TRUE(text::equal(u"caf\u00E9"_s, u"cafe\u0301"_s));
    EXPECT_FALSE(text::equal(u"cafe"_s, u"cafe\u0301"_s));
    EXPECT_FALSE(text::equal(u"Café"_s, u"café"_s));
}

TEST(TextRules, SearchMatchesWholeGraphemesAndEquivalentSpellings) {
    EXPECT_TRUE(text::contains(u"我在cafe\u0301"_s, u"caf\u00E9"_s));
    // "e" alone is not a whole character of "e + accent".
    EXPECT_FALSE(text::contains(u"cafe\u0301"_s, u"cafe"_s));
    EXPECT_TRUE(text::startsWith(u"\u00E9clair"_s, u"e\u0301"_s));
    EXPECT_TRUE(text::endsWith(QString(u"x"_s + family), family));
    EXPECT_EQ(text::replaceAll(u"ab-ab-a"_s, u"ab"_s, u"X"_s), u"X-X-a"_s);
    EXPECT_EQ(text::replaceAll(u"caf\u00E9 cafe\u0301"_s, u"cafe\u0301"_s, u"C"_s), u"C C"_s);
}

// A prefix test reads only the head of a long text: where the head is cut,
// marks that join across the cut, compositions that shorten it and pairs
// must come out as when the whole text is normalised.
TEST(TextRules, PrefixTestsOnLongTextsAgreeWithTheWholeText) {
    const QString tail = u"她可能只是最近在忙，"_s.repeated(50);
    const QString flags = u"\U0001F1E8\U0001F1F3\U0001F1EF\U0001F1F5"_s;  // 🇨🇳🇯🇵
    struct Case {
        QString text, prefix;
        bool expected;
    } cases[] = {
        {u"e\u0301"_s + tail, u"\u00E9"_s, true},
        {u"e\u0301"_s + tail, u"e"_s, false},
        {u"\u00E9"_s + tail, u"e\u0301"_s, true},
        // Marks piled past the cut: a\u0301 composes, the rest stay.
        {u"a\u0301"_s + QString(u"\u0316"_s).repeated(40) + tail, u"\u00E1"_s, false},
        {u"a\u0316\u0301"_s + tail, u"\u00E1\u0316"_s, true},
        // Decomposed pairs that compose to half their length.
        {QString(u"e\u0301"_s).repeated(60) + tail, QString(u"\u00E9"_s).repeated(50), true},
        {QString(u"e\u0301"_s).repeated(60) + tail, QString(u"\u00E9"_s).repeated(61), false},
        // Pairs of regional indicators, and surrogates at the cut.
        {flags + tail, flags.left(2), false},
        {flags + tail, flags.left(4), true},
        {flags + tail, flags.left(6), false},
        {QString(family).repeated(3) + tail, family, true},
        {QString(family).repeated(3) + tail, family.left(2), false},
        {u"回复："_s + tail, u"回复"_s, true},
        {u"回复："_s + tail, u"回复：她"_s, true},
        {u"回复："_s + tail, u"回复：他"_s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix.toStdString());
        EXPECT_EQ(text::startsWith(c.text, c.prefix), c.expected);
    }
}

TEST(TextRules, CaseFoldingSearch) {
    EXPECT_TRUE(text::containsIgnoringCase(u"Hello WORLD"_s, u"world"_s));
    EXPECT_TRUE(text::containsIgnoringCase(u"STRASSE"_s, u"straße"_s));
    EXPECT_EQ(text::lowercased(u"<TDR-Memory>"_s), u"<tdr-memory>"_s);
}

// Code units as they are, found where a plain search would find them.
TEST(TextRules, MarkerSearchFindsTheFirstWholeMarker) {
    struct Case {
        QString s, marker;
        Qt::CaseSensitivity cs;
        qsizetype at;
    } cases[] = {
        {u"<tag>x"_s, u"<tag"_s, Qt::CaseSensitive, 0},      {u"a < b <<tag"_s, u"<tag"_s, Qt::CaseSensitive, 7},
        {u"a <TAG"_s, u"<tag"_s, Qt::CaseSensitive, -1},     {u"a <TAG"_s, u"<tag"_s, Qt::CaseInsensitive, 2},
        {u"a <ta"_s, u"<tag"_s, Qt::CaseSensitive, -1},      {u"【注】【【节选：x"_s, u"【节选："_s, Qt::CaseSensitive, 4},
        {u"e\u0301<tag"_s, u"<tag"_s, Qt::CaseSensitive, 2}, {u"abc"_s, QString(), Qt::CaseSensitive, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::indexOfMarker(c.s, c.marker, c.cs), c.at) << c.s.toStdString();
        EXPECT_EQ(text::indexOfMarker(c.s, c.marker, c.cs), c.s.indexOf(c.marker, 0, c.cs)) << c.s.toStdString();
    }
}

TEST(TextRules, StrictUtf8) {
    EXPECT_EQ(text::decodeUtf8(QByteArray("\xE4\xBD\xA0\xE5\xA5\xBD")), std::optional(u"你好"_s));
    EXPECT_FALSE(text::decodeUtf8(QByteArray("ok\xFF")).has_value());
    EXPECT_FALSE(text::decodeUtf8(QByteArray("\xE4\xBD")).has_value());      // cut sequence
    EXPECT_FALSE(text::decodeUtf8(QByteArray("\xC0\xAF")).has_value());      // overlong
    EXPECT_FALSE(text::decodeUtf8(QByteArray("\xED\xA0\x80")).has_value());  // surrogate
    EXPECT_EQ(text::decodeUtf8(QByteArray()), std::optional(QString()));
}

TEST(TextRules, NumericCollation) {
    EXPECT_LT(text::localizedStandardCompare(u"2-甲"_s, u"10-甲"_s), 0);
    EXPECT_GT(text::localizedStandardCompare(u"b"_s, u"a"_s), 0);
    EXPECT_EQ(text::localizedStandardCompare(u"x"_s, u"x"_s), 0);
}

TEST(TextRules, IcuRegex) {
    text::Regex dotAll(u"(?s)【a.*?(?:】|$)"_s);
    ASSERT_TRUE(dotAll.isValid());
    EXPECT_EQ(dotAll.replaceAll(u"x【a\nb】y【a z"_s, u"#"_s), u"x#y#"_s);

    text::Regex groups(u"^(?:([0-9]+)\\.|([a-z]+))(.*)$"_s);
    auto m = groups.firstMatch(u"12.rest"_s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->groups, (QList<QString>{u"12"_s, QString(), u"rest"_s}));
    EXPECT_EQ(m->groupStarts[1], -1);

    EXPECT_FALSE(text::Regex(u"(unclosed"_s).isValid());
    EXPECT_FALSE(text::Regex(u"(unclosed"_s).search(u"unclosed"_s));
    // ICU classes: \s covers the ideographic space, "." stops at a line break.
    EXPECT_TRUE(text::Regex(u"^a\\sb$"_s).search(u"a\u3000b"_s));
    EXPECT_FALSE(text::Regex(u"a.b"_s).search(u"a\nb"_s));
}

TEST(TextRules, RegexTimeLimitStopsCatastrophicBacktracking) {
    text::Regex evil(u"^(a+)+$"_s, 10);
    QString input = QString(40, u'a') + u'b';
    EXPECT_FALSE(evil.search(input));
    EXPECT_TRUE(evil.timedOut());
}

}  // namespace
