#pragma once

// The consultation records: plain values with a strict JSON form shared by the
// history file, full backups and the stored model configuration.

#include "base/OpenEnum.h"
#include "records/Instant.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

struct PrivateEvidence {
    QString text;
    qint64 messageCount = 0;
    qint64 conversationCount = 0;
    QList<QString> redactions;

    // Merged value of the items in order; none for an empty list.
    static std::optional<PrivateEvidence> combining(const QList<PrivateEvidence>& items);
    // The answer with private strings masked, unless the question holds them.
    QString protectingDisplay(const QString& text, const QString& question) const;
    // The same for a streaming answer, with a tail held back so that a private
    // string that has only partly arrived is never shown.
    QString protectingPartialDisplay(const QString& text, const QString& question) const;

    bool operator==(const PrivateEvidence& o) const;
};

struct RelationshipMemory {
    QUuid id = QUuid::createUuid();
    QString text;
    QString kind;
    std::optional<QUuid> sourceMessageID;
    std::optional<QString> sourceQuote;

    bool operator==(const RelationshipMemory& o) const;
};

struct ReplyFeedback {
    QUuid id = QUuid::createUuid();
    QString text;
    bool liked = false;
    Instant date = Instant::now();

    bool operator==(const ReplyFeedback& o) const;
};

struct ReplyStyle {
    enum class Field { Samples, Preferences, AvoidedExpressions };

    QString samples;
    QString preferences;
    QString avoidedExpressions;
    std::optional<QList<ReplyFeedback>> feedback;

    // Character limit of one of the three texts.
    static qsizetype limit(Field field);
    // The reply-style block of the system prompt.
    QString prompt() const;

    bool operator==(const ReplyStyle& o) const;
};

struct RelationshipProfile {
    QString alias = QStringLiteral("新关系");
    QString stage = QStringLiteral("认识与了解");
    QString goal = QStringLiteral("看清关系");
    QString background;
    QString selfDescription;
    QString otherDescription;
    QString speakerMapping = QStringLiteral("未确认；请勿猜测聊天双方身份");
    std::optional<ReplyStyle> replyStyle;
    std::optional<QList<RelationshipMemory>> memories;

    // The profile block of the system prompt.
    QString prompt() const;

    bool operator==(const RelationshipProfile& o) const;
};

// Who wrote a message: questions (status questions and rewrite requests
// included) are the user's, answers the assistant's.
enum class MessageRole { User, Assistant, Other };

// How an answer stands while it is not complete; absent once it is.
enum class GenerationState { Generating, Failed, Interrupted, Other };

struct ChatMessage {
    QUuid id = QUuid::createUuid();
    OpenEnum<MessageRole> role;
    QString text;
    Instant date = Instant::now();
    QList<QString> references;
    std::optional<PrivateEvidence> privateEvidence;
    std::optional<OpenEnum<GenerationState>> generationState;
    std::optional<bool> isReplyRefinement;

    // The text as shown, exported and sent in prompt history.
    QString visibleText() const;
    // visibleText() != text, without building it where nothing can differ.
    bool visibleTextDiffers() const;

    bool operator==(const ChatMessage& o) const;
};

struct Conversation {
    QUuid id = QUuid::createUuid();
    RelationshipProfile profile;
    QList<ChatMessage> messages;
    Instant updatedAt = Instant::now();
    bool isDemo = false;
    std::optional<QString> savedDraft;
    std::optional<PrivateEvidence> pendingAttachment;
    std::optional<QList<RelationshipMemory>> pendingMemories;

    // What the history file and backups hold instead of the live value.
    Conversation storageCopy() const;
    // Whether the newest user question is a candidate rewrite.
    bool isRefiningReply() const;

    // How many messages a model request carries as history at most.
    static constexpr qsizetype historyLimit = 12;
    // The history a model request carries: the messages in order without the
    // answers that never completed, of those the last historyLimit.
    QList<ChatMessage> historyWindow() const;

    bool operator==(const Conversation& o) const;
};

