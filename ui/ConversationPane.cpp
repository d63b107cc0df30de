/*
 * Arranges one conversation on screen: header, model status, message list or empty state, composer
 * and a foldable side panel. Clicks mostly call the store, and its signals lead back to
 * refreshHeader and syncMessages, which read the current conversation again. Whether the side
 * panel is open is kept here, in m_showProfile. The empty state and the panel are created on first
 * need, so code that reaches for their widgets must allow for them not existing yet.
 */
#include "ui/ConversationPane.h"

#include "records/Records.h"
#include "store/AppStore.h"
#include "ui/ComposerBar.h"
#include "ui/Fonts.h"
#include "ui/MessageComposer.h"
#include "ui/MessageList.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include <utility>

using namespace Qt::Literals::StringLiterals;

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The title is what the button shows; the longer prompt is what goes into the draft.
const QList<ConversationPane::Starter>& ConversationPane::starters() {
    static const QList<Starter> list = {
        {u"这句话怎么回"_s, u"这句话怎么回？请给我三条简短、自然但表达不同的回复，供我选择。"_s},
        {u"还要继续投入吗"_s, u"这段关系还值得继续投入吗？请帮我分清事实和猜测。"_s},
        {u"想修复一次冲突"_s, u"我想修复一次冲突，下一步怎么沟通？"_s},
    };
    return list;
}

// The store is held by reference and must outlive the pane. The child widgets are created before
// the signals are connected, because the handlers use them without checking for null.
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
    m_messageList = new MessageList(m_store, m_workStack);
    // The empty state is built when first shown: with a history, rarely.
    m_workStack->addWidget(m_messageList);
    left->addWidget(m_workStack, 1);
    left->addWidget(ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this));
    m_composer = new ComposerBar(m_store, this);
    left->addWidget(m_composer);
    work->addLayout(left, 1);

    m_profileDivider = ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this);
    // These calls turn the divider into a vertical line one pixel wide. setFixedHeight lifts the
    // maximum but raises the minimum to the same huge value, so setMinimumHeight(0) has to follow;
    // without it the window would be forced to that height.
    m_profileDivider->setFixedHeight(QWIDGETSIZE_MAX);
    m_profileDivider->setFixedWidth(1);
    m_profileDivider->setMinimumHeight(0);
    m_profileScroll = new QScrollArea(this);
    m_profileScroll->setObjectName(u"profileArea"_s);
    m_profileScroll->setFixedWidth(272);
    m_profileScroll->setWidgetResizable(true);
    m_profileScroll->setFrameShape(QFrame::NoFrame);
    // The selector keeps the tint on the scroll area itself and off its children, and HexArgb
    // carries the low opacity into the style sheet.
    m_profileScroll->setStyleSheet(
        u"#profileArea { background: %1; }"_s.arg(Palette::withOpacity(Palette::accent(), 0.035).name(QColor::HexArgb)));
    m_profileArea = m_profileScroll;
    work->addWidget(m_profileDivider);
    work->addWidget(m_profileScroll);
    column->addLayout(work, 1);
    // Hidden directly, as setShowProfile returns early when asked for the state it already has.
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
        // Changes to conversations other than the selected one are not visible here.
        if (m_store.selectedID() != id) return;
        // One signal can carry several parts, so the two tests are independent.
        if (parts & AppStore::Part::Profile) refreshHeader();
        if (parts & AppStore::Part::Messages) syncMessages();
    });
    // A save failure, a running analysis and its preparation affect only the header: the save
    // status and the delete button.
    connect(&m_store, &AppStore::saveFailureChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::isBusyChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::isPreparingAnalysisChanged, this, &ConversationPane::refreshHeader);
    connect(&m_store, &AppStore::modelStatusTextChanged, this, [this] { m_modelStatus->setText(m_store.modelStatusText()); });

    refreshHeader();
    syncMessages();
}

// The title, the save status and the toggle's text are left empty here; refreshHeader fills them
// once the constructor has finished building.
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
    // Only sets a store flag; this pane neither asks for confirmation nor deletes anything itself.
    connect(m_delete, &QToolButton::clicked, this, [this] { m_store.setShowDeleteConfirmation(true); });
    connect(m_profileToggle, &QPushButton::clicked, this, [this] { setShowProfile(!m_showProfile); });
    return header;
}

