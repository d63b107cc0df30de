// The symbols the window names: each is one of our own drawings, compiled in,
// in one line style and recoloured for the palette, whatever icon theme the
// desktop has (or none).

#include "support/NoIconTheme.h"
#include "ui/Palette.h"
#include "ui/Symbols.h"
#include "ui/ViewKit.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QToolButton>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Every symbol the window's views name.
const QStringList named = {
    u"arrow.up.left"_s,
    u"books.vertical"_s,
    u"bubble.left.and.text.bubble.right"_s,
    u"checkmark.circle"_s,
    u"checkmark.shield"_s,
    u"doc.on.doc"_s,
    u"ellipsis.bubble"_s,
    u"exclamationmark.circle"_s,
    u"exclamationmark.triangle"_s,
    u"hand.raised"_s,
    u"hand.thumbsdown"_s,
    u"hand.thumbsdown.fill"_s,
    u"hand.thumbsup"_s,
    u"hand.thumbsup.fill"_s,
    u"info.circle"_s,
    u"lock.doc"_s,
    u"lock.shield"_s,
    u"person.crop.circle"_s,
    u"photo"_s,
    u"play.rectangle"_s,
    u"plus"_s,
    u"quote.bubble"_s,
    u"sidebar.right"_s,
    u"slider.horizontal.3"_s,
    u"square.and.arrow.up"_s,
    u"trash"_s,
    u"xmark"_s,
};

class SymbolsTest : public ::testing::Test {
protected:
    struct Ink {
        double coverage = 0;  // alpha summed over the image, in whole pixels
        int other = 0;        // well-covered pixels of any other colour
    };
    // Measures how much is drawn and whether it has the right colour. Each pixel adds its alpha as
    // a fraction, so two half-covered edge pixels count as one whole pixel.
    static Ink inkOf(const QImage& image, const QColor& colour) {
        Ink ink;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor px = image.pixelColor(x, y);
                ink.coverage += px.alphaF();
                // Fainter pixels have already been added to the coverage but are left out of the
                // colour check. From alpha 160 upwards one stored step is at most 255/160, about
                // 1.6 colour levels, so rounding stays within the tolerance of 3.
                if (px.alpha() < 160) continue;
                const bool same = qAbs(px.red() - colour.red()) <= 3 && qAbs(px.green() - colour.green()) <= 3 &&
                                  qAbs(px.blue() - colour.blue()) <= 3;
                if (!same) ++ink.other;
            }
        return ink;
    }

    // GoogleTest creates a new fixture for each test, so this object is built before every test
    // body and lives until that body has finished.
    const NoIconTheme noTheme;
};

TEST_F(SymbolsTest, EveryNamedSymbolIsCompiledInAndNothingElse) {
    for (const QString& name : named) {
        // Looks for the resource itself and then asks the loader, so a file that is present but
        // unknown to Symbols fails too.
        EXPECT_TRUE(QFile::exists(u":/symbols/"_s + name + u".svg"_s)) << name.toStdString();
        EXPECT_TRUE(Symbols::has(name)) << name.toStdString();
    }
    // Compares the whole list, including its order. A new drawing must be entered in the list
    // above at its alphabetical place, and one that no view names makes this fail. Joining the
    // names prints both lists in full on failure.
    EXPECT_EQ(Symbols::names().join(u", "_s).toStdString(), named.join(u", "_s).toStdString());
    EXPECT_FALSE(Symbols::has(u"no.such.symbol"));
    EXPECT_FALSE(Symbols::has(u""));
    EXPECT_TRUE(Symbols::icon(u"no.such.symbol", Palette::ink()).isNull());
}

TEST_F(SymbolsTest, EachDrawsInTheAskedColourOnlyAtEverySize) {
    // Dark and light colours are both needed: a drawing stuck at a dark colour might pass for ink
    // but cannot pass for white.
    const QList<QColor> colours = {Palette::accent(), Palette::ink(), QColor(Qt::white), Palette::success()};
    for (const QString& name : named) {
        for (const QColor& colour : colours) {
            for (int side : {16, 28, 48}) {
                const QIcon icon = Symbols::icon(name, colour);
                ASSERT_FALSE(icon.isNull()) << name.toStdString();
                const QImage image = icon.pixmap(QSize(side, side)).toImage();
                // The size must be exact because the coverage limit below is worked out from the
                // side.
                ASSERT_EQ(image.size(), QSize(side, side)) << name.toStdString();
                // The limit is 4% of the square, which is 10.24 whole pixels at 16 and 92.16 at
                // 48. It also rules out a blank image, which would have no wrongly coloured
                // pixels.
                const Ink ink = inkOf(image, colour);
                // Even the sparsest drawing (a cross) covers several per cent of its square.
                EXPECT_GT(ink.coverage, side * side / 25.0) << name.toStdString() << " at " << side;
                EXPECT_EQ(ink.other, 0) << name.toStdString() << " in " << colour.name().toStdString();
            }
        }
    }
}

