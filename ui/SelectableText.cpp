#include "ui/SelectableText.h"

#include "ui/InlineMarkdown.h"

#include <QAbstractTextDocumentLayout>
#include <QResizeEvent>
#include <QTextDocument>
#include <QWheelEvent>

#include <cmath>
#include <memory>

using namespace Qt::Literals::StringLiterals;

SelectableText::SelectableText(QWidget* parent) : QTextBrowser(parent) {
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
    showHtml(u"<p style=\""_s + style + u"\">"_s + InlineMarkdown::escapedText(text) + u"</p>"_s);
}

QString SelectableText::shownText() const { return document()->toPlainText(); }

void SelectableText::showHtml(const QString& html) {
    setHtml(html);
    contentChanged();
}

void SelectableText::contentChanged() {
    m_measuredWidth = -1;
    m_askedWidth = -1;
    contentHeightChanged();
}

int SelectableText::measure() const {
    return int(std::ceil(document()->size().height())) + contentsMargins().top() + contentsMargins().bottom();
}

int SelectableText::heightForWidth(int width) const {
    if (width == m_measuredWidth) return m_measuredHeight;
    if (width == m_askedWidth) return m_askedHeight;
    // Another width than the current one: lay out a copy, not the shown text.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setTextWidth(std::max(1, width - contentsMargins().left() - contentsMargins().right()));
    m_askedWidth = width;
    m_askedHeight = int(std::ceil(copy->size().height())) + contentsMargins().top() + contentsMargins().bottom();
    return m_askedHeight;
}

QSize SelectableText::sizeHint() const {
    const int width = this->width() > 0 ? this->width() : 320;
    return {width, heightForWidth(width)};
}

QSize SelectableText::minimumSizeHint() const { return {40, sizeHint().height()}; }

void SelectableText::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    contentHeightChanged();
}

void SelectableText::wheelEvent(QWheelEvent* event) { event->ignore(); }

void SelectableText::contentHeightChanged() {
    const int width = this->width();
    if (width <= 0) return;
    const int height = measure();
    if (width == m_measuredWidth && height == m_measuredHeight) return;
    m_measuredWidth = width;
    m_measuredHeight = height;
    updateGeometry();
}
