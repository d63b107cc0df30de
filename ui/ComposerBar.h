#pragma once

// The strip under the message list: the question editor bound to the store's
// draft, its length against the limit, the pending attachment, the import
// buttons, the send button and, while an answer is prepared or awaited, a
// progress line redrawn every second with a cancel button.

#include <QDateTime>
#include <QWidget>

#include <functional>

class AppStore;
class MessageComposer;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class ComposerBar : public QWidget {
    Q_OBJECT

public:
    explicit ComposerBar(AppStore& store, QWidget* parent = nullptr);

    // "<n> / 40,000", n the draft's length in user-perceived characters.
    static QString counterText(qsizetype length);
    static bool counterOverLimit(qsizetype length);

    // The clock the progress line reads (tests move it).
    void setClock(std::function<QDateTime()> clock);

    MessageComposer* composer() const { return m_composer; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* counterLabel() const { return m_counter; }
    bool counterIsRed() const { return m_counterRed; }
    QWidget* attachmentRow() const { return m_attachmentRow; }
    QLabel* attachmentLabel() const { return m_attachmentLabel; }
    QPushButton* removeAttachmentButton() const { return m_removeAttachment; }
    QPushButton* screenshotButton() const { return m_screenshots; }
    QPushButton* textImportButton() const { return m_textImport; }
    QPushButton* sendButton() const { return m_send; }
    QWidget* progressRow() const { return m_progressRow; }
    QLabel* progressLabel() const { return m_progressLabel; }
    QPushButton* cancelButton() const { return m_cancel; }
    QTimer* progressTimer() const { return m_timer; }

private:
    void refreshDraft();
    void refreshStates();
    void refreshProgress();
    void cancel();

    AppStore& m_store;
    std::function<QDateTime()> m_clock;

    QLabel* m_title = nullptr;
    QLabel* m_counter = nullptr;
    bool m_counterRed = false;
    MessageComposer* m_composer = nullptr;
    QWidget* m_attachmentRow = nullptr;
    QLabel* m_attachmentLabel = nullptr;
    QPushButton* m_removeAttachment = nullptr;
    QPushButton* m_screenshots = nullptr;
    QPushButton* m_textImport = nullptr;
    QPushButton* m_send = nullptr;
    QWidget* m_progressRow = nullptr;
    QLabel* m_progressLabel = nullptr;
    QPushButton* m_cancel = nullptr;
    QTimer* m_timer = nullptr;
};
