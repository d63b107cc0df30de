/*
 * Makes small widgets for views to share, and adds behaviour to existing ones: wheel turns passed
 * to the surrounding scroll area, a ring on the focused control, and child order arranged for
 * reading. The text label makers build on one another, so the wrapped and selectable kinds get
 * their font and plain text format from label. The wheel filter and the focus follower are
 * children of the application object, which must exist before passWheelToPanel or showFocusRings
 * is first called.
 */
#include "ui/ViewKit.h"

#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/Symbols.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWheelEvent>

using namespace Qt::Literals::StringLiterals;

namespace {

// Sees a wheel event before the watched widget does, finds the nearest scroll area among its
// parents and sends the turn there. The widget itself never gets the event, so a turn over it
// cannot change its value.
class WheelPasser final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* wheel = static_cast<QWheelEvent*>(event);
        QAbstractScrollArea* area = nullptr;
        for (QWidget* w = widget ? widget->parentWidget() : nullptr; w && !area; w = w->parentWidget())
            area = qobject_cast<QAbstractScrollArea*>(w);
        if (!area) {
            // Ignored: the application offers it to the parents.
            event->ignore();
            return true;
        }
        // Handed straight to the panel, so it scrolls however the event came.
        QWidget* viewport = area->viewport();
        const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
        // An event's position is in its receiver's coordinates, so the copy carries one mapped to
        // the viewport; the global position stays as it was.
        QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                              wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
        QCoreApplication::sendEvent(viewport, &forwarded);
        return true;
    }
};

class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;

    // Width 0 lets a layout make the label narrower than its text; QLabel would ask for room for
    // the whole line.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        const QRect area = contentsRect();
        // The text is cut only in painting, so text() stays whole and a wider label shows more of
        // it.
        p.drawText(area, int(alignment()) | Qt::TextSingleLine, fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

WheelPasser* wheelPasser() {
    static auto* passer = new WheelPasser(QCoreApplication::instance());
    return passer;
}

// A ring laid over the focused widget; it goes wherever the focus goes.
class FocusRing final : public QWidget {
public:
    explicit FocusRing(QWidget* target) : QWidget(target) {
        // The ring covers its target, so without this it would take the target's clicks.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

    void attach(QWidget* target) {
        if (QWidget* old = parentWidget(); old && old != target) old->removeEventFilter(this);
        if (parentWidget() != target) setParent(target);
        target->installEventFilter(this);
        setGeometry(target->rect());
        raise();
        // setParent hides a widget, so the ring has to be shown again after a move.
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent()) return false;
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        if (event->type() == QEvent::ChildAdded) raise();
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Palette::accent(), 2));
        p.drawRoundedRect(r, 5, 5);
        p.setPen(QPen(Qt::white, 1));
        // The accent pen, 2 wide and centred 1 in from the edge, covers 0 to 2. This line is
        // centred 2.5 in and 1 wide, covering 2 to 3, so the white meets the accent ring's inner
        // side.
        p.drawRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    }
};

// Moves the one ring to the focused widget. The ring lives inside the widget
// it marks, so it goes with a widget that is deleted and is made again.
class FocusRings final : public QObject {
public:
    explicit FocusRings(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    }

private:
    void follow(QWidget* now) {
        // Popups (a combo box's list) show their own current item; a page
        // that keeps the focus off its buttons is no control.
        if (!now || now->window()->windowType() == Qt::Popup || now->focusPolicy() == Qt::NoFocus) {
            if (m_ring) m_ring->hide();
            return;
        }
        if (!m_ring) m_ring = new FocusRing(now);
        m_ring->attach(now);
    }

    QPointer<FocusRing> m_ring;
};

}  // namespace

namespace ViewKit {

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* l = new QLabel(parent);
    // By default QLabel guesses the format, and could read text such as "<b>" as markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(Fonts::system(pixelSize, weight));
    return l;
}

QLabel* wrappedLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    QLabel* l = label(text, pixelSize, weight, parent);
    l->setWordWrap(true);
    return l;
}

