#pragma once

// The message list of the conversation page: the current consultation's
// messages, kept as one view per message id, so that a streamed partial
// answer redraws only its own message, and the list scrolls only when the
// last message or its generation state changes. Every message has a row, so
// that the scroll range spans the whole history, but only the views on and
// near the screen are built: a row never built has a height guessed from its
// text, corrected once it is built, and a row far from the screen keeps its
// measured height in place of its view. Corrections keep the row at the top
// of the screen where it is.

#include "records/Records.h"
#include "records/ReplyPresentation.h"

#include <QHash>
#include <QList>
#include <QScrollArea>
#include <QUuid>

#include <optional>
#include <utility>

class AppStore;
class MessageView;

class MessageList : public QScrollArea {
    Q_OBJECT

public:
    explicit MessageList(AppStore& store, QWidget* parent = nullptr);

    // "empty", or the last message's id in upper-case text followed by its
    // generation state ("complete" when none).
    static QString scrollTarget(const Conversation* conversation);

    // Takes in the current consultation's messages; false when there are
    // none, and the list is then emptied. Either way the list is not yet
    // placed: once it is the page shown, `place` follows a true.
    bool takeMessages();
    // Places the rows taken in, builds those on screen and scrolls to a new
    // newest message.
    void place();

    // The view of one message, if it is built.
    MessageView* messageView(const QUuid& id) const { return m_views.value(id); }
    // The views built, in stored order (those far off screen are not).
    QList<MessageView*> messageViews() const;
    // How many times the list has been scrolled to its last message.
    int scrollCount() const { return m_scrollCount; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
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
    void listScrolled();
    void scheduleScroll();
    void alignTop(MessageView* view, quint64 generation, int passes);

    AppStore& m_store;
    QWidget* m_content = nullptr;

    // One row per distinct message, in stored order. A row without a view
    // keeps the height it had.
    struct Row {
        ChatMessage message;
        // For an answer, where its question is among the messages.
        qsizetype questionAt = -1;
        MessageView* view = nullptr;
        // As last measured, or as estimated at the width `estimatedAt`
        // while the row was never built.
        int height = 0;
        bool measured = false;
        int estimatedAt = -1;
    };
    int textLines(const Row& row, int width) const;
    // Takes what a view adds around its text from the first measured row
    // of its kind.
    void learnChrome(const Row& row, int width);
    int estimatedHeight(const Row& row, int width) const;

    // The consultation whose messages the list shows, and its rows.
    std::optional<QUuid> m_shownConversation;
    // Where the rows taken in are placed from.
    Anchor m_taken;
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
    // For the estimates: a line of message text, the advance of a wide
    // (CJK) and of an average narrow character, and what a user's (0) and
    // another message's (1) view adds around its text (-1 until measured).
    int m_lineHeight = 1;
    int m_wideAdvance = 1;
    int m_narrowAdvance = 1;
    int m_chrome[2] = {-1, -1};
};
