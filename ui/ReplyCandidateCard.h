#pragma once

// One ready-to-send reply of an answer: copy it, copy an edited copy, ask for
// a rewrite, rate it. It follows the store itself, so it stays correct (and an
// open copy editor stays open) while unrelated parts of the window change.

#include "records/ReplyPresentation.h"
#include "ui/ReplyCopyEditor.h"

#include <QFrame>
#include <QPointer>

#include <optional>

class AppStore;
class QBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

class ReplyCandidateCard : public QFrame {
    Q_OBJECT

public:
    static inline const QString shorterInstruction = QStringLiteral("再短一点，保留原意，只给简短候选回复。");
    static inline const QString rephraseInstruction = QStringLiteral("换个自然的说法，保留原意，只给候选回复。");

    ReplyCandidateCard(ReplyCandidate candidate, AppStore& store, QWidget* parent = nullptr);
    ~ReplyCandidateCard() override;

    const ReplyCandidate& candidate() const { return m_candidate; }
    // Shows another candidate in place (a re-parsed answer); an open editor stays.
    void setCandidate(const ReplyCandidate& candidate);

    // Busy, preparing, nothing selected or the demo.
    bool cannotRefine() const;
    // The saved rating of this candidate: the last feedback whose text is the
    // candidate's text in the form the store saves it (trimmed, first 300
    // characters).
    std::optional<ReplyFeedback> feedback() const;

    // The open copy editor, if any.
    ReplyCopyEditor* editor() const { return m_editor; }
    void openEditor();

    QPushButton* copyButton() const { return m_copy; }
    QPushButton* editButton() const { return m_edit; }
    QPushButton* shorterButton() const { return m_shorter; }
    QPushButton* rephraseButton() const { return m_rephrase; }
    QPushButton* likeButton() const { return m_like; }
    QPushButton* dislikeButton() const { return m_dislike; }
    QWidget* refinementActions() const { return m_refineGroup; }
    QWidget* feedbackActions() const { return m_feedbackGroup; }
    // Whether the two groups are stacked (the card is too narrow for one row).
    bool actionsStacked() const;

    // Narrow enough for the stacked action groups, so a narrow list can stack them.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refreshStates();
    void closeEditor();
    void arrangeActions();

    ReplyCandidate m_candidate;
    AppStore& m_store;
    QPointer<ReplyCopyEditor> m_editor;

    QLabel* m_label = nullptr;
    QLabel* m_text = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_shorter = nullptr;
    QPushButton* m_rephrase = nullptr;
    QPushButton* m_like = nullptr;
    QPushButton* m_dislike = nullptr;
    QWidget* m_refineGroup = nullptr;
    QWidget* m_feedbackGroup = nullptr;
    QBoxLayout* m_header = nullptr;
    QBoxLayout* m_actions = nullptr;
    QWidget* m_actionSpacer = nullptr;
};
