/*
 * Checks how a model's raw answer is split into sendable candidates, commentary, visible text and
 * memory suggestions. Nearly all the tests hand ReplyPresentation::parse one answer and one
 * question and compare whole lists and strings, so a changed id, label or line break fails them.
 * They go from labelled candidates through numbered ones to the single-reply fallbacks, with
 * inputs at each stage that must yield no candidate; the last group feeds JSON in tdr-memory tags.
 * Nothing but a few constants is shared, so the tests can run in any order.
 */
#include "records/ReplyPresentation.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

using namespace Qt::Literals::StringLiterals;

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// ReplyCandidate, here the global one. Moved into the unnamed namespace below, it would no longer
// be found when a failed comparison is printed.
void PrintTo(const ReplyCandidate& c, std::ostream* os) {
    *os << "{" << c.id << ", " << c.label.toStdString() << ", " << c.text.toStdString() << "}";
}

namespace {

// Turns a case's text into UTF-8 for the failure message, which has no way of its own to stream a
// QString.
std::string s(const QString& t) { return t.toStdString(); }

// The first line both opens with the rewrite words and asks for just one reply, which together let
// the plain single-reply fallback apply. Moved to a later line, neither would count, as
// SingleReplyFallbackReadsOnlyTheQuestionsFirstLine shows.
const QString rewriteRequest = u"请把这条候选改得更自然一点，保留事实和原意，只给改好的一条：\n好的，周六见"_s;

// Returns by value because the parsed presentation is a temporary that ends with the statement. No
// message id is passed, which matters for memory suggestions alone.
QList<ReplyCandidate> candidatesOf(const QString& reply, const QString& question) {
    return ReplyPresentation::parse(reply, question).candidates;
}

// ---- visiblePartial ----

TEST(VisiblePartial, CutsTheBlockAndAnyStartOfItsTag) {
    // Three effects meet here: the text is cut at the tag in any letter case, an unfinished tag at
    // the end is held back, and the ends are trimmed. A lone final '<' already counts as
    // unfinished, since the next piece of the stream may complete it. In "价格 <tdr-memorx" the x
    // can no longer lead to the tag, so the whole text is shown.
    struct Case {
        QString raw;
        QString visible;
    } cases[] = {
        {u"可读回答\n<tdr-memory>{broken"_s, u"可读回答"_s},
        {u"可读回答\n<tdr-mem"_s, u"可读回答"_s},
        {u"可读回答\n<TDR-MEMORY>{\"items\":[]}</TDR-MEMORY>"_s, u"可读回答"_s},
        {u"可读回答\n<Tdr-Memory"_s, u"可读回答"_s},
        {u"可读回答<"_s, u"可读回答"_s},
        {u"可读回答 <tdr-memor \n "_s, u"可读回答"_s},
        {u"回答\n<tdr-memory>{\"items\":[]}</tdr-memory>\n"_s, u"回答"_s},
        {u"  回答  \n"_s, u"回答"_s},
        // Only a start of the tag at the very end is held back.
        {u"a < b"_s, u"a < b"_s},
        {u"价格 <tdr-memorx"_s, u"价格 <tdr-memorx"_s},
        // The tag found past other '<'s, one of them right before it.
        {u"a < b <<TDR-memory>{}"_s, u"a < b <"_s},
        {u"<tdr-memory>{}</tdr-memory>"_s, u""_s},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplyPresentation::visiblePartial(c.raw), c.visible) << s(c.raw);
}

// ---- labelled candidates ----

TEST(ReplyParse, HeadingLabelsWithQuotedReplies) {
    // The label may sit in a numbered heading with its reply on the next line. The number and the
    // heading marks are dropped, and so are the quotation marks around the reply.
    const QString reply =
        u"先给你三条。\n\n### 1. 自然一点\n“好呀，周六见。”\n\n### 2. 轻松一点\n“行呀，周六一起去。”\n\n### 3. "
        u"直接一点\n“那就定周六吧。”\n\n"
        u"选择建议：你们已约好时间，第一条就够。"_s;
    const ReplyPresentation p = ReplyPresentation::parse(reply, u"虚构问题：帮我回一下"_s);
    const QList<ReplyCandidate> expected = {
        {0, u"自然一点"_s, u"好呀，周六见。"_s},
        {1, u"轻松一点"_s, u"行呀，周六一起去。"_s},
        {2, u"直接一点"_s, u"那就定周六吧。"_s},
    };
    EXPECT_EQ(p.candidates, expected);
    // Only the candidates' own lines leave the commentary; blank lines around them stay. Of the
    // twelve lines, six go to candidates, and the two sentences with four blank lines between them
    // remain, hence five line breaks in a row.
    EXPECT_EQ(p.commentary, u"先给你三条。\n\n\n\n\n选择建议：你们已约好时间，第一条就够。"_s);
    // The visible text still holds the candidates, unlike the commentary.
    EXPECT_EQ(p.visibleText, reply);
}

TEST(ReplyParse, BoldLabelsAfterNumbersWinOverNumbering) {
    // No intro line, so bare numbered lines would not count; the labels do.
    const ReplyPresentation p = ReplyPresentation::parse(
        u"1. **温和一点**：我想先缓一缓。\n2. **简短一点**：晚点再聊。\n3. **明确一点**：今天先不聊了。\n\n这些表达都允许对方拒绝。"_s,
        u"帮我回复"_s);
    // The number in front of a bold label is mere decoration: the first label is 温和一点 and not 候选
    // 1. Ids count from 0 in the order of the candidates.
    const QList<ReplyCandidate> expected = {
        {0, u"温和一点"_s, u"我想先缓一缓。"_s},
        {1, u"简短一点"_s, u"晚点再聊。"_s},
        {2, u"明确一点"_s, u"今天先不聊了。"_s},
    };
    EXPECT_EQ(p.candidates, expected);
    EXPECT_EQ(p.commentary, u"这些表达都允许对方拒绝。"_s);
}

TEST(ReplyParse, OpenQuotationCarriesOverLineBreaks) {
    // The quotation opens in the first line and closes in the middle of the second. What follows
    // the closing mark there, 这句保留了时间边界。, is no part of the reply and becomes the first line of
    // the commentary.
    const ReplyPresentation p = ReplyPresentation::parse(
        u"自然一点：“周六可以。\n不过我只能待到六点。”这句保留了时间边界。\n适合已经约好见面时使用。\n直接一点：周六见。"_s,
        u"帮我回复"_s);
    const QList<ReplyCandidate> expected = {
        {0, u"自然一点"_s, u"周六可以。\n不过我只能待到六点。"_s},
        {1, u"直接一点"_s, u"周六见。"_s},
    };
    EXPECT_EQ(p.candidates, expected);
    EXPECT_EQ(p.commentary, u"这句保留了时间边界。\n适合已经约好见面时使用。"_s);

    // Inside the quotation a blank line and a commentary prefix are part of the
    // reply, and the quotation stays open after the blank line.
    EXPECT_EQ(candidatesOf(u"自然一点：“好呀。\n\n说明：我在路上。”"_s, u"帮我回复"_s),
              (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀。\n\n说明：我在路上。"_s}}));
}

// Each reply starts with the same label, so what varies is the line that stops the candidate. That
// line and those after it must turn up in the commentary, which shows that nothing is lost at the
// border.
TEST(ReplyParse, WhatEndsAnUnquotedCandidate) {
    struct Case {
        const char* why;
        QString reply;
        QString text;
        QString commentary;
    } cases[] = {
        {"commentary prefix", u"自然一点：周六可以。\n不过我只能待到六点。\n选择建议：保留时间边界。"_s,
         u"周六可以。\n不过我只能待到六点。"_s, u"选择建议：保留时间边界。"_s},
        {"blank line", u"自然一点：周六可以。\n\n不过我只能待到六点。"_s, u"周六可以。"_s, u"不过我只能待到六点。"_s},
        {"heading", u"自然一点：周六可以。\n## 另外\n别追问。"_s, u"周六可以。"_s, u"## 另外\n别追问。"_s},
        {"closed quotation", u"自然一点：“好呀。”\n周六见"_s, u"好呀。"_s, u"周六见"_s},
        // A CR LF pair is two separators, so it leaves a blank line that ends the candidate.
        {"CR LF", u"自然一点：周六可以。\r\n不过我只能待到六点。"_s, u"周六可以。"_s, u"不过我只能待到六点。"_s},
    };
    for (const Case& c : cases) {
        // The question asks for no reply, so neither numbering nor a fallback can supply the
        // candidate in place of the label.
        const ReplyPresentation p = ReplyPresentation::parse(c.reply, u"怎么办"_s);
        EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"自然一点"_s, c.text}})) << c.why;
        EXPECT_EQ(p.commentary, c.commentary) << c.why;
    }
}

