#include "records/SnapshotReader.h"

#include "base/FileRead.h"
#include "base/HugePages.h"
#include "base/Parallel.h"
#include "records/OutlineScan.h"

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

    QString text(size_t i) const { return asText(required(i), at(i)); }
    qint64 integer(size_t i) const { return asInteger(required(i), at(i)); }
    bool boolean(size_t i) const { return asBool(required(i), at(i)); }
    Instant date(size_t i) const { return Instant{asNumber(required(i), at(i))}; }
    QUuid uuid(size_t i) const { return asUuid(required(i), at(i)); }

    std::optional<QString> optText(size_t i) const { return has(i) ? std::optional(asText(m_values[i], at(i))) : std::nullopt; }
    std::optional<bool> optBool(size_t i) const { return has(i) ? std::optional(asBool(m_values[i], at(i))) : std::nullopt; }
    std::optional<QUuid> optUuid(size_t i) const { return has(i) ? std::optional(asUuid(m_values[i], at(i))) : std::nullopt; }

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

template <typename T>
T read(const element& e, const Where& where);

template <typename T>
QList<T> readList(const element& e, const Where& where) {
    simdjson::dom::array a;
    if (isNull(e)) fail(DecodingError::Kind::Missing, where);
    if (e.get(a) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    QList<T> out;
    out.reserve(qsizetype(a.size()));
    qsizetype i = 0;
    for (const element item : a) {
        const Where w{&where, {}, i++};
        if constexpr (std::is_same_v<T, QString>)
            out.append(asText(item, w));
        else
            out.append(read<T>(item, w));
    }
    return out;
}

template <typename T, size_t N>
std::optional<T> optional(const Fields<N>& f, size_t i) {
    if (!f.has(i)) return std::nullopt;
    return read<T>(f.value(i), f.at(i));
}

template <typename T, size_t N>
std::optional<QList<T>> optionalList(const Fields<N>& f, size_t i) {
    if (!f.has(i)) return std::nullopt;
    return readList<T>(f.value(i), f.at(i));
}

template <>
PrivateEvidence read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 4> keys = {"text", "messageCount", "conversationCount", "redactions"};
    const Fields f(e, keys, where);
    PrivateEvidence v;
    v.text = f.text(0);
    v.messageCount = f.integer(1);
    v.conversationCount = f.integer(2);
    v.redactions = readList<QString>(f.required(3), f.at(3));
    return v;
}

template <>
RelationshipMemory read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 5> keys = {"id", "text", "kind", "sourceMessageID", "sourceQuote"};
    const Fields f(e, keys, where);
    RelationshipMemory m;
    m.id = f.uuid(0);
    m.text = f.text(1);
    m.kind = f.text(2);
    m.sourceMessageID = f.optUuid(3);
    m.sourceQuote = f.optText(4);
    return m;
}

template <>
ReplyFeedback read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 4> keys = {"id", "text", "liked", "date"};
    const Fields f(e, keys, where);
    ReplyFeedback v;
    v.id = f.uuid(0);
    v.text = f.text(1);
    v.liked = f.boolean(2);
    v.date = f.date(3);
    return v;
}

template <>
ReplyStyle read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 4> keys = {"samples", "preferences", "avoidedExpressions", "feedback"};
    const Fields f(e, keys, where);
    ReplyStyle s;
    s.samples = f.text(0);
    s.preferences = f.text(1);
    s.avoidedExpressions = f.text(2);
    s.feedback = optionalList<ReplyFeedback>(f, 3);
    return s;
}

template <>
RelationshipProfile read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 9> keys = {"alias",          "stage",           "goal",
                                                             "background",     "selfDescription", "otherDescription",
                                                             "speakerMapping", "replyStyle",      "memories"};
    const Fields f(e, keys, where);
    RelationshipProfile p;
    p.alias = f.text(0);
    p.stage = f.text(1);
    p.goal = f.text(2);
    p.background = f.text(3);
    p.selfDescription = f.text(4);
    p.otherDescription = f.text(5);
    p.speakerMapping = f.text(6);
    p.replyStyle = optional<ReplyStyle>(f, 7);
    p.memories = optionalList<RelationshipMemory>(f, 8);
    return p;
}

