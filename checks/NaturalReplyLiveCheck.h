#pragma once

// One live sample of the Codex engine's reply to an invented reply request,
// saved for a person to read. It uses the model configuration and the signed-in
// account the user already has, never signs in, never changes a setting and
// never falls back to a paid HTTP service. It judges nothing about the reply.

#include <QCoro/QCoroTask>
#include <QString>

namespace NaturalReplyLiveCheck {

// Writes {"model", "question", "reply", "synthetic"} to `output` and prints the
// sample notice. Throws CoachError, or passes on the analysis or write error.
QCoro::Task<void> run(QString resources, QString output);

}  // namespace NaturalReplyLiveCheck
