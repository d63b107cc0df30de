// A fast stream in the real window: the events that arrive together are
// saved and drawn as one partial text, and the window goes on taking clicks
// while a server keeps the reply full. Each partial text and the completed
// answer are written while the window lays them out, and are on disk before
// anything paints them; the completed answer's candidates are those of the
// text shown.

#include "ChatServer.h"
#include "HeldWriter.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "store/StandardModelServices.h"
#include "support/SecretStoreFake.h"
#include "ui/ConversationPane.h"
#include "ui/MarkdownBody.h"
#include "ui/MessageView.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/WorkspaceView.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// A candidate by what it shows, where a comparison fails.
inline void PrintTo(const ReplyCandidate& c, std::ostream* os) {
    *os << c.id << ' ' << c.label.toStdString() << "：" << c.text.toStdString();
}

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

// The scripted engine's answer in the real window, every save written
// through a writer whose gate the test holds.
class StreamingHeldWriteTest : public WindowTest {
protected:
    std::shared_ptr<HeldWriter> held = std::make_shared<HeldWriter>();
    std::unique_ptr<TandrilApplication> app;
    ConversationPane* pane = nullptr;

    void SetUp() override {
        WindowTest::SetUp();
        AppStoreSetup setup = storeSetup();
        setup.services.writer = held;
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        connectModel(app->store());
        app->window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
        pane = app->window().workspace()->conversationPane();
    }
    std::shared_ptr<ScriptedCall> send(const QString& question) {
        const size_t before = engine->calls.size();
        app->store().setDraft(question);
        app->store().requestAnalysis();
        if (!waitUntil([&] { return engine->calls.size() > before; })) return nullptr;
        return engine->last();
    }
    ChatMessage answerOnDisk() const { return history().conversations.value(0).messages.value(1); }
    MessageView* answerView() const { return pane->messageViews().value(1); }
};

TEST_F(StreamingHeldWriteTest, EachPartialTextIsWrittenWhileItIsLaidOutAndOnDiskBeforeItPaints) {
    std::shared_ptr<ScriptedCall> call = send(u"她说周末再说，我怎么回？"_s);
    ASSERT_TRUE(call);
    // A growing paragraph, a new one, and several at once.
    const QStringList partials = {u"先别急着回，"_s, u"先别急着回，她可能只是在忙。"_s,
                                  u"先别急着回，她可能只是在忙。\n\n可以这样说"_s,
                                  u"先别急着回，她可能只是在忙。\n\n可以这样说：好呀。\n\n## 接下来\n\n等她定时间。"_s};
    PaintWatch paints(*held);
    for (const QString& partial : partials) {
        SCOPED_TRACE(partial);
        const Held h = holdingTheWrite(*held, [&] { call->partial(partial); });
        EXPECT_TRUE(h.wrote);
        EXPECT_FALSE(h.returnedFirst);
        EXPECT_TRUE(h.besideTheEdit);
        // On disk when the partial's handling returns, and laid out by then.
        EXPECT_EQ(answerOnDisk().text, partial);
        EXPECT_EQ(answerOnDisk().generationState, GenerationState::Generating);
        ASSERT_TRUE(answerView());
        EXPECT_EQ(answerView()->findChild<MarkdownBody*>(u"body"_s)->text(), partial);
        QCoreApplication::processEvents();
    }
    // The completion is a turn of the event loop of its own.
    const QString whole = partials.last() + u"\n\n她多半会回你。"_s;
    const Held h = holdingTheWrite(*held, [&] {
        call->finish(AnalysisResponse{whole, {}});
        ASSERT_TRUE(waitUntil([&] { return !app->store().isBusy(); }));
    });
    EXPECT_TRUE(h.wrote);
    EXPECT_FALSE(h.returnedFirst);
    EXPECT_TRUE(h.besideTheEdit);
    EXPECT_EQ(answerOnDisk().text, whole);
    EXPECT_FALSE(answerOnDisk().generationState);
    EXPECT_FALSE(paints.paintedWhileOpen);
    EXPECT_FALSE(held->overlapped);
    EXPECT_FALSE(app->store().saveFailure());
}

