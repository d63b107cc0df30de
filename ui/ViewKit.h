#pragma once

// Small building blocks shared by the window's views: plain-text labels,
// coloured text, symbol icons and flat buttons. User and model text is only
// ever shown as plain text.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringView>

class QAbstractButton;
class QLabel;
class QLayout;
class QPushButton;
class QToolButton;
class QWidget;

namespace ViewKit {

// A label that never interprets its text as rich text.
QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
// The same, wrapped.
QLabel* wrappedLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
// Wrapped, in the given colour.
QLabel* wrappedLabel(const QString& text, int pixelSize, const QColor& color, QWidget* parent = nullptr);

// How the keyboard reaches a selectable label: by a click into it, or also by
// Tab (a page's text the user reads and copies, shown with a text cursor).
enum class Reach { Click, Tab };
// Wrapped and selectable with the mouse and keyboard.
QLabel* selectableLabel(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr,
                        Reach reach = Reach::Click);

// Sets the foreground colour of a widget's text (labels, buttons) while it is
// enabled; a disabled widget keeps the palette's disabled colour.
void setTextColor(QWidget* widget, const QColor& color);

// The symbol by its name in one colour (see Symbols).
QIcon symbol(QStringView name, const QColor& color);
// Gives the button the symbol and remembers the name (property "symbol").
void setSymbol(QAbstractButton* button, const QString& name, const QColor& color);

// A button without a frame showing only a symbol.
QToolButton* iconButton(const QString& symbolName, const QColor& color, const QString& toolTip, const QString& accessibleName,
                        QWidget* parent = nullptr);
// A flat button with a text and an optional symbol.
QPushButton* plainButton(const QString& text, const QString& symbolName = {}, QWidget* parent = nullptr);

// Gives a push button the prominent bordered look of a main action: white
// text on the accent colour, a darker border, large (30 high).
void setProminent(QPushButton* button);

// A one-line label that cuts its text with an ellipsis where the room is
// short, down to nothing; the tooltip and the accessible name keep it whole.
QLabel* elidedLabel(const QString& text, int pixelSize, QWidget* parent = nullptr);

// A one-pixel line.
QWidget* divider(const QColor& color, QWidget* parent = nullptr);
// A page's one-pixel horizontal line, the ink at 12 %, as wide as it may be.
QWidget* divider(QWidget* parent = nullptr);

// A value widget inside a scrolling panel (combo box, spin box, slider)
// changes only when opened or used with the keyboard while it has focus: it
// takes focus by click or Tab, never by the wheel, and passes the wheel on to
// the panel.
void passWheelToPanel(QWidget* widget);

// From now on, whichever widget has the keyboard focus carries a two-tone
// ring (accent outside, white inside) that reads on light and dark grounds
// alike. Calling it again changes nothing.
void showFocusRings();

// Puts sibling widgets in this order among their parent's children, which is
// the order assistive technology reads them in (a widget made later is read
// later, wherever it is drawn). Moves nothing when they are in order.
void orderForReading(const QList<QWidget*>& siblings);

// Removes and deletes every item of a layout (widgets included).
void clear(QLayout* layout);

// The one line on whether the history reached the disk, wherever it shows.
QString saveStatusText(bool failed);

}  // namespace ViewKit
