/*
 * Sizes the application's default font for the interface and measures a mixed Chinese and Latin
 * sample with it.
 */
#include "ui/Fonts.h"

#include <QFontMetrics>
#include <QGuiApplication>

namespace Fonts {

QFont system(int pixelSize, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

void preload() {
    static const QString sample = QStringLiteral("新建关系 Tandril 你的问题…");
    // The widths are thrown away; what counts is the font lookup and shaping that measuring
    // forces.
    for (const int size : {10, 11, 12, 13, 14})
        for (const QFont::Weight weight : {QFont::Normal, QFont::Medium})
            (void)QFontMetrics(system(size, weight)).horizontalAdvance(sample);
    for (const int size : {18, 27}) (void)QFontMetrics(system(size, QFont::DemiBold)).horizontalAdvance(sample);
}

}  // namespace Fonts
