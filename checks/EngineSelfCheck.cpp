/*
 * Runs eight stages in a fixed order: address rules and knowledge routing called directly, then
 * chat and model-list requests through a scripted HTTP peer, then the recognizer the caller passed
 * in. The HTTP stages share one peer, session and conversation. Each sets the reply before it
 * sends, because the peer answers with what was set last. The first unmet expectation throws and
 * ends the run, so later stages can rely on the earlier ones, and failure() turns that exception
 * into text.
 */
#include "checks/EngineSelfCheck.h"

#include "checks/Expect.h"
#include "checks/ScriptedService.h"
#include "store/StorageFiles.h"

#include "base/CoachError.h"
#include "model/CoachClient.h"
#include "model/KnowledgeLibrary.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSet>
#include <QUuid>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace EngineSelfCheck {

namespace {

using selfcheck::expect;

// A status and a body, with no Content-Type.
http::PeerReply answer(int status, const QByteArray& body) { return http::PeerReply{status, {}, body}; }

// An empty selection gives false, so a routing that picks no article at all fails the stage too.
bool anyIdContains(const QList<KnowledgeArticle>& articles, const QString& part) {
    return std::any_of(articles.begin(), articles.end(), [&](const KnowledgeArticle& a) { return a.id.contains(part); });
}

// Removes the fixture image however the stage ends.
struct RemoveOnExit {
    QString path;
    ~RemoveOnExit() { QFile::remove(path); }
};

}  // namespace

// Drawing and encoding finish in memory before the file is touched, so a failure in either leaves
// nothing at the path.
void makeOCRFixture(const QString& path) {
    QImage image(1200, 400, QImage::Format_ARGB32);
    if (image.isNull()) throw CoachError(u"无法创建 OCR 自检图片"_s);
    image.fill(Qt::white);
    {
        // The painter lives in its own block because it must end before the image is read for
        // encoding.
        QPainter painter;
        if (!painter.begin(&image)) throw CoachError(u"无法创建 OCR 自检图片"_s);
        QFont font = painter.font();
        font.setPixelSize(64);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(60, 60, 1100, 300), Qt::AlignLeft | Qt::AlignTop, u"HELLO SCREENSHOT\n周六见面吗"_s);
    }
    QByteArray png;
    {
        // The buffer writes into png and is closed by the end of this block, before the bytes go
        // to the file.
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty())
            throw CoachError(u"无法编码 OCR 自检图片"_s);
    }
    // A write error is the file system's own, not an encoding failure.
    storage::PosixFileWriter().writeAtomically(path, png, storage::defaultFileMode());
}