TEST(ReplyParse, EveryNewlineCharacterSeparatesLines) {
    // If one of these characters did not split lines, the second label would be swallowed into the
    // first candidate's text. The failure message prints the character's number because the
    // characters themselves are invisible.
    for (QString sep : {u"\u2028"_s, u"\u2029"_s, u"\u0085"_s, u"\r"_s, u"\u000B"_s, u"\u000C"_s}) {
        const QList<ReplyCandidate> expected = {{0, u"自然一点"_s, u"好呀"_s}, {1, u"直接一点"_s, u"行"_s}};
        EXPECT_EQ(candidatesOf(u"自然一点：好呀"_s + sep + u"直接一点：行"_s, u"怎么办"_s), expected)
            << int(sep.front().unicode());
    }
}

TEST(ReplyParse, QuoteMarksOfLinesAreRemoved) {
    // The mark goes whether or not a space follows it, while the line break between the two lines
    // stays part of the reply. The label's own line holds no text, so the candidate starts on the
    // next one.
    EXPECT_EQ(candidatesOf(u"自然一点：\n> 好呀，\n>周六见。"_s, u"怎么办"_s),
              (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀，\n周六见。"_s}}));
}

// An open quotation carries the candidate over blank and commentary-like
// lines to the end; quoting marks go, also those that swallow the blank
// lines after them.
TEST(ReplyParse, OpenQuotationRunsToTheEndAndDropsQuotingMarks) {
    // The opening mark stays in the expected text because the quotation is never closed; a pair of
    // marks is removed only when both are there, as in the checks below.
    QString reply = u"自然一点：“好呀"_s;
    QString expected = u"“好呀"_s;
    // Each added line starts with words that would end an unquoted candidate, so one line judged
    // without regard to the open quotation shortens the result.
    for (int i = 0; i < 1000; ++i) {
        reply += u"\n说明：第"_s + QString::number(i) + u"行"_s;
        expected += u"\n说明：第"_s + QString::number(i) + u"行"_s;
    }
    EXPECT_EQ(candidatesOf(reply, u"帮我回复"_s), (QList<ReplyCandidate>{{0, u"自然一点"_s, expected}}));

    const ReplyPresentation p = ReplyPresentation::parse(u"自然一点：\n> “好呀\n>\n\n> 周六见。”\n说明：别急。"_s, u"怎么办"_s);
    // The line holding a bare '>' and the blank line after it become two blank lines, which gives
    // three line breaks between 好呀 and 周六见。
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀\n\n\n周六见。"_s}}));
    EXPECT_EQ(p.commentary, u"说明：别急。"_s);
    // The closing mark ends the candidate at once, whatever follows.
    EXPECT_EQ(candidatesOf(u"自然一点：「好呀\n\n周六」\n还有"_s, u"怎么办"_s),
              (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀\n\n周六"_s}}));
}

TEST(ReplyParse, LabelledCandidatesDoNotDependOnTheQuestion) {
    const ReplyPresentation p =
        ReplyPresentation::parse(u"## 可以这样回\n\n好，你先忙。\n\n## 先看事实\n\n目前信息不足。"_s, u"怎么办"_s);
    // A heading can be a label by itself and takes its reply from beyond the blank line. The
    // second heading is no label: it ends the search for reply text and stays in the commentary
    // together with its marks.
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"可以这样回"_s, u"好，你先忙。"_s}}));
    EXPECT_EQ(p.commentary, u"## 先看事实\n\n目前信息不足。"_s);
}

