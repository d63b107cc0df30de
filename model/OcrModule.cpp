#include "model/OcrModule.h"

#include "model/Modules.h"

#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace ocr {

const ModuleTable* module() {
    static const ModuleTable* const table = modules::table<ModuleTable>("libtandril-ocr.so", "tandril_ocr_module", moduleVersion);
    return table;
}

QString modelFolder(const QString& programFolder) {
    if (!programFolder.isEmpty()) {
        const QFileInfo installed(programFolder + u"/" TANDRIL_DATA_FROM_PROGRAM "/ocr-models"_s);
        if (installed.isDir()) return installed.canonicalFilePath();
    }
    return QStringLiteral(TANDRIL_OCR_MODELS);
}

// From the executable's link rather than QCoreApplication's path, which
// caches what it finds unguarded: two recognitions may ask at once.
QString modelFolder() { return modelFolder(QFileInfo(QFileInfo(u"/proc/self/exe"_s).symLinkTarget()).path()); }

}  // namespace ocr