QLabel* wrappedLabel(const QString& text, int pixelSize, const QColor& color, QWidget* parent) {
    QLabel* l = wrappedLabel(text, pixelSize, QFont::Normal, parent);
    setTextColor(l, color);
    return l;
}

QLabel* selectableLabel(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent, Reach reach) {
    QLabel* l = wrappedLabel(text, pixelSize, weight, parent);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (reach == Reach::Tab) {
        // Must come after the flags: TextSelectableByKeyboard makes QLabel set ClickFocus, which
        // Tab passes over.
        l->setFocusPolicy(Qt::StrongFocus);
        l->setCursor(Qt::IBeamCursor);
    }
    return l;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    // The disabled group is left out, so a disabled widget keeps its own colour. Labels, text
    // fields and buttons draw their text from different roles, hence the three.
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

void setProminent(QPushButton* button) {
    button->setMinimumHeight(30);
    button->setFont(Fonts::system(13, QFont::Medium));
    // The sheet is the button's own: set on a parent it would style every widget below.
    button->setStyleSheet(
        u"QPushButton { background: %1; color: white; border: 1px solid %2; border-radius: 6px; padding: 4px 16px; }"
        "QPushButton:hover { background: %3; }"
        "QPushButton:pressed { background: %2; }"
        "QPushButton:disabled { background: %4; border-color: %4; color: %5; }"_s.arg(
            Palette::accent().name(), Palette::accent().darker(125).name(), Palette::accent().lighter(110).name(),
            Palette::withOpacity(Palette::accent(), 0.25).name(QColor::HexArgb),
            Palette::withOpacity(QColor(Qt::white), 0.85).name(QColor::HexArgb)));
}

QLabel* elidedLabel(const QString& text, int pixelSize, QWidget* parent) {
    auto* l = new ElidedLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(Fonts::system(pixelSize));
    // Gives the reader the words cut off on screen. Tooltip and accessible name hold the text
    // passed here; a later setText does not update them.
    l->setToolTip(text);
    l->setAccessibleName(text);
    return l;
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

QWidget* divider(QWidget* parent) {
    QWidget* line = divider(Palette::withOpacity(Palette::ink(), 0.12), parent);
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return line;
}

void passWheelToPanel(QWidget* widget) {
    // StrongFocus accepts Tab and clicks but not the wheel, so scrolling over the widget does not
    // move the focus to it.
    widget->setFocusPolicy(Qt::StrongFocus);
    widget->installEventFilter(wheelPasser());
}

void showFocusRings() {
    // A QPointer, so repeated calls make no second follower, and one destroyed with its
    // application can be made anew.
    static QPointer<FocusRings> rings;
    if (!rings) rings = new FocusRings(QCoreApplication::instance());
}

// Raises each widget in turn, which moves it to the end of its parent's child list. With children
// c, a, x, b and a, b, c wanted, the walk matches only a and b, so all three are raised, giving x,
// a, b, c. Other children in between do not count as disorder. The widgets must share the first
// one's parent, and raising also puts them above overlapping siblings.
void orderForReading(const QList<QWidget*>& siblings) {
    if (siblings.isEmpty() || !siblings.first()->parentWidget()) return;
    qsizetype next = 0;
    for (const QObject* child : siblings.first()->parentWidget()->children())
        if (next < siblings.size() && child == siblings.at(next)) ++next;
    if (next == siblings.size()) return;
    for (QWidget* w : siblings) w->raise();
}

// takeAt gives up ownership of the item, so it is deleted here. Widgets are deleted at once, not
// through deleteLater, so pointers to them are dead on return.
void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) delete w;
        if (QLayout* l = item->layout()) {
            // A nested layout is its own item: it is emptied first, then freed by the delete
            // below.
            clear(l);
        }
        delete item;
    }
}

QString saveStatusText(bool failed) { return failed ? u"保存失败 · 请保留窗口并重试"_s : u"咨询与草稿已自动保存到本机"_s; }

}  // namespace ViewKit
