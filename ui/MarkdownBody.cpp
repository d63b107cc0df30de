#include "ui/MarkdownBody.h"

#include "base/TextRules.h"
#include "ui/Fonts.h"
#include "ui/InlineMarkdown.h"

#include <QDesktopServices>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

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
    QList<qsizetype> starts;
    takeLastParagraph(last, paragraphBlocks(last, m_lastIndex, 0, 0, &starts), std::move(starts));
    QString all = m_lastStart > 0 ? html(QStringView(m_text).left(m_lastStart - 2)) : QString();
    for (const QString& block : std::as_const(m_lastBlocks)) all += block;
    showHtml(all);
    m_lastBlock = document()->blockCount() - int(m_lastBlocks.size());
}

void MarkdownBody::takeLastParagraph(const Paragraph& paragraph, QList<QString> blocks, QList<qsizetype> starts) {
    m_lastBlocks = std::move(blocks);
    m_lastBlockStarts = std::move(starts);
    m_lastParagraph = paragraph;
    m_lastPlain = InlineMarkdown::plainLength(paragraph.text);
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
        while (kept + 1 < m_lastBlockStarts.size() && m_lastBlockStarts[kept + 1] <= m_lastPlain) ++kept;
    } else {
        m_lastPlain = InlineMarkdown::plainLength(grown.text);
    }
    QList<qsizetype> starts;
    const qsizetype from = kept < m_lastBlockStarts.size() ? m_lastBlockStarts[kept] : 0;
    QList<QString> blocks = m_lastBlocks.mid(0, kept);
    blocks += paragraphBlocks(grown, m_lastIndex, kept, from, &starts);
    starts = m_lastBlockStarts.mid(0, kept) + starts;
    qsizetype same = kept;
    while (same < blocks.size() && same < m_lastBlocks.size() && blocks[same] == m_lastBlocks[same]) ++same;
    QString added;
    for (qsizetype k = same; k < blocks.size(); ++k) added += blocks[k];
    const bool replacing = same < m_lastBlocks.size();
    if (pieces.size() == 1) {
        m_lastBlocks = std::move(blocks);
        m_lastBlockStarts = std::move(starts);
        m_lastParagraph = grown;
    } else {
        for (qsizetype i = 1; i < pieces.size(); ++i) {
            blocks = paragraphBlocks(pieces[i], m_lastIndex + i, 0, 0, &starts);
            for (const QString& block : std::as_const(blocks)) added += block;
        }
        takeLastParagraph(pieces.last(), std::move(blocks), std::move(starts));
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

void MarkdownBody::appendBlocks(const QString& html, bool intoFirstBlock) {
    // Laid out by the same HTML reader as a whole render, then copied block
    // by block with their formats: the copy looks the same as the whole.
    QTextDocument made;
    made.setDefaultFont(document()->defaultFont());
    made.setHtml(html);
    QTextDocument* doc = document();
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    bool first = true;
    for (QTextBlock b = made.begin(); b.isValid(); b = b.next()) {
        if (first && intoFirstBlock) {
            cursor.setBlockFormat(b.blockFormat());
            cursor.setBlockCharFormat(b.charFormat());
        } else {
            cursor.insertBlock(b.blockFormat(), b.charFormat());
        }
        first = false;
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
        if (piece.startsWith(u'#'))
            result.append({headingMarker.replaceFirst(piece, u""), true});
        else
            result.append({piece.toString(), false});
        if (split < 0) break;
        start = split + 2;
    }
    return result;
}

QString MarkdownBody::html(QStringView text, qsizetype firstIndex) {
    QString out;
    const QList<Paragraph> pieces = paragraphs(text);
    for (qsizetype i = 0; i < pieces.size(); ++i)
        for (const QString& block : paragraphBlocks(pieces[i], firstIndex + i)) out += block;
    return out;
}

QList<QString> MarkdownBody::paragraphBlocks(const Paragraph& piece, qsizetype index, qsizetype firstPart, qsizetype from,
                                             QList<qsizetype>* starts) {
    QString style = u"white-space:pre-wrap; margin-left:0px; margin-right:0px; margin-bottom:0px; "_s;
    int top = index == 0 ? 0 : paragraphSpacing;
    if (piece.heading) {
        top += headingExtraSpace;
        style += u"font-size:15px; font-weight:600; "_s;
    } else {
        style += u"font-size:14px; line-height:%1px; -qt-line-height-type:line-distance; "_s.arg(lineSpacing);
    }
    QList<QString> blocks = InlineMarkdown::toHtmlParts(piece.text, partLength, from, starts);
    for (qsizetype k = 0; k < blocks.size(); ++k) {
        // The paragraph's spacing stands above its first block only.
        QString blockStyle = style + u"margin-top:%1px;"_s.arg(firstPart + k == 0 ? top : 0);
        // Qt's reader drops empty paragraphs unless they say they are empty.
        if (piece.text.isEmpty()) blockStyle += u" -qt-paragraph-type:empty;"_s;
        blocks[k] = u"<p style=\""_s + blockStyle + u"\">"_s + blocks[k] + u"</p>"_s;
    }
    return blocks;
}

void MarkdownBody::setLinkOpener(std::function<void(const QUrl&)> opener) { m_opener = std::move(opener); }

void MarkdownBody::openLink(const QUrl& url) {
    // The block's HTML only links openable addresses; check again anyway.
    if (InlineMarkdown::isOpenableLink(url) && m_opener) m_opener(url);
}
