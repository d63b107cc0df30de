/*
 * Compares the consultation records, turns them into their stored form and moves them to and from
 * JSON. sameFields, keepStoredForm, recordFrom and objectOf each walk a record's field list
 * through fields::each, so a member missing from the list is neither compared, read nor written.
 * Reading builds a Reader for an object; a nested record goes back through json::fromJson, which
 * builds another Reader with a longer path, and the first mismatch throws DecodingError. Writing
 * mirrors this: toJson calls objectOf, which calls jsonOf, which returns to toJson for a nested
 * record. Conversation::storageCopy is a separate step that encode does not take by itself.
 */
#include "records/Records.h"

#include "base/CoachError.h"
#include "base/FileRead.h"
#include "base/TextRules.h"
#include "records/RecordFields.h"
#include "records/ReplyPresentation.h"
#include "records/SnapshotReader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <string_view>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The stored texts of the fixed values.
template <typename Kind>
struct Names;
// Other has no row in these tables: a value without a row gets its text from otherText, and a text
// without a row becomes Other.
template <>
struct Names<MessageRole> {
    static constexpr std::pair<MessageRole, std::u16string_view> all[] = {{MessageRole::User, u"user"},
                                                                          {MessageRole::Assistant, u"assistant"}};
};
template <>
struct Names<GenerationState> {
    static constexpr std::pair<GenerationState, std::u16string_view> all[] = {{GenerationState::Generating, u"generating"},
                                                                              {GenerationState::Failed, u"failed"},
                                                                              {GenerationState::Interrupted, u"interrupted"}};
};
template <>
struct Names<ModelProvider> {
    static constexpr std::pair<ModelProvider, std::u16string_view> all[] = {{ModelProvider::Codex, u"Codex / ChatGPT 登录"},
                                                                            {ModelProvider::OpenAI, u"ChatGPT / OpenAI API"},
                                                                            {ModelProvider::DeepSeek, u"DeepSeek"},
                                                                            {ModelProvider::Local, u"本地模型"},
                                                                            {ModelProvider::Custom, u"自定义"}};
};

template <typename Kind>
QString nameOf(const OpenEnum<Kind>& v) {
    // The returned string points into the static table instead of copying it, which holds because
    // the table lives as long as the program.
    for (const auto& [kind, name] : Names<Kind>::all)
        if (kind == v.kind()) return QString::fromRawData(reinterpret_cast<const QChar*>(name.data()), qsizetype(name.size()));
    return v.otherText();
}

template <typename Kind>
OpenEnum<Kind> valueNamed(const QString& text) {
    // Compares code unit by code unit, so "User" does not match "user" and is kept as an Other
    // holding "User".
    for (const auto& [kind, name] : Names<Kind>::all)
        if (QStringView(text) == QStringView(name.data(), qsizetype(name.size()))) return kind;
    return OpenEnum<Kind>::other(text);
}

// Equality by a record's field list, in its order: texts by normalized
// form (fixed values by their stored texts too), lists element by element,
// options when both are absent or both present and equal; ids, numbers,
// Booleans, dates and nested records by their own ==.
template <typename T>
bool same(const T& a, const T& b) {
    // The fallback for types without a closer overload. Nested records land here too, and their
    // own == leads back to sameFields.
    return a == b;
}
bool same(const QString& a, const QString& b) { return text::equal(a, b); }
template <typename Kind>
bool same(const OpenEnum<Kind>& a, const OpenEnum<Kind>& b) {
    // The second test makes two Other values equal when their texts differ only in normalization.
    return a == b || text::equal(nameOf(a), nameOf(b));
}
template <typename T>
bool same(const QList<T>& a, const QList<T>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}
// Has to stay below the list overload: the call inside finds just the overloads declared above it,
// and an optional list placed earlier would fall to the plain == form.
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
}

template <fields::Record R>
bool sameFields(const R& a, const R& b) {
    bool equal = true;
    // The walk goes on after a mismatch, but the && keeps the remaining fields from being
    // compared.
    fields::each<R>([&](const auto& f, size_t) { equal = equal && same(a.*f.member, b.*f.member); });
    return equal;
}

