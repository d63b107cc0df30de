#pragma once

// The Codex stage of the self-check mode: the service's offline notification
// check, then a private runtime in a throw-away folder that must show no
// account, its tool features switched off, and answer a model-list request.

#include <QCoro/QCoroTask>

namespace CodexServiceSelfCheck {
// Throws CoachError with the failure text (or the service's own error); the
// folder and the child are gone on every path.
QCoro::Task<void> run();
}  // namespace CodexServiceSelfCheck
