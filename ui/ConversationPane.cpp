#include "ui/ConversationPane.h"

#include "records/Records.h"
#include "store/AppStore.h"
#include "ui/ComposerBar.h"
#include "ui/Fonts.h"
#include "ui/MessageComposer.h"
#include "ui/MessageView.h"
#include "ui/Palette.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/ViewKit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

const QList<ConversationPane::Starter>& ConversationPane::starters() {
    static const QList<Starter> list = {
        {u"这句话怎么回"_s, u"这句话怎么回？请给我三条简短、自然但表达不同的回复，供我选择。"_s},
        {u"还要继续投入吗"_s, u"这段关系还值得继续投入吗？请帮我分清事实和猜测。"_s},
        {u"想修复一次冲突"_s, u"我想修复一次冲突，下一步怎么沟通？"_s},
    };
    return list;
}

ConversationPane::ConversationPane(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    column->addWidget(buildStatusLine());
    column->addWidget(ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this));

    auto* work = new QHBoxLayout;
    work->setSpacing(0);
    auto* left = new QVBoxLayout;
    left->setSpacing(0);

    m_workStack = new QStackedWidget(this);
    m_messageScroll = new QScrollArea(m_workStack);
    // The rows are placed here, not by a layout: one of every message would
    // be laid out whole at each change of any of them.
    m_messageScroll->setWidgetResizable(false);
    m_messageScroll->setFrameShape(QFrame::NoFrame);
    m_messageScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_messageScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_messageContent = new QWidget(m_messageScroll);
    m_messageContent->setObjectName(u"messageContent"_s);
    m_messageScroll->setWidget(m_messageContent);
    // Filled with the window's own colour (from the palette: a style sheet
    // would style every message view through it). Opaque, the list scrolls
    // by moving what is drawn and paints only the rows that come in.
    m_messageContent->setBackgroundRole(QPalette::Window);
    m_messageContent->setAutoFillBackground(true);
    m_messageScroll->viewport()->setAutoFillBackground(false);
    connect(m_messageScroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &ConversationPane::listScrolled);
    // The list scrolls to its newest message each time it comes on screen.
    m_messageScroll->installEventFilter(this);
    // A view that changed its height, and the list's width.
    m_messageContent->installEventFilter(this);
    m_messageScroll->viewport()->installEventFilter(this);
    // The empty state is built when first shown: with a history, rarely.
    m_workStack->addWidget(m_messageScroll);
    left->addWidget(m_workStack, 1);
    left->addWidget(ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this));
    m_composer = new ComposerBar(m_store, this);
    left->addWidget(m_composer);
    work->addLayout(left, 1);

    m_profileDivider = ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this);
    m_profileDivider->setFixedHeight(QWIDGETSIZE_MAX);
    m_profileDivider->setFixedWidth(1);
    m_profileDivider->setMinimumHeight(0);
    m_profileScroll = new QScrollArea(this);
    m_profileScroll->setObjectName(u"profileArea"_s);
    m_profileScroll->setFixedWidth(272);
    m_profileScroll->setWidgetResizable(true);
    m_profileScroll->setFrameShape(QFrame::NoFrame);
    m_profileScroll->setStyleSheet(
        u"#profileArea { background: %1; }"_s.arg(Palette::withOpacity(Palette::accent(), 0.035).name(QColor::HexArgb)));
    m_profileArea = m_profileScroll;
    work->addWidget(m_profileDivider);
    work->addWidget(m_profileScroll);
    column->addLayout(work, 1);
    m_profileDivider->setVisible(false);
    m_profileScroll->setVisible(false);

    connect(&m_store, &AppStore::selectedIDChanged, this, [this] {
        refreshHeader();
        syncMessages();
    });
    connect(&m_store, &AppStore::conversationsChanged, this, [this] {
        refreshHeader();
        syncMessages();
    });
    // A keystroke changes only the draft, which is the composer's alone.
    connect(&m_store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        if (m_store.selectedID() != id) return;
        if (parts & AppStore::Part::Profile) refreshHeader();
        if (parts & AppStore::Part::Messages) syncMessages();
    });
    connect(&m_store, &AppStore::saveFailureChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::isBusyChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::isPreparingAnalysisChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::modelStatusTextChanged, this, [this] { m_modelStatus->setText(m_store.modelStatusText()); });

    refreshHeader();
    syncMessages();
}

