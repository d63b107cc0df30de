#include "model/ScreenshotOCR.h"

#include "base/Cancellation.h"
#include "base/CoachError.h"
#include "base/FileRead.h"
#include "model/OcrModule.h"

#include <QBuffer>
#include <QCoroFuture>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

using namespace Qt::Literals::StringLiterals;

TextRecognizer::~TextRecognizer() = default;

QString RecognitionError::description() const { return u"无法完成文字识别。"_s; }

// --- Layout ----------------------------------------------------------------------
//
// A chat screenshot is not a page: the engine's own layout analysis drops
// bubbles whose colour it takes for a picture and runs lines of neighbouring
// bubbles together. So the lines are found here. Areas that differ from the
// page's colour are either ink (letters, icons) or filled blocks (bubbles,
// bars, pills, avatars); a block is searched the same way against its own
// colour. Ink is grouped into lines by the rows it covers.

namespace {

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

int distance(const uchar* p, Rgb c) { return std::max({std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)}); }

struct Dominant {
    Rgb colour;
    double share = 0;
};

// The most common colour of an area, counted on a coarse grid of colours
// so that compression noise falls into the same cell.
Dominant dominantColour(const Pixels& px, const QRect& area) {
    const auto cell = [](const uchar* p) { return (p[0] >> 4) << 8 | (p[1] >> 4) << 4 | p[2] >> 4; };
    const int step = qint64(area.width()) * area.height() > 400000 ? 2 : 1;
    std::vector<int> counts(4096);
    int total = 0;
    for (int y = area.top(); y <= area.bottom(); y += step)
        for (int x = area.left(); x <= area.right(); x += step, ++total) ++counts[cell(px.at(x, y))];
    const int best = int(std::max_element(counts.begin(), counts.end()) - counts.begin());
    qint64 sum[3] = {0, 0, 0};
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); y += step)
        for (int x = area.left(); x <= area.right(); x += step) {
            const uchar* p = px.at(x, y);
            if (cell(p) != best) continue;
            sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], ++n;
        }
    if (n == 0) return {};
    return {{int(sum[0] / n), int(sum[1] / n), int(sum[2] / n)}, double(counts[best]) / std::max(total, 1)};
}

struct Component {
    QRect box;
    int pixels = 0;
};

