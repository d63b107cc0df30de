#include "ui/Symbols.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace Symbols {
namespace {

QString resourcePath(QStringView name) { return u":/symbols/"_s + name + u".svg"_s; }

// The files are drawn in "currentColor"; the renderer gets the colour written
// in. One renderer per symbol and colour serves every icon of them (a
// sidebar row each, a symbol on each message): parsing is the cost.
QString keyFor(const QString& path, const QColor& color) { return path + u'|' + color.name(QColor::HexRgb); }

std::shared_ptr<QSvgRenderer> rendererFor(const QString& path, const QColor& color) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> made;  // the window's thread only
    const QString key = keyFor(path, color);
    if (const auto it = made.constFind(key); it != made.constEnd()) return *it;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QByteArray svg = file.readAll();
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    auto renderer = std::make_shared<QSvgRenderer>(svg);
    if (!renderer->isValid()) return nullptr;
    made.insert(key, renderer);
    return renderer;
}

class SymbolEngine final : public QIconEngine {
public:
    SymbolEngine(std::shared_ptr<QSvgRenderer> renderer, QString key, qreal alpha)
        : m_renderer(std::move(renderer)), m_key(std::move(key)), m_alpha(alpha) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const bool faded = mode == QIcon::Disabled;
        painter->save();
        painter->setOpacity(painter->opacity() * (faded ? 0.4 : 1.0) * m_alpha);
        m_renderer->render(painter, QRectF(rect));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // A symbol drawn once at a size is drawn from the cache after: a
        // sidebar row each asks for the same one.
        const QString cacheKey = u"%1|%2x%3@%4|%5|%6"_s.arg(m_key)
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(scale)
                                     .arg(int(mode == QIcon::Disabled))
                                     .arg(m_alpha);
        QPixmap cached;
        if (QPixmapCache::find(cacheKey, &cached)) return cached;
        const QSize device = size * scale;
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), device), mode, state);
        }
        QPixmap pm = QPixmap::fromImage(std::move(image));
        pm.setDevicePixelRatio(scale);
        QPixmapCache::insert(cacheKey, pm);
        return pm;
    }

    QIconEngine* clone() const override { return new SymbolEngine(m_renderer, m_key, m_alpha); }
    QString key() const override { return u"TandrilSymbol"_s; }

private:
    // Shared by the clones: rendering does not change it.
    std::shared_ptr<QSvgRenderer> m_renderer;
    QString m_key;  // the symbol and its colour
    qreal m_alpha;
};

}  // namespace

bool has(QStringView name) { return !name.isEmpty() && QFile::exists(resourcePath(name)); }

QStringList names() {
    QStringList out;
    for (const QString& file : QDir(u":/symbols"_s).entryList({u"*.svg"_s}, QDir::Files, QDir::Name)) out.append(file.chopped(4));
    out.sort();
    return out;
}

QIcon icon(QStringView name, const QColor& color) {
    if (!has(name)) return {};
    const QString path = resourcePath(name);
    std::shared_ptr<QSvgRenderer> renderer = rendererFor(path, color);
    if (!renderer) return {};
    return QIcon(new SymbolEngine(std::move(renderer), keyFor(path, color), color.alphaF()));
}

}  // namespace Symbols
