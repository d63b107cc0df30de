/*
 * Shows read-only rich text at its full height for the width a layout gives it. Two numberings run
 * side by side: document positions, and offsets in the shown text, which leave out the end before
 * a block that continues a line. Copying, accessibility and heights at other widths use a joined
 * clone or translate between the two, so the shown document stays as it is. New content, a resize
 * or a fresh layout leads to contentHeightChanged, which stores the height and notifies the parent
 * layout.
 */
#include "ui/SelectableText.h"

#include "ui/InlineMarkdown.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessibleWidget>
#include <QMimeData>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QWheelEvent>

#include <algorithm>

#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The positions of the blocks that go on the line before them, ascending.
QList<int> continuedAt(const QTextDocument* doc) {
    QList<int> at;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        if (b.blockFormat().boolProperty(SelectableText::continuesLine)) at.append(b.position());
    return at;
}

// The document as one block per line of its text: each block that goes on
// the line before it is joined to that one. Its positions are the offsets
// of the shown text.
std::unique_ptr<QTextDocument> joinedCopy(const QTextDocument* doc) {
    std::unique_ptr<QTextDocument> copy(doc->clone());
    const QList<int> at = continuedAt(copy.get());
    QTextCursor cursor(copy.get());
    // Back to front, since each deletion moves the later positions down by one. At a block's start
    // the previous character is the end of the block before, so deleting it merges the two: "ab"
    // and a continuing "cd" at position 3 become "abcd".
    for (auto it = at.crbegin(); it != at.crend(); ++it) {
        cursor.setPosition(*it);
        cursor.deletePreviousChar();
    }
    return copy;
}

// What assistive technology reads: the shown text, its offsets those of
// shownText, the selection and the caret the widget's.
class SelectableTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit SelectableTextAccessible(SelectableText* text) : QAccessibleWidget(text, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.selectableText = true;
        s.multiLine = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Value ? edit()->shownText() : QAccessibleWidget::text(t);
    }

    void selection(int index, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const QTextCursor cursor = edit()->textCursor();
        if (index != 0 || !cursor.hasSelection()) return;
        *startOffset = edit()->shownOffset(cursor.selectionStart());
        *endOffset = edit()->shownOffset(cursor.selectionEnd());
    }
    int selectionCount() const override { return edit()->textCursor().hasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int index) override {
        if (index != 0) return;
        QTextCursor cursor = edit()->textCursor();
        cursor.clearSelection();
        edit()->setTextCursor(cursor);
    }
    void setSelection(int index, int startOffset, int endOffset) override {
        if (index != 0) return;
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(edit()->documentPosition(startOffset));
        cursor.setPosition(edit()->documentPosition(endOffset), QTextCursor::KeepAnchor);
        edit()->setTextCursor(cursor);
    }
    int cursorPosition() const override { return edit()->shownOffset(edit()->textCursor().position()); }
    void setCursorPosition(int position) override {
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(edit()->documentPosition(position));
        edit()->setTextCursor(cursor);
    }
    QString text(int startOffset, int endOffset) const override {
        // mid takes a length of -1 as the whole rest, so a reversed range is clamped to the empty
        // string.
        return edit()->shownText().mid(startOffset, std::max(0, endOffset - startOffset));
    }
    int characterCount() const override {
        const QTextDocument* doc = edit()->document();
        // Qt counts the document's final block end as a character, though no text stands there.
        // "ab" with a continuing "cd" counts 6; less that end and the joined one it is 4.
        return std::max(0, doc->characterCount() - 1 - int(continuedAt(doc).size()));
    }
    QRect characterRect(int offset) const override {
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(edit()->documentPosition(offset));
        const QRect at = edit()->cursorRect(cursor);
        cursor.movePosition(QTextCursor::NextCharacter);
        const QRect next = edit()->cursorRect(cursor);
        // The width is the distance to the next caret place. At a line's end that place is on
        // another line, and at the text's end the cursor does not move, so the width is then 1
        // pixel.
        const QRect rect(at.topLeft(), QSize(next.top() == at.top() ? std::max(1, next.left() - at.left()) : 1, at.height()));
        return QRect(edit()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = edit()->viewport()->mapFromGlobal(point);
        if (!edit()->viewport()->rect().contains(local)) return -1;
        return edit()->shownOffset(edit()->cursorForPosition(local).position());
    }
    // The list around the text scrolls, not the text itself.
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = std::max(offset, characterCount());
        return QString();
    }

private:
    SelectableText* edit() const { return static_cast<SelectableText*>(widget()); }
};

QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
    if (auto* text = qobject_cast<SelectableText*>(object)) return new SelectableTextAccessible(text);
    return nullptr;
}

}  // namespace