// The 8-connected areas of pixels that differ from `background` by more
// than `threshold`, joined run by run.
std::vector<Component> components(const Pixels& px, const QRect& area, Rgb background, int threshold) {
    struct Run {
        int x0, x1, y;
    };
    std::vector<Run> runs;
    std::vector<int> parent;
    const auto find = [&parent](int i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    size_t previousStart = 0, previousEnd = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const size_t rowStart = runs.size();
        for (int x = area.left(); x <= area.right();) {
            if (distance(px.at(x, y), background) <= threshold) {
                ++x;
                continue;
            }
            const int start = x;
            while (x <= area.right() && distance(px.at(x, y), background) > threshold) ++x;
            runs.push_back({start, x - 1, y});
            parent.push_back(int(parent.size()));
        }
        size_t j = previousStart;
        for (size_t i = rowStart; i < runs.size(); ++i) {
            while (j < previousEnd && runs[j].x1 < runs[i].x0 - 1) ++j;
            for (size_t k = j; k < previousEnd && runs[k].x0 <= runs[i].x1 + 1; ++k) {
                const int a = find(int(i)), b = find(int(k));
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
        }
        previousStart = rowStart;
        previousEnd = runs.size();
    }
    std::vector<int> index(runs.size(), -1);
    std::vector<Component> result;
    for (size_t i = 0; i < runs.size(); ++i) {
        const int root = find(int(i));
        if (index[root] < 0) {
            index[root] = int(result.size());
            result.push_back({});
        }
        Component& c = result[index[root]];
        const QRect run(runs[i].x0, runs[i].y, runs[i].x1 - runs[i].x0 + 1, 1);
        c.box = c.box.isNull() ? run : c.box.united(run);
        c.pixels += run.width();
    }
    return result;
}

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

void findLines(const Pixels& px, const QRect& area, Rgb background, int depth, std::vector<LineBox>& out) {
    // Blocks are taller than any letter: 20 points on a phone screen some
    // 390 points wide, whose bold letters fill their boxes as a block does.
    const int blockSide = std::max(12, px.width * 20 / 390);
    std::vector<Component> ink;
    std::vector<QRect> blocks;
    for (const Component& c : components(px, area, background, depth == 0 ? kPageThreshold : kBlockThreshold)) {
        if (c.pixels < 4) continue;  // compression specks
        // Inside a block, what touches its edge is the page showing through
        // its rounded corners or beside its tail.
        if (depth > 0 && (c.box.left() <= area.left() || c.box.right() >= area.right() || c.box.top() <= area.top() ||
                          c.box.bottom() >= area.bottom()))
            continue;
        const double fill = double(c.pixels) / (double(c.box.width()) * c.box.height());
        if (fill >= 0.6 && std::min(c.box.width(), c.box.height()) >= blockSide && depth < kMaximumDepth)
            blocks.push_back(c.box);
        else
            ink.push_back(c);
    }
    for (const QRect& block : blocks) {
        const Dominant inside = dominantColour(px, block);
        if (inside.share < 0.4) continue;  // no one colour: a picture, such as an avatar
        findLines(px, block, inside.colour, depth + 1, out);
    }
    // Ink within or against a block belongs to it: its text, or its tail.
    std::erase_if(ink, [&blocks](const Component& c) {
        return std::any_of(blocks.begin(), blocks.end(),
                           [&c](const QRect& b) { return b.adjusted(-3, -3, 3, 3).intersects(c.box); });
    });

    // Lines: the ink whose rows overlap, cut where a gap of three line
    // heights parts it (the time from the status symbols, the title from
    // the back arrow).
    std::sort(ink.begin(), ink.end(), [](const Component& a, const Component& b) { return a.box.top() < b.box.top(); });
    for (size_t start = 0; start < ink.size();) {
        const int top = ink[start].box.top();
        int bottom = ink[start].box.bottom();
        size_t end = start + 1;
        while (end < ink.size() && ink[end].box.top() <= bottom) bottom = std::max(bottom, ink[end++].box.bottom());
        std::vector<Component> band(ink.begin() + qsizetype(start), ink.begin() + qsizetype(end));
        start = end;
        std::sort(band.begin(), band.end(), [](const Component& a, const Component& b) { return a.box.left() < b.box.left(); });
        const int height = bottom - top + 1;
        for (size_t i = 0; i < band.size();) {
            QRect box = band[i].box;
            // Thin rings and frames (fill below 0.3) as tall as their line
            // are icons; a letter as thin as that is smaller than its line.
            bool onlyRings = true;
            const Component& first = band[i];
            size_t j = i;
            for (; j < band.size() && (j == i || band[j].box.left() - box.right() <= height * 3); ++j) {
                box = box.united(band[j].box);
                const Component& c = band[j];
                if (c.box.height() * 4 < height) continue;  // specks decide nothing
                if (double(c.pixels) / (double(c.box.width()) * c.box.height()) >= 0.3 || c.box.height() < height * 3 / 4)
                    onlyRings = false;
            }
            i = j;
            // Rules, dividers, icons; and the signal and battery symbols in
            // the right third of a phone's status bar.
            const bool statusSymbols = depth <= 1 && box.bottom() < px.width * 60 / 390 && box.left() > px.width * 2 / 3;
            const bool bar = j == i + 1 && first.box.width() >= 15 * first.box.height() &&
                             first.pixels * 10 >= first.box.width() * first.box.height() * 8;
            if (box.height() < 6 || bar || onlyRings || statusSymbols) continue;
            out.push_back({box, area, background});
        }
    }
}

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

std::vector<FlatBlock> flatBlocks(const Pixels& px) {
    constexpr int kFlat = 6;    // compression noise inside a flat fill
    constexpr int kJoin = 3;    // a gradient's step from one pixel to the next
    constexpr int kDrift = 14;  // the widest spread of colour within a block
    const int w = px.width, h = px.height;
    const int blockSide = std::max(12, w * 20 / 390);
    const auto flatAt = [&](int x, int y) {
        const uchar* p = px.at(x, y);
        const Rgb c{p[0], p[1], p[2]};
        return (x < 2 || distance(px.at(x - 2, y), c) <= kFlat) && (x + 2 >= w || distance(px.at(x + 2, y), c) <= kFlat) &&
               (y < 2 || distance(px.at(x, y - 2), c) <= kFlat) && (y + 2 >= h || distance(px.at(x, y + 2), c) <= kFlat);
    };
    std::vector<int> parent(size_t(w) * size_t(h), -1);
    const auto find = [&parent](int i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    };
    const auto join = [&](int a, int b) {
        a = find(a), b = find(b);
        if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (flatAt(x, y)) parent[size_t(y) * size_t(w) + size_t(x)] = y * w + x;
    const auto close = [&](int x0, int y0, int x1, int y1) {
        const uchar* a = px.at(x0, y0);
        return distance(px.at(x1, y1), Rgb{a[0], a[1], a[2]}) <= kJoin;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            if (parent[size_t(i)] < 0) continue;
            if (x + 1 < w && parent[size_t(i) + 1] >= 0 && close(x, y, x + 1, y)) join(i, i + 1);
            if (y + 1 < h && parent[size_t(i) + size_t(w)] >= 0 && close(x, y, x, y + 1)) join(i, i + w);
        }
    struct Region {
        QRect box;
        int pixels = 0;
        std::array<int, 3> low{255, 255, 255}, high{0, 0, 0};
        std::array<qint64, 3> sum{0, 0, 0};
    };
    std::vector<int> index(parent.size(), -1);
    std::vector<Region> regions;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            if (parent[size_t(i)] < 0) continue;
            const int root = find(i);
            if (index[size_t(root)] < 0) {
                index[size_t(root)] = int(regions.size());
                regions.push_back({});
            }
            Region& r = regions[size_t(index[size_t(root)])];
            r.box = r.box.isNull() ? QRect(x, y, 1, 1) : r.box.united(QRect(x, y, 1, 1));
            ++r.pixels;
            const uchar* p = px.at(x, y);
            for (int c = 0; c < 3; ++c) {
                r.low[size_t(c)] = std::min(r.low[size_t(c)], int(p[c]));
                r.high[size_t(c)] = std::max(r.high[size_t(c)], int(p[c]));
                r.sum[size_t(c)] += p[c];
            }
        }
    std::vector<FlatBlock> blocks;
    std::vector<int> roots;
    for (size_t i = 0; i < parent.size(); ++i)
        if (parent[i] >= 0 && index[i] >= 0) roots.push_back(int(i));
    for (const int root : roots) {
        const Region& r = regions[size_t(index[size_t(root)])];
        if (std::min(r.box.width(), r.box.height()) < blockSide || r.pixels * 3 < r.box.width() * r.box.height()) continue;
        if (r.box.width() >= w - 2 && r.box.height() >= h - 2) continue;  // the page itself
        bool drifts = false;
        for (int c = 0; c < 3; ++c) drifts = drifts || r.high[size_t(c)] - r.low[size_t(c)] > kDrift;
        if (drifts) continue;
        // Row by row, from the region's first pixel to its last: a bubble
        // spans its box, a diagonal stripe a sliver of it.
        qint64 spanned = 0;
        for (int y = r.box.top(); y <= r.box.bottom(); ++y) {
            int first = -1, last = -1;
            for (int x = r.box.left(); x <= r.box.right(); ++x) {
                const int i = y * w + x;
                if (parent[size_t(i)] >= 0 && find(i) == root) {
                    if (first < 0) first = x;
                    last = x;
                }
            }
            if (first >= 0) spanned += last - first + 1;
        }
        if (spanned * 100 < qint64(r.box.width()) * r.box.height() * 85) continue;
        blocks.push_back({r.box, {int(r.sum[0] / r.pixels), int(r.sum[1] / r.pixels), int(r.sum[2] / r.pixels)}});
    }
    // A block within another is read with it (a quote inside its bubble).
    std::erase_if(blocks, [&blocks](const FlatBlock& b) {
        return std::any_of(blocks.begin(), blocks.end(), [&b](const FlatBlock& o) {
            return &o != &b && o.box.adjusted(-2, -2, 2, 2).contains(b.box) && o.box != b.box;
        });
    });
    return blocks;
}

// Top to bottom; lines that share their rows, left to right.
void sortIntoReadingOrder(std::vector<LineBox>& lines) {
    std::sort(lines.begin(), lines.end(), [](const LineBox& a, const LineBox& b) { return a.box.top() < b.box.top(); });
    for (size_t start = 0; start < lines.size();) {
        size_t end = start + 1;
        const QRect& first = lines[start].box;
        while (end < lines.size() && lines[end].box.top() < first.top() + first.height() / 2) ++end;
        std::sort(lines.begin() + qsizetype(start), lines.begin() + qsizetype(end),
                  [](const LineBox& a, const LineBox& b) { return a.box.left() < b.box.left(); });
        start = end;
    }
}

// Emoji are pictures, not text: read as ink they come out as characters and
// spoil their neighbours (晚安🌙 read as 晚晚安), and, brighter than the text,
// they would set the ink's full black. Chat text is black, white or grey, so
// its pixels lie between the background and black or white; an emoji's lie
// off both lines. A blob of ink with many such pixels is a picture, unless
// they lie between the background and one colour: a name in red is text.
std::vector<QRect> pictures(const Pixels& px, const QRect& crop, Rgb background) {
    const auto offLine = [&background](const uchar* p, Rgb to) {
        const double axis[3] = {double(to.r - background.r), double(to.g - background.g), double(to.b - background.b)};
        const double length = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
        const double v[3] = {double(p[0] - background.r), double(p[1] - background.g), double(p[2] - background.b)};
        const double t = length < 1 ? 0 : std::clamp((v[0] * axis[0] + v[1] * axis[1] + v[2] * axis[2]) / length, 0.0, 1.0);
        double residual = 0;
        for (int c = 0; c < 3; ++c) residual += (v[c] - t * axis[c]) * (v[c] - t * axis[c]);
        return residual > 60.0 * 60.0;
    };
    // Grey text on a green bubble is off both lines too, but no more colourful
    // than the bubble; an emoji is.
    const auto chroma = [](const uchar* p) { return std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}); };
    const int backgroundChroma =
        std::max({background.r, background.g, background.b}) - std::min({background.r, background.g, background.b});
    constexpr int kInk = 30;
    const std::vector<Component> ink = components(px, crop, background, kInk);
    std::vector<QRect> found;
    for (const Component& c : ink) {
        if (c.box.height() * 3 < crop.height() || c.pixels < 16) continue;
        int off = 0, strongest = 0;
        Rgb colour;
        for (int y = c.box.top(); y <= c.box.bottom(); ++y)
            for (int x = c.box.left(); x <= c.box.right(); ++x) {
                const uchar* p = px.at(x, y);
                if (const int d = distance(p, background); d > strongest) strongest = d, colour = {p[0], p[1], p[2]};
                if (distance(p, background) > kInk && chroma(p) > backgroundChroma + 40 && offLine(p, {0, 0, 0}) &&
                    offLine(p, {255, 255, 255}))
                    ++off;
            }
        if (off * 10 < c.pixels * 3) continue;
        int offColour = 0;
        for (int y = c.box.top(); y <= c.box.bottom(); ++y)
            for (int x = c.box.left(); x <= c.box.right(); ++x)
                if (const uchar* p = px.at(x, y); distance(p, background) > kInk && offLine(p, colour)) ++offColour;
        if (offColour * 10 >= c.pixels) found.push_back(c.box);
    }
    // Its outline and the parts of it that came apart go with it.
    std::vector<QRect> masked;
    for (const QRect& picture : found) {
        QRect box = picture.adjusted(-2, -2, 2, 2);
        for (const Component& c : ink)
            if (picture.contains(c.box.center())) box = box.united(c.box.adjusted(-1, -1, 1, 1));
        masked.push_back(box & crop);
    }
    return masked;
}

