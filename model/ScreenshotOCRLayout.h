#pragma once

// The geometry of a chat screenshot: its page and bubble colours, the ink that
// differs from them, the text lines that ink makes, their reading order, and
// the emoji among them. Shared by both recognisers.
//
// A chat screenshot is not a page: an engine's own layout analysis drops
// bubbles whose colour it takes for a picture and runs lines of neighbouring
// bubbles together. So the lines are found here. Areas that differ from the
// page's colour are either ink (letters, icons) or filled blocks (bubbles,
// bars, pills, avatars); a block is searched the same way against its own
// colour. Ink is grouped into lines by the rows it covers.

#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace screenshot {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// An 8-bit RGB view of the screenshot.
struct Pixels {
    const uchar* bits;
    int width;
    int height;
    qsizetype stride;
    const uchar* at(int x, int y) const { return bits + y * stride + 3 * x; }
    QRect rect() const { return {0, 0, width, height}; }
};

inline int distance(const uchar* p, Rgb c) {
    return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
}

struct Dominant {
    Rgb colour;
    double share = 0;
};

// The most common colour of an area, counted on a coarse grid of colours
// so that compression noise falls into the same cell.
Dominant dominantColour(const Pixels& px, const QRect& area);

struct Component {
    QRect box;
    int pixels = 0;
};

// The 8-connected areas of pixels that differ from `background` by more
// than `threshold`, joined run by run.
std::vector<Component> components(const Pixels& px, const QRect& area, Rgb background, int threshold);

// One line of text to read: its box, and the colour around it.
struct LineBox {
    QRect box;
    QRect area;  // the bubble or page it lies in
    Rgb background;
};

constexpr int kPageThreshold = 12;   // a white bubble on a light grey page differs by 18
constexpr int kBlockThreshold = 40;  // grey text on a dark bubble differs by over 100
constexpr int kMaximumDepth = 3;
constexpr double kPageShare = 0.5;  // below it the page is a wallpaper, not a colour

// Whether a box lies where a phone's status bar has its signal and battery
// symbols: the right third of its top. Only a phone's screen (taller than
// wide by half again) has one; a desktop window has its messages there.
inline bool amongStatusSymbols(const Pixels& px, const QRect& box) {
    return px.height * 2 > px.width * 3 && box.bottom() < px.width * 60 / 390 && box.left() > px.width * 2 / 3;
}

// The lines of ink within `area` against its `background`, searching the
// blocks inside it (bubbles, pills) against their own colours.
void findLines(const Pixels& px, const QRect& area, Rgb background, int depth, std::vector<LineBox>& out);

// A page with no colour of its own (a wallpaper: a gradient, a pattern, a
// photo) has no background to tell ink from, and read as one picture. Its
// bubbles, bars and pills are still areas of one flat colour: pixels that
// match their neighbours, joined while each matches the next, make regions;
// a region of one colour that fills its box row by row (holes of text
// allowed) is a block, read as a block is. A gradient's region drifts in
// colour and a pattern's stripes leave most of their box empty.
struct FlatBlock {
    QRect box;
    Rgb colour;
};

std::vector<FlatBlock> flatBlocks(const Pixels& px);

// Top to bottom; lines that share their rows, left to right.
void sortIntoReadingOrder(std::vector<LineBox>& lines);

// The boxes of the emoji within `crop`, with their outlines, to mask.
std::vector<QRect> pictures(const Pixels& px, const QRect& crop, Rgb background);

// 24-bit pixels, with transparency laid onto white: left as it is, a
// transparent background would read as black.
QImage flattenedOnWhite(const QImage& image);

}  // namespace screenshot
