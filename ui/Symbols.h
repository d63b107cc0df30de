#pragma once

// Symbol images by their symbol names ("quote.bubble", "xmark", ...): our own
// line drawings, compiled in as SVG files under ":/symbols/", drawn in one
// colour so a view can tint them like its text. The desktop's icon theme is
// never asked, so the window looks the same on every desktop.

#include <QColor>
#include <QIcon>
#include <QStringList>
#include <QStringView>

namespace Symbols {

// Whether a drawing for the name is compiled in.
bool has(QStringView name);
// Every compiled-in name, sorted.
QStringList names();
// The symbol in the given colour at any size; disabled modes are drawn faded.
// A null icon for an unknown name.
QIcon icon(QStringView name, const QColor& color);

}  // namespace Symbols
