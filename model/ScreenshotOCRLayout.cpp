#include "model/ScreenshotOCRLayout.h"

#include <array>

namespace screenshot {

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
            const bool statusSymbols = depth <= 1 && amongStatusSymbols(px, box);
            const bool bar = j == i + 1 && first.box.width() >= 15 * first.box.height() &&
                             first.pixels * 10 >= first.box.width() * first.box.height() * 8;
            if (box.height() < 6 || bar || onlyRings || statusSymbols) continue;
            out.push_back({box, area, background});
        }
    }
}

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
                // Seen through its neighbours on the row: text drawn for an LCD
                // screen (subpixel antialiasing) fringes each stem with colour,
                // one hue left of it and its opposite right, which mix to grey
                // again; an emoji's colour fills its shape and stays.
                const uchar* left = px.at(std::max(x - 1, crop.left()), y);
                const uchar* right = px.at(std::min(x + 1, crop.right()), y);
                const uchar mixed[3] = {uchar((left[0] + p[0] + right[0]) / 3), uchar((left[1] + p[1] + right[1]) / 3),
                                        uchar((left[2] + p[2] + right[2]) / 3)};
                if (distance(p, background) > kInk && chroma(mixed) > backgroundChroma + 40 && offLine(mixed, {0, 0, 0}) &&
                    offLine(mixed, {255, 255, 255}))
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

}  // namespace screenshot