TEST(ReplyParse, LabelAndSeparatorRules) {
    // A label needs a separator after it, a colon of either width or a dash, and white space
    // around the separator is ignored. Separators at the end of the text are stripped too: "自然一点 ：
    // 好的 ：：  " gives 好的. List marks, heading marks and bold marks before the label do not matter.
    struct Case {
        QString line;
        QString label;  // empty: no candidate
        QString text;
    } cases[] = {
        {u"可以这样回复：好"_s, u"可以这样回复"_s, u"好"_s},
        {u"可以这样回：好"_s, u"可以这样回"_s, u"好"_s},
        {u"回复建议：好"_s, u"回复建议"_s, u"好"_s},
        {u"回复：好"_s, u"回复"_s, u"好"_s},
        {u"自然一点:好"_s, u"自然一点"_s, u"好"_s},
        {u"自然一点 — 好的 —"_s, u"自然一点"_s, u"好的"_s},
        {u"自然一点 ： 好的 ：：  "_s, u"自然一点"_s, u"好的"_s},
        // White space other than the ASCII space before the separator.
        {u"自然一点\t：好的"_s, u"自然一点"_s, u"好的"_s},
        {u"自然一点\u3000：好的\u3000："_s, u"自然一点"_s, u"好的"_s},
        {u"自然一点\u00A0—好的"_s, u"自然一点"_s, u"好的"_s},
        {u"- **拟回复**：稍等我一下"_s, u"拟回复"_s, u"稍等我一下"_s},
        {u"• __可直接发送__：收到"_s, u"可直接发送"_s, u"收到"_s},
        {u"#### 简短一点：嗯"_s, u"简短一点"_s, u"嗯"_s},
        {u"（2）建议回复：明天吧"_s, u"建议回复"_s, u"明天吧"_s},
        // A label followed by anything but a separator is ordinary text.
        {u"回复你的时候别急"_s, u""_s, u""_s},
        {u"自然一点就好"_s, u""_s, u""_s},
        {u"说明：自然一点"_s, u""_s, u""_s},
    };
    for (const Case& c : cases) {
        // This question is no reply request, so a line that fails as a label cannot come back as a
        // single-reply fallback and blur the result.
        const QList<ReplyCandidate> got = candidatesOf(c.line, u"怎么办"_s);
        if (c.label.isEmpty())
            EXPECT_TRUE(got.isEmpty()) << s(c.line);
        else
            EXPECT_EQ(got, (QList<ReplyCandidate>{{0, c.label, c.text}})) << s(c.line);
    }
}