// What the stored copy changes: the fields whose role says so, in this
// record or one it holds.
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<QList<T>> : std::true_type {};

// Answered at compile time. Lists and optionals are looked through to their element type, and a
// record differs as soon as one field has such a role or holds a type that differs; the recursion
// ends at plain types.
template <typename T>
constexpr bool storedDiffers() {
    if constexpr (IsList<T>::value || fields::isOptional<T>)
        return storedDiffers<typename T::value_type>();
    else if constexpr (fields::Record<T>)
        return std::apply(
            [](const auto&... f) {
                return (((f.role & (fields::NotStored | fields::VisibleText)) != 0 ||
                         storedDiffers<typename std::remove_cvref_t<decltype(f)>::Type>()) ||
                        ...);
            },
            fields::Of<T>::list);
    else
        return false;
}

// Makes `v` what the history file and backups hold: a field not stored is
// left empty, a visible text stands in for the text.
template <typename T>
void keepStoredForm(T& v) {
    // Types with nothing to change get an empty body, so a list of them is neither walked nor
    // detached from the original it shares its data with.
    if constexpr (!storedDiffers<T>()) {
        return;
    } else if constexpr (IsList<T>::value) {
        // Looping by non-const reference detaches the list first, so the edits stay in the copy.
        for (auto& item : v) keepStoredForm(item);
    } else if constexpr (fields::isOptional<T>) {
        if (v) keepStoredForm(*v);
    } else {
        fields::each<T>([&v](const auto& f, size_t) {
            auto& member = v.*f.member;
            using M = std::remove_cvref_t<decltype(member)>;
            // An optional becomes absent and a text empty. The return matters: a cleared field
            // must not go on to the steps below.
            if (f.role & fields::NotStored) {
                member = M{};
                return;
            }
            // The role is a run-time value, so this branch is compiled for every text field; the
            // requires clause limits it to records that have visibleText. For a ChatMessage that
            // method also reads role, so role must still hold its value when the text is replaced.
            if constexpr (std::is_same_v<M, QString> && requires { v.visibleText(); }) {
                if ((f.role & fields::VisibleText) && v.visibleTextDiffers()) member = v.visibleText();
            }
            keepStoredForm(member);
        });
    }
}

// The strict reader: required keys must be present, non-null and of the
// right type; optional keys may be missing or null.
class Reader {
public:
    // Null or undefined counts as Missing, anything else that is not an object as WrongType. The
    // check comes before any field is read.
    Reader(const QJsonValue& v, const QString& path) : m_path(path) {
        if (!v.isObject())
            throw DecodingError(v.isNull() || v.isUndefined() ? DecodingError::Kind::Missing : DecodingError::Kind::WrongType,
                                path);
        m_obj = v.toObject();
    }

    // Reads the member of `field` from its key.
    template <typename F, typename T>
    void read(const F& field, T& member) const {
        const QLatin1StringView key(field.key.data(), qsizetype(field.key.size()));
        auto it = m_obj.constFind(key);
        // A null member is treated like an absent key: an optional field becomes empty, a required
        // one reports Missing rather than WrongType.
        const bool present = it != m_obj.constEnd() && !it->isNull();
        if constexpr (fields::isOptional<T>) {
            member.reset();
            if (!present) return;
            // The value is built aside and moved in once it has been read completely. Optional
            // covers absence only: a present value of the wrong type still throws.
            auto value = fields::blank<typename T::value_type>();
            take(*it, where(key), value);
            member = std::move(value);
        } else {
            // Defaults in the record's declaration do not stand in for a missing key.
            if (!present) throw DecodingError(DecodingError::Kind::Missing, where(key));
            take(*it, where(key), member);
        }
    }

