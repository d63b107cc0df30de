#pragma once

// One message of the conversation: a tinted block with the question for the
// user's messages; for answers a header with a copy button, then either the
// state label over the text received so far, the reply candidates with the
// remaining commentary, or the whole reply as Markdown.

#include "records/Records.h"
#include "records/ReplyPresentation.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class MarkdownBody;
class QLabel;
class QToolButton;
class QVBoxLayout;
class SelectableText;

class MessageView : public QWidget {
    Q_OBJECT

public:
    // Builds the widget for one reply candidate; the candidate cards plug in
    // here. Without one, a plain label-and-text card stands in.
    using CandidateCardFactory = std::function<QWidget*(const ReplyCandidate& candidate, QWidget* parent)>;

    explicit MessageView(const ChatMessage& message, const QString& sourceQuestion = {}, QWidget* parent = nullptr,
                         const ReplyPresentation* reading = nullptr);

    const ChatMessage& message() const { return m_message; }
    // For an answer still marked with a generation state, the text alone.
    const ReplyPresentation& presentation() const { return m_presentation; }

    // Redraws this message in place, e.g. for each partial text of a streamed
    // answer. Cards are rebuilt only when the candidates change, so a card
    // keeps its own state across unrelated updates. `reading` is how this
    // answer was already read for the same question (the store's, at its
    // completion): it stands in for reading it again where it was read from
    // the visible text shown.
    void setMessage(const ChatMessage& message, const QString& sourceQuestion = {}, const ReplyPresentation* reading = nullptr);
    void setCandidateCardFactory(CandidateCardFactory factory);

    // The question an assistant message answers: the visible text of the
    // nearest earlier user message of the conversation, else "".
    static QString sourceQuestion(const ChatMessage& message, const Conversation* conversation);
    // The label for a message that has a generation state.
    static QString generationLabel(GenerationState state);

Q_SIGNALS:
    // The copy button: the whole visible reply.
    void copyRequested(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    enum class BodyKind { UserText, State, Candidates, Whole };

    enum Part { UserTextPart, StatePart, BodyPart, CardsPart, CommentaryPart, EvidencePart, ReferencesPart, PartCount };

    // Each part made on first use, in its place in the column.
    void place(Part part, QWidget* widget);
    SelectableText* userText();
    QWidget* stateRow();
    MarkdownBody* body();
    QWidget* cards();
    MarkdownBody* commentary();
    QWidget* evidenceRow();
    QLabel* references();
    void rebuildCards();
    static QWidget* defaultCandidateCard(const ReplyCandidate& candidate, QWidget* parent);

    ChatMessage m_message;
    QString m_sourceQuestion;
    ReplyPresentation m_presentation;
    CandidateCardFactory m_cardFactory;
    QList<ReplyCandidate> m_shownCandidates;
    bool m_cardsBuilt = false;

    QVBoxLayout* m_layout = nullptr;
    QLabel* m_roleIcon = nullptr;
    QLabel* m_title = nullptr;
    QToolButton* m_copyButton = nullptr;
    SelectableText* m_userText = nullptr;
    QWidget* m_stateRow = nullptr;
    QLabel* m_stateIcon = nullptr;
    QLabel* m_stateLabel = nullptr;
    MarkdownBody* m_body = nullptr;
    QWidget* m_cards = nullptr;
    QVBoxLayout* m_cardsLayout = nullptr;
    MarkdownBody* m_commentary = nullptr;
    QWidget* m_evidenceRow = nullptr;
    QLabel* m_evidenceLabel = nullptr;
    QLabel* m_references = nullptr;
    QWidget* m_parts[PartCount] = {};
};