// The line as dark text on white, the height the engine reads best, with a
// margin: the distance from the line's background colour is the ink, so
// any bubble colour and either polarity come out the same.
QImage lineImage(const Pixels& px, const LineBox& line, int targetHeight) {
    const int h = line.box.height();
    const QRect crop = line.box.adjusted(-h / 4, -h / 8, h / 4, h / 8) & line.area.adjusted(1, 1, -1, -1);
    const std::vector<QRect> masked = pictures(px, crop, line.background);
    const auto isPicture = [&masked](int x, int y) {
        return std::any_of(masked.begin(), masked.end(), [x, y](const QRect& r) { return r.contains(x, y); });
    };
    std::array<int, 256> histogram{};
    for (int y = crop.top(); y <= crop.bottom(); ++y)
        for (int x = crop.left(); x <= crop.right(); ++x)
            if (!isPicture(x, y)) ++histogram[distance(px.at(x, y), line.background)];
    // A picture becomes the paper around it, not whiter: its edge would read as a mark.
    const int paper = int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    // The strongest ink sets full black: the 98th percentile of the distances.
    int reference = 255;
    const int counted = std::accumulate(histogram.begin(), histogram.end(), 0);
    for (int d = 255, above = 0; d > 0; --d) {
        above += histogram[d];
        if (above * 50 >= counted) {
            reference = d;
            break;
        }
    }
    reference = std::max(reference, 30);
    QImage gray(crop.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < crop.height(); ++y) {
        uchar* target = gray.scanLine(y);
        for (int x = 0; x < crop.width(); ++x) {
            const int d = isPicture(crop.left() + x, crop.top() + y)
                              ? paper
                              : distance(px.at(crop.left() + x, crop.top() + y), line.background);
            target[x] = uchar(255 - std::min(255, d * 255 / reference));
        }
    }
    if (!masked.empty()) {
        // Cut out, not blanked: the engine read a wide blank between two
        // characters as a quotation mark. A character's gap is left.
        std::vector<bool> keep(size_t(crop.width()), true);
        for (const QRect& r : masked)
            for (int x = r.left() + h / 5; x <= r.right(); ++x)
                if (x >= crop.left() && x <= crop.right()) keep[size_t(x - crop.left())] = false;
        const int kept = int(std::count(keep.begin(), keep.end(), true));
        QImage cut(kept, crop.height(), QImage::Format_Grayscale8);
        for (int y = 0; y < crop.height(); ++y) {
            const uchar* from = gray.constScanLine(y);
            uchar* to = cut.scanLine(y);
            for (int x = 0; x < crop.width(); ++x)
                if (keep[size_t(x)]) *to++ = from[x];
        }
        if (kept > 0) gray = cut;
    }
    const double scale = double(targetHeight) / h;
    if (scale > 1.05 || scale < 0.7)
        gray = gray.scaled(qRound(gray.width() * scale), qRound(gray.height() * scale), Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    const int margin = targetHeight / 3;
    QImage framed(gray.width() + 2 * margin, gray.height() + 2 * margin, QImage::Format_Grayscale8);
    framed.fill(255);
    for (int y = 0; y < gray.height(); ++y)
        std::memcpy(framed.scanLine(y + margin) + margin, gray.constScanLine(y), size_t(gray.width()));
    return framed;
}

bool isWide(QChar c) { return c.unicode() >= 0x2E80; }
bool isLatinLetter(QChar c) { return c.unicode() < 0x80 && c.isLetter(); }

// The engine puts spaces between Chinese characters; a reader sees none.
QString tidied(const QString& text) {
    QString line = text.simplified();
    QString out;
    out.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u' ' && i > 0 && i + 1 < line.size() && isWide(line[i - 1]) && isWide(line[i + 1])) continue;
        out.append(line[i]);
    }
    return out;
}

