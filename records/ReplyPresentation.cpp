#include "records/ReplyPresentation.h"

#include "base/TextRules.h"
#include "records/TextLimits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <bitset>
#include <vector>

using namespace Qt::Literals::StringLiterals;

QString ReplyPresentation::visiblePartial(const QString& raw) {
    static const QString tag = u"<tdr-memory"_s;  // 11 characters, all ASCII
    // Its '<' equals no other character even case-blind, so matching it
    // exactly finds what a case-blind search of the long answer found.
    const qsizetype at = text::indexOfMarker(raw, tag, Qt::CaseInsensitive);
    if (at >= 0) return text::trimmed(QStringView(raw).left(at));
    QString t = text::trimmed(raw);
    // Case-insensitive over ASCII is enough: the tag is ASCII, and a lower-cased
    // non-ASCII character never equals one of its letters.
    for (qsizetype n = 10; n >= 1; --n) {
        if (t.size() >= n && QStringView(t).right(n).compare(QStringView(tag).left(n), Qt::CaseInsensitive) == 0)
            return text::trimmed(QStringView(t).left(t.size() - n));
    }
    return t;
}

namespace {

// Every table below is searched first to last; where one entry is the start
// of another, the longer one stands first so that it wins.
const QString replyRequestWords[] = {u"回复"_s, u"怎么回"_s, u"如何回"_s, u"帮我回"_s, u"这样回"_s};

const QString candidateLabels[] = {
    u"自然一点"_s,   u"轻松一点"_s, u"直接一点"_s, u"温和一点"_s, u"简短一点"_s,   u"明确一点"_s, u"可以这样回复"_s,
    u"可以这样回"_s, u"建议回复"_s, u"回复建议"_s, u"拟回复"_s,   u"可直接发送"_s, u"回复"_s,
};

struct QuotePair {
    QString opener;
    QString closer;
};
const QuotePair quotePairs[] = {
    {u"\u201C"_s, u"\u201D"_s},
    {u"\""_s, u"\""_s},
    {u"\u300C"_s, u"\u300D"_s},
    {u"\u300E"_s, u"\u300F"_s},
};

const QString commentaryPrefixes[] = {
    u"选择建议"_s, u"建议选"_s, u"我建议"_s, u"推荐选"_s,   u"说明："_s, u"说明:"_s,  u"理由："_s,   u"理由:"_s,
    u"注意："_s,   u"注意:"_s,  u"为什么"_s, u"这条适合"_s, u"这几条"_s, u"这三条"_s, u"这些表达"_s,
};

const QString memoryKinds[] = {u"fact"_s, u"progress"_s, u"correction"_s};

const QString singleReplyLabel = u"可直接发送"_s;
const QString rewriteQuestionPrefix = u"请把这条候选"_s;
constexpr qsizetype maxSuggestions = 3;
constexpr qsizetype singleReplyLimit = 300;

enum class Pattern { Intro, SingleRequest, AnalysisLike, Numbered, Heading, Bullet, QuoteMarksMultiline, QuoteMark };

// Compiled once per thread: a Regex may only be used from one thread, and
// these functions may run on any.
const text::Regex& pattern(Pattern which) {
    static const QString sources[] = {
        u"(?:以下|下面|给你|提供|参考).{0,12}(?:回复|回法|候选)|(?:回复|回法|候选).{0,8}(?:供参考|任选|选择)"_s,
        u"[只仅](?:要|给|需).{0,8}一(?:条|句)"_s,
        u"^(?:[#>*`]|[-+]\\s+|[（(]?[0-9一二三四五六七八九十]+(?:[）).、]|[：:](?![0-9]))|(?:分析|判断|建议|说明|结论|理由)[：:]|"
        u"(?:目前)?(?:信息不足|证据不足|无法确定|不能确定)|建议(?:你|先)|对方(?:尚未|还未|没有)|这(?:说明|意味着))"_s,
        u"^(?:[（(]?([0-9一二三四五六七八九十]+)[）).、：:]\\s*|([0-9]+)\\s*$)(.*)$"_s,
        u"^#{1,6}\\s*"_s,
        u"^[-*•]\\s+"_s,
        u"(?m)^>\\s*"_s,
        u"^>\\s*"_s,
    };
    thread_local const std::vector<text::Regex> compiled = [] {
        std::vector<text::Regex> out;
        for (const QString& s : sources) out.emplace_back(s);
        return out;
    }();
    return compiled[size_t(which)];
}

// Whether the answer introduces replies (the Intro pattern matches in it).
// Every match holds 回复, 回法 or 候选, begins at most 26 code units before
// it and ends at most 21 after its start: the pattern, which has no anchors
// or look-arounds, is searched only in the stretches around these words, so
// a long answer is not stepped through by the matcher. A match begins and
// ends with one of its words, never in a surrogate pair a stretch cuts.
bool introducesReplies(QStringView v) {
    constexpr qsizetype before = 26, after = 21;
    const auto found = [&v](qsizetype from, qsizetype to) { return pattern(Pattern::Intro).search(v.sliced(from, to - from)); };
    qsizetype from = -1, to = -1;  // the stretch being gathered
    for (qsizetype i = 0; i + 1 < v.size(); ++i) {
        const char16_t c = v[i].unicode(), next = v[i + 1].unicode();
        if (!((c == u'回' && (next == u'复' || next == u'法')) || (c == u'候' && next == u'选'))) continue;
        const qsizetype lo = std::max<qsizetype>(0, i - before), hi = std::min(v.size(), i + after);
        if (from >= 0 && lo <= to) {
            to = hi;
            continue;
        }
        if (from >= 0 && found(from, to)) return true;
        from = lo;
        to = hi;
    }
    return from >= 0 && found(from, to);
}

// The texts of groups 1, 2, … of the first match ("" where a group took no
// part); none without a match or when the pattern does not compile.
std::optional<QList<QString>> captures(const text::Regex& re, QStringView s) {
    if (!re.isValid()) return std::nullopt;
    auto m = re.firstMatch(s);
    if (!m) return std::nullopt;
    return m->groups;
}

// What follows the prefix when the text begins with it (whole characters,
// equivalent spellings alike); the rest keeps the text's own spelling.
std::optional<QString> restAfter(QStringView s, QStringView prefix) {
    if (!text::startsWith(s, prefix)) return std::nullopt;
    if (s.startsWith(prefix)) return s.mid(prefix.size()).toString();
    const QList<qsizetype> bounds = text::graphemeBoundaries(s);
    for (qsizetype b : bounds)
        if (text::equal(s.left(b), prefix)) return s.mid(b).toString();
    return text::nfc(s).mid(text::nfc(prefix).size());
}

bool startsWithAny(QStringView s, const auto& prefixes) {
    for (const QString& p : prefixes)
        if (text::startsWith(s, p)) return true;
    return false;
}

bool startsQuotation(QStringView s) {
    for (const QuotePair& q : quotePairs)
        if (text::startsWith(s, q.opener)) return true;
    return false;
}

struct Quotation {
    QString text;
    QString remainder;
};

// Splits a quoted reply from what follows its closing mark; a text whose
// quotation never closes comes back whole.
Quotation separateQuotation(QStringView s) {
    for (const QuotePair& q : quotePairs) {
        auto inner = restAfter(s, q.opener);
        if (!inner) continue;
        qsizetype close = inner->indexOf(q.closer);
        if (close < 0) continue;
        return {text::trimmed(QStringView(*inner).left(close)), text::trimmed(QStringView(*inner).mid(close + q.closer.size()))};
    }
    return {text::trimmed(s), QString()};
}

bool isCommentary(QStringView line) { return startsWithAny(line, commentaryPrefixes); }

struct Header {
    QString label;
    QString body;
};

// Marks stripped from both ends of the text after a label.
bool isLabelSeparator(QChar c) { return c == u':' || c == u'\uFF1A' || c == u'\u2014' || c == u' '; }

std::optional<Header> candidateHeader(QStringView line, bool allowNumbered, bool allowQuotedNumbered) {
    QString l = text::trimmed(line);
    l = pattern(Pattern::Heading).replaceFirst(l, {});
    l.remove(u"**"_s);
    l.remove(u"__"_s);
    l = pattern(Pattern::Bullet).replaceFirst(l, {});

    std::optional<QString> number;
    if (auto groups = captures(pattern(Pattern::Numbered), l)) {
        l = text::trimmed(groups->value(2));
        number = groups->value(0).isEmpty() ? groups->value(1) : groups->value(0);
    }

    for (const QString& label : candidateLabels) {
        auto rest = restAfter(l, label);
        if (!rest) continue;
        const QString head = text::trimmed(*rest);
        if (!head.isEmpty() && head[0] != u':' && head[0] != u'\uFF1A' && head[0] != u'\u2014') continue;
        // Stripped from the trimmed rest: white space that is not an ASCII
        // space (a tab, U+3000) before the colon must not keep the colon.
        QStringView body(head);
        while (!body.isEmpty() && isLabelSeparator(body.front())) body = body.mid(1);
        while (!body.isEmpty() && isLabelSeparator(body.back())) body.chop(1);
        return Header{label, text::trimmed(body)};
    }

    if (number && (allowNumbered || (allowQuotedNumbered && startsQuotation(l)))) return Header{u"候选 "_s + *number, l};
    return std::nullopt;
}

// The collected lines of a candidate joined with "\n" and stripped of their
// quoting marks ("(?m)^>\s*"), kept up to date line by line together with
// whether it opens a quotation and whether that has closed. Rebuilding and
// rescanning the whole text for every line made a long unclosed quotation
// cost quadratic time.
class QuotationState {
public:
    // `line` is trimmed and holds no line break.
    void append(const QString& line) {
        // A mark with nothing after it lets "\s*" run on through the line
        // breaks up to the next non-empty line, which keeps its own mark check.
        if (m_lines++ > 0 && !m_swallowing) m_text.append(u'\n');
        const bool marked = line.startsWith(u'>');
        const QString rest = marked ? pattern(Pattern::QuoteMark).replaceFirst(line, {}) : line;
        m_text.append(rest);
        if (marked)
            m_swallowing = rest.isEmpty();
        else if (!line.isEmpty())
            m_swallowing = false;
        update();
    }

