#pragma once

// Building blocks of the window's pages and panels (their labels, symbols and
// lines are ViewKit's): the bounded content column, and the growing
// plain-text field that reports only committed edits (never an input
// method's pre-edit text).

#include <QPlainTextEdit>
#include <QString>

class QInputMethodEvent;
class QVBoxLayout;
class QWidget;

namespace PageParts {

// A page whose content column keeps to a maximum width at the page's leading
// edge (the rest of a wider page stays empty).
struct Column {
    QWidget* page;
    QWidget* content;
    QVBoxLayout* layout;  // the content's, with the given margins and spacing
};
Column boundedColumn(int maximumWidth, int margin, int spacing);

}  // namespace PageParts

// A plain-text field that grows with its text between a minimum and a maximum
// number of lines and then scrolls. `edited` carries the whole text after a
// user edit, but never while an input-method composition is open: the
// committed text arrives once, when the composition ends. setText from
// outside applies only a different text, keeps the caret where it can, and
// emits nothing.
class GrowingTextField : public QPlainTextEdit {
    Q_OBJECT

public:
    GrowingTextField(int minimumLines, int maximumLines, QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text);
    bool isComposing() const { return !m_preedit.isEmpty(); }
    // Stops the growing: the field keeps this height and scrolls.
    void setFixedEditorHeight(int height);

Q_SIGNALS:
    void edited(const QString& text);

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void contentChanged();
    void reportIfChanged();
    void updateHeight();

    int m_minimumLines;
    int m_maximumLines;
    QString m_preedit;
    // The text last reported or applied: an edit is reported once.
    QString m_reported;
    bool m_applying = false;
    int m_fixedHeight = 0;
};
