/*
 * Lists the saved tone ratings of the current conversation under a collapsible heading. Store
 * signals lead to refresh(), which updates the heading, rebuilds the rows only when the list
 * differs from the one last shown, and then sets whether deletion is allowed. A delete button only
 * asks the store to remove an entry by id; its row goes away when a later refresh sees the changed
 * list.
 */
#include "ui/ReplyFeedbackPanel.h"

#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

QString ReplyFeedbackPanel::title(qsizetype count) { return u"已保存的口吻反馈（"_s + QString::number(count) + u"）"_s; }

ReplyFeedbackPanel::ReplyFeedbackPanel(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    setObjectName(u"feedbackPanel"_s);
    setFont(Fonts::system(11));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_disclosure = new QToolButton(this);
    m_disclosure->setCheckable(true);
    m_disclosure->setChecked(false);
    m_disclosure->setAutoRaise(true);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setArrowType(Qt::RightArrow);
    m_disclosure->setFont(Fonts::system(11));
    column->addWidget(m_disclosure, 0, Qt::AlignLeading);

    m_content = new QWidget(this);
    m_list = new QVBoxLayout(m_content);
    m_list->setContentsMargins(0, 8, 0, 0);
    m_list->setSpacing(12);
    m_empty = ViewKit::wrappedLabel(u"在回复候选上选择“像我”或“不像我”，帮助后续拟写。"_s, 11, Palette::quiet(), m_content);
    m_list->addWidget(m_empty);
    // Matches the unchecked disclosure button. No toggled signal arrives for that initial state,
    // so setExpanded() has not run yet.
    m_content->hide();
    column->addWidget(m_content);

    connect(m_disclosure, &QToolButton::toggled, this, &ReplyFeedbackPanel::setExpanded);
    connect(&store, &AppStore::selectedIDChanged, this, &ReplyFeedbackPanel::refresh);
    connect(&store, &AppStore::conversationsChanged, this, &ReplyFeedbackPanel::refresh);
    connect(&store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        // Only feedback changes of the selected conversation matter here; switching conversations
        // arrives through the signals above.
        if (m_store.selectedID() == id && parts & AppStore::Part::Feedback) refresh();
    });
    refresh();
}

bool ReplyFeedbackPanel::isExpanded() const { return m_disclosure->isChecked(); }

// Serves both callers and the button's toggled signal. Called from code, setChecked() emits
// toggled and re-enters this method once with the same value; the comparison then ends the
// recursion, and the outer call merely repeats the arrow and visibility.
void ReplyFeedbackPanel::setExpanded(bool expanded) {
    if (m_disclosure->isChecked() != expanded) m_disclosure->setChecked(expanded);
    m_disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
}

void ReplyFeedbackPanel::refresh() {
    const std::optional<Conversation> c = m_store.current();
    QList<ReplyFeedback> list;
    // No selection, no reply style and no feedback list all end as an empty list, which shows a
    // count of 0 and the hint.
    if (c && c->profile.replyStyle) list = c->profile.replyStyle->feedback.value_or(QList<ReplyFeedback>());
    const QString heading = title(list.size());
    if (m_disclosure->text() != heading) {
        m_disclosure->setText(heading);
        m_disclosure->setAccessibleName(heading);
    }
    m_empty->setVisible(list.isEmpty());
    // Rows are kept while the list is unchanged, so unrelated store signals don't disturb a text
    // selection or the keyboard focus inside them.
    if (list != m_shown || m_rows.size() != list.size()) {
        m_shown = list;
        for (QWidget* row : m_rows) {
            m_list->removeWidget(row);
            row->hide();
            // Deletion is deferred because a refresh may be running inside the clicked signal of a
            // button in this very row. Removing and hiding it first takes it off the screen at
            // once.
            row->deleteLater();
        }
        m_rows.clear();
        for (const ReplyFeedback& item : list) {
            auto* row = new QWidget(m_content);
            row->setProperty("feedbackID", item.id);
            auto* rowColumn = new QVBoxLayout(row);
            rowColumn->setContentsMargins(0, 0, 0, 0);
            rowColumn->setSpacing(6);
            auto* header = new QHBoxLayout;
            header->setSpacing(5);
            auto* icon = new QLabel(row);
            icon->setPixmap(ViewKit::symbol(item.liked ? u"hand.thumbsup" : u"hand.thumbsdown", Palette::ink()).pixmap(12, 12));
            header->addWidget(icon);
            QLabel* kind = ViewKit::wrappedLabel(item.liked ? u"像我"_s : u"不像我"_s, 11, QFont::Normal, row);
            kind->setWordWrap(false);
            header->addWidget(kind);
            header->addStretch(1);
            auto* remove = new QPushButton(u"删除"_s, row);
            remove->setFont(Fonts::system(11));
            // In a dialog, Enter on a focused auto-default button would trigger it, here deleting
            // an entry.
            remove->setAutoDefault(false);
            remove->setAccessibleName(u"删除这条口吻反馈"_s);
            // Copied so the lambda owns the id; item refers to the local list, which is gone by
            // the time of a click.
            const QUuid id = item.id;
            connect(remove, &QPushButton::clicked, this, [this, id] { m_store.removeReplyFeedback(id); });
            header->addWidget(remove);
            rowColumn->addLayout(header);
            QLabel* text = ViewKit::selectableLabel(item.text, 11, QFont::Normal, row, ViewKit::Reach::Tab);
            text->setObjectName(u"feedbackText"_s);
            rowColumn->addWidget(text);
            m_list->addWidget(row);
            m_rows.append(row);
        }
    }
    // Outside the rebuild branch, because the selection can change between demo and real while the
    // list compares equal and the rows stay.
    updateEnabled();
}

// The demo's ratings can be read but not deleted. Only the buttons are disabled, so the text in
// each row can still be selected.
void ReplyFeedbackPanel::updateEnabled() {
    const std::optional<Conversation> c = m_store.current();
    const bool enabled = c && !c->isDemo;
    for (QWidget* row : m_rows)
        for (QPushButton* b : row->findChildren<QPushButton*>()) b->setEnabled(enabled);
}