// In a sans-serif face a capital I is a plain bar, which the English model
// reads as "|"; between words it is the pronoun.
QString withCapitalI(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == u'|' && (i == 0 || text[i - 1] == u' ') &&
            (i + 1 == text.size() || text[i + 1] == u' ' || text[i + 1] == u'\''))
            text[i] = u'I';
    return text;
}

bool hasLetterOrDigit(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

}  // namespace

// --- Tesseract -------------------------------------------------------------------

namespace {

constexpr int kTargetLineHeight = 26;
constexpr int kResolution = 300;
constexpr int kThreads = 2;  // the engine is single-threaded here; two lines at a time

// Shared by the threads reading one image. There is no time limit: on a busy
// machine a working recognition may take minutes, and a limit that fired
// would report a readable screenshot as holding no text.
struct Watch {
    const std::atomic_bool* stop;   // the caller's; may be null
    std::atomic_bool ended{false};  // a thread failed: the others stop too

    bool cancelled() const { return stop && stop->load(); }
    bool over() const { return ended.load() || cancelled(); }
};

bool cancelRecognition(void* watch) { return static_cast<Watch*>(watch)->over(); }

}  // namespace

// One reading of a line: its text, and its words (for Chinese, mostly one
// character each) with the engine's confidence in each, in text order.
struct Word {
    QString text;
    float confidence = 0;
    QRect box;  // in the line image

    bool oneCharacter() const { return text.size() == 1 && isWide(text[0]) && text[0].isLetter(); }
};

struct Reading {
    QString text;
    std::vector<Word> words;
};

