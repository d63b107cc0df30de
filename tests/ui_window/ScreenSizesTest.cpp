// The window on the screens people have, each under its own X server with a
// 32-pixel panel taken from the top of the screen (the work area a desktop's
// panel leaves, as the window manager announces it) and at each scale: it
// opens inside the area the panel leaves, and the controls of every page and
// sheet lie inside it and work by mouse and keyboard, without maximising.
//
// Each row runs twice: here, where it starts the X server and the same test
// again as a child process on it (the scale is read once, at start), and in
// that child, where the window is driven.

#include "WindowTestSupport.h"
#include "XServer.h"
#include "app/TandrilApplication.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/MessageComposer.h"
#include "ui/ModelSettingsView.h"
#include "ui/PrivacyDataView.h"
#include "ui/ScreenFit.h"
#include "ui/WorkspaceSidebar.h"
#include "ui/WorkspaceView.h"

#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int panel = 32;
const char* const childRole = "TANDRIL_SCREEN_CHILD";

struct Screen {
    int width;
    int height;
    double scale;
};

std::string nameOf(const Screen& screen) {
    return std::to_string(screen.width) + "x" + std::to_string(screen.height) + "_at_" +
           std::to_string(int(std::lround(screen.scale * 100)));
}

std::string rowName(const ::testing::TestParamInfo<Screen>& info) { return nameOf(info.param); }

// gtest prints the row by this, not by the struct's raw bytes.
void PrintTo(const Screen& screen, std::ostream* os) { *os << nameOf(screen); }

// An X server of that size for the life of the test, its panel announced.
class PanelledServer {
public:
    explicit PanelledServer(const Screen& screen) : m_server(screen.width, screen.height) {
        if (!m_server.ready()) return;
        // The work area: all of the screen below the panel.
        Display* x = XOpenDisplay(m_server.display().toLatin1().constData());
        if (!x) return;
        const long area[4] = {0, panel, screen.width, screen.height - panel};
        XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(area), 4);
        XSync(x, False);
        XCloseDisplay(x);
        m_ready = true;
    }
    bool ready() const { return m_ready; }
    const QString& display() const { return m_server.display(); }

private:
    XServer m_server;
    bool m_ready = false;
};

bool isChild() { return qEnvironmentVariableIsSet(childRole); }

// Runs the current test again in a process of its own on that platform.
void runThisTestAsChild(QProcessEnvironment env, const QString& platform) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    env.insert(QString::fromLatin1(childRole), u"1"_s);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {u"--gtest_filter="_s + QString::fromLatin1(info->test_suite_name()) + u'.' + QString::fromLatin1(info->name()),
                 u"-platform"_s, platform});
    ASSERT_TRUE(child.waitForStarted(30000));
    // Generous: it only ends a child that hangs.
    const bool ended = child.waitForFinished(240000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // The child's own run, not an empty filter.
    EXPECT_TRUE(output.contains(u"[  PASSED  ] 1 test"_s)) << output;
}

class WindowOnScreen : public WindowTest, public ::testing::WithParamInterface<Screen> {
protected:
    std::unique_ptr<TandrilApplication> app;
    QRect room;

    void runAsChild() {
        const Screen screen = GetParam();
        PanelledServer server(screen);
        ASSERT_TRUE(server.ready()) << "Xvfb did not start (scripts/install-deps.sh installs xvfb)";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DISPLAY"_s, server.display());
        env.insert(u"QT_SCALE_FACTOR"_s, QString::number(screen.scale));
        env.remove(u"QT_SCREEN_SCALE_FACTORS"_s);
        env.remove(u"QT_AUTO_SCREEN_SCALE_FACTOR"_s);
        env.remove(u"QT_ENABLE_HIGHDPI_SCALING"_s);
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path="_s + home.path() + u"/no-bus"_s);
        // libxkbcommon-x11 gives strndup a name without a closing NUL, as
        // strndup allows; the strict string check would stop the child there.
        if (QString asan = env.value(u"ASAN_OPTIONS"_s); !asan.isEmpty())
            env.insert(u"ASAN_OPTIONS"_s, asan.replace(u"strict_string_checks=1"_s, u"strict_string_checks=0"_s));
        runThisTestAsChild(env, u"xcb"_s);
    }

