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
// The same in parts of about `partLength` shown characters each, for a
// paragraph too long to lay out again at every change: each part reads
// alone, with the elements open at a cut closed and opened again. A part
// ends at a line break (which the cut replaces), else after a space or
// punctuation mark, else at the next character once a quarter more has
// passed. Shorter paragraphs give one part, the HTML of toHtml.
//
// A paragraph that grows need not be read again from its start: from a part
// that starts at `from` with no Markdown before it (within plainLength), the
// parts are those of the whole paragraph from that one on. `starts` gets
// where each part starts, exact while no Markdown comes before it.
QList<QString> toHtmlParts(QStringView paragraph, qsizetype partLength, qsizetype from = 0, QList<qsizetype>* starts = nullptr);
// How long the text runs from its start with nothing inline Markdown reads.
qsizetype plainLength(QStringView text);

// A link target is kept only for the web and for mail; anything else (scripts,
// local files, relative paths) is shown as the link's text.
bool isOpenableLink(const QUrl& url);

// Plain text as HTML: escaped, line breaks kept.
QString escapedText(QStringView text);

}  // namespace InlineMarkdown
