#include "records/SnapshotReader.h"

#include "base/FileRead.h"
#include "base/HugePages.h"
#include "base/Parallel.h"
#include "records/OutlineScan.h"
#include "records/RecordFields.h"

#include "base/CoachError.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

// Where a value sits; the text is only built when a read fails, since paths
// for every value of a large history cost more than the values themselves.
struct Where {
    const Where* parent = nullptr;
    std::string_view key;
    qsizetype index = -1;

    QString text() const {
        QString base = parent ? parent->text() : QString();
        if (index >= 0) return base + u'[' + QString::number(index) + u']';
        if (key.empty()) return base;
        const QString k = QString::fromUtf8(key.data(), qsizetype(key.size()));
        return base.isEmpty() ? k : base + u'.' + k;
    }
};

[[noreturn]] void fail(DecodingError::Kind kind, const Where& where) { throw DecodingError(kind, where.text()); }

bool isNull(const element& e) { return e.type() == element_type::NULL_VALUE; }

// UTF-8 the parser has validated already (no overlong forms, surrogates or
// truncated sequences), so each lead byte tells its length. Qt's converter
// checks every sequence again and costs several times as much on CJK text.
QString fromValidUtf8(std::string_view s) {
    // Text is read unchanged: a U+FEFF that opens a string is part of it.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    // Simple loops the compiler vectorises.
    qsizetype units = 0;
    for (const auto* q = p; q < end; ++q) units += (*q & 0xC0) != 0x80 ? 1 : 0;  // one per code point
    for (const auto* q = p; q < end; ++q) units += *q >= 0xF0 ? 1 : 0;           // and a second for a pair
    QString out(units, Qt::Uninitialized);
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            *d++ = char16_t(c);
            p += 1;
        } else if (c < 0xE0) {
            *d++ = char16_t(((c & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (c < 0xF0) {
            *d++ = char16_t(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            const char32_t u = (((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)) - 0x10000;
            *d++ = char16_t(0xD800 | (u >> 10));
            *d++ = char16_t(0xDC00 | (u & 0x3FF));
            p += 4;
        }
    }
    Q_ASSERT(d == reinterpret_cast<char16_t*>(out.data()) + units);
    return out;
}

QString asText(const element& e, const Where& where) {
    std::string_view s;
    if (isNull(e)) fail(DecodingError::Kind::Missing, where);
    if (e.get(s) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    return fromValidUtf8(s);
}

double asNumber(const element& e, const Where& where) {
    switch (e.type()) {
        case element_type::INT64:
            return double(e.get_int64().value_unsafe());
        case element_type::UINT64:
            return double(e.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return e.get_double().value_unsafe();
        default:
            fail(DecodingError::Kind::WrongType, where);
    }
}

// Whole numbers inside the 64-bit signed range, as the Qt reader takes them:
// an integer literal exactly, a number written with a fraction or exponent
// when its value is whole ("1.0", "1e2").
qint64 asInteger(const element& e, const Where& where) {
    switch (e.type()) {
        case element_type::INT64:
            return e.get_int64().value_unsafe();
        case element_type::DOUBLE: {
            const double d = e.get_double().value_unsafe();
            if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return qint64(d);
            break;
        }
        default:
            break;
    }
    fail(DecodingError::Kind::WrongType, where);
}

bool asBool(const element& e, const Where& where) {
    bool b = false;
    if (e.get(b) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    return b;
}

QUuid asUuid(const element& e, const Where& where) {
    std::string_view s;
    if (isNull(e)) fail(DecodingError::Kind::Missing, where);
    if (e.get(s) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    if (s.size() != 36) fail(DecodingError::Kind::Corrupted, where);
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) fail(DecodingError::Kind::Corrupted, where);
    }
    return QUuid::fromString(QLatin1StringView(s.data(), qsizetype(s.size())));
}

// The values of one object by key; a key given twice keeps its last value,
// as QJsonObject does. Missing keys and nulls are both "absent".
template <size_t N>
class Fields {
public:
    Fields(const element& e, const std::array<std::string_view, N>& keys, const Where& where) : m_keys(keys), m_where(where) {
        simdjson::dom::object o;
        if (isNull(e)) fail(DecodingError::Kind::Missing, where);
        if (e.get(o) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
        for (const simdjson::dom::key_value_pair field : o) {
            for (size_t i = 0; i < N; ++i) {
                if (field.key != keys[i]) continue;
                m_values[i] = field.value;
                m_present[i] = !isNull(field.value);
                break;
            }
        }
    }

    bool has(size_t i) const { return m_present[i]; }
    Where at(size_t i) const { return Where{&m_where, m_keys[i]}; }
    const element& required(size_t i) const {
        if (!m_present[i]) fail(DecodingError::Kind::Missing, at(i));
        return m_values[i];
    }
    const element& value(size_t i) const { return m_values[i]; }

private:
    const std::array<std::string_view, N>& m_keys;
    const Where& m_where;
    std::array<element, N> m_values{};
    std::array<bool, N> m_present{};
};

// "\uD800" to "\uDFFF" in either case. An escaped backslash before the
// "u" makes a false match, which only costs the slower path.
bool isSurrogateEscape(QByteArrayView b, qsizetype at) {
    if (at + 6 > b.size() || b[at] != '\\' || b[at + 1] != 'u' || (b[at + 2] | 0x20) != 'd') return false;
    const char c = char(b[at + 3] | 0x20);
    return (c >= '8' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool hasSurrogateEscape(QByteArrayView b) {
    for (qsizetype at = b.indexOf('\\'); at >= 0; at = b.indexOf('\\', at + 1))
        if (isSurrogateEscape(b, at)) return true;
    return false;
}

// Same length, so that the probe fails exactly where the original would.
void replaceSurrogateEscapes(QByteArray& b) {
    for (qsizetype at = b.indexOf('\\'); at >= 0; at = b.indexOf('\\', at + 2))
        if (isSurrogateEscape(b, at)) b.replace(at + 2, 4, "fffd");
}

// A value of the member's type; throws DecodingError.
void take(const element& e, const Where& w, QString& out) { out = asText(e, w); }
void take(const element& e, const Where& w, qint64& out) { out = asInteger(e, w); }
void take(const element& e, const Where& w, bool& out) { out = asBool(e, w); }
void take(const element& e, const Where& w, Instant& out) { out = Instant{asNumber(e, w)}; }
void take(const element& e, const Where& w, QUuid& out) { out = asUuid(e, w); }
template <typename Kind>
void take(const element& e, const Where& w, OpenEnum<Kind>& out) {
    out = json::named<Kind>(asText(e, w));
}
template <fields::Record R>
void take(const element& e, const Where& w, R& out);
void take(const element& e, const Where& w, QList<Conversation>& out);

template <typename T>
void take(const element& e, const Where& where, QList<T>& out) {
    simdjson::dom::array a;
    if (isNull(e)) fail(DecodingError::Kind::Missing, where);
    if (e.get(a) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    out.clear();
    out.reserve(qsizetype(a.size()));
    qsizetype i = 0;
    for (const element item : a) {
        T value = fields::blank<T>();
        take(item, Where{&where, {}, i++}, value);
        out.append(std::move(value));
    }
}

// The fields of a record that `pick` keeps, by its field list, in its
// order, so the first fault found is the same whatever is picked.
template <fields::Record R, typename Pick>
R readRecord(const element& e, const Where& where, Pick pick) {
    const Fields f(e, fields::keys<R>, where);
    R out = fields::blank<R>();
    fields::each<R>([&](const auto& field, size_t i) {
        if (!pick(field)) return;
        auto& member = out.*field.member;
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (fields::isOptional<T>) {
            if (!f.has(i)) return;
            auto value = fields::blank<typename T::value_type>();
            take(f.value(i), f.at(i), value);
            member = std::move(value);
        } else {
            take(f.required(i), f.at(i), member);
        }
    });
    return out;
}

constexpr auto everyField = [](const auto&) { return true; };
// What the first screen reads: of a relationship not shown (without its
// messages, attachment and waiting memories), and of the top level.
constexpr auto outlineFields = [](const auto& field) { return (field.role & fields::Outline) != 0; };

template <fields::Record R>
void take(const element& e, const Where& w, R& out) {
    out = readRecord<R>(e, w, everyField);
}

template <typename T>
T read(const element& e, const Where& where) {
    return readRecord<T>(e, where, everyField);
}

// `count` relationships, read in order by `readRange(from, to, out)`: the
// time goes to making the texts, and to the fresh memory they take, so a
// history of many is read in a few slices side by side, one per core up to
// four, the first on the calling thread. The first error in file order is
// the one reported, as a single pass would report it.
template <typename ReadRange>
QList<Conversation> readInSlices(size_t count, const ReadRange& readRange) {
    const size_t slices = count < 16 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::vector<QList<Conversation>> parts(slices);
    std::vector<std::exception_ptr> errors(slices);
    const auto readSlice = [&](size_t k) {
        try {
            const size_t from = count * k / slices, to = count * (k + 1) / slices;
            parts[k].reserve(qsizetype(to - from));
            readRange(from, to, parts[k]);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    parallel::runParts(slices, readSlice);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    QList<Conversation> out = std::move(parts[0]);
    out.reserve(qsizetype(count));
    for (size_t i = 1; i < slices; ++i) out.append(std::move(parts[i]));
    return out;
}

// The relationships of a history parsed whole.
QList<Conversation> readConversations(const element& e, const Where& where) {
    simdjson::dom::array a;
    if (isNull(e) || e.get(a) != simdjson::SUCCESS) {
        QList<Conversation> out;
        take<Conversation>(e, where, out);  // fails as a list would
        return out;
    }
    const std::vector<element> items(a.begin(), a.end());
    return readInSlices(items.size(), [&](size_t from, size_t to, QList<Conversation>& out) {
        for (size_t i = from; i < to; ++i) out.append(read<Conversation>(items[i], Where{&where, {}, qsizetype(i)}));
    });
}

void take(const element& e, const Where& w, QList<Conversation>& out) { out = readConversations(e, w); }

Conversation readOutline(const element& e, const Where& where) { return readRecord<Conversation>(e, where, outlineFields); }

QList<Conversation> readFirstScreenOutlines(const element& outlines, const Where& where) {
    simdjson::dom::array a;
    if (outlines.get(a) != simdjson::SUCCESS) fail(DecodingError::Kind::Corrupted, where);
    QList<Conversation> out;
    out.reserve(qsizetype(a.size()));
    qsizetype i = 0;
    for (const element item : a) out.append(readOutline(item, Where{&where, {}, i++}));
    return out;
}

// The integer literals of `json` (outside strings) that the parser refuses
// for their size, at 2^64 and beyond or below -2^63, given an exponent so
// that they read as the doubles they are, as Qt reads them: Qt's writer
// writes a date that large as an integer. False when there is none.
bool widenIntegers(std::string_view json, std::string& out) {
    out.clear();
    const auto beyond = [](std::string_view digits, bool negative) {
        const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551616";
        if (digits.size() != limit.size()) return digits.size() > limit.size();
        return negative ? digits > limit : digits >= limit;
    };
    const auto isNumberByte = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    size_t copied = 0;
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        size_t end = i;
        while (end < json.size() && isNumberByte(json[end])) ++end;
        const std::string_view number = json.substr(i, end - i);
        const bool negative = number.front() == '-';
        const std::string_view digits = number.substr(negative ? 1 : 0);
        const bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (integer && beyond(digits, negative)) {
            out.append(json.substr(copied, end - copied));
            out.append("e0");
            copied = end;
        }
        i = end - 1;
    }
    if (copied == 0) return false;
    out.append(json.substr(copied));
    return true;
}

// A parse of `json`, whose bytes past its end are readable as padding when
// `padded`; integers too large for the parser are read as doubles.
simdjson::error_code parseInto(simdjson::dom::parser& parser, std::string_view json, bool padded, element& root) {
    const simdjson::error_code error = parser.parse(json.data(), json.size(), !padded).get(root);
    std::string widened;
    if (error != simdjson::NUMBER_ERROR || !widenIntegers(json, widened)) return error;
    return parser.parse(widened).get(root);
}

// A parse that failed: the parse of the whole then decides what to report.
struct Unparsed {};

element parsed(simdjson::dom::parser& parser, std::string_view json, bool padded) {
    element root;
    if (parseInto(parser, json, padded, root) != simdjson::SUCCESS) throw Unparsed{};
    return root;
}

// The value at `span` of `source`, parsed: where it stands when the source
// is in memory (of which `readable` bytes may be read), else read into
// `room`, which keeps the parser's padding past it and serves the next.
element parsedSpan(simdjson::dom::parser& parser, const outline::Source& source, qint64 readable, outline::Span span,
                   std::string& room) {
    const size_t n = size_t(span.to - span.from);
    if (const char* data = source.data())
        return parsed(parser, std::string_view(data + span.from, n), span.to + qint64(simdjson::SIMDJSON_PADDING) <= readable);
    if (room.size() < n + simdjson::SIMDJSON_PADDING) room.resize(n + simdjson::SIMDJSON_PADDING);
    if (!source.read(span.from, room.data(), qint64(n))) throw Unparsed{};
    return parsed(parser, std::string_view(room.data(), n), true);
}

// The relationships at `entries` of `source`, each parsed on its own, with
// a parser for each slice.
QList<Conversation> readEntries(const outline::Source& source, qint64 readable, const std::vector<outline::Span>& entries,
                                const Where& where) {
    return readInSlices(entries.size(), [&](size_t from, size_t to, QList<Conversation>& out) {
        simdjson::dom::parser parser;
        std::string room;
        for (size_t i = from; i < to; ++i)
            out.append(
                read<Conversation>(parsedSpan(parser, source, readable, entries[i], room), Where{&where, {}, qsizetype(i)}));
    });
}

// The version and selection of an outline's top level.
void readTop(const outline::Outline& found, ConversationSnapshot& s) {
    if (found.bare) return;
    simdjson::dom::parser small;
    const ConversationSnapshot top = readRecord<ConversationSnapshot>(parsed(small, found.top, false), Where{}, outlineFields);
    s.version = top.version;
    s.selectedID = top.selectedID;
}

// The whole history in `source` from `start`, relationship by relationship;
// nullopt where the whole parse must decide. `bare` tells the older form.
std::optional<ConversationSnapshot> readByRelationship(const outline::Source& source, qint64 start, qint64 readable,
                                                       bool allowBareList, qint64 partSize, bool* bare) {
    const std::optional<outline::Outline> found = outline::scan(source, start, allowBareList, partSize);
    if (!found) return std::nullopt;
    try {
        ConversationSnapshot s;
        readTop(*found, s);
        // Values no record holds are checked by the grammar alone.
        simdjson::dom::parser small;
        std::string room;
        for (const outline::Span& span : found->skipped) parsedSpan(small, source, readable, span, room);
        room = std::string();
        s.conversations =
            readEntries(source, readable, found->entries, found->bare ? Where{nullptr, "$"} : Where{nullptr, "conversations"});
        if (found->bare && !s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
        if (bare) *bare = found->bare;
        return s;
    } catch (const DecodingError&) {
        return std::nullopt;
    } catch (const Unparsed&) {
        return std::nullopt;
    }
}

// The first screen read without the document's tape, nor the whole of
// it: the outline scan finds the values the first screen needs, skipping
// every message list, and those values alone, copied into a small document,
// are parsed and read by the readers above, with the shown relationship's
// bytes read from where it stands. Keys are matched unescaped and every
// occurrence is copied in order, so a key given twice keeps its last value,
// as above. Anything unusual (another shape, an error of any kind) answers
// nullopt: the whole read then reads it, and reports what it reports.
std::optional<ConversationSnapshot> quickFirstScreen(const outline::Source& source, qint64 start, bool allowBareList,
                                                     qint64 partSize) {
    const std::optional<outline::Outline> found = outline::scan(source, start, allowBareList, partSize);
    if (!found) return std::nullopt;
    try {
        ConversationSnapshot s;
        readTop(*found, s);
        const Where listWhere = found->bare ? Where{nullptr, "$"} : Where{nullptr, "conversations"};
        simdjson::dom::parser small;
        s.conversations = readFirstScreenOutlines(parsed(small, found->outlines, false), listWhere);
        if (s.conversations.isEmpty()) return s;
        qsizetype shown = 0;
        if (found->bare) {
            s.selectedID = s.conversations.first().id;
        } else if (s.selectedID) {
            for (qsizetype i = 0; i < s.conversations.size(); ++i)
                if (s.conversations[i].id == *s.selectedID) {
                    shown = i;
                    break;
                }
        }
        const outline::Span span = found->entries[size_t(shown)];
        std::string bytes(size_t(span.to - span.from), '\0');
        if (!source.read(span.from, bytes.data(), span.to - span.from)) return std::nullopt;
        s.conversations[shown] = read<Conversation>(parsed(small, bytes, false), Where{&listWhere, {}, shown});
        return s;
    } catch (const DecodingError&) {
        return std::nullopt;
    } catch (const Unparsed&) {
        return std::nullopt;
    }
}

// Where the value starts past a byte-order mark, which Qt's reader skips too.
qint64 startPastMark(const outline::Source& source) {
    char mark[3] = {};
    return source.size() >= 3 && source.read(0, mark, 3) && std::string_view(mark, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// Without a byte-order mark, which Qt's reader skips too.
QByteArrayView withoutMark(const QByteArray& input) {
    return input.startsWith("\xEF\xBB\xBF") ? QByteArrayView(input).sliced(3) : QByteArrayView(input);
}

// Bytes read by readCapped have room for the parser's look-ahead past
// their end, and are parsed where they are; others are copied first.
bool padded(const QByteArray& input) {
    static_assert(storage::readSlack >= qsizetype(simdjson::SIMDJSON_PADDING));
    return input.capacity() - input.size() >= storage::readSlack;
}

}  // namespace

namespace json {

std::optional<ConversationSnapshot> readSnapshotInParts(const QByteArray& input, bool allowBareList, qint64 partSize) {
    const QByteArrayView bytes = withoutMark(input);
    // The bytes past the end that the parser may read ahead.
    const qint64 readable = bytes.size() + (padded(input) ? storage::readSlack : 0);
    return readByRelationship(outline::MemorySource(bytes), 0, readable, allowBareList, partSize, nullptr);
}

ConversationSnapshot readSnapshotInOneParse(const QByteArray& input, bool allowBareList) {
    const QByteArrayView bytes = withoutMark(input);
    simdjson::dom::parser parser;
    // Its buffers are as large as the file, or larger, and all new. The
    // string buffer, written from its start, is made to fill whole huge
    // pages: it holds 5/3 of the capacity and 64 bytes more.
    const size_t strings = storage::hugePageSized(5 * size_t(bytes.size()) / 3 + 128);
    const size_t capacity = 3 * (strings - 64) / 5;
    // The document's buffers are otherwise made by the parse itself, past
    // the advice below.
    if (parser.allocate(capacity) == simdjson::SUCCESS && parser.doc.allocate(capacity) == simdjson::SUCCESS) {
        storage::adviseHugePages(parser.doc.string_buf.get(), strings);
        storage::adviseHugePages(parser.doc.tape.get(), sizeof(uint64_t) * (capacity + 3));
    }
    // The parser refuses what the JSON grammar refuses: ".5", "1.", control
    // characters inside strings, unknown escapes and broken UTF-8.
    element root;
    const std::string_view json(bytes.data(), size_t(bytes.size()));
    if (const auto error = parseInto(parser, json, padded(input), root); error != simdjson::SUCCESS) {
        if (error == simdjson::STRING_ERROR && hasSurrogateEscape(bytes)) {
            // Qt writes a lone surrogate as an escape the parser refuses. With
            // the grammar otherwise sound, such a file is read as before.
            QByteArray probe = bytes.toByteArray();
            replaceSurrogateEscapes(probe);
            parser = simdjson::dom::parser();
            element ignored;
            if (parseInto(parser, std::string_view(probe.constData(), size_t(probe.size())), false, ignored) ==
                simdjson::SUCCESS) {
                parser = simdjson::dom::parser();
                return readSnapshotWithQt(input, allowBareList);
            }
        }
        throw DecodingError(DecodingError::Kind::Corrupted, QString::fromUtf8(simdjson::error_message(error)));
    }
    const Where top;
    if (allowBareList && root.type() == element_type::ARRAY) {
        try {
            ConversationSnapshot s;
            s.conversations = readConversations(root, Where{nullptr, "$"});
            if (!s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
            return s;
        } catch (const DecodingError&) {
            // Not a bare list after all: report the snapshot form's error below.
        }
    }
    return read<ConversationSnapshot>(root, top);
}

ConversationSnapshot readSnapshot(const QByteArray& input, bool allowBareList) {
    if (std::optional<ConversationSnapshot> s = readSnapshotInParts(input, allowBareList)) return std::move(*s);
    return readSnapshotInOneParse(input, allowBareList);
}

std::optional<ConversationSnapshot> readFirstScreenInPlace(int fd, qint64 size, bool allowBareList, qint64 partSize) {
    const outline::FileSource source(fd, size);
    return quickFirstScreen(source, startPastMark(source), allowBareList, partSize);
}

std::optional<ConversationSnapshot> readSnapshotInPlace(int fd, qint64 size, bool allowBareList, bool* bare, qint64 partSize) {
    const outline::FileSource source(fd, size);
    return readByRelationship(source, startPastMark(source), size, allowBareList, partSize, bare);
}

}  // namespace json
