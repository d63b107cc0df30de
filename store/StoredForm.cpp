/*
 * Turns a consultation into compact JSON bytes by appending straight to a QByteArray. The encoders
 * at the end write a head, a draft and a tail; appendFields walks a record's fields in key order,
 * and the appendValue overloads write each member by its type, calling back into appendFields for
 * nested records. Commas are placed so that the three pieces joined in that order form one object.
 * The pieces can be separate buffers, or one buffer with lengths that piecesIn cuts up again.
 */
#include "store/StoredForm.h"

#include "records/RecordFields.h"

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
    // 32 digits, four hyphens and two quotes make exactly 38 characters; there is no terminator,
    // so the append needs the length.
    char text[38];
    char* d = text;
    *d++ = '"';
    // Writes the highest digit first and keeps leading zeros: for two bytes the shift runs 12, 8,
    // 4, 0, so 0x0A1F gives 0A1F.
    const auto hex = [&d](quint64 v, int bytes) {
        for (int shift = bytes * 8 - 4; shift >= 0; shift -= 4) *d++ = digits[(v >> shift) & 0xF];
    };
    hex(id.data1, 4);
    *d++ = '-';
    hex(id.data2, 2);
    *d++ = '-';
    hex(id.data3, 2);
    *d++ = '-';
    // The first two bytes of data4 form the fourth group and the other six the last, which
    // completes the 8-4-4-4-12 layout.
    hex(id.data4[0], 1);
    hex(id.data4[1], 1);
    *d++ = '-';
    for (int i = 2; i < 8; ++i) hex(id.data4[i], 1);
    *d++ = '"';
    out.append(text, d - text);
}

// A member in its JSON form, by its type.
void appendValue(QByteArray& out, const QString& v) { appendString(out, v); }
void appendValue(QByteArray& out, qint64 v) { appendInteger(out, v); }
void appendValue(QByteArray& out, bool v) { appendBool(out, v); }
void appendValue(QByteArray& out, const Instant& v) { appendDouble(out, v.seconds); }
void appendValue(QByteArray& out, const QUuid& v) { appendUuid(out, v); }
template <typename Kind>
void appendValue(QByteArray& out, const OpenEnum<Kind>& v) {
    appendString(out, json::name(v));
}
// Declared ahead of the list overload so that a list of records finds it; the definition has to
// wait for appendFields, which itself calls appendValue.
template <fields::Record R>
void appendValue(QByteArray& out, const R& v);
template <typename T>
void appendValue(QByteArray& out, const QList<T>& list) {
    out.append('[');
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) out.append(',');
        appendValue(out, list[i]);
    }
    out.append(']');
}

// The fields of `v` that `pick` keeps, in the order of their keys, as the
// storage copy holds them: a message's visible text, no private evidence.
// `first` tells whether none is written yet.
template <fields::Record R, typename Pick>
void appendFields(QByteArray& out, const R& v, Pick pick, bool& first) {
    fields::eachSorted<R>([&](const auto& f, size_t) {
        if ((f.role & fields::NotStored) || !pick(f.key)) return;
        const auto& member = v.*f.member;
        using T = std::remove_cvref_t<decltype(member)>;
        // An empty optional leaves out its key as well and does not touch `first`, so no stray
        // comma appears.
        if constexpr (fields::isOptional<T>)
            if (!member) return;
        // The count picks the bytes: one for the opening quote of the first key, two for a comma
        // and that quote before later keys.
        out.append(first ? "\"" : ",\"", first ? 1 : 2);
        first = false;
        out.append(f.key.data(), qsizetype(f.key.size()));
        out.append("\":", 2);
        if constexpr (fields::isOptional<T>) {
            appendValue(out, *member);
        } else if constexpr (std::is_same_v<R, ChatMessage> && std::is_same_v<T, QString>) {
            // Optional strings have taken the branch above, so the visible text can replace only a
            // message's plain QString members.
            if ((f.role & fields::VisibleText) && v.visibleTextDiffers())
                appendString(out, v.visibleText());
            else
                appendString(out, member);
        } else {
            appendValue(out, member);
        }
    });
}

