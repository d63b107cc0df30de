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
QList<QString> toHtmlParts(QStringView paragraph, qsizetype partLength);

// A link target is kept only for the web and for mail; anything else (scripts,
// local files, relative paths) is shown as the link's text.
bool isOpenableLink(const QUrl& url);

// Plain text as HTML: escaped, line breaks kept.
QString escapedText(QStringView text);

}  // namespace InlineMarkdown
