/*
 * Turns a stored chat body, plain text or an XML envelope, into readable text. clean undoes HTML
 * escaping, strips a sender prefix and decides by pattern whether the rest is an envelope;
 * parseEnvelope then builds a tree and readable picks what to show. Field texts go through field,
 * which calls clean again one level deeper, so quoted envelopes are handled by the same path.
 * Depth, input size, nesting and element count bound that work. Plain text comes back nearly as it
 * was, while an envelope that cannot be read becomes a fixed placeholder.
 */
#include "archive/WechatBody.h"

#include "base/TextRules.h"

#include <QUrl>
#include <QXmlStreamReader>

using namespace Qt::Literals::StringLiterals;

namespace WechatBody {
namespace {

// A bound on each pattern search (in ICU steps), so a hostile body cannot
// stall the archive; a search that runs out counts as no match.
constexpr int patternTimeLimit = 250;

// Compiled once per thread: text::Regex may be used from one thread only.
struct Patterns {
    explicit Patterns(int limit) : timeLimit(limit) {}
    int timeLimit;
    // The line break after the colon is optional here because the identifier is distinctive.
    // otherSender accepts almost any word, so it demands one: "note: hello" on one line is no
    // sender.
    text::Regex senderId{uR"(\A(?:wxid(?:_[A-Za-z0-9_-]+)?|gh_[A-Za-z0-9_-]+):[ \t]*(?:\r?\n)?)", timeLimit};
    text::Regex otherSender{uR"(\A[A-Za-z0-9_@.-]+:[ \t]*\r?\n)", timeLimit};
    // The look-ahead after the name ends the tag there, so "<image>" is not taken for "<img>".
    text::Regex envelopeStart{
        uR"((?is)\A(?:<\?xml\b[^>]*\?>\s*)?(?:<!DOCTYPE\s+[\s\S]*?\]>\s*|<!DOCTYPE[^>]*>\s*)?<(?:(?:msg|appmsg|sysmsg|img|voicemsg|videomsg|voipmsg|emoji|location))(?=[\s/>]|$))",
        patternTimeLimit};
    // Message XML is told from ordinary markup by its attributes: "<img src=" alone does not
    // match, "<img aeskey=" does.
    text::Regex strongMarkers{
        uR"((?is)<(?:appmsg|sysmsg|voicemsg|videomsg|VoIPBubbleMsg|gameext)(?=[\s/>]|$)|<(?:img|emoji)\b[^>]*\b(?:aeskey|cdnthumburl|cdnmidimgurl|cdnbigimgurl|cdnurl|androidmd5|productid|emoticonmd5|fromusername|tousername)\s*=|<location\b(?=[^>]*\bx\s*=)(?=[^>]*\by\s*=)(?=[^>]*\b(?:label|poiname)\s*=)|<msg\b(?=[^>]*\busername\s*=)(?=[^>]*\bnickname\s*=)(?=[^>]*\b(?:brandFlags|regionCode|scene)\s*=))",
        patternTimeLimit};
    text::Regex bareIdentifier{uR"((?i)^(?:(?:wxid_|gh_)[\w-]+|[a-f0-9]{24,}|\S+@(?:chatroom|openim))$)", timeLimit};
    text::Regex recordList{uR"((?is)\A(?:<\?xml\b[^>]*\?>\s*)?<(?:recordinfo|recorditem|datalist|dataitem)\b)", timeLimit};
    text::Regex hexRun{u"[a-fA-F0-9]{24,}", timeLimit};
    // Matches anywhere in a parameter name, so "access_token" and "md5sum" both count.
    text::Regex secretName{u"(?i)(aes|key|token|auth|signature|ticket|uin|wxid|password|secret|hash|md5)", timeLimit};
};

// Zero means no override; PatternTimeLimit sets and restores it for its own thread.
thread_local int overriddenTimeLimit = 0;

const Patterns& patterns() {
    thread_local const Patterns standard(patternTimeLimit);
    if (overriddenTimeLimit == 0) return standard;
    thread_local std::unique_ptr<Patterns> overridden;
    // Compiled again only when the limit changes. That destroys the earlier set, so a reference to
    // it must not be kept across a change.
    if (!overridden || overridden->timeLimit != overriddenTimeLimit) overridden = std::make_unique<Patterns>(overriddenTimeLimit);
    return *overridden;
}

const QString unreadableMessage = u"[微信消息，暂无可读正文]"_s;
const QString emptySystemNotice = u"[系统消息，暂无可读正文]"_s;

// The chat service's own media hosts; links there only lead to expiring media.
const QStringList mediaDomains = {u"qpic.cn"_s, u"qlogo.cn"_s, u"wxapp.tc.qq.com"_s, u"weixin.qq.com"_s};
// This host lies below weixin.qq.com, so readableURL has to exempt it before the media list is
// applied.
const QString publicArticleHost = u"mp.weixin.qq.com"_s;

qsizetype utf8Size(QStringView s) {
    qsizetype n = 0;
    for (QChar c : s) {
        char16_t u = c.unicode();
        // Counts the bytes without encoding. Each half of a surrogate pair adds 2, which makes the
        // pair's 4; "é" counts 2 and "中" 3.
        n += u < 0x80 ? 1 : u < 0x800 ? 2 : QChar::isSurrogate(u) ? 2 : 3;
    }
    return n;
}

bool startsWithEscapedTag(QStringView s) {
    // The forms of "<" after one, two and three escapings, matching the three passes in clean.
    return s.startsWith(u"&lt;") || s.startsWith(u"&amp;lt;") || s.startsWith(u"&amp;amp;lt;");
}

// The first character that trimming keeps (0 when none).
char32_t firstVisible(QStringView s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        char32_t c = s[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < s.size()) c = QChar::surrogateToUcs4(s[i], s[i + 1]);
        if (!text::isWhiteSpace(c)) return c;
        if (c > 0xFFFF) ++i;
    }
    return 0;
}

bool mayStartSenderLine(QStringView s) {
    if (s.isEmpty()) return false;
    const char16_t c = s[0].unicode();
    // The same characters as the class in otherSender. The two must change together, or a sender
    // line is turned away before the pattern sees it.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'@' ||
           c == u'.' || c == u'-';
}

// A missing element reads as empty text, which field keeps empty and joined drops, so readable
// need not test for each child.
QString textOf(const Element* e) { return e ? e->text : QString(); }

}  // namespace