// The parameters are taken by value because the coroutine can still be suspended when the caller's
// own objects are gone.
QCoro::Task<void> run(QString resourceFolder, Recognizer recognize) {
    const ModelConfiguration remote{json::named<ModelProvider>(u"x"_s), u"https://api.example.com/v1"_s, u"m"_s};

    // 1 and 2: the address rules.
    expect(CoachClient::endpoint(remote).toString() == u"https://api.example.com/v1/chat/completions"_s, u"endpoint 自检失败"_s);
    // The outcome is kept in a flag and judged after the catch. expect throws CoachError itself,
    // so a failed expectation inside the try would be caught as if it were the refusal.
    bool refused = false;
    try {
        // Plain HTTP to a remote host must be refused, while the stages below rely on plain
        // loopback addresses being accepted.
        CoachClient::endpoint(ModelConfiguration{json::named<ModelProvider>(u"x"_s), u"http://api.example.com"_s, u"m"_s});
    } catch (const CoachError&) {
        refused = true;
    }
    expect(refused, u"endpoint 信任自检失败"_s);

    // 3: Chinese routing and the system prompt, on the shipped articles.
    const KnowledgeLibrary library(resourceFolder);
    const QString goal = u"看清关系"_s;
    const QList<KnowledgeArticle> meeting = library.selected(u"想约周末见面"_s, goal);
    const QList<KnowledgeArticle> breakUp = library.selected(u"考虑分手"_s, goal);
    // This question mentions being followed as well as a quarrel, and the legal safety article
    // must still be among those selected.
    const QList<KnowledgeArticle> crisis = library.selected(u"被跟踪后又吵架"_s, goal);
    const RelationshipProfile profile;
    const QString prompt = KnowledgeLibrary::systemPrompt(profile, meeting, false);
    expect(prompt.contains(u"事实"_s) && prompt.contains(u"参考文档节选"_s) &&
               anyIdContains(meeting, u"主动表达、第一次见面"_s) && anyIdContains(breakUp, u"15-分手背叛"_s) &&
               anyIdContains(crisis, u"17-中国法律安全"_s),
           u"提示词或中文路由自检失败"_s);

    // Owned by the coroutine frame, so the peer outlives each request awaited below.
    const std::unique_ptr<http::ScriptedPeer> service = selfcheck::startScriptedService();
    const EngineSession session = EngineSession::standard();
    Conversation conversation;
    ChatMessage question;
    question.role = MessageRole::User;
    question.text = u"想约周末见面"_s;
    conversation.messages = {question};

    // 4: the request and a plain reply.
    service->setReply(answer(200, R"({"choices":[{"message":{"content":"已解析"}}]})"));
    // The address ends in /v1, so the client has to add /chat/completions itself, which the path
    // check below confirms.
    const ModelConfiguration loopback{json::named<ModelProvider>(u"local"_s), service->url(u"127.0.0.1"_s) + u"/v1"_s, u"m"_s};
    AnalysisResponse reply = co_await CoachClient::analyze(conversation, loopback, QString(), library, session);
    expect(reply.text == u"已解析"_s, u"响应解析自检失败"_s);
    // The emptiness test comes first because last() must not be called on an empty list.
    expect(!service->requests().isEmpty() && service->requests().last().path == "/v1/chat/completions", u"请求路径自检失败"_s);
    const QByteArray captured = service->requests().last().body;
    expect(!captured.isEmpty(), u"请求 body 自检失败"_s);
    QJsonParseError parseError{};
    const QJsonDocument body = QJsonDocument::fromJson(captured, &parseError);
    expect(parseError.error == QJsonParseError::NoError && body.isObject(), u"请求 JSON 自检失败"_s);
    const QJsonValue messages = body.object().value(u"messages"_s);
    // toArray() on a value that is no array yields an empty list, so the loop then leaves the
    // initial false in place.
    bool messagesAreObjects = messages.isArray();
    for (const QJsonValue& m : messages.toArray()) messagesAreObjects = messagesAreObjects && m.isObject();
    expect(body.object().value(u"model"_s) == QJsonValue(u"m"_s) && messagesAreObjects, u"请求模型或 messages 字段自检失败"_s);

    // 5: the HTTP error texts carry their status.
    const ModelConfiguration localhost{json::named<ModelProvider>(u"local"_s), service->url(u"localhost"_s), u"m"_s};
    const QList<int> statuses{401, 429};
    for (int status : statuses) {
        // The body is the valid reply of stage 4, so only the status can make this call fail.
        service->setReply(answer(status, R"({"choices":[{"message":{"content":"已解析"}}]})"));
        bool failed = false;
        try {
            co_await CoachClient::analyze(conversation, localhost, QString(), library, session);
        } catch (const CoachError& e) {
            // The number itself must appear in the text, for example "401". A CoachError with any
            // other wording leaves the flag false.
            failed = e.message().contains(QString::number(status));
        }
        expect(failed, u"HTTP 错误自检失败"_s);
    }

    // 6: a reply without choices is an error.
    service->setReply(answer(200, R"({"choices":[]})"));
    // The status is 200 here, so the failure has to come from reading the body.
    bool emptyFailed = false;
    try {
        co_await CoachClient::analyze(conversation, localhost, QString(), library, session);
    } catch (const CoachError&) {
        emptyFailed = true;
    }
    expect(emptyFailed, u"空 choices 自检失败"_s);

    // 7: the model list address and the provider's filter.
    service->setReply(answer(
        200, R"({"data":[{"id":"gpt-6.1-sol"},{"id":"gpt-6-astra"},{"id":"gpt-4o-mini-tts"},{"id":"text-embedding-3-small"}]})"));
    // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
    const ModelConfiguration openAI{ModelProvider::OpenAI, service->url(u"localhost"_s) + u"/v1/chat/completions"_s,
                                    u"gpt-6.1-sol"_s};
    // The configured address is the full chat one, and the client must turn /v1/chat/completions
    // into /v1/models. Of the four ids offered, the speech and embedding models must be dropped,
    // which leaves two.
    const QList<AvailableModel> models = co_await CoachClient::models(openAI, QString(), session);
    QSet<QString> ids;
    // Compared as a set, so the order in which the models come back does not matter.
    for (const AvailableModel& m : models) ids.insert(m.id);
    expect(service->requests().last().path == "/v1/models" && ids == QSet<QString>{u"gpt-6.1-sol"_s, u"gpt-6-astra"_s},
           u"模型列表路径或过滤自检失败"_s);

    // 8: screenshot text, from a fixture image that lives only for this stage.
    const QString imagePath =
        QDir(QDir::tempPath()).filePath(u"tandril-ocr-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces) + u".png"_s);
    // Set up before the file is written, so a throw while drawing, writing or recognising still
    // removes it. Removing a file that was not made does no harm.
    RemoveOnExit cleanup{imagePath};
    makeOCRFixture(imagePath);
    const QList<QString> images{imagePath};
    const QString recognised = co_await recognize(images);
    // HELLO is drawn in the fixture, but the source label is not, so the recognizer has to add the
    // label itself.
    expect(recognised.contains(u"HELLO"_s) && recognised.contains(u"截图来源"_s), u"OCR 自检失败"_s);
}

QCoro::Task<QString> failure(QString resourceFolder, Recognizer recognize) {
    try {
        co_await run(std::move(resourceFolder), std::move(recognize));
    } catch (const std::exception& e) {
        co_return describe(e);
    }
    co_return QString();
}

}  // namespace EngineSelfCheck
