/*
 * Draws one conversation message as a header above a column of parts, and redraws it in place when
 * the message changes. All data comes in through setMessage, which picks a reading of the text,
 * derives one body kind from it, then fills, shows or hides each part to match. Accessor functions
 * make a part when it is first needed and place() slots it into a fixed order; from then on it is
 * hidden when unused, not destroyed. Candidate cards differ: rebuildCards deletes and remakes them
 * when the candidates or the factory change, or when their slot must be emptied.
 */
#include "ui/MessageView.h"

#include "base/TextRules.h"
#include "ui/Fonts.h"
#include "ui/MarkdownBody.h"
#include "ui/Palette.h"
#include "ui/SelectableText.h"
#include "ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Separates the parts of the column and also the cards inside their slot, so cards and parts keep
// one rhythm.
constexpr int itemSpacing = 14;
constexpr int userPadding = 18;
constexpr qreal cornerRadius = 9;

// The fixed size matters beyond layout: showSymbol reads it back to decide how large a pixmap to
// ask for.
QLabel* symbolLabel(QWidget* parent, int size) {
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    return label;
}

void showSymbol(QLabel* label, QStringView name, const QColor& color) {
    // The pixmap is made for the label's size at the current pixel ratio: at ratio 2, a 15-pixel
    // label asks for 30 device pixels across.
    label->setPixmap(Symbols::icon(name, color).pixmap(label->size(), label->devicePixelRatioF()));
}

QLabel* textLabel(QWidget* parent, int pixelSize, const QColor& color, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    // Without this QLabel guesses the format, and a candidate label or reference that looks like
    // HTML would be rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Fonts::system(pixelSize, weight));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    return label;
}

}  // namespace

MessageView::MessageView(const ChatMessage& message, const QString& sourceQuestion, QWidget* parent,
                         const ReplyPresentation* reading)
    : QWidget(parent) {
    // Minimum makes the size hint the least height, so a layout can stretch the view but not
    // squeeze its text.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(itemSpacing);
    m_layout->setAlignment(Qt::AlignTop);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    m_roleIcon = symbolLabel(header, 15);
    m_title = textLabel(header, 12, Palette::accent(), QFont::DemiBold);
    m_title->setObjectName(u"title"_s);
    m_copyButton = new QToolButton(header);
    m_copyButton->setObjectName(u"copyButton"_s);
    m_copyButton->setAutoRaise(true);
    m_copyButton->setIcon(Symbols::icon(u"doc.on.doc", Palette::accent()));
    m_copyButton->setIconSize(QSize(15, 15));
    m_copyButton->setToolTip(u"复制整段建议"_s);
    m_copyButton->setAccessibleName(u"复制整段建议"_s);
    m_copyButton->setCursor(Qt::PointingHandCursor);
    // The text is read when the button is clicked, so one connection serves every later setMessage
    // and copies what the view holds by then, a partial answer included.
    connect(m_copyButton, &QToolButton::clicked, this, [this] { Q_EMIT copyRequested(m_presentation.visibleText); });
    headerRow->addWidget(m_roleIcon, 0, Qt::AlignVCenter);
    headerRow->addWidget(m_title, 0, Qt::AlignVCenter);
    headerRow->addStretch(1);
    headerRow->addWidget(m_copyButton, 0, Qt::AlignVCenter);
    m_layout->addWidget(header);

    // Has to come last: it writes to the header widgets made above and inserts parts below the
    // header, which must already be item 0 of the column.
    setMessage(message, sourceQuestion, reading);
}

// The order of the Part values is the order on screen. The index is 1 for the header plus the
// number of lower parts already made, hidden ones included, since they still occupy a layout item.
// With body and references present, the evidence row counts only the body, gets index 2 and lands
// between them. Each accessor calls this once for its part.
void MessageView::place(Part part, QWidget* widget) {
    int index = 1;  // below the header
    for (int p = 0; p < part; ++p) index += m_parts[p] != nullptr;
    m_parts[part] = widget;
    m_layout->insertWidget(index, widget);
}