    // Public because readSnapshotWithQt reads a bare list without an enclosing object. One bad
    // element fails the whole list, and its index goes into the path: the third element under "$"
    // is reported as "$[2]".
    template <typename T>
    static void take(const QJsonValue& v, const QString& path, QList<T>& out) {
        if (v.isNull() || v.isUndefined()) throw DecodingError(DecodingError::Kind::Missing, path);
        if (!v.isArray()) throw DecodingError(DecodingError::Kind::WrongType, path);
        const QJsonArray a = v.toArray();
        out.clear();
        out.reserve(a.size());
        for (qsizetype i = 0; i < a.size(); ++i) {
            T item = fields::blank<T>();
            take(a[i], path + u'[' + QString::number(i) + u']', item);
            out.append(std::move(item));
        }
    }

private:
    // At the top level the path is empty and the key stands alone; below "$[0]" a key k gives
    // "$[0].k".
    QString where(QLatin1StringView key) const { return m_path.isEmpty() ? QString(key) : m_path + u'.' + key; }

    static void take(const QJsonValue& v, const QString& path, QString& out) { out = asText(v, path); }
    static void take(const QJsonValue& v, const QString& path, qint64& out) { out = asInteger(v, path); }
    static void take(const QJsonValue& v, const QString& path, bool& out) { out = asBool(v, path); }
    // Fractions are accepted here, unlike for the integer fields; jsonOf writes the same number
    // back from seconds.
    static void take(const QJsonValue& v, const QString& path, Instant& out) { out = Instant{asNumber(v, path)}; }
    static void take(const QJsonValue& v, const QString& path, QUuid& out) { out = asUuid(v, path); }
    // An unknown text is no error, since it is kept as Other; a value that is not a string still
    // throws.
    template <typename Kind>
    static void take(const QJsonValue& v, const QString& path, OpenEnum<Kind>& out) {
        out = json::named<Kind>(asText(v, path));
    }
    // This uses the fromJson specializations before their definitions below, so each must be
    // declared in the header.
    template <fields::Record R>
    static void take(const QJsonValue& v, const QString& path, R& out) {
        out = json::fromJson<R>(v, path);
    }

    static QString asText(const QJsonValue& v, const QString& path) {
        // read has already sorted out null members, so for those this test changes nothing; it
        // makes a null element of a text list report Missing.
        if (v.isNull() || v.isUndefined()) throw DecodingError(DecodingError::Kind::Missing, path);
        if (!v.isString()) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toString();
    }
    static double asNumber(const QJsonValue& v, const QString& path) {
        if (!v.isDouble()) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toDouble();
    }
    // For example, 7 gives 7 with both fallbacks and passes, 0 gives 0 twice and passes, while 1.5
    // gives 0 and then 1 and is refused.
    static qint64 asInteger(const QJsonValue& v, const QString& path) {
        // Whole numbers inside the 64-bit range only, read exactly (a double
        // would lose the low digits past 2^53). toInteger falls back to its
        // argument otherwise, so two different fallbacks tell the cases apart.
        if (!v.isDouble() || v.toInteger(0) != v.toInteger(1)) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toInteger();
    }
    static bool asBool(const QJsonValue& v, const QString& path) {
        if (!v.isBool()) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toBool();
    }
    // A string that is not a UUID is Corrupted, which sets it apart from a value of the wrong JSON
    // type.
    static QUuid asUuid(const QJsonValue& v, const QString& path) {
        auto id = json::parseUuid(asText(v, path));
        if (!id) throw DecodingError(DecodingError::Kind::Corrupted, path);
        return *id;
    }

    QJsonObject m_obj;
    QString m_path;
};

// A record read by its field list.
template <fields::Record R>
R recordFrom(const QJsonValue& v, const QString& path) {
    const Reader r(v, path);
    R out = fields::blank<R>();
    // Fields are read in list order, so with several bad fields the first in the list is the one
    // reported, and no half-filled record is returned.
    fields::each<R>([&](const auto& f, size_t) { r.read(f, out.*f.member); });
    return out;
}