// The reading's text with its words replaced, one for one.
QString withWords(const Reading& reading, const std::vector<Word>& words) {
    QString out;
    qsizetype at = 0;
    for (size_t i = 0; i < reading.words.size(); ++i) {
        const qsizetype found = reading.text.indexOf(reading.words[i].text, at);
        if (found < 0) return reading.text;
        out += QStringView(reading.text).mid(at, found - at);
        out += words[i].text;
        at = found + reading.words[i].text.size();
    }
    return out + QStringView(reading.text).mid(at);
}

// The cells of a line's characters, left to right. The engine's own boxes
// are rough (they cut into one character and take in the next comma), so
// the cells are found from the ink: Chinese characters are about as wide as
// the line is high, and runs of inked columns are joined up to that width.
std::vector<QRect> characterCells(const QImage& line) {
    constexpr int ink = 128;
    int top = line.height(), bottom = -1;
    std::vector<bool> inked(size_t(line.width()), false);
    for (int y = 0; y < line.height(); ++y) {
        const uchar* row = line.constScanLine(y);
        for (int x = 0; x < line.width(); ++x)
            if (row[x] < ink) {
                inked[size_t(x)] = true;
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    }
    std::vector<QRect> cells;
    if (bottom < top) return cells;
    const int widest = (bottom - top + 1) * 23 / 20;
    for (int x = 0; x < line.width();) {
        if (!inked[size_t(x)]) {
            ++x;
            continue;
        }
        const int left = x;
        int right = x;
        while (x < line.width()) {
            int end = x;
            while (end < line.width() && inked[size_t(end)]) ++end;
            if (end - left > widest && right > left) break;
            right = end - 1;
            x = end;
            while (x < line.width() && !inked[size_t(x)]) ++x;
            if (x >= line.width() || x - left >= widest) break;
        }
        cells.emplace_back(QPoint(left, top), QPoint(right, bottom));
        x = std::max(x, right + 1);
    }
    return cells;
}

// Each word's cell: by order when the line has one cell per word, else the
// cell under the middle of a one-character word's box.
std::vector<QRect> wordCells(const std::vector<Word>& words, const QImage& line) {
    const std::vector<QRect> found = characterCells(line);
    std::vector<QRect> cells(words.size());
    if (found.size() == words.size() &&
        std::all_of(words.begin(), words.end(), [](const Word& w) { return w.text.size() == 1; })) {
        std::copy(found.begin(), found.end(), cells.begin());
        return cells;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].oneCharacter()) continue;
        const int centre = words[i].box.center().x();
        for (const QRect& c : found)
            if (c.left() <= centre && centre <= c.right()) cells[i] = c;
    }
    return cells;
}

// Whether two cells hold the same glyph: the same size within a pixel or
// two, and few pixels where one is ink and the other paper (a tenth of the
// ink; the same character drawn twice differs by under a twentieth).
bool sameGlyph(const QImage& line, const QRect& a, const QRect& b) {
    if (std::abs(a.width() - b.width()) > 2) return false;
    const int width = std::min(a.width(), b.width());
    int ink = 0, differ = 0;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const uchar* row = line.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const int p = row[a.left() + x], q = row[b.left() + x];
            if (p < 128 || q < 128) ++ink;
            if (std::abs(p - q) > 128) ++differ;
        }
    }
    return ink > 0 && differ * 10 <= ink;
}

// One character cut out of a line image, with a white margin.
QImage cell(const QImage& line, const QRect& box) {
    const QRect inside = box.adjusted(-2, -2, 2, 2) & line.rect();
    constexpr int margin = 12;
    QImage framed(inside.width() + 2 * margin, inside.height() + 2 * margin, QImage::Format_Grayscale8);
    framed.fill(255);
    for (int y = 0; y < inside.height(); ++y)
        std::memcpy(framed.scanLine(y + margin) + margin, line.constScanLine(inside.top() + y) + inside.left(),
                    size_t(inside.width()));
    return framed;
}

// Read together as "chi_sim+eng", a short Chinese line often came out as
// English nonsense. So each line is read with the Chinese model, which knows
// Latin letters too, and a line that came out with no Chinese in it is read
// again with the English one, which tells "I" from "|" and "l". A Chinese
// character read with little confidence is read again by the Han script
// model, trained on other text, first in its line, then on its own (the
// Chinese model confuses some characters, 嗯 for 咽, only in a line): the
// surest reading wins.
struct TesseractRecognizer::Engine {
    std::unique_ptr<ocr::LineEngine> chinese;
    std::unique_ptr<ocr::LineEngine> han;
    std::unique_ptr<ocr::LineEngine> latin;
    bool hanMissing = false;  // its data is a separate package; without it the Chinese reading stands

    static constexpr float kUnsure = 70;

    static void start(std::unique_ptr<ocr::LineEngine>& engine, const char* language) {
        if (engine) return;
        const ocr::ModuleTable* module = ocr::module();
        if (!module) throw RecognitionError();
        std::unique_ptr<ocr::LineEngine> made(module->makeEngine());
        if (!made->start(language)) throw RecognitionError();
        engine = std::move(made);
    }

    void start() { start(chinese, "chi_sim"); }

    static Reading read(ocr::LineEngine& engine, const QImage& line, Watch& watch, bool oneCharacter = false) {
        ocr::EngineReading out;
        const bool read = engine.read(line, kResolution, oneCharacter, &cancelRecognition, &watch, out);
        if (watch.cancelled()) throw CancellationError();
        if (!read) throw RecognitionError();
        Reading reading;
        reading.text = tidied(out.text);
        reading.words.reserve(out.words.size());
        for (ocr::EngineWord& w : out.words) reading.words.push_back({std::move(w.text), w.confidence, w.box});
        return reading;
    }

