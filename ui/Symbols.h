#pragma once

// Symbol images by their symbol names ("quote.bubble", "xmark", ...). Each is
// a small bundled line drawing in one colour, so a view can tint it like its
// text; the desktop's icon theme has no tintable counterparts for these.

#include <QColor>
#include <QIcon>
#include <QStringView>

namespace Symbols {

// Whether a drawing for the name is bundled.
bool has(QStringView name);
// The symbol in the given colour at any size; disabled modes are drawn faded.
// A null icon for an unknown name.
QIcon icon(QStringView name, const QColor& color);
// The same for a 24 x 24 drawing given as SVG elements in "currentColor".
QIcon drawing(const QString& body, const QColor& color);

}  // namespace Symbols