// The parts a message does not show are not made: a long consultation holds
// many views, most of them a question or a plain answer.
SelectableText* MessageView::userText() {
    if (!m_userText) {
        m_userText = new SelectableText(this);
        m_userText->setObjectName(u"userText"_s);
        place(UserTextPart, m_userText);
    }
    return m_userText;
}

// Also makes m_stateIcon and m_stateLabel, which stay null until then, so a caller goes through
// this function before touching either.
QWidget* MessageView::stateRow() {
    if (!m_stateRow) {
        m_stateRow = new QWidget(this);
        auto* stateRow = new QHBoxLayout(m_stateRow);
        stateRow->setContentsMargins(0, 0, 0, 0);
        stateRow->setSpacing(5);
        m_stateIcon = symbolLabel(m_stateRow, 13);
        m_stateLabel = textLabel(m_stateRow, 11, Palette::quiet());
        m_stateLabel->setObjectName(u"stateLabel"_s);
        stateRow->addWidget(m_stateIcon, 0, Qt::AlignVCenter);
        stateRow->addWidget(m_stateLabel, 0, Qt::AlignVCenter);
        stateRow->addStretch(1);
        place(StatePart, m_stateRow);
    }
    return m_stateRow;
}

MarkdownBody* MessageView::body() {
    if (!m_body) {
        m_body = new MarkdownBody(this);
        m_body->setObjectName(u"body"_s);
        place(BodyPart, m_body);
    }
    return m_body;
}

QWidget* MessageView::cards() {
    if (!m_cards) {
        m_cards = new QWidget(this);
        m_cards->setObjectName(u"candidates"_s);
        m_cardsLayout = new QVBoxLayout(m_cards);
        m_cardsLayout->setContentsMargins(0, 0, 0, 0);
        m_cardsLayout->setSpacing(itemSpacing);
        place(CardsPart, m_cards);
    }
    return m_cards;
}

MarkdownBody* MessageView::commentary() {
    if (!m_commentary) {
        m_commentary = new MarkdownBody(this);
        m_commentary->setObjectName(u"commentary"_s);
        place(CommentaryPart, m_commentary);
    }
    return m_commentary;
}

QWidget* MessageView::evidenceRow() {
    if (!m_evidenceRow) {
        m_evidenceRow = new QWidget(this);
        auto* evidenceRow = new QHBoxLayout(m_evidenceRow);
        evidenceRow->setContentsMargins(0, 0, 0, 0);
        evidenceRow->setSpacing(5);
        auto* lock = symbolLabel(m_evidenceRow, 13);
        // Drawn once, here, because this symbol does not depend on the message; that is why the
        // label has no member.
        showSymbol(lock, u"lock.shield", Palette::quiet());
        m_evidenceLabel = textLabel(m_evidenceRow, 11, Palette::quiet());
        m_evidenceLabel->setObjectName(u"evidenceNote"_s);
        evidenceRow->addWidget(lock, 0, Qt::AlignVCenter);
        evidenceRow->addWidget(m_evidenceLabel, 0, Qt::AlignVCenter);
        evidenceRow->addStretch(1);
        place(EvidencePart, m_evidenceRow);
    }
    return m_evidenceRow;
}

QLabel* MessageView::references() {
    if (!m_references) {
        m_references = textLabel(this, 10, Palette::quiet());
        m_references->setObjectName(u"references"_s);
        m_references->setWordWrap(true);
        place(ReferencesPart, m_references);
    }
    return m_references;
}

// Finds the message by id, then walks back to the nearest user message. For a question followed by
// two answers, the second answer passes over the first and gets the question too. If the id is not
// found, position stays -1, the second loop starts at -2 and does not run, and the result is
// empty.
QString MessageView::sourceQuestion(const ChatMessage& message, const Conversation* conversation) {
    if (message.role != MessageRole::Assistant || !conversation) return {};
    const QList<ChatMessage>& messages = conversation->messages;
    qsizetype position = -1;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages[i].id == message.id) {
            position = i;
            break;
        }
    }
    for (qsizetype i = position - 1; i >= 0; --i) {
        if (messages[i].role == MessageRole::User) return messages[i].visibleText();
    }
    return {};
}