    void openWindow() {
        ASSERT_EQ(QGuiApplication::platformName(), u"xcb"_s);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        room = ScreenFit::room(screen);
        // The panel is there: the room starts below it.
        ASSERT_GT(room.top(), 0);
        ASSERT_EQ(room.top() + room.height(), screen->geometry().height());

        AppStoreSetup setup = storeSetup();
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        AppStore& store = app->store();
        connectModel(store);
        engine->autoPartials = QList<QString>{};
        engine->autoResponse = AnalysisResponse{u"先别急着回，她可能只是在忙。"_s, {}};
        // Made in this order, so the newest stands on top.
        for (const QString& name : {u"小雨"_s, u"第二个"_s, u"第三个"_s}) {
            store.newConversation();
            store.profileBinding(ProfileField::Alias).set(name);
        }
        TandrilWindow& window = app->window();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // Inside the room and not covered or cut by anything of the window: the
    // widget under each of its corners is the widget itself or a part of it.
    void expectReachable(QWidget* w, const QString& what) {
        ASSERT_TRUE(w) << what;
        ASSERT_TRUE(w->isVisible()) << what;
        const QRect global(w->mapToGlobal(QPoint(0, 0)), w->size());
        EXPECT_TRUE(room.contains(global)) << what << " at " << global.x() << ',' << global.y() << ' ' << global.width() << 'x'
                                           << global.height();
        for (const QPoint& corner : {global.topLeft() + QPoint(2, 2), global.bottomRight() - QPoint(2, 2)}) {
            QWidget* under = QApplication::widgetAt(corner);
            EXPECT_TRUE(under && (under == w || w->isAncestorOf(under))) << what << " is covered at its corner";
        }
    }

    // Tab from the first control of the page until the focus reaches the
    // button (the page scrolls to follow it); false when it never does.
    static bool tabTo(QWidget* page, QWidget* target) {
        page->window()->activateWindow();
        if (!QTest::qWaitForWindowActive(page->window())) return false;
        QWidget* first = page->nextInFocusChain();
        while (first && first != page &&
               !(first->isVisible() && first->focusPolicy() & Qt::TabFocus && page->isAncestorOf(first)))
            first = first->nextInFocusChain();
        if (!first) return false;
        first->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : page, Qt::Key_Tab);
        return QApplication::focusWidget() == target;
    }

    void keepScreenshot() {
        const QByteArray folder = qgetenv("TANDRIL_SCREENSHOTS");
        if (folder.isEmpty()) return;
        const Screen s = GetParam();
        QDir().mkpath(QFile::decodeName(folder));
        // Laid out again for what changed last (the progress line gone).
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        app->window().grab().save(QFile::decodeName(folder) + u'/' + QString::number(s.width) + u'x' + QString::number(s.height) +
                                  u'@' + QString::number(s.scale) + u".png");
    }
};

