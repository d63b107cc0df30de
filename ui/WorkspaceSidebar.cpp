#include "ui/WorkspaceSidebar.h"

#include "records/Records.h"
#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QTextDocument>
#include <QtMath>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor white(255, 255, 255);

void setActive(QPushButton* button, bool active) {
    if (button->property("active").toBool() == active && button->property("active").isValid()) return;
    button->setProperty("active", active);
    button->style()->unpolish(button);
    button->style()->polish(button);
}

const QString& buttonSheet() {
    static const QString sheet =
        u"QPushButton[navigation=\"true\"] { color: white; border: none; text-align: left; padding: 8px; "
        "border-radius: 6px; background: transparent; }"
        "QPushButton[navigation=\"true\"][active=\"true\"] { background: rgba(255,255,255,31); }"
        "QPushButton[navigation=\"true\"]:hover { background: rgba(255,255,255,18); }"
        "QPushButton[navigation=\"true\"][active=\"true\"]:hover { background: rgba(255,255,255,31); }"
        "QPushButton#newConversation { color: white; background: rgba(255,255,255,48); border: none; "
        "border-radius: 6px; padding: 5px 8px; min-height: 24px; }"
        "QPushButton#newConversation:hover { background: rgba(255,255,255,64); }"
        "QPushButton#saveStatus { color: rgba(255,255,255,204); border: none; text-align: left; padding: 0; }"_s;
    return sheet;
}

// The row's box: padded 11 on all sides, the symbol (17) and 10 of space
// before the column of the two lines, 4 apart.
constexpr int rowPadding = 11;
constexpr int symbolSize = 17;
constexpr int symbolSpacing = 10;
constexpr int lineSpacing = 4;

int lineHeight(const QFont& font) { return qCeil(QFontMetricsF(font).height()); }

int rowHeight(const QFont& title, const QFont& subtitle) {
    return 2 * rowPadding + std::max(symbolSize, lineHeight(title) + lineSpacing + lineHeight(subtitle));
}

// The list's rows and the space between them.
constexpr int rowSpacing = 5;
// Rows built at once: more than a tall screen shows of them.
constexpr qsizetype rowBatch = 40;

// The two symbols a row can draw, made once for the pixel ratio they are
// drawn at: made per row, they were a quarter of building a thousand rows.
const QPixmap& rowSymbol(bool demo) {
    static qreal ratio = 0;
    static QPixmap person, play;
    if (const qreal now = qApp->devicePixelRatio(); now != ratio) {
        ratio = now;
        person = ViewKit::symbol(u"person.crop.circle", white).pixmap(symbolSize, symbolSize);
        play = ViewKit::symbol(u"play.rectangle", white).pixmap(symbolSize, symbolSize);
    }
    return demo ? play : person;
}

}  // namespace

RelationshipRow::RelationshipRow(const Conversation& conversation, QWidget* parent)
    : QAbstractButton(parent),
      m_id(conversation.id),
      m_titleFont(Fonts::system(13, QFont::Medium)),
      m_subtitleFont(Fonts::system(11, QFont::Normal)) {
    setCursor(Qt::PointingHandCursor);
    update(conversation);
}

void RelationshipRow::update(const Conversation& conversation) {
    m_symbol = rowSymbol(conversation.isDemo);
    m_title = conversation.profile.alias.isEmpty() ? u"未命名关系"_s : conversation.profile.alias;
    m_subtitle = conversation.isDemo ? u"虚构示例 · 无需模型"_s : conversation.profile.goal;
    // One line each: a long name is cut with an ellipsis, the full name is the tooltip.
    setToolTip(Qt::convertFromPlainText(m_title));  // tooltips would read markup
    setAccessibleName(m_title);
    setAccessibleDescription(m_subtitle);
    QWidget::update();
}

void RelationshipRow::setHighlighted(bool on) {
    if (m_highlighted == on) return;
    m_highlighted = on;
    QWidget::update();
}

QSize RelationshipRow::sizeHint() const {
    return {2 * rowPadding + symbolSize + symbolSpacing, rowHeight(m_titleFont, m_subtitleFont)};
}

QSize RelationshipRow::minimumSizeHint() const { return sizeHint(); }

void RelationshipRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_highlighted || underMouse()) {
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(path, Palette::withOpacity(white, m_highlighted ? 0.16 : 0.07));
    }
    const QRect area = rect().marginsRemoved(QMargins(rowPadding, rowPadding, rowPadding, rowPadding));
    p.drawPixmap(QRect(area.left(), area.top() + (area.height() - symbolSize) / 2, symbolSize, symbolSize), m_symbol);

    const int titleHeight = lineHeight(m_titleFont);
    const int subtitleHeight = lineHeight(m_subtitleFont);
    const int left = area.left() + symbolSize + symbolSpacing;
    const int width = std::max(0, area.right() + 1 - left);
    const int top = area.top() + (area.height() - (titleHeight + lineSpacing + subtitleHeight)) / 2;
    const auto line = [&](const QFont& font, const QColor& color, const QString& text, int y, int height) {
        p.setFont(font);
        p.setPen(color);
        // Cut to the width; a fallback face taller than the line may reach into the padding.
        const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
        p.drawText(QRect(left, y, width, height), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                   shown);
    };
    line(m_titleFont, white, m_title, top, titleHeight);
    line(m_subtitleFont, Palette::withOpacity(white, 0.7), m_subtitle, top + titleHeight + lineSpacing, subtitleHeight);
}

WorkspaceSidebar::WorkspaceSidebar(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    setFixedWidth(width);
    setAutoFillBackground(false);
    ViewKit::setTextColor(this, white);
    // The sheet goes on the buttons it styles, not on the sidebar: under a
    // sheet every widget is styled through it, and a hundred relationship
    // rows made the window slow to open.

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 20, 18, 20);
    // 22 between the parts (4, a gap of 14, 4); on a short screen the gaps
    // give way, down to 8, and the list keeps one row.
    column->setSpacing(4);
    const auto gap = [column] { column->addSpacerItem(new QSpacerItem(0, 14, QSizePolicy::Minimum, QSizePolicy::Preferred)); };

    // 1. title block
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(11);
    auto* logo = new QLabel(this);
    logo->setPixmap(ViewKit::symbol(u"quote.bubble", white).pixmap(28, 28));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    QLabel* product = ViewKit::label(u"Tandril"_s, 23, QFont::DemiBold, this);
    ViewKit::setTextColor(product, white);
    QLabel* tagline = ViewKit::label(u"看清关系，写好下一句"_s, 11, QFont::Normal, this);
    ViewKit::setTextColor(tagline, Palette::withOpacity(white, 0.75));
    titles->addWidget(product);
    titles->addWidget(tagline);
    titleRow->addWidget(logo);
    titleRow->addLayout(titles, 1);
    column->addLayout(titleRow);
    gap();

    // 2. new relationship
    m_newButton = new QPushButton(u"新建关系"_s, this);
    m_newButton->setObjectName(u"newConversation"_s);
    m_newButton->setStyleSheet(buttonSheet());
    m_newButton->setIcon(ViewKit::symbol(u"plus", white));
    m_newButton->setToolTip(u"新建关系（Ctrl+N）"_s);
    m_newButton->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_newButton);
    gap();
    connect(m_newButton, &QPushButton::clicked, this, [this] { m_store.newConversation(); });

    // 3. heading
    QLabel* heading = ViewKit::label(u"关系与会话"_s, 12, QFont::Medium, this);
    ViewKit::setTextColor(heading, Palette::withOpacity(white, 0.75));
    column->addWidget(heading);
    gap();

    // 4. the list
    auto* scroll = m_scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows take the focus; the list scrolls to the focused one.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* listContent = new QWidget(scroll);
    m_listLayout = new QVBoxLayout(listContent);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(rowSpacing);
    m_unbuilt = new QWidget(listContent);
    m_unbuilt->hide();
    m_listLayout->addWidget(m_unbuilt);
    m_listLayout->addStretch(1);
    scroll->setWidget(listContent);
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &WorkspaceSidebar::buildToView);
    scroll->viewport()->installEventFilter(this);
    // The rail shows through the list and its scroll bar.
    scroll->viewport()->setAutoFillBackground(false);
    listContent->setAutoFillBackground(false);
    // The list takes what the other parts leave, one row at the least.
    scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    scroll->setMinimumHeight(rowHeight(Fonts::system(13, QFont::Medium), Fonts::system(11, QFont::Normal)) + rowSpacing);
    // The bar keeps the window's colours, not the rail's white text.
    scroll->verticalScrollBar()->setPalette(QApplication::palette());
    column->addWidget(scroll, 1);
    gap();

    // 5. divider
    column->addWidget(ViewKit::divider(Palette::withOpacity(white, 0.2), this));
    gap();

    // 6. pages
    auto* pages = new QVBoxLayout;
    pages->setSpacing(8);
    addNavigationButton(pages, u"隐私与资料"_s, u"lock.shield"_s, u"privacy"_s);
    addNavigationButton(pages, u"关系知识库"_s, u"books.vertical"_s, u"knowledge"_s);
    m_settings = new QPushButton(u"模型设置"_s, this);
    m_settings->setProperty("navigation", true);
    m_settings->setStyleSheet(buttonSheet());
    m_settings->setFont(Fonts::system(13));
    m_settings->setIcon(ViewKit::symbol(u"slider.horizontal.3", white));
    m_settings->setCursor(Qt::PointingHandCursor);
    pages->addWidget(m_settings);
    connect(m_settings, &QPushButton::clicked, this, [this] { m_store.setShowSettings(true); });
    addNavigationButton(pages, u"关于Tandril"_s, u"info.circle"_s, u"about"_s);
    column->addLayout(pages);
    gap();

    // 7. save status
    m_saveStatus = new QPushButton(this);
    m_saveStatus->setObjectName(u"saveStatus"_s);
    m_saveStatus->setStyleSheet(buttonSheet());
    m_saveStatus->setFont(Fonts::system(11));
    m_saveStatus->setCursor(Qt::PointingHandCursor);
    column->addWidget(m_saveStatus);
    connect(m_saveStatus, &QPushButton::clicked, this, [this] { m_store.setNavigation(u"privacy"_s); });

    connect(&m_store, &AppStore::conversationsChanged, this, &WorkspaceSidebar::rebuildList);
    connect(&m_store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        if (parts & AppStore::Part::Profile) refreshRow(id);
    });
    connect(&m_store, &AppStore::selectedIDChanged, this, &WorkspaceSidebar::refreshHighlights);
    connect(&m_store, &AppStore::navigationChanged, this, &WorkspaceSidebar::refreshHighlights);
    connect(&m_store, &AppStore::saveFailureChanged, this, &WorkspaceSidebar::refreshSaveStatus);

    rebuildList();
    refreshTabOrder();
    refreshSaveStatus();
}