TEST_F(SymbolsTest, NoTwoSymbolsLookTheSame) {
    // Filled and outline ratings above all: a rating must be visible.
    QList<QImage> images;
    // One colour and one size for all, so any difference between two images comes from the shape.
    for (const QString& name : named) images.append(Symbols::icon(name, Palette::accent()).pixmap(QSize(24, 24)).toImage());
    // Starting the inner loop at i + 1 compares each pair once and never a symbol with itself: 27
    // names make 351 pairs.
    for (qsizetype i = 0; i < named.size(); ++i)
        for (qsizetype j = i + 1; j < named.size(); ++j)
            EXPECT_NE(images[i], images[j]) << named[i].toStdString() << " and " << named[j].toStdString();

    const auto inked = [&](const QString& name) {
        return inkOf(Symbols::icon(name, Palette::accent()).pixmap(QSize(24, 24)).toImage(), Palette::accent()).coverage;
    };
    // Merely differing is not enough for a rating. If the outline covers 60 pixels, the filled
    // form has to cover more than 90.
    EXPECT_GT(inked(u"hand.thumbsup.fill"_s), inked(u"hand.thumbsup"_s) * 1.5);
    EXPECT_GT(inked(u"hand.thumbsdown.fill"_s), inked(u"hand.thumbsdown"_s) * 1.5);
}

TEST_F(SymbolsTest, DisabledIsFadedAndATranslucentColourStaysTranslucent) {
    const QIcon icon = Symbols::icon(u"trash", Palette::ink());
    // Takes the strongest pixel and not an average, since smoothed edges are translucent even in
    // an opaque drawing.
    const auto maxAlpha = [](const QImage& image) {
        int a = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) a = std::max(a, image.pixelColor(x, y).alpha());
        return a;
    };
    EXPECT_EQ(maxAlpha(icon.pixmap(QSize(32, 32), QIcon::Normal).toImage()), 255);
    EXPECT_LT(maxAlpha(icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage()), 128);
    // Half opacity gives about 128, and 140 leaves a little room for rounding. Strokes that
    // overlapped at half opacity would reach about 191 and fail, so crossings must not look darker
    // than the rest.
    EXPECT_LT(maxAlpha(Symbols::icon(u"trash", Palette::withOpacity(Qt::white, 0.5)).pixmap(QSize(32, 32)).toImage()), 140);
}

// One line style: the root sets it, no element overrides it, and the only
// colour is "currentColor", which the loader replaces.
TEST_F(SymbolsTest, OneLineStyleInOneRecolourableColour) {
    for (const QString& name : named) {
        QFile file(u":/symbols/"_s + name + u".svg"_s);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        QXmlStreamReader xml(&file);
        // Stays true until the first element has been read, which also lets the end of the loop
        // tell whether there was one.
        bool root = true;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement) continue;
            const QXmlStreamAttributes a = xml.attributes();
            const std::string where = name.toStdString() + " <" + xml.name().toString().toStdString() + ">";
            if (root) {
                EXPECT_EQ(xml.name(), u"svg") << where;
                // The shared 24-unit box makes the common stroke width comparable: at 48 pixels,
                // 1.6 units become 3.2 pixels in every symbol.
                EXPECT_EQ(a.value(u"viewBox"_s), u"0 0 24 24") << where;
                EXPECT_EQ(a.value(u"fill"_s), u"none") << where;
                EXPECT_EQ(a.value(u"stroke"_s), u"currentColor") << where;
                EXPECT_EQ(a.value(u"stroke-width"_s), u"1.6") << where;
                EXPECT_EQ(a.value(u"stroke-linecap"_s), u"round") << where;
                EXPECT_EQ(a.value(u"stroke-linejoin"_s), u"round") << where;
                root = false;
                continue;
            }
            for (const QXmlStreamAttribute& attribute : a) {
                const QStringView key = attribute.name();
                // "style" is refused as well because it could carry any of the other settings
                // inside one attribute.
                EXPECT_FALSE(key == u"style" || key == u"stroke-width" || key == u"stroke-linecap" || key == u"stroke-linejoin" ||
                             key == u"opacity" || key == u"fill-opacity" || key == u"stroke-opacity" || key == u"stroke")
                    << where << " sets " << key.toString().toStdString();
                // A shape may be filled, but only in the replaceable colour. Since the root
                // already sets "none", repeating that on an inner element also fails.
                if (key == u"fill") {
                    EXPECT_EQ(attribute.value(), u"currentColor") << where;
                }
            }
        }
        // atEnd() is also true after a parse error, so the loop ends on a malformed file and only
        // this check tells the two apart.
        EXPECT_FALSE(xml.hasError()) << name.toStdString() << ": " << xml.errorString().toStdString();
        EXPECT_FALSE(root) << name.toStdString();
    }
}

TEST_F(SymbolsTest, IconOnlyButtonShowsTheSymbolAndSaysWhatItDoes) {
    // The third argument becomes the tool tip and the fourth the accessible name. With no text on
    // the button, these two carry its meaning.
    QToolButton* b = ViewKit::iconButton(u"square.and.arrow.up"_s, Palette::ink(), u"导出当前会话"_s, u"导出会话"_s);
    EXPECT_FALSE(b->icon().isNull());
    EXPECT_FALSE(b->icon().pixmap(QSize(16, 16)).isNull());
    EXPECT_TRUE(b->text().isEmpty());
    EXPECT_EQ(b->toolTip(), u"导出当前会话"_s);
    EXPECT_EQ(b->accessibleName(), u"导出会话"_s);
    // An icon cannot say which drawing it came from, so the button keeps the symbol's name as a
    // property.
    EXPECT_EQ(b->property("symbol").toString(), u"square.and.arrow.up"_s);
    // The button is created without a parent, so the test has to delete it. The checks above are
    // all EXPECT, which carry on after a failure, so this line is still reached.
    delete b;
}

}  // namespace
