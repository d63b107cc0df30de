#pragma once

// Text sizes are given in points of a 1x screen, which are logical pixels on
// Linux: fonts are sized in pixels so a 14-point label is as tall as a
// 14-pixel one and layouts keep their proportions at any screen DPI setting.

#include <QFont>

namespace Fonts {

// The application's default family at the given pixel size and weight.
QFont system(int pixelSize, QFont::Weight weight = QFont::Normal);

// Loads the faces the first screen draws in, with their fallbacks for
// Chinese text, at the sizes and weights it uses: work the first layout and
// paint would otherwise do, for a start that has time to spare before it
// can build the window.
void preload();

}  // namespace Fonts
