#include "records/Records.h"

#include "base/CoachError.h"
#include "base/FileRead.h"
#include "base/TextRules.h"
#include "records/ReplyPresentation.h"
#include "records/SnapshotReader.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <string_view>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

bool equalTexts(const QList<QString>& a, const QList<QString>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (!text::equal(a[i], b[i])) return false;
    return true;
}

bool equalText(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

// The stored texts of the fixed values.
template <typename Kind>
struct Names;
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
    for (const auto& [kind, name] : Names<Kind>::all)
        if (kind == v.kind()) return QString::fromRawData(reinterpret_cast<const QChar*>(name.data()), qsizetype(name.size()));
    return v.otherText();
}

template <typename Kind>
OpenEnum<Kind> valueNamed(const QString& text) {
    for (const auto& [kind, name] : Names<Kind>::all)
        if (QStringView(text) == QStringView(name.data(), qsizetype(name.size()))) return kind;
    return OpenEnum<Kind>::other(text);
}

// Records compare their texts by normalized form, these fields included.
template <typename Kind>
bool equalNames(const OpenEnum<Kind>& a, const OpenEnum<Kind>& b) {
    return a == b || text::equal(nameOf(a), nameOf(b));
}

template <typename Kind>
bool equalNames(const std::optional<OpenEnum<Kind>>& a, const std::optional<OpenEnum<Kind>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equalNames(*a, *b);
}

// The strict reader: required keys must be present, non-null and of the
// right type; optional keys may be missing or null.
class Reader {
public:
    Reader(const QJsonValue& v, const QString& path) : m_path(path) {
        if (!v.isObject())
            throw DecodingError(v.isNull() || v.isUndefined() ? DecodingError::Kind::Missing : DecodingError::Kind::WrongType,
                                path);
        m_obj = v.toObject();
    }

    QJsonValue required(const QString& key) const {
        auto it = m_obj.constFind(key);
        if (it == m_obj.constEnd() || it->isNull()) throw DecodingError(DecodingError::Kind::Missing, where(key));
        return *it;
    }
    std::optional<QJsonValue> optional(const QString& key) const {
        auto it = m_obj.constFind(key);
        if (it == m_obj.constEnd() || it->isNull()) return std::nullopt;
        return *it;
    }

    QString where(const QString& key) const { return m_path.isEmpty() ? key : m_path + u'.' + key; }

    QString text(const QString& key) const { return asText(required(key), where(key)); }
    qint64 integer(const QString& key) const { return asInteger(required(key), where(key)); }
    bool boolean(const QString& key) const { return asBool(required(key), where(key)); }
    Instant date(const QString& key) const { return Instant{asNumber(required(key), where(key))}; }
    QUuid uuid(const QString& key) const { return asUuid(required(key), where(key)); }
    QList<QString> texts(const QString& key) const {
        QJsonValue v = required(key);
        if (!v.isArray()) throw DecodingError(DecodingError::Kind::WrongType, where(key));
        QList<QString> out;
        const QJsonArray a = v.toArray();
        out.reserve(a.size());
        for (qsizetype i = 0; i < a.size(); ++i) out.append(asText(a[i], where(key) + u'[' + QString::number(i) + u']'));
        return out;
    }
    template <typename T>
    T record(const QString& key) const {
        return json::fromJson<T>(required(key), where(key));
    }
    template <typename T>
    QList<T> list(const QString& key) const {
        return asList<T>(required(key), where(key));
    }

    std::optional<QString> optText(const QString& key) const {
        auto v = optional(key);
        return v ? std::optional(asText(*v, where(key))) : std::nullopt;
    }
    std::optional<bool> optBool(const QString& key) const {
        auto v = optional(key);
        return v ? std::optional(asBool(*v, where(key))) : std::nullopt;
    }
    std::optional<QUuid> optUuid(const QString& key) const {
        auto v = optional(key);
        return v ? std::optional(asUuid(*v, where(key))) : std::nullopt;
    }
    template <typename T>
    std::optional<T> optRecord(const QString& key) const {
        auto v = optional(key);
        return v ? std::optional(json::fromJson<T>(*v, where(key))) : std::nullopt;
    }
    template <typename T>
    std::optional<QList<T>> optList(const QString& key) const {
        auto v = optional(key);
        return v ? std::optional(asList<T>(*v, where(key))) : std::nullopt;
    }

