/*
 * Shows a window-modal dialog with an editable copy of a reply and hands the result to the store.
 * Text edits and store signals both lead to refreshStates(), which decides whether copying and the
 * tone reference checkbox are available. Confirming copies first, then optionally records a
 * positive rating, then accepts; cancelling only rejects, so the store is left as it was.
 */
#include "ui/ReplyCopyEditor.h"

#include "base/TextRules.h"
#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace Qt::Literals::StringLiterals;

ReplyCopyEditor::ReplyCopyEditor(AppStore& store, const QString& text, QWidget* parent) : QDialog(parent), m_store(store) {
    setWindowTitle(u"编辑后复制"_s);
    setWindowModality(Qt::WindowModal);
    setFixedWidth(520);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    column->addWidget(ViewKit::label(u"编辑后复制"_s, 18, QFont::DemiBold, this));
    QLabel* note = ViewKit::label(u"只修改这次复制的文字，原建议保持不变。"_s, 12, QFont::Normal, this);
    ViewKit::setTextColor(note, Palette::quiet());
    column->addWidget(note);

    m_editor = new QPlainTextEdit(this);
    // Tab moves on to the checkbox and buttons instead of typing a tab character, so the keyboard
    // can leave the field.
    m_editor->setTabChangesFocus(true);
    m_editor->setObjectName(u"copyEditorText"_s);
    m_editor->setFont(Fonts::system(14));
    m_editor->setPlainText(text);
    m_editor->setMinimumHeight(180);
    m_editor->setAccessibleName(u"要复制的回复"_s);
    m_editor->setStyleSheet(
        u"#copyEditorText { background: white; border-radius: 6px; border: 1px solid %1; padding: 8px; }"_s.arg(
            Palette::withOpacity(Palette::accent(), 0.2).name(QColor::HexArgb)));
    column->addWidget(m_editor, 1);

    m_reference = new QCheckBox(u"将这次修改作为口吻参考"_s, this);
    m_reference->setFont(Fonts::system(12));
    m_reference->setToolTip(u"勾选后保存为“像我”的口吻反馈，用于后续拟写；不勾选就只复制"_s);
    column->addWidget(m_reference);

    auto* buttons = new QHBoxLayout;
    m_cancel = new QPushButton(u"取消"_s, this);
    // Otherwise the focused cancel button would become the dialog's default and take Enter from
    // the copy button.
    m_cancel->setAutoDefault(false);
    m_copyAndClose = new QPushButton(u"复制并关闭"_s, this);
    m_copyAndClose->setDefault(true);
    ViewKit::setProminent(m_copyAndClose);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    buttons->addWidget(m_copyAndClose);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_copyAndClose, &QPushButton::clicked, this, &ReplyCopyEditor::copyAndClose);
    connect(m_editor, &QPlainTextEdit::textChanged, this, &ReplyCopyEditor::refreshStates);
    connect(&m_store, &AppStore::selectedIDChanged, this, &ReplyCopyEditor::refreshStates);
    connect(&m_store, &AppStore::conversationsChanged, this, &ReplyCopyEditor::refreshStates);
    // The initial text was set before textChanged was connected, so the first state has to be
    // computed here.
    refreshStates();
}

QString ReplyCopyEditor::editedText() const {
    // The editor shows paragraphs; the copy keeps plain line feeds.
    QString t = m_editor->toPlainText();
    t.replace(QChar::ParagraphSeparator, u'\n');
    return t;
}

void ReplyCopyEditor::refreshStates() {
    // Text made only of white space counts as empty; trimming serves the test and does not change
    // the editor.
    m_copyAndClose->setEnabled(!text::trimmed(editedText()).isEmpty());
    const std::optional<Conversation> c = m_store.current();
    m_reference->setEnabled(c && !c->isDemo);
}

// Checks for empty text again because this is public and can be called without the button. The
// text is copied untrimmed, so leading and trailing spaces that were typed are kept.
void ReplyCopyEditor::copyAndClose() {
    const QString t = editedText();
    if (text::trimmed(t).isEmpty()) return;
    m_store.copy(t);
    // Disabling a checkbox does not untick it: one ticked before the selection became the demo or
    // empty is still checked, so the enabled state must be tested too.
    if (m_reference->isChecked() && m_reference->isEnabled()) m_store.recordReplyFeedback(t, true);
    accept();
}
