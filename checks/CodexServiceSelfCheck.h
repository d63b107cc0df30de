#pragma once

// The Codex stage of the self-check mode: an offline pass over synthetic
// runtime notifications, then a private runtime in a throw-away folder that
// must show no account, its tool features switched off, and answer a
// model-list request.

#include <QCoro/QCoroTask>

class CodexService;

namespace CodexServiceSelfCheck {
// Throws CoachError with the failure text (or the service's own error); the
// folder and the child are gone on every path.
QCoro::Task<void> run();
// Feeds synthetic notifications to the service's message handler and checks
// how the turn and the login take them; needs no child process. Throws
// CoachError.
void verifyNotificationParsing(CodexService& service);
}  // namespace CodexServiceSelfCheck