template <>
ChatMessage read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 8> keys = {
        "id", "role", "text", "date", "references", "privateEvidence", "generationState", "isReplyRefinement"};
    const Fields f(e, keys, where);
    ChatMessage m;
    m.id = f.uuid(0);
    m.role = json::named<MessageRole>(f.text(1));
    m.text = f.text(2);
    m.date = f.date(3);
    m.references = readList<QString>(f.required(4), f.at(4));
    m.privateEvidence = optional<PrivateEvidence>(f, 5);
    if (std::optional<QString> state = f.optText(6)) m.generationState = json::named<GenerationState>(*state);
    m.isReplyRefinement = f.optBool(7);
    return m;
}

// One relationship; its outline (what the sidebar and the header draw of
// one not shown) leaves out its messages, its attachment and its waiting
// memories. Fields are read in one order either way, so the first fault
// found is the same.
Conversation readConversation(const element& e, const Where& where, bool whole) {
    static constexpr std::array<std::string_view, 8> keys = {"id",     "profile",    "messages",          "updatedAt",
                                                             "isDemo", "savedDraft", "pendingAttachment", "pendingMemories"};
    const Fields f(e, keys, where);
    Conversation c;
    c.id = f.uuid(0);
    c.profile = read<RelationshipProfile>(f.required(1), f.at(1));
    if (whole) c.messages = readList<ChatMessage>(f.required(2), f.at(2));
    c.updatedAt = f.date(3);
    c.isDemo = f.boolean(4);
    c.savedDraft = f.optText(5);
    if (whole) {
        c.pendingAttachment = optional<PrivateEvidence>(f, 6);
        c.pendingMemories = optionalList<RelationshipMemory>(f, 7);
    }
    return c;
}

template <>
Conversation read(const element& e, const Where& where) {
    return readConversation(e, where, true);
}

