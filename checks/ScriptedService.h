#pragma once

// A chat-completions service on this machine for the engine's checks: it
// answers every request with one scripted reply and keeps each request.

#include "model/HttpModule.h"

#include <memory>

namespace selfcheck {

// Throws a CoachError when no loopback port can be had.
std::unique_ptr<http::ScriptedPeer> startScriptedService();

}  // namespace selfcheck