    template <typename T>
    static QList<T> asList(const QJsonValue& v, const QString& path) {
        if (v.isNull() || v.isUndefined()) throw DecodingError(DecodingError::Kind::Missing, path);
        if (!v.isArray()) throw DecodingError(DecodingError::Kind::WrongType, path);
        const QJsonArray a = v.toArray();
        QList<T> out;
        out.reserve(a.size());
        for (qsizetype i = 0; i < a.size(); ++i) out.append(json::fromJson<T>(a[i], path + u'[' + QString::number(i) + u']'));
        return out;
    }

private:
    static QString asText(const QJsonValue& v, const QString& path) {
        if (v.isNull() || v.isUndefined()) throw DecodingError(DecodingError::Kind::Missing, path);
        if (!v.isString()) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toString();
    }
    static double asNumber(const QJsonValue& v, const QString& path) {
        if (!v.isDouble()) throw DecodingError(DecodingError::Kind::WrongType, path);
        return v.toDouble();
    }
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
    static QUuid asUuid(const QJsonValue& v, const QString& path) {
        auto id = json::parseUuid(asText(v, path));
        if (!id) throw DecodingError(DecodingError::Kind::Corrupted, path);
        return *id;
    }

    QJsonObject m_obj;
    QString m_path;
};

QJsonArray textArray(const QList<QString>& list) {
    QJsonArray a;
    for (const QString& s : list) a.append(s);
    return a;
}

template <typename T>
QJsonArray recordArray(const QList<T>& list) {
    QJsonArray a;
    for (const T& v : list) a.append(json::toJson(v));
    return a;
}

}  // namespace

// ---- equality ----

bool PrivateEvidence::operator==(const PrivateEvidence& o) const {
    return text::equal(text, o.text) && messageCount == o.messageCount && conversationCount == o.conversationCount &&
           equalTexts(redactions, o.redactions);
}

bool RelationshipMemory::operator==(const RelationshipMemory& o) const {
    return id == o.id && text::equal(text, o.text) && text::equal(kind, o.kind) && sourceMessageID == o.sourceMessageID &&
           equalText(sourceQuote, o.sourceQuote);
}

bool ReplyFeedback::operator==(const ReplyFeedback& o) const {
    return id == o.id && text::equal(text, o.text) && liked == o.liked && date == o.date;
}

bool ReplyStyle::operator==(const ReplyStyle& o) const {
    return text::equal(samples, o.samples) && text::equal(preferences, o.preferences) &&
           text::equal(avoidedExpressions, o.avoidedExpressions) && feedback == o.feedback;
}

bool RelationshipProfile::operator==(const RelationshipProfile& o) const {
    return text::equal(alias, o.alias) && text::equal(stage, o.stage) && text::equal(goal, o.goal) &&
           text::equal(background, o.background) && text::equal(selfDescription, o.selfDescription) &&
           text::equal(otherDescription, o.otherDescription) && text::equal(speakerMapping, o.speakerMapping) &&
           replyStyle == o.replyStyle && memories == o.memories;
}

bool ChatMessage::operator==(const ChatMessage& o) const {
    return id == o.id && equalNames(role, o.role) && text::equal(text, o.text) && date == o.date &&
           equalTexts(references, o.references) && privateEvidence == o.privateEvidence &&
           equalNames(generationState, o.generationState) && isReplyRefinement == o.isReplyRefinement;
}

bool Conversation::operator==(const Conversation& o) const {
    return id == o.id && profile == o.profile && messages == o.messages && updatedAt == o.updatedAt && isDemo == o.isDemo &&
           equalText(savedDraft, o.savedDraft) && pendingAttachment == o.pendingAttachment &&
           pendingMemories == o.pendingMemories;
}

bool ModelConfiguration::operator==(const ModelConfiguration& o) const {
    return equalNames(provider, o.provider) && text::equal(baseURL, o.baseURL) && text::equal(model, o.model);
}

// ---- behaviour ----