    bool isOpen() const { return m_opens.any() && !m_closed; }
    bool isClosed() const { return m_closed; }

private:
    void update() {
        if (m_text.isEmpty() || m_closed) return;
        if (!m_startKnown) {
            // Normalisation and grapheme breaks never cross a line feed, so
            // the first line alone decides which opener the text begins with.
            const qsizetype nl = m_text.indexOf(u'\n');
            const QStringView head = nl < 0 ? QStringView(m_text) : QStringView(m_text).left(nl + 1);
            for (size_t p = 0; p < std::size(quotePairs); ++p) m_opens[p] = text::startsWith(head, quotePairs[p].opener);
            m_startKnown = nl >= 0;
        }
        for (size_t p = 0; p < std::size(quotePairs); ++p) {
            if (!m_opens[p]) continue;
            const qsizetype from = std::max(quotePairs[p].opener.size(), m_scanned);
            if (m_text.indexOf(quotePairs[p].closer, from) >= 0) m_closed = true;
        }
        // Closers are single code units, so no match can straddle the old end.
        m_scanned = m_text.size();
    }

    QString m_text;
    qsizetype m_lines = 0;
    qsizetype m_scanned = 0;
    bool m_swallowing = false;
    bool m_startKnown = false;
    bool m_closed = false;
    std::bitset<std::size(quotePairs)> m_opens;
};

QList<QString> splitLines(QStringView s) {
    QList<QString> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (!text::isNewline(s[i].unicode())) continue;
        lines.append(s.mid(start, i - start).toString());
        start = i + 1;
    }
    lines.append(s.mid(start).toString());
    return lines;
}

