/*
 * Builds a card for one reply suggestion and keeps its buttons in step with the store. Clicks go
 * straight to the store as copy, refine or rating calls, and the card holds no rating of its own:
 * refreshStates() reads the current conversation again after each relevant signal and sets enabled
 * state, icons and checks from it. The edit button opens a separate dialog that starts from the
 * candidate's text and is dismissed when the selection changes. Each resize decides whether the
 * two action groups share a row or stack.
 */
#include "ui/ReplyCandidateCard.h"

#include "base/TextRules.h"
#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/ReplyCopyEditor.h"
#include "ui/ViewKit.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

using namespace Qt::Literals::StringLiterals;

namespace {

// The store keeps a rating under the trimmed text cut to this many characters.
constexpr qsizetype feedbackTextLimit = 300;

// Every button gets its parent here, so Qt's parent ownership deletes it and callers keep plain
// pointers.
QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(Fonts::system(11));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

ReplyCandidateCard::ReplyCandidateCard(ReplyCandidate candidate, AppStore& store, QWidget* parent)
    : QFrame(parent), m_candidate(std::move(candidate)), m_store(store) {
    setObjectName(u"replyCandidateCard"_s);
    setFont(Fonts::system(11));
    // The id selector keeps the border and background on the card itself; a sheet without one
    // would also apply to the child widgets. HexArgb keeps the 0.16 alpha, which the default
    // colour name would drop.
    setStyleSheet(u"#replyCandidateCard { background: white; border-radius: 8px; border: 1px solid %1; }"_s.arg(
        Palette::withOpacity(Palette::accent(), 0.16).name(QColor::HexArgb)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    m_header = header;
    m_label = ViewKit::label(m_candidate.label, 12, QFont::DemiBold, this);
    ViewKit::setTextColor(m_label, Palette::accent());
    m_copy = smallButton(u"复制"_s, this);
    m_edit = smallButton(u"编辑后复制"_s, this);
    header->addWidget(m_label);
    header->addStretch(1);
    header->addWidget(m_copy);
    header->addWidget(m_edit);
    column->addLayout(header);

    m_text = ViewKit::selectableLabel(m_candidate.text, 14, QFont::Normal, this);
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    column->addWidget(m_text);

    // The two buttons sit in a widget of their own, so one setEnabled() call covers both, one
    // tooltip serves both, and the pair moves as a unit when the row is stacked.
    m_refineGroup = new QWidget(this);
    m_refineGroup->setToolTip(u"将这条回复交给当前模型重新拟写"_s);
    auto* refine = new QHBoxLayout(m_refineGroup);
    refine->setContentsMargins(0, 0, 0, 0);
    refine->setSpacing(8);
    m_shorter = smallButton(u"再短一点"_s, m_refineGroup);
    m_rephrase = smallButton(u"换个说法"_s, m_refineGroup);
    refine->addWidget(m_shorter);
    refine->addWidget(m_rephrase);

    m_feedbackGroup = new QWidget(this);
    m_feedbackGroup->setToolTip(u"保存为当前关系的口吻反馈，可在背景与口吻中删除"_s);
    auto* rating = new QHBoxLayout(m_feedbackGroup);
    rating->setContentsMargins(0, 0, 0, 0);
    rating->setSpacing(8);
    m_like = smallButton(u"像我"_s, m_feedbackGroup);
    m_like->setAccessibleName(u"这条回复像我的口吻"_s);
    m_dislike = smallButton(u"不像我"_s, m_feedbackGroup);
    m_dislike->setAccessibleName(u"这条回复不像我的口吻"_s);
    // Checked while the saved rating is theirs, so assistive technology
    // reads which one is chosen, as the filled symbol shows it.
    for (QPushButton* b : {m_like, m_dislike}) b->setCheckable(true);
    rating->addWidget(m_like);
    rating->addWidget(m_dislike);

    m_actions = new QBoxLayout(QBoxLayout::LeftToRight);
    m_actions->setSpacing(12);
    // A widget rather than a stretch, so that it can be hidden when the groups are stacked. Its
    // minimum width of 8 is counted again in arrangeActions(); change both together.
    m_actionSpacer = new QWidget(this);
    m_actionSpacer->setMinimumWidth(8);
    m_actionSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    m_actions->addWidget(m_refineGroup);
    m_actions->addWidget(m_actionSpacer);
    m_actions->addWidget(m_feedbackGroup);
    column->addLayout(m_actions);

    // Runs after every widget exists, because it ends in refreshStates(), which touches both
    // groups and both rating buttons.
    setCandidate(m_candidate);

    // The lambdas read m_candidate at click time, so they act on whatever setCandidate() stored
    // last.
    connect(m_copy, &QPushButton::clicked, this, [this] { m_store.copy(m_candidate.text); });
    connect(m_edit, &QPushButton::clicked, this, &ReplyCandidateCard::openEditor);
    connect(m_shorter, &QPushButton::clicked, this, [this] { m_store.refineReply(m_candidate.text, shorterInstruction); });
    connect(m_rephrase, &QPushButton::clicked, this, [this] { m_store.refineReply(m_candidate.text, rephraseInstruction); });
    // A click toggles a checkable button by itself; the saved rating decides.
    connect(m_like, &QPushButton::clicked, this, [this] {
        m_store.recordReplyFeedback(m_candidate.text, true);
        refreshStates();
    });
    connect(m_dislike, &QPushButton::clicked, this, [this] {
        m_store.recordReplyFeedback(m_candidate.text, false);
        refreshStates();
    });

    connect(&m_store, &AppStore::isBusyChanged, this, &ReplyCandidateCard::refreshStates);
    connect(&m_store, &AppStore::isPreparingAnalysisChanged, this, &ReplyCandidateCard::refreshStates);
    connect(&m_store, &AppStore::conversationsChanged, this, &ReplyCandidateCard::refreshStates);
    // Changes to other conversations, or to parts other than feedback, cannot alter the rating
    // shown, so they are skipped.
    connect(&m_store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        if (m_store.selectedID() == id && parts & AppStore::Part::Feedback) refreshStates();
    });
    // The store's copy and rating calls take no conversation, so an editor left open across a
    // switch would act on the new selection with text from the old one.
    connect(&m_store, &AppStore::selectedIDChanged, this, [this] {
        closeEditor();
        refreshStates();
    });
}

ReplyCandidateCard::~ReplyCandidateCard() = default;

// The constructor passes m_candidate itself, so the assignment has to tolerate being given its own
// object. An open editor is not touched: it received its text when it was created.
void ReplyCandidateCard::setCandidate(const ReplyCandidate& candidate) {
    m_candidate = candidate;
    m_label->setText(candidate.label);
    m_text->setText(candidate.text);
    m_copy->setAccessibleName(u"复制"_s + candidate.label);
    m_edit->setAccessibleName(u"编辑"_s + candidate.label + u"后复制");
    refreshStates();
}

// Refining needs an idle store as well as a real conversation, whereas rating needs only the
// latter; refreshStates() therefore enables the two groups by different conditions.
bool ReplyCandidateCard::cannotRefine() const {
    if (m_store.isBusy() || m_store.isPreparingAnalysis()) return true;
    const std::optional<Conversation> c = m_store.current();
    return !c || c->isDemo;
}

// Empty when nothing is selected, when the profile has no reply style or no feedback list, or when
// no entry matches.
std::optional<ReplyFeedback> ReplyCandidateCard::feedback() const {
    const std::optional<Conversation> c = m_store.current();
    if (!c || !c->profile.replyStyle || !c->profile.replyStyle->feedback) return std::nullopt;
    // Compared in the form the store saves a rating, so a padded or long
    // candidate still finds its own.
    const QString saved = text::prefix(text::trimmed(m_candidate.text), feedbackTextLimit);
    const QList<ReplyFeedback>& list = *c->profile.replyStyle->feedback;
    // Searched from the end so the latest entry wins: with the same text stored first as liked and
    // later as disliked, the disliked one is returned.
    for (auto it = list.crbegin(); it != list.crend(); ++it)
        if (it->text == saved) return *it;
    return std::nullopt;
}

void ReplyCandidateCard::refreshStates() {
    const std::optional<Conversation> c = m_store.current();
    m_refineGroup->setEnabled(!cannotRefine());
    m_feedbackGroup->setEnabled(c && !c->isDemo);
    const std::optional<ReplyFeedback> f = feedback();
    const QColor tint = Palette::accent();
    // Without a saved rating both symbols are outlined and both buttons unchecked. With one,
    // exactly one button is filled and checked, since liked is either true or false.
    ViewKit::setSymbol(m_like, f && f->liked ? u"hand.thumbsup.fill"_s : u"hand.thumbsup"_s, tint);
    ViewKit::setSymbol(m_dislike, f && !f->liked ? u"hand.thumbsdown.fill"_s : u"hand.thumbsdown"_s, tint);
    m_like->setChecked(f && f->liked);
    m_dislike->setChecked(f && !f->liked);
}

// At most one editor per card. m_editor is a QPointer, so it turns null by itself once
// WA_DeleteOnClose has destroyed the dialog, and the next call creates a fresh one. open() returns
// at once, so the card keeps following the store meanwhile.
void ReplyCandidateCard::openEditor() {
    if (m_editor) {
        m_editor->raise();
        return;
    }
    m_editor = new ReplyCopyEditor(m_store, m_candidate.text, this);
    m_editor->setAttribute(Qt::WA_DeleteOnClose);
    m_editor->open();
}

void ReplyCandidateCard::closeEditor() {
    // Rejecting discards the edit: nothing is copied and no rating is recorded.
    if (m_editor) m_editor->reject();
}

bool ReplyCandidateCard::actionsStacked() const { return m_actions->direction() == QBoxLayout::TopToBottom; }

void ReplyCandidateCard::arrangeActions() {
    // Width of the single row: both groups, the spacer's minimum of 8 and the two 12 pixel gaps
    // around it. The 32 below is the column's left and right margin of 16 each. With groups of 150
    // and 120, needed is 302, so a contents width of 333 leaves 301 and stacks, while 334 leaves
    // 302 and stays in one row.
    const int needed = m_refineGroup->sizeHint().width() + m_feedbackGroup->sizeHint().width() + 8 + 2 * 12;
    const int available = contentsRect().width() - 32;
    const bool stack = available < needed;
    // The layout's own direction is the remembered state, so resizes that don't cross the
    // threshold leave the layout alone.
    if (stack == actionsStacked()) return;
    m_actions->setDirection(stack ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_actions->setSpacing(stack ? 10 : 12);
    // Hidden when stacked, or it would add an empty item and a second gap between the groups. The
    // leading alignment below keeps each group at its own width instead of stretching it across
    // the card.
    m_actionSpacer->setVisible(!stack);
    m_actions->setAlignment(m_refineGroup, stack ? Qt::AlignLeading : Qt::Alignment());
    m_actions->setAlignment(m_feedbackGroup, stack ? Qt::AlignLeading : Qt::Alignment());
}

// While the groups share a row, the layout's own minimum includes both side by side, which would
// keep a parent from ever making the card narrow enough to stack. The width is therefore rebuilt
// from the wider of the header and the single widest group: header 180 and groups 140 and 110 give
// 180 plus margins and frame. The height stays as QFrame reports it.
QSize ReplyCandidateCard::minimumSizeHint() const {
    QSize size = QFrame::minimumSizeHint();
    const int groups = std::max(m_refineGroup->minimumSizeHint().width(), m_feedbackGroup->minimumSizeHint().width());
    const QMargins m = layout()->contentsMargins();
    size.setWidth(std::max(m_header->minimumSize().width(), groups) + m.left() + m.right() + 2 * frameWidth());
    return size;
}

void ReplyCandidateCard::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    arrangeActions();
}