namespace {
const QString excerptOpening = u"【本机聊天资料节选："_s;

// A streamed answer is searched at every partial text.
bool holdsExcerpt(QStringView s) { return text::indexOfMarker(s, excerptOpening) >= 0; }
}  // namespace

QString hidingArchiveExcerpts(const QString& s) {
    if (!holdsExcerpt(s)) return s;
    static const QString pattern = u"(?s)【本机聊天资料节选：.*?(?:【节选结束】|$)"_s;
    return text::Regex(pattern).replaceAll(s, u"[私密参考已隐藏]");
}

QString ChatMessage::visibleText() const {
    QString t = hidingArchiveExcerpts(text);
    if (role == MessageRole::Assistant) t = ReplyPresentation::visiblePartial(t);
    return t;
}

bool ChatMessage::visibleTextDiffers() const {
    // An excerpt is always replaced by its placeholder.
    if (holdsExcerpt(text)) return true;
    if (role != MessageRole::Assistant) return false;
    // The reply is cut at its memory tag, or at a start of the tag at its
    // end, and trimmed: each of those needs a '<' or white space at an end.
    if (!text.contains(u'<') && text::isTrimmed(text)) return false;
    return ReplyPresentation::visiblePartial(text) != text;
}

Conversation Conversation::storageCopy() const {
    Conversation copy = *this;
    for (ChatMessage& m : copy.messages) {
        m.text = m.visibleText();
        m.privateEvidence.reset();
    }
    return copy;
}

bool Conversation::isRefiningReply() const {
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages[i].role == MessageRole::User) return messages[i].isReplyRefinement.value_or(false);
    return false;
}

QList<ChatMessage> Conversation::historyWindow() const {
    QList<ChatMessage> kept;
    for (const ChatMessage& m : messages)
        if (!(m.role == MessageRole::Assistant && m.generationState)) kept.append(m);
    if (kept.size() > historyLimit) kept = kept.mid(kept.size() - historyLimit);
    return kept;
}

// ---- snapshot ----

