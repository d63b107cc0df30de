/*
 * Shows the selected conversation's confirmed and pending memories as rows, with one shared editor
 * for adding or changing a confirmed memory. Store signals lead to refreshLists, which rebuilds a
 * list only when it differs from the copy last shown, and then to updateEnabled, which must come
 * second so that new row buttons get the current lock. Clicks call the store, open the editor or
 * ask for confirmation; they don't alter the rows themselves. The editor's target and the memory
 * awaiting deletion are kept as members, and both are dropped when the selection changes or the
 * panel is hidden.
 */
#include "ui/RelationshipMemoryPanel.h"

#include "base/TextRules.h"
#include "records/TextLimits.h"
#include "store/AppStore.h"
#include "ui/Confirmation.h"
#include "ui/Fonts.h"
#include "ui/PageParts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(Fonts::system(11));
    // Inside a dialog, push buttons are auto-default and could be pressed by Enter; this turns
    // that off.
    b->setAutoDefault(false);
    return b;
}

// No conversation and a conversation without a memory list both come out as an empty list, so
// callers need no separate case.
QList<RelationshipMemory> confirmedOf(const std::optional<Conversation>& c) {
    return c ? c->profile.memories.value_or(QList<RelationshipMemory>()) : QList<RelationshipMemory>();
}

QList<RelationshipMemory> pendingOf(const std::optional<Conversation>& c) {
    return c ? c->pendingMemories.value_or(QList<RelationshipMemory>()) : QList<RelationshipMemory>();
}

}  // namespace

QColor RelationshipMemoryPanel::alertColor() { return QColor(215, 38, 30); }

RelationshipMemoryPanel::RelationshipMemoryPanel(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    setObjectName(u"memoryPanel"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    column->addWidget(ViewKit::wrappedLabel(u"已确认记忆"_s, 13, QFont::DemiBold, this));
    column->addWidget(ViewKit::wrappedLabel(u"只保留你确认过的事实、进展和更正。可随时编辑或删除；生成时会发送给所选模型。"_s, 11,
                                            Palette::quiet(), this));
    m_noConfirmed = ViewKit::wrappedLabel(u"还没有已确认记忆。可手动新增，或确认下方建议。"_s, 11, Palette::quiet(), this);
    column->addWidget(m_noConfirmed);
    m_confirmedColumn = new QVBoxLayout;
    m_confirmedColumn->setSpacing(12);
    column->addLayout(m_confirmedColumn);

    m_add = smallButton(u"新增记忆"_s, this);
    // An empty id marks a new memory; save then adds instead of updating.
    connect(m_add, &QPushButton::clicked, this, [this] { openEditor(std::nullopt, QString()); });
    column->addWidget(m_add, 0, Qt::AlignLeading);

    m_editorBox = new QWidget(this);
    auto* editorColumn = new QVBoxLayout(m_editorBox);
    editorColumn->setContentsMargins(0, 0, 0, 0);
    editorColumn->setSpacing(8);
    m_editorTitle = ViewKit::wrappedLabel(u"新增记忆"_s, 12, QFont::Medium, m_editorBox);
    editorColumn->addWidget(m_editorTitle);
    m_editor = new GrowingTextField(3, 6, m_editorBox);
    m_editor->setFont(Fonts::system(12));
    m_editor->setPlaceholderText(u"写下确认过的事实或进展"_s);
    m_editor->setAccessibleName(u"记忆内容"_s);
    connect(m_editor, &GrowingTextField::edited, this, &RelationshipMemoryPanel::updateEditor);
    editorColumn->addWidget(m_editor);
    m_counter = ViewKit::wrappedLabel(QString(), 10, Palette::quiet(), m_editorBox);
    editorColumn->addWidget(m_counter);
    auto* buttons = new QHBoxLayout;
    m_cancel = smallButton(u"取消"_s, m_editorBox);
    m_save = smallButton(u"保存"_s, m_editorBox);
    connect(m_cancel, &QPushButton::clicked, this, &RelationshipMemoryPanel::closeEditor);
    connect(m_save, &QPushButton::clicked, this, &RelationshipMemoryPanel::save);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_save);
    editorColumn->addLayout(buttons);
    m_editorBox->hide();
    column->addWidget(m_editorBox);

    column->addWidget(ViewKit::divider(this));
    column->addWidget(ViewKit::wrappedLabel(u"待确认建议"_s, 13, QFont::DemiBold, this));
    column->addWidget(ViewKit::wrappedLabel(u"尚未作为记忆使用。确认准确后再接受，不准确就丢弃。"_s, 11, Palette::quiet(), this));
    m_noPending = ViewKit::wrappedLabel(u"暂无待确认建议。"_s, 11, Palette::quiet(), this);
    column->addWidget(m_noPending);
    m_pendingColumn = new QVBoxLayout;
    m_pendingColumn->setSpacing(12);
    column->addLayout(m_pendingColumn);

    // The reset comes first: it closes the editor and any confirmation, so text or a deletion
    // begun for one conversation can't be carried into the next.
    connect(&store, &AppStore::selectedIDChanged, this, [this] {
        resetViewState();
        refreshLists();
        updateEnabled();
    });
    // No reset here, so an open draft survives a change to the list of conversations. The lock is
    // worked out again because the current conversation may have gone.
    connect(&store, &AppStore::conversationsChanged, this, [this] {
        refreshLists();
        updateEnabled();
    });
    connect(&store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        if (m_store.selectedID() != id || !(parts & AppStore::Part::Memories)) return;
        refreshLists();
        updateEnabled();
    });
    // These two signals affect only whether editing is allowed, so the rows are left alone.
    connect(&store, &AppStore::isBusyChanged, this, &RelationshipMemoryPanel::updateEnabled);
    connect(&store, &AppStore::isPreparingAnalysisChanged, this, &RelationshipMemoryPanel::updateEnabled);

    refreshLists();
    updateEditor();
    updateEnabled();
}