    // The line's words, each the surest of the readings of the line by
    // both models and, for an unsure character, of itself alone.
    std::vector<Word> surest(const Reading& reading, const QImage& line, Watch& watch) {
        std::vector<Word> words = reading.words;
        const auto unsure = [](const Word& w) {
            return w.confidence < kUnsure && std::any_of(w.text.begin(), w.text.end(), isWide);
        };
        if (hanMissing || std::none_of(words.begin(), words.end(), unsure)) return words;
        try {
            start(han, "HanS");
        } catch (const RecognitionError&) {
            hanMissing = true;
            return words;
        }
        const Reading other = read(*han, line, watch);
        if (other.words.size() == words.size())
            for (size_t i = 0; i < words.size(); ++i)
                if (other.words[i].confidence > words[i].confidence)
                    words[i] = {other.words[i].text, other.words[i].confidence, words[i].box};
        const std::vector<QRect> cells = wordCells(words, line);
        for (size_t i = 0; i < words.size(); ++i) {
            Word& word = words[i];
            if (!unsure(word) || !word.oneCharacter() || cells[i].isEmpty()) continue;
            // One cell holds one character: an unsure one that shares its
            // neighbour's cell was read from the neighbour's strokes.
            if ((i > 0 && cells[i - 1] == cells[i]) || (i + 1 < words.size() && cells[i + 1] == cells[i])) {
                word.text.clear();
                continue;
            }
            const QImage alone = cell(line, cells[i]);
            for (ocr::LineEngine* engine : {chinese.get(), han.get()}) {
                const Reading character = read(*engine, alone, watch, true);
                if (character.words.size() == 1 && character.words[0].oneCharacter() &&
                    character.words[0].confidence > word.confidence)
                    word = {character.words[0].text, character.words[0].confidence, word.box};
            }
        }
        // The engine will not read one character twice running (嗯嗯 comes
        // out as 嗯咽): two cells of the same glyph take the surer reading.
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            Word& a = words[i];
            Word& b = words[i + 1];
            if (a.text == b.text || !a.oneCharacter() || !b.oneCharacter() || cells[i].isEmpty() || cells[i] == cells[i + 1] ||
                !sameGlyph(line, cells[i], cells[i + 1]))
                continue;
            if (a.confidence >= b.confidence)
                b.text = a.text, b.confidence = a.confidence;
            else
                a.text = b.text, a.confidence = b.confidence;
        }
        return words;
    }

    QString read(const QImage& line, Watch& watch, bool square) {
        const Reading reading = read(*chinese, line, watch);
        QString text = reading.text;
        // A lone Chinese character, the end of a wrapped line, is sometimes
        // lost when read as a line.
        if (square && !std::any_of(text.begin(), text.end(), isWide)) {
            const QString character = read(*chinese, line, watch, true).text;
            if (std::any_of(character.begin(), character.end(), isWide)) return character;
        }
        std::vector<Word> words = surest(reading, line, watch);
        text = withWords(reading, words);
        const auto latinLetters = std::count_if(text.begin(), text.end(), isLatinLetter);
        const auto wide = std::count_if(text.begin(), text.end(), isWide);
        if (latinLetters == 0) return text;
        start(latin, "eng");
        const Reading english = read(*latin, line, watch);
        if (wide == 0) return withCapitalI(english.text);
        // A mixed line keeps its Chinese: only its Latin words take the
        // English reading of the same place (an English-only reading of
        // "Good morning! 今天的" ends in "SAY").
        bool changed = false;
        for (Word& word : words) {
            if (std::any_of(word.text.begin(), word.text.end(), isWide) ||
                std::none_of(word.text.begin(), word.text.end(), isLatinLetter))
                continue;
            QStringList same;
            for (const Word& e : english.words)
                if (const int centre = e.box.center().x();
                    word.box.left() <= centre && centre <= word.box.right() && std::none_of(e.text.begin(), e.text.end(), isWide))
                    same.append(e.text);
            if (same.isEmpty()) continue;
            word.text = withCapitalI(same.join(u' '));
            changed = true;
        }
        return changed ? withWords(reading, words) : text;
    }
};

TesseractRecognizer::TesseractRecognizer() = default;
TesseractRecognizer::~TesseractRecognizer() = default;

void TesseractRecognizer::watch(std::shared_ptr<const std::atomic_bool> stop) { m_stop = std::move(stop); }

void TextRecognizer::watch(std::shared_ptr<const std::atomic_bool>) {}

namespace {

// 24-bit pixels, with transparency laid onto white: left as it is, a
// transparent background would read as black.
QImage flattenedOnWhite(const QImage& image) {
    if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB888);
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage flat(argb.size(), QImage::Format_RGB888);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* source = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* target = flat.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const int alpha = qAlpha(source[x]);
            const auto blend = [alpha](int channel) {
                return static_cast<uchar>((channel * alpha + 255 * (255 - alpha) + 127) / 255);
            };
            target[3 * x] = blend(qRed(source[x]));
            target[3 * x + 1] = blend(qGreen(source[x]));
            target[3 * x + 2] = blend(qBlue(source[x]));
        }
    }
    return flat;
}

}  // namespace

