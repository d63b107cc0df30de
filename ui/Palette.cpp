#include "ui/Palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>

#include <optional>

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

namespace {

// A style's icon, read from its files only once it is drawn.
class DeferredStyleIcon final : public QIconEngine {
public:
    DeferredStyleIcon(QStyle* style, QStyle::StandardPixmap which) : m_style(style), m_which(which) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override { return icon().pixmap(size, mode, state); }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return icon().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override { return icon().availableSizes(mode, state); }
    bool isNull() override { return icon().isNull(); }
    QIconEngine* clone() const override { return new DeferredStyleIcon(m_style, m_which); }
    QString key() const override { return u"TandrilDeferredStyleIcon"_s; }

private:
    QIcon& icon() {
        if (!m_icon) m_icon = m_style ? m_style->standardIcon(m_which) : QIcon();
        return *m_icon;
    }

    QPointer<QStyle> m_style;
    QStyle::StandardPixmap m_which;
    std::optional<QIcon> m_icon;
};

// Fusion, but for the toolbar-extension arrows: the menu bar makes its
// extension button at start, and reading the arrow's image there loaded
// every image-format plugin the system has. The button shows only when the
// menus do not fit, so the arrow is read when it is drawn.
class WindowStyle final : public QProxyStyle {
public:
    explicit WindowStyle(QStyle* fusion) : QProxyStyle(fusion) {}

    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
        if (which == SP_ToolBarHorizontalExtensionButton || which == SP_ToolBarVerticalExtensionButton)
            return QIcon(new DeferredStyleIcon(baseStyle(), which));
        return QProxyStyle::standardIcon(which, option, widget);
    }

    // Buttons take the keyboard focus by Tab alone: a click on one leaves the
    // focus where the user types, so a key typed next never presses it.
    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        if (qobject_cast<QAbstractButton*>(widget) && widget->focusPolicy() == Qt::StrongFocus)
            widget->setFocusPolicy(Qt::TabFocus);
    }
    using QProxyStyle::polish;
};

}  // namespace

void applyToApplication(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(u"Fusion"_s)) app.setStyle(new WindowStyle(fusion));
    app.setPalette(lightPalette());
}

}  // namespace Palette