// Looks at direct children and returns the first match. Parsed names are lower case, so the name
// asked for must be too.
const Element* Element::child(const QString& n) const {
    for (const auto& c : children)
        if (c->name == n) return c.get();
    return nullptr;
}

const Element* Element::descendant(const QString& n) const {
    // A direct child wins over a deeper element even when the deeper one comes first in the
    // document; below that, the search goes branch by branch.
    if (const Element* c = child(n)) return c;
    for (const auto& c : children)
        if (const Element* d = c->descendant(n)) return d;
    return nullptr;
}

std::unique_ptr<Element> parseEnvelope(const QString& xml) {
    // The QString form pins the decoding to UTF-16/UTF-8, whatever an XML
    // declaration inside claims.
    QXmlStreamReader reader(xml);
    // With namespace processing off, an undeclared prefix is no error and stays part of the name.
    reader.setNamespaceProcessing(false);
    std::unique_ptr<Element> root;
    std::vector<Element*> stack;
    int count = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
            case QXmlStreamReader::StartElement: {
                ++count;
                // Checked before the element is built; the stack size is the number of elements
                // still open.
                if (stack.size() >= size_t(maxNesting) || count > maxElements) return nullptr;
                auto element = std::make_unique<Element>();
                // Element names are lowered but attribute names keep their case, which is why
                // isWechatElement asks for "brandFlags" in mixed case.
                element->name = reader.qualifiedName().toString().toLower();
                for (const QXmlStreamAttribute& a : reader.attributes())
                    element->attributes.insert(a.qualifiedName().toString(), a.value().toString());
                // The element lives on the heap, so this pointer stays valid when ownership moves
                // into the tree and when the children vector grows.
                Element* raw = element.get();
                if (stack.empty()) {
                    if (root) return nullptr;
                    root = std::move(element);
                } else {
                    stack.back()->children.push_back(std::move(element));
                }
                stack.push_back(raw);
                break;
            }
            case QXmlStreamReader::EndElement:
                if (!stack.empty()) stack.pop_back();
                break;
            case QXmlStreamReader::Characters:
                // Adds up an element's own text, CDATA included, around its children; the
                // children's text stays with them.
                if (!stack.empty()) stack.back()->text += reader.text();
                break;
            // No document types and no entities beyond the predefined ones.
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                return nullptr;
            default:
                break;
        }
    }
    // An error at the very end also discards the tree, so a cut-off envelope is not shown in part.
    if (reader.hasError() || !root) return nullptr;
    return root;
}

