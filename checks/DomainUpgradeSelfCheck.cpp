/*
 * Checks record decoding, reply parsing and prompt building on made-up values, without creating a
 * store. One stage decodes a conversation in an older shape, one splits model answers into
 * candidates, commentary and memory suggestions, and the last two check that the metadata block
 * stays out of exported and streamed text and that prompts are cut to size. The stages do not
 * depend on each other's results, and the first failure ends the run with a label naming the case.
 */
#include "checks/DomainUpgradeSelfCheck.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "records/ReplyPresentation.h"
#include "store/AppStore.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace DomainUpgradeSelfCheck {
namespace {

// Asks for one rewritten line and nothing else. With this question a bare sentence such as 好呀，周六见
// becomes a candidate, while a request to analyse leaves the same sentence as commentary.
const QString kRewriteQuestion = u"请把这条候选改得更自然一点，保留事实和原意，只给改好的一条：\n好的，周六见面。"_s;

void expect(bool condition, const QString& name) {
    if (!condition) throw CoachError(u"Domain upgrade: "_s + name);
}

QString memoryBlock() {
    QJsonArray items;
    // Just the first quote occurs in the question that parsing() supplies. The second was never
    // said there and the third is blank, so one suggestion of the three must remain.
    const char16_t* rows[][3] = {
        {u"已约周六见面", u"我们约了周六", u"progress"}, {u"无来源", u"并未说过的话", u"fact"}, {u"空引用", u" ", u"fact"}};
    // Keys in the order text, quote, kind: written by hand, since a JSON
    // object sorts its keys.
    QString json = u"{\"items\":["_s;
    for (int i = 0; i < 3; ++i) {
        if (i) json += u',';
        // The texts are inserted without escaping, so no row may contain a quotation mark or a
        // backslash.
        json += u"{\"text\":\""_s + QString::fromUtf16(rows[i][0]) + u"\",\"quote\":\""_s + QString::fromUtf16(rows[i][1]) +
                u"\",\"kind\":\""_s + QString::fromUtf16(rows[i][2]) + u"\"}"_s;
    }
    json += u"]}"_s;
    return u"<tdr-memory>"_s + json + u"</tdr-memory>"_s;
}

// The line break before the block belongs to the test: it must disappear together with the block,
// leaving 好呀。 alone.
QString replyWithMetadata() { return u"好呀。\n"_s + memoryBlock(); }

ChatMessage assistantMessage(const QString& text) {
    ChatMessage m;
    m.role = MessageRole::Assistant;
    m.text = text;
    return m;
}

QStringList candidateTexts(const ReplyPresentation& p) {
    QStringList texts;
    for (const ReplyCandidate& c : p.candidates) texts.append(c.text);
    return texts;
}

bool firstCandidateIs(const ReplyPresentation& p, const QString& text) {
    return !p.candidates.isEmpty() && p.candidates.first().text == text;
}

// Encodes a current conversation and takes out the keys an older record would lack, so the rest of
// the shape follows the encoder. Missing keys must decode to empty optionals and not to an error.
void legacyDecode() {
    Conversation c;
    // Without a style there would be no object to take the feedback key from.
    c.profile.replyStyle = ReplyStyle{};
    c.messages = {assistantMessage(u"虚构旧回复"_s)};
    QJsonObject o = json::toJson(c);
    o.remove(u"pendingMemories"_s);
    // toObject() and toArray() return copies. Each changed level has to be put back into its
    // parent, from the inside out, or the removed key would still be in the final text.
    QJsonObject profile = o.value(u"profile"_s).toObject();
    profile.remove(u"memories"_s);
    QJsonObject style = profile.value(u"replyStyle"_s).toObject();
    style.remove(u"feedback"_s);
    profile.insert(u"replyStyle"_s, style);
    o.insert(u"profile"_s, profile);
    QJsonArray messages = o.value(u"messages"_s).toArray();
    QJsonObject message = messages.at(0).toObject();
    message.remove(u"generationState"_s);
    messages.replace(0, message);
    o.insert(u"messages"_s, messages);
    const Conversation decoded = json::fromJson<Conversation>(json::parse(json::compact(o)));
    expect(!decoded.pendingMemories && !decoded.profile.memories &&
               (!decoded.profile.replyStyle || !decoded.profile.replyStyle->feedback) && !decoded.messages.isEmpty() &&
               !decoded.messages.first().generationState,
           u"legacy decode"_s);
}

// Each case pairs an answer with the question that led to it, because both decide whether a plain
// text counts as a reply to send or as commentary.
void parsing() {
    {
        const ReplyPresentation p = ReplyPresentation::parse(
            u"先给你三条。\n\n### 1. 自然一点\n“好呀，周六见。”\n\n### 2. 轻松一点\n“行呀，周六一起去。”\n\n### 3. 直接一点\n“那就定周六吧。”\n\n选择建议：你们已约好时间，第一条就够。"_s,
            u"虚构问题：帮我回一下"_s);
        // Headings and the quotation marks around each line must be gone from the candidates.
        expect(candidateTexts(p) == QStringList{u"好呀，周六见。"_s, u"行呀，周六一起去。"_s, u"那就定周六吧。"_s},
               u"candidate text"_s);
        QList<qint64> ids;
        for (const ReplyCandidate& c : p.candidates) ids.append(c.id);
        // Ids count up from 0 in order of appearance; the introduction and the closing advice both
        // go to the commentary.
        expect(ids == QList<qint64>{0, 1, 2} && p.commentary.contains(u"先给你三条"_s) && p.commentary.contains(u"选择建议"_s),
               u"stable ids and commentary"_s);
    }
    {
        // Number, label and text share one line here, and the closing paragraph has to reach the
        // commentary.
        const ReplyPresentation p = ReplyPresentation::parse(
            u"1. **温和一点**：我想先缓一缓。\n2. **简短一点**：晚点再聊。\n3. **明确一点**：今天先不聊了。\n\n这些表达都允许对方拒绝。"_s,
            u"帮我回复"_s);
        expect(p.candidates.size() == 3 && p.commentary.contains(u"允许对方拒绝"_s), u"inline labels"_s);
    }
    {
        // The quotation marks set the extent of the first candidate: it runs across the line break
        // to the closing mark, and the remark behind that mark is commentary. The next label,
        // 直接一点, opens the second candidate.
        const ReplyPresentation p = ReplyPresentation::parse(
            u"自然一点：“周六可以。\n不过我只能待到六点。”这句保留了时间边界。\n适合已经约好见面时使用。\n直接一点：周六见。"_s,
            u"帮我回复"_s);
        expect(candidateTexts(p) == QStringList{u"周六可以。\n不过我只能待到六点。"_s, u"周六见。"_s} &&
                   p.commentary.contains(u"这句保留了时间边界"_s) && p.commentary.contains(u"适合已经约好"_s),
               u"inline candidate continuation and closing quote"_s);
    }
    {
        // Without quotation marks the second line still belongs to the candidate, until the label
        // 选择建议 ends it.
        const ReplyPresentation p =
            ReplyPresentation::parse(u"自然一点：周六可以。\n不过我只能待到六点。\n选择建议：保留时间边界。"_s, u"帮我回复"_s);
        expect(firstCandidateIs(p, u"周六可以。\n不过我只能待到六点。"_s) && p.commentary.contains(u"选择建议"_s),
               u"unquoted candidate continuation"_s);
    }
    {
        // The question does not ask for wording, yet the heading that offers a reply yields a
        // candidate; the section under the next heading stays commentary.
        const ReplyPresentation p =
            ReplyPresentation::parse(u"## 可以这样回\n\n好，你先忙。\n\n## 先看事实\n\n目前信息不足。"_s, u"怎么办"_s);
        expect(firstCandidateIs(p, u"好，你先忙。"_s) && p.commentary.contains(u"目前信息不足"_s), u"single candidate"_s);
    }
    {
        const ReplyPresentation p =
            ReplyPresentation::parse(u"“好呀，周六见。”\n适合已经约好时间时使用。"_s, u"帮我回复，只要一句"_s);
        expect(firstCandidateIs(p, u"好呀，周六见。"_s) && p.commentary.contains(u"适合已经约好"_s),
               u"quoted single candidate"_s);
    }
    {
        const ReplyPresentation p = ReplyPresentation::parse(u"好呀，周六见"_s, kRewriteQuestion);
        expect(firstCandidateIs(p, u"好呀，周六见"_s) && p.commentary.isEmpty(), u"plain refined single candidate"_s);
    }
    // The 一 in 一起, the 七 in 七点 and the 7: in 7:30 look like list numbers but belong to the
    // sentence, so each text must come through whole.
    for (const QString& raw : {u"一起去吧。"_s, u"七点见。"_s, u"7:30见"_s}) {
        const ReplyPresentation p = ReplyPresentation::parse(raw, kRewriteQuestion);
        expect(firstCandidateIs(p, raw) && p.commentary.isEmpty(), u"plain reply numeral and time must survive"_s);
    }
    // The counterpart: a number followed by a full stop, 、 or a full-width colon marks a list
    // item. Even with the rewrite question such a text yields no candidate, and it keeps its
    // number in the commentary.
    for (const QString& raw : {u"1. 先确认安排。"_s, u"一、先看事实。"_s, u"1：先确认安排。"_s}) {
        const ReplyPresentation p = ReplyPresentation::parse(raw, kRewriteQuestion);
        expect(p.candidates.isEmpty() && p.commentary == raw, u"numbered analysis must not become a plain reply"_s);
    }
    expect(ReplyPresentation::parse(u"好呀，周六见"_s, u"帮我回复，只要一句"_s).candidates.size() == 1,
           u"explicit plain single reply"_s);
    // Either side can rule a candidate out. The first pair has the rewrite question but an
    // analytical answer, the second has both on the side of analysis, and the third has a sendable
    // line but a question that asks to analyse it.
    const std::pair<QString, QString> analyses[] = {
        {u"对方尚未确定时间，建议先确认安排。"_s, kRewriteQuestion},
        {u"目前信息不足，不能确定对方的想法。"_s, u"帮我分析，只要一句"_s},
        {u"好呀，周六见"_s, u"帮我分析这句话"_s},
    };
    for (const auto& [raw, question] : analyses) {
        const ReplyPresentation p = ReplyPresentation::parse(raw, question);
        expect(p.candidates.isEmpty() && p.commentary == raw, u"plain analysis must remain commentary"_s);
    }
    // The introduction announces two replies, which makes the numbered lines candidates.
    expect(ReplyPresentation::parse(u"以下两条回复供参考：\n1. 好呀，周六见。\n2. 行，那就周六。"_s, u"帮我回复"_s)
                   .candidates.size() == 2,
           u"numbered replies"_s);
    // These numbered lines are steps of advice and must not be offered as replies, although the
    // question asks how to reply.
    expect(ReplyPresentation::parse(u"1. 先看事实\n对方没有确定时间。\n2. 再看行动\n不要连续追问。"_s, u"我应该怎么回复"_s)
               .candidates.isEmpty(),
           u"ordinary analysis must not split"_s);
    {
        // The id passed to parse must come back on the suggestion, linking it to the message the
        // quote was taken from.
        const QUuid source = QUuid::createUuid();
        const ReplyPresentation p = ReplyPresentation::parse(replyWithMetadata(), u"虚构场景：我们约了周六。"_s, source);
        expect(p.visibleText == u"好呀。"_s && p.memorySuggestions.size() == 1 &&
                   p.memorySuggestions.first().sourceMessageID == source &&
                   p.memorySuggestions.first().sourceQuote == u"我们约了周六"_s,
               u"memory quote validation"_s);
    }
}

void exportAndStreaming() {
    Conversation c;
    c.messages = {assistantMessage(replyWithMetadata())};
    expect(!markdown(c).contains(u"<tdr-memory>"_s), u"export hides metadata"_s);

    const QString block = memoryBlock();
    const qsizetype length = text::length(block);
    // Tries every cut of the block, from its first character to the whole. Even a lone < or half a
    // tag at the end of a stream must stay hidden, as must the line break before it.
    for (qsizetype n = 1; n <= length; ++n)
        expect(ReplyPresentation::visiblePartial(u"好呀。\n"_s + text::prefix(block, n)) == u"好呀。"_s,
               u"streaming metadata prefix "_s + QString::number(n));

    // The tag is opened but its JSON is broken and never closed. The readable part must survive,
    // and the rest is dropped without a suggestion or an error.
    const ReplyPresentation broken = ReplyPresentation::parse(u"可读回答\n<tdr-memory>{broken"_s, u"虚构"_s);
    expect(broken.visibleText == u"可读回答"_s && broken.memorySuggestions.isEmpty(), u"malformed metadata"_s);
}

void promptLimits() {
    RelationshipProfile profile;
    RelationshipMemory fact;
    fact.text = u"虚构确认事实"_s;
    fact.kind = u"fact"_s;
    profile.memories = QList<RelationshipMemory>{fact};
    const QString profilePrompt = profile.prompt();

    ReplyStyle style;
    ReplyFeedback liked;
    liked.text = u"虚构喜欢的短句"_s;
    liked.liked = true;
    ReplyFeedback disliked;
    disliked.text = u"虚构不喜欢的措辞"_s;
    disliked.liked = false;
    style.feedback = QList<ReplyFeedback>{liked, disliked};
    const QString stylePrompt = style.prompt();
    // Liked and disliked wording must both appear, along with the note that they are not facts
    // about the relationship; confirmed memories carry the note that they can be corrected.
    expect(profilePrompt.contains(u"虚构确认事实"_s) && profilePrompt.contains(u"可纠正"_s) &&
               stylePrompt.contains(u"虚构喜欢的短句"_s) && stylePrompt.contains(u"虚构不喜欢的措辞"_s) &&
               stylePrompt.contains(u"不是关系事实"_s),
           u"memory and feedback injection"_s);

    QList<RelationshipMemory> memories;
    // Indices 0 to 50 make 51 memories. The first in the list must drop out and the last must
    // stay, which fixes the end that is cut.
    for (int j = 0; j <= 50; ++j) {
        RelationshipMemory m;
        m.text = u"MEMORY_%1_"_s.arg(j) + u"甲"_s.repeated(130);
        m.kind = u"fact"_s;
        memories.append(m);
    }
    profile.memories = memories;
    const QString limited = profile.prompt();
    // Uncut, an entry would contain a run of 130 甲, so the absence of a run of 121 shows that
    // single texts are shortened too.
    expect(!limited.contains(u"MEMORY_0_"_s) && limited.contains(u"MEMORY_50_"_s) && !limited.contains(u"甲"_s.repeated(121)),
           u"memory limits"_s);

    ReplyStyle many;
    QList<ReplyFeedback> feedback;
    for (int j = 0; j <= 20; ++j) {
        ReplyFeedback f;
        f.text = u"FEEDBACK_%1_"_s.arg(j) + u"乙"_s.repeated(310);
        f.liked = true;
        // Dates rise by one second per entry, so entry 20 is the newest and entry 0 the oldest, in
        // agreement with the list order.
        f.date = Instant::fromDateTime(QDateTime::fromSecsSinceEpoch(j, Qt::UTC));
        feedback.append(f);
    }
    many.feedback = feedback;
    const QString newest = many.prompt();
    // Of 21 entries the oldest must be missing and the newest present. A run of 301 乙 would mean
    // that a text of 310 had not been shortened enough.
    expect(!newest.contains(u"FEEDBACK_0_"_s) && newest.contains(u"FEEDBACK_20_"_s) && !newest.contains(u"乙"_s.repeated(301)),
           u"feedback limits"_s);
}

}  // namespace

void run() {
    legacyDecode();
    parsing();
    exportAndStreaming();
    promptLimits();
}

}  // namespace DomainUpgradeSelfCheck
