/*
 * Checks a model service's address and key, lists its models, and sends a conversation for
 * analysis. Both requests pass the address and key rules before a transfer starts, and both judge
 * the HTTP status before they trust the body. analyze() builds the JSON request, then either reads
 * the whole reply at once or, when given a partial handler, reads it in chunks as events or as
 * plain JSON. Cancellation reaches a transfer in two ways: the signal aborts it, and the flag is
 * tested between steps so that the resulting failure surfaces as CancellationError.
 */
#include "model/CoachClient.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "model/ChatCompletionStream.h"
#include "model/HttpModule.h"
#include "model/KnowledgeLibrary.h"
#include "model/NetworkErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoroTimer>

#include <utility>

#include <algorithm>
#include <array>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace CoachClient {

namespace {

const QString kInvalidWithUser = u"服务地址无效，不能包含用户名或密码"_s;
const QString kInvalid = u"服务地址无效"_s;
const QString kEmptyReply = u"模型服务返回内容为空或格式不兼容"_s;

using ServiceAddress::typedAuthority;

struct TrustedBase {
    QUrl url;
    QString host;  // as typed
};

TrustedBase trustedBase(const ModelConfiguration& configuration) {
    const QString address = text::trimmed(configuration.baseURL);
    const std::optional<QStringView> authority = typedAuthority(address);
    QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || !authority ||
        authority->contains(u'@') || !url.userName().isEmpty() || !url.password().isEmpty())
        throw CoachError(kInvalidWithUser);
    if (url.hasQuery() || url.hasFragment()) throw CoachError(u"服务地址不能包含查询参数或片段"_s);

    const QString host = typedHost(address);
    const QString scheme = url.scheme().toLower();
    if (!(scheme == u"https" || (scheme == u"http" && isLoopbackHost(host))))
        throw CoachError(u"远程服务只允许 HTTPS；HTTP 仅允许 localhost、127.0.0.1 或 [::1]"_s);
    QUrl clean = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!clean.isValid()) throw CoachError(kInvalid);
    return {clean, host};
}

// The failure of a transfer that ended with an error of the network layer.
[[noreturn]] void throwTransportError(const http::Transfer& transfer, const std::shared_ptr<Cancellation>& cancellation) {
    // An abort caused by cancelling also ends the transfer with a failure, so the flag is asked
    // first; otherwise the user's own cancel would be shown as a network error.
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    throw NetworkError(transfer.failure());
}

// Once the headers are in (or the reply is over): the status decides.
void checkResponse(const http::Transfer& transfer, const std::shared_ptr<Cancellation>& cancellation) {
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    std::optional<int> status = transfer.status();
    // A status outranks a transport failure: a 401 whose body was then cut off reports the 401. A
    // 2xx returns normally even if the transfer broke later, so callers must test failure()
    // themselves.
    if (status) {
        validate(status);
        return;
    }
    if (transfer.failure() != NetworkFailure::None) throwTransportError(transfer, cancellation);
    // Neither a status nor a failure: validate() throws for the missing status.
    validate(std::nullopt);
}

// The key goes into the header unchecked here, so callers run requireSendableKey() first. An empty
// key sends no Authorization header, as a local server may need none.
http::Request makeRequest(const QUrl& url, const QString& apiKey) {
    http::Request request;
    request.url = url;
    if (!apiKey.isEmpty()) request.headers.append({"Authorization", "Bearer " + apiKey.toUtf8()});
    return request;
}

// One transfer in the network module, and the link from the cancellation
// to it. A cancellation set on another thread aborts it on this one; the
// link goes before the transfer does.
class Transfer {
public:
    Transfer(const EngineSession& session, const std::shared_ptr<Cancellation>& cancellation, const http::Request& request)
        : m_transfer(http::requireModule().start(request, session.timeout)) {
        http::Transfer* t = m_transfer.get();
        // The signal is emitted once, so a cancellation already set would never reach this link;
        // both callers therefore test the flag before starting. The slot runs in the thread of
        // m_link, its context object.
        if (cancellation) QObject::connect(cancellation.get(), &Cancellation::cancelled, &m_link, [t]() { t->abort(); });
    }

