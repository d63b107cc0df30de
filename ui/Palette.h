#pragma once

// The six colours every view of the window uses, and the light Fusion look
// built from them.

#include <QColor>
#include <QPalette>

class QApplication;

namespace Palette {

const QColor& rail();        // sidebar background
const QColor& background();  // window background
const QColor& accent();      // tint of the whole window
const QColor& ink();         // default text colour
const QColor& quiet();       // secondary text
const QColor& success();     // notice banner, success marks

// A colour at the given opacity (0..1).
QColor withOpacity(const QColor& color, qreal opacity);

// The application palette: light, whatever the desktop's colour scheme is.
QPalette lightPalette();
// Fusion style plus lightPalette(), for the whole application; its buttons
// take the keyboard focus by Tab, never by a click.
void applyToApplication(QApplication& app);

}  // namespace Palette