// The previous value is kept so that nested limits unwind in order.
PatternTimeLimit::PatternTimeLimit(int steps) : m_previous(overriddenTimeLimit) { overriddenTimeLimit = steps; }
PatternTimeLimit::~PatternTimeLimit() { overriddenTimeLimit = m_previous; }

QString clean(const QString& text, int depth) {
    const Patterns& p = patterns();

    // Bodies stored HTML-escaped one to three times over.
    if (depth <= maxDepth && firstVisible(text) == u'&' && utf8Size(text) <= maxInputBytes) {
        QString s = text::trimmed(text);
        bool unescaped = false;
        // Each pass takes off one layer by parsing: "&amp;lt;msg/&amp;gt;" becomes "&lt;msg/&gt;",
        // then "<msg/>", where the loop stops.
        for (int pass = 0; pass < 3 && startsWithEscapedTag(s); ++pass) {
            auto wrapper = parseEnvelope(u"<text>"_s + s + u"</text>"_s);
            // Real child elements mean that the text mixes escaped and plain tags, so the layer is
            // left on.
            if (!wrapper || !wrapper->children.empty()) break;
            s = wrapper->text;
            unescaped = true;
        }
        if (unescaped) {
            QString r = clean(s, depth + 1);
            // The unescaped form is used only if cleaning changed it. For "&lt;b&gt;" cleaning
            // "<b>" changes nothing, so the text goes on and is returned still escaped.
            if (!text::equal(r, s)) return r;
        }
    }

    // The anchored patterns cannot match unless the text starts the right way;
    // checking that first spares plain bodies every regex.
    const QString m = text.startsWith(u"wxid") || text.startsWith(u"gh_") ? p.senderId.replaceFirst(text, QString()) : text;
    // A sender match is never empty, so a changed length shows that one was removed.
    const bool prefixed = m.size() != text.size();
    const QString t = text::trimmed(m);

    if (!prefixed && depth <= maxDepth && mayStartSenderLine(text)) {
        if (auto line = p.otherSender.firstMatch(text); line && line->start == 0) {
            const QString rest = text.mid(line->end);
            // The sender line goes only when an envelope follows; "note:" above ordinary text
            // stays.
            if (p.envelopeStart.search(text::trimmed(rest))) {
                QString r = clean(rest, depth + 1);
                // If cleaning left the rest unchanged, the sender line is kept with it.
                if (!text::equal(r, rest)) return r;
            } else if (p.envelopeStart.timedOut()) {
                return unreadableMessage;
            }
        }
    }

    // A search that ran out of time has not shown the body to be plain text:
    // it may be an envelope full of identifiers, so it is never kept as it is.
    if (!t.startsWith(u'<')) return m;
    if (!p.envelopeStart.search(t)) return p.envelopeStart.timedOut() ? unreadableMessage : m;
    // A wxid or gh_ prefix is evidence enough of a service message. Without one, the text must
    // also carry a strong marker, or it may be markup somebody typed. Returning m rather than t
    // keeps the outer white space.
    if (!prefixed && !p.strongMarkers.search(t)) return p.strongMarkers.timedOut() ? unreadableMessage : m;
    if (depth > maxDepth || utf8Size(t) > maxInputBytes) return unreadableMessage;
    // Applies wherever the words occur, even in character data, before the parser sees them.
    if (t.contains(u"<!DOCTYPE", Qt::CaseInsensitive) || t.contains(u"<!ENTITY", Qt::CaseInsensitive)) return unreadableMessage;
    auto root = parseEnvelope(t);
    if (!root) return unreadableMessage;
    if (!prefixed) {
        // The patterns saw only text, and a marker may have stood in a comment or a value. The
        // tree must confirm it at the root or directly below msg, otherwise the body is kept as
        // plain text.
        bool real = isWechatElement(*root);
        if (!real && root->name == u"msg") {
            for (const auto& c : root->children)
                if (isWechatElement(*c)) {
                    real = true;
                    break;
                }
        }
        if (!real) return m;
    }
    return readable(*root, depth);
}

