/*
 * Checks how PrivateEvidence merges several attachments into one and how it masks private strings
 * in an answer before display. The combining tests cover joined texts, summed counts and united
 * redactions. The masking tests run protectingDisplay on a complete answer; the partial tests run
 * protectingPartialDisplay on one still streaming, which masks in the same way and then holds back
 * the end. Throughout, a redaction found in the user's own question is left visible, and lengths
 * are counted in characters as a reader sees them, not in code units.
 */
#include "base/TextRules.h"
#include "records/Records.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// The mask for a redaction of 12 or more characters; a shorter one becomes the anonymous mask
// below.
const QString hidden = u"[原聊天内容已隐藏]"_s;
const QString anonymous = u"匿名对象"_s;

// The text and the message count are only filler, as the masking tests vary nothing but the
// redactions.
PrivateEvidence evidence(QList<QString> redactions) {
    PrivateEvidence e;
    e.text = u"资料"_s;
    e.messageCount = 1;
    e.redactions = std::move(redactions);
    return e;
}

QString repeated(const QString& s, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(PrivateEvidenceCombining, EmptyListGivesNothing) { EXPECT_FALSE(PrivateEvidence::combining({}).has_value()); }

// The sums are 2 + 3 = 5 messages and 0 + 4 = 4 conversations. Each item has two redactions and
// one is shared, so three remain.
TEST(PrivateEvidenceCombining, JoinsTextsSumsCountsAndUnitesRedactions) {
    PrivateEvidence a{u"第一份资料"_s, 2, 0, {u"甲方说的第一句很长的话语内容"_s, u"共同的一行聊天记录内容啊啊"_s}};
    PrivateEvidence b{u"第二份资料"_s, 3, 4, {u"共同的一行聊天记录内容啊啊"_s, u"乙方说的另一句很长的话语内容"_s}};
    auto merged = PrivateEvidence::combining({a, b});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->text, u"第一份资料\n\n第二份资料"_s);
    EXPECT_EQ(merged->messageCount, 5);
    EXPECT_EQ(merged->conversationCount, 4);
    QList<QString> r = merged->redactions;
    // Both lists are sorted before comparing, so the test does not fix the order in which the
    // union comes out.
    std::sort(r.begin(), r.end());
    QList<QString> expected = {u"乙方说的另一句很长的话语内容"_s, u"共同的一行聊天记录内容啊啊"_s,
                               u"甲方说的第一句很长的话语内容"_s};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(r, expected);
}

// The text holds a blank line of its own, the same as the separator between joined items, and must
// come through unchanged.
TEST(PrivateEvidenceCombining, SingleItemKeepsItsTextAndDropsDuplicateSpellings) {
    // "café" composed and decomposed are one string.
    PrivateEvidence one{u"唯一\n\n资料"_s, 1, 0, {u"caf\u00E9"_s, u"cafe\u0301"_s, u"caf\u00E9"_s}};
    auto merged = PrivateEvidence::combining({one});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->text, one.text);
    EXPECT_EQ(merged->messageCount, 1);
    ASSERT_EQ(merged->redactions.size(), 1);
    // Compared with text::equal because either spelling may be the one kept, and QString's own
    // comparison would tell them apart.
    EXPECT_TRUE(text::equal(merged->redactions.first(), u"caf\u00E9"_s));
}

// Adding 5 to max - 1 would overflow, as would adding -5 to min + 1, so the sums stop at the two
// ends of the range. The second copy of more shows that a sum already at its end stays there.
TEST(PrivateEvidenceCombining, CountsSaturateInsteadOfWrapping) {
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    PrivateEvidence big{u"a"_s, max - 1, min + 1, {}};
    PrivateEvidence more{u"b"_s, 5, -5, {}};
    auto merged = PrivateEvidence::combining({big, more, more});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->messageCount, max);
    EXPECT_EQ(merged->conversationCount, min);

    // A capped count must survive a save and a reload of the attachment.
    PrivateEvidence back = json::fromJson<PrivateEvidence>(json::parse(json::compact(json::toJson(*merged))));
    // The largest qint64 has no exact double, so this fails if the count is rounded on its way
    // through JSON.
    EXPECT_EQ(back, *merged);
}

// A string the user typed in the question is no secret from that user, so masking it would only
// spoil the answer. The test string is longer than 12 characters and therefore gets the hidden
// mask.
TEST(PrivateEvidenceMasking, ReplacesPrivateStringsUnlessTheQuestionHoldsThem) {
    const PrivateEvidence e = evidence({u"PRIVATE_TRANSCRIPT_SENTINEL_48120"_s});
    const QString answer = u"引用：PRIVATE_TRANSCRIPT_SENTINEL_48120"_s;
    EXPECT_EQ(e.protectingDisplay(answer, u"测试问题"_s), u"引用："_s + hidden);
    EXPECT_EQ(e.protectingDisplay(answer, u"请解释 PRIVATE_TRANSCRIPT_SENTINEL_48120 是什么"_s), answer);
    // Searches are case-sensitive: a lower-cased copy in the question does not count.
    EXPECT_EQ(e.protectingDisplay(answer, u"private_transcript_sentinel_48120"_s), u"引用："_s + hidden);
    // Every occurrence is replaced.
    EXPECT_EQ(e.protectingDisplay(answer + u"；又见PRIVATE_TRANSCRIPT_SENTINEL_48120。"_s, u"问"_s),
              u"引用："_s + hidden + u"；又见"_s + hidden + u"。"_s);
}

