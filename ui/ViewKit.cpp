#include "ui/ViewKit.h"

#include "ui/Fonts.h"
#include "ui/Symbols.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace ViewKit {

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(Fonts::system(pixelSize, weight));
    return l;
}

QLabel* selectableLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    QLabel* l = label(text, pixelSize, weight, parent);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return l;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, color);
        p.setColor(group, QPalette::Text, color);
        p.setColor(group, QPalette::ButtonText, color);
    }
    widget->setPalette(p);
}

QIcon symbol(QStringView name, const QColor& color) { return Symbols::icon(name, color); }

void setSymbol(QAbstractButton* button, const QString& name, const QColor& color) {
    button->setIcon(symbol(name, color));
    button->setProperty("symbol", name);
}

QToolButton* iconButton(const QString& symbolName, const QColor& color, const QString& toolTip, const QString& accessibleName,
                        QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    setSymbol(b, symbolName, color);
    b->setIconSize(QSize(16, 16));
    b->setToolTip(toolTip);
    b->setAccessibleName(accessibleName);
    return b;
}

QPushButton* plainButton(const QString& text, const QString& symbolName, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    if (!symbolName.isEmpty()) b->setProperty("symbol", symbolName);
    return b;
}

QWidget* divider(const QColor& color, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    p.setColor(QPalette::Window, color);
    line->setPalette(p);
    return line;
}

void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        if (QLayout* l = item->layout()) {
            clear(l);
        }
        delete item;
    }
}

}  // namespace ViewKit
