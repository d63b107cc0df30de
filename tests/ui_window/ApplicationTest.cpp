// The application window: its size and commands, and the quit guard that
// writes the draft before the window closes.

#include "WindowTestSupport.h"
#include "app/PersistenceAppDelegate.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "app/TandrilApplication.h"
#include "app/TandrilWindow.h"
#include "ui/ConversationPane.h"
#include "ui/WorkspaceView.h"

#include <QAction>
#include <QExposeEvent>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// Each whole frame of the workspace as it is drawn: whether its window was
// active then, how many times the scripted keychain had been asked, and the
// model status line it showed.
class Frames : public QObject {
public:
    struct Frame {
        bool active;
        int keyProbes;
        QString status;
    };
    Frames(WorkspaceView* widget, const ScriptedEngine& engine) : m_widget(widget), m_engine(engine) {
        widget->installEventFilter(this);
    }
    QList<Frame> list;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint &&
            static_cast<QPaintEvent*>(event)->rect().contains(m_widget->rect()))
            list.append(
                {m_widget->isActiveWindow(), m_engine.hasKeyCalls, m_widget->conversationPane()->modelStatusLabel()->text()});
        return false;
    }

private:
    WorkspaceView* m_widget;
    const ScriptedEngine& m_engine;
};

class ApplicationTest : public WindowTest {
protected:
    std::unique_ptr<TandrilApplication> makeApplication() {
        AppStoreSetup setup = storeSetup();
        return std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
    }

    // Closes the window while a timer answers the alert that may come up;
    // returns the alert's texts (empty when none came).
    QStringList closeAnsweringAlert(TandrilWindow& window, bool& closed) {
        QStringList seen;
        // Dies with this call, so an unused answer never fires later.
        QObject scope;
        QTimer::singleShot(0, &scope, [&] {
            if (!waitUntil([] { return openBox() != nullptr; }, 2000)) return;
            QMessageBox* box = openBox();
            seen << box->text() << box->informativeText();
            for (QAbstractButton* b : box->buttons()) seen << b->text();
            box->buttons().first()->click();
        });
        closed = window.close();
        return seen;
    }
};

TEST_F(ApplicationTest, WindowHasItsSizeTitleAndCommands) {
    auto app = makeApplication();
    TandrilWindow& window = app->window();
    EXPECT_EQ(window.windowTitle(), u"Tandril"_s);
    EXPECT_EQ(window.size(), QSize(1260, 850));
    EXPECT_EQ(window.workspace()->minimumSize(), QSize(1020, 700));
    EXPECT_EQ(window.newConversationAction()->text(), u"新建关系"_s);
    EXPECT_EQ(window.newConversationAction()->shortcut(), QKeySequence(u"Ctrl+N"_s));
    EXPECT_EQ(window.settingsAction()->text(), u"模型设置…"_s);
    EXPECT_EQ(window.settingsAction()->shortcut(), QKeySequence(u"Ctrl+,"_s));

    // Ctrl+N from another page creates, selects and returns to the conversation.
    ASSERT_NO_FATAL_FAILURE(showActive(window));
    AppStore& store = app->store();
    store.setNavigation(u"knowledge"_s);
    const QUuid before = *store.selectedID();
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(store.conversations().size(), 2);
    EXPECT_NE(*store.selectedID(), before);
    EXPECT_EQ(store.navigation(), u"conversation"_s);

    QTest::keyClick(&window, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(store.showSettings());
    EXPECT_TRUE(window.workspace()->settingsSheet());
}

// One synchronous save at quit: the guard's. The end of the run writes again
// only what was typed after it.
TEST_F(ApplicationTest, QuitWritesTheDraftOnce) {
    auto app = makeApplication();
    app->window().show();
    ASSERT_EQ(app->delegate().store(), &app->store());
    app->store().setDraft(u"还没发出的草稿"_s);
    const int writes = writer->writes;
    bool closed = false;
    EXPECT_TRUE(closeAnsweringAlert(app->window(), closed).isEmpty());
    EXPECT_TRUE(closed);
    EXPECT_EQ(writer->writes, writes + 1);
    app->willTerminate();
    EXPECT_EQ(writer->writes, writes + 1);
    app.reset();

    // The next start shows the draft again.
    auto again = makeStore();
    EXPECT_EQ(again->draft(), u"还没发出的草稿"_s);
}

TEST_F(ApplicationTest, TextTypedAfterTheGuardsSaveIsWrittenAtTheEnd) {
    auto app = makeApplication();
    app->window().show();
    ASSERT_TRUE(app->window().mayQuit());  // a logout asked, then another program cancelled it
    app->store().setDraft(u"之后又写的"_s);
    const int writes = writer->writes;
    app->willTerminate();
    EXPECT_EQ(writer->writes, writes + 1);
    app->willTerminate();
    EXPECT_EQ(writer->writes, writes + 1);
    app.reset();
    EXPECT_EQ(makeStore()->draft(), u"之后又写的"_s);
}

// A signal to end (a logout without a session manager) closes the window as
// the quit command does: the draft typed into the composer is on disk.
TEST_F(ApplicationTest, ASignalToEndQuitsThroughTheGuard) {
    ASSERT_TRUE(QuitSignals::install());
    auto app = makeApplication();
    const QuitSignals quitSignals([&app] { app->window().close(); });
    ASSERT_NO_FATAL_FAILURE(showActive(app->window()));
    seen::type(seen::all(u"你的问题"_s).value(0), u"信号来时的草稿"_s);
    ASSERT_EQ(app->store().draft(), u"信号来时的草稿"_s);
    const int writes = writer->writes;
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] { return !app->window().isVisible(); }, 10000));
    EXPECT_EQ(writer->writes, writes + 1);
    EXPECT_EQ(history().conversations.first().savedDraft, u"信号来时的草稿"_s);
}