TEST_P(WindowOnScreen, OpensInsideTheRoomAndEveryControlIsReachable) {
    if (!isChild()) {
        runAsChild();
        return;
    }
    openWindow();
    if (HasFatalFailure()) return;
    TandrilWindow& window = app->window();
    AppStore& store = app->store();
    WorkspaceView* workspace = window.workspace();

    // The first size and the minimum: as designed where the room has them, the room's otherwise.
    EXPECT_TRUE(room.contains(window.frameGeometry()))
        << window.frameGeometry().width() << 'x' << window.frameGeometry().height();
    if (room.width() >= 1260 && room.height() >= 850) {
        EXPECT_EQ(window.size(), QSize(1260, 850));
        EXPECT_EQ(workspace->minimumSize(), QSize(1020, 700));
    } else {
        EXPECT_EQ(window.size(), QSize(std::min(1260, room.width()), std::min(850, room.height())));
        EXPECT_LE(window.minimumSizeHint().height(), room.height());
        EXPECT_LE(window.minimumSizeHint().width(), room.width());
    }

    // The sidebar as a screen reader meets it: the rows in the order drawn.
    QStringList drawn;
    QList<RelationshipRow*> rows = workspace->sidebar()->rows();
    std::sort(rows.begin(), rows.end(),
              [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    for (RelationshipRow* r : rows) drawn << r->title();
    // The store's first relationship, made at start, stands last.
    EXPECT_EQ(drawn, QStringList({u"第三个"_s, u"第二个"_s, u"小雨"_s, u"新关系"_s}));
    QStringList read;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        for (int i = 0; node && i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            if (child && qobject_cast<RelationshipRow*>(child->object()))
                read << child->text(QAccessible::Name);
            else
                walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(workspace->sidebar()));
    EXPECT_EQ(read, drawn);

    // The composer: a question sent by the mouse; the attachment buttons.
    ComposerBar* composer = workspace->conversationPane()->composer();
    seen::type(composer->composer(), u"她说周末再说，我怎么回？"_s);
    ASSERT_TRUE(composer->sendButton()->isEnabled());
    expectReachable(composer->composer(), u"你的问题"_s);
    expectReachable(composer->sendButton(), u"生成建议"_s);
    const QPoint send = composer->sendButton()->rect().center();
    QTest::mouseClick(composer->sendButton(), Qt::LeftButton, {}, send);
    EXPECT_TRUE(waitUntil([&] { return store.current() && !store.current()->messages.isEmpty(); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return !store.isBusy() && !store.isPreparingAnalysis(); }, 30000));
    expectReachable(composer->sendButton(), u"生成建议 after the answer"_s);
    keepScreenshot();
    expectReachable(composer->textImportButton(), u"导入文字"_s);
    const qsizetype opened = panels->openRequests.size();
    QTest::mouseClick(composer->textImportButton(), Qt::LeftButton);
    EXPECT_EQ(panels->openRequests.size(), opened + 1);
    expectReachable(composer->screenshotButton(), u"导入截图"_s);

    // The profile panel: its last control reachable by keyboard, inside the room.
    workspace->conversationPane()->profileToggle()->click();
    QWidget* profile = workspace->conversationPane()->profileArea();
    ASSERT_TRUE(waitUntil([&] { return profile->isVisible(); }, 5000));
    expectReachable(composer->sendButton(), u"生成建议 beside the profile panel"_s);
    // The lowest control of the panel.
    QWidget* last = nullptr;
    const auto bottom = [profile](QWidget* w) { return w->mapTo(profile->window(), QPoint(0, w->height())).y(); };
    for (QWidget* w : profile->findChildren<QWidget*>())
        if (w->isVisible() && w->focusPolicy() & Qt::TabFocus && (!last || bottom(w) > bottom(last))) last = w;
    ASSERT_TRUE(last);
    ASSERT_TRUE(tabTo(profile, last));
    QCoreApplication::processEvents();
    if (auto* editor = qobject_cast<QPlainTextEdit*>(last)) {
        // A text field scrolls its caret into view, where the typing goes.
        const QRect caret = editor->cursorRect();
        const QPoint at = editor->viewport()->mapToGlobal(caret.center());
        EXPECT_TRUE(room.contains(at)) << at.y();
        QWidget* under = QApplication::widgetAt(at);
        EXPECT_TRUE(under && editor->isAncestorOf(under)) << "the caret of the panel's last field is covered";
    } else {
        expectReachable(last, u"the profile panel's last control"_s);
    }
    workspace->conversationPane()->profileToggle()->click();

    // The settings sheet: "保存设置" saves and closes it.
    QPushButton* settings = workspace->sidebar()->settingsButton();
    expectReachable(settings, u"模型设置"_s);
    QTest::mouseClick(settings, Qt::LeftButton);
    ModelSettingsView* sheet = workspace->settingsSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    room = ScreenFit::room(sheet->screen());
    EXPECT_TRUE(room.contains(sheet->frameGeometry()));
    QPushButton* save = seen::within<QPushButton>(sheet, u"保存设置"_s).value(0);
    expectReachable(save, u"保存设置"_s);
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !store.showSettings() && !workspace->settingsSheet(); }, 5000));

    // The privacy page: each backup button by mouse, once scrolled to, and by keyboard.
    QPushButton* privacy = workspace->sidebar()->navigationButton(u"privacy"_s);
    expectReachable(privacy, u"隐私与资料"_s);
    QTest::mouseClick(privacy, Qt::LeftButton);
    auto* page = qobject_cast<PrivacyDataView*>(workspace->currentPage());
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return page->isVisible(); }, 5000));
    for (const QString& name : {u"导出完整备份"_s, u"从备份恢复…"_s}) {
        QPushButton* button = seen::within<QPushButton>(page, name).value(0);
        ASSERT_TRUE(button) << name;
        page->ensureWidgetVisible(button);
        QCoreApplication::processEvents();
        expectReachable(button, name);
        const qsizetype before = panels->openRequests.size() + panels->saveRequests.size();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(panels->openRequests.size() + panels->saveRequests.size(), before + 1) << name;

        page->verticalScrollBar()->setValue(0);
        ASSERT_TRUE(tabTo(page, button)) << name;
        QCoreApplication::processEvents();
        expectReachable(button, name + u" by keyboard"_s);
        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(panels->openRequests.size() + panels->saveRequests.size(), before + 2) << name;
    }
}