TEST(ReplyParse, BareLabelWithNothingUsableStaysInCommentary) {
    struct Case {
        const char* why;
        QString reply;
        QString commentary;
    } cases[] = {
        {"header as last line", u"先看看。\n自然一点："_s, u"先看看。\n自然一点："_s},
        {"blank lines to the end", u"自然一点：\n\n \n"_s, u"自然一点："_s},
        {"then a heading", u"自然一点\n\n\n# 分析\n对方很忙。"_s, u"自然一点\n\n\n# 分析\n对方很忙。"_s},
        {"then a commentary line", u"自然一点：\n\n注意：别急。"_s, u"自然一点：\n\n注意：别急。"_s},
    };
    for (const Case& c : cases) {
        const ReplyPresentation p = ReplyPresentation::parse(c.reply, u"帮我回复"_s);
        EXPECT_TRUE(p.candidates.isEmpty()) << c.why;
        // Without candidates the commentary is the whole visible text.
        EXPECT_EQ(p.commentary, p.visibleText) << c.why;
        // The expected text shows the trimming of the end as well: the blank lines after 自然一点： are
        // gone, while those in the middle of the other answers stay.
        EXPECT_EQ(p.visibleText, c.commentary) << c.why;
    }

    // Followed by another header, the bare label's lines stay as commentary
    // around the candidate that follows.
    const ReplyPresentation p = ReplyPresentation::parse(u"自然一点：\n\n直接一点：周六见。\n\n好好休息。"_s, u"帮我回复"_s);
    // The label that found no text uses up no id, so the candidate after it still gets 0.
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"直接一点"_s, u"周六见。"_s}}));
    // With the candidate's line taken out, the blank lines before and after it meet, which makes
    // three line breaks between the label and the last sentence.
    EXPECT_EQ(p.commentary, u"自然一点：\n\n\n好好休息。"_s);

    // A label on its own line takes the next non-blank line as its reply.
    EXPECT_EQ(candidatesOf(u"自然一点\n\n\n好呀，周六见。"_s, u"怎么办"_s),
              (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀，周六见。"_s}}));
}

// ---- numbered candidates ----

TEST(ReplyParse, NumberedLinesNeedAReplyRequestAndAnIntro) {
    // Numbered candidates have no label of their own, so one is made from the number as written: 1
    // gives 候选 1, and 一 gives 候选 一 further down.
    const QList<ReplyCandidate> two = {{0, u"候选 1"_s, u"好呀，周六见。"_s}, {1, u"候选 2"_s, u"行，那就周六。"_s}};
    const ReplyPresentation p =
        ReplyPresentation::parse(u"以下两条回复供参考：\n1. 好呀，周六见。\n2. 行，那就周六。"_s, u"帮我回复"_s);
    EXPECT_EQ(p.candidates, two);
    EXPECT_EQ(p.commentary, u"以下两条回复供参考："_s);

    EXPECT_EQ(candidatesOf(u"下面是两条回法：\n一、好呀\n二、行"_s, u"怎么回"_s),
              (QList<ReplyCandidate>{{0, u"候选 一"_s, u"好呀"_s}, {1, u"候选 二"_s, u"行"_s}}));
    // A bare number on its own line heads the lines after it.
    EXPECT_EQ(candidatesOf(u"给你两条候选：\n1\n好呀\n\n2\n行"_s, u"帮我回复"_s),
              (QList<ReplyCandidate>{{0, u"候选 1"_s, u"好呀"_s}, {1, u"候选 2"_s, u"行"_s}}));

    // Each of these lacks the request, the introduction or both conditions' combined effect;
    // numbered steps of an analysis must not be offered as messages to send, even when the
    // question speaks of replying.
    struct Case {
        const char* why;
        QString reply;
        QString question;
    } none[] = {
        {"no intro", u"1. 好呀，周六见。\n2. 行，那就周六。"_s, u"帮我回复"_s},
        {"no reply request", u"以下两条回复供参考：\n1. 好呀，周六见。\n2. 行，那就周六。"_s, u"怎么办"_s},
        {"analysis steps", u"1. 先看事实\n对方没有确定时间。\n2. 再看行动\n不要连续追问。"_s, u"我应该怎么回复"_s},
    };
    for (const Case& c : none) {
        const ReplyPresentation r = ReplyPresentation::parse(c.reply, c.question);
        EXPECT_TRUE(r.candidates.isEmpty()) << c.why;
        // A refused list comes back unchanged, with its numbers and line breaks.
        EXPECT_EQ(r.commentary, c.reply) << c.why;
    }
}

// The introduction is looked for near the words it must hold: wherever it
// stands in a long answer, at the widest gaps its pattern allows (counted in
// characters, so astral ones count once), and not a character beyond them.
TEST(ReplyParse, TheIntroIsFoundWhereverItStandsAndNoFurther) {
    // Starts with a line break so that it can be put right after an introduction. The case that
    // places the list first drops that break with mid(1).
    const QString numbered = u"\n1. 好呀\n2. 行"_s;
    // One character but two UTF-16 code units, so twelve of them span 24 units. A limit counted in
    // units would refuse the twelve-character case.
    const QString astral = u"😀"_s;
    // Lines that hold the words but no introduction, each stretch apart.
    QString longCommentary;
    for (int i = 0; i < 3000; ++i) longCommentary += u"她的回复很短，先别急着下结论，也别追问她的回法。\n"_s;
    // Words close enough that their stretches run together.
    const QString packed = u"回复候选回法"_s.repeated(500);
    // The limits are pinned from both sides: twelve characters between 以下 and 回复 pass and thirteen
    // fail, eight between 回法 and 选择 pass and nine fail. The introduction may also follow the list,
    // but it may not run across a line break.
    struct Case {
        const char* why;
        QString reply;
        bool introduced;
    } cases[] = {
        {"deep in a long answer", longCommentary + u"以下两条回复供参考："_s + numbered, true},
        {"after the numbered lines, at the very end", numbered.mid(1) + u"\n\n这是给你的回复"_s, true},
        {"at the very start", u"候选任选"_s + numbered, true},
        {"twelve characters between", u"以下"_s + astral.repeated(12) + u"回复"_s + numbered, true},
        {"thirteen characters between", u"以下"_s + astral.repeated(13) + u"回复"_s + numbered, false},
        {"eight characters after", u"回法"_s + astral.repeated(8) + u"选择"_s + numbered, true},
        {"nine characters after", u"回法"_s + astral.repeated(9) + u"选择"_s + numbered, false},
        {"within a run of the words", packed + u"以下回复"_s + packed + numbered, true},
        {"a run of the words alone", packed + numbered, false},
        {"across a line break", u"以下\n她的回复"_s + numbered, false},
        {"long answer without one", longCommentary + numbered, false},
    };
    const QList<ReplyCandidate> two = {{0, u"候选 1"_s, u"好呀"_s}, {1, u"候选 2"_s, u"行"_s}};
    // List and question are the same in each case, so the introduction alone decides between the
    // two candidates and none.
    for (const Case& c : cases)
        EXPECT_EQ(candidatesOf(c.reply, u"帮我回复"_s), c.introduced ? two : QList<ReplyCandidate>{}) << c.why;
}

TEST(ReplyParse, QuotedNumberedLinesNeedOnlyAReplyRequest) {
    // Quotation marks do the work of the missing introduction here. The words behind the second
    // closing mark belong to no candidate and end up in the commentary.
    const QString reply = u"1. “好呀，周六见。”\n2. 「行，那就周六。」适合熟一点的关系。"_s;
    const ReplyPresentation p = ReplyPresentation::parse(reply, u"帮我回复"_s);
    EXPECT_EQ(p.candidates,
              (QList<ReplyCandidate>{{0, u"候选 1"_s, u"好呀，周六见。"_s}, {1, u"候选 2"_s, u"行，那就周六。"_s}}));
    EXPECT_EQ(p.commentary, u"适合熟一点的关系。"_s);
    // Even quoted lines stay ordinary text when the question asks for no reply.
    EXPECT_TRUE(candidatesOf(reply, u"怎么办"_s).isEmpty());
}

// ---- single-reply fallbacks ----

TEST(ReplyParse, QuotedReplyFallback) {
    const ReplyPresentation p =
        ReplyPresentation::parse(u"“好呀，周六见。”\n适合已经约好时间时使用。"_s, u"帮我回复，只要一句"_s);
    // The fallback has no label in the answer to go by, so it uses the fixed 可直接发送.
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"可直接发送"_s, u"好呀，周六见。"_s}}));
    EXPECT_EQ(p.commentary, u"适合已经约好时间时使用。"_s);

    // The fallback needs a request and a closed quotation with something in it. Failing one of
    // these, the answer stays whole in the commentary, its quotation marks included.
    struct Case {
        const char* why;
        QString reply;
        QString question;
    } none[] = {
        {"no reply request", u"“好呀，周六见。”\n适合已经约好时间时使用。"_s, u"怎么办"_s},
        {"quotation never closes", u"“好呀，周六见。\n适合已经约好时间时使用。"_s, u"帮我回复"_s},
        {"empty quotation", u"“”\n没什么可说的。"_s, u"帮我回复"_s},
    };
    for (const Case& c : none) {
        const ReplyPresentation r = ReplyPresentation::parse(c.reply, c.question);
        EXPECT_TRUE(r.candidates.isEmpty()) << c.why;
        EXPECT_EQ(r.commentary, c.reply) << c.why;
    }
}

