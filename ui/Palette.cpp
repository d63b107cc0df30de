#include "ui/Palette.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

using namespace Qt::Literals::StringLiterals;

namespace Palette {

const QColor& rail() {
    static const QColor c = QColor::fromRgbF(0.19f, 0.13f, 0.25f);
    return c;
}
const QColor& background() {
    static const QColor c = QColor::fromRgbF(0.96f, 0.95f, 0.98f);
    return c;
}
const QColor& accent() {
    static const QColor c = QColor::fromRgbF(0.43f, 0.26f, 0.61f);
    return c;
}
const QColor& ink() {
    static const QColor c = QColor::fromRgbF(0.16f, 0.13f, 0.20f);
    return c;
}
const QColor& quiet() {
    static const QColor c = QColor::fromRgbF(0.43f, 0.39f, 0.48f);
    return c;
}
const QColor& success() {
    static const QColor c = QColor::fromRgbF(0.17f, 0.40f, 0.31f);
    return c;
}

QColor withOpacity(const QColor& color, qreal opacity) {
    QColor c = color;
    c.setAlphaF(float(qBound(0.0, opacity, 1.0)));
    return c;
}

QPalette lightPalette() {
    const QColor white(255, 255, 255);
    const QColor button(0xfb, 0xfa, 0xfd);
    QPalette p(button, background());
    p.setColor(QPalette::Window, background());
    p.setColor(QPalette::WindowText, ink());
    p.setColor(QPalette::Base, white);
    p.setColor(QPalette::AlternateBase, background());
    p.setColor(QPalette::Text, ink());
    p.setColor(QPalette::BrightText, white);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, ink());
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::LinkVisited, accent());
    p.setColor(QPalette::ToolTipBase, white);
    p.setColor(QPalette::ToolTipText, ink());
    p.setColor(QPalette::PlaceholderText, quiet());
    // An inactive window keeps its selection readable in the accent colour.
    p.setColor(QPalette::Inactive, QPalette::Highlight, withOpacity(accent(), 0.35));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, ink());
    const QColor disabledText = withOpacity(quiet(), 0.6);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(quiet(), 0.35));
    return p;
}

void applyToApplication(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(u"Fusion"_s)) app.setStyle(fusion);
    app.setPalette(lightPalette());
}

}  // namespace Palette