// Editing is locked while the store is busy or preparing an analysis, when no conversation is
// selected, and for a demo conversation. Both the buttons and save ask here.
bool RelationshipMemoryPanel::cannotEdit() const {
    if (m_store.isBusy() || m_store.isPreparingAnalysis()) return true;
    const std::optional<Conversation> c = m_store.current();
    return !c || c->isDemo;
}

void RelationshipMemoryPanel::refreshLists() {
    const std::optional<Conversation> c = m_store.current();
    const QList<RelationshipMemory> confirmed = confirmedOf(c);
    const QList<RelationshipMemory> pending = pendingOf(c);
    // Leaving an unchanged list alone keeps its row widgets, and with them focus and selected
    // text. The size test also forces a rebuild when the rows don't match the list in number.
    if (confirmed != m_shownConfirmed || m_confirmedRows.size() != confirmed.size()) {
        m_shownConfirmed = confirmed;
        rebuild(m_confirmedColumn, m_confirmedRows, confirmed, true);
    }
    if (pending != m_shownPending || m_pendingRows.size() != pending.size()) {
        m_shownPending = pending;
        rebuild(m_pendingColumn, m_pendingRows, pending, false);
    }
    m_noConfirmed->setVisible(confirmed.isEmpty());
    m_noPending->setVisible(pending.isEmpty());
    // The memory being edited is gone (deleted meanwhile): so is its editor,
    // whose save would otherwise do nothing at all.
    if (m_editingID &&
        std::none_of(confirmed.cbegin(), confirmed.cend(), [this](const RelationshipMemory& m) { return m.id == *m_editingID; }))
        closeEditor();
}

// Replaces all rows of one list. The confirmed flag chooses the button pair: edit and delete, or
// accept and discard. New buttons start enabled, so callers must run updateEnabled afterwards.
void RelationshipMemoryPanel::rebuild(QVBoxLayout* layout, QList<QWidget*>& rows, const QList<RelationshipMemory>& list,
                                      bool confirmed) {
    // A row may be the sender of the click that led here: let it finish first.
    for (QWidget* row : rows) {
        layout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    // The old rows live on until the event loop deletes them, but once out of this list
    // updateEnabled no longer reaches them.
    rows.clear();
    for (const RelationshipMemory& memory : list) {
        auto* row = new QWidget(this);
        row->setProperty("memoryID", memory.id);
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 3, 0, 3);
        rowColumn->setSpacing(7);
        QLabel* text = ViewKit::selectableLabel(memory.text, 12, QFont::Normal, row, ViewKit::Reach::Tab);
        text->setObjectName(u"memoryText"_s);
        rowColumn->addWidget(text);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        QPushButton* first = smallButton(confirmed ? u"编辑"_s : u"接受"_s, row);
        QPushButton* second = smallButton(confirmed ? u"删除"_s : u"丢弃"_s, row);
        buttons->addWidget(first);
        buttons->addWidget(second);
        buttons->addStretch(1);
        rowColumn->addLayout(buttons);
        const QUuid id = memory.id;
        if (confirmed) {
            // The handlers capture copies, since the loop's reference into the list is no longer
            // valid by the time of a click.
            connect(first, &QPushButton::clicked, this, [this, memory] { openEditor(memory.id, memory.text); });
            connect(second, &QPushButton::clicked, this, [this, memory] { confirmDeletion(memory); });
        } else {
            // Accepting and discarding go straight to the store without a question, unlike
            // deleting a confirmed memory. The row goes when the store reports the change and
            // refreshLists runs.
            connect(first, &QPushButton::clicked, this, [this, id] { m_store.acceptMemory(id); });
            connect(second, &QPushButton::clicked, this, [this, id] { m_store.dismissMemory(id); });
        }
        layout->addWidget(row);
        rows.append(row);
    }
}