TEST(ReplyParse, PlainSingleReplyFallbackForRewriteRequests) {
    const ReplyPresentation p = ReplyPresentation::parse(u"好呀，周六见"_s, rewriteRequest);
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"可直接发送"_s, u"好呀，周六见"_s}}));
    EXPECT_EQ(p.commentary, u""_s);

    // 300 characters pass even when they take far more code units.
    QString family = u"👨‍👩‍👧‍👦"_s, longest, tooLong;
    // The family is one character to the reader but eleven UTF-16 code units, four pairs and three
    // joiners. So 300 of them take 3300 units and still pass, while the single 好 added to them
    // makes 301 characters and fails.
    for (int i = 0; i < 300; ++i) longest += family;
    tooLong = longest + u"好"_s;

    // The refused replies look like a list item, advice, analysis, quoted text, an unclosed
    // quotation or more than one line. A leading number alone is no reason to refuse: 7:30见 is a
    // time and passes, whereas 1：先确认安排。 reads as a numbered step.
    struct Case {
        QString reply;
        bool single;
    } cases[] = {
        {u"7:30见"_s, true},
        {u"七点见。"_s, true},
        {longest, true},
        {tooLong, false},
        {u"1. 先确认安排。"_s, false},
        {u"一、先看事实。"_s, false},
        {u"1：先确认安排。"_s, false},
        {u"对方尚未确定时间，建议先确认安排。"_s, false},
        {u"目前信息不足，不能确定对方的想法。"_s, false},
        {u"分析：对方很忙"_s, false},
        {u"> 好呀"_s, false},
        {u"我建议周六见"_s, false},
        {u"“好呀，周六见"_s, false},
        {u"好呀\n周六见"_s, false},
    };
    for (const Case& c : cases) {
        const ReplyPresentation r = ReplyPresentation::parse(c.reply, rewriteRequest);
        if (c.single) {
            EXPECT_EQ(r.candidates, (QList<ReplyCandidate>{{0, u"可直接发送"_s, c.reply}})) << s(c.reply);
            EXPECT_EQ(r.commentary, u""_s) << s(c.reply);
        } else {
            EXPECT_TRUE(r.candidates.isEmpty()) << s(c.reply);
            EXPECT_EQ(r.commentary, c.reply) << s(c.reply);
        }
    }
}

