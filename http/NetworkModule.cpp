// The network module: libcurl, and what of QtNetwork the desktop's proxy
// settings and the check modes' loopback peer need, behind the small table
// of model/HttpModule.h. It knows nothing of the program's records; it only
// moves bytes.

#include "http/CurlTransfer.h"
#include "http/ScriptedPeer.h"
#include "model/HttpModule.h"

namespace {

// The certificates that requests trust instead of the system's (tests
// only); set and read on the callers' thread.
QString& trustedAuthorities() {
    static QString path;
    return path;
}

const http::ModuleTable table{
    http::moduleVersion,
    [](const http::Request& request, std::chrono::milliseconds idle) -> http::Transfer* {
        return http::startCurl(request, idle, trustedAuthorities());
    },
    [](const QString& pemFile) { trustedAuthorities() = pemFile; },
    &http::startScriptedPeer,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const http::ModuleTable* tandril_http_module() { return &table; }
