#include "app/TandrilApplication.h"

#include "app/Launcher.h"
#include "app/PersistenceAppDelegate.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "store/StandardModelServices.h"
#include "ui/ModelSettingsServices.h"
#include "ui/Palette.h"
#include "ui/QtTranslation.h"
#include "ui/SystemFilePanels.h"
#include "ui/SystemModelSettings.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include "ui/Confirmation.h"
#include "ui/Fonts.h"

#include <QMessageBox>
#include <QScopeGuard>
#include <QSessionManager>

#include <fontconfig/fontconfig.h>

#include <unistd.h>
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

void writeLine(const QString& text) {
    const QByteArray line = text.toUtf8() + '\n';
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

// Qt picks the platform from QT_QPA_PLATFORM or -platform; left to itself
// it needs DISPLAY (X11) or WAYLAND_DISPLAY.
bool displayChosen(const QStringList& arguments) {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || arguments.contains(u"-platform"_s) ||
           arguments.contains(u"--platform"_s);
}

// The display that was named, for the message when it cannot be opened.
QString namedDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name)) return QString::fromLatin1(name) + u'=' + qEnvironmentVariable(name);
    return {};
}

// While the application object is made: Qt ends a start whose display
// cannot be opened with an abort and an English advice to reinstall, which
// misleads; the user is told which display failed, and the status is 1.
class DisplayFailure {
public:
    DisplayFailure() { previous() = qInstallMessageHandler(handle); }
    ~DisplayFailure() { qInstallMessageHandler(previous()); }
    DisplayFailure(const DisplayFailure&) = delete;
    DisplayFailure& operator=(const DisplayFailure&) = delete;

private:
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type == QtFatalMsg && message.contains(u"platform plugin"_s)) {
            const QString named = namedDisplay();
            writeLine(u"Tandril 无法启动：无法打开图形显示"_s + (named.isEmpty() ? QString() : u"（"_s + named + u"）"_s) +
                      u"。"_s);
            ::_exit(1);
        }
        if (previous()) previous()(type, context, message);
    }
};

}  // namespace

QString TandrilApplication::interfaceFamily(const QString& desktopFamily) {
    const QString family = simplifiedChineseFamily(desktopFamily.toUtf8());
    return family.isEmpty() ? simplifiedChineseFamily("sans-serif") : family;
}

void TandrilApplication::configure(QApplication& app) {
    QApplication::setApplicationName(u"Tandril"_s);
    QApplication::setApplicationDisplayName(u"Tandril"_s);
    QApplication::setApplicationVersion(QStringLiteral(TANDRIL_VERSION));
    QGuiApplication::setDesktopFileName(u"tandril"_s);
    // The task bar shows it whatever the icon theme holds.
    QApplication::setWindowIcon(QIcon(u":/tandril/tandril.svg"_s));
    Palette::applyToApplication(app);
    useChineseInterfaceFont();
    loadQtTranslation(app);
    // Dates, numbers and day names in the widgets (the file panels' lists)
    // follow the interface's language, not the system's locale.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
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
    writeLine(SingleInstance::refusalTitle + u"：" + SingleInstance::refusalText);
    std::optional<DisplayFailure> displayFailure(std::in_place);
    QApplication app(argc, argv);
    displayFailure.reset();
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
    const QStringList arguments = Launcher::rawArguments(argc, argv);
    if (!displayChosen(arguments)) {
        writeLine(noDisplayText);
        return 1;
    }
    // From here a signal to end waits for the event loop, which quits as the
    // user does; the first start's socket exists only once it is so.
    QuitSignals::install();
    // One program per home: a second start brings the running window to the
    // front and ends, or, if that one does not answer, says so and writes
    // nothing. Isolated storage is the process's own.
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
    std::optional<DisplayFailure> displayFailure(std::in_place);
    QApplication app(argc, argv);
    displayFailure.reset();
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