TEST(ReplyParse, SingleReplyFallbackReadsOnlyTheQuestionsFirstLine) {
    struct Case {
        QString question;
        bool single;
    } cases[] = {
        {u"帮我回复，只要一句"_s, true},
        {u"怎么回？仅需一条"_s, true},
        {u"请把这条候选改短，只给一条"_s, true},
        // A reply request anywhere counts, the single request only in the first line.
        {u"只要一句\n帮我回复"_s, true},
        {u"帮我回复\n只要一句"_s, false},
        {u"帮我回复\u2028只要一句"_s, false},
        // The rewrite prefix counts only at the start of the first line.
        {u"只给一条\n请把这条候选改短"_s, false},
        {u"只给一条"_s, false},
        {u"帮我回复"_s, false},
    };
    // The answer never changes, so the question alone decides. The line separator U+2028 ends the
    // first line just as a line feed does.
    for (const Case& c : cases) EXPECT_EQ(candidatesOf(u"好呀，周六见"_s, c.question).size(), c.single ? 1 : 0) << s(c.question);
}

// ---- memory suggestions ----

QString block(const QJsonArray& items) {
    // toJson() writes indented JSON by default, so the block spans several lines and shows that
    // line breaks inside it do no harm.
    return u"<tdr-memory>"_s + QString::fromUtf8(QJsonDocument(QJsonObject{{u"items"_s, items}}).toJson()) + u"</tdr-memory>"_s;
}

