#include "app/TandrilWindow.h"

#include "app/PersistenceAppDelegate.h"
#include "app/TandrilApplication.h"
#include "store/AppStore.h"
#include "ui/AboutView.h"
#include "ui/ConversationPane.h"
#include "ui/KnowledgeView.h"
#include "ui/PrivacyDataView.h"
#include "ui/ProfilePanel.h"
#include "ui/ScreenFit.h"
#include "ui/WorkspaceView.h"

#include <QAction>
#include <QCloseEvent>
#include <QExposeEvent>
#include <QMenuBar>
#include <QWindow>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs `then` once, after the window's first frame is painted: the paint
// of the first expose happens while the expose is handled, before a queued
// call.
class AfterFirstFrame : public QObject {
public:
    AfterFirstFrame(QWindow* window, std::function<void()> then) : QObject(window), m_then(std::move(then)) {
        if (window->isExposed())
            run();
        else
            window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            run();
        }
        return false;
    }

private:
    void run() {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_then();
                deleteLater();
            },
            Qt::QueuedConnection);
    }
    std::function<void()> m_then;
};

}  // namespace

TandrilWindow::TandrilWindow(AppStore& store, PersistenceAppDelegate& delegate,
                             std::shared_ptr<ModelSettingsServices> settingsServices, QWidget* parent)
    : QMainWindow(parent), m_store(store), m_delegate(delegate) {
    setWindowTitle(u"Tandril"_s);
    WorkspaceView::Pages pages;
    pages.knowledge = [](AppStore& s, QWidget* p) -> QWidget* { return new KnowledgeView(s.library(), p); };
    pages.privacy = [](AppStore& s, QWidget* p) -> QWidget* { return new PrivacyDataView(s, p); };
    pages.about = [](AppStore& s, QWidget* p) -> QWidget* { return new AboutView(s.resources(), p); };
    m_workspace = new WorkspaceView(store, std::move(settingsServices), false, std::move(pages), this);
    m_workspace->conversationPane()->setProfilePanel([&store] { return new ProfilePanel(store); });
    // The menu command carries Ctrl+N; two owners of one shortcut would silence both.
    m_workspace->setNewConversationShortcut(false);
    setCentralWidget(m_workspace);
    ScreenFit::keepOnScreen(this, {TandrilApplication::defaultWidth, TandrilApplication::defaultHeight}, m_workspace,
                            WorkspaceView::smallestSize);

    QMenu* file = menuBar()->addMenu(u"文件"_s);
    m_newConversation = file->addAction(u"新建关系"_s);
    m_newConversation->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(m_newConversation, &QAction::triggered, this, [this] { m_store.newConversation(); });
    file->addSeparator();
    m_quit = file->addAction(u"退出"_s);
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setMenuRole(QAction::QuitRole);
    connect(m_quit, &QAction::triggered, this, &QWidget::close);
    // Text typed after the guard's save is written again at the end.
    connect(&m_store, &AppStore::draftChanged, this, [this] { m_savedForQuit = false; });

    QMenu* settings = menuBar()->addMenu(u"设置"_s);
    m_settings = settings->addAction(u"模型设置…"_s);
    m_settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_settings->setMenuRole(QAction::PreferencesRole);
    connect(m_settings, &QAction::triggered, this, [this] { m_store.setShowSettings(true); });
}

void TandrilWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_delegate.store()) {
        // The rest of the history is decoded once the first screen is up.
        if (QWindow* w = windowHandle()) new AfterFirstFrame(w, [this] { m_store.readRestOfHistory(); });
        m_delegate.setStore(&m_store);
        m_delegate.setWindow(this);
        if (QWindow* native = windowHandle()) {
            m_awaitingFirstExposure = true;
            native->installEventFilter(this);
        }
        activateWindow();
        raise();
    }
}

// The window asks to be activated as it first shows, and on X the answer
// comes just behind the window's first exposure. Drawn at that exposure, the
// window would be drawn inactive, then whole again as it activates (the
// inactive palette has its own selection colours), with a wait in between
// for the X server to finish with the first frame. Held until the events
// already queued have run, the activation among them, the first frame is
// the one that stays. Nothing waits for an activation that is not queued.
bool TandrilWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Expose || watched != windowHandle()) return QMainWindow::eventFilter(watched, event);
    if (m_exposureHeld) return true;  // the whole window is drawn at the release
    if (!m_awaitingFirstExposure) return false;
    m_awaitingFirstExposure = false;
    if (isActiveWindow()) {
        watched->removeEventFilter(this);
        return false;
    }
    m_exposureHeld = true;
    // Two turns of the event loop: some dispatchers deliver posted events
    // ahead of the window system's.
    releaseFirstExposure(2);
    return true;
}

bool TandrilWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // Drawn once the focus has moved in too.
    if (event->type() == QEvent::WindowActivate && m_exposureHeld) releaseFirstExposure(1);
    return handled;
}

void TandrilWindow::releaseFirstExposure(int turns) {
    if (!m_exposureHeld) return;
    if (turns > 0) {
        QMetaObject::invokeMethod(
            this, [this, turns] { releaseFirstExposure(turns - 1); }, Qt::QueuedConnection);
        return;
    }
    m_exposureHeld = false;
    QWindow* native = windowHandle();
    if (!native) return;
    native->removeEventFilter(this);
    QExposeEvent exposure(QRegion(QRect(QPoint(), native->size())));
    QCoreApplication::sendEvent(native, &exposure);
}

bool TandrilWindow::mayQuit() {
    const bool saves = m_delegate.store() != nullptr;
    if (m_delegate.applicationShouldTerminate() == PersistenceAppDelegate::TerminateReply::Cancel) return false;
    m_savedForQuit = saves;
    return true;
}

void TandrilWindow::bringToFront() {
    if (m_closed) return;  // the run is ending; showing it again would ask the guard twice
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TandrilWindow::closeEvent(QCloseEvent* event) {
    if (!mayQuit()) {
        event->ignore();
        return;
    }
    m_closed = true;
    event->accept();
}
