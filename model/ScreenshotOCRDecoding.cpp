#include "model/OcrModule.h"
#include "model/ScreenshotOCR.h"

#include <QBuffer>
#include <QImageReader>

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