// A second start's request brings the window back from the dock, and is
// answered only once it has.
TEST_F(ApplicationTest, ASecondStartsRequestBringsTheWindowToTheFront) {
    auto app = makeApplication();
    SingleInstance instance(folder);
    ASSERT_EQ(instance.state(), SingleInstance::State::Held);
    ASSERT_FALSE(instance.socketPath().isEmpty());
    instance.serve([&app] { app->window().bringToFront(); });
    app->window().showMinimized();
    ASSERT_TRUE(waitUntil([&] { return app->window().isMinimized(); }, 10000));

    std::atomic<int> answered = -1;
    std::thread second([&] { answered = SingleInstance::askToRaise(instance.socketPath(), std::chrono::seconds(30)); });
    EXPECT_TRUE(waitUntil([&] { return answered != -1; }, 30000));
    second.join();
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(app->window().isMinimized());
    EXPECT_TRUE(QTest::qWaitForWindowActive(&app->window()));
}

// On X the activation the window asks for as it shows arrives just behind
// its first exposure, and the window holds that exposure until the
// activation has run. (The offscreen platform activates first; here the
// exposure is sent early by hand.) Held, it is still drawn: one whole
// frame, the active one.
TEST_F(ApplicationTest, AnExposureHeldForTheActivationIsDrawnOnceTheWindowIsActive) {
    auto app = makeApplication();
    TandrilWindow& window = app->window();
    Frames frames(window.workspace(), *engine);
    window.show();  // the platform's activation and exposure wait in its queue
    ASSERT_FALSE(window.isActiveWindow());
    QExposeEvent early(QRegion(QRect(QPoint(), window.size())));
    QCoreApplication::sendEvent(window.windowHandle(), &early);
    EXPECT_TRUE(frames.list.isEmpty());

    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(waitUntil([&] { return !frames.list.isEmpty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(frames.list.size(), 1);
    EXPECT_TRUE(frames.list.first().active);
}

// The keychain is asked once the first frame is drawn, not before; a status
// that needs no keychain is in that first frame already, and stays.
TEST_F(ApplicationTest, TheModelStatusIsReadAfterTheFirstFrameWhichShowsWhatIsKnownWithoutIt) {
    const ModelConfiguration remote{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat"_s};
    const struct {
        const char* home;
        std::optional<ModelConfiguration> saved;
        bool keyStored;
        QString firstFrame;
        QString final;
        int keyProbes;
    } cases[] = {
        {"fresh", std::nullopt, false, u"尚未连接模型 · 请先设置"_s, u"尚未连接模型 · 请先设置"_s, 1},
        {"loopback service", ModelConfiguration{ModelProvider::Custom, u"http://127.0.0.1:8080/v1"_s, u"qwen"_s}, false,
         u"本地服务 · qwen（尚未验证响应）"_s, u"本地服务 · qwen（尚未验证响应）"_s, 0},
        {"remote service, key stored", remote, true, u"正在读取模型状态…"_s, u"密钥已配置 · chat"_s, 1},
        {"remote service, no key", remote, false, u"正在读取模型状态…"_s, u"尚未连接模型 · 请先设置"_s, 1},
        // Left behind by a settings file removed by hand: the keychain still tells.
        {"fresh, key left for the default", std::nullopt, true, u"尚未连接模型 · 请先设置"_s, u"密钥已配置 · deepseek-chat"_s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        settings()->clear();
        if (c.saved) settings()->setValue(u"modelConfiguration"_s, QString::fromUtf8(json::compact(json::toJson(*c.saved))));
        engine->keys.clear();
        if (c.keyStored) engine->keys.insert(c.saved ? c.saved->baseURL : AppStore::defaultConfiguration().baseURL, u"k"_s);
        engine->hasKeyCalls = 0;
        auto app = makeApplication();
        Frames frames(app->window().workspace(), *engine);
        app->window().show();
        ASSERT_TRUE(waitUntil([&] {
            return !frames.list.isEmpty() && engine->hasKeyCalls == c.keyProbes && app->store().modelStatusText() == c.final;
        }));
        EXPECT_EQ(frames.list.first().keyProbes, 0);
        EXPECT_EQ(frames.list.first().status, c.firstFrame);
        // Once known, the line only changes when the keychain says otherwise.
        for (const Frames::Frame& f : frames.list) {
            if (f.status != c.firstFrame) {
                EXPECT_EQ(f.status, c.final);
            }
        }
        EXPECT_EQ(app->window().workspace()->conversationPane()->modelStatusLabel()->text(), c.final);
    }
}

TEST_F(ApplicationTest, UnreadableHistoryKeepsTheWindowOpenWithAnAlert) {
    writeHistory("{ not json");
    auto app = makeApplication();
    app->window().show();
    ASSERT_FALSE(app->store().storageHealthy());
    app->store().setDraft(u"要保住的草稿"_s);
    bool closed = true;
    const QStringList alert = closeAnsweringAlert(app->window(), closed);
    EXPECT_EQ(alert,
              (QStringList{u"最新咨询尚未保存"_s, u"已保留窗口和旧文件。请修复存储后重试保存，或到“隐私与资料”导出完整备份。"_s,
                           u"返回Tandril"_s}));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(app->window().isVisible());
    EXPECT_EQ(historyBytes(), QByteArray("{ not json"));
    EXPECT_EQ(app->store().draft(), u"要保住的草稿"_s);
    // Every later attempt runs the guard again.
    EXPECT_EQ(closeAnsweringAlert(app->window(), closed).size(), 3);
    EXPECT_FALSE(closed);
}

TEST_F(ApplicationTest, QuitBeforeTheWindowAppearedEndsWithoutSaving) {
    PersistenceAppDelegate delegate;
    EXPECT_EQ(delegate.applicationShouldTerminate(), PersistenceAppDelegate::TerminateReply::Now);

    auto app = makeApplication();
    ASSERT_FALSE(app->delegate().store());
    const int writes = writer->writes;
    EXPECT_EQ(app->delegate().applicationShouldTerminate(), PersistenceAppDelegate::TerminateReply::Now);
    EXPECT_EQ(writer->writes, writes);
}

}  // namespace
