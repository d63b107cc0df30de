#include "ui/MarkdownBody.h"

#include "base/TextRules.h"
#include "ui/Fonts.h"
#include "ui/InlineMarkdown.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int paragraphSpacing = 13;
constexpr int headingExtraSpace = 6;
constexpr int lineSpacing = 6;

}  // namespace

MarkdownBody::MarkdownBody(QWidget* parent) : SelectableText(parent) {
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setFont(Fonts::system(14));
    m_opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    connect(this, &QTextBrowser::anchorClicked, this, &MarkdownBody::openLink);
}

MarkdownBody::MarkdownBody(const QString& text, QWidget* parent) : MarkdownBody(parent) { setText(text); }

void MarkdownBody::setText(const QString& text) {
    if (m_rendered && text == m_text) return;
    const bool grows = m_rendered && text.startsWith(m_text);
    m_text = text;
    m_rendered = true;
    if (grows)
        renderFromLastParagraph();
    else
        renderWhole();
}

namespace {

// Where the last paragraph of `text` starts, scanning from `from` (the start
// of a paragraph) as `paragraphs` splits; `count` gains the paragraphs passed.
qsizetype lastParagraphStart(QStringView text, qsizetype from, qsizetype& count) {
    for (;;) {
        const qsizetype split = text.indexOf(u"\n\n", from);
        if (split < 0) return from;
        from = split + 2;
        ++count;
    }
}

}  // namespace

void MarkdownBody::renderWhole() {
    m_lastIndex = 0;
    m_lastStart = lastParagraphStart(m_text, 0, m_lastIndex);
    const Paragraph last = paragraphs(QStringView(m_text).mid(m_lastStart)).first();
    takeLastParagraph(last, paragraphBlocks(last, m_lastIndex));
    m_wrapCuts = false;
    QString all = m_lastStart > 0 ? html(QStringView(m_text).left(m_lastStart - 2)) : QString();
    for (const InlineMarkdown::Block& block : std::as_const(m_lastBlocks)) all += block.html;
    showHtml(all);
    m_lastBlock = document()->blockCount() - int(m_lastBlocks.size());
}

void MarkdownBody::takeLastParagraph(const Paragraph& paragraph, QList<InlineMarkdown::Block> blocks) {
    m_lastBlocks = std::move(blocks);
    m_lastParagraph = paragraph;
    m_lastPlain = InlineMarkdown::plainLength(paragraph.text);
    m_cuts.clear();
}

void MarkdownBody::cutAtLastLine() {
    QTextDocument* doc = document();
    const qreal width = doc->textWidth();
    const QTextBlock last = doc->lastBlock();
    if (width <= 0 || (m_wrapCuts && width != m_cutWidth) || last.length() - 1 <= partLength) return;
    // Laid out at the width the text is shown at.
    doc->documentLayout()->blockBoundingRect(last);
    const QTextLayout* layout = last.layout();
    if (!layout || layout->lineCount() < 2) return;
    // The lines before it are complete: what follows cannot move their
    // ends, and the new block starts its first line where the last one
    // started.
    const int lineStart = layout->lineAt(layout->lineCount() - 1).textStart();
    if (lineStart < partLength) return;
    m_cuts.append(m_lastBlocks.last().start + lineStart);
    m_cutWidth = width;
    m_wrapCuts = true;
}

void MarkdownBody::resizeEvent(QResizeEvent* event) {
    SelectableText::resizeEvent(event);
    // Lines wrap elsewhere at this width: the cuts would show.
    if (m_wrapCuts && document()->textWidth() != m_cutWidth) renderWhole();
}