QStringList TesseractRecognizer::lines(const QImage& image) {
    Watch watch{m_stop.get()};
    if (watch.cancelled()) throw CancellationError();

    const QImage flat = flattenedOnWhite(image);
    const Pixels px{flat.constBits(), flat.width(), flat.height(), flat.bytesPerLine()};
    std::vector<LineBox> boxes;
    if (!flat.isNull()) {
        const Dominant page = dominantColour(px, px.rect());
        if (page.share >= kPageShare)
            findLines(px, px.rect(), page.colour, 0, boxes);
        else
            for (const FlatBlock& block : flatBlocks(px)) findLines(px, block.box, block.colour, 1, boxes);
    }
    sortIntoReadingOrder(boxes);
    if (boxes.empty()) return {};

    const size_t threads =
        std::min<size_t>({size_t(kThreads), boxes.size(), size_t(std::max(1U, std::thread::hardware_concurrency()))});
    while (m_engines.size() < threads) m_engines.push_back(std::make_unique<Engine>());
    std::vector<QString> texts(boxes.size());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;  // the first; the other thread's stop follows from it
    const auto work = [&](size_t worker) {
        try {
            Engine& engine = *m_engines[worker];
            engine.start();
            for (size_t i; (i = next++) < boxes.size();) {
                if (watch.cancelled()) throw CancellationError();
                if (watch.over()) return;  // the failure is the other thread's
                const QRect& box = boxes[i].box;
                texts[i] = engine.read(lineImage(px, boxes[i], kTargetLineHeight), watch, box.width() <= box.height() * 5 / 4);
            }
        } catch (...) {
            {
                const std::lock_guard lock(failureLock);
                if (!failure) failure = std::current_exception();
            }
            watch.ended = true;  // the other thread stops too
        }
    };
    std::vector<std::thread> helpers;
    for (size_t worker = 1; worker < threads; ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);

    QStringList result;
    for (const QString& text : texts)
        if (hasLetterOrDigit(text)) result.append(text);
    return result;
}

// --- Neural models ---------------------------------------------------------------

namespace {

// The line's pixels with its emoji painted over in the colour around them:
// the reader would take a picture for a character.
QImage neuralLineImage(const Pixels& px, const QRect& box) {
    const Rgb background = dominantColour(px, box).colour;
    const std::vector<QRect> masked = pictures(px, box, background);
    QImage line(box.size(), QImage::Format_RGB888);
    for (int y = 0; y < box.height(); ++y)
        std::memcpy(line.scanLine(y), px.at(box.left(), box.top() + y), 3 * size_t(box.width()));
    for (const QRect& r : masked)
        for (int y = r.top(); y <= r.bottom(); ++y) {
            uchar* row = line.scanLine(y - box.top());
            for (int x = r.left(); x <= r.right(); ++x) {
                uchar* p = row + 3 * (x - box.left());
                p[0] = uchar(background.r), p[1] = uchar(background.g), p[2] = uchar(background.b);
            }
        }
    return line;
}

constexpr float kSureReading = 0.5F;  // below it a "line" is an icon or a picture's edge

// The detector parts a line at an emoji or a wide space; pieces of one row,
// of about one height and under one and a half heights apart (an emoji and
// its spaces), are one line again.
void joinRowPieces(std::vector<QRect>& boxes) {
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t i = 0; i < boxes.size() && !joined; ++i)
            for (size_t j = i + 1; j < boxes.size() && !joined; ++j) {
                const QRect& a = boxes[i];
                const QRect& b = boxes[j];
                const int low = std::min(a.height(), b.height()), high = std::max(a.height(), b.height());
                const int shared = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()) + 1;
                const int gap = std::max(a.left(), b.left()) - std::min(a.right(), b.right()) - 1;
                if (high * 2 > low * 3 || shared * 10 < low * 6 || gap * 2 > low * 3) continue;
                boxes[i] = a.united(b);
                boxes.erase(boxes.begin() + qsizetype(j));
                joined = true;
            }
    }
}

}  // namespace

NeuralRecognizer::NeuralRecognizer() = default;
NeuralRecognizer::~NeuralRecognizer() = default;

void NeuralRecognizer::watch(std::shared_ptr<const std::atomic_bool> stop) {
    m_tesseract.watch(stop);
    m_stop = std::move(stop);
}