QWidget* ConversationPane::buildHeader() {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(26, 22, 26, 12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    m_title = ViewKit::label(QString(), 18, QFont::DemiBold, header);
    m_saveStatus = ViewKit::label(QString(), 11, QFont::Normal, header);
    ViewKit::setTextColor(m_saveStatus, Palette::quiet());
    titles->addWidget(m_title);
    titles->addWidget(m_saveStatus);
    row->addLayout(titles);
    row->addStretch(1);

    m_export = ViewKit::iconButton(u"square.and.arrow.up"_s, Palette::ink(), u"导出当前会话"_s, u"导出会话"_s, header);
    m_delete = ViewKit::iconButton(u"trash"_s, Palette::ink(), u"删除当前关系"_s, u"删除关系"_s, header);
    m_profileToggle = ViewKit::plainButton(QString(), u"sidebar.right"_s, header);
    m_profileToggle->setIcon(ViewKit::symbol(u"sidebar.right", Palette::ink()));
    m_profileToggle->setToolTip(u"填写当前关系的背景与回复口吻"_s);
    row->addWidget(m_export);
    row->addWidget(m_delete);
    row->addWidget(m_profileToggle);

    connect(m_export, &QToolButton::clicked, this, [this] { m_store.exportCurrent(); });
    connect(m_delete, &QToolButton::clicked, this, [this] { m_store.setShowDeleteConfirmation(true); });
    connect(m_profileToggle, &QPushButton::clicked, this, [this] { setShowProfile(!m_showProfile); });
    return header;
}

QWidget* ConversationPane::buildStatusLine() {
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(26, 0, 26, 16);
    row->setSpacing(12);
    m_modelStatus = ViewKit::label(m_store.modelStatusText(), 11, QFont::Normal, line);
    ViewKit::setTextColor(m_modelStatus, Palette::quiet());
    m_settingsLink = ViewKit::plainButton(u"连接 / 模型设置"_s, {}, line);
    m_settingsLink->setFont(Fonts::system(11));
    ViewKit::setTextColor(m_settingsLink, Palette::accent());
    m_settingsLink->setStyleSheet(u"QPushButton { border: none; padding: 0; text-decoration: underline; }"_s);
    row->addWidget(m_modelStatus, 0, Qt::AlignTop);
    row->addSpacing(8);
    row->addStretch(1);
    row->addWidget(m_settingsLink, 0, Qt::AlignTop);
    connect(m_settingsLink, &QPushButton::clicked, this, [this] { m_store.setShowSettings(true); });
    return line;
}

QWidget* ConversationPane::buildEmptyState() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setObjectName(u"emptyContent"_s);
    content->setStyleSheet(u"#emptyContent { background: transparent; }"_s);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(36, 32, 36, 32);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeading);

    auto* icon = new QLabel(content);
    icon->setPixmap(ViewKit::symbol(u"bubble.left.and.text.bubble.right", Palette::accent()).pixmap(35, 35));
    column->addWidget(icon);
    column->addWidget(ViewKit::label(u"描述问题，\n我帮你分析和拟回复。"_s, 27, QFont::DemiBold, content));
    QLabel* intro =
        ViewKit::label(u"直接说最近发生的事，或选一个问题开始。\n在“背景与口吻”补充自己的表达习惯，让拟回复更像你。"_s, 14,
                       QFont::Normal, content);
    ViewKit::setTextColor(intro, Palette::quiet());
    column->addWidget(intro);

    m_demoButton = new QPushButton(u"看看示例"_s, content);
    m_demoButton->setMinimumHeight(30);
    connect(m_demoButton, &QPushButton::clicked, this, [this] { m_store.loadDemo(); });
    column->addWidget(m_demoButton, 0, Qt::AlignLeading);

    auto* startersBox = new QVBoxLayout;
    startersBox->setSpacing(10);
    startersBox->setContentsMargins(0, 4, 0, 0);
    for (const Starter& starter : starters()) {
        // The title, a flexible space and the arrow, drawn inside the button.
        QPushButton* b = ViewKit::plainButton(QString(), u"arrow.up.left"_s, content);
        b->setAccessibleName(starter.title);
        b->setFixedWidth(310);
        b->setStyleSheet(u"QPushButton { border: none; }"_s);
        auto* row = new QHBoxLayout(b);
        row->setContentsMargins(0, 5, 0, 5);
        QLabel* title = ViewKit::label(starter.title, 14, QFont::Normal, b);
        ViewKit::setTextColor(title, Palette::accent());
        auto* arrow = new QLabel(b);
        const QIcon arrowIcon = ViewKit::symbol(u"arrow.up.left", Palette::accent());
        if (arrowIcon.isNull())
            arrow->setText(u"↖"_s);
        else
            arrow->setPixmap(arrowIcon.pixmap(10, 10));
        ViewKit::setTextColor(arrow, Palette::accent());
        for (QLabel* l : {title, arrow}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(title);
        row->addStretch(1);
        row->addWidget(arrow);
        b->setMinimumHeight(row->sizeHint().height());
        const QString prompt = starter.prompt;
        connect(b, &QPushButton::clicked, this, [this, prompt] {
            m_store.setDraft(prompt);
            // Return then sends it, as typing would.
            m_composer->composer()->editor()->setFocus(Qt::OtherFocusReason);
        });
        m_starterButtons.append(b);
        startersBox->addWidget(b, 0, Qt::AlignLeading);
    }
    column->addLayout(startersBox);
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

void ConversationPane::setShowProfile(bool show) {
    if (m_showProfile == show) return;
    m_showProfile = show;
    makeProfilePanelIfShown();
    m_profileDivider->setVisible(show);
    m_profileScroll->setVisible(show);
    refreshHeader();
    Q_EMIT showProfileChanged(show);
}

void ConversationPane::setProfilePanel(std::function<QWidget*()> make) {
    if (QWidget* old = m_profileScroll->takeWidget()) old->deleteLater();
    m_makeProfilePanel = std::move(make);
    makeProfilePanelIfShown();
}

// Laying out the panel was a good part of building the window: it waits
// until it is asked for.
void ConversationPane::makeProfilePanelIfShown() {
    if (!m_showProfile || !m_makeProfilePanel) return;
    m_profileScroll->setWidget(m_makeProfilePanel());
    m_makeProfilePanel = nullptr;
}

bool ConversationPane::showsMessages() const { return m_workStack->currentWidget() == m_messageScroll; }

QList<MessageView*> ConversationPane::messageViews() const {
    QList<MessageView*> list;
    for (const Row& row : m_rows)
        if (row.view) list.append(row.view);
    return list;
}

QString ConversationPane::scrollTarget(const std::optional<Conversation>& conversation) {
    return scrollTarget(conversation ? &*conversation : nullptr);
}

QString ConversationPane::scrollTarget(const Conversation* conversation) {
    if (!conversation || conversation->messages.isEmpty()) return u"empty"_s;
    const ChatMessage& last = conversation->messages.last();
    return json::uuidText(last.id) + (last.generationState ? json::name(*last.generationState) : u"complete"_s);
}

QString ConversationPane::scrollTarget() const { return scrollTarget(m_store.currentConversation()); }

void ConversationPane::refreshHeader() {
    const Conversation* c = m_store.currentConversation();
    if (!c)
        m_title->setText(u"新关系"_s);
    else
        m_title->setText(c->profile.alias.isEmpty() ? u"未命名关系"_s : c->profile.alias);
    if (c && c->isDemo)
        m_saveStatus->setText(u"虚构示例 · 以下为预置内容"_s);
    else if (m_store.saveFailure())
        m_saveStatus->setText(u"保存失败 · 请保留窗口并重试"_s);
    else
        m_saveStatus->setText(u"咨询与草稿已自动保存到本机"_s);
    m_delete->setEnabled(!m_store.isBusy() && !m_store.isPreparingAnalysis());
    m_profileToggle->setText(m_showProfile ? u"收起背景与口吻"_s : u"背景与口吻"_s);
    m_profileToggle->setAccessibleName(m_showProfile ? u"收起背景与口吻"_s : u"展开背景与口吻"_s);
}

const ReplyPresentation* ConversationPane::storeReading(const ChatMessage& message, const QString& sourceQuestion) const {
    const std::optional<AppStore::AnswerReading>& reading = m_store.lastAnswerReading();
    if (!reading || reading->messageID != message.id || reading->question != sourceQuestion) return nullptr;
    return &reading->presentation;
}

MessageView* ConversationPane::makeView(const ChatMessage& message, const QString& sourceQuestion) {
    auto* view = new MessageView(message, sourceQuestion, m_messageContent, storeReading(message, sourceQuestion));
    view->setCandidateCardFactory([this](const ReplyCandidate& candidate, QWidget* parent) -> QWidget* {
        return new ReplyCandidateCard(candidate, m_store, parent);
    });
    connect(view, &MessageView::copyRequested, this, [this](const QString& text) { m_store.copy(text); });
    return view;
}

namespace {

constexpr int listMargin = 28;
constexpr int rowSpacing = 26;

// Rows are added for the newest messages and for what the user scrolls up
// to, a batch at a time: a long consultation opens without laying out every
// message it holds. A conversation opens with a few (what a screen shows of
// the newest; the scroll to the newest builds on up to a screen above it).
constexpr qsizetype viewBatch = 12;
constexpr qsizetype openingBatch = 4;
// Views stay built this many rows either side of the screen, so that a
// consultation of a hundred or so messages never rebuilds any; those farther
// off give their memory back.
constexpr qsizetype keptRows = 128;

int rowHeight(const QWidget* view, int width) {
    int height = view->hasHeightForWidth() ? view->heightForWidth(width) : -1;
    if (height < 0) height = view->sizeHint().height();
    return std::clamp(height, view->minimumHeight(), view->maximumHeight());
}

// Closing the view would take the user's edit with it.
bool holdsUserState(const QWidget* view) {
    const QWidget* focus = QApplication::focusWidget();
    if (focus && view->isAncestorOf(focus)) return true;
    const QList<ReplyCandidateCard*> cards = view->findChildren<ReplyCandidateCard*>();
    return std::any_of(cards.cbegin(), cards.cend(), [](const ReplyCandidateCard* card) { return card->editor(); });
}

}  // namespace

void ConversationPane::syncMessages() {
    const Conversation* c = m_store.currentConversation();
    const std::optional<QUuid> shownID = c ? std::optional<QUuid>(c->id) : std::nullopt;
    if (shownID != m_shownConversation || !c || c->messages.isEmpty()) {
        for (const Row& row : std::as_const(m_rows)) delete row.view;
        m_rows.clear();
        m_rowTops.clear();
        m_views.clear();
        m_shownConversation = shownID;
    }
    if (!c || c->messages.isEmpty()) {
        if (!m_emptyState) {
            m_emptyState = buildEmptyState();
            m_workStack->addWidget(m_emptyState);
        }
        m_workStack->setCurrentWidget(m_emptyState);
        placeRows({});
        // The list scrolls again when it next comes on screen.
        m_lastTarget.clear();
        ++m_scrollGeneration;
        return;
    }

    // Distinct ids in stored order (a repeated id is drawn once).
    QList<qsizetype> distinct;
    distinct.reserve(c->messages.size());
    QHash<QUuid, qsizetype> position;
    position.reserve(c->messages.size());
    for (qsizetype i = 0; i < c->messages.size(); ++i)
        if (!position.contains(c->messages.at(i).id)) {
            position.insert(c->messages.at(i).id, distinct.size());
            distinct.append(i);
        }
    qsizetype first = std::max<qsizetype>(0, distinct.size() - openingBatch);
    if (!m_rows.isEmpty() && position.contains(m_rows.first().message.id))
        first = std::min(first, position.value(m_rows.first().message.id));

    const Anchor keep = anchor();
    QHash<QUuid, qsizetype> old;
    old.reserve(m_rows.size());
    for (qsizetype i = 0; i < m_rows.size(); ++i) old.insert(m_rows.at(i).message.id, i);
    QList<Row> rows;
    rows.reserve(distinct.size() - first);
    qsizetype lastUser = -1;
    for (qsizetype p = 0; p < distinct.size(); ++p) {
        const qsizetype i = distinct.at(p);
        const ChatMessage& m = c->messages.at(i);
        if (p >= first) {
            Row row;
            if (const auto at = old.constFind(m.id); at != old.cend()) {
                row = std::move(m_rows[*at]);
                m_rows[*at].view = nullptr;
            }
            // Only answers have a source question: the visible text of the
            // nearest earlier question.
            row.questionAt = m.role == MessageRole::Assistant ? lastUser : -1;
            // Texts that differ as stored need no normalised comparison:
            // that would read the whole of a growing answer at every turn.
            if (row.message.text != m.text || !(row.message == m)) {
                row.message = m;
                // A row without its view keeps its height until it is built again.
                if (row.view) {
                    const QString question = row.questionAt >= 0 ? c->messages.at(row.questionAt).visibleText() : QString();
                    row.view->setMessage(m, question, storeReading(m, question));
                }
            }
            rows.append(std::move(row));
        }
        if (m.role == MessageRole::User) lastUser = i;
    }
    for (const Row& gone : std::as_const(m_rows))
        if (gone.view) {
            m_views.remove(gone.message.id);
            delete gone.view;
        }
    m_rows = std::move(rows);
    // A row gets its height from its view: new rows are built, and the
    // newest is kept built, as what the list scrolls to.
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (!m_rows.at(i).view && (m_rows.at(i).height < 0 || i == m_rows.size() - 1)) buildRow(i);
    m_workStack->setCurrentWidget(m_messageScroll);
    placeRows(keep);
    fillScreen();

    const QString target = scrollTarget(c);
    if (target != m_lastTarget) {
        m_lastTarget = target;
        // Off screen (another page shows) the list has no room to scroll in:
        // it scrolls when it comes back.
        if (m_messageScroll->isVisible()) scheduleScroll();
    }
    queueBuildEarlier();
}

void ConversationPane::buildRow(qsizetype index) {
    Row& row = m_rows[index];
    const Conversation* c = m_store.currentConversation();
    const QString question = c && row.questionAt >= 0 && row.questionAt < c->messages.size()
                                 ? c->messages.at(row.questionAt).visibleText()
                                 : QString();
    row.view = makeView(row.message, question);
    m_views.insert(row.message.id, row.view);
    // Shown now, so that all its parts count in the height it is measured at.
    row.view->show();
}

ConversationPane::Anchor ConversationPane::anchor() const {
    if (m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return {};
    const int value = m_messageScroll->verticalScrollBar()->value();
    qsizetype i = std::max<qsizetype>(0, std::upper_bound(m_rowTops.cbegin(), m_rowTops.cend(), value) - m_rowTops.cbegin() - 1);
    // In the space below a row, the next one is the first seen.
    if (m_rowTops.at(i) + m_rows.at(i).height <= value && i + 1 < m_rows.size()) ++i;
    return {m_rows.at(i).message.id, m_rowTops.at(i) - value, true};
}

void ConversationPane::placeRows(const Anchor& keep) {
    QWidget* viewport = m_messageScroll->viewport();
    const int width = viewport->width();
    const int inner = std::max(1, width - 2 * listMargin);
    // Heights kept for released rows were measured at an older width: they
    // stand until the row is built again, and the anchor keeps what is on
    // screen still while they change.
    m_rowsWidth = inner;
    m_rowTops.resize(m_rows.size());
    int y = listMargin;
    qsizetype kept = -1;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        if (row.view) row.height = rowHeight(row.view, inner);
        if (keep.valid && row.message.id == keep.id) kept = i;
        m_rowTops[i] = y;
        y += std::max(row.height, 0) + rowSpacing;
    }
    QList<QWidget*> drawn;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (MessageView* view = m_rows.at(i).view) {
            const QRect place(listMargin, m_rowTops.at(i), inner, m_rows.at(i).height);
            if (view->geometry() != place) view->setGeometry(place);
            drawn.append(view);
        }
    // Read as drawn: the views of earlier messages are built after the later ones.
    ViewKit::orderForReading(drawn);
    const int total = m_rows.isEmpty() ? 0 : y - rowSpacing + listMargin;
    const bool placing = std::exchange(m_placing, true);
    m_messageContent->resize(width, std::max(total, viewport->height()));
    if (kept >= 0) m_messageScroll->verticalScrollBar()->setValue(m_rowTops.at(kept) - keep.offset);
    m_placing = placing;
}

std::pair<qsizetype, qsizetype> ConversationPane::rowsBetween(int top, int bottom) const {
    const auto rowAt = [this](int y) {
        return std::max<qsizetype>(0, std::upper_bound(m_rowTops.cbegin(), m_rowTops.cend(), y) - m_rowTops.cbegin() - 1);
    };
    return {rowAt(top), rowAt(bottom)};
}

void ConversationPane::fillScreen() {
    if (!m_messageScroll->isVisible() || m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return;
    QScrollBar* bar = m_messageScroll->verticalScrollBar();
    bool built = false;
    // A screen above and below is built ahead; rows built again may come out
    // at another height, which moves the rows after them: look again.
    for (int pass = 0; pass < 4; ++pass) {
        const int height = m_messageScroll->viewport()->height();
        const auto [first, last] = rowsBetween(bar->value() - height, bar->value() + 2 * height);
        const Anchor keep = anchor();
        bool more = false;
        for (qsizetype i = first; i <= last; ++i)
            if (!m_rows.at(i).view) {
                buildRow(i);
                more = true;
            }
        if (!more) break;
        built = true;
        placeRows(keep);
    }
    if (built) queueRelease();
}

void ConversationPane::queueRelease() {
    if (m_releaseQueued) return;
    m_releaseQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_releaseQueued = false;
        releaseFarViews();
    });
}