// The cases sit on both sides of the limit, 11 and 12 characters. Counting code units would give
// the eleven emoji, 121 units, the wrong mask.
TEST(PrivateEvidenceMasking, ReplacementDependsOnCharacterCountNotCodeUnits) {
    const QString family = u"👨‍👩‍👧‍👦"_s;  // one character, eleven code units
    struct Case {
        QString redaction;
        QString replacement;
    } cases[] = {
        {u"一二三四五六七八九十壹"_s, anonymous},  // 11
        {u"一二三四五六七八九十壹贰"_s, hidden},   // 12
        {u"abcdefghijk"_s, anonymous},             // 11 ASCII
        {u"abcdefghijkl"_s, hidden},               // 12 ASCII
        {repeated(family, 11), anonymous},         // 11 characters, 121 code units
        {repeated(u"e\u0301"_s, 12), hidden},      // 12 characters, 24 code units
    };
    for (const Case& c : cases) {
        const PrivateEvidence e = evidence({c.redaction});
        EXPECT_EQ(e.protectingDisplay(u"前"_s + c.redaction + u"后"_s, u"问题"_s), u"前"_s + c.replacement + u"后"_s)
            << c.redaction.toStdString();
    }
}

// If the short string were replaced first, the long line would be broken up, no longer match, and
// leave its other words on display.
TEST(PrivateEvidenceMasking, LongestStringIsReplacedFirst) {
    const QString longLine = u"我们周六在湖边散步到很晚才回家"_s;
    // The short one is listed first: the order of redactions must not matter.
    const PrivateEvidence e = evidence({u"湖边"_s, longLine});
    EXPECT_EQ(e.protectingDisplay(u"她说：" + longLine, u"问题"_s), u"她说："_s + hidden);
    EXPECT_EQ(e.protectingDisplay(u"去湖边吧"_s, u"问题"_s), u"去"_s + anonymous + u"吧"_s);
    // A question that holds the long line holds the short one too: both stay visible.
    EXPECT_EQ(e.protectingDisplay(u"她说：" + longLine, longLine), u"她说："_s + longLine);
}

// The first replacement uses up the characters both strings share, so the second no longer
// matches. In the first case 甲乙丙 goes and 丁 is left; in the second 乙丙丁 goes and 甲 is left. An
// ordering by length must therefore be stable.
TEST(PrivateEvidenceMasking, EqualLengthStringsKeepTheirOrder) {
    // Overlapping strings of one length: the one listed first wins.
    EXPECT_EQ(evidence({u"甲乙丙"_s, u"乙丙丁"_s}).protectingDisplay(u"甲乙丙丁"_s, u"问"_s), anonymous + u"丁"_s);
    EXPECT_EQ(evidence({u"乙丙丁"_s, u"甲乙丙"_s}).protectingDisplay(u"甲乙丙丁"_s, u"问"_s), u"甲"_s + anonymous);
}

// Composed and decomposed spellings match each other, in the answer as well as in the question. A
// match must also end at a character boundary, so it cannot split a letter from its accent.
TEST(PrivateEvidenceMasking, MatchesCanonicalSpellingsAndWholeCharacters) {
    const PrivateEvidence e = evidence({u"caf\u00E9"_s});
    EXPECT_EQ(e.protectingDisplay(u"去cafe\u0301吧"_s, u"问"_s), u"去"_s + anonymous + u"吧"_s);
    // A question with the other spelling keeps it visible.
    EXPECT_EQ(e.protectingDisplay(u"去café吧"_s, u"cafe\u0301是哪里"_s), u"去café吧"_s);
    // "cafe" followed by a combining accent is not the string "cafe".
    const QString accented = u"cafe\u0301"_s;
    EXPECT_EQ(evidence({u"cafe"_s}).protectingDisplay(accented, u"问"_s), accented);
}

// An empty string occurs in every text, so it must take no part in the search, the replacement or
// the hold-back length.
TEST(PrivateEvidenceMasking, EmptyRedactionsAreSkipped) {
    const PrivateEvidence onlyEmpty = evidence({u""_s});
    EXPECT_EQ(onlyEmpty.protectingDisplay(u"完整回答"_s, u"问"_s), u"完整回答"_s);
    EXPECT_EQ(onlyEmpty.protectingPartialDisplay(u"完整回答"_s, u"问"_s), u"完整回答"_s);

    const PrivateEvidence mixed = evidence({u""_s, u"秘密"_s, u""_s});
    EXPECT_EQ(mixed.protectingDisplay(u"有秘密"_s, u"问"_s), u"有"_s + anonymous);
    // The longest active string has two characters: one is held back.
    EXPECT_EQ(mixed.protectingPartialDisplay(u"有秘密后来"_s, u"问"_s), u"有"_s + anonymous + u"后"_s);
}

