#include "ui/Symbols.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

using namespace Qt::Literals::StringLiterals;

namespace Symbols {
namespace {

// 24 x 24 drawings in "currentColor", stroked at 1.6.
const QHash<QString, QString>& drawings() {
    static const QHash<QString, QString> table = {
        {u"person.crop.circle"_s,
         u"<circle cx='12' cy='12' r='9.5'/><circle cx='12' cy='9.5' r='3.4'/>"
         "<path d='M5.6 18.6c1.4-2.6 3.7-3.9 6.4-3.9s5 1.3 6.4 3.9'/>"_s},
        {u"quote.bubble"_s,
         u"<path d='M4 5.5h16a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5H10l-4.5 3.5v-3.5H4A1.5 1.5 0 0 1 2.5 16V7"
         "A1.5 1.5 0 0 1 4 5.5z'/><path d='M8.5 13.5c1.5-.6 1.9-1.6 1.9-3.3H8.6v-1.8h1.8M13.6 13.5c1.5-.6 1.9-1.6 1.9-3.3h-1.8"
         "v-1.8h1.8'/>"_s},
        {u"ellipsis.bubble"_s,
         u"<path d='M4 5.5h16a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5H10l-4.5 3.5v-3.5H4A1.5 1.5 0 0 1 2.5 16V7"
         "A1.5 1.5 0 0 1 4 5.5z'/><circle cx='7.5' cy='11.5' r='.9' fill='currentColor'/>"
         "<circle cx='12' cy='11.5' r='.9' fill='currentColor'/><circle cx='16.5' cy='11.5' r='.9' fill='currentColor'/>"_s},
        {u"exclamationmark.circle"_s,
         u"<circle cx='12' cy='12' r='9.5'/><path d='M12 6.8v6.6'/><circle cx='12' cy='16.8' r='.9' fill='currentColor'/>"_s},
        {u"checkmark.circle"_s, u"<circle cx='12' cy='12' r='9.5'/><path d='M7.6 12.4l3 3 5.8-6.4'/>"_s},
        {u"doc.on.doc"_s,
         u"<rect x='8' y='2.8' width='12' height='14.4' rx='1.8'/>"
         "<path d='M5.8 6.8H5.6A1.8 1.8 0 0 0 3.8 8.6v10.8a1.8 1.8 0 0 0 1.8 1.8h8.8a1.8 1.8 0 0 0 1.8-1.8v-.2'/>"_s},
        {u"lock.shield"_s,
         u"<path d='M12 2.6l7.8 3v6c0 4.8-3.3 8.3-7.8 9.8-4.5-1.5-7.8-5-7.8-9.8v-6z'/>"
         "<rect x='8.6' y='11' width='6.8' height='5.2' rx='1'/><path d='M10.1 11V9.4a1.9 1.9 0 0 1 3.8 0V11'/>"_s},
        {u"xmark"_s, u"<path d='M6 6l12 12M18 6L6 18'/>"_s},
    };
    return table;
}

QByteArray svgFor(const QString& body, const QColor& color) {
    QString svg =
        u"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='currentColor' "
        "stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'>"_s +
        body + u"</svg>"_s;
    svg.replace(u"currentColor"_s, color.name(QColor::HexRgb));
    return svg.toUtf8();
}

class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(QString body, QColor color) : m_body(std::move(body)), m_color(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const bool faded = mode == QIcon::Disabled;
        QSvgRenderer renderer(svgFor(m_body, m_color));
        painter->save();
        painter->setOpacity(painter->opacity() * (faded ? 0.4 : 1.0) * m_color.alphaF());
        renderer.render(painter, QRectF(rect));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        const QSize device = size * scale;
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), device), mode, state);
        }
        QPixmap pm = QPixmap::fromImage(std::move(image));
        pm.setDevicePixelRatio(scale);
        return pm;
    }

    QIconEngine* clone() const override { return new SymbolEngine(m_body, m_color); }
    QString key() const override { return u"TandrilSymbol"_s; }

private:
    QString m_body;
    QColor m_color;
};

}  // namespace

bool has(QStringView name) { return drawings().contains(name.toString()); }

QIcon icon(QStringView name, const QColor& color) {
    auto it = drawings().constFind(name.toString());
    if (it == drawings().constEnd()) return {};
    return drawing(it.value(), color);
}

QIcon drawing(const QString& body, const QColor& color) { return QIcon(new SymbolEngine(body, color)); }

}  // namespace Symbols
