#include "store/StoredForm.h"

#include <QLocale>

#include <cmath>
#include <cstring>

namespace storedform {

namespace {

char hexDigit(unsigned v) { return char(v < 10 ? '0' + v : 'a' + v - 10); }

// Keys and other plain ASCII, as they stand.
void put(QByteArray& out, const char* ascii) { out.append(ascii, qsizetype(std::strlen(ascii))); }

void appendBool(QByteArray& out, bool v) { put(out, v ? "true" : "false"); }

void appendInteger(QByteArray& out, qint64 v) { out.append(QByteArray::number(v)); }

// json::uuidText: upper-case, hyphenated, without braces.
void appendUuid(QByteArray& out, const QUuid& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[38];
    char* d = text;
    *d++ = '"';
    const auto hex = [&d](quint64 v, int bytes) {
        for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4) *d++ = digits[(v >> shift) & 0xF];
    };
    hex(id.data1, 4);
    *d++ = '-';
    hex(id.data2, 2);
    *d++ = '-';
    hex(id.data3, 2);
    *d++ = '-';
    hex(id.data4[0], 1);
    hex(id.data4[1], 1);
    *d++ = '-';
    for (int i = 2; i < 8; ++i) hex(id.data4[i], 1);
    *d++ = '"';
    out.append(text, d - text);
}

// A JSON array of `list`, each item written by `item`.
template <typename T, typename Item>
void appendArray(QByteArray& out, const QList<T>& list, Item item) {
    out.append('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) out.append(',');
        item(out, list[i]);
    }
    out.append(']');
}

void appendTexts(QByteArray& out, const QList<QString>& texts) { appendArray(out, texts, appendString); }

void appendEvidence(QByteArray& out, const PrivateEvidence& v) {
    put(out, "{\"conversationCount\":");
    appendInteger(out, v.conversationCount);
    put(out, ",\"messageCount\":");
    appendInteger(out, v.messageCount);
    put(out, ",\"redactions\":");
    appendTexts(out, v.redactions);
    put(out, ",\"text\":");
    appendString(out, v.text);
    out.append('}');
}

void appendMemory(QByteArray& out, const RelationshipMemory& v) {
    put(out, "{\"id\":");
    appendUuid(out, v.id);
    put(out, ",\"kind\":");
    appendString(out, v.kind);
    if (v.sourceMessageID) {
        put(out, ",\"sourceMessageID\":");
        appendUuid(out, *v.sourceMessageID);
    }
    if (v.sourceQuote) {
        put(out, ",\"sourceQuote\":");
        appendString(out, *v.sourceQuote);
    }
    put(out, ",\"text\":");
    appendString(out, v.text);
    out.append('}');
}

void appendMemories(QByteArray& out, const QList<RelationshipMemory>& list) { appendArray(out, list, appendMemory); }

void appendFeedback(QByteArray& out, const ReplyFeedback& v) {
    put(out, "{\"date\":");
    appendDouble(out, v.date.seconds);
    put(out, ",\"id\":");
    appendUuid(out, v.id);
    put(out, ",\"liked\":");
    appendBool(out, v.liked);
    put(out, ",\"text\":");
    appendString(out, v.text);
    out.append('}');
}

void appendStyle(QByteArray& out, const ReplyStyle& v) {
    put(out, "{\"avoidedExpressions\":");
    appendString(out, v.avoidedExpressions);
    if (v.feedback) {
        put(out, ",\"feedback\":");
        appendArray(out, *v.feedback, appendFeedback);
    }
    put(out, ",\"preferences\":");
    appendString(out, v.preferences);
    put(out, ",\"samples\":");
    appendString(out, v.samples);
    out.append('}');
}

void appendProfile(QByteArray& out, const RelationshipProfile& v) {
    put(out, "{\"alias\":");
    appendString(out, v.alias);
    put(out, ",\"background\":");
    appendString(out, v.background);
    put(out, ",\"goal\":");
    appendString(out, v.goal);
    if (v.memories) {
        put(out, ",\"memories\":");
        appendMemories(out, *v.memories);
    }
    put(out, ",\"otherDescription\":");
    appendString(out, v.otherDescription);
    if (v.replyStyle) {
        put(out, ",\"replyStyle\":");
        appendStyle(out, *v.replyStyle);
    }
    put(out, ",\"selfDescription\":");
    appendString(out, v.selfDescription);
    put(out, ",\"speakerMapping\":");
    appendString(out, v.speakerMapping);
    put(out, ",\"stage\":");
    appendString(out, v.stage);
    out.append('}');
}

// As in the storage copy: the visible text, and no private evidence.
void appendMessage(QByteArray& out, const ChatMessage& v) {
    put(out, "{\"date\":");
    appendDouble(out, v.date.seconds);
    if (v.generationState) {
        put(out, ",\"generationState\":");
        appendString(out, json::name(*v.generationState));
    }
    put(out, ",\"id\":");
    appendUuid(out, v.id);
    if (v.isReplyRefinement) {
        put(out, ",\"isReplyRefinement\":");
        appendBool(out, *v.isReplyRefinement);
    }
    put(out, ",\"references\":");
    appendTexts(out, v.references);
    put(out, ",\"role\":");
    appendString(out, json::name(v.role));
    put(out, ",\"text\":");
    if (v.visibleTextDiffers())
        appendString(out, v.visibleText());
    else
        appendString(out, v.text);
    out.append('}');
}

}  // namespace