SelectableText::SelectableText(QWidget* parent) : QTextBrowser(parent) {
    // The static's initializer runs once, so the factory is installed with the first block
    // constructed.
    static const bool accessible = (QAccessible::installFactory(accessibleFor), true);
    Q_UNUSED(accessible);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    QPalette p = palette();
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &SelectableText::contentHeightChanged);
}

void SelectableText::setPlainParagraph(const QString& text, int pixelSize, int lineSpacing) {
    QString style = u"white-space:pre-wrap; margin:0px; font-size:%1px;"_s.arg(pixelSize);
    if (lineSpacing > 0) style += u" line-height:%1px; -qt-line-height-type:line-distance;"_s.arg(lineSpacing);
    if (text.isEmpty()) style += u" -qt-paragraph-type:empty;"_s;
    // The text is joined on after the arg calls, so a "%1" in it is left alone.
    showHtml(u"<p style=\""_s + style + u"\">"_s + InlineMarkdown::escapedText(text) + u"</p>"_s);
}

QString SelectableText::shownText() const { return joinedCopy(document())->toPlainText(); }

// Takes off one for each continuing block that starts at or before the position. With "ab" and a
// continuing "cd" at 3, position 4 gives 3, while 2 and 3, on either side of the join, both give
// 2.
int SelectableText::shownOffset(int position) const {
    const QList<int> at = continuedAt(document());
    return position - int(std::upper_bound(at.cbegin(), at.cend(), position) - at.cbegin());
}

// Undoes shownOffset, choosing the start of the later block at a join: with a continuing block at
// 3, offset 2 gives 3 and offset 1 stays 1. The block starts must be ascending, as each test uses
// the position already moved by those before. Offsets out of range land on the first or last caret
// position.
int SelectableText::documentPosition(int offset) const {
    int position = std::max(0, offset);
    // Each block that goes on the line before it adds the end before it.
    for (const int at : continuedAt(document()))
        if (at <= position + 1) ++position;
    return std::min(position, document()->characterCount() - 1);
}

// Offsets in the shown text are positions in the joined copy, so the selection carries over and a
// joined line is pasted without a break.
QMimeData* SelectableText::createMimeDataFromSelection() const {
    const QTextCursor selected = textCursor();
    const std::unique_ptr<QTextDocument> copy = joinedCopy(document());
    QTextCursor cursor(copy.get());
    cursor.setPosition(shownOffset(selected.selectionStart()));
    cursor.setPosition(shownOffset(selected.selectionEnd()), QTextCursor::KeepAnchor);
    const QTextDocumentFragment fragment(cursor);
    auto* data = new QMimeData;
    data->setHtml(fragment.toHtml());
    data->setText(fragment.toPlainText());
    return data;
}

void SelectableText::showHtml(const QString& html) {
    setHtml(html);
    contentChanged();
}

void SelectableText::contentChanged() {
    // -1 matches no real width, so both stored heights are dropped, and a widget with a width
    // notifies its layout even when the new text is just as tall.
    m_measuredWidth = -1;
    m_askedWidth = -1;
    contentHeightChanged();
}

int SelectableText::measure() const {
    // Rounded up, as a height of 40.2 cut to 40 would clip the last line.
    return int(std::ceil(document()->size().height())) + contentsMargins().top() + contentsMargins().bottom();
}

int SelectableText::heightForWidth(int width) const {
    if (width == m_measuredWidth) return m_measuredHeight;
    if (width == m_askedWidth) return m_askedHeight;
    // Another width than the current one: lay out a copy, not the shown text.
    const std::unique_ptr<QTextDocument> copy = joinedCopy(document());
    // Joined, because the line ends kept in the shown document suit only its present width. The
    // floor of 1 matters since Qt takes a text width of -1 as no limit and would not wrap.
    copy->setTextWidth(std::max(1, width - contentsMargins().left() - contentsMargins().right()));
    m_askedWidth = width;
    m_askedHeight = int(std::ceil(copy->size().height())) + contentsMargins().top() + contentsMargins().bottom();
    return m_askedHeight;
}

QSize SelectableText::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 320;
    return {width, heightForWidth(width)};
}

// The full height is also the minimum, so a layout that respects it cannot squeeze lines out of
// sight.
QSize SelectableText::minimumSizeHint() const { return {40, sizeHint().height()}; }

void SelectableText::resizeEvent(QResizeEvent* event) {
    // The base class first lays the text out at the new width; measured earlier, the height would
    // be the old one.
    QTextBrowser::resizeEvent(event);
    contentHeightChanged();
}

void SelectableText::wheelEvent(QWheelEvent* event) { event->ignore(); }

void SelectableText::contentHeightChanged() {
    const int width = this->width();
    if (width <= 0) return;
    const int height = measure();
    // Ends the round of resize, layout and updateGeometry, which could otherwise keep setting
    // itself off.
    if (width == m_measuredWidth && height == m_measuredHeight) return;
    m_measuredWidth = width;
    m_measuredHeight = height;
    updateGeometry();
}