void ConversationPane::releaseFarViews() {
    // Measured on screen only: a hidden view leaves parts of itself out.
    if (!m_messageScroll->isVisible() || m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return;
    QScrollBar* bar = m_messageScroll->verticalScrollBar();
    const auto [first, last] = rowsBetween(bar->value(), bar->value() + m_messageScroll->viewport()->height());
    const Anchor keep = anchor();
    bool moved = false;
    for (qsizetype i = 0; i + 1 < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        if (!row.view || (i >= first - keptRows && i <= last + keptRows) || holdsUserState(row.view)) continue;
        const int height = rowHeight(row.view, m_rowsWidth);
        moved = moved || height != row.height;
        row.height = height;
        m_views.remove(row.message.id);
        delete std::exchange(row.view, nullptr);
    }
    if (moved) placeRows(keep);
}

bool ConversationPane::buildEarlier(qsizetype count) {
    const Conversation* c = m_store.currentConversation();
    if (!c || m_rows.isEmpty()) return false;
    qsizetype at = -1;
    for (qsizetype i = 0; i < c->messages.size() && at < 0; ++i)
        if (c->messages.at(i).id == m_rows.first().message.id) at = i;
    if (at <= 0) return false;

    // The batch just above, each id at its first place as syncMessages takes
    // it; none of them has a row, whose ids are first seen from `at` on.
    QList<std::pair<qsizetype, qsizetype>> earlier;  // message, its question
    QSet<QUuid> seen;
    qsizetype lastUser = -1;
    for (qsizetype i = 0; i < at; ++i) {
        const ChatMessage& m = c->messages.at(i);
        if (!seen.contains(m.id)) {
            seen.insert(m.id);
            earlier.append({i, m.role == MessageRole::Assistant ? lastUser : -1});
        }
        if (m.role == MessageRole::User) lastUser = i;
    }
    if (earlier.isEmpty()) return false;
    const auto batch = earlier.mid(std::max<qsizetype>(0, earlier.size() - count));

    // What is on screen stays put while the rows above grow.
    const Anchor keep = anchor();
    QList<Row> added;
    for (const auto& [i, question] : batch) {
        Row row;
        row.message = c->messages.at(i);
        row.questionAt = question;
        added.append(std::move(row));
    }
    m_rows = added + m_rows;
    for (qsizetype i = 0; i < added.size(); ++i) buildRow(i);
    placeRows(keep);
    queueRelease();
    return true;
}

void ConversationPane::queueBuildEarlier() {
    if (m_buildQueued) return;
    m_buildQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_buildQueued = false;
        // Within a screen of the top, the next batch is built; not while the
        // list still waits to be scrolled to the newest message, whose
        // alignment builds the rows above it that it needs.
        if (m_scrollQueued || !showsMessages() ||
            m_messageScroll->verticalScrollBar()->value() > m_messageScroll->viewport()->height())
            return;
        if (buildEarlier(viewBatch)) queueBuildEarlier();
    });
}