    http::Transfer& operator*() const { return *m_transfer; }
    http::Transfer* operator->() const { return m_transfer.get(); }

private:
    std::unique_ptr<http::Transfer> m_transfer;
    // Must stay declared after m_transfer: members are destroyed in reverse order, so the
    // connection is gone before the raw pointer held by the slot becomes invalid.
    QObject m_link;
};

// The whole body of a reply that is read at its end, once the status has
// been judged. A body past the request's limit is the caller's to judge.
QCoro::Task<QByteArray> wholeBody(http::Transfer& reply, std::shared_ptr<Cancellation> cancellation) {
    co_await reply.finished();
    checkResponse(reply, cancellation);
    // checkResponse() accepts a 200 even when the connection broke midway; without this test a cut
    // body would be returned as whole.
    if (reply.failure() != NetworkFailure::None) throwTransportError(reply, cancellation);
    co_return reply.readAll();
}

// What one turn of the reader parses: the events in it cost one partial text.
// Their parsing and layout stay short beside the turn's durable save, so a
// key or a click typed meanwhile waits little for the turn running, on a
// busy machine too.
constexpr qint64 readBufferSize = 64 * 1024;

// The four whitespace characters of JSON. They may precede either format, so analyze() cannot
// decide on them.
bool isBlankByte(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; }

}  // namespace

// ---- address rules ----

QUrl trustedBaseURL(const ModelConfiguration& configuration) { return trustedBase(configuration).url; }

// Accepts the service's base address or the full endpoint. Paths "/v1" and "/v1/" both become
// "/v1/chat/completions", while a path already ending that way, with or without a trailing slash,
// is returned unchanged.
QUrl endpoint(const ModelConfiguration& configuration) {
    if (text::isBlank(configuration.model)) throw CoachError(u"请填写模型名称"_s);
    QUrl base = trustedBaseURL(configuration);
    QString path = base.path(QUrl::FullyEncoded);
    QStringView core = path;
    while (core.startsWith(u'/')) core = core.mid(1);
    while (core.endsWith(u'/')) core.chop(1);
    if (core.endsWith(u"chat/completions")) return base;
    QUrl url = base;
    // The path was read fully encoded, so it must not be set in the default decoded mode, which
    // would turn "%20" into "%2520".
    url.setPath(path.endsWith(u'/') ? path + u"chat/completions"_s : path + u"/chat/completions"_s, QUrl::TolerantMode);
    if (!url.isValid()) throw CoachError(kInvalid);
    return url;
}

// Derives the list address from either form the user may have entered: "/v1/chat/completions",
// "/v1" and "/v1/" all give "/v1/models".
QUrl modelsURL(const QUrl& base) {
    if (!base.isValid()) throw CoachError(kInvalid);
    QString path = base.path(QUrl::FullyEncoded);
    QString withoutSlash = path.endsWith(u'/') ? path.chopped(1) : path;
    const QString suffix = u"/chat/completions"_s;
    if (withoutSlash.endsWith(suffix)) path = withoutSlash.chopped(suffix.size());
    QUrl url = base;
    url.setPath(path.endsWith(u'/') ? path + u"models"_s : path + u"/models"_s, QUrl::TolerantMode);
    if (!url.isValid()) throw CoachError(kInvalid);
    return url;
}

// Only the key's presence is judged here, and a loopback host may go without one; its characters
// are requireSendableKey()'s concern.
void requireKeyIfNeeded(const QString& apiKey, const QString& address) {
    if (isLoopbackHost(typedHost(address))) return;
    if (text::isBlank(apiKey)) throw CoachError(u"远程模型需要填写 API 密钥"_s);
}

void requireSendableKey(const QString& apiKey) {
    // A line break in a header value would start a new header (or request).
    for (QChar c : apiKey)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) throw CoachError(u"API 密钥含有换行或控制字符，请检查后重新填写"_s);
}