QStringList NeuralRecognizer::lines(const QImage& image) {
    const auto cancelled = [this] { return m_stop && m_stop->load(); };
    if (cancelled()) throw CancellationError();
    const size_t threads = std::min<size_t>(kThreads, std::max(1U, std::thread::hardware_concurrency()));
    while (!m_missing && m_engines.size() < threads) {
        const ocr::ModuleTable* module = ocr::module();
        if (!module) throw RecognitionError();
        std::unique_ptr<ocr::NeuralEngine> engine(module->makeNeuralEngine());
        if (engine->start(ocr::modelFolder().toLocal8Bit().constData()))
            m_engines.push_back(std::move(engine));
        else
            m_missing = true;
    }
    if (m_missing) return m_tesseract.lines(image);

    const QImage flat = flattenedOnWhite(image);
    std::vector<QRect> found;
    if (!m_engines[0]->find(flat, found)) throw RecognitionError();
    joinRowPieces(found);
    const Pixels px{flat.constBits(), flat.width(), flat.height(), flat.bytesPerLine()};
    std::vector<LineBox> boxes;
    for (const QRect& box : found) {
        // The signal and battery symbols in the right third of a phone's status bar.
        if (box.bottom() < px.width * 60 / 390 && box.left() > px.width * 2 / 3) continue;
        boxes.push_back({box, px.rect(), {}});
    }
    sortIntoReadingOrder(boxes);
    std::vector<QString> texts(boxes.size());
    std::atomic<size_t> next{0};
    std::atomic_bool over{false};
    std::mutex failureLock;
    std::exception_ptr failure;  // the first; the other thread stops on it
    const auto work = [&](size_t worker) {
        try {
            for (size_t i; !over && (i = next++) < boxes.size();) {
                if (cancelled()) throw CancellationError();
                QString text;
                float confidence = 0;
                if (!m_engines[worker]->read(neuralLineImage(px, boxes[i].box), text, confidence)) throw RecognitionError();
                text = text.simplified();
                if (confidence >= kSureReading && hasLetterOrDigit(text)) texts[i] = text;
            }
        } catch (...) {
            const std::lock_guard lock(failureLock);
            if (!failure) failure = std::current_exception();
            over = true;
        }
    };
    std::vector<std::thread> helpers;
    for (size_t worker = 1; worker < std::min(threads, boxes.size()); ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
    QStringList result;
    for (QString& text : texts)
        if (!text.isEmpty()) result.append(std::move(text));
    if (result.isEmpty()) return m_tesseract.lines(image);
    return result;
}

// --- Decoding --------------------------------------------------------------------

namespace {

QString sourceHeading(const QString& fileName) { return u"【截图来源："_s % fileName % u"】\n"_s; }

QString recognizeAll(const QList<QUrl>& urls, const ScreenshotOCR::RecognizerFactory& factory,
                     const std::shared_ptr<const std::atomic_bool>& stop) {
    std::unique_ptr<TextRecognizer> recognizer;
    QStringList blocks;
    for (const QUrl& url : urls) {
        if (stop && stop->load()) throw CancellationError();
        const QString path = url.toLocalFile();
        const QString fileName = url.fileName();
        const QString tooLarge = u"图片 "_s % fileName % u" 超过 20MB"_s;
        const QString unreadable = u"无法读取图片 "_s % fileName % u"，请使用 PNG、JPEG 或 HEIC"_s;
        QImage image;
        {
            QByteArray data;
            try {
                // Only regular files are read, opened without blocking: a pipe
                // or device could block forever.
                data = storage::readCapped(path, ScreenshotOCR::maximumFileSize);
            } catch (const FileError& e) {
                if (e.code() == EISDIR || e.code() == EINVAL) throw CoachError(unreadable);
                throw;
            }
            if (data.size() > ScreenshotOCR::maximumFileSize) throw CoachError(tooLarge);
            image = ScreenshotOCR::decode(data);
        }
        if (image.isNull()) throw CoachError(unreadable);

        const QString nothingFound = u"未能从图片 "_s % fileName % u" 识别出文字"_s;
        if (!recognizer) {
            recognizer = factory ? factory() : std::make_unique<NeuralRecognizer>();
            recognizer->watch(stop);
        }
        const QStringList lines = recognizer->lines(image);
        image = QImage();  // one bitmap at a time
        const QString joined = lines.join(u'\n');
        if (joined.isEmpty()) throw CoachError(nothingFound);
        blocks.append(sourceHeading(fileName) + joined);
    }
    return blocks.join(u"\n\n"_s) + u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s;
}

// The worker's answer: the text, or the failure to rethrow on the caller's
// thread with its own type (QtConcurrent would wrap foreign exceptions).
struct Outcome {
    QString text;
    std::exception_ptr error;
};

ScreenshotOCR::RecognizerFactory& installedFactory() {
    static ScreenshotOCR::RecognizerFactory factory;
    return factory;
}

}  // namespace

QImage ScreenshotOCR::decode(const QByteArray& data) {
    // An ISO media file (its "ftyp" box first) may be HEIF, which only the
    // module reads; nothing else loads it.
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = ocr::module();
        if (module && module->isHeif(data)) return module->decodeHeif(data);
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The content decides the format, never the file's extension.
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}

void ScreenshotOCR::setRecognizerFactory(RecognizerFactory factory) { installedFactory() = std::move(factory); }

QCoro::Task<QString> ScreenshotOCR::recognize(QList<QUrl> urls, std::shared_ptr<Cancellation> cancel) {
    if (urls.isEmpty()) throw CoachError(u"请至少选择一张截图"_s);
    if (urls.size() > maximumImages) throw CoachError(u"一次最多识别 8 张截图"_s);

    // The worker cannot read the Cancellation (it lives on this thread), so
    // its signal raises a flag the worker can.
    auto stop = std::make_shared<std::atomic_bool>(false);
    QMetaObject::Connection watching;
    if (cancel) {
        if (cancel->isCancelled()) *stop = true;
        watching = QObject::connect(cancel.get(), &Cancellation::cancelled, cancel.get(), [stop] { *stop = true; });
    }
    auto work = [urls, factory = installedFactory(), stop]() -> Outcome {
        try {
            return {recognizeAll(urls, factory, stop), nullptr};
        } catch (...) {
            return {QString(), std::current_exception()};
        }
    };
    // QCoro resumes from the event loop once the worker is done. (The future
    // is a named variable: this compiler, GCC 12, destroys temporaries of a
    // co_await expression twice.)
    QFuture<Outcome> worker = QtConcurrent::run(std::move(work));
    Outcome outcome = co_await worker;
    QObject::disconnect(watching);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.text;
}
