/*
 * Takes a scripted peer from the HTTP module and turns a null result into a CoachError for the
 * caller.
 */
#include "checks/ScriptedService.h"

#include "base/CoachError.h"

using namespace Qt::Literals::StringLiterals;

namespace selfcheck {

std::unique_ptr<http::ScriptedPeer> startScriptedService() {
    std::unique_ptr<http::ScriptedPeer> peer(http::requireModule().scriptedPeer());
    if (!peer) throw CoachError(u"无法在本机启动自检用的模型服务"_s);
    return peer;
}

}  // namespace selfcheck