QPushButton* WorkspaceSidebar::addNavigationButton(QVBoxLayout* into, const QString& title, const QString& symbol,
                                                   const QString& destination) {
    auto* b = new QPushButton(title, this);
    b->setProperty("navigation", true);
    b->setStyleSheet(buttonSheet());
    b->setFont(Fonts::system(13));
    b->setIcon(ViewKit::symbol(symbol, white));
    b->setCursor(Qt::PointingHandCursor);
    into->addWidget(b);
    m_navigation.insert(destination, b);
    connect(b, &QPushButton::clicked, this, [this, destination] { m_store.setNavigation(destination); });
    return b;
}

QList<RelationshipRow*> WorkspaceSidebar::rows() const {
    QList<RelationshipRow*> list;
    for (qsizetype i = 0; i < m_built; ++i) list.append(m_rows.value(m_order[i]));
    return list;
}

bool WorkspaceSidebar::isActive(const QPushButton* button) { return button && button->property("active").toBool(); }

void WorkspaceSidebar::rebuildList() {
    const QList<Conversation>& list = m_store.conversations();
    QList<QUuid> order;
    QSet<QUuid> placed;
    // A repeated id (possible in an old file) has one row, at its first place.
    for (const Conversation& c : list)
        if (!placed.contains(c.id)) {
            placed.insert(c.id);
            order.append(c.id);
        }
    if (order == m_order) {
        for (const Conversation& c : list)
            if (RelationshipRow* row = m_rows.value(c.id)) row->update(c);
        refreshHighlights();
        return;
    }
    ++m_listBuilds;
    // The rows kept are those of entries still in the part built.
    const qsizetype built = std::min(order.size(), std::max(m_built, rowBatch));
    QHash<QUuid, RelationshipRow*> kept;
    for (qsizetype i = 0; i < built; ++i)
        if (RelationshipRow* row = m_rows.take(order[i])) {
            m_listLayout->removeWidget(row);
            kept.insert(order[i], row);
        }
    for (RelationshipRow* gone : std::as_const(m_rows)) delete gone;
    m_rows = kept;
    m_order = order;
    m_built = 0;
    buildRows(built);
    buildToView();
}

