#pragma once

// Inline Markdown of one paragraph as rich-text HTML for Qt's text widgets.
// Only inline syntax is read (emphasis, strong emphasis, strikethrough, code
// spans, links, autolinks, backslash escapes); white space and line breaks
// stay as typed and block syntax (headings, lists, quotes) stays literal.
// Every character of the source reaches the result escaped: the only markup
// in the HTML is what the converter itself writes.

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

namespace InlineMarkdown {

// The HTML of the paragraph's content (no enclosing block element).
QString toHtml(QStringView paragraph);
// One block of a paragraph drawn as several: its HTML, where it starts (in
// characters of the paragraph's text, Markdown syntax not counted), and
// whether it goes on the line of the block before (a cut where the text
// has no line break) rather than taking the place of a line break.
struct Block {
    QString html;
    qsizetype start = 0;
    bool continuesLine = false;
};
// The same in blocks that start at `cuts` (ascending, counted as the starts
// are), for a paragraph too long to lay out again at every change: each
// block reads alone, with the elements open at a cut closed and opened
// again. A cut just after a line break takes its place. No cuts give one
// block, the HTML of toHtml.
//
// A paragraph that grows need not be read again from its start: from a
// block that starts at `from` with no Markdown before it (within
// plainLength), the blocks are those of the whole paragraph from that one on.
QList<Block> toHtmlBlocks(QStringView paragraph, const QList<qsizetype>& cuts, qsizetype from = 0);
// How long the text runs from its start with nothing inline Markdown reads.
qsizetype plainLength(QStringView text);

// A link target is kept only for the web and for mail; anything else (scripts,
// local files, relative paths) is shown as the link's text.
bool isOpenableLink(const QUrl& url);

// Plain text as HTML: escaped, line breaks kept.
QString escapedText(QStringView text);

}  // namespace InlineMarkdown