bool isWechatElement(const Element& e) {
    const QString& n = e.name;
    if (n == u"appmsg" || n == u"sysmsg" || n == u"voicemsg" || n == u"videomsg") return true;
    if (n == u"voipmsg") return e.child(u"voipbubblemsg"_s) != nullptr;
    if (n == u"msg") {
        if (e.child(u"emoji"_s) && e.child(u"gameext"_s)) return true;
        // A contact card holds its data in attributes, so a msg with children is not one.
        return e.children.empty() && e.hasAttribute(u"username"_s) && e.hasAttribute(u"nickname"_s) &&
               (e.hasAttribute(u"brandFlags"_s) || e.hasAttribute(u"regionCode"_s) || e.hasAttribute(u"scene"_s));
    }
    if (n == u"location")
        return e.hasAttribute(u"x"_s) && e.hasAttribute(u"y"_s) && (e.hasAttribute(u"label"_s) || e.hasAttribute(u"poiname"_s));
    if (n == u"img" || n == u"emoji") {
        static const QStringList media = {u"aeskey"_s,       u"cdnthumburl"_s, u"cdnmidimgurl"_s, u"cdnbigimgurl"_s,
                                          u"cdnurl"_s,       u"androidmd5"_s,  u"productid"_s,    u"emoticonmd5"_s,
                                          u"fromusername"_s, u"tousername"_s};
        for (const QString& a : media)
            if (e.hasAttribute(a)) return true;
    }
    return false;
}

QString readable(const Element& root, int depth) {
    const Element* msg = root.name == u"msg" ? &root : nullptr;
    // Finds a kind as the root itself or directly below a msg root. The checks that follow run in
    // order and the first hit decides, so their order matters when a msg has several children.
    auto kind = [&](const QString& k) -> const Element* {
        if (root.name == k) return &root;
        return msg ? msg->child(k) : nullptr;
    };
    auto f = [depth](const QString& s) { return field(s, depth); };

    if (const Element* s = kind(u"sysmsg"_s)) {
        // replacemsg is preferred over content, wherever either lies below sysmsg.
        const Element* source = s->descendant(u"replacemsg"_s);
        if (!source) source = s->descendant(u"content"_s);
        QString r = f(textOf(source));
        return r.isEmpty() ? emptySystemNotice : r;
    }
    if (kind(u"img"_s)) return u"[图片]"_s;
    if (kind(u"voicemsg"_s)) return u"[语音]"_s;
    if (kind(u"videomsg"_s)) return u"[视频]"_s;
    if (const Element* v = kind(u"voipmsg"_s)) {
        const Element* bubble = v->child(u"voipbubblemsg"_s);
        return joined({u"[通话]"_s, f(textOf(bubble ? bubble->child(u"msg"_s) : nullptr))});
    }
    if (kind(u"emoji"_s)) return u"[表情]"_s;
    if (root.name == u"msg" && root.children.empty() && root.hasAttribute(u"username"_s) && root.hasAttribute(u"nickname"_s))
        return joined({u"[名片]"_s, f(root.attributes.value(u"nickname"_s))});
    if (const Element* l = kind(u"location"_s)) {
        // Name and label may come as attributes, as child elements or as both; joined drops the
        // repeats and the empty ones.
        QStringList parts{u"[位置]"_s};
        for (const QString& a : {u"poiname"_s, u"label"_s})
            if (l->hasAttribute(a)) parts << f(l->attributes.value(a));
        for (const QString& c : {u"poiname"_s, u"label"_s})
            if (const Element* e = l->child(c)) parts << f(e->text);
        return joined(parts);
    }
    if (const Element* a = kind(u"appmsg"_s)) {
        const QString type = text::trimmed(textOf(a->child(u"type"_s)));
        if (type == u"2") return u"[图片]"_s;
        if (type == u"8") return u"[表情]"_s;
        QStringList parts{f(textOf(a->child(u"title"_s))), f(textOf(a->child(u"des"_s)))};
        if (type == u"6") parts.prepend(u"[文件]"_s);
        if (const Element* refer = a->child(u"refermsg"_s)) {
            // The quoted content can be an envelope itself; field makes it readable before it is
            // labelled.
            QString q = f(textOf(refer->child(u"content"_s)));
            if (!q.isEmpty()) parts << u"引用："_s + q;
        }
        // The link is added only when no part already contains it, so a title that includes it
        // does not show it twice.
        if (auto u = readableURL(textOf(a->child(u"url"_s)))) {
            bool present = false;
            for (const QString& item : parts) present = present || item.contains(*u);
            if (!present) parts << *u;
        }
        QString r = joined(parts);
        if (!r.isEmpty()) return r;
        // Reached when no part had text. Type 6 does not get here, since its file label is always
        // a part.
        return type == u"4" || type == u"51" ? u"[视频]"_s : unreadableMessage;
    }
    QString r = f(textOf(root.child(u"content"_s)));
    return r.isEmpty() ? unreadableMessage : r;
}