// The relationships of a large history, decoded on two threads, a half
// each: the time goes to making the texts, and to the fresh memory they
// take, which two threads fault in at once. The first error in order is the
// one reported, as a single pass would report it.
QList<Conversation> readConversations(const element& e, const Where& where) {
    constexpr size_t parallelFrom = 16;
    simdjson::dom::array a;
    if (isNull(e) || e.get(a) != simdjson::SUCCESS || a.size() < parallelFrom) return readList<Conversation>(e, where);
    const std::vector<element> items(a.begin(), a.end());
    const auto readRange = [&](size_t from, size_t to, QList<Conversation>& out) {
        out.reserve(qsizetype(to - from));
        for (size_t i = from; i < to; ++i) out.append(read<Conversation>(items[i], Where{&where, {}, qsizetype(i)}));
    };
    // A few slices, one per core up to four, each read on its own thread
    // but the first; the first error in file order is the one reported.
    const size_t slices = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::vector<QList<Conversation>> parts(slices);
    std::vector<std::exception_ptr> errors(slices);
    const auto readSlice = [&](size_t k) {
        try {
            readRange(items.size() * k / slices, items.size() * (k + 1) / slices, parts[k]);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    parallel::runParts(slices, readSlice);
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    QList<Conversation> out = std::move(parts[0]);
    out.reserve(qsizetype(items.size()));
    for (size_t i = 1; i < slices; ++i) out.append(std::move(parts[i]));
    return out;
}

template <>
ConversationSnapshot read(const element& e, const Where& where) {
    static constexpr std::array<std::string_view, 3> keys = {"version", "conversations", "selectedID"};
    const Fields f(e, keys, where);
    ConversationSnapshot s;
    s.version = f.integer(0);
    s.conversations = readConversations(f.required(1), f.at(1));
    s.selectedID = f.optUuid(2);
    return s;
}

Conversation readOutline(const element& e, const Where& where) { return readConversation(e, where, false); }

// The outlines of the list, with the entry `selected` names (the first one
// of that id, as the store finds it; else the first entry) read whole.
QList<Conversation> readFirstScreen(const element& e, const Where& where, const std::optional<QUuid>& selected) {
    simdjson::dom::array a;
    if (isNull(e)) fail(DecodingError::Kind::Missing, where);
    if (e.get(a) != simdjson::SUCCESS) fail(DecodingError::Kind::WrongType, where);
    const std::vector<element> items(a.begin(), a.end());
    QList<Conversation> out;
    out.reserve(qsizetype(items.size()));
    qsizetype shown = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        out.append(readOutline(items[i], Where{&where, {}, qsizetype(i)}));
        if (shown < 0 && selected && out.last().id == *selected) shown = qsizetype(i);
    }
    if (out.isEmpty()) return out;
    if (shown < 0) shown = 0;
    out[shown] = read<Conversation>(items[size_t(shown)], Where{&where, {}, shown});
    return out;
}

QList<Conversation> readFirstScreenOutlines(const element& outlines, const Where& where) {
    simdjson::dom::array a;
    if (outlines.get(a) != simdjson::SUCCESS) fail(DecodingError::Kind::Corrupted, where);
    QList<Conversation> out;
    out.reserve(qsizetype(a.size()));
    qsizetype i = 0;
    for (const element item : a) out.append(readOutline(item, Where{&where, {}, i++}));
    return out;
}

// The first screen read without the document's tape, nor the whole of
// it: the outline scan finds the values the first screen needs, skipping
// every message list, and those values alone, copied into a small document,
// are parsed and read by the readers above, with the shown relationship's
// bytes read from where it stands. Keys are matched unescaped and every
// occurrence is copied in order, so a key given twice keeps its last value,
// as above. Anything unusual (another shape, an error of any kind) answers
// nullopt: the whole parse then reads it, and reports what it reports.
std::optional<ConversationSnapshot> quickFirstScreen(const outline::Source& source, qint64 start, bool allowBareList) {
    const std::optional<outline::Outline> found = outline::scan(source, start, allowBareList);
    if (!found) return std::nullopt;
    try {
        simdjson::dom::parser small;
        element root;
        if (small.parse(found->top).get(root) != simdjson::SUCCESS) return std::nullopt;
        ConversationSnapshot s;
        const Where listWhere = found->bare ? Where{nullptr, "$"} : Where{nullptr, "conversations"};
        if (!found->bare) {
            static constexpr std::array<std::string_view, 2> keys = {"version", "selectedID"};
            const Where at;
            const Fields f(root, keys, at);
            s.version = f.integer(0);
            s.selectedID = f.optUuid(1);
        }
        element outlines;
        if (small.parse(found->outlines).get(outlines) != simdjson::SUCCESS) return std::nullopt;
        s.conversations = readFirstScreenOutlines(outlines, listWhere);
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
        simdjson::padded_string bytes(size_t(span.to - span.from));
        element whole;
        if (!source.read(span.from, bytes.data(), span.to - span.from) || small.parse(bytes).get(whole) != simdjson::SUCCESS)
            return std::nullopt;
        s.conversations[shown] = read<Conversation>(whole, Where{&listWhere, {}, shown});
        return s;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

namespace json {

struct SnapshotParse::State {
    QByteArray input;  // parsed in place: kept as long as the parse
    bool allowBareList = false;
    bool parsed = false;
    bool withQt = false;  // a lone surrogate escape: Qt's reader reads it all
    simdjson::dom::parser parser;
    element root;

    // Without a byte-order mark, which Qt's reader skips too.
    QByteArrayView bytes() const {
        return input.startsWith("\xEF\xBB\xBF") ? QByteArrayView(input).sliced(3) : QByteArrayView(input);
    }
    // Bytes read by readCapped have room for the parser's look-ahead past
    // their end, and are parsed where they are; others are copied first.
    bool padded() const {
        static_assert(storage::readSlack >= qsizetype(simdjson::SIMDJSON_PADDING));
        return input.capacity() - input.size() >= storage::readSlack;
    }
    void parseWhole();
};

void SnapshotParse::State::parseWhole() {
    if (parsed) return;  // a parse that failed is tried again, and fails again
    const QByteArrayView bytes = this->bytes();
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
    if (const auto error = parser.parse(bytes.data(), size_t(bytes.size()), !padded()).get(root); error != simdjson::SUCCESS) {
        if (error == simdjson::STRING_ERROR && hasSurrogateEscape(bytes)) {
            // Qt writes a lone surrogate as an escape the parser refuses. With
            // the grammar otherwise sound, such a file is read as before.
            QByteArray probe = bytes.toByteArray();
            replaceSurrogateEscapes(probe);
            if (parser.parse(probe.constData(), size_t(probe.size())).error() == simdjson::SUCCESS) {
                withQt = true;
                parsed = true;
                parser = simdjson::dom::parser();
                return;
            }
        }
        throw DecodingError(DecodingError::Kind::Corrupted, QString::fromUtf8(simdjson::error_message(error)));
    }
    parsed = true;
}

SnapshotParse::SnapshotParse(const QByteArray& input, bool allowBareList) : d(std::make_unique<State>()) {
    d->input = input;
    d->allowBareList = allowBareList;
}

SnapshotParse::~SnapshotParse() = default;

ConversationSnapshot SnapshotParse::firstScreen() {
    if (!d->parsed) {
        const QByteArrayView bytes = d->bytes();
        if (std::optional<ConversationSnapshot> quick = quickFirstScreen(outline::MemorySource(bytes), 0, d->allowBareList))
            return std::move(*quick);
    }
    d->parseWhole();
    if (d->withQt) return readSnapshotWithQt(d->input, d->allowBareList);
    const element& root = d->root;
    if (d->allowBareList && root.type() == element_type::ARRAY) {
        try {
            ConversationSnapshot s;
            s.conversations = readFirstScreen(root, Where{nullptr, "$"}, std::nullopt);
            if (!s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
            return s;
        } catch (const DecodingError&) {
            // Not a bare list after all: report the snapshot form's error below.
        }
    }
    static constexpr std::array<std::string_view, 3> keys = {"version", "conversations", "selectedID"};
    const Where top;
    const Fields f(root, keys, top);
    ConversationSnapshot s;
    s.version = f.integer(0);
    s.selectedID = f.optUuid(2);
    s.conversations = readFirstScreen(f.required(1), f.at(1), s.selectedID);
    return s;
}

ConversationSnapshot SnapshotParse::decode() {
    d->parseWhole();
    if (d->withQt) return readSnapshotWithQt(d->input, d->allowBareList);
    // The records hold copies of every text: the parse's buffers, larger
    // than the file, go as soon as they are read, failed or not.
    struct Release {
        State& state;
        ~Release() { state.parser = simdjson::dom::parser(); }
    } release{*d};
    const element root = d->root;
    const Where top;
    if (d->allowBareList && root.type() == element_type::ARRAY) {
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

std::optional<ConversationSnapshot> readFirstScreenInPlace(int fd, qint64 size, bool allowBareList) {
    const outline::FileSource source(fd, size);
    // Without a byte-order mark, which Qt's reader skips too.
    char mark[3] = {};
    const qint64 start = size >= 3 && source.read(0, mark, 3) && std::string_view(mark, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    return quickFirstScreen(source, start, allowBareList);
}

ConversationSnapshot readSnapshot(const QByteArray& input, bool allowBareList) {
    return SnapshotParse(input, allowBareList).decode();
}

}  // namespace json