constexpr auto everyKey = [](std::string_view) { return true; };

// Nested records keep every key, but appendFields still drops their NotStored fields.
template <fields::Record R>
void appendValue(QByteArray& out, const R& v) {
    out.append('{');
    bool first = true;
    appendFields(out, v, everyKey, first);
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
    // Taken after the resize, which may move the buffer; `start` is an offset for the same reason.
    auto* d = reinterpret_cast<unsigned char*>(out.data()) + start;
    const char16_t* s = text.utf16();
    const char16_t* const end = s + text.size();
    *d++ = '"';
    while (s < end) {
        const char16_t u = *s++;
        if (u < 0x80) {
            // Plain ASCII skips the escapes, and this includes 0x7F, which is written unchanged.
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
            // Reads the second half of the pair too. For D83D DE00 this is 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600, written as F0 9F 98 80.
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
    // Cuts off what the six-byte estimate left over; the length counts from the buffer's
    // beginning, so bytes before `start` stay.
    out.truncate(d - reinterpret_cast<unsigned char*>(out.data()));
}

// Qt's writer: the shortest form that reads back, in fixed notation for a
// whole number below 1e17 and in %g's choice otherwise; null for what JSON
// cannot hold.
void appendDouble(QByteArray& out, double value) {
    // Infinities and NaN have no JSON number, and testing them first keeps them out of the
    // whole-number check.
    if (!std::isfinite(value)) {
        put(out, "null");
        return;
    }
    const double magnitude = std::abs(value);
    // 1e17 itself is excluded. 1700000000.0 counts as whole and takes 'f', 0.5 takes 'g'.
    const bool whole = magnitude < 1e17 && std::floor(magnitude) == magnitude;
    out.append(QByteArray::number(value, whole ? 'f' : 'g', QLocale::FloatingPointShortest));
}

namespace {

// A consultation in three pieces: the fields before the draft's key, the
// draft, and those after it.
constexpr std::string_view draftKey = fields::keyOf(&Conversation::savedDraft);

// The piece brings its own leading comma, so it fits only after a head that has written a field. A
// draft that is present but empty still writes its key, with "" as the value.
void appendDraft(QByteArray& out, const std::optional<QString>& draft) {
    if (!draft) return;
    out.append(",\"", 2);
    out.append(draftKey.data(), qsizetype(draftKey.size()));
    out.append("\":", 2);
    appendString(out, *draft);
}

// Leaves the object open. This filter and the tail's are both strict, so the draft's own key
// passes neither and is written by appendDraft alone.
void appendHead(QByteArray& out, const Conversation& c) {
    out.append('{');
    bool first = true;
    appendFields(
        out, c, [](std::string_view key) { return key < draftKey; }, first);
}

void appendTail(QByteArray& out, const Conversation& c) {
    // Starting with false puts a comma before the first tail field, which is right whether or not
    // a draft stands between head and tail.
    bool first = false;
    appendFields(
        out, c, [](std::string_view key) { return key > draftKey; }, first);
    out.append('}');
}

}  // namespace

// No draft gives an empty array, so joining the three pieces needs no special case.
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

// Measures each piece by how much `out` grew, so `out` may already hold other data. If it held 100
// bytes, the pieces start at 100, and that is the `at` to give piecesIn; the caller has to note it
// before the call.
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

// `n` must be the lengths encodeInto returned for the bytes at `at`; nothing here checks them
// against the size of `bytes`.
Pieces piecesIn(const QByteArray& bytes, qsizetype at, const Lengths& n) {
    const char* d = bytes.constData() + at;
    Pieces p;
    p.head = QByteArray::fromRawData(d, n.head);
    // Without a draft the piece stays a default QByteArray, as encodeDraft returns it, and the
    // tail follows the head directly.
    if (n.draft > 0) p.draft = QByteArray::fromRawData(d + n.head, n.draft);
    p.tail = QByteArray::fromRawData(d + n.head + n.draft, n.tail);
    return p;
}

}  // namespace storedform
