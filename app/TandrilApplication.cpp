#include "app/TandrilApplication.h"

#include "app/Launcher.h"
#include "app/PersistenceAppDelegate.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "store/ModelServices.h"
#include "ui/ModelSettingsServices.h"
#include "ui/Palette.h"
#include "ui/QtTranslation.h"
#include "ui/ScreenFit.h"
#include "ui/SystemFilePanels.h"
#include "ui/SystemModelSettings.h"
#include "ui/WorkspaceView.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QExposeEvent>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWindow>
#include "ui/AboutView.h"
#include "ui/Confirmation.h"
#include "ui/ConversationPane.h"
#include "ui/Fonts.h"
#include "ui/KnowledgeView.h"
#include "ui/PrivacyDataView.h"
#include "ui/ProfilePanel.h"

#include <QMenuBar>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSessionManager>

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

// The family fontconfig picks for the given one with Simplified Chinese
// asked for, when the face it picks has Simplified Chinese; otherwise none.
QString simplifiedChineseFamily(const QByteArray& family) {
    const auto* chinese = reinterpret_cast<const FcChar8*>("zh-cn");
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return {};
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.constData()));
    FcPatternAddString(pattern, FC_LANG, chinese);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return {};
    QString found;
    FcLangSet* languages = nullptr;
    FcChar8* name = nullptr;
    if (FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
        FcLangSetHasLang(languages, chinese) == FcLangEqual && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
        found = QString::fromUtf8(reinterpret_cast<const char*>(name));
    FcPatternDestroy(match);
    return found;
}

// Every text of the interface is Chinese. The desktop's font, when it has
// Chinese, or else the sans-serif face the system keeps for Chinese, draws
// all of it: a Latin face would leave every Chinese glyph to a fallback face
// found glyph by glyph (with Japanese forms, in some locales), and open both
// faces, each weight of each, before the first window could show.
void useChineseInterfaceFont() {
    QFont font = QApplication::font();
    const QString family = TandrilApplication::interfaceFamily(font.family());
    if (family.isEmpty()) return;  // no Chinese face at all: Qt's fallback is all there is
    font.setFamilies({family});
    QApplication::setFont(font);
}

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

QString TandrilApplication::interfaceFamily(const QString& desktopFamily) {
    const QString family = simplifiedChineseFamily(desktopFamily.toUtf8());
    return family.isEmpty() ? simplifiedChineseFamily("sans-serif") : family;
}

void TandrilApplication::configure(QApplication& app) {
    QApplication::setApplicationName(u"Tandril"_s);
    QApplication::setApplicationDisplayName(u"Tandril"_s);
    QApplication::setApplicationVersion(QStringLiteral(TANDRIL_VERSION));
    QGuiApplication::setDesktopFileName(u"tandril"_s);
    Palette::applyToApplication(app);
    useChineseInterfaceFont();
    loadQtTranslation(app);
}

