#pragma once

// The read-only Markdown block of answers, knowledge articles and the about
// page: paragraphs split at blank lines, a paragraph starting with "#" drawn
// as a heading, inline Markdown inside each paragraph, text selectable.

#include "ui/SelectableText.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <functional>

class MarkdownBody : public SelectableText {
    Q_OBJECT

public:
    struct Paragraph {
        QString text;  // for a heading: without its leading hashes
        bool heading = false;
    };

    explicit MarkdownBody(QWidget* parent = nullptr);
    explicit MarkdownBody(const QString& text, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    // Re-renders in place; the same text again does nothing.
    void setText(const QString& text);

    // The paragraphs of a text: split at every "\n\n" (empty pieces
    // included); a piece starting with "#" loses up to six hashes and the
    // white space after them and becomes a heading.
    static QList<Paragraph> paragraphs(QStringView text);
    // One paragraph's inline Markdown as HTML (escaped; see InlineMarkdown).
    static QString inlineHtml(QStringView paragraph);
    // The whole block as the HTML this widget shows.
    static QString html(QStringView text);

    // Where activated links go; the default opens them in the desktop's
    // browser or mail program. Only http, https and mailto ever reach it.
    void setLinkOpener(std::function<void(const QUrl&)> opener);

private:
    void openLink(const QUrl& url);

    QString m_text;
    bool m_rendered = false;
    std::function<void(const QUrl&)> m_opener;
};