// The service type chosen in the settings. Codex selects the Codex engine;
// every other value, Other included, the HTTP engine.
enum class ModelProvider { Codex, OpenAI, DeepSeek, Local, Custom, Other };

struct ModelConfiguration {
    OpenEnum<ModelProvider> provider;
    QString baseURL;
    QString model;

    bool operator==(const ModelConfiguration& o) const;
};

struct AvailableModel {
    QString id;
    QString title;

    bool operator==(const AvailableModel& o) const = default;
};

struct KnowledgeArticle {
    QString id;
    QString title;
    QString category;
    QString content;

    bool operator==(const KnowledgeArticle& o) const = default;
};

struct ConversationSnapshot {
    qint64 version = 1;
    QList<Conversation> conversations;
    std::optional<QUuid> selectedID;

    // Beyond this the history file counts as unreadable (and is kept).
    static constexpr qint64 byteLimit = 256 * 1024 * 1024;

    // Reads the history file: a snapshot object of version 1, or an older bare
    // list of conversations. Only a regular file within byteLimit is read, and
    // nothing at the path can block the read. Throws FileError, DecodingError
    // or CoachError. With `bareList`, tells whether the file held the older form.
    static ConversationSnapshot load(const QString& path, bool* bareList = nullptr);
    // Decodes the bytes of a history file or backup the same way.
    static ConversationSnapshot decode(const QByteArray& bytes, bool allowBareList = true);
    // Compact JSON bytes.
    QByteArray encode() const;
};

// Archive excerpt blocks are replaced by this text wherever they occur.
QString hidingArchiveExcerpts(const QString& text);

// JSON form of every record. Readers throw DecodingError.
namespace json {
QJsonObject toJson(const PrivateEvidence& v);
QJsonObject toJson(const RelationshipMemory& v);
QJsonObject toJson(const ReplyFeedback& v);
QJsonObject toJson(const ReplyStyle& v);
QJsonObject toJson(const RelationshipProfile& v);
QJsonObject toJson(const ChatMessage& v);
QJsonObject toJson(const Conversation& v);
QJsonObject toJson(const ModelConfiguration& v);
QJsonObject toJson(const AvailableModel& v);
QJsonObject toJson(const ConversationSnapshot& v);

template <typename T>
T fromJson(const QJsonValue& v, const QString& path = {});
template <>
PrivateEvidence fromJson(const QJsonValue& v, const QString& path);
template <>
RelationshipMemory fromJson(const QJsonValue& v, const QString& path);
template <>
ReplyFeedback fromJson(const QJsonValue& v, const QString& path);
template <>
ReplyStyle fromJson(const QJsonValue& v, const QString& path);
template <>
RelationshipProfile fromJson(const QJsonValue& v, const QString& path);
template <>
ChatMessage fromJson(const QJsonValue& v, const QString& path);
template <>
Conversation fromJson(const QJsonValue& v, const QString& path);
template <>
ModelConfiguration fromJson(const QJsonValue& v, const QString& path);
template <>
AvailableModel fromJson(const QJsonValue& v, const QString& path);
template <>
ConversationSnapshot fromJson(const QJsonValue& v, const QString& path);

// Parses bytes as one JSON value (object or array); throws DecodingError.
QJsonValue parse(const QByteArray& bytes);
QByteArray compact(const QJsonObject& o);

// The stored text of a fixed value, and the value a stored text names
// (exact, case-sensitive; any other text is kept as Other).
QString name(const OpenEnum<MessageRole>& v);
QString name(const OpenEnum<GenerationState>& v);
QString name(const OpenEnum<ModelProvider>& v);
template <typename Kind>
OpenEnum<Kind> named(const QString& text);
template <>
OpenEnum<MessageRole> named(const QString& text);
template <>
OpenEnum<GenerationState> named(const QString& text);
template <>
OpenEnum<ModelProvider> named(const QString& text);

// The UUID text form: 36 characters, upper case.
QString uuidText(const QUuid& id);
std::optional<QUuid> parseUuid(const QString& s);
}  // namespace json