bool TandrilApplication::loadQtTranslation(QCoreApplication& app) {
    return loadQtTranslation(app, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

bool TandrilApplication::loadQtTranslation(QCoreApplication& app, const QString& folder) {
    static const QString name = u"qtTranslation"_s;
    if (app.findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly)) return true;
    auto translator = std::make_unique<QtTranslation>();
    if (!translator->load(u"qtbase_zh_CN"_s, folder)) return false;
    translator->setObjectName(name);
    translator->setParent(&app);
    return QCoreApplication::installTranslator(translator.release());
}

TandrilApplication::TandrilApplication(AppStoreSetup setup, std::shared_ptr<ModelSettingsServices> settingsServices)
    : m_delegate(std::make_unique<PersistenceAppDelegate>()) {
    std::shared_ptr<SystemFilePanels> panels;
    if (!setup.services.panels) {
        panels = std::make_shared<SystemFilePanels>();
        setup.services.panels = panels;
    }
    m_store = std::make_unique<AppStore>(std::move(setup));
    m_window = std::make_unique<TandrilWindow>(*m_store, *m_delegate, std::move(settingsServices));
    if (panels) panels->setParentWindow(m_window.get());
}

TandrilApplication::~TandrilApplication() = default;

void TandrilApplication::willTerminate() {
    if (!m_store || m_window->savedForQuit()) return;
    if (m_store->flushSavedDraft()) m_window->setSavedForQuit();
}

int TandrilApplication::run(int argc, char** argv) { return run(argc, argv, Options{}); }

int TandrilApplication::refuseSecondStart(int argc, char** argv) {
    const QString text = SingleInstance::refusalTitle + u"：" + SingleInstance::refusalText;
    const QByteArray line = text.toUtf8() + '\n';
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    QApplication app(argc, argv);
    configure(app);
    QMessageBox box(QMessageBox::Warning, SingleInstance::refusalTitle, SingleInstance::refusalTitle, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(SingleInstance::refusalText);
    Confirmation::fitToText(&box);
    const QuitSignals quitSignals([&box] { box.reject(); });
    box.exec();
    return 1;
}

int TandrilApplication::run(int argc, char** argv, const Options& options) {
    // From here a signal to end waits for the event loop, which quits as the
    // user does; the first start's socket exists only once it is so.
    QuitSignals::install();
    // One program per home: a second start brings the running window to the
    // front and ends, or, if that one does not answer, says so and writes
    // nothing. Isolated storage is the process's own.
    const QStringList arguments = Launcher::rawArguments(argc, argv);
    std::optional<SingleInstance> instance;
    if (!AppStore::usesIsolatedStorage(arguments)) instance.emplace(AppStore::standardFolderPath());
    if (instance && instance->state() == SingleInstance::State::Raised) return 0;
    if (instance && instance->state() == SingleInstance::State::Unreachable) return refuseSecondStart(argc, argv);

    // Reading the font configuration (some sixty files of XML) takes
    // milliseconds that the first text laid out would otherwise wait for;
    // it is read while the display is connected and the history read.
    // fontconfig keeps one configuration per process and is safe to start
    // from two threads.
    std::thread fontConfiguration;
    try {
        fontConfiguration = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to be had: the configuration is read when first needed.
    }
    const auto joinFontConfiguration = [&fontConfiguration] {
        if (fontConfiguration.joinable()) fontConfiguration.join();
    };
    const auto joined = qScopeGuard(joinFontConfiguration);
    // The history, too, is read and decoded while the display is connected.
    std::shared_future<HistoryRead> history = AppStore::readHistoryAhead(arguments);
    QApplication app(argc, argv);
    // The interface's font is chosen from the configuration just read.
    joinFontConfiguration();
    configure(app);
    // A large history is still being read: its wait is spent loading faces.
    if (history.valid() && history.wait_for(std::chrono::seconds(0)) != std::future_status::ready) Fonts::preload();

    // Application mode needs the bundled resources; without them there is no store.
    const QString resources = Launcher::bundleResourceFolder();
    if (resources.isEmpty()) return 1;

    AppStoreSetup setup;
    setup.resources = resources;
    setup.arguments = QApplication::arguments();
    setup.services = options.services ? options.services() : standardServices();
    setup.history = std::move(history);
    std::shared_ptr<ModelSettingsServices> settings =
        options.settingsServices ? options.settingsServices() : std::make_shared<SystemModelSettings>();

    TandrilApplication application(std::move(setup), std::move(settings));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&application] { application.willTerminate(); });
    // A session logout asks the same guard; a failed save keeps the session from ending.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&application](QSessionManager& manager) {
        if (!manager.allowsInteraction()) {
            application.willTerminate();
            return;
        }
        const bool quits = application.window().mayQuit();
        manager.release();
        if (!quits) manager.cancel();
    });
    // SIGTERM, SIGINT and SIGHUP close the window as the quit command does.
    const QuitSignals quitSignals([&application] { application.window().close(); });
    if (instance) instance->serve([&application] { application.window().bringToFront(); });
    application.window().show();
    const int status = app.exec();
    if (instance) instance->stopServing();
    return status;
}