TEST_F(StreamingHeldWriteTest, APartialTextsFailedWriteShowsWhenItsHandlingReturns) {
    std::shared_ptr<ScriptedCall> call = send(u"她说周末再说，我怎么回？"_s);
    ASSERT_TRUE(call);
    call->partial(u"先别急着回，"_s);
    held->failing = true;
    call->partial(u"先别急着回，她可能只是在忙。"_s);
    const QString expected =
        u"本机保存失败，最新内容仍在当前窗口，请勿强退。修复存储后重试，或在“隐私与资料”导出完整备份。"_s + describeErrno(ENOSPC);
    EXPECT_EQ(app->store().saveFailure(), expected);
    EXPECT_EQ(app->store().error(), expected);
    EXPECT_EQ(answerOnDisk().text, u"先别急着回，"_s);

    held->failing = false;
    call->partial(u"先别急着回，她可能只是在忙。\n\n"_s + u"等她定时间。"_s);
    EXPECT_FALSE(app->store().saveFailure());
    EXPECT_EQ(answerOnDisk().text, u"先别急着回，她可能只是在忙。\n\n等她定时间。"_s);
    call->finish(AnalysisResponse{u"好的"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !app->store().isBusy(); }));
}

// The cards of a completed answer are those of the text it shows, read for
// its question: the store's own reading where that is the same text, never
// the reading of what masking or hiding took out of it.
TEST_F(StreamingHeldWriteTest, ACompletedAnswersCardsAreThoseOfTheTextItShows) {
    const QString question = u"她说周末再说，我怎么回？"_s;
    const QString secret = u"周六去看外婆"_s;
    struct Case {
        const char* what;
        QString reply;
        bool withEvidence = false;
        bool storeReadingShown = false;  // the store's reading is the one the view shows
    };
    const QList<Case> cases = {
        {"labelled candidates",
         u"先别急着回。\n自然一点：好呀，那周末见。\n直接一点：周六下午可以吗？\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s,
         false, true},
        {"a private string masked in a candidate", u"自然一点：你不是说"_s + secret + u"吗？\n直接一点：那周日呢？"_s, true},
        {"a tag's start cut twice", u"自然一点：好呀<<"_s},
        {"an archive excerpt hidden", u"自然一点：好呀【本机聊天资料节选：她说周六有事【节选结束】\n直接一点：周日呢？"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppStore& store = app->store();
        if (c.withEvidence)
            store.editConversation(*store.selectedID(), [&](Conversation& conversation) {
                PrivateEvidence e;
                e.text = u"聊天：她说"_s + secret;
                e.messageCount = 1;
                e.redactions = {secret};
                conversation.pendingAttachment = e;
            });
        std::shared_ptr<ScriptedCall> call = send(question);
        ASSERT_TRUE(call);
        call->finish(AnalysisResponse{c.reply, {}});
        ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }));
        MessageView* view = pane->messageViews().last();
        ASSERT_EQ(view->message().id, store.currentConversation()->messages.last().id);
        ASSERT_FALSE(view->message().generationState);

        const ReplyPresentation read = ReplyPresentation::parse(view->message().visibleText(), question);
        ASSERT_FALSE(read.candidates.isEmpty());
        EXPECT_EQ(view->presentation().candidates, read.candidates);
        EXPECT_EQ(view->presentation().commentary, read.commentary);
        QList<ReplyCandidate> cards;
        for (const ReplyCandidateCard* card : view->findChildren<ReplyCandidateCard*>()) cards.append(card->candidate());
        EXPECT_EQ(cards, read.candidates);
        for (const ReplyCandidate& shown : cards) EXPECT_FALSE(shown.text.contains(secret));
        ASSERT_TRUE(store.lastAnswerReading());
        EXPECT_EQ(store.lastAnswerReading()->presentation.candidates == read.candidates, c.storeReadingShown);
    }
}

}  // namespace
