// Only formats that carry their own pixels are decoded, each chosen by the
// file's first bytes and read by that format's reader alone. A reader that
// guesses (SVG, and any format whose file can name another file to load)
// would read what the user never picked.

#include "model/OcrModule.h"
#include "model/ScreenshotOCR.h"

#include <QBuffer>
#include <QImageReader>

namespace {

// The Qt reader for the bytes' signature; null when it is no picture we read.
// TIFF stays: the import's panel offers it and its pixels are its own.
const char* pictureFormat(const QByteArray& data) {
    if (data.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (data.startsWith("\xff\xd8\xff")) return "jpeg";
    if (data.startsWith(QByteArrayView("II*\0", 4)) || data.startsWith(QByteArrayView("MM\0*", 4))) return "tiff";
    return nullptr;
}

}  // namespace

QImage ScreenshotOCR::decode(const QByteArray& data) {
    // An ISO media file (its "ftyp" box first) may be HEIF, which only the
    // module reads.
    if (data.size() >= 12 && data.mid(4, 4) == "ftyp") {
        const ocr::ModuleTable* module = ocr::module();
        if (module && module->isHeif(data)) return module->decodeHeif(data);
        return {};
    }
    const char* format = pictureFormat(data);
    if (!format) return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    return reader.read();
}
