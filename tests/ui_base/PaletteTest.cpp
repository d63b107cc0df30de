/*
 * Checks the application's look: the fixed colours, the style and palette set on the application,
 * the recoloured symbols and the banner that uses them. Palette::applyToApplication() changes
 * state shared by the whole process, so both tests that depend on it call it themselves and can
 * run in either order. They need a running QApplication, since a plain QCoreApplication has no
 * style or palette. Icons are judged by their rendered pixels, and the banner through its child
 * widgets and its close signal.
 */
#include "ui/Banner.h"
#include "ui/Palette.h"
#include "ui/Symbols.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QProxyStyle>
#include <QSignalSpy>
#include <QStyle>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(Palette, SixColoursInSrgbFullyOpaque) {
    struct Case {
        const char* name;
        const QColor& color;
        float r, g, b;
    } cases[] = {
        {"rail", Palette::rail(), 0.19f, 0.13f, 0.25f},     {"background", Palette::background(), 0.96f, 0.95f, 0.98f},
        {"accent", Palette::accent(), 0.43f, 0.26f, 0.61f}, {"ink", Palette::ink(), 0.16f, 0.13f, 0.20f},
        {"quiet", Palette::quiet(), 0.43f, 0.39f, 0.48f},   {"success", Palette::success(), 0.17f, 0.40f, 0.31f},
    };
    for (const Case& c : cases) {
        // The tolerance allows for QColor's 16-bit channels but not for rounding to 8 bits. For
        // example, 0.19 would become 48/255 = 0.1882, which is 0.0018 off and fails.
        EXPECT_NEAR(c.color.redF(), c.r, 1e-3) << c.name;
        EXPECT_NEAR(c.color.greenF(), c.g, 1e-3) << c.name;
        EXPECT_NEAR(c.color.blueF(), c.b, 1e-3) << c.name;
        EXPECT_EQ(c.color.alphaF(), 1.0f) << c.name;
    }
}

// The menu bar's extension arrows are read only when drawn, and then look
// exactly as Fusion's own.
TEST(Palette, DeferredExtensionArrowsDrawAsFusionDoes) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    Palette::applyToApplication(*app);
    // The proxy has to be the outermost style, because its baseStyle() supplies the reference
    // icons for the comparison.
    const auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    ASSERT_NE(proxy, nullptr);
    for (const QStyle::StandardPixmap which :
         {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
        const QIcon deferred = QApplication::style()->standardIcon(which);
        const QIcon fusion = proxy->baseStyle()->standardIcon(which);
        ASSERT_FALSE(deferred.isNull());
        EXPECT_EQ(deferred.availableSizes(), fusion.availableSizes());
        for (const int side : {16, 32}) {
            // Both images are brought to one format first, so that the comparison is about pixels
            // and not about how they are stored.
            const QImage a = deferred.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage b = fusion.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
            // Two null images compare equal, so without this check a pair of empty icons would
            // pass.
            EXPECT_FALSE(b.isNull());
            EXPECT_EQ(a, b) << which << " at " << side;
        }
    }
}

TEST(Palette, ApplicationGetsFusionWithTheLightPalette) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    Palette::applyToApplication(*app);
    // Fusion draws, under a proxy that defers two of its icons.
    const auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    // Accepts Fusion either under a proxy or installed directly, so this test does not depend on
    // the wrapping.
    const QStyle* drawing = proxy ? proxy->baseStyle() : QApplication::style();
    EXPECT_EQ(drawing->name().toLower().toStdString(), "fusion");
    const QPalette p = QApplication::palette();
    EXPECT_EQ(p.color(QPalette::Window), Palette::background());
    EXPECT_EQ(p.color(QPalette::WindowText), Palette::ink());
    EXPECT_EQ(p.color(QPalette::Text), Palette::ink());
    EXPECT_EQ(p.color(QPalette::Highlight), Palette::accent());
    EXPECT_EQ(p.color(QPalette::Link), Palette::accent());
    // Light whatever the desktop says: the text field is lighter than its text.
    EXPECT_GT(p.color(QPalette::Base).lightness(), 200);
    // Lightness runs from 0 to 255 and is the mean of the largest and smallest channel. Ink has
    // about 51 and 33, giving 42, while the background has about 250 and 242, giving 246.
    EXPECT_LT(p.color(QPalette::Text).lightness(), 80);
    EXPECT_GT(p.color(QPalette::Window).lightness(), 200);
    // A new widget picks it up.
    QWidget w;
    EXPECT_EQ(w.palette().color(QPalette::Window), Palette::background());
}

TEST(Symbols, DrawnInTheAskedColour) {
    const QColor colour = Palette::accent();
    const QImage image = Symbols::icon(u"exclamationmark.circle", colour).pixmap(QSize(32, 32)).toImage();
    ASSERT_FALSE(image.isNull());
    int inked = 0, other = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            // Nearly transparent edge pixels cannot be judged by colour, because premultiplied
            // storage rounds them. A red of 110 at alpha 10 is stored as 4 and reads back as 102,
            // far outside the tolerance of 2.
            if (px.alpha() < 250) continue;
            if (qAbs(px.red() - colour.red()) <= 2 && qAbs(px.green() - colour.green()) <= 2 &&
                qAbs(px.blue() - colour.blue()) <= 2)
                ++inked;
            else
                ++other;
        }
    }
    // A blank image has no wrong pixels either, so a minimum of drawn ones is needed to give the
    // next check meaning.
    EXPECT_GT(inked, 20);
    EXPECT_EQ(other, 0);
    for (const char* name :
         {"person.crop.circle", "quote.bubble", "ellipsis.bubble", "checkmark.circle", "doc.on.doc", "lock.shield", "xmark"})
        EXPECT_FALSE(Symbols::icon(QString::fromLatin1(name), colour).pixmap(QSize(16, 16)).isNull()) << name;
    // An unknown name yields a null icon and no substitute drawing.
    EXPECT_TRUE(Symbols::icon(u"no.such.symbol", colour).isNull());
}

TEST(Banner, ShowsItsTextAndAsksToClose) {
    // The flag selects the text colour: true gives the error colour, false the palette's success
    // colour.
    Banner error(u"模型服务暂时不可用"_s, true);
    Banner notice(u"已复制"_s, false);
    EXPECT_EQ(error.text().toStdString(), "模型服务暂时不可用");
    auto* label = error.findChild<QLabel*>(u"bannerText"_s);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), Banner::errorColor());
    EXPECT_EQ(notice.findChild<QLabel*>(u"bannerText"_s)->palette().color(QPalette::WindowText), Palette::success());
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Markup in an error text is shown as written.
    error.setText(u"<b>x</b>"_s);
    // The label found before setText() is used again here, so setText() has to keep that label and
    // not create another.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);

    QSignalSpy closed(&error, &Banner::closeRequested);
    auto* close = error.findChild<QToolButton*>(u"bannerClose"_s);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->accessibleName().toStdString(), "关闭提示");
    // One click must give exactly one request. Whether the banner then hides is not checked.
    close->click();
    EXPECT_EQ(closed.count(), 1);
}

}  // namespace
