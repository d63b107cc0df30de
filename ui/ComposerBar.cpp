/*
 * Lays out the question editor with the rows around it and keeps them in step with the store,
 * which owns the state. Typing goes from the editor to setDraft, and draftChanged leads to
 * refreshDraft; the buttons call the store and leave the widgets to its signals. refreshStates
 * derives texts, visibility and enabled flags from the store's current values. refreshProgress
 * rewrites the progress text alone, driven by signals and a one-second timer.
 */
#include "ui/ComposerBar.h"

#include "base/TextRules.h"
#include "records/TextLimits.h"
#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/MessageComposer.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

// The store is held by reference and used by the handlers below, so it must outlive this widget.
// The two refresh calls at the end give the first state, because signals report only later
// changes.
ComposerBar::ComposerBar(AppStore& store, QWidget* parent)
    : QWidget(parent), m_store(store), m_clock([] { return QDateTime::currentDateTimeUtc(); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 18, 24, 18);
    column->setSpacing(11);

    // 1. title and counter
    auto* titleRow = new QHBoxLayout;
    m_title = ViewKit::label(QString(), 12, QFont::Medium, this);
    m_counter = ViewKit::label(QString(), 10, QFont::Normal, this);
    // Digits of one width, so the counter does not jitter while typing.
    QFont counterFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    counterFont.setPixelSize(10);
    m_counter->setFont(counterFont);
    titleRow->addWidget(m_title);
    titleRow->addStretch(1);
    titleRow->addWidget(m_counter);
    column->addLayout(titleRow);

    // 2. the editor in its frame
    auto* frame = new QFrame(this);
    frame->setObjectName(u"composerFrame"_s);
    // A fixed height keeps the strip from growing with the length of the question.
    frame->setFixedHeight(112);
    frame->setAccessibleName(u"你的问题"_s);
    // The #composerFrame selector limits the rule to the frame; without it the border would also
    // apply to child widgets. HexArgb keeps the 0.18 opacity, which the default colour name would
    // drop.
    frame->setStyleSheet(u"#composerFrame { background: white; border-radius: 8px; border: 1px solid %1; }"_s.arg(
        Palette::withOpacity(Palette::accent(), 0.18).name(QColor::HexArgb)));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(8, 8, 8, 8);
    m_composer = new MessageComposer(frame);
    m_composer->setAccessibleName(u"你的问题"_s);
    frameLayout->addWidget(m_composer);
    column->addWidget(frame);

    // 3. the pending attachment
    m_attachmentRow = new QWidget(this);
    auto* attachment = new QHBoxLayout(m_attachmentRow);
    attachment->setContentsMargins(0, 0, 0, 0);
    auto* lockIcon = new QLabel(m_attachmentRow);
    lockIcon->setPixmap(ViewKit::symbol(u"lock.doc", Palette::quiet()).pixmap(14, 14));
    m_attachmentLabel = ViewKit::label(QString(), 12, QFont::Normal, m_attachmentRow);
    ViewKit::setTextColor(m_attachmentLabel, Palette::quiet());
    m_removeAttachment = new QPushButton(u"移除附件"_s, m_attachmentRow);
    attachment->addWidget(lockIcon);
    attachment->addWidget(m_attachmentLabel);
    attachment->addStretch(1);
    attachment->addWidget(m_removeAttachment);
    column->addWidget(m_attachmentRow);

    // 4. actions
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    m_screenshots = new QPushButton(this);
    ViewKit::setSymbol(m_screenshots, u"photo"_s, Palette::ink());
    m_textImport = new QPushButton(u"导入文字"_s, this);
    // In a narrow window the hint gives way, not the buttons.
    QLabel* hint = ViewKit::elidedLabel(u"回车发送 · Shift＋回车换行"_s, 11, this);
    ViewKit::setTextColor(hint, Palette::quiet());
    m_send = new QPushButton(this);
    m_send->setObjectName(u"sendButton"_s);
    ViewKit::setProminent(m_send);
    m_send->setToolTip(u"Ctrl+回车"_s);
    actions->addWidget(m_screenshots);
    actions->addWidget(m_textImport);
    actions->addWidget(hint, 1);
    actions->addWidget(m_send);
    column->addLayout(actions);
    auto* sendShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // Anywhere in the window; an open sheet is a window of its own and keeps it.
    sendShortcut->setContext(Qt::WindowShortcut);
    // Going through the button means the shortcut does nothing while the button is disabled;
    // calling requestAnalysis here would bypass that.
    connect(sendShortcut, &QShortcut::activated, m_send, &QPushButton::animateClick);

    // 5. progress
    m_progressRow = new QWidget(this);
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(10);
    auto* spinner = new QProgressBar(m_progressRow);
    // A range of 0 to 0 puts the bar in its busy state, as no percentage is known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(60, 8);
    m_progressLabel = ViewKit::label(QString(), 12, QFont::Normal, m_progressRow);
    ViewKit::setTextColor(m_progressLabel, Palette::quiet());
    m_cancel = new QPushButton(u"取消"_s, m_progressRow);
    progress->addWidget(spinner);
    progress->addWidget(m_progressLabel);
    progress->addStretch(1);
    progress->addWidget(m_cancel);
    column->addWidget(m_progressRow);
    // Only refreshStates starts and stops this timer, so it does not tick while the store is idle.
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &ComposerBar::refreshProgress);

    // 6. footnote
    QLabel* footnote = ViewKit::label(u"截图在本机识字，文字作为隐藏附件；原图不发送。"_s, 10, QFont::Normal, this);
    ViewKit::setTextColor(footnote, Palette::quiet());
    column->addWidget(footnote);

    // The question is not passed along: textEdited has already put it into the store's draft.
    m_composer->setOnSend([this] { m_store.requestAnalysis(); });
    // The key's save is written while the editor lays the key out; the
    // delivery returns once it is on disk.
    m_composer->setDelivery([this](const std::function<void()>& deliver) {
        // The scope object has to live across deliver(), so that the store changes made by the
        // delivery fall inside it. It ends when deliver returns or throws.
        AppStore::EditSaveScope scope(m_store);
        deliver();
    });
    connect(m_composer, &MessageComposer::textEdited, this, [this](const QString& text) { m_store.setDraft(text); });
    connect(m_send, &QPushButton::clicked, this, [this] { m_store.requestAnalysis(); });
    connect(m_screenshots, &QPushButton::clicked, this, [this] { m_store.importScreenshots(); });
    connect(m_textImport, &QPushButton::clicked, this, [this] { m_store.importText(); });
    connect(m_removeAttachment, &QPushButton::clicked, this, [this] { m_store.clearPrivateInput(); });
    connect(m_cancel, &QPushButton::clicked, this, &ComposerBar::cancel);

    connect(&m_store, &AppStore::draftChanged, this, &ComposerBar::refreshDraft);
    // draftChanged is connected here as well as to refreshDraft, since canAnalyze may change with
    // the draft. Slots run in the order of connection, so the text and counter are updated before
    // the buttons.
    for (auto signal : {&AppStore::isBusyChanged, &AppStore::isPreparingAnalysisChanged, &AppStore::isReadingChanged,
                        &AppStore::selectedIDChanged, &AppStore::conversationsChanged, &AppStore::draftChanged})
        connect(&m_store, signal, this, &ComposerBar::refreshStates);
    connect(&m_store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        // The & binds tighter than &&, so this reads as: the selected conversation, and at least
        // one of the two parts. Other changes need no refresh here.
        if (m_store.selectedID() == id && parts & (AppStore::Part::Messages | AppStore::Part::Attachment)) refreshStates();
    });
    connect(&m_store, &AppStore::preparationNoteChanged, this, &ComposerBar::refreshProgress);
    connect(&m_store, &AppStore::analysisStartedAtChanged, this, &ComposerBar::refreshProgress);
    connect(&m_store, &AppStore::analysisIsRefinementChanged, this, &ComposerBar::refreshProgress);

    refreshDraft();
    refreshStates();
}

