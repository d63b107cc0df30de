// Only formats that carry their own pixels are decoded, each chosen by the
// file's first bytes and read by that format's reader alone. A reader that
// guesses (SVG, and any format whose file can name another file to load)
// would read what the user never picked.
//
// Every format answers to one pixel budget, decided from the size its header
// declares before a pixel is decoded: a file of a few kilobytes may declare
// gigabytes of pixels.

#include "model/OcrModule.h"
#include "model/ScreenshotOCR.h"
#include "model/ScreenshotOCRLayout.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

namespace {

// The Qt reader for the bytes' signature; null when it is no picture we read.
// TIFF stays: the import's panel offers it and its pixels are its own.
const char* pictureFormat(const QByteArray& data) {
    if (data.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (data.startsWith("\xff\xd8\xff")) return "jpeg";
    if (data.startsWith(QByteArrayView("II*\0", 4)) || data.startsWith(QByteArrayView("MM\0*", 4))) return "tiff";
    return nullptr;
}

// An ISO media file (its "ftyp" box first) may be HEIF, which only the
// module reads.
const ocr::ModuleTable* heifModule(const QByteArray& data) {
    if (data.size() < 12 || data.mid(4, 4) != "ftyp") return nullptr;
    const ocr::ModuleTable* module = ocr::module();
    return module && module->isHeif(data) ? module : nullptr;
}

quint32 be32(const QByteArray& data, qsizetype at) {
    const auto* p = reinterpret_cast<const uchar*>(data.constData()) + at;
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

// The largest size an image of an ISO media file declares in its item
// properties (meta > iprp > ipco > ispe), from the boxes alone; invalid when
// none is found. libheif's own reading of a file of thousands of tile items
// takes seconds before it can tell the size.
QSize largestDeclared(const QByteArray& data) {
    QSize largest;
    // The boxes of `type` within [from, to), their payload's start and end;
    // a box whose size runs past its parent ends the search.
    const auto each = [&data](qsizetype from, qsizetype to, const char* type, auto&& visit) {
        for (qsizetype at = from; at + 8 <= to;) {
            const qsizetype size = be32(data, at);
            if (size < 8 || size > to - at) return;
            if (data.mid(at + 4, 4) == type) visit(at + 8, at + size);
            at += size;
        }
    };
    each(0, data.size(), "meta", [&](qsizetype metaFrom, qsizetype metaTo) {
        each(metaFrom + 4, metaTo, "iprp", [&](qsizetype iprpFrom, qsizetype iprpTo) {  // meta is a full box
            each(iprpFrom, iprpTo, "ipco", [&](qsizetype ipcoFrom, qsizetype ipcoTo) {
                each(ipcoFrom, ipcoTo, "ispe", [&](qsizetype from, qsizetype to) {
                    if (to - from < 12) return;  // version and flags, width, height
                    const QSize size(int(std::min<quint32>(be32(data, from + 4), INT_MAX)),
                                     int(std::min<quint32>(be32(data, from + 8), INT_MAX)));
                    if (!largest.isValid() || qint64(size.width()) * size.height() > qint64(largest.width()) * largest.height())
                        largest = size;
                });
            });
        });
    });
    return largest;
}

struct Reader {
    QBuffer buffer;
    QImageReader reader;
};

std::unique_ptr<Reader> readerFor(const QByteArray& data, const char* format) {
    auto r = std::make_unique<Reader>();
    r->buffer.setData(data);
    r->buffer.open(QIODevice::ReadOnly);
    r->reader.setDevice(&r->buffer);
    r->reader.setFormat(format);
    r->reader.setDecideFormatFromContent(false);
    r->reader.setAutoTransform(true);
    return r;
}

bool withinBudget(QSize size) { return size.isValid() && !size.isEmpty() && !ScreenshotOCR::exceedsPixelBudget(size); }

}  // namespace

QSize ScreenshotOCR::declaredSize(const QByteArray& data) {
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = heifModule(data);
        if (!module) return {};
        if (const QSize largest = largestDeclared(data); !withinBudget(largest) && !largest.isEmpty()) return largest;
        return module->heifSize(data);
    }
    const char* format = pictureFormat(data);
    if (!format) return {};
    return readerFor(data, format)->reader.size();
}

QImage ScreenshotOCR::decode(const QByteArray& data) {
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = heifModule(data);
        if (!module || !withinBudget(declaredSize(data))) return {};
        return screenshot::flattenedOnWhite(module->decodeHeif(data, maximumPixels));
    }
    const char* format = pictureFormat(data);
    if (!format) return {};
    const std::unique_ptr<Reader> r = readerFor(data, format);
    if (!withinBudget(r->reader.size())) return {};
    // The budget is the rule, not Qt's own allocation limit: room for the
    // widest pixels a reader of these formats makes (16 bits a channel).
    constexpr qint64 widestPixel = 8;
    r->reader.setAllocationLimit(int(maximumPixels * widestPixel / (1024 * 1024) + 1));
    QImage image = r->reader.read();
    // What the header declared is what was decoded: a reader that made more
    // of it (a rotation aside) is not believed.
    if (image.isNull() || exceedsPixelBudget(image.size())) return {};
    // One working copy in the recogniser's form; the decoded one goes here.
    return screenshot::flattenedOnWhite(std::exchange(image, QImage()));
}
