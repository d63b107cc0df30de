#pragma once

// The error or notice line above or below the page: a symbol, the selectable
// message and a close button.

#include <QString>
#include <QWidget>

class QLabel;
class QToolButton;

class Banner : public QWidget {
    Q_OBJECT

public:
    Banner(const QString& text, bool isError, QWidget* parent = nullptr);

    bool isError() const { return m_isError; }
    QString text() const;
    void setText(const QString& text);

    // The foreground colour of an error banner.
    static QColor errorColor();

Q_SIGNALS:
    // The close button; whoever owns the message clears it.
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_isError;
    QLabel* m_text = nullptr;
    QToolButton* m_close = nullptr;
};