// Applies the lock to the add button and to the buttons in both lists. Cancel is left out on
// purpose of none of these loops, so a draft can still be closed while locked.
void RelationshipMemoryPanel::updateEnabled() {
    const bool locked = cannotEdit();
    m_add->setEnabled(!locked);
    for (const QList<QWidget*>* rows : {&m_confirmedRows, &m_pendingRows})
        for (QWidget* row : *rows)
            for (QPushButton* b : row->findChildren<QPushButton*>()) b->setEnabled(!locked);
    // The save button depends on the lock as well as on the text, so it is worked out again here.
    updateEditor();
}

// Counts the trimmed text, as save does: two letters with spaces around them count as 2, and
// spaces alone as 0, which disables saving. A text exactly at the limit is still allowed and keeps
// the quiet colour; one character more turns the counter to the alert colour and disables saving,
// but the text isn't cut.
void RelationshipMemoryPanel::updateEditor() {
    const qsizetype n = text::length(text::trimmed(m_editor->text()));
    const QString count = QString::number(n) + u" / "_s + QString::number(limits::memoryText) + u"字"_s;
    if (m_counter->text() != count) m_counter->setText(count);
    ViewKit::setTextColor(m_counter, n > limits::memoryText ? alertColor() : Palette::quiet());
    m_save->setEnabled(n >= 1 && n <= limits::memoryText && !cannotEdit());
    m_editorTitle->setText(m_editingID ? u"编辑记忆"_s : u"新增记忆"_s);
}

void RelationshipMemoryPanel::openEditor(std::optional<QUuid> id, const QString& text) {
    // Set before the text, because an edited signal from setText would run updateEditor, which
    // picks the title from this id.
    m_editingID = id;
    m_editor->setText(text);
    m_showEditor = true;
    m_add->hide();
    m_editorBox->show();
    // Called even if the text didn't change, since the title depends on the id alone.
    updateEditor();
    m_editor->setFocus(Qt::OtherFocusReason);
}

// Discards the draft without touching the store. Besides cancel and save, refreshLists calls it
// when the edited memory has disappeared, and resetViewState when the view is left.
void RelationshipMemoryPanel::closeEditor() {
    m_showEditor = false;
    m_editingID.reset();
    m_editor->setText(QString());
    m_editorBox->hide();
    m_add->show();
    updateEditor();
}

void RelationshipMemoryPanel::save() {
    const QString trimmed = text::trimmed(m_editor->text());
    const qsizetype n = text::length(trimmed);
    // Repeats the conditions of the save button, so the method keeps to them however it is called.
    if (n < 1 || n > limits::memoryText || cannotEdit()) return;
    if (!m_editingID)
        m_store.addMemory(trimmed);
    else
        m_store.updateMemory(*m_editingID, trimmed);
    // Closed whatever the store did: a refusal shows only as its message.
    closeEditor();
}

// Only asks; the deletion happens in the button's handler. The memory is copied into a member
// because the handlers read it from there once the user answers.
void RelationshipMemoryPanel::confirmDeletion(const RelationshipMemory& memory) {
    // Closes an earlier question first, so that one dialog at most belongs to m_deletion.
    Confirmation::dismiss(m_dialog);
    m_deletion = memory;
    m_dialog = Confirmation::open(this, u"删除这条已确认记忆？"_s, u"之后生成建议将不再使用这条记忆，已有咨询内容仍保留。"_s,
                                  {{u"删除记忆"_s, QMessageBox::DestructiveRole,
                                    [this] {
                                        // Forgets the answered dialog before calling the store, so
                                        // a reset set off by the deletion doesn't try to dismiss
                                        // it again.
                                        m_dialog = nullptr;
                                        if (m_deletion) m_store.deleteMemory(m_deletion->id);
                                        m_deletion.reset();
                                    }},
                                   {u"取消"_s, QMessageBox::RejectRole, [this] {
                                        m_dialog = nullptr;
                                        m_deletion.reset();
                                    }}});
}

void RelationshipMemoryPanel::resetViewState() {
    Confirmation::dismiss(m_dialog);
    m_dialog = nullptr;
    m_deletion.reset();
    // Uses the panel's own flag, because a widget's visibility also depends on its parents. The
    // text test catches a draft left in a closed editor.
    if (m_showEditor || !m_editor->text().isEmpty()) closeEditor();
}

// A spontaneous hide comes from the window system, for example when the window is minimized; the
// draft and the question are kept then. Only a hide made by the program itself resets them.
void RelationshipMemoryPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Leaving the panel discards the unsaved editor and a pending confirmation.
    if (!event->spontaneous()) resetViewState();
}
