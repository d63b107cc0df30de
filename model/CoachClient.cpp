#include "model/CoachClient.h"

#include "model/ChatCompletionStream.h"
#include "model/KnowledgeLibrary.h"
#include "model/NetworkErrors.h"
#include "records/CoachError.h"
#include "records/TextRules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>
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

std::optional<int> statusOf(QNetworkReply* reply) {
    QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!v.isValid()) return std::nullopt;
    return v.toInt();
}

// QCoro resumes a waiting coroutine from inside the reply's signal. The reader
// goes on from the event loop instead: a caller it wakes may end the reply,
// or the cancellation that aborted it, and neither may be mid-signal then.
QCoro::Task<void> leaveSignal() {
    auto tick = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await tick;
}

QCoro::Task<void> untilFinished(QNetworkReply* reply) {
    if (reply->isFinished()) co_return;
    co_await reply;
    co_await leaveSignal();
}

// Headers, bytes or the end of a reply that is read as it arrives. QCoro's
// read wait on a reply wakes for bytes and the end only, and a reply may send
// its headers, then hold. QCoro's signal wait resumes from the event loop,
// but must see one emission per wait: it is gone when a second queued one
// would reach it.
class ReplyNews : public QObject {
    Q_OBJECT
public:
    explicit ReplyNews(QNetworkReply* reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyNews::note);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyNews::note);
        connect(reply, &QNetworkReply::finished, this, &ReplyNews::note);
    }
    QCoro::Task<void> next() {
        m_waiting = true;
        auto arrived = qCoro(this, &ReplyNews::arrived);
        co_await arrived;
    }

Q_SIGNALS:
    void arrived();

private:
    void note() {
        if (!std::exchange(m_waiting, false)) return;
        Q_EMIT arrived();
    }
    bool m_waiting = false;
};

// The failure of a reply that ended with an error of the network layer.
[[noreturn]] void throwTransportError(QNetworkReply* reply, const std::shared_ptr<Cancellation>& cancellation) {
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    QNetworkReply::NetworkError code = reply->error();
    // Only the transfer timer aborts a reply that we did not cancel.
    if (code == QNetworkReply::OperationCanceledError) code = QNetworkReply::TimeoutError;
    throw NetworkError(code);
}

// Once the headers are in (or the reply is over): the status decides.
void checkResponse(QNetworkReply* reply, const std::shared_ptr<Cancellation>& cancellation) {
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    std::optional<int> status = statusOf(reply);
    if (status) {
        validate(status);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) throwTransportError(reply, cancellation);
    validate(std::nullopt);
}

QNetworkRequest makeRequest(const QUrl& url, const QString& apiKey) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    if (!apiKey.isEmpty()) request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    return request;
}

// Owns one transfer: the manager, the reply, and the link from the
// cancellation to the reply. The transfer ends with it, which also closes a
// connection the server keeps open.
struct Transfer {
    std::unique_ptr<QNetworkAccessManager> manager;
    std::unique_ptr<QNetworkReply> reply;
    // The transfer timeout as QNetworkRequest has it (restarted whenever bytes
    // move), but precise: Qt's own timer is coarse and may fire early.
    std::unique_ptr<QTimer> idle;

    Transfer(const EngineSession& session, const std::shared_ptr<Cancellation>& cancellation,
             const std::function<QNetworkReply*(QNetworkAccessManager&)>& start) {
        manager = session.makeManager ? session.makeManager() : EngineSession::ephemeralManager();
        reply.reset(start(*manager));
        QNetworkReply* r = reply.get();
        if (cancellation) QObject::connect(cancellation.get(), &Cancellation::cancelled, r, [r]() { r->abort(); });
        idle = std::make_unique<QTimer>();
        idle->setTimerType(Qt::PreciseTimer);
        idle->setSingleShot(true);
        idle->setInterval(session.timeout);
        QTimer* t = idle.get();
        QObject::connect(t, &QTimer::timeout, r, [r]() {
            if (r->isRunning()) r->abort();
        });
        QObject::connect(r, &QNetworkReply::downloadProgress, t, [t]() { t->start(); });
        QObject::connect(r, &QNetworkReply::uploadProgress, t, [t]() { t->start(); });
        QObject::connect(r, &QNetworkReply::finished, t, [t]() { t->stop(); });
        t->start();
    }
    ~Transfer() {
        idle.reset();
        if (reply) {
            reply->disconnect();
            if (reply->isRunning()) reply->abort();
            reply.reset();
        }
    }
};