// The JSON form of a member, by its type.
QJsonValue jsonOf(const QString& v) { return v; }
// Passed on as an integer, not a double, so the low digits of values past 2^53 survive and
// asInteger can read them back exactly.
QJsonValue jsonOf(qint64 v) { return QJsonValue(v); }
QJsonValue jsonOf(bool v) { return v; }
QJsonValue jsonOf(const Instant& v) { return v.seconds; }
QJsonValue jsonOf(const QUuid& v) { return json::uuidText(v); }
template <typename Kind>
QJsonValue jsonOf(const OpenEnum<Kind>& v) {
    return json::name(v);
}
template <fields::Record R>
QJsonValue jsonOf(const R& v) {
    return json::toJson(v);
}
// Stays below the other overloads because the call for the elements relies on their being declared
// first.
template <typename T>
QJsonValue jsonOf(const QList<T>& list) {
    QJsonArray a;
    for (const T& v : list) a.append(jsonOf(v));
    return a;
}

// A record written by its field list; absent optional fields are left out.
template <fields::Record R>
QJsonObject objectOf(const R& v) {
    QJsonObject o;
    fields::each<R>([&](const auto& f, size_t) {
        const QLatin1StringView key(f.key.data(), qsizetype(f.key.size()));
        const auto& member = v.*f.member;
        if constexpr (fields::isOptional<std::remove_cvref_t<decltype(member)>>) {
            // A present but empty list is still written, as [], so "none" and "empty" remain
            // distinct after reading back.
            if (member) o.insert(key, jsonOf(*member));
        } else {
            o.insert(key, jsonOf(member));
        }
    });
    return o;
}

}  // namespace

// ---- equality ----

bool PrivateEvidence::operator==(const PrivateEvidence& o) const { return sameFields(*this, o); }
// A field newly added to a record takes part in these comparisons only once it is in that record's
// field list.
bool RelationshipMemory::operator==(const RelationshipMemory& o) const { return sameFields(*this, o); }
bool ReplyFeedback::operator==(const ReplyFeedback& o) const { return sameFields(*this, o); }
bool ReplyStyle::operator==(const ReplyStyle& o) const { return sameFields(*this, o); }
bool RelationshipProfile::operator==(const RelationshipProfile& o) const { return sameFields(*this, o); }
bool ChatMessage::operator==(const ChatMessage& o) const { return sameFields(*this, o); }
bool Conversation::operator==(const Conversation& o) const { return sameFields(*this, o); }
bool ModelConfiguration::operator==(const ModelConfiguration& o) const { return sameFields(*this, o); }

// ---- behaviour ----

namespace {
// Must stay identical to the opening in the pattern of hidingArchiveExcerpts: holdsExcerpt decides
// whether that pattern is run at all.
const QString excerptOpening = u"【本机聊天资料节选："_s;

// A streamed answer is searched at every partial text.
bool holdsExcerpt(QStringView s) { return text::indexOfMarker(s, excerptOpening) >= 0; }
}  // namespace

QString hidingArchiveExcerpts(const QString& s) {
    if (!holdsExcerpt(s)) return s;
    // The lazy match stops at the first end mark, so two blocks give two placeholders and the text
    // between them stays. The "$" alternative hides a block whose end mark has not arrived yet, as
    // happens during streaming. Only the pattern text is static, because a Regex may be used from
    // one thread only.
    static const QString pattern = u"(?s)【本机聊天资料节选：.*?(?:【节选结束】|$)"_s;
    return text::Regex(pattern).replaceAll(s, u"[私密参考已隐藏]");
}

// Excerpts are hidden before the reply is cut. In the other order, a memory tag quoted inside an
// excerpt would cut the answer there and lose what follows the excerpt. Texts of other roles are
// not trimmed.
QString ChatMessage::visibleText() const {
    QString t = hidingArchiveExcerpts(text);
    if (role == MessageRole::Assistant) t = ReplyPresentation::visiblePartial(t);
    return t;
}

