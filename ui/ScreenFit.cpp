#include "ui/ScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace ScreenFit {

QRect room(const QScreen* screen) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    // Rounded to logical pixels at a fractional scale, the available area can
    // reach one pixel past the screen.
    return screen->availableGeometry() & screen->geometry();
}

QSize bounded(const QSize& wanted, const QSize& room) {
    return {std::max(1, std::min(wanted.width(), room.width())), std::max(1, std::min(wanted.height(), room.height()))};
}

QPoint centred(const QSize& frame, const QRect& room) {
    return {room.left() + std::max(0, (room.width() - frame.width()) / 2),
            room.top() + std::max(0, (room.height() - frame.height()) / 2)};
}

QPoint inside(const QRect& frame, const QRect& room) {
    const int x = std::max(room.left(), std::min(frame.left(), room.left() + room.width() - frame.width()));
    const int y = std::max(room.top(), std::min(frame.top(), room.top() + room.height() - frame.height()));
    return {x, y};
}

namespace {

QMargins frameMargins(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// The frame of a window that has none yet: its parent window's.
QMargins expectedFrame(const QWidget* window) {
    QMargins margins = frameMargins(window);
    if (margins.isNull() && window->parentWidget()) margins = frameMargins(window->parentWidget()->window());
    return margins;
}

QSize less(const QSize& size, const QMargins& margins) {
    return {size.width() - margins.left() - margins.right(), size.height() - margins.top() - margins.bottom()};
}

class Keeper final : public QObject {
public:
    Keeper(QWidget* window, const QSize& preferred, QWidget* content, const QSize& minimum)
        : QObject(window), m_window(window), m_content(content), m_preferred(preferred), m_minimum(minimum) {
        window->installEventFilter(this);
        window->resize(preferred);
        fit(Place::Not);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_native) {
            // Some window managers (openbox) frame the window as they map it
            // and never move or resize it afterwards: the frame is known by
            // the time the window is exposed.
            if (event->type() == QEvent::Expose) refitToFrame();
            return false;
        }
        if (watched != m_window) return false;
        switch (event->type()) {
            case QEvent::Show:
                if (!m_shown) {
                    m_shown = true;
                    watchScreen();
                    // Opened where the window shows, at its first size.
                    m_window->resize(m_preferred);
                    fit(Place::Centred);
                }
                break;
            case QEvent::Move:
            case QEvent::Resize:
                refitToFrame();
                break;
            default:
                break;
        }
        return false;
    }

private:
    // The window manager framed the window: the frame, too, keeps inside.
    void refitToFrame() {
        if (m_shown && frameMargins(m_window) != m_margins) fit(Place::Inside);
    }

    void watchScreen() {
        QWindow* native = m_window->windowHandle();
        if (!native) return;
        m_native = native;
        native->installEventFilter(this);
        connect(native, &QWindow::screenChanged, this, [this] {
            watchRoom();
            fit(Place::Inside);
        });
        watchRoom();
    }
    void watchRoom() {
        disconnect(m_roomChange);
        if (QScreen* screen = m_window->screen())
            m_roomChange = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(Place::Inside); });
    }

    enum class Place { Not, Centred, Inside };
    void fit(Place place) {
        QRect area = room(m_window->screen());
        if (area.isEmpty() || !m_content) return;
        m_margins = frameMargins(m_window);
        // At a fractional scale the frame's margins come rounded to logical
        // pixels, each up to half a pixel short: a pixel kept free on each
        // side holds the frame inside on the screen's own pixels.
        const qreal ratio = m_window->devicePixelRatio();
        if (!m_margins.isNull() && ratio != std::floor(ratio)) area = area.adjusted(1, 1, -1, -1);
        const QSize space = less(area.size(), m_margins);
        // What the window holds beside its content (the menu bar).
        QLayout* layout = m_window->layout();
        if (layout) layout->activate();
        const QSize chrome = m_content == m_window ? QSize(0, 0) : m_window->size() - m_content->size();
        m_content->setMinimumSize(bounded(m_minimum, space - chrome));
        // The window's own minimum follows now, before it is resized.
        if (layout) {
            layout->invalidate();
            layout->activate();
        }
        const QSize size = bounded(m_window->size(), space);
        if (size != m_window->size()) m_window->resize(size);
        if (place == Place::Not) return;
        const QRect frame = m_window->frameGeometry();
        const QPoint at = place == Place::Centred ? centred(frame.size(), area) : inside(frame, area);
        if (at != frame.topLeft()) m_window->move(at);
    }

    QWidget* m_window;
    QPointer<QWindow> m_native;
    QPointer<QWidget> m_content;
    QSize m_preferred;
    QSize m_minimum;
    QMargins m_margins;
    bool m_shown = false;
    QMetaObject::Connection m_roomChange;
};

}  // namespace

QSize clientRoom(const QWidget* window) {
    const QWidget* top = window->window();
    return less(room(top->screen()).size(), expectedFrame(top));
}

void keepOnScreen(QWidget* window, const QSize& preferred, QWidget* content, const QSize& minimum) {
    new Keeper(window, preferred, content ? content : window, minimum);
}

}  // namespace ScreenFit