void ConversationPane::listScrolled() {
    // Placing the rows moves the list to keep what is on screen: not a scroll.
    if (m_placing) return;
    if (!m_aligning) ++m_userScrolls;
    fillScreen();
    queueBuildEarlier();
}

bool ConversationPane::eventFilter(QObject* watched, QEvent* event) {
    // Only the list's own coming and going: a window minimised and restored
    // is the same list still on screen.
    if (watched == m_messageScroll && !event->spontaneous()) {
        if (event->type() == QEvent::Show) {
            m_lastTarget = scrollTarget();
            scheduleScroll();
        } else if (event->type() == QEvent::Hide) {
            ++m_scrollGeneration;  // a pending scroll goes with the list
        }
    } else if ((watched == m_messageContent && event->type() == QEvent::LayoutRequest) ||
               (watched == m_messageScroll->viewport() && event->type() == QEvent::Resize)) {
        // A view took another height, or the list another width.
        placeRows(anchor());
        fillScreen();
    }
    return QWidget::eventFilter(watched, event);
}

void ConversationPane::scheduleScroll() {
    const quint64 generation = ++m_scrollGeneration;
    m_scrollQueued = true;
    // After the list has taken in the new content; a newer target wins.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_scrollGeneration) return;
        m_scrollQueued = false;
        const Conversation* c = m_store.currentConversation();
        if (!c || c->messages.isEmpty()) return;
        const QUuid id = c->messages.last().id;
        if (!m_views.contains(id))
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                if (m_rows.at(i).message.id == id) buildRow(i);
        MessageView* view = m_views.value(id);
        if (!view) return;
        ++m_scrollCount;
        alignTop(view, generation, 3);
    });
}

void ConversationPane::alignTop(MessageView* view, quint64 generation, int passes) {
    placeRows(anchor());
    // A screen's worth of rows above the target, so that it can reach the
    // top: one at a time, only as many as that takes, since at the start
    // this runs before the window's first frame; scrolling up builds more.
    while (view->y() < m_messageScroll->viewport()->height() && buildEarlier(1)) {
    }
    {
        const bool aligning = std::exchange(m_aligning, true);
        m_messageScroll->verticalScrollBar()->setValue(view->y());
        m_aligning = aligning;
    }
    // Rows that wrap their text settle their height over the next turns;
    // the same target is aligned again until it stays put, unless the user
    // has scrolled meanwhile.
    if (passes <= 1) return;
    QPointer<MessageView> guard(view);
    QTimer::singleShot(0, this, [this, guard, generation, passes, scrolls = m_userScrolls, y = view->y()] {
        if (!guard || generation != m_scrollGeneration || scrolls != m_userScrolls) return;
        if (guard->y() != y ||
            m_messageScroll->verticalScrollBar()->value() != std::min(y, m_messageScroll->verticalScrollBar()->maximum()))
            alignTop(guard, generation, passes - 1);
    });
}