bool ChatMessage::visibleTextDiffers() const {
    // An excerpt is always replaced by its placeholder.
    if (holdsExcerpt(text)) return true;
    // Without an excerpt, visibleText changes nothing but assistant texts.
    if (role != MessageRole::Assistant) return false;
    // The reply is cut at its memory tag, or at a start of the tag at its
    // end, and trimmed: each of those needs a '<' or white space at an end.
    if (!text.contains(u'<') && text::isTrimmed(text)) return false;
    // No excerpt is left to hide here, so this alone equals visibleText. For instance "好 <td" ends
    // in a start of the tag and is shown as "好".
    return ReplyPresentation::visiblePartial(text) != text;
}

Conversation Conversation::storageCopy() const {
    Conversation copy = *this;
    keepStoredForm(copy);
    return copy;
}

// Searches from the end past any answers; the first user message found decides, and a flag that is
// absent counts as false.
bool Conversation::isRefiningReply() const {
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages[i].role == MessageRole::User) return messages[i].isReplyRefinement.value_or(false);
    return false;
}

// Incomplete answers are dropped before the limit is applied, so they use up none of its places:
// 15 messages with 3 failed answers leave exactly 12. The questions to those answers stay.
QList<ChatMessage> Conversation::historyWindow() const {
    QList<ChatMessage> kept;
    for (const ChatMessage& m : messages)
        if (!(m.role == MessageRole::Assistant && m.generationState)) kept.append(m);
    // With 15 messages kept, mid(3) drops the three oldest.
    if (kept.size() > historyLimit) kept = kept.mid(kept.size() - historyLimit);
    return kept;
}

// ---- snapshot ----

