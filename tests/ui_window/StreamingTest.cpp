// A fast stream in the real window: the events that arrive together are
// saved and drawn as one partial text, and the window goes on taking clicks
// while a server keeps the reply full.

#include "ChatServer.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "store/ModelServices.h"
#include "support/SecretStoreFake.h"
#include "ui/ConversationPane.h"
#include "ui/MessageView.h"
#include "ui/WorkspaceView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

using chatserver::ChatServer;
using chatserver::Reply;

class StreamingTest : public WindowTest {
protected:
    FakeSecretBackend::Installed keychain;
    ChatServer server;
    std::optional<chatserver::Request> ended;
    QString ending;

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(server.listen());
        QObject::connect(&server, &ChatServer::exchangeEnded, &server,
                         [this](const chatserver::Request& r, const QString& how, qint64) {
                             ended = r;
                             ending = how;
                         });
    }

    // The window over the temporary home with the real HTTP engine, the
    // question typed and sent.
    std::unique_ptr<TandrilApplication> sendQuestion() { return sendQuestion(server.baseURL()); }
    std::unique_ptr<TandrilApplication> sendQuestion(const QString& baseURL) {
        AppStoreSetup setup = storeSetup();
        setup.services.http = std::make_shared<CoachClientService>();
        auto app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        app->store().setConfiguration({ModelProvider::Local, baseURL, u"local-model"_s});
        app->window().show();
        app->store().setDraft(u"她说周末再说，我怎么回？"_s);
        app->store().requestAnalysis();
        return app;
    }

    static QByteArray event(const QByteArray& payload) { return "data: " + payload + "\n\n"; }
};

TEST_F(StreamingTest, EventsThatArriveTogetherAreSavedAndDrawnOnce) {
    // One write of 120 events, then the stop: the window takes them in as one
    // partial text, one save and one redraw, not 120.
    QByteArray burst;
    QString whole;
    for (int i = 0; i < 120; ++i) {
        const QString piece = u"第"_s + QString::number(i) + u"句。"_s;
        burst += event(chatserver::deltaPayload(piece));
        whole += piece;
    }
    Reply reply;
    reply.contentType = "text/event-stream";
    reply.framing = Reply::Framing::Chunked;
    reply.chunks = {burst, event(chatserver::finishPayload(u"stop"_s)) + event("[DONE]")};
    reply.delayMs = 20;
    server.enqueueCompletion(reply);

    std::unique_ptr<TandrilApplication> app = sendQuestion();
    AppStore& store = app->store();
    ASSERT_TRUE(waitUntil([&] { return store.isBusy(); }));
    int redraws = 0;
    QObject::connect(&store, &AppStore::conversationChanged, &store, [&](const QUuid&, AppStore::Parts parts) {
        if (parts & AppStore::Part::Messages) ++redraws;
    });
    ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }));
    EXPECT_FALSE(store.error()) << store.error().value_or(QString());

    // What each write that held answer text held: the burst as one partial
    // text, then the completed answer.
    QStringList answers;
    for (const SwitchableWriter::Write& w : std::as_const(writer->written)) {
        const ConversationSnapshot snapshot = ConversationSnapshot::decode(w.bytes);
        if (snapshot.conversations.isEmpty() || snapshot.conversations.first().messages.isEmpty()) continue;
        const ChatMessage last = snapshot.conversations.first().messages.last();
        if (last.role != MessageRole::Assistant || last.text.isEmpty()) continue;
        answers.append((last.generationState ? u"generating: "_s : u"complete: "_s) + last.text);
    }
    EXPECT_EQ(answers, (QStringList{u"generating: "_s + whole, u"complete: "_s + whole}));
    EXPECT_LE(redraws, 2);
    ConversationPane* pane = app->window().workspace()->conversationPane();
    EXPECT_EQ(pane->messageViews().last()->message().text, whole);
}

TEST_F(StreamingTest, CancelDuringAFastStreamIsActedOnWhileTheServerStillSends) {
    // A gibibyte of events as fast as the window takes them, from a server in
    // a process of its own: one in this process would send only when the
    // window lets the event loop run. The click on 取消 is queued on a timer
    // when the first text shows, as a user's click waits for the event loop:
    // it must get its turn mid-stream.
    const QByteArray piece = event(chatserver::deltaPayload(u"她可能只是在忙，"_s.repeated(30)));
    const QJsonObject script{
        {u"completions"_s,
         QJsonArray{QJsonObject{{u"contentType"_s, u"text/event-stream"_s},
                                {u"framing"_s, u"chunked"_s},
                                {u"flood"_s, QJsonObject{{u"piece"_s, QString::fromUtf8(piece)},
                                                         {u"count"_s, qint64((qint64(1) << 30) / piece.size())}}}}}}};
    QTemporaryDir dir;
    QFile scriptFile(dir.filePath(u"script.json"_s));
    ASSERT_TRUE(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write(QJsonDocument(script).toJson());
    scriptFile.close();
    QProcess program;
    program.start(QString::fromUtf8(TANDRIL_CHAT_SERVER), {u"--script"_s, scriptFile.fileName()});
    ASSERT_TRUE(program.waitForStarted(5000) && program.waitForReadyRead(5000));
    const QByteArray listening = program.readLine().trimmed();
    ASSERT_TRUE(listening.startsWith("LISTENING ")) << listening.constData();

    std::unique_ptr<TandrilApplication> app =
        sendQuestion(u"http://127.0.0.1:"_s + QString::fromLatin1(listening.mid(10)) + u"/v1"_s);
    AppStore& store = app->store();
    ASSERT_TRUE(waitUntil([&] { return store.isBusy(); }));
    ConversationPane* pane = app->window().workspace()->conversationPane();
    bool clicked = false;
    bool armed = false;
    QObject::connect(&store, &AppStore::conversationChanged, &store, [&](const QUuid&, AppStore::Parts) {
        if (armed || pane->messageViews().size() != 2 || pane->messageViews().last()->message().text.isEmpty()) return;
        armed = true;
        QTimer::singleShot(0, &store, [&] {
            const QList<QPushButton*> cancel = seen::all<QPushButton>(u"取消"_s);
            ASSERT_EQ(cancel.size(), 1);
            QTest::mouseClick(cancel.first(), Qt::LeftButton);
            clicked = true;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(clicked);
    const ChatMessage answer = store.currentConversation()->messages.last();
    EXPECT_EQ(answer.generationState, GenerationState::Interrupted);
    EXPECT_FALSE(answer.text.isEmpty());
    EXPECT_EQ(history().conversations.first().messages.last().generationState, GenerationState::Interrupted);
    // The server had far more to send when the window let go.
    QJsonObject exchange;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (program.canReadLine()) exchange = QJsonDocument::fromJson(program.readLine()).object();
            return !exchange.isEmpty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(exchange.value(u"ended"_s).toString(), ChatServer::clientClosed);
    EXPECT_LT(exchange.value(u"sentBytes"_s).toDouble(), double(qint64(1) << 30) / 2);
    program.terminate();
    program.waitForFinished(5000);
}

}  // namespace