void validate(std::optional<int> status) {
    if (!status) throw CoachError(u"模型服务未返回有效响应"_s);
    int s = *status;
    // Everything outside 200 to 299 fails, so a redirect status that gets this far is an error
    // too.
    if (s >= 200 && s <= 299) return;
    if (s == 429) throw CoachError(u"模型服务请求过多或额度不足（429），请稍后再试"_s);
    if (s == 401) throw CoachError(u"API 密钥无效或没有权限（401）"_s);
    throw CoachError(u"模型服务请求失败（HTTP "_s + QString::number(s) + u"）"_s);
}

// ---- model list ----

QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey) {
    co_return co_await models(std::move(configuration), std::move(apiKey), EngineSession::standard());
}

QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey, EngineSession session,
                                          std::shared_ptr<Cancellation> cancellation) {
    // Address, key and flag are all checked before the transfer is created, so a rejected
    // configuration sends nothing.
    TrustedBase base = trustedBase(configuration);
    requireKeyIfNeeded(apiKey, configuration.baseURL);
    if (!apiKey.isEmpty()) requireSendableKey(apiKey);
    const QUrl url = modelsURL(base.url);
    if (Cancellation::isSet(cancellation)) throw CancellationError();

    http::Request request = makeRequest(url, apiKey);
    request.bodyLimit = modelListByteLimit;
    const Transfer reply(session, cancellation, request);
    const QByteArray body = co_await wholeBody(*reply, cancellation);
    // A body of exactly the limit passes; one byte more is refused.
    if (body.size() > modelListByteLimit) throw CoachError(u"模型列表超过 8 MiB，已停止接收"_s);
    co_return parseModels(body, configuration.provider);
}

QList<AvailableModel> parseModels(const QByteArray& body, const OpenEnum<ModelProvider>& provider) {
    const auto incompatible = [] { return CoachError(u"模型列表返回格式不兼容"_s); };
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) throw incompatible();
    QJsonValue data = doc.object().value(u"data"_s);
    if (!data.isArray()) throw incompatible();
    const QJsonArray entries = data.toArray();
    // An entry that is not an object condemns the whole list, whereas an object without a usable
    // id is merely skipped below: [{"id":"b"},{"id":5}] yields just "b".
    for (const QJsonValue& e : entries)
        if (!e.isObject()) throw incompatible();

    static const std::array<QString, 9> filterWords = {u"image"_s, u"audio"_s,  u"embedding"_s, u"realtime"_s,  u"whisper"_s,
                                                       u"tts"_s,   u"dall-e"_s, u"sora"_s,      u"moderation"_s};
    // The words match anywhere in the id and in any case, so "gpt-image-1" is left out. Lists of
    // other providers are kept whole, because these words describe one provider's naming.
    const bool filtered = provider == ModelProvider::OpenAI;
    QList<AvailableModel> result;
    for (const QJsonValue& e : entries) {
        QJsonValue idValue = e.toObject().value(u"id"_s);
        if (!idValue.isString()) continue;
        QString id = idValue.toString();
        if (text::isBlank(id)) continue;
        if (filtered && std::any_of(filterWords.begin(), filterWords.end(),
                                    [&](const QString& w) { return text::containsIgnoringCase(id, w); }))
            continue;
        result.append(AvailableModel{id, id});
    }
    // Stable, so ids that compare equal keep the server's order. Duplicates are not removed.
    std::stable_sort(result.begin(), result.end(), [](const AvailableModel& a, const AvailableModel& b) {
        return text::localizedStandardCompare(a.id, b.id) < 0;
    });
    return result;
}

// ---- chat request ----

