/*
 * Draws a searchable article list beside the chosen article's text. User input arrives through
 * setSearch or listSelectionChanged: a search runs rebuildList, which refilters the library, then
 * showHighlight and showDetail, while a click on a row stores its id and goes to showDetail alone.
 * m_filtered must be renewed before those two run, since selected() picks the article from it.
 * m_selection holds what the user chose and m_shownID what the detail last rendered; they differ
 * whenever the detail falls back to the first match.
 */
#include "ui/KnowledgeView.h"

#include "base/TextRules.h"
#include "model/KnowledgeLibrary.h"
#include "ui/Fonts.h"
#include "ui/MarkdownBody.h"
#include "ui/PageParts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Title over category, both drawn as plain text.
class ArticleRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The style paints the row's background and selection from a copy of the option whose text is
    // emptied, so the title isn't drawn twice; the two text lines then go on top. The 5 pixel
    // margins and the 5 pixel gap must agree with sizeHint.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        QStyle* style = option.widget ? option.widget->style() : nullptr;
        if (style) style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

        const QRect area = option.rect.adjusted(8, 5, -8, -5);
        const QFont titleFont = Fonts::system(12, QFont::Medium);
        const QFont categoryFont = Fonts::system(10);
        const QFontMetrics titleMetrics(titleFont);
        const QFontMetrics categoryMetrics(categoryFont);
        painter->save();
        painter->setFont(titleFont);
        painter->setPen(Palette::ink());
        const QString title = titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, area.width());
        painter->drawText(QRect(area.left(), area.top(), area.width(), titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          title);
        painter->setFont(categoryFont);
        painter->setPen(Palette::quiet());
        painter->drawText(QRect(area.left(), area.top() + titleMetrics.height() + 5, area.width(), categoryMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, index.data(KnowledgeView::itemCategoryRole).toString());
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Title height, the gap of 5, category height, then 10 for the margins of 5 above and
        // below. With font heights of 15 and 12, for example, a row is 15 + 5 + 12 + 10 = 42
        // pixels high.
        const int height =
            QFontMetrics(Fonts::system(12, QFont::Medium)).height() + 5 + QFontMetrics(Fonts::system(10)).height() + 10;
        return QSize(option.rect.width(), height);
    }
};

}  // namespace

QList<KnowledgeArticle> KnowledgeView::filtered(const QList<KnowledgeArticle>& articles, const QString& search) {
    if (search.isEmpty()) return articles;
    QList<KnowledgeArticle> kept;
    for (const KnowledgeArticle& a : articles)
        if (text::containsIgnoringCase(a.title, search) || text::containsIgnoringCase(a.content, search)) kept.append(a);
    return kept;
}

QString KnowledgeView::categoryLabel(const QString& category) {
    // Every category other than "knowledge", an empty one included, gets the second label.
    return category == u"knowledge" ? u"关系知识"_s : u"沟通与工具"_s;
}

