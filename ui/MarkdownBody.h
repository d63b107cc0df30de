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

    // A paragraph longer than this many shown characters is drawn as blocks
    // of about as many, one under the other without spacing (see
    // InlineMarkdown::toHtmlParts): a paragraph that grows is laid out again
    // from its last block only, not whole at every change.
    static constexpr qsizetype partLength = 2000;

    const QString& text() const { return m_text; }
    // Re-renders in place; the same text again does nothing. A text that
    // extends the one shown (a growing answer) redraws only from its last
    // paragraph on: the paragraphs before it are complete and stay as drawn,
    // and so do the blocks of the last one that read as before.
    void setText(const QString& text);

    // The paragraphs of a text: split at every "\n\n" (empty pieces
    // included); a piece starting with "#" loses up to six hashes and the
    // white space after them and becomes a heading.
    static QList<Paragraph> paragraphs(QStringView text);
    // The whole block as the HTML this widget shows. With `firstIndex`, the
    // paragraphs are those from that place on in a longer text.
    static QString html(QStringView text, qsizetype firstIndex = 0);

    // Where activated links go; the default opens them in the desktop's
    // browser or mail program. Only http, https and mailto ever reach it.
    void setLinkOpener(std::function<void(const QUrl&)> opener);

private:
    // The HTML of a paragraph's blocks, one each, for the paragraph at
    // `index` in its text; from its block `firstPart` on, which starts at
    // `from` in its text (see InlineMarkdown::toHtmlParts), and `starts` gets
    // where each block starts.
    static QList<QString> paragraphBlocks(const Paragraph& paragraph, qsizetype index, qsizetype firstPart = 0,
                                          qsizetype from = 0, QList<qsizetype>* starts = nullptr);
    // The last paragraph as it now reads, drawn into blocks that follow
    // those of it still drawn as before.
    void takeLastParagraph(const Paragraph& paragraph, QList<QString> blocks, QList<qsizetype> starts);

    void openLink(const QUrl& url);
    void renderWhole();
    void renderFromLastParagraph();
    // Appends the blocks of the HTML, the first into the document's empty
    // last block when asked.
    void appendBlocks(const QString& html, bool intoFirstBlock);

    QString m_text;
    bool m_rendered = false;
    // The last paragraph of m_text: where it starts in the text, its place
    // among the paragraphs, its first block in the document, the HTML of
    // each of its blocks as drawn and where each starts in its text, the
    // paragraph itself, and how far it runs with no Markdown in it.
    qsizetype m_lastStart = 0;
    qsizetype m_lastIndex = 0;
    int m_lastBlock = 0;
    QList<QString> m_lastBlocks;
    QList<qsizetype> m_lastBlockStarts;
    Paragraph m_lastParagraph;
    qsizetype m_lastPlain = 0;
    std::function<void(const QUrl&)> m_opener;
};
