#pragma once

// The conversation page: a header with the relationship's code name, its save
// state and the export, delete and profile buttons; the model status line;
// the message list (or, for a consultation without messages, the empty state
// with its starters); the composer bar; and, when opened, the profile panel.

#include "records/Records.h"
#include "ui/MessageList.h"

#include <QList>
#include <QUuid>
#include <QWidget>

#include <functional>

class AppStore;
class ComposerBar;
class MessageView;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

class ConversationPane : public QWidget {
    Q_OBJECT

public:
    struct Starter {
        QString title;
        QString prompt;
    };
    static const QList<Starter>& starters();

    explicit ConversationPane(AppStore& store, QWidget* parent = nullptr);

    // "empty", or the last message's id in upper-case text followed by its
    // generation state ("complete" when none).
    static QString scrollTarget(const std::optional<Conversation>& conversation);
    static QString scrollTarget(const Conversation* conversation);
    QString scrollTarget() const;

    bool showProfile() const { return m_showProfile; }
    void setShowProfile(bool show);
    // The panel shown beside the conversation while showProfile is true,
    // made when it is first shown.
    void setProfilePanel(std::function<QWidget*()> make);

    QLabel* titleLabel() const { return m_title; }
    QLabel* saveStatusLabel() const { return m_saveStatus; }
    QToolButton* exportButton() const { return m_export; }
    QToolButton* deleteButton() const { return m_delete; }
    QPushButton* profileToggle() const { return m_profileToggle; }
    QLabel* modelStatusLabel() const { return m_modelStatus; }
    QPushButton* settingsLink() const { return m_settingsLink; }
    MessageList* messageList() const { return m_messageList; }
    bool showsMessages() const;
    QPushButton* demoButton() const { return m_demoButton; }
    QList<QPushButton*> starterButtons() const { return m_starterButtons; }
    ComposerBar* composer() const { return m_composer; }
    QWidget* profileArea() const { return m_profileArea; }
    // The view of one message, if it is built.
    MessageView* messageView(const QUuid& id) const { return m_messageList->messageView(id); }
    // The views built, in stored order (those far off screen are not).
    QList<MessageView*> messageViews() const { return m_messageList->messageViews(); }
    // How many times the list has been scrolled to its last message.
    int scrollCount() const { return m_messageList->scrollCount(); }

private:
    QWidget* buildHeader();
    QWidget* buildStatusLine();
    QWidget* buildEmptyState();
    void makeProfilePanelIfShown();
    void refreshHeader();
    void syncMessages();

    AppStore& m_store;
    bool m_showProfile = false;

    QLabel* m_title = nullptr;
    QLabel* m_saveStatus = nullptr;
    QToolButton* m_export = nullptr;
    QToolButton* m_delete = nullptr;
    QPushButton* m_profileToggle = nullptr;
    QLabel* m_modelStatus = nullptr;
    QPushButton* m_settingsLink = nullptr;
    QStackedWidget* m_workStack = nullptr;
    MessageList* m_messageList = nullptr;
    QWidget* m_emptyState = nullptr;
    QPushButton* m_demoButton = nullptr;
    QList<QPushButton*> m_starterButtons;
    ComposerBar* m_composer = nullptr;
    QWidget* m_profileArea = nullptr;
    std::function<QWidget*()> m_makeProfilePanel;
    QScrollArea* m_profileScroll = nullptr;
    QWidget* m_profileDivider = nullptr;
};
