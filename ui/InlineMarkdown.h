#pragma once

// Inline Markdown of one paragraph as rich-text HTML for Qt's text widgets.
// Only inline syntax is read (emphasis, strong emphasis, strikethrough, code
// spans, links, autolinks, backslash escapes); white space and line breaks
// stay as typed and block syntax (headings, lists, quotes) stays literal.
// Every character of the source reaches the result escaped: the only markup
// in the HTML is what the converter itself writes.

#include <QString>
#include <QStringView>
#include <QUrl>

namespace InlineMarkdown {

// The HTML of the paragraph's content (no enclosing block element).
QString toHtml(QStringView paragraph);

// A link target is kept only for the web and for mail; anything else (scripts,
// local files, relative paths) is shown as the link's text.
bool isOpenableLink(const QUrl& url);

// Plain text as HTML: escaped, line breaks kept.
QString escapedText(QStringView text);

}  // namespace InlineMarkdown
