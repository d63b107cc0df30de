#include "ui/MarkdownBody.h"

#include "records/TextRules.h"
#include "ui/Fonts.h"
#include "ui/InlineMarkdown.h"

#include <QDesktopServices>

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
    m_text = text;
    m_rendered = true;
    showHtml(html(text));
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

QString MarkdownBody::inlineHtml(QStringView paragraph) { return InlineMarkdown::toHtml(paragraph); }

QString MarkdownBody::html(QStringView text) {
    QString out;
    const QList<Paragraph> pieces = paragraphs(text);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const Paragraph& piece = pieces[i];
        int top = i == 0 ? 0 : paragraphSpacing;
        QString style = u"white-space:pre-wrap; margin-left:0px; margin-right:0px; margin-bottom:0px; "_s;
        if (piece.heading) {
            top += headingExtraSpace;
            style += u"font-size:15px; font-weight:600; "_s;
        } else {
            style += u"font-size:14px; line-height:%1px; -qt-line-height-type:line-distance; "_s.arg(lineSpacing);
        }
        style += u"margin-top:%1px;"_s.arg(top);
        // Qt's reader drops empty paragraphs unless they say they are empty.
        if (piece.text.isEmpty()) style += u" -qt-paragraph-type:empty;"_s;
        out += u"<p style=\""_s + style + u"\">"_s + inlineHtml(piece.text) + u"</p>"_s;
    }
    return out;
}

void MarkdownBody::setLinkOpener(std::function<void(const QUrl&)> opener) { m_opener = std::move(opener); }

void MarkdownBody::openLink(const QUrl& url) {
    // The block's HTML only links openable addresses; check again anyway.
    if (InlineMarkdown::isOpenableLink(url) && m_opener) m_opener(url);
}
