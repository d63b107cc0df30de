#include "model/OcrModule.h"

#include "model/Modules.h"

namespace ocr {

const ModuleTable* module() {
    static const ModuleTable* const table = modules::table<ModuleTable>("libtandril-ocr.so", "tandril_ocr_module", moduleVersion);
    return table;
}

}  // namespace ocr
