#include "ui/MessageComposer.h"

#include "ui/Fonts.h"

#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

ComposerTextView::ComposerTextView(QWidget* parent) : QPlainTextEdit(parent) {
    setMinimumSize(0, minimumEditorHeight);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(0, minimumEditorHeight);
    setFont(Fonts::system(14));
    setFrameShape(QFrame::NoFrame);
    // The composer bar draws the field; the editor itself stays see-through.
    setBackgroundVisible(false);
    viewport()->setAutoFillBackground(false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setUndoRedoEnabled(true);
    setAccessibleName(u"你的问题"_s);
    // Each paragraph keeps its shaped text between layouts. Otherwise placing
    // the caret after a key, and again drawing it, shapes and breaks the whole
    // paragraph anew: milliseconds per key in a 40,000-character question.
    // Qt drops what a paragraph keeps whenever its text, formats or font change.
    connect(document(), &QTextDocument::contentsChange, this, [this](int from, int, int added) {
        for (QTextBlock b = document()->findBlock(from); b.isValid() && b.position() <= from + added; b = b.next())
            b.layout()->setCacheEnabled(true);
    });
}

void ComposerTextView::setOnSend(std::function<void()> onSend) {
    m_onSend = onSend ? std::move(onSend) : std::function<void()>([] {});
}

void ComposerTextView::setDelivery(Delivery wrap) {
    m_delivery = wrap ? std::move(wrap) : Delivery([](const std::function<void()>& deliver) { deliver(); });
}

bool ComposerTextView::isReturnKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// Ctrl (the command key's counterpart), the keypad flag and the group switch
// are not looked at: Ctrl+Return and keypad Enter send like Return.
bool ComposerTextView::passesReturnOn(Qt::KeyboardModifiers modifiers) {
    return modifiers & (Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
}

QString ComposerTextView::text() const {
    // toPlainText() would also turn no-break spaces into plain ones.
    QString raw = document()->toRawText();
    for (QChar& c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = u'\n';
    }
    return raw;
}

void ComposerTextView::unmarkText() {
    if (m_markedText.isEmpty()) return;
    // The platform input method serves the focused widget only.
    if (hasFocus()) QGuiApplication::inputMethod()->reset();
    if (!m_markedText.isEmpty()) {
        QInputMethodEvent end;
        inputMethodEvent(&end);
    }
}

void ComposerTextView::replaceText(const QString& text) {
    unmarkText();
    setPlainText(text);
    moveCursor(QTextCursor::End);
}

bool ComposerTextView::event(QEvent* event) {
    // Window shortcuts (the send button's Ctrl+Return among them) must not take
    // Return away from the editor: it alone knows about compositions and repeats.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isReturnKey(key->key()) && !passesReturnOn(key->modifiers())) {
            key->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void ComposerTextView::keyPressEvent(QKeyEvent* event) {
    if (!isReturnKey(event->key())) {
        m_delivery([&] { QPlainTextEdit::keyPressEvent(event); });
        return;
    }
    if (hasMarkedText()) {
        // Return belongs to the composition: it is committed, never sent and
        // never turned into a line break inside the pre-edit text.
        event->accept();
        if (hasFocus()) QGuiApplication::inputMethod()->commit();
        return;
    }
    if (passesReturnOn(event->modifiers())) {
        m_delivery([&] { QPlainTextEdit::keyPressEvent(event); });
        return;
    }
    event->accept();
    if (m_canSend && !isReadOnly() && !event->isAutoRepeat()) m_onSend();
}

void ComposerTextView::inputMethodEvent(QInputMethodEvent* event) {
    m_delivery([&] { QPlainTextEdit::inputMethodEvent(event); });
    m_markedText = event->preeditString();
}

// Pastes from the context menu and the middle button come here.
void ComposerTextView::insertFromMimeData(const QMimeData* source) {
    m_delivery([&] { QPlainTextEdit::insertFromMimeData(source); });
}

// A drop's text reaches the document only at the end of the drop's own edit
// block, after insertFromMimeData.
void ComposerTextView::dropEvent(QDropEvent* event) {
    m_delivery([&] { QPlainTextEdit::dropEvent(event); });
}

MessageComposer::MessageComposer(QWidget* parent) : QWidget(parent), m_editor(new ComposerTextView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_editor);
    setFocusProxy(m_editor);
    // Tab moves on to the bar's buttons; a question never needs a tab character.
    m_editor->setTabChangesFocus(true);
    // At contentsChange the document holds the new text and the editor has
    // not laid it out yet: a save started here runs beside that layout.
    connect(m_editor->document(), &QTextDocument::contentsChange, this, [this] {
        if (m_applying) return;
        QString now = m_editor->text();
        // Pre-edit and format changes also report a change; only a new text is an edit.
        if (now == m_lastText) return;
        m_lastText = now;
        Q_EMIT textEdited(now);
    });
    applySendState();
}

void MessageComposer::setText(const QString& text) {
    // m_lastText follows every change of the editor's text, so the echo of a
    // key is told apart without copying the whole text out of the editor.
    if (text == m_lastText) return;
    m_applying = true;
    m_editor->replaceText(text);
    m_applying = false;
    m_lastText = m_editor->text();
}

void MessageComposer::setEditable(bool editable) {
    m_editable = editable;
    applySendState();
}

void MessageComposer::setCanSend(bool canSend) {
    m_canSend = canSend;
    applySendState();
}

void MessageComposer::setOnSend(std::function<void()> onSend) { m_editor->setOnSend(std::move(onSend)); }

void MessageComposer::applySendState() {
    if (m_editor->isReadOnly() == m_editable) m_editor->setReadOnly(!m_editable);
    m_editor->setCanSend(m_editable && m_canSend);
}
