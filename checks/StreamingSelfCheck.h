#pragma once

// The streaming check: event-stream fixtures fed byte by byte into the
// stream reader, the Codex notification routing on a service that is never
// started, then the HTTP engine against an in-process network that answers
// from a fixed body in fixed pieces. Nothing leaves the process and nothing
// is stored.

#include <QCoro/QCoroTask>

namespace StreamingSelfCheck {

// Throws CoachError with the failing stage's text; an error a stage does not
// expect passes through unchanged.
QCoro::Task<void> run();

}  // namespace StreamingSelfCheck