ConversationSnapshot json::readSnapshotWithQt(const QByteArray& input, bool allowBareList) {
    // Qt's reader drops a raw U+FEFF that opens a string, but keeps an
    // escaped one. Past a byte-order mark opening the file, the bytes of one
    // can stand only inside a string.
    const qsizetype at = input.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    QByteArray bytes = input.sliced(at);
    if (bytes.contains("\xEF\xBB\xBF")) bytes.replace("\xEF\xBB\xBF", "\\ufeff");
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (allowBareList && err.error == QJsonParseError::NoError && doc.isArray()) {
        try {
            ConversationSnapshot s;
            s.conversations = Reader::asList<Conversation>(doc.array(), u"$"_s);
            if (!s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
            return s;
        } catch (const DecodingError&) {
            // Not a bare list after all: report the snapshot form's error below.
        }
    }
    if (err.error != QJsonParseError::NoError) throw DecodingError(DecodingError::Kind::Corrupted, err.errorString());
    return json::fromJson<ConversationSnapshot>(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
}

ConversationSnapshot ConversationSnapshot::decode(const QByteArray& bytes, bool allowBareList) {
    ConversationSnapshot s = json::readSnapshot(bytes, allowBareList);
    if (s.version != 1) throw CoachError(u"此版本无法读取较新的历史格式"_s);
    return s;
}

ConversationSnapshot ConversationSnapshot::load(const QString& path, bool* bareList) {
    // Read like any outside file: whatever sits at the path (a FIFO, a
    // device, a folder, a huge file) fails with its own errno, never hangs.
    const QByteArray bytes = storage::readCapped(path, byteLimit);
    if (bytes.size() > byteLimit) throw FileError(EFBIG, path);
    ConversationSnapshot s = decode(bytes);
    if (bareList) {
        // Decoded, so the first byte past a byte-order mark and white space opens the value.
        const qsizetype at = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        *bareList = QByteArrayView(bytes).sliced(at).trimmed().startsWith('[');
    }
    return s;
}

QByteArray ConversationSnapshot::encode() const { return json::compact(json::toJson(*this)); }

// ---- JSON ----

namespace json {

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

QString name(const OpenEnum<MessageRole>& v) { return nameOf(v); }
QString name(const OpenEnum<GenerationState>& v) { return nameOf(v); }
QString name(const OpenEnum<ModelProvider>& v) { return nameOf(v); }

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

std::optional<QUuid> parseUuid(const QString& s) {
    if (s.size() != 36) return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        QChar c = s[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != u'-' : !isxdigit(c.unicode() < 128 ? c.toLatin1() : 'x')) return std::nullopt;
    }
    QUuid id = QUuid::fromString(s);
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

QJsonObject toJson(const PrivateEvidence& v) {
    return {{u"text"_s, v.text},
            {u"messageCount"_s, QJsonValue(v.messageCount)},
            {u"conversationCount"_s, QJsonValue(v.conversationCount)},
            {u"redactions"_s, textArray(v.redactions)}};
}

QJsonObject toJson(const RelationshipMemory& v) {
    QJsonObject o{{u"id"_s, uuidText(v.id)}, {u"text"_s, v.text}, {u"kind"_s, v.kind}};
    if (v.sourceMessageID) o.insert(u"sourceMessageID"_s, uuidText(*v.sourceMessageID));
    if (v.sourceQuote) o.insert(u"sourceQuote"_s, *v.sourceQuote);
    return o;
}

QJsonObject toJson(const ReplyFeedback& v) {
    return {{u"id"_s, uuidText(v.id)}, {u"text"_s, v.text}, {u"liked"_s, v.liked}, {u"date"_s, v.date.seconds}};
}

QJsonObject toJson(const ReplyStyle& v) {
    QJsonObject o{{u"samples"_s, v.samples}, {u"preferences"_s, v.preferences}, {u"avoidedExpressions"_s, v.avoidedExpressions}};
    if (v.feedback) o.insert(u"feedback"_s, recordArray(*v.feedback));
    return o;
}

QJsonObject toJson(const RelationshipProfile& v) {
    QJsonObject o{{u"alias"_s, v.alias},
                  {u"stage"_s, v.stage},
                  {u"goal"_s, v.goal},
                  {u"background"_s, v.background},
                  {u"selfDescription"_s, v.selfDescription},
                  {u"otherDescription"_s, v.otherDescription},
                  {u"speakerMapping"_s, v.speakerMapping}};
    if (v.replyStyle) o.insert(u"replyStyle"_s, toJson(*v.replyStyle));
    if (v.memories) o.insert(u"memories"_s, recordArray(*v.memories));
    return o;
}

QJsonObject toJson(const ChatMessage& v) {
    QJsonObject o{{u"id"_s, uuidText(v.id)},
                  {u"role"_s, name(v.role)},
                  {u"text"_s, v.text},
                  {u"date"_s, v.date.seconds},
                  {u"references"_s, textArray(v.references)}};
    if (v.privateEvidence) o.insert(u"privateEvidence"_s, toJson(*v.privateEvidence));
    if (v.generationState) o.insert(u"generationState"_s, name(*v.generationState));
    if (v.isReplyRefinement) o.insert(u"isReplyRefinement"_s, *v.isReplyRefinement);
    return o;
}

QJsonObject toJson(const Conversation& v) {
    QJsonObject o{{u"id"_s, uuidText(v.id)},
                  {u"profile"_s, toJson(v.profile)},
                  {u"messages"_s, recordArray(v.messages)},
                  {u"updatedAt"_s, v.updatedAt.seconds},
                  {u"isDemo"_s, v.isDemo}};
    if (v.savedDraft) o.insert(u"savedDraft"_s, *v.savedDraft);
    if (v.pendingAttachment) o.insert(u"pendingAttachment"_s, toJson(*v.pendingAttachment));
    if (v.pendingMemories) o.insert(u"pendingMemories"_s, recordArray(*v.pendingMemories));
    return o;
}

QJsonObject toJson(const ModelConfiguration& v) {
    return {{u"provider"_s, name(v.provider)}, {u"baseURL"_s, v.baseURL}, {u"model"_s, v.model}};
}

QJsonObject toJson(const AvailableModel& v) { return {{u"id"_s, v.id}, {u"title"_s, v.title}}; }

QJsonObject toJson(const ConversationSnapshot& v) {
    QJsonObject o{{u"version"_s, QJsonValue(v.version)}, {u"conversations"_s, recordArray(v.conversations)}};
    if (v.selectedID) o.insert(u"selectedID"_s, uuidText(*v.selectedID));
    return o;
}

template <>
PrivateEvidence fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    PrivateEvidence e;
    e.text = r.text(u"text"_s);
    e.messageCount = r.integer(u"messageCount"_s);
    e.conversationCount = r.integer(u"conversationCount"_s);
    e.redactions = r.texts(u"redactions"_s);
    return e;
}

template <>
RelationshipMemory fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    RelationshipMemory m;
    m.id = r.uuid(u"id"_s);
    m.text = r.text(u"text"_s);
    m.kind = r.text(u"kind"_s);
    m.sourceMessageID = r.optUuid(u"sourceMessageID"_s);
    m.sourceQuote = r.optText(u"sourceQuote"_s);
    return m;
}

template <>
ReplyFeedback fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    ReplyFeedback f;
    f.id = r.uuid(u"id"_s);
    f.text = r.text(u"text"_s);
    f.liked = r.boolean(u"liked"_s);
    f.date = r.date(u"date"_s);
    return f;
}