// Qt's escapedString: the two-character escapes, \u00xx for the other
// control characters, UTF-8 for the rest, and \uxxxx (lower-case) for a
// surrogate without its pair.
void appendString(QByteArray& out, QStringView text) {
    const qsizetype start = out.size();
    // At most six bytes per UTF-16 unit, and the quotes.
    out.resize(start + text.size() * 6 + 2);
    auto* d = reinterpret_cast<unsigned char*>(out.data()) + start;
    const char16_t* s = text.utf16();
    const char16_t* const end = s + text.size();
    *d++ = '"';
    while (s < end) {
        const char16_t u = *s++;
        if (u < 0x80) {
            if (u >= 0x20 && u != u'"' && u != u'\\') {
                *d++ = (unsigned char)u;
                continue;
            }
            *d++ = '\\';
            switch (u) {
                case u'"':
                    *d++ = '"';
                    break;
                case u'\\':
                    *d++ = '\\';
                    break;
                case 0x08:
                    *d++ = 'b';
                    break;
                case 0x0C:
                    *d++ = 'f';
                    break;
                case 0x0A:
                    *d++ = 'n';
                    break;
                case 0x0D:
                    *d++ = 'r';
                    break;
                case 0x09:
                    *d++ = 't';
                    break;
                default:
                    *d++ = 'u';
                    *d++ = '0';
                    *d++ = '0';
                    *d++ = (unsigned char)hexDigit(u >> 4);
                    *d++ = (unsigned char)hexDigit(u & 0xF);
            }
        } else if (u < 0x800) {
            *d++ = (unsigned char)(0xC0 | (u >> 6));
            *d++ = (unsigned char)(0x80 | (u & 0x3F));
        } else if (u < 0xD800 || u >= 0xE000) {
            *d++ = (unsigned char)(0xE0 | (u >> 12));
            *d++ = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
            *d++ = (unsigned char)(0x80 | (u & 0x3F));
        } else if (u < 0xDC00 && s < end && *s >= 0xDC00 && *s < 0xE000) {
            const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(*s++) - 0xDC00);
            *d++ = (unsigned char)(0xF0 | (c >> 18));
            *d++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            *d++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            *d++ = (unsigned char)(0x80 | (c & 0x3F));
        } else {
            *d++ = '\\';
            *d++ = 'u';
            for (int shift = 12; shift >= 0; shift -= 4) *d++ = (unsigned char)hexDigit((u >> shift) & 0xF);
        }
    }
    *d++ = '"';
    out.truncate(d - reinterpret_cast<unsigned char*>(out.data()));
}

// Qt's writer: the shortest form that reads back, in fixed notation for a
// whole number below 1e17 and in %g's choice otherwise; null for what JSON
// cannot hold.
void appendDouble(QByteArray& out, double value) {
    if (!std::isfinite(value)) {
        put(out, "null");
        return;
    }
    const double magnitude = std::abs(value);
    const bool whole = magnitude < 1e17 && std::floor(magnitude) == magnitude;
    out.append(QByteArray::number(value, whole ? 'f' : 'g', QLocale::FloatingPointShortest));
}

namespace {

void appendDraft(QByteArray& out, const std::optional<QString>& draft) {
    if (!draft) return;
    put(out, ",\"savedDraft\":");
    appendString(out, *draft);
}

void appendHead(QByteArray& out, const Conversation& c) {
    put(out, "{\"id\":");
    appendUuid(out, c.id);
    put(out, ",\"isDemo\":");
    appendBool(out, c.isDemo);
    put(out, ",\"messages\":");
    appendArray(out, c.messages, appendMessage);
    if (c.pendingAttachment) {
        put(out, ",\"pendingAttachment\":");
        appendEvidence(out, *c.pendingAttachment);
    }
    if (c.pendingMemories) {
        put(out, ",\"pendingMemories\":");
        appendMemories(out, *c.pendingMemories);
    }
    put(out, ",\"profile\":");
    appendProfile(out, c.profile);
}

void appendTail(QByteArray& out, const Conversation& c) {
    put(out, ",\"updatedAt\":");
    appendDouble(out, c.updatedAt.seconds);
    out.append('}');
}

}  // namespace

QByteArray encodeDraft(const std::optional<QString>& draft) {
    QByteArray out;
    if (!draft) return out;
    out.reserve(draft->size() * 3 + 16);
    appendDraft(out, draft);
    return out;
}

Pieces encodeAroundDraft(const Conversation& c) {
    Pieces p;
    appendHead(p.head, c);
    appendTail(p.tail, c);
    return p;
}

Pieces encode(const Conversation& c) {
    Pieces p = encodeAroundDraft(c);
    p.draft = encodeDraft(c.savedDraft);
    return p;
}

Lengths encodeInto(QByteArray& out, const Conversation& c) {
    Lengths n;
    qsizetype at = out.size();
    appendHead(out, c);
    n.head = out.size() - at;
    at = out.size();
    appendDraft(out, c.savedDraft);
    n.draft = out.size() - at;
    at = out.size();
    appendTail(out, c);
    n.tail = out.size() - at;
    return n;
}

Pieces piecesIn(const QByteArray& bytes, qsizetype at, const Lengths& n) {
    const char* d = bytes.constData() + at;
    Pieces p;
    p.head = QByteArray::fromRawData(d, n.head);
    if (n.draft > 0) p.draft = QByteArray::fromRawData(d + n.head, n.draft);
    p.tail = QByteArray::fromRawData(d + n.head + n.draft, n.tail);
    return p;
}

}  // namespace storedform
