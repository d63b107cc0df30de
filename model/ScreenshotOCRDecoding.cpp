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

bool withinBudget(QSize size) {
    return size.isValid() && !size.isEmpty() && qint64(size.width()) * size.height() <= ScreenshotOCR::maximumPixels;
}

}  // namespace

QSize ScreenshotOCR::declaredSize(const QByteArray& data) {
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = heifModule(data);
        return module ? module->heifSize(data) : QSize();
    }
    const char* format = pictureFormat(data);
    if (!format) return {};
    return readerFor(data, format)->reader.size();
}

QImage ScreenshotOCR::decode(const QByteArray& data) {
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = heifModule(data);
        return module ? screenshot::flattenedOnWhite(module->decodeHeif(data, maximumPixels)) : QImage();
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
    if (image.isNull() || qint64(image.width()) * image.height() > maximumPixels) return {};
    // One working copy in the recogniser's form; the decoded one goes here.
    return screenshot::flattenedOnWhite(std::exchange(image, QImage()));
}