template <>
ReplyStyle fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    ReplyStyle s;
    s.samples = r.text(u"samples"_s);
    s.preferences = r.text(u"preferences"_s);
    s.avoidedExpressions = r.text(u"avoidedExpressions"_s);
    s.feedback = r.optList<ReplyFeedback>(u"feedback"_s);
    return s;
}

template <>
RelationshipProfile fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    RelationshipProfile p;
    p.alias = r.text(u"alias"_s);
    p.stage = r.text(u"stage"_s);
    p.goal = r.text(u"goal"_s);
    p.background = r.text(u"background"_s);
    p.selfDescription = r.text(u"selfDescription"_s);
    p.otherDescription = r.text(u"otherDescription"_s);
    p.speakerMapping = r.text(u"speakerMapping"_s);
    p.replyStyle = r.optRecord<ReplyStyle>(u"replyStyle"_s);
    p.memories = r.optList<RelationshipMemory>(u"memories"_s);
    return p;
}

template <>
ChatMessage fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    ChatMessage m;
    m.id = r.uuid(u"id"_s);
    m.role = named<MessageRole>(r.text(u"role"_s));
    m.text = r.text(u"text"_s);
    m.date = r.date(u"date"_s);
    m.references = r.texts(u"references"_s);
    m.privateEvidence = r.optRecord<PrivateEvidence>(u"privateEvidence"_s);
    if (std::optional<QString> state = r.optText(u"generationState"_s)) m.generationState = named<GenerationState>(*state);
    m.isReplyRefinement = r.optBool(u"isReplyRefinement"_s);
    return m;
}

template <>
Conversation fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    Conversation c;
    c.id = r.uuid(u"id"_s);
    c.profile = r.record<RelationshipProfile>(u"profile"_s);
    c.messages = r.list<ChatMessage>(u"messages"_s);
    c.updatedAt = r.date(u"updatedAt"_s);
    c.isDemo = r.boolean(u"isDemo"_s);
    c.savedDraft = r.optText(u"savedDraft"_s);
    c.pendingAttachment = r.optRecord<PrivateEvidence>(u"pendingAttachment"_s);
    c.pendingMemories = r.optList<RelationshipMemory>(u"pendingMemories"_s);
    return c;
}

template <>
ModelConfiguration fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    return ModelConfiguration{named<ModelProvider>(r.text(u"provider"_s)), r.text(u"baseURL"_s), r.text(u"model"_s)};
}

template <>
AvailableModel fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    return AvailableModel{r.text(u"id"_s), r.text(u"title"_s)};
}

template <>
ConversationSnapshot fromJson(const QJsonValue& v, const QString& path) {
    Reader r(v, path);
    ConversationSnapshot s;
    s.version = r.integer(u"version"_s);
    s.conversations = r.list<Conversation>(u"conversations"_s);
    s.selectedID = r.optUuid(u"selectedID"_s);
    return s;
}

}  // namespace json