QString mimeType(QNetworkReply* reply) {
    QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    qsizetype semi = type.indexOf(u';');
    if (semi >= 0) type.truncate(semi);
    return type.trimmed().toLower();
}

bool isBlankByte(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20; }

}  // namespace

// ---- address rules ----

QUrl trustedBaseURL(const ModelConfiguration& configuration) { return trustedBase(configuration).url; }

QUrl endpoint(const ModelConfiguration& configuration) {
    if (text::isBlank(configuration.model)) throw CoachError(u"请填写模型名称"_s);
    QUrl base = trustedBaseURL(configuration);
    QString path = base.path(QUrl::FullyEncoded);
    QStringView core = path;
    while (core.startsWith(u'/')) core = core.mid(1);
    while (core.endsWith(u'/')) core.chop(1);
    if (core.endsWith(u"chat/completions")) return base;
    QUrl url = base;
    url.setPath(path.endsWith(u'/') ? path + u"chat/completions"_s : path + u"/chat/completions"_s, QUrl::TolerantMode);
    if (!url.isValid()) throw CoachError(kInvalid);
    return url;
}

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
    TrustedBase base = trustedBase(configuration);
    requireKeyIfNeeded(apiKey, configuration.baseURL);
    if (!apiKey.isEmpty()) requireSendableKey(apiKey);
    const QUrl url = modelsURL(base.url);
    if (Cancellation::isSet(cancellation)) throw CancellationError();

    QNetworkRequest request = makeRequest(url, apiKey);
    Transfer transfer(session, cancellation, [&](QNetworkAccessManager& m) { return m.get(request); });
    QNetworkReply* reply = transfer.reply.get();
    co_await untilFinished(reply);
    checkResponse(reply, cancellation);
    if (reply->error() != QNetworkReply::NoError) throwTransportError(reply, cancellation);
    co_return parseModels(reply->readAll(), configuration.provider);
}

QList<AvailableModel> parseModels(const QByteArray& body, const OpenEnum<ModelProvider>& provider) {
    const CoachError incompatible(u"模型列表返回格式不兼容"_s);
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) throw incompatible;
    QJsonValue data = doc.object().value(u"data"_s);
    if (!data.isArray()) throw incompatible;
    const QJsonArray entries = data.toArray();
    for (const QJsonValue& e : entries)
        if (!e.isObject()) throw incompatible;

    static const std::array<QString, 9> filterWords = {u"image"_s, u"audio"_s,  u"embedding"_s, u"realtime"_s,  u"whisper"_s,
                                                       u"tts"_s,   u"dall-e"_s, u"sora"_s,      u"moderation"_s};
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
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages[i].role != MessageRole::Assistant) {
            question = messages[i].text;
            break;
        }
    const bool rewrite = conversation.isRefiningReply();
    const QList<KnowledgeArticle> articles =
        rewrite ? QList<KnowledgeArticle>() : library.selected(question, conversation.profile.goal);
    for (const KnowledgeArticle& a : articles) out.references.append(a.title);

    const QList<ChatMessage> window = conversation.historyWindow();

    auto entry = [](const QString& role, const QString& content) {
        return QJsonObject{{u"role"_s, role}, {u"content"_s, content}};
    };
    QJsonArray list;
    list.append(entry(u"system"_s, KnowledgeLibrary::systemPrompt(conversation.profile, articles, rewrite)));
    if (window.size() < messages.size())
        list.append(entry(u"system"_s, u"为控制上下文，已仅保留最近 "_s + QString::number(window.size()) +
                                           u" 条完整聊天记录；最新输入未截断。"_s));
    for (qsizetype i = 0; i < window.size(); ++i) {
        const ChatMessage& m = window[i];
        QString content = m.visibleText();
        if (i == window.size() - 1 && m.role == MessageRole::User && m.privateEvidence)
            content += u"\n\n【仅供后台参考，不展示原文】\n"_s + m.privateEvidence->text;
        list.append(entry(m.role == MessageRole::Assistant ? u"assistant"_s : u"user"_s, content));
    }
    if (window.isEmpty()) throw CoachError(u"请先输入需要分析的聊天内容"_s);

    QJsonObject body{{u"model"_s, configuration.model}, {u"messages"_s, list}, {u"stream"_s, streamed}};
    out.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return out;
}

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
    if (onPartial) onPartial(text);
    QJsonValue reason = first.value(u"finish_reason"_s);
    ChatCompletionStream::validateFinishReason(reason.isString() ? std::optional<QString>(reason.toString()) : std::nullopt);
    return {text, references};
}

QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString apiKey,
                                      const KnowledgeLibrary& library, EngineSession session, PartialHandler onPartial,
                                      std::shared_ptr<Cancellation> cancellation) {
    const bool streamed = bool(onPartial);
    const ChatRequest prepared = buildRequest(conversation, configuration, apiKey, library, streamed);
    if (Cancellation::isSet(cancellation)) throw CancellationError();

    QNetworkRequest request = makeRequest(prepared.url, apiKey);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    if (streamed) request.setRawHeader("Accept", "text/event-stream, application/json");
    Transfer transfer(session, cancellation, [&](QNetworkAccessManager& m) { return m.post(request, prepared.body); });
    QNetworkReply* reply = transfer.reply.get();

    if (!streamed) {
        co_await untilFinished(reply);
        checkResponse(reply, cancellation);
        if (reply->error() != QNetworkReply::NoError) throwTransportError(reply, cancellation);
        co_return parseReply(reply->readAll(), prepared.references, {});
    }

    // Bounds what sits unread in the reply while the parser works.
    reply->setReadBufferSize(64 * 1024);
    // Headers are in once there is a status, a byte of body, or the end.
    ReplyNews news(reply);
    while (!reply->isFinished() && !statusOf(reply) && reply->bytesAvailable() == 0) co_await news.next();
    checkResponse(reply, cancellation);

    enum class Format { Undecided, Json, Events };
    Format format = mimeType(reply) == u"application/json" ? Format::Json : Format::Undecided;
    QByteArray buffer;
    ChatCompletionStream stream;
    qint64 taken = 0;
    auto feed = [&](unsigned char b) {
        if (std::optional<QString> partial = stream.append(b)) onPartial(*partial);
    };

    bool stopped = false;
    while (!stopped) {
        const QByteArray chunk = reply->isOpen() ? reply->read(64 * 1024) : QByteArray();
        if (chunk.isEmpty()) {
            if (reply->isFinished()) {
                if (reply->error() != QNetworkReply::NoError) throwTransportError(reply, cancellation);
                break;
            }
            co_await news.next();
            continue;
        }
        for (char c : chunk) {
            if (Cancellation::isSet(cancellation)) throw CancellationError();
            if (taken == streamedByteLimit) throw CoachError(u"模型响应超过 8 MiB，已停止接收；已收到的内容尚未完成"_s);
            const auto b = static_cast<unsigned char>(c);
            switch (format) {
                case Format::Undecided:
                    buffer.append(c);
                    if (isBlankByte(b)) break;
                    if (b == '{' || b == '[') {
                        format = Format::Json;
                        break;
                    }
                    format = Format::Events;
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
            if (format == Format::Events && stream.isDone()) {
                stopped = true;
                break;
            }
        }
    }
    if (Cancellation::isSet(cancellation)) throw CancellationError();
    if (format == Format::Json) co_return parseReply(buffer, prepared.references, onPartial);
    co_return AnalysisResponse{stream.finish(), prepared.references};
}

}  // namespace CoachClient

#include "CoachClient.moc"