// Keeps a reference to the library, not a copy, so the library must outlive the view.
KnowledgeView::KnowledgeView(const KnowledgeLibrary& library, QWidget* parent) : QWidget(parent), m_library(library) {
    setObjectName(u"knowledgeView"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(26, 28, 26, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(5);
    titles->addWidget(ViewKit::wrappedLabel(u"关系知识库"_s, 23, QFont::DemiBold, this));
    // One line: a wrapping label would take only part of the header's width.
    m_count = ViewKit::label(u"原项目资料 · "_s + QString::number(library.articles().size()) + u" 篇 · 可离线阅读"_s, 12,
                             QFont::Normal, this);
    ViewKit::setTextColor(m_count, Palette::quiet());
    titles->addWidget(m_count);
    header->addLayout(titles);
    header->addStretch(1);
    m_searchField = new QLineEdit(this);
    m_searchField->setPlaceholderText(u"搜索话题与关键词"_s);
    m_searchField->setAccessibleName(u"搜索话题与关键词"_s);
    m_searchField->setFixedWidth(230);
    m_searchField->setClearButtonEnabled(true);
    header->addWidget(m_searchField, 0, Qt::AlignVCenter);
    column->addLayout(header);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    m_list = new QListWidget(m_splitter);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // A view doesn't take ownership of its delegate; the list as parent is what deletes it.
    m_list->setItemDelegate(new ArticleRowDelegate(m_list));
    // Holds because sizeHint ignores the index: a row height that depended on the article would
    // break it.
    m_list->setUniformItemSizes(true);
    m_list->setMinimumWidth(245);
    m_list->setMaximumWidth(340);
    m_list->setAccessibleName(u"文章列表"_s);

    m_detail = new QScrollArea(m_splitter);
    m_detail->setMinimumWidth(320);
    m_detail->setWidgetResizable(true);
    m_detail->setFrameShape(QFrame::NoFrame);
    m_detailStack = new QStackedWidget;

    const auto [articlePage, articleBox, articleColumn] = PageParts::boundedColumn(750, 28, 18);
    m_title = ViewKit::wrappedLabel(QString(), 21, QFont::DemiBold, articleBox);
    m_title->setObjectName(u"articleTitle"_s);
    articleColumn->addWidget(m_title);
    m_body = new MarkdownBody(articleBox);
    // Replaces the flags MarkdownBody sets for itself and leaves out link access: article text can
    // be selected, but its links don't react to mouse or keyboard.
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    articleColumn->addWidget(m_body);
    articleColumn->addStretch(1);
    // Becomes page 0 of the stack and the no-match page becomes page 1; showsArticle and
    // showDetail rely on these numbers.
    m_detailStack->addWidget(articlePage);

    auto* emptyPage = new QWidget;
    auto* emptyColumn = new QVBoxLayout(emptyPage);
    emptyColumn->setContentsMargins(30, 30, 30, 30);
    m_noMatch = ViewKit::wrappedLabel(u"没有找到相关资料，换个关键词试试。"_s, 13, QFont::Normal, emptyPage);
    emptyColumn->addWidget(m_noMatch);
    emptyColumn->addStretch(1);
    m_detailStack->addWidget(emptyPage);
    m_detail->setWidget(m_detailStack);

    m_splitter->addWidget(m_list);
    m_splitter->addWidget(m_detail);
    // Extra width goes to the detail; the list changes width only when the handle is dragged or
    // space runs short.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({285, 600});
    column->addWidget(m_splitter, 1);

    // textEdited reports only the user's edits, not setText, so setSearch can write to the field
    // without being called again.
    connect(m_searchField, &QLineEdit::textEdited, this, &KnowledgeView::setSearch);
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &KnowledgeView::listSelectionChanged);
    rebuildList();
}

bool KnowledgeView::showsArticle() const { return m_detailStack->currentIndex() == 0; }

// Falls back to the first match when nothing is chosen or the search hides the choice. With "b"
// chosen and a search that leaves "a" and "c", this gives "a"; once the search is cleared it gives
// "b" again, as m_selection was not touched.
std::optional<KnowledgeArticle> KnowledgeView::selected() const {
    if (m_filtered.isEmpty()) return std::nullopt;
    if (m_selection)
        for (const KnowledgeArticle& a : m_filtered)
            if (a.id == *m_selection) return a;
    return m_filtered.first();
}

void KnowledgeView::setSearch(const QString& text) {
    if (text == m_search) return;
    m_search = text;
    // Skipped while the user types, as the field already holds the text; setting it again would
    // move the cursor to the end.
    if (m_searchField->text() != text) m_searchField->setText(text);
    rebuildList();
}

void KnowledgeView::rebuildList() {
    const QList<KnowledgeArticle> now = filtered(m_library.articles(), m_search);
    m_rebuilding = true;
    {
        const QSignalBlocker quiet(m_list->selectionModel());
        // Rows are rebuilt only if the ids or their order changed, so a keystroke that leaves the
        // same matches keeps the list's items and scroll position.
        bool same = now.size() == m_filtered.size();
        for (qsizetype i = 0; same && i < now.size(); ++i) same = now[i].id == m_filtered[i].id;
        if (!same || m_list->count() != now.size()) {
            m_list->clear();
            for (const KnowledgeArticle& a : now) {
                auto* item = new QListWidgetItem(a.title);
                item->setData(itemIDRole, a.id);
                item->setData(itemCategoryRole, categoryLabel(a.category));
                item->setData(Qt::AccessibleTextRole, QString(a.title + u"，"_s + categoryLabel(a.category)));
                item->setToolTip(a.title);
                m_list->addItem(item);
            }
        }
        m_filtered = now;
    }
    m_rebuilding = false;
    showHighlight();
    showDetail();
}

void KnowledgeView::showHighlight() {
    // Only the chosen article is highlighted, and only while it is listed.
    const QSignalBlocker quiet(m_list->selectionModel());
    // Stays -1 when nothing is chosen or the choice is filtered out; an article shown only as the
    // fallback thus gets no highlight.
    int row = -1;
    if (m_selection)
        for (int i = 0; i < m_list->count(); ++i)
            if (m_list->item(i)->data(itemIDRole).toString() == *m_selection) row = i;
    if (row < 0) {
        m_list->selectionModel()->clearSelection();
        m_list->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    } else {
        m_list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    }
    // The view hears of selection changes through the signals blocked above, so it has to be told
    // to repaint.
    m_list->viewport()->update();
}

void KnowledgeView::listSelectionChanged() {
    if (m_rebuilding) return;
    const QList<QListWidgetItem*> items = m_list->selectedItems();
    // Deselecting (a click beside the rows) keeps the chosen article.
    if (items.isEmpty()) {
        showHighlight();
        return;
    }
    m_selection = items.first()->data(itemIDRole).toString();
    showDetail();
}

void KnowledgeView::showDetail() {
    const std::optional<KnowledgeArticle> article = selected();
    if (!article) {
        // Forgets the rendered article, so the next one shown is set again and starts at the top,
        // even if it is the same as before.
        m_shownID.reset();
        m_detailStack->setCurrentIndex(1);
        return;
    }
    m_detailStack->setCurrentIndex(0);
    // Keeps the reader's scroll position when a search changes the list but not the article shown.
    if (m_shownID == article->id) return;
    m_shownID = article->id;
    m_title->setText(article->title);
    m_body->setText(article->content);
    m_detail->verticalScrollBar()->setValue(0);
}

void KnowledgeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a minimized window being
    // restored; these are not a new visit and keep the search and choice.
    if (event->spontaneous()) return;
    // Each visit starts with no search and no choice.
    m_selection.reset();
    m_search.clear();
    {
        const QSignalBlocker quiet(m_searchField);
        m_searchField->clear();
    }
    rebuildList();
}