// 1234 gives "1234 / 40,000", the count itself without a separator. The limit shown is a literal
// while counterOverLimit compares with limits::questionText, so a new limit has to be entered in
// both places.
QString ComposerBar::counterText(qsizetype length) { return QString::number(length) + u" / 40,000"; }

// A draft of exactly the limit is still within it.
bool ComposerBar::counterOverLimit(qsizetype length) { return length > limits::questionText; }

// The clock must not be empty, because calling an empty std::function throws. The line is redrawn
// at once instead of at the next tick.
void ComposerBar::setClock(std::function<QDateTime()> clock) {
    m_clock = std::move(clock);
    refreshProgress();
}

void ComposerBar::refreshDraft() {
    const QString& draft = m_store.draft();
    // draftChanged does not tell typing from other sources, so the composer may be handed the very
    // text it has just reported.
    m_composer->setText(draft);
    // Counted once: a long draft costs a full pass per count, at every key.
    const qsizetype length = text::length(draft);
    m_counter->setText(counterText(length));
    m_counterRed = counterOverLimit(length);
    ViewKit::setTextColor(m_counter, m_counterRed ? QColor(Qt::red) : Palette::quiet());
}

void ComposerBar::refreshStates() {
    // Null when there is no current conversation; demo is then false and the attachment count
    // below is 0.
    const Conversation* c = m_store.currentConversation();
    const bool demo = c && c->isDemo;
    const bool busy = m_store.isBusy();
    const bool preparing = m_store.isPreparingAnalysis();
    const bool reading = m_store.isReading();

    m_title->setText(demo ? u"示例仅供体验，请新建自己的关系开始分析。"_s : u"你想问什么？"_s);
    m_composer->setEditable(!demo);
    // Asked once, so the Return key and the send button follow the same answer.
    const bool canSend = m_store.canAnalyze();
    m_composer->setCanSend(canSend);

    const qint64 count = c && c->pendingAttachment ? c->pendingAttachment->messageCount : 0;
    // A pending attachment that counts 0 messages is treated like none, and the row stays hidden.
    m_attachmentRow->setVisible(count >= 1);
    if (count >= 1) m_attachmentLabel->setText(u"已附加"_s + QString::number(count) + u"份私密资料 · 原文隐藏");
    m_removeAttachment->setEnabled(!busy && !preparing);

    m_screenshots->setText(reading ? u"识字中…"_s : u"导入截图"_s);
    // A second screenshot import has to wait for the running one, whereas text import stays
    // available during reading.
    m_screenshots->setEnabled(!reading && !busy && !preparing && !demo);
    m_textImport->setEnabled(!busy && !preparing && !demo);

    // Preparation is tested first, so its text wins if the store reports both states.
    m_send->setText(preparing ? u"正在本机准备…"_s : busy ? u"正在分析…"_s : u"生成建议"_s);
    m_send->setEnabled(canSend);

    const bool working = busy || preparing;
    // Starts only when inactive: start() on a running QTimer begins the interval anew, so frequent
    // state changes could keep putting off the next tick.
    if (working && !m_timer->isActive()) {
        m_progressRow->setVisible(true);
        m_timer->start();
    } else if (!working) {
        m_progressRow->setVisible(false);
        m_timer->stop();
    }
    refreshProgress();
}

void ComposerBar::refreshProgress() {
    // When idle the row is hidden, so its old text can stay until the next run.
    if (!m_store.isBusy() && !m_store.isPreparingAnalysis()) return;
    m_progressLabel->setText(m_store.analysisProgress(m_clock()));
}

void ComposerBar::cancel() {
    // One click cancels one stage at most, preparation before the analysis task. With neither in
    // progress nothing happens.
    if (m_store.isPreparingAnalysis())
        m_store.cancelPreparation();
    else if (m_store.hasAnalysisTask())
        m_store.cancelAnalysis();
}