void MarkdownBody::renderFromLastParagraph() {
    qsizetype index = m_lastIndex;
    const qsizetype start = lastParagraphStart(m_text, m_lastStart, index);
    // The paragraph drawn last as it now reads, then those after it.
    const QList<Paragraph> pieces = paragraphs(QStringView(m_text).mid(m_lastStart));
    const Paragraph& grown = pieces.first();
    // Its blocks up to the last that starts with no Markdown before it read
    // as before whatever follows: it is read again from that one on.
    qsizetype kept = 0;
    if (grown.heading == m_lastParagraph.heading && grown.text.startsWith(m_lastParagraph.text)) {
        if (m_lastPlain == m_lastParagraph.text.size())
            m_lastPlain += InlineMarkdown::plainLength(QStringView(grown.text).mid(m_lastPlain));
        while (kept + 1 < m_lastBlocks.size() && m_lastBlocks[kept + 1].start <= m_lastPlain) ++kept;
        cutAtLastLine();
    } else {
        m_lastPlain = InlineMarkdown::plainLength(grown.text);
        m_cuts.clear();
    }
    const qsizetype from = kept < m_lastBlocks.size() ? m_lastBlocks[kept].start : 0;
    QList<InlineMarkdown::Block> blocks = m_lastBlocks.mid(0, kept);
    blocks += paragraphBlocks(grown, m_lastIndex, kept, from, m_cuts);
    qsizetype same = kept;
    while (same < blocks.size() && same < m_lastBlocks.size() && blocks[same].html == m_lastBlocks[same].html &&
           blocks[same].continuesLine == m_lastBlocks[same].continuesLine)
        ++same;
    QList<InlineMarkdown::Block> added = blocks.mid(same);
    const bool replacing = same < m_lastBlocks.size();
    if (pieces.size() == 1) {
        m_lastBlocks = std::move(blocks);
        m_lastParagraph = grown;
    } else {
        for (qsizetype i = 1; i < pieces.size(); ++i) {
            blocks = paragraphBlocks(pieces[i], m_lastIndex + i);
            added += blocks;
        }
        takeLastParagraph(pieces.last(), std::move(blocks));
    }
    m_lastStart = start;
    m_lastIndex = index;
    if (added.isEmpty() && !replacing) return;

    QTextDocument* doc = document();
    // One edit: the document lays out what changed once, at the end, not
    // after every block and fragment copied in.
    QTextCursor edit(doc);
    edit.beginEditBlock();
    if (replacing) {
        // Empties the blocks from the first that reads otherwise down to
        // that one, which takes the new text: the blocks before it are not
        // touched.
        QTextCursor cursor(doc);
        cursor.setPosition(doc->findBlockByNumber(m_lastBlock + int(same)).position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    appendBlocks(added, replacing);
    edit.endEditBlock();
    m_lastBlock = doc->blockCount() - int(m_lastBlocks.size());
    contentChanged();
}

void MarkdownBody::appendBlocks(const QList<InlineMarkdown::Block>& blocks, bool intoFirstBlock) {
    // Laid out by the same HTML reader as a whole render, then copied block
    // by block with their formats: the copy looks the same as the whole.
    QString html;
    for (const InlineMarkdown::Block& block : blocks) html += block.html;
    QTextDocument made;
    made.setDefaultFont(document()->defaultFont());
    made.setHtml(html);
    QTextDocument* doc = document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    qsizetype k = 0;
    for (QTextBlock b = made.begin(); b.isValid(); b = b.next(), ++k) {
        QTextBlockFormat format = b.blockFormat();
        if (k < blocks.size() && blocks[k].continuesLine) format.setProperty(SelectableText::continuesLine, true);
        if (k == 0 && intoFirstBlock) {
            cursor.setBlockFormat(format);
            cursor.setBlockCharFormat(b.charFormat());
        } else {
            cursor.insertBlock(format, b.charFormat());
        }
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.isValid()) cursor.insertText(fragment.text(), fragment.charFormat());
        }
    }
}

QList<MarkdownBody::Paragraph> MarkdownBody::paragraphs(QStringView text) {
    // ICU's \s as the pattern is written: the hashes, then any white space,
    // line breaks included.
    thread_local const text::Regex headingMarker(u"^#{1,6}\\s*");
    QList<Paragraph> result;
    qsizetype start = 0;
    for (;;) {
        const qsizetype split = text.indexOf(u"\n\n", start);
        const QStringView piece = text.mid(start, split < 0 ? text.size() - start : split - start);
        Paragraph paragraph =
            piece.startsWith(u'#') ? Paragraph{headingMarker.replaceFirst(piece, u""), true} : Paragraph{piece.toString(), false};
        // One character for each line break, as it is shown: the blocks
        // are cut by the characters shown.
        if (paragraph.text.contains(u'\r')) paragraph.text.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
        result.append(std::move(paragraph));
        if (split < 0) break;
        start = split + 2;
    }
    return result;
}

QString MarkdownBody::html(QStringView text, qsizetype firstIndex) {
    QString out;
    const QList<Paragraph> pieces = paragraphs(text);
    for (qsizetype i = 0; i < pieces.size(); ++i)
        for (const InlineMarkdown::Block& block : paragraphBlocks(pieces[i], firstIndex + i)) out += block.html;
    return out;
}

QList<InlineMarkdown::Block> MarkdownBody::paragraphBlocks(const Paragraph& piece, qsizetype index, qsizetype firstBlock,
                                                           qsizetype from, const QList<qsizetype>& cuts) {
    QString style = u"white-space:pre-wrap; margin-left:0px; margin-right:0px; margin-bottom:0px; "_s;
    int top = index == 0 ? 0 : paragraphSpacing;
    if (piece.heading) {
        top += headingExtraSpace;
        style += u"font-size:15px; font-weight:600; "_s;
    } else {
        style += u"font-size:14px; line-height:%1px; -qt-line-height-type:line-distance; "_s.arg(lineSpacing);
    }
    QList<InlineMarkdown::Block> blocks = InlineMarkdown::toHtmlBlocks(piece.text, cuts, from);
    for (qsizetype k = 0; k < blocks.size(); ++k) {
        // The paragraph's spacing stands above its first block only.
        QString blockStyle = style + u"margin-top:%1px;"_s.arg(firstBlock + k == 0 ? top : 0);
        // Qt's reader drops empty paragraphs unless they say they are empty.
        if (piece.text.isEmpty()) blockStyle += u" -qt-paragraph-type:empty;"_s;
        blocks[k].html = u"<p style=\""_s + blockStyle + u"\">"_s + blocks[k].html + u"</p>"_s;
    }
    return blocks;
}

void MarkdownBody::setLinkOpener(std::function<void(const QUrl&)> opener) { m_opener = std::move(opener); }

void MarkdownBody::openLink(const QUrl& url) {
    // The block's HTML only links openable addresses; check again anyway.
    if (InlineMarkdown::isOpenableLink(url) && m_opener) m_opener(url);
}