QStringView firstLine(QStringView s) {
    for (qsizetype i = 0; i < s.size(); ++i)
        if (text::isNewline(s[i].unicode())) return s.left(i);
    return s;
}

// The strict form of the block's JSON: any missing key or wrong type anywhere
// makes the whole block unreadable.
struct EnvelopeItem {
    QString text;
    QString quote;
    QString kind;
};

std::optional<QList<EnvelopeItem>> decodeEnvelope(QStringView json) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonValue items = doc.object().value(u"items"_s);
    if (!items.isArray()) return std::nullopt;
    QList<EnvelopeItem> out;
    for (const QJsonValue& v : items.toArray()) {
        if (!v.isObject()) return std::nullopt;
        const QJsonObject o = v.toObject();
        const QJsonValue t = o.value(u"text"_s), q = o.value(u"quote"_s), k = o.value(u"kind"_s);
        if (!t.isString() || !q.isString() || !k.isString()) return std::nullopt;
        out.append({t.toString(), q.toString(), k.toString()});
    }
    return out;
}

QList<RelationshipMemory> memories(const QString& raw, const QString& sourceQuestion,
                                   const std::optional<QUuid>& sourceMessageID) {
    static const QString open = u"<tdr-memory>"_s, close = u"</tdr-memory>"_s;
    const qsizetype openAt = raw.indexOf(open);
    if (openAt < 0) return {};
    const qsizetype bodyAt = openAt + open.size();
    const qsizetype closeAt = raw.indexOf(close, bodyAt);
    if (closeAt < 0) return {};
    if (!text::isBlank(QStringView(raw).mid(closeAt + close.size()))) return {};
    const auto items = decodeEnvelope(QStringView(raw).mid(bodyAt, closeAt - bodyAt));
    if (!items) return {};

    QList<RelationshipMemory> kept;
    for (const EnvelopeItem& item : *items) {
        const QString memoryText = text::prefix(text::trimmed(item.text), limits::memoryText);
        const QString quote = text::trimmed(item.quote);
        if (memoryText.isEmpty() || quote.isEmpty() || !text::contains(sourceQuestion, quote)) continue;
        if (std::find(std::begin(memoryKinds), std::end(memoryKinds), item.kind) == std::end(memoryKinds)) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const RelationshipMemory& m) { return text::equal(m.text, memoryText); }))
            continue;
        RelationshipMemory m;
        m.text = memoryText;
        m.kind = item.kind;
        m.sourceMessageID = sourceMessageID;
        m.sourceQuote = quote;
        kept.append(m);
    }
    if (kept.size() > maxSuggestions) kept.resize(maxSuggestions);
    return kept;
}

