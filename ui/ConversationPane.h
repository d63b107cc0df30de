#pragma once

// The conversation page: a header with the relationship's code name, its save
// state and the export, delete and profile buttons; the model status line;
// the message list (or, for a consultation without messages, the empty state
// with its starters); the composer bar; and, when opened, the profile panel.
//
// Messages are kept as one view per message id: a streamed partial answer
// redraws only its own message, and the list scrolls only when the last
// message or its generation state changes. Only the views on and near the
// screen are built; a row far from it keeps its measured height in place of
// its view, so that the scroll range and what is on screen stay put.

#include "records/Records.h"
#include "records/ReplyPresentation.h"

#include <QHash>
#include <QList>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <utility>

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
    QScrollArea* messageList() const { return m_messageScroll; }
    QWidget* emptyState() const { return m_emptyState; }
    bool showsMessages() const;
    QPushButton* demoButton() const { return m_demoButton; }
    QList<QPushButton*> starterButtons() const { return m_starterButtons; }
    ComposerBar* composer() const { return m_composer; }
    QWidget* profileArea() const { return m_profileArea; }
    // The view of one message, if it is built.
    MessageView* messageView(const QUuid& id) const { return m_views.value(id); }
    // The views built, in stored order (those far off screen are not).
    QList<MessageView*> messageViews() const;
    // How many times the list has been scrolled to its last message.
    int scrollCount() const { return m_scrollCount; }

Q_SIGNALS:
    void showProfileChanged(bool show);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildStatusLine();
    QWidget* buildEmptyState();
    void makeProfilePanelIfShown();
    void refreshHeader();
    void syncMessages();
    MessageView* makeView(const ChatMessage& message, const QString& sourceQuestion);
    // The store's reading of the answer it completed last, when `message`
    // is that answer and it was read for the same question.
    const ReplyPresentation* storeReading(const ChatMessage& message, const QString& sourceQuestion) const;

    // The row at the top of the screen and how far below it its top is; the
    // rows are placed again keeping it there.
    struct Anchor {
        QUuid id;
        int offset = 0;
        bool valid = false;
    };
    Anchor anchor() const;
    // Measures the built views at the list's width and places every row.
    void placeRows(const Anchor& anchor);
    void buildRow(qsizetype row);
    // The rows from the one at `top` pixels to the one at `bottom`.
    std::pair<qsizetype, qsizetype> rowsBetween(int top, int bottom) const;
    // Builds the views of the rows on and near the screen.
    void fillScreen();
    void queueRelease();
    void releaseFarViews();
    // Adds up to `count` messages above the first row; false when there is none.
    bool buildEarlier(qsizetype count);
    void queueBuildEarlier();
    void listScrolled();
    void scheduleScroll();
    void alignTop(MessageView* view, quint64 generation, int passes);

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
    QScrollArea* m_messageScroll = nullptr;
    QWidget* m_messageContent = nullptr;
    QWidget* m_emptyState = nullptr;
    QPushButton* m_demoButton = nullptr;
    QList<QPushButton*> m_starterButtons;
    ComposerBar* m_composer = nullptr;
    QWidget* m_profileArea = nullptr;
    std::function<QWidget*()> m_makeProfilePanel;
    QScrollArea* m_profileScroll = nullptr;
    QWidget* m_profileDivider = nullptr;

    // One row per distinct message, from the first one scrolled up to down
    // to the newest. A row without a view keeps the height it had.
    struct Row {
        ChatMessage message;
        // For an answer, where its question is among the messages.
        qsizetype questionAt = -1;
        MessageView* view = nullptr;
        // As last measured; -1 before the row was ever built.
        int height = -1;
    };

    // The consultation whose messages the list shows, and its rows.
    std::optional<QUuid> m_shownConversation;
    bool m_buildQueued = false;
    bool m_releaseQueued = false;
    bool m_placing = false;
    bool m_aligning = false;
    // Scrolls by the user (wheel, keys, the bar), which end an alignment.
    quint64 m_userScrolls = 0;
    QList<Row> m_rows;
    QList<int> m_rowTops;
    int m_rowsWidth = -1;
    QHash<QUuid, MessageView*> m_views;
    QString m_lastTarget;
    quint64 m_scrollGeneration = 0;
    // A scroll to the newest message is queued: the list is not where it goes.
    bool m_scrollQueued = false;
    int m_scrollCount = 0;
};