QString MessageView::generationLabel(GenerationState state) {
    if (state == GenerationState::Generating) return u"正在生成 · 内容尚未完成"_s;
    if (state == GenerationState::Failed) return u"生成失败 · 以下是已收到的部分"_s;
    return u"生成已中断 · 以下内容不完整"_s;
}

void MessageView::setCandidateCardFactory(CandidateCardFactory factory) {
    m_cardFactory = std::move(factory);
    // Cards already on screen are remade with the new factory at once; otherwise the next rebuild
    // picks it up.
    if (m_cardsBuilt) rebuildCards();
}

void MessageView::setMessage(const ChatMessage& message, const QString& sourceQuestion, const ReplyPresentation* reading) {
    // Stored before anything else is drawn, because rebuildCards and paintEvent read the members,
    // not these arguments.
    m_message = message;
    m_sourceQuestion = sourceQuestion;
    const QString visible = message.visibleText();
    // An answer still marked shows its text alone: the candidates are read
    // once, when it is complete, not at every partial text.
    if (message.role == MessageRole::Assistant && message.generationState) {
        m_presentation = ReplyPresentation{ReplyPresentation::visiblePartial(visible), {}, {}, {}};
    } else if (reading && message.role == MessageRole::Assistant &&
               ReplyPresentation::visiblePartial(visible) == reading->visibleText) {
        // Read from the same text as parse would read (nothing masked or
        // hidden since): the same candidates and commentary. The visible
        // text holds no memory block to suggest from.
        m_presentation = ReplyPresentation{reading->visibleText, reading->candidates, reading->commentary, {}};
    } else {
        // User messages are parsed here as well, but candidates found in one are not drawn: the
        // body kind below tests the role first.
        m_presentation = ReplyPresentation::parse(visible, sourceQuestion);
    }

    const bool isUser = message.role == MessageRole::User;
    const bool isAssistant = message.role == MessageRole::Assistant;
    // The tint of a user's message covers the whole widget, so its text needs padding; an answer
    // has no tint and sits flush.
    m_layout->setContentsMargins(isUser ? QMargins(userPadding, userPadding, userPadding, userPadding) : QMargins());

    showSymbol(m_roleIcon, isUser ? u"person.crop.circle" : u"quote.bubble", Palette::accent());
    m_title->setText(isUser ? u"我的问题"_s : u"Tandril的建议"_s);
    m_copyButton->setVisible(isAssistant);
    // A streamed answer may start with no visible text, and there is nothing to copy until some
    // arrives.
    m_copyButton->setEnabled(!m_presentation.visibleText.isEmpty());

    // The order of the tests settles overlaps: a user's message stays UserText whatever was
    // parsed, and a marked answer is State before candidates are considered. What is left without
    // candidates is Whole.
    BodyKind kind = BodyKind::Whole;
    if (isUser)
        kind = BodyKind::UserText;
    else if (message.generationState)
        kind = BodyKind::State;
    else if (!m_presentation.candidates.isEmpty())
        kind = BodyKind::Candidates;

    // Showing goes through the accessor, which makes the part if needed; hiding tests the member
    // instead, so that hiding does not create a part just to hide it. The parts below follow the
    // same pattern.
    if (kind == BodyKind::UserText) {
        userText()->setPlainParagraph(visible, 14, 6);
        m_userText->setVisible(true);
    } else if (m_userText) {
        m_userText->setVisible(false);
    }

    if (kind == BodyKind::State) {
        stateRow()->setVisible(true);
        const GenerationState state = message.generationState->kind();
        m_stateLabel->setText(generationLabel(state));
        showSymbol(m_stateIcon, state == GenerationState::Generating ? u"ellipsis.bubble" : u"exclamationmark.circle",
                   Palette::quiet());
    } else if (m_stateRow) {
        m_stateRow->setVisible(false);
    }

    // Both kinds share one body widget, so an answer that completes without candidates keeps it
    // and loses only the state row above.
    if (kind == BodyKind::State || kind == BodyKind::Whole) {
        body()->setText(m_presentation.visibleText);
        m_body->setVisible(true);
    } else if (m_body) {
        m_body->setVisible(false);
    }

    if (kind == BodyKind::Candidates)
        cards()->setVisible(true);
    else if (m_cards)
        m_cards->setVisible(false);
    // Blank commentary is left out, since even an empty visible part would add the column's
    // spacing.
    if (kind == BodyKind::Candidates && !text::isBlank(m_presentation.commentary)) {
        commentary()->setText(m_presentation.commentary);
        m_commentary->setVisible(true);
    } else if (m_commentary) {
        m_commentary->setVisible(false);
    }
    if (kind == BodyKind::Candidates) {
        // An equal list leaves the card widgets alone, and with them whatever state they hold.
        if (!m_cardsBuilt || m_shownCandidates != m_presentation.candidates) rebuildCards();
    } else if (m_cardsBuilt) {
        rebuildCards();  // empties the slot
    }

    // Independent of the body kind. Only the count is used: a messageCount of 3 reads
    // "已使用3条私密参考，原文不展示".
    if (message.privateEvidence) {
        evidenceRow()->setVisible(true);
        m_evidenceLabel->setText(u"已使用"_s + QString::number(message.privateEvidence->messageCount) +
                                 u"条私密参考，原文不展示"_s);
    } else if (m_evidenceRow) {
        m_evidenceRow->setVisible(false);
    }

    if (isAssistant && !message.references.isEmpty()) {
        references()->setText(u"本次参考 · "_s + message.references.join(u"、"_s));
        m_references->setVisible(true);
    } else if (m_references) {
        m_references->setVisible(false);
    }

    // The tint painted by paintEvent depends on the role, so a changed message needs a repaint of
    // the view itself.
    update();
}