bool asksForReplies(const QString& question) {
    for (const QString& w : replyRequestWords)
        if (text::contains(question, w)) return true;
    return text::startsWith(firstLine(question), rewriteQuestionPrefix);
}

}  // namespace

ReplyPresentation ReplyPresentation::parse(const QString& raw, const QString& sourceQuestion,
                                           const std::optional<QUuid>& sourceMessageID) {
    ReplyPresentation out;
    const QString v = visiblePartial(raw);
    const QList<QString> lines = splitLines(v);
    const QStringView q1 = firstLine(sourceQuestion);

    const bool asksReplies = asksForReplies(sourceQuestion);
    // Looked for only where it can matter.
    const bool allowNumbered = asksReplies && introducesReplies(v);
    const bool allowQuotedNumbered = asksReplies;

    QList<QString> commentary;
    QList<ReplyCandidate> candidates;
    const qsizetype end = lines.size();
    qsizetype i = 0;
    while (i < end) {
        const auto header = candidateHeader(lines[i], allowNumbered, allowQuotedNumbered);
        if (!header) {
            commentary.append(lines[i]);
            ++i;
            continue;
        }
        const qsizetype h = i;
        QList<QString> collected;
        QuotationState quotation;
        if (!header->body.isEmpty()) {
            collected.append(header->body);
            quotation.append(header->body);
        }
        qsizetype j = h + 1;
        if (collected.isEmpty())
            while (j < end && text::isBlank(lines[j])) ++j;

        while (j < end) {
            // A quotation that opened and has not closed yet carries the
            // candidate over blank lines and commentary-like lines; once its
            // closing mark has arrived the candidate ends.
            const bool quotationOpen = quotation.isOpen();
            if (quotation.isClosed()) break;
            const QString line = text::trimmed(lines[j]);
            if (text::startsWith(line, u"#") || candidateHeader(line, allowNumbered, allowQuotedNumbered)) break;
            if (!quotationOpen && (line.isEmpty() || isCommentary(line))) break;
            collected.append(line);
            quotation.append(line);
            ++j;
        }

        for (QString& c : collected) c = pattern(Pattern::QuoteMark).replaceFirst(c, {});
        const QString c = collected.join(u'\n');
        if (!c.isEmpty()) {
            const Quotation quotation = separateQuotation(c);
            candidates.append({qint64(candidates.size()), header->label, quotation.text});
            if (!quotation.remainder.isEmpty()) commentary.append(quotation.remainder);
        } else {
            for (qsizetype k = h; k < j; ++k) commentary.append(lines[k]);
        }
        i = j;
    }

    if (candidates.isEmpty() && asksReplies && startsQuotation(v)) {
        const Quotation quotation = separateQuotation(v);
        if (!quotation.text.isEmpty() && !text::equal(quotation.text, v)) {
            candidates = {{0, singleReplyLabel, quotation.text}};
            commentary = {quotation.remainder};
        }
    }

    if (candidates.isEmpty() && asksReplies && pattern(Pattern::SingleRequest).search(q1)) {
        const bool looksLikeOneReply = !v.isEmpty() && text::length(v) <= singleReplyLimit && !v.contains(u'\n') &&
                                       !pattern(Pattern::AnalysisLike).search(v) && !isCommentary(v) && !startsQuotation(v);
        if (looksLikeOneReply) {
            candidates = {{0, singleReplyLabel, v}};
            commentary.clear();
        }
    }

    out.visibleText = v;
    out.candidates = candidates;
    out.commentary = candidates.isEmpty() ? v : text::trimmed(commentary.join(u'\n'));
    out.memorySuggestions = memories(raw, sourceQuestion, sourceMessageID);
    return out;
}
