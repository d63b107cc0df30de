#pragma once

// --app-status-check: questions about the application itself are answered
// locally with their boundary statements, ordinary questions and an empty
// draft go to the model, and a real store on isolated storage answers such a
// question without a model request, keeps the pending attachment and saves.

#include <QString>

namespace AppStatusSelfCheck {

// Runs on the main thread. Throws CoachError with the failing stage's text;
// errors of loading the saved file and of the store's storage check pass
// through unchanged.
void run(const QString& resources);

// The first stage alone: the shipped training record under `resources` is
// readable, at most 16,384 bytes, decodes, admits no private history, and
// when it claims a checked run, names at least one sample and synthetic
// methods only.
void checkTrainingRecord(const QString& resources);

}  // namespace AppStatusSelfCheck