ConversationSnapshot json::readSnapshotWithQt(const QByteArray& input, bool allowBareList) {
    // Qt's reader drops a raw U+FEFF that opens a string, but keeps an
    // escaped one. Past a byte-order mark opening the file, the bytes of one
    // can stand only inside a string.
    const qsizetype at = input.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    // The opening mark is cut off before the replacement below; otherwise it would become an
    // escape outside any string and the parse would fail.
    QByteArray bytes = input.sliced(at);
    if (bytes.contains("\xEF\xBB\xBF")) bytes.replace("\xEF\xBB\xBF", "\\ufeff");
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    // An empty list is accepted and leaves selectedID absent; otherwise the first conversation is
    // selected. The version keeps its default of 1, which decode accepts.
    if (allowBareList && err.error == QJsonParseError::NoError && doc.isArray()) {
        try {
            ConversationSnapshot s;
            Reader::take(QJsonValue(doc.array()), u"$"_s, s.conversations);
            if (!s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
            return s;
        } catch (const DecodingError&) {
            // Not a bare list after all: report the snapshot form's error below.
        }
    }
    if (err.error != QJsonParseError::NoError) throw DecodingError(DecodingError::Kind::Corrupted, err.errorString());
    // An array that arrives here, because bare lists are not allowed or one of its elements was
    // bad, is refused by the Reader as WrongType.
    return json::fromJson<ConversationSnapshot>(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
}

// The version is checked after the whole input has been read, so an error thrown by the reader
// comes first. Any version but 1 is refused, lower ones included.
ConversationSnapshot ConversationSnapshot::decode(const QByteArray& bytes, bool allowBareList) {
    ConversationSnapshot s = json::readSnapshot(bytes, allowBareList);
    if (s.version != 1) throw CoachError(u"此版本无法读取较新的历史格式"_s);
    return s;
}

ConversationSnapshot ConversationSnapshot::load(const QString& path, bool* bareList) {
    // Read like any outside file: whatever sits at the path (a FIFO, a
    // device, a folder, a huge file) fails with its own errno, never hangs.
    const QByteArray bytes = storage::readCapped(path, byteLimit);
    // Exactly 268435456 bytes still pass; one more is refused before any decoding.
    if (bytes.size() > byteLimit) throw FileError(EFBIG, path);
    ConversationSnapshot s = decode(bytes);
    // Set only after decoding succeeded, so when load throws the caller's variable keeps its old
    // value.
    if (bareList) {
        // Decoded, so the first byte past a byte-order mark and white space opens the value.
        const qsizetype at = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        *bareList = QByteArrayView(bytes).sliced(at).trimmed().startsWith('[');
    }
    return s;
}

// Writes the conversations as they stand; where the stored form is wanted, storageCopy has to be
// applied to them first.
QByteArray ConversationSnapshot::encode() const { return json::compact(json::toJson(*this)); }

// ---- JSON ----

namespace json {

// QUuid gives lower-case digits, hence the upper-casing. parseUuid takes either case but no
// braces.
QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString name(const OpenEnum<MessageRole>& v) { return nameOf(v); }
QString name(const OpenEnum<GenerationState>& v) { return nameOf(v); }
QString name(const OpenEnum<ModelProvider>& v) { return nameOf(v); }

// These specializations give other files access to valueNamed, which is local to this one; a new
// fixed-value type needs its Names table as well as its own name and named.
template <>
OpenEnum<MessageRole> named(const QString& text) {
    return valueNamed<MessageRole>(text);
}
template <>
OpenEnum<GenerationState> named(const QString& text) {
    return valueNamed<GenerationState>(text);
}
template <>
OpenEnum<ModelProvider> named(const QString& text) {
    return valueNamed<ModelProvider>(text);
}

// The shape is checked by hand first, because QUuid::fromString also accepts forms such as one in
// braces.
std::optional<QUuid> parseUuid(const QString& s) {
    if (s.size() != 36) return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        QChar c = s[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Characters outside ASCII are replaced by 'x', which is no hex digit, so isxdigit never
        // receives a value outside its range.
        if (dash ? c != u'-' : !isxdigit(c.unicode() < 128 ? c.toLatin1() : 'x')) return std::nullopt;
    }
    QUuid id = QUuid::fromString(s);
    // A null result is also how fromString reports failure, so it is accepted only when the text
    // really spells out the all-zero UUID.
    if (id.isNull() && s != u"00000000-0000-0000-0000-000000000000") return std::nullopt;
    return id;
}

QJsonValue parse(const QByteArray& bytes) {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError) throw DecodingError(DecodingError::Kind::Corrupted, err.errorString());
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Overloads rather than one template, so jsonOf can pick the right one for a nested record from
// its type.
QJsonObject toJson(const PrivateEvidence& v) { return objectOf(v); }
QJsonObject toJson(const RelationshipMemory& v) { return objectOf(v); }
QJsonObject toJson(const ReplyFeedback& v) { return objectOf(v); }
QJsonObject toJson(const ReplyStyle& v) { return objectOf(v); }
QJsonObject toJson(const RelationshipProfile& v) { return objectOf(v); }
QJsonObject toJson(const ChatMessage& v) { return objectOf(v); }
QJsonObject toJson(const Conversation& v) { return objectOf(v); }
QJsonObject toJson(const ModelConfiguration& v) { return objectOf(v); }
QJsonObject toJson(const AvailableModel& v) { return objectOf(v); }
QJsonObject toJson(const ConversationSnapshot& v) { return objectOf(v); }

// The path is the position of this value in the whole input and is used only in errors; callers at
// the top level leave it empty.
template <>
PrivateEvidence fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<PrivateEvidence>(v, path);
}
template <>
RelationshipMemory fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<RelationshipMemory>(v, path);
}
template <>
ReplyFeedback fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<ReplyFeedback>(v, path);
}
template <>
ReplyStyle fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<ReplyStyle>(v, path);
}
template <>
RelationshipProfile fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<RelationshipProfile>(v, path);
}
template <>
ChatMessage fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<ChatMessage>(v, path);
}
template <>
Conversation fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<Conversation>(v, path);
}
template <>
ModelConfiguration fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<ModelConfiguration>(v, path);
}
template <>
AvailableModel fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<AvailableModel>(v, path);
}
template <>
ConversationSnapshot fromJson(const QJsonValue& v, const QString& path) {
    return recordFrom<ConversationSnapshot>(v, path);
}

}  // namespace json
