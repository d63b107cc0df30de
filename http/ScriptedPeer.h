#pragma once

#include "model/HttpModule.h"

namespace http {

// The check modes' loopback peer (model/HttpModule.h), or null.
ScriptedPeer* startScriptedPeer();

}  // namespace http