// A string that has not fully arrived cannot be matched yet, and at most its length less one, here
// 21 characters, can be waiting at the end. Holding back that many keeps its beginning off the
// screen.
TEST(PrivateEvidencePartial, NeverShowsTheStartOfAStringStillArriving) {
    const QString sentinel = u"PRIVATE_RETRY_SENTINEL"_s;
    ASSERT_EQ(text::length(sentinel), 22);
    const PrivateEvidence e = evidence({sentinel});
    const QString safe = repeated(u"安全"_s, 30);
    // The safe text has 60 characters. With n = 1 the answer has 61 and 40 are shown; with n = 21
    // it has 81 and exactly the 60 safe ones are shown.
    for (qsizetype n = 1; n <= 21; ++n) {
        const QString partial = e.protectingPartialDisplay(safe + sentinel.left(n), u"公共问题"_s);
        // The safe text has no P, so a P can only be the first letter of the private string.
        EXPECT_FALSE(partial.contains(u'P')) << n;
        // Exactly the last 21 characters are held back.
        EXPECT_EQ(partial, text::prefix(QString(safe + sentinel.left(n)), 60 + n - 21)) << n;
    }
    // Once it has arrived whole it is masked, and still 21 characters are held back.
    const QString whole = e.protectingPartialDisplay(safe + sentinel + u"之后的文字"_s, u"公共问题"_s);
    // Masking must come before the cut. Cutting 21 characters from the raw 87 would leave 66, the
    // 60 safe ones and six of the private string. Masked first, the text has 75 characters and 54
    // safe ones are shown.
    EXPECT_EQ(whole, text::dropLast(QString(safe + hidden + u"之后的文字"_s), 21));
    EXPECT_FALSE(whole.contains(u'P'));
}

// With no redactions, or with all of them in the question, nothing can leak, so the streaming
// display equals the full one and does not lag behind the answer.
TEST(PrivateEvidencePartial, HoldsBackNothingWithoutActiveStrings) {
    const QString answer = u"回答里有 PRIVATE_RETRY_SENTINEL 和别的"_s;
    struct Case {
        const char* name;
        PrivateEvidence evidence;
        QString question;
    } cases[] = {
        {"no redactions", evidence({}), u"公共问题"_s},
        {"all in the question", evidence({u"PRIVATE_RETRY_SENTINEL"_s, u"别的"_s}), u"PRIVATE_RETRY_SENTINEL 和别的"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.evidence.protectingPartialDisplay(answer, c.question), c.evidence.protectingDisplay(answer, c.question))
            << c.name;
        EXPECT_EQ(c.evidence.protectingPartialDisplay(answer, c.question), answer) << c.name;
    }
}

TEST(PrivateEvidencePartial, HoldBackIgnoresStringsTheQuestionHolds) {
    // The long string is in the question, so only the short one (3 characters) sets the hold-back.
    const PrivateEvidence e = evidence({u"一段很长很长的私人聊天记录内容"_s, u"小秘密"_s});
    // Two of the five characters are held back. Had the long string of 15 counted, 14 would be
    // held back and nothing shown.
    EXPECT_EQ(e.protectingPartialDisplay(u"甲乙丙丁戊"_s, u"一段很长很长的私人聊天记录内容"_s), u"甲乙丙"_s);
}

// Three emoji make a redaction of three characters, so two characters are held back, whether those
// are emoji or plain text. Dropping two code units instead would cut an emoji apart.
TEST(PrivateEvidencePartial, CountsHeldBackCharactersAsGraphemes) {
    const QString family = u"👨‍👩‍👧‍👦"_s;
    const PrivateEvidence e = evidence({repeated(family, 3)});  // 3 characters
    EXPECT_EQ(e.protectingPartialDisplay(u"好"_s + family + family, u"问"_s), u"好"_s);
    EXPECT_EQ(e.protectingPartialDisplay(u"好的"_s + family, u"问"_s), u"好"_s);
}

// An answer no longer than the hold-back gives an empty display, not an error. With a redaction of
// 22 characters, 21 are held back, so the 22nd character of the answer is what makes the first one
// appear.
TEST(PrivateEvidencePartial, ShortAnswerGivesEmptyDisplay) {
    const PrivateEvidence e = evidence({u"PRIVATE_RETRY_SENTINEL"_s});
    EXPECT_EQ(e.protectingPartialDisplay(u"短回答"_s, u"问"_s), QString());
    EXPECT_EQ(e.protectingPartialDisplay(QString(), u"问"_s), QString());
    EXPECT_EQ(e.protectingPartialDisplay(repeated(u"字"_s, 21), u"问"_s), QString());
    EXPECT_EQ(e.protectingPartialDisplay(repeated(u"字"_s, 22), u"问"_s), u"字"_s);
}

}  // namespace
