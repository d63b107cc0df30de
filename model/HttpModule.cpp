/*
 * Looks up the network module's table once and keeps the answer, null included, so a failed load
 * is not tried again in this process.
 */
#include "model/HttpModule.h"

#include "base/CoachError.h"
#include "model/Modules.h"

using namespace Qt::Literals::StringLiterals;

namespace http {

const ModuleTable* module() {
    static const ModuleTable* const table =
        modules::table<ModuleTable>("libtandril-http.so", "tandril_http_module", moduleVersion);
    return table;
}

const ModuleTable& requireModule() {
    if (const ModuleTable* table = module()) return *table;
    throw CoachError(u"无法载入联网组件（libtandril-http.so），请重新安装 Tandril"_s);
}

}  // namespace http
