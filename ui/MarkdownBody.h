#pragma once

// The read-only Markdown block of answers, knowledge articles and the about
// page: paragraphs split at blank lines, a paragraph starting with "#" drawn
// as a heading, inline Markdown inside each paragraph, text selectable.

#include "ui/InlineMarkdown.h"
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

    // A growing paragraph whose last block holds more than this many
    // characters is cut into a new block where its last line starts, so
    // that the paragraph is laid out again from its last block only, not
    // whole at every change. The cut is at a line wrap of the current width
    // and the block continues the line of the one before (see
    // SelectableText::continuesLine): nothing of it shows, nor is copied.
    // At another width the text is drawn whole again.
    static constexpr qsizetype partLength = 2000;

    const QString& text() const { return m_text; }
    // Re-renders in place; the same text again does nothing. A text that
    // extends the one shown (a growing answer) redraws only from its last
    // paragraph on: the paragraphs before it are complete and stay as drawn,
    // and so do the blocks of the last one that read as before.
    void setText(const QString& text);

    // The paragraphs of a text: split at every "\n\n" (empty pieces
    // included); a piece starting with "#" loses up to six hashes and the
    // white space after them and becomes a heading. Line ends inside a
    // paragraph read as "\n" (they are shown as one line break each).
    static QList<Paragraph> paragraphs(QStringView text);
    // The whole block as the HTML this widget shows. With `firstIndex`, the
    // paragraphs are those from that place on in a longer text.
    static QString html(QStringView text, qsizetype firstIndex = 0);

    // Where activated links go; the default opens them in the desktop's
    // browser or mail program. Only http, https and mailto ever reach it.
    void setLinkOpener(std::function<void(const QUrl&)> opener);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The blocks of the paragraph at `index` in its text: from its block
    // `firstBlock` on, which starts at `from` in its text (see
    // InlineMarkdown::toHtmlBlocks), cut at `cuts`.
    static QList<InlineMarkdown::Block> paragraphBlocks(const Paragraph& paragraph, qsizetype index, qsizetype firstBlock = 0,
                                                        qsizetype from = 0, const QList<qsizetype>& cuts = {});
    // The last paragraph as it now reads, drawn into blocks that follow
    // those of it still drawn as before.
    void takeLastParagraph(const Paragraph& paragraph, QList<InlineMarkdown::Block> blocks);
    // Cuts the last block where its last line starts, when it has grown long.
    void cutAtLastLine();

    void openLink(const QUrl& url);
    void renderWhole();
    void renderFromLastParagraph();
    // Appends the blocks, the first into the document's empty last block
    // when asked.
    void appendBlocks(const QList<InlineMarkdown::Block>& blocks, bool intoFirstBlock);

    QString m_text;
    bool m_rendered = false;
    // The last paragraph of m_text: where it starts in the text, its place
    // among the paragraphs, its first block in the document, its blocks as
    // drawn, the paragraph itself, how far it runs with no Markdown in it,
    // and where it is cut into blocks.
    qsizetype m_lastStart = 0;
    qsizetype m_lastIndex = 0;
    int m_lastBlock = 0;
    QList<InlineMarkdown::Block> m_lastBlocks;
    Paragraph m_lastParagraph;
    qsizetype m_lastPlain = 0;
    QList<qsizetype> m_cuts;
    // The document holds blocks cut at the line wraps of this text width.
    bool m_wrapCuts = false;
    qreal m_cutWidth = -1;
    std::function<void(const QUrl&)> m_opener;
};