void WorkspaceSidebar::buildRows(qsizetype count) {
    count = std::min(count, m_order.size());
    if (count <= m_built && m_built > 0) return;
    QHash<QUuid, const Conversation*> entries;
    for (const Conversation& c : m_store.conversations())
        if (!entries.contains(c.id)) entries.insert(c.id, &c);
    const bool onConversation = m_store.navigation() == u"conversation";
    for (qsizetype i = m_built; i < count; ++i) {
        const QUuid id = m_order[i];
        const Conversation& c = *entries.value(id);
        RelationshipRow* row = m_rows.value(id);
        if (row) {
            row->update(c);
        } else {
            row = new RelationshipRow(c, m_listLayout->parentWidget());
            connect(row, &QAbstractButton::clicked, this, [this, id] { m_store.select(id); });
            row->installEventFilter(this);
            m_rows.insert(id, row);
        }
        row->setHighlighted(onConversation && m_store.selectedID() == id);
        m_listLayout->insertWidget(int(i), row);
        row->show();  // at once: a Tab in the same turn goes on to it
    }
    m_built = count;
    // Read as drawn: a row made for a new entry stands above the older ones.
    QList<QWidget*> drawn;
    for (qsizetype i = 0; i < m_built; ++i) drawn.append(m_rows.value(m_order[i]));
    drawn.append(m_unbuilt);
    ViewKit::orderForReading(drawn);
    // As tall as the rows not built will be, with their spacing.
    const qsizetype left = m_order.size() - m_built;
    if (left > 0 && !m_rows.isEmpty()) {
        m_unbuilt->setFixedHeight(int(std::min<qsizetype>(left * rowPitch() - rowSpacing, QWIDGETSIZE_MAX)));
        m_unbuilt->show();
    } else {
        m_unbuilt->hide();
    }
    refreshTabOrder();
}

void WorkspaceSidebar::buildToView() {
    if (m_built >= m_order.size() || m_rows.isEmpty()) return;
    const int reach = m_scroll->verticalScrollBar()->value() + m_scroll->viewport()->height();
    buildRows(reach / rowPitch() + 1 + rowBatch);
}

int WorkspaceSidebar::rowPitch() const {
    // Every row is as tall as any other.
    return m_rows.cbegin().value()->sizeHint().height() + rowSpacing;
}

bool WorkspaceSidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        buildToView();
    } else if (event->type() == QEvent::FocusIn) {
        // Tabbing down the list reaches the rows past the last one built.
        if (auto* row = qobject_cast<RelationshipRow*>(watched); row && m_order.indexOf(row->id()) + 1 >= m_built)
            buildRows(m_built + rowBatch);
    }
    return QWidget::eventFilter(watched, event);
}

void WorkspaceSidebar::refreshTabOrder() {
    // Top to bottom as drawn; rows made later would otherwise come last.
    QList<QWidget*> chain{m_newButton};
    for (qsizetype i = 0; i < m_built; ++i) chain.append(m_rows.value(m_order[i]));
    for (const QString& destination : {u"privacy"_s, u"knowledge"_s}) chain.append(m_navigation.value(destination));
    chain.append(m_settings);
    chain.append(m_navigation.value(u"about"_s));
    chain.append(m_saveStatus);
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void WorkspaceSidebar::refreshRow(const QUuid& id) {
    RelationshipRow* row = m_rows.value(id);
    if (!row) return;
    for (const Conversation& c : m_store.conversations())
        if (c.id == id) {
            row->update(c);
            return;
        }
}

void WorkspaceSidebar::refreshHighlights() {
    const QString& page = m_store.navigation();
    const bool onConversation = page == u"conversation";
    for (RelationshipRow* row : std::as_const(m_rows)) row->setHighlighted(onConversation && m_store.selectedID() == row->id());
    for (auto it = m_navigation.cbegin(); it != m_navigation.cend(); ++it)
        setActive(it.value(), page == it.key() || (it.key() == u"privacy" && page == u"archive"));
}

void WorkspaceSidebar::refreshSaveStatus() {
    const bool failed = m_store.saveFailure().has_value();
    m_saveStatus->setText(ViewKit::saveStatusText(failed));
    ViewKit::setSymbol(m_saveStatus, failed ? u"exclamationmark.triangle"_s : u"lock.shield"_s, Palette::withOpacity(white, 0.8));
}

void WorkspaceSidebar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Palette::rail());
}
