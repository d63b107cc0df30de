/*
 * Builds a width-limited page column and implements a text field that sizes itself to its content.
 * In the field, typing and input-method events both end in reportIfChanged, which compares the
 * text with m_reported and emits only on a difference. setText updates m_reported first, so
 * outside changes stay silent. Height follows a separate path: layout and font changes call
 * updateHeight until a fixed height is set.
 */
#include "ui/PageParts.h"

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace PageParts {

// The content takes all the width up to its maximum and the stretch gets the rest: with a maximum
// of 760, a page 1000 wide leaves 240 empty, and one 500 wide gives the content all 500. The page
// has no parent, so the caller must give it an owner.
Column boundedColumn(int maximumWidth, int margin, int spacing) {
    auto* page = new QWidget;
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(page);
    content->setMaximumWidth(maximumWidth);
    outer->addWidget(content, 1);
    outer->addStretch(0);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(spacing);
    return {page, content, column};
}

}  // namespace PageParts

GrowingTextField::GrowingTextField(int minimumLines, int maximumLines, QWidget* parent)
    : QPlainTextEdit(parent), m_minimumLines(std::max(1, minimumLines)), m_maximumLines(std::max(minimumLines, maximumLines)) {
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet(u"GrowingTextField { background: white; border: 1px solid rgba(41, 33, 51, 0.2); border-radius: 5px; }"_s);
    connect(this, &QPlainTextEdit::textChanged, this, &GrowingTextField::contentChanged);
    // Listening to the layout and not to the text also catches lines that rewrap when the width
    // changes.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &GrowingTextField::updateHeight);
    updateHeight();
}

void GrowingTextField::setText(const QString& text) {
    m_reported = text;
    if (text == toPlainText()) return;
    const int position = textCursor().position();
    m_applying = true;
    setPlainText(text);
    m_applying = false;
    QTextCursor cursor = textCursor();
    // setPlainText moves the caret to the start, so it is put back, limited to the new length: a
    // caret at 10 lands at 4 in a text of four characters.
    cursor.setPosition(std::min<int>(position, int(text.size())));
    setTextCursor(cursor);
}

void GrowingTextField::inputMethodEvent(QInputMethodEvent* event) {
    const bool wasComposing = isComposing();
    // Stored before the base class handles the event, because a commit changes the text in there
    // and contentChanged must already see the composition as closed.
    m_preedit = event->preeditString();
    QPlainTextEdit::inputMethodEvent(event);
    // A composition that ends without a commit may still have replaced a selection.
    if (wasComposing && !isComposing()) reportIfChanged();
}

void GrowingTextField::contentChanged() {
    if (m_applying || isComposing()) return;
    reportIfChanged();
}

void GrowingTextField::reportIfChanged() {
    const QString now = toPlainText();
    if (now == m_reported) return;
    // Updated before the signal, so a slot that calls setText leaves its own text in m_reported
    // and not this older one.
    m_reported = now;
    Q_EMIT edited(now);
}

// Only a height above 0 stops the growing, since updateHeight tests for that.
void GrowingTextField::setFixedEditorHeight(int height) {
    m_fixedHeight = height;
    setFixedHeight(height);
}

void GrowingTextField::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateHeight();
}

void GrowingTextField::updateHeight() {
    if (m_fixedHeight > 0) return;
    // The plain-text layout measures its document in lines.
    const int lines = int(std::ceil(document()->documentLayout()->documentSize().height()));
    const int shown = std::clamp(lines, m_minimumLines, m_maximumLines);
    // With three lines shown, a line spacing of 20, a document margin of 4, a frame of 1 and no
    // contents margins, this gives 60 + 8 + 2 + 4 = 74.
    const int height = shown * fontMetrics().lineSpacing() + int(2 * document()->documentMargin()) + 2 * frameWidth() +
                       contentsMargins().top() + contentsMargins().bottom() + 4;
    // The minimum is checked too, because a field may happen to have the right height without
    // being fixed to it.
    if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}
