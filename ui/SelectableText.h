#pragma once

// A read-only, selectable block of rich text that is exactly as tall as its
// text at the width it is given, draws no background and leaves scrolling to
// the list around it. Long words and addresses wrap anywhere, so no text can
// force its column wider. A text drawn in blocks may go on a line of the
// block before (see continuesLine): what is shown, copied and read aloud has
// no line end there.

#include <QTextBrowser>
#include <QTextFormat>

class SelectableText : public QTextBrowser {
    Q_OBJECT

public:
    // A block format property: the block goes on with the line of the one
    // before, which ends where the lines wrap anyway; the end between them
    // is no character of the text.
    static constexpr int continuesLine = QTextFormat::UserProperty + 1;

    explicit SelectableText(QWidget* parent = nullptr);

    // Plain text in one paragraph at the given pixel size and extra line
    // spacing; nothing in it is read as markup.
    void setPlainParagraph(const QString& text, int pixelSize, int lineSpacing);
    // What the block shows, as plain text (paragraphs joined by "\n").
    QString shownText() const;
    // Where a document position falls in the shown text, and back.
    int shownOffset(int position) const;
    int documentPosition(int offset) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    // Replaces the content with HTML that the caller has built and escaped.
    void showHtml(const QString& html);
    // After the caller changed the document in place.
    void contentChanged();
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    QMimeData* createMimeDataFromSelection() const override;

private:
    int measure() const;
    void contentHeightChanged();

    // The height at the current width, and at the last other width asked for.
    mutable int m_measuredWidth = -1;
    mutable int m_measuredHeight = 0;
    mutable int m_askedWidth = -1;
    mutable int m_askedHeight = 0;
};
