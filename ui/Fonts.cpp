#include "ui/Fonts.h"

#include <QGuiApplication>

namespace Fonts {

QFont system(int pixelSize, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

}  // namespace Fonts