ChatRequest buildRequest(const Conversation& conversation, const ModelConfiguration& configuration, const QString& apiKey,
                         const KnowledgeLibrary& library, bool streamed) {
    ChatRequest out;
    out.url = endpoint(configuration);
    requireKeyIfNeeded(apiKey, configuration.baseURL);
    if (!apiKey.isEmpty()) requireSendableKey(apiKey);
    out.streamed = streamed;

    const QList<ChatMessage>& messages = conversation.messages;
    QString question;
    // Walks back to the newest message not written by the assistant; its text picks the articles.
    // With no such message the question stays empty.
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages[i].role != MessageRole::Assistant) {
            question = messages[i].text;
            break;
        }
    const bool rewrite = conversation.isRefiningReply();
    // Refining a reply quotes no articles, which also leaves the references empty.
    const QList<KnowledgeArticle> articles =
        rewrite ? QList<KnowledgeArticle>() : library.selected(question, conversation.profile.goal);
    for (const KnowledgeArticle& a : articles) out.references.append(a.title);

    const QList<ChatMessage> window = conversation.historyWindow();

    auto entry = [](const QString& role, const QString& content) {
        return QJsonObject{{u"role"_s, role}, {u"content"_s, content}};
    };
    QJsonArray list;
    list.append(entry(u"system"_s, KnowledgeLibrary::systemPrompt(conversation.profile, articles, rewrite)));
    // Tells the model that earlier messages are missing. With 30 messages and a window of 20, a
    // second system entry names the 20 kept.
    if (window.size() < messages.size())
        list.append(entry(u"system"_s, u"为控制上下文，已仅保留最近 "_s + QString::number(window.size()) +
                                           u" 条完整聊天记录；最新输入未截断。"_s));
    for (qsizetype i = 0; i < window.size(); ++i) {
        const ChatMessage& m = window[i];
        QString content = m.visibleText();
        // Private evidence goes out with the last message alone, and only if the user wrote it.
        // Evidence attached to earlier messages is not sent again.
        if (i == window.size() - 1 && m.role == MessageRole::User && m.privateEvidence)
            content += u"\n\n【仅供后台参考，不展示原文】\n"_s + m.privateEvidence->text;
        list.append(entry(m.role == MessageRole::Assistant ? u"assistant"_s : u"user"_s, content));
    }
    // Without this a request made up solely of system entries would go out.
    if (window.isEmpty()) throw CoachError(u"请先输入需要分析的聊天内容"_s);

    QJsonObject body{{u"model"_s, configuration.model}, {u"messages"_s, list}, {u"stream"_s, streamed}};
    out.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return out;
}

// Also serves a streamed request that was answered with plain JSON. Unlike the event reader it
// takes the first choice without looking at its index.
AnalysisResponse parseReply(const QByteArray& data, const QList<QString>& references, const PartialHandler& onPartial) {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) throw CoachError(kEmptyReply);
    QJsonValue choicesValue = doc.object().value(u"choices"_s);
    if (!choicesValue.isArray()) throw CoachError(kEmptyReply);
    const QJsonArray choices = choicesValue.toArray();
    if (choices.isEmpty()) throw CoachError(kEmptyReply);
    for (const QJsonValue& c : choices)
        if (!c.isObject()) throw CoachError(kEmptyReply);
    const QJsonObject first = choices.first().toObject();
    QJsonValue message = first.value(u"message"_s);
    QJsonValue content = message.isObject() ? message.toObject().value(u"content"_s) : QJsonValue();
    if (!content.isString() || text::isBlank(content.toString())) throw CoachError(kEmptyReply);
    const QString text = content.toString();
    // Delivered before the finish reason is judged, so a reply cut off by a length limit still
    // reaches the caller before the exception does.
    if (onPartial) onPartial(text);
    QJsonValue reason = first.value(u"finish_reason"_s);
    // A reason that is null or not a string counts as absent and passes.
    ChatCompletionStream::validateFinishReason(reason.isString() ? std::optional<QString>(reason.toString()) : std::nullopt);
    return {text, references};
}

QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString apiKey,
                                      const KnowledgeLibrary& library, EngineSession session, PartialHandler onPartial,
                                      std::shared_ptr<Cancellation> cancellation) {
    const bool streamed = bool(onPartial);
    // The library is held by reference but used only here, before the first suspension; the
    // coroutine owns its other arguments by value.
    const ChatRequest prepared = buildRequest(conversation, configuration, apiKey, library, streamed);
    if (Cancellation::isSet(cancellation)) throw CancellationError();

    http::Request request = makeRequest(prepared.url, apiKey);
    request.post = true;
    request.body = prepared.body;
    request.headers.emplaceBack("Content-Type", "application/json");
    if (streamed) request.headers.emplaceBack("Accept", "text/event-stream, application/json");
    // Every byte counts toward the cap as it arrives, however far the
    // parser has got: a flood ends at the cap, not at the parser's pace,
    // and a main thread busy saving does not let the body pile up.
    if (streamed) request.bodyLimit = streamedByteLimit;
    const Transfer reply(session, cancellation, request);

    if (!streamed) {
        const QByteArray body = co_await wholeBody(*reply, cancellation);
        co_return parseReply(body, prepared.references, {});
    }

    // Headers are in once there is a status, a byte of body, or the end.
    while (!reply->isFinished() && !reply->status() && reply->bytesAvailable() == 0) co_await reply->news();
    // Judged before any body is parsed, so an error page is not mistaken for events or JSON.
    checkResponse(*reply, cancellation);

    enum class Format { Undecided, Json, Events };
    // A declared JSON type settles the format. Otherwise it stays undecided until the first byte
    // that is not blank.
    Format format = reply->mimeType() == u"application/json" ? Format::Json : Format::Undecided;
    // Holds the leading blanks while the format is undecided, then the whole body if it proves to
    // be JSON.
    QByteArray buffer;
    ChatCompletionStream stream;
    qint64 taken = 0;
    // The events of one read are handled together: the caller gets the text
    // as it stands after them, once, not once per event behind a backlog.
    bool changed = false;
    auto feed = [&](unsigned char b) {
        if (stream.append(b)) changed = true;
    };
    auto deliver = [&] {
        if (!std::exchange(changed, false)) return;
        onPartial(stream.text());
    };

    bool stopped = false;
    while (!stopped) {
        const QByteArray chunk = reply->isOpen() ? reply->read(readBufferSize) : QByteArray();
        if (chunk.isEmpty()) {
            // The end is looked at only once nothing is left to read, so bytes that arrived before
            // a failure are still parsed and delivered.
            if (reply->isFinished()) {
                if (reply->failure() != NetworkFailure::None) throwTransportError(*reply, cancellation);
                break;
            }
            co_await reply->news();
            continue;
        }
        try {
            for (char c : chunk) {
                if (Cancellation::isSet(cancellation)) throw CancellationError();
                // Tested before the byte is counted: a reply of exactly the limit is accepted, and
                // the next byte throws.
                if (taken == streamedByteLimit) throw CoachError(u"模型响应超过 8 MiB，已停止接收；已收到的内容尚未完成"_s);
                const auto b = static_cast<unsigned char>(c);
                switch (format) {
                    case Format::Undecided:
                        buffer.append(c);
                        if (isBlankByte(b)) break;
                        // An array is taken for JSON as well; parseReply() then rejects it, since
                        // it wants an object.
                        if (b == '{' || b == '[') {
                            format = Format::Json;
                            break;
                        }
                        format = Format::Events;
                        // The buffer already contains the current byte, so b is not fed again. For
                        // "\n\ndata" the 'd' decides, and the replay feeds both line ends and the
                        // 'd'.
                        for (char pending : std::as_const(buffer)) {
                            feed(static_cast<unsigned char>(pending));
                            if (stream.isDone()) break;
                        }
                        buffer.clear();
                        break;
                    case Format::Json:
                        buffer.append(c);
                        break;
                    case Format::Events:
                        feed(b);
                        break;
                }
                ++taken;
                // Reading stops at the end of the events without waiting for the server to close
                // the connection.
                if (format == Format::Events && stream.isDone()) {
                    stopped = true;
                    break;
                }
            }
        } catch (const CancellationError&) {
            // Passed on without deliver(): after a cancel the caller gets no further text.
            throw;
        } catch (...) {
            // What the events before the failure brought stays with the caller.
            deliver();
            throw;
        }
        deliver();
        // One turn of the event loop between reads: keys, clicks and a cancel
        // are taken up while a fast server keeps the reply full. After the
        // last one too: the completion is a turn of its own.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    // The last pause above gave a cancel one more chance to arrive, and it must win over a
    // finished reply.
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    if (format == Format::Json) co_return parseReply(buffer, prepared.references, onPartial);
    // An empty or all-blank body also ends here. Nothing was fed to the stream, so finish()
    // throws.
    co_return AnalysisResponse{stream.finish(), prepared.references};
}

}  // namespace CoachClient
