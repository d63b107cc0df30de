#pragma once

// The content of the application's one window: the sidebar beside a detail
// column that shows the error banner, the page the store's navigation
// chooses and the notice banner. It presents the model settings sheet and the
// store's two confirmation dialogs when the store raises their flags, and
// reads the model status when it first appears and after every settings
// sheet.

#include "ui/Banner.h"
#include "ui/ModelSettingsView.h"

#include <QFrame>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class AppStore;
class ConversationPane;
class ModelSettingsServices;
class QLabel;
class QStackedWidget;
class WorkspaceSidebar;

class WorkspaceView : public QWidget {
    Q_OBJECT

public:
    // The smallest the window may be made, where the screen has room for it.
    static constexpr QSize smallestSize{1020, 700};

    // Builds the detail page for a navigation value; none gives a page with
    // only the page's title.
    using PageFactory = std::function<QWidget*(AppStore& store, QWidget* parent)>;
    struct Pages {
        PageFactory knowledge;
        PageFactory privacy;
        PageFactory about;
    };

    WorkspaceView(AppStore& store, std::shared_ptr<ModelSettingsServices> settingsServices, bool showProfile = false,
                  Pages pages = {}, QWidget* parent = nullptr);
    ~WorkspaceView() override;

    // The page kind a navigation value shows: "knowledge", "privacy" (also
    // for "archive"), "about", else "conversation".
    static QString pageKind(const QString& navigation);
    static QString pageTitle(const QString& kind);

    // Whether the sidebar's "新建关系" answers Ctrl+N itself (off when a menu
    // command carries the shortcut).
    void setNewConversationShortcut(bool on);

    WorkspaceSidebar* sidebar() const { return m_sidebar; }
    ConversationPane* conversationPane() const { return m_conversation; }
    Banner* errorBanner() const { return m_errorBanner; }
    Banner* noticeBanner() const { return m_noticeBanner; }
    QWidget* currentPage() const;
    QString currentPageKind() const { return m_pageKind; }
    ModelSettingsView* settingsSheet() const { return m_settings; }
    QMessageBox* deleteDialog() const { return m_deleteDialog; }
    QMessageBox* restoreDialog() const { return m_restoreDialog; }

    // The model settings sheet's services (the same for every sheet).
    const std::shared_ptr<ModelSettingsServices>& settingsServices() const { return m_settingsServices; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showPage();
    // Puts the keyboard focus where typing belongs: the composer on the
    // conversation page, else the page itself, never a button.
    void focusTyping();
    void presentSettings();
    void presentDeleteConfirmation();
    void presentRestoreConfirmation();

    AppStore& m_store;
    std::shared_ptr<ModelSettingsServices> m_settingsServices;
    Pages m_pages;
    bool m_appeared = false;
    bool m_statusAwaitsPaint = false;

    WorkspaceSidebar* m_sidebar = nullptr;
    Banner* m_errorBanner = nullptr;
    Banner* m_noticeBanner = nullptr;
    QStackedWidget* m_stack = nullptr;
    ConversationPane* m_conversation = nullptr;
    QHash<QString, QWidget*> m_pageWidgets;
    QString m_pageKind;
    QPointer<ModelSettingsView> m_settings;
    QPointer<QMessageBox> m_deleteDialog;
    QPointer<QMessageBox> m_restoreDialog;
    QAction* m_newShortcut = nullptr;
};