// Checks nothing, so that the tests can also build items the parser has to reject.
QJsonObject item(const QString& t, const QString& quote, const QString& kind) {
    return {{u"text"_s, t}, {u"quote"_s, quote}, {u"kind"_s, kind}};
}

// A suggestion's quote has to occur in this text. 我们约了周六, 约了周六 and 周六 do, which is why the good
// items below use them.
const QString question = u"虚构场景：我们约了周六。"_s;

TEST(ReplyMemories, KeepsOnlyGroundedItemsOfKnownKinds) {
    const QUuid source = QUuid::createUuid();
    // Of the six items two survive. The others fall out for a quote that is not in the question, a
    // blank quote, a kind with a capital letter and a blank text, in that order.
    const QString raw =
        u"好呀。\n"_s +
        block({item(u"已约周六见面"_s, u"我们约了周六"_s, u"progress"_s), item(u"无来源"_s, u"并未说过的话"_s, u"fact"_s),
               item(u"空引用"_s, u" "_s, u"fact"_s), item(u"错的种类"_s, u"周六"_s, u"Fact"_s),
               item(u" \n "_s, u"周六"_s, u"fact"_s), item(u"  周六有空 "_s, u" 约了周六 "_s, u"correction"_s)});
    const ReplyPresentation p = ReplyPresentation::parse(raw, question, source);
    EXPECT_EQ(p.visibleText, u"好呀。"_s);
    EXPECT_EQ(p.commentary, u"好呀。"_s);
    ASSERT_EQ(p.memorySuggestions.size(), 2);
    // Refers into p, so p must stay alive and its list unchanged while the reference is used.
    const RelationshipMemory& first = p.memorySuggestions[0];
    EXPECT_EQ(first.text, u"已约周六见面"_s);
    EXPECT_EQ(first.kind, u"progress"_s);
    EXPECT_EQ(first.sourceQuote, u"我们约了周六"_s);
    EXPECT_EQ(first.sourceMessageID, source);
    const RelationshipMemory& second = p.memorySuggestions[1];
    // Text and quote lose the white space at their ends before they are kept, so the padded quote
    // still matches the question.
    EXPECT_EQ(second.text, u"周六有空"_s);
    EXPECT_EQ(second.sourceQuote, u"约了周六"_s);
    EXPECT_FALSE(first.id.isNull());
    EXPECT_NE(first.id, second.id);

    // Without a message id the suggestions carry none.
    const ReplyPresentation anonymous = ReplyPresentation::parse(raw, question);
    ASSERT_EQ(anonymous.memorySuggestions.size(), 2);
    EXPECT_FALSE(anonymous.memorySuggestions[0].sourceMessageID.has_value());
}

TEST(ReplyMemories, OnlyAWellFormedFinalBlockSuggests) {
    // Every piece of this is acceptable, so where a case wraps it in a faulty block and gets
    // nothing, the wrapping is the cause.
    const QString good = u"{\"items\":[{\"text\":\"已约周六\",\"quote\":\"约了周六\",\"kind\":\"fact\"}]}"_s;
    struct Case {
        const char* why;
        QString raw;
        qsizetype count;
    } cases[] = {
        {"well formed", u"好呀。\n<tdr-memory>"_s + good + u"</tdr-memory>\n  "_s, 1},
        {"unknown keys are ignored",
         u"好呀。<tdr-memory>{\"v\":2,\"items\":[{\"text\":\"已约周六\",\"quote\":\"约了周六\",\"kind\":\"fact\",\"x\":1}]}</tdr-memory>"_s,
         1},
        {"broken", u"好呀。\n<tdr-memory>{broken"_s, 0},
        {"unclosed", u"好呀。<tdr-memory>"_s + good, 0},
        {"capital letters", u"好呀。<TDR-MEMORY>"_s + good + u"</TDR-MEMORY>"_s, 0},
        {"text after the block", u"好呀。<tdr-memory>"_s + good + u"</tdr-memory>\n还有一句"_s, 0},
        {"items missing", u"好呀。<tdr-memory>{\"list\":[]}</tdr-memory>"_s, 0},
        {"items not a list", u"好呀。<tdr-memory>{\"items\":{}}</tdr-memory>"_s, 0},
        {"root is a list", u"好呀。<tdr-memory>[]</tdr-memory>"_s, 0},
        {"trailing garbage", u"好呀。<tdr-memory>"_s + good + u"x</tdr-memory>"_s, 0},
        // One bad item spoils the whole block, good items included.
        {"kind missing",
         u"好呀。<tdr-memory>{\"items\":[{\"text\":\"已约周六\",\"quote\":\"约了周六\",\"kind\":\"fact\"},"
         u"{\"text\":\"周六\",\"quote\":\"周六\"}]}</tdr-memory>"_s,
         0},
        {"quote null", u"好呀。<tdr-memory>{\"items\":[{\"text\":\"已约周六\",\"quote\":null,\"kind\":\"fact\"}]}</tdr-memory>"_s,
         0},
        {"text a number", u"好呀。<tdr-memory>{\"items\":[{\"text\":7,\"quote\":\"周六\",\"kind\":\"fact\"}]}</tdr-memory>"_s, 0},
        {"item not an object", u"好呀。<tdr-memory>{\"items\":[\"已约周六\"]}</tdr-memory>"_s, 0},
    };
    for (const Case& c : cases) {
        const ReplyPresentation p = ReplyPresentation::parse(c.raw, question);
        EXPECT_EQ(p.memorySuggestions.size(), c.count) << c.why;
        // The block is hidden from the start of its tag on, suggestions or not.
        EXPECT_EQ(p.visibleText, u"好呀。"_s) << c.why;
    }
}