// Moved to a smaller screen, the window shrinks into its room and its
// minimum with it; back on the larger one, the minimum is the designed one
// again. (Two screens of the offscreen platform, in a child process.)
class WindowBetweenScreens : public WindowTest {};

TEST_F(WindowBetweenScreens, FitsTheScreenItMovesTo) {
    if (!isChild()) {
        const QString config = home.path() + u"/screens.json"_s;
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"screens": [{"name": "large", "x": 0, "y": 0, "width": 1920, "height": 1080},
                                   {"name": "small", "x": 1920, "y": 0, "width": 1280, "height": 720}]})");
        file.close();
        runThisTestAsChild(QProcessEnvironment::systemEnvironment(), u"offscreen:configfile="_s + config);
        return;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(screens.size(), 2);
    QScreen* large = screens.at(0);
    QScreen* small = screens.at(1);
    TandrilApplication app(storeSetup(), settingsServices);
    TandrilWindow& window = app.window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(window.screen(), large);
    EXPECT_EQ(window.size(), QSize(1260, 850));

    window.windowHandle()->setScreen(small);
    const QRect room = ScreenFit::room(small);
    ASSERT_TRUE(waitUntil([&] { return room.contains(window.frameGeometry()); }, 5000))
        << window.frameGeometry().x() << ',' << window.frameGeometry().y() << ' ' << window.frameGeometry().width() << 'x'
        << window.frameGeometry().height();
    EXPECT_LE(window.minimumSizeHint().height(), room.height());
    EXPECT_LT(window.workspace()->minimumHeight(), 700);

    window.windowHandle()->setScreen(large);
    EXPECT_TRUE(waitUntil([&] { return window.workspace()->minimumSize() == QSize(1020, 700); }, 5000));
    EXPECT_TRUE(ScreenFit::room(large).contains(window.frameGeometry()));
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnScreen,
                         ::testing::Values(Screen{1366, 768, 1.0}, Screen{1366, 768, 1.25}, Screen{1366, 768, 1.5},
                                           Screen{1280, 800, 1.0}, Screen{1280, 800, 1.25}, Screen{1280, 800, 1.5},
                                           Screen{1440, 900, 1.0}, Screen{1440, 900, 1.25}, Screen{1440, 900, 1.5},
                                           Screen{1920, 1080, 1.0}, Screen{1920, 1080, 1.25}, Screen{1920, 1080, 1.5}),
                         rowName);

}  // namespace