QString field(const QString& text, int depth) {
    const QString t = text::trimmed(text);
    if (t.isEmpty()) return QString();
    // The extra level lets clean stop at envelopes nested too deeply.
    QString r = clean(t, depth + 1);
    // A changed result has been made readable already and skips the checks below, which concern
    // raw text.
    if (!text::equal(r, t)) return r;
    const Patterns& p = patterns();
    // A lone identifier is dropped as empty. When the search runs out of time the text may still
    // be one, so the placeholder stands in for it.
    if (p.bareIdentifier.search(t)) return QString();
    if (p.bareIdentifier.timedOut()) return unreadableMessage;
    if (t.startsWith(u"http://") || t.startsWith(u"https://")) return readableURL(t).value_or(QString());
    if (p.recordList.search(t) || p.recordList.timedOut()) return unreadableMessage;
    return t;
}

std::optional<QString> readableURL(const QString& text) {
    QUrl url(text::trimmed(text), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    if (url.scheme().toLower() != u"https") return std::nullopt;
    const QString host = url.host().toLower();
    if (host.isEmpty()) return std::nullopt;
    // Links that carry a user name or password are refused whole rather than trimmed.
    if (!url.userName().isEmpty() || !url.password().isEmpty()) return std::nullopt;
    if (host != publicArticleHost) {
        // The added dot ties the match to a full label: "a.qpic.cn" is refused, "notqpic.cn" is
        // not.
        for (const QString& d : mediaDomains)
            if (host == d || host.endsWith(u'.' + d)) return std::nullopt;
    }
    if (host.contains(u"cdn") || host.contains(u".cos.") || host.contains(u".oss-")) return std::nullopt;
    const Patterns& p = patterns();
    if (p.hexRun.search(url.path()) || p.hexRun.timedOut()) return std::nullopt;
    if (url.hasQuery()) {
        QStringList kept;
        // In the encoded form an "&" inside a value is still "%26", so the split meets real
        // separators only.
        const QStringList items = url.query(QUrl::FullyEncoded).split(u'&');
        for (const QString& item : items) {
            // The name is decoded before the test, so "%6Bey" is recognised as "key".
            // "id=5&token=x&page=2" leaves "id=5&page=2".
            const QString name = QUrl::fromPercentEncoding(item.section(u'=', 0, 0).toUtf8());
            // A search that timed out drops the item, as if it had matched.
            if (!p.secretName.search(name) && !p.secretName.timedOut()) kept << item;
        }
        // An address ending in a bare "?" splits into one empty item, which would otherwise be
        // kept; cleared, it makes the "?" go as well.
        if (url.query(QUrl::FullyEncoded).isEmpty()) kept.clear();
        if (kept.isEmpty())
            url.setQuery(QString());
        else
            url.setQuery(kept.join(u'&'), QUrl::StrictMode);
    }
    url.setFragment(QString());
    if (!url.isValid()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded);
}

QString joined(const QStringList& parts) {
    QStringList kept;
    for (const QString& part : parts) {
        if (part.isEmpty()) continue;
        bool seen = false;
        // The first occurrence keeps its place: "[位置]", "Park", empty and "Park" again give two
        // lines.
        for (const QString& k : kept) seen = seen || text::equal(k, part);
        if (!seen) kept << part;
    }
    return kept.join(u'\n');
}

}  // namespace WechatBody
