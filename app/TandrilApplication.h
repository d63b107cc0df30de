#pragma once

// Application mode: one store for the whole run, shown in one window with two
// menu commands, and the quit guard that writes the current draft before the
// process ends.

#include "app/TandrilWindow.h"
#include "store/AppStore.h"

#include <functional>
#include <memory>

class ModelSettingsServices;
class PersistenceAppDelegate;
class QApplication;
class QCoreApplication;

class TandrilApplication {
public:
    static constexpr int defaultWidth = 1260;
    static constexpr int defaultHeight = 850;

    // What the run is built from; unset: the system's engines, keychain,
    // Codex account and file panels.
    struct Options {
        std::function<AppStoreServices()> services;
        std::function<std::shared_ptr<ModelSettingsServices>()> settingsServices;
    };

    // What a start with no display to open says on standard error (status 1).
    static inline const QString noDisplayText = QStringLiteral(
        "Tandril 无法启动：没有可用的图形显示。请在图形桌面中启动，或设置 DISPLAY（X11）或 WAYLAND_DISPLAY（Wayland）。");

    // Runs application mode to its end; the exit status.
    static int run(int argc, char** argv);
    static int run(int argc, char** argv, const Options& options);

    // The look of every window: Fusion with the light palette, a font that
    // has Chinese, the product's name as application and window class name,
    // Qt's own texts in Chinese, and Chinese dates and numbers in widgets.
    static void configure(QApplication& app);

    // The family the interface draws in, chosen from the desktop's one: that
    // family itself when its face has Simplified Chinese, or else the
    // sans-serif face the system keeps for Chinese; empty when the system
    // has no face with Chinese at all.
    static QString interfaceFamily(const QString& desktopFamily);

    // Installs Qt's Simplified Chinese translation ("qtbase_zh_CN" from Qt's
    // translations folder, or the given one), so file panels, message-box
    // buttons and context menus speak Chinese. False when it is missing:
    // the program then runs with Qt's English texts. Once per application.
    static bool loadQtTranslation(QCoreApplication& app);
    static bool loadQtTranslation(QCoreApplication& app, const QString& folder);

    // Built over an existing application object (tests build it the same way).
    TandrilApplication(AppStoreSetup setup, std::shared_ptr<ModelSettingsServices> settingsServices);
    ~TandrilApplication();

    AppStore& store() const { return *m_store; }
    PersistenceAppDelegate& delegate() const { return *m_delegate; }
    TandrilWindow& window() const { return *m_window; }

    // The save at the very end of the run, when the quit guard has not
    // already made it; its outcome is ignored.
    void willTerminate();

private:
    // A start that found the home's program running and could not reach it.
    static int refuseSecondStart(int argc, char** argv);

    std::unique_ptr<PersistenceAppDelegate> m_delegate;
    std::unique_ptr<AppStore> m_store;
    std::unique_ptr<TandrilWindow> m_window;
};