void MessageView::rebuildCards() {
    // Called for its side effect: it makes m_cardsLayout, which the loop below needs.
    cards();
    // Taking item 0 until none is left empties the layout. A layout item does not own its widget,
    // so both are deleted.
    while (QLayoutItem* item = m_cardsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_shownCandidates.clear();
    m_cardsBuilt = false;
    // Returning here leaves the slot empty and marked as not built, which is how setMessage clears
    // cards from a message that must not show them.
    if (m_message.generationState || m_message.role == MessageRole::User) return;
    for (const ReplyCandidate& candidate : m_presentation.candidates) {
        QWidget* card = m_cardFactory ? m_cardFactory(candidate, m_cards) : defaultCandidateCard(candidate, m_cards);
        // A factory may return null to leave a candidate without a card. The whole list is still
        // recorded as shown, so such a candidate does not cause a rebuild at each redraw.
        if (card) m_cardsLayout->addWidget(card);
    }
    m_shownCandidates = m_presentation.candidates;
    m_cardsBuilt = !m_shownCandidates.isEmpty();
}

QWidget* MessageView::defaultCandidateCard(const ReplyCandidate& candidate, QWidget* parent) {
    auto* card = new QWidget(parent);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(textLabel(card, 12, Palette::quiet(), QFont::DemiBold));
    // The cast holds because textLabel, one line above, put a QLabel there as the first item.
    static_cast<QLabel*>(column->itemAt(0)->widget())->setText(candidate.label);
    auto* text = new SelectableText(card);
    text->setPlainParagraph(candidate.text, 14, 6);
    column->addWidget(text);
    return card;
}

void MessageView::paintEvent(QPaintEvent*) {
    // Other messages paint nothing of their own, and their child widgets do all the drawing.
    if (m_message.role != MessageRole::User) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(path, Palette::withOpacity(Palette::accent(), 0.06));
}