TEST(ReplyMemories, AtMostThreeAndDuplicatesAfterTheCut) {
    QJsonArray five;
    for (const QString& t : {u"一"_s, u"二"_s, u"三"_s, u"四"_s, u"五"_s}) five.append(item(t, u"周六"_s, u"fact"_s));
    QList<QString> texts;
    // The loop reads a data member of the returned temporary, which keeps the whole presentation
    // alive until the loop ends. A getter returning a reference would not do that before C++23.
    for (const RelationshipMemory& m : ReplyPresentation::parse(block(five), question).memorySuggestions) texts.append(m.text);
    EXPECT_EQ(texts, (QList<QString>{u"一"_s, u"二"_s, u"三"_s}));

    // The cut counts characters: 120 decomposed "é" are 240 code units.
    QString common;
    for (int i = 0; i < 120; ++i) common += u"e\u0301"_s;
    const ReplyPresentation cut = ReplyPresentation::parse(
        block({item(common + u"甲"_s, u"周六"_s, u"fact"_s), item(common + u"乙"_s, u"周六"_s, u"progress"_s)}), question);
    // The two texts differ only in character 121. Cut to 120 they are equal, so the second is
    // dropped as a repeat and the first one's kind stays. Comparing before the cut would let both
    // through.
    ASSERT_EQ(cut.memorySuggestions.size(), 1);
    EXPECT_EQ(cut.memorySuggestions[0].text, common);
    EXPECT_EQ(cut.memorySuggestions[0].kind, u"fact"_s);

    // Rejected or repeated items neither count towards the three nor shadow a later good one.
    QJsonArray mixed = {item(u"一"_s, u"没说过"_s, u"fact"_s),   item(u"一"_s, u"周六"_s, u"fact"_s),
                        item(u"一"_s, u"周六"_s, u"progress"_s), item(u"二"_s, u"周六"_s, u"fact"_s),
                        item(u"三"_s, u"周六"_s, u"fact"_s),     item(u"四"_s, u"周六"_s, u"fact"_s)};
    texts.clear();
    for (const RelationshipMemory& m : ReplyPresentation::parse(block(mixed), question).memorySuggestions) texts.append(m.text);
    // The first 一 fails on its quote, the second is kept and the third is a repeat despite its
    // other kind. 二 and 三 then fill the three places, and 四 comes too late.
    EXPECT_EQ(texts, (QList<QString>{u"一"_s, u"二"_s, u"三"_s}));
}

TEST(ReplyMemories, CandidatesAndSuggestionsComeTogether) {
    const QString raw =
        u"自然一点：好呀，周六见。\n\n选择建议：简单回应即可。\n"_s + block({item(u"周六有约"_s, u"约了周六"_s, u"progress"_s)});
    // The label makes the candidate although this question asks for no reply, and the line break
    // in front of the hidden block is trimmed from the commentary.
    const ReplyPresentation p = ReplyPresentation::parse(raw, question);
    EXPECT_EQ(p.candidates, (QList<ReplyCandidate>{{0, u"自然一点"_s, u"好呀，周六见。"_s}}));
    EXPECT_EQ(p.commentary, u"选择建议：简单回应即可。"_s);
    ASSERT_EQ(p.memorySuggestions.size(), 1);
    EXPECT_EQ(p.memorySuggestions[0].text, u"周六有约"_s);
}

}  // namespace