QWidget* ConversationPane::buildStatusLine() {
    auto* line = new QWidget(this);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(26, 0, 26, 16);
    row->setSpacing(12);
    // Takes the text at once, because refreshHeader does not touch this label and the signal
    // reports only later changes.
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

// Meant to run once, with syncMessages keeping the result. A second call would append another set
// to m_starterButtons and replace m_demoButton.
QWidget* ConversationPane::buildEmptyState() {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setObjectName(u"emptyContent"_s);
    // Limited by object name, so that the transparent background does not spread to the buttons
    // and labels inside.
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
        // The button has no text of its own, so assistive tools need the title given as its name.
        b->setAccessibleName(starter.title);
        b->setFixedWidth(310);
        b->setStyleSheet(u"QPushButton { border: none; }"_s);
        auto* row = new QHBoxLayout(b);
        row->setContentsMargins(0, 5, 0, 5);
        QLabel* title = ViewKit::label(starter.title, 14, QFont::Normal, b);
        ViewKit::setTextColor(title, Palette::accent());
        auto* arrow = new QLabel(b);
        const QIcon arrowIcon = ViewKit::symbol(u"arrow.up.left", Palette::accent());
        // A text arrow stands in when the symbol yields no icon.
        if (arrowIcon.isNull())
            arrow->setText(u"↖"_s);
        else
            arrow->setPixmap(arrowIcon.pixmap(10, 10));
        ViewKit::setTextColor(arrow, Palette::accent());
        // Mouse events pass through the labels to the button beneath, so the whole row acts as one
        // target.
        for (QLabel* l : {title, arrow}) l->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(title);
        row->addStretch(1);
        row->addWidget(arrow);
        // QPushButton takes its size hint from its own text and icon and not from a layout placed
        // inside it, so the height of the row has to be set by hand.
        b->setMinimumHeight(row->sizeHint().height());
        const QString prompt = starter.prompt;
        connect(b, &QPushButton::clicked, this, [this, prompt] {
            // Replaces whatever draft there was but sends nothing; the user can still edit the
            // question.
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

// The panel is made before the scroll area is shown, so it never opens empty when a factory is
// waiting. refreshHeader then switches the toggle's wording.
void ConversationPane::setShowProfile(bool show) {
    if (m_showProfile == show) return;
    m_showProfile = show;
    makeProfilePanelIfShown();
    m_profileDivider->setVisible(show);
    m_profileScroll->setVisible(show);
    refreshHeader();
}

// Replaces the panel by way of a factory, which runs at once if the area is open and otherwise
// waits for the first opening.
void ConversationPane::setProfilePanel(std::function<QWidget*()> make) {
    // takeWidget gives ownership back, so the old panel has to be deleted here. deleteLater puts
    // that off until control returns to the event loop, in case one of its handlers is still
    // running.
    if (QWidget* old = m_profileScroll->takeWidget()) old->deleteLater();
    m_makeProfilePanel = std::move(make);
    makeProfilePanelIfShown();
}

// Laying out the panel was a good part of building the window: it waits
// until it is asked for.
void ConversationPane::makeProfilePanelIfShown() {
    if (!m_showProfile || !m_makeProfilePanel) return;
    m_profileScroll->setWidget(m_makeProfilePanel());
    // Dropping the factory marks the panel as built: closing and reopening shows the same widget,
    // with its state kept, until setProfilePanel supplies another factory.
    m_makeProfilePanel = nullptr;
}

bool ConversationPane::showsMessages() const { return m_workStack->currentWidget() == m_messageList; }

QString ConversationPane::scrollTarget(const std::optional<Conversation>& conversation) {
    // No conversation becomes a null pointer, the form in which the other overload passes it on to
    // MessageList. The pointer is needed only during the call.
    return scrollTarget(conversation ? &*conversation : nullptr);
}

QString ConversationPane::scrollTarget(const Conversation* conversation) { return MessageList::scrollTarget(conversation); }

QString ConversationPane::scrollTarget() const { return scrollTarget(m_store.currentConversation()); }

void ConversationPane::refreshHeader() {
    // Null and an empty alias are different cases: the first is titled as a new relationship, the
    // second as an unnamed one.
    const Conversation* c = m_store.currentConversation();
    if (!c)
        m_title->setText(u"新关系"_s);
    else
        m_title->setText(c->profile.alias.isEmpty() ? u"未命名关系"_s : c->profile.alias);
    // For the demo its label takes precedence, even over a save failure.
    if (c && c->isDemo)
        m_saveStatus->setText(u"虚构示例 · 以下为预置内容"_s);
    else
        m_saveStatus->setText(ViewKit::saveStatusText(m_store.saveFailure().has_value()));
    // Deletion is locked while an answer is prepared or awaited; the export button is not
    // affected.
    m_delete->setEnabled(!m_store.isBusy() && !m_store.isPreparingAnalysis());
    m_profileToggle->setText(m_showProfile ? u"收起背景与口吻"_s : u"背景与口吻"_s);
    // The closed state's visible text has no verb, so the accessible name adds what a click will
    // do.
    m_profileToggle->setAccessibleName(m_showProfile ? u"收起背景与口吻"_s : u"展开背景与口吻"_s);
}

void ConversationPane::syncMessages() {
    // A false result is taken to mean there is nothing to list. The stack then turns to the empty
    // state, which is built on the first such case and reused afterwards.
    if (!m_messageList->takeMessages()) {
        if (!m_emptyState) {
            m_emptyState = buildEmptyState();
            m_workStack->addWidget(m_emptyState);
        }
        m_workStack->setCurrentWidget(m_emptyState);
        return;
    }
    // The list is made the current page before place() runs, since a hidden page may not yet be
    // laid out at its present size.
    m_workStack->setCurrentWidget(m_messageList);
    m_messageList->place();
}
