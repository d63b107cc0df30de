#pragma once

// The one window of application mode: the workspace with its two menu
// commands, the quit guard run when it closes, and its first frame drawn
// once it is active.

#include <QMainWindow>

#include <memory>

class AppStore;
class ModelSettingsServices;
class PersistenceAppDelegate;
class QAction;
class WorkspaceView;

// The one window. Closing it runs the quit guard.
class TandrilWindow : public QMainWindow {
    Q_OBJECT

public:
    TandrilWindow(AppStore& store, PersistenceAppDelegate& delegate, std::shared_ptr<ModelSettingsServices> settingsServices,
                  QWidget* parent = nullptr);

    WorkspaceView* workspace() const { return m_workspace; }
    QAction* newConversationAction() const { return m_newConversation; }
    QAction* settingsAction() const { return m_settings; }

    // The quit guard; true when the application may end. When it saved the
    // draft, the end of the run writes nothing more.
    bool mayQuit();
    // Whether the guard's save still holds everything the quit would write:
    // the composer has not changed since.
    bool savedForQuit() const { return m_savedForQuit; }
    void setSavedForQuit() { m_savedForQuit = true; }

    // Shows the window in front of the others, out of the dock if minimised:
    // what a second start of the program asks for.
    void bringToFront();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Draws the held first exposure after that many more turns of the event loop.
    void releaseFirstExposure(int turns);

    AppStore& m_store;
    PersistenceAppDelegate& m_delegate;
    WorkspaceView* m_workspace = nullptr;
    QAction* m_newConversation = nullptr;
    QAction* m_settings = nullptr;
    QAction* m_quit = nullptr;
    bool m_savedForQuit = false;
    bool m_closed = false;
    bool m_awaitingFirstExposure = false;
    // The first exposure waits behind the queued activation.
    bool m_exposureHeld = false;
};
