#pragma once

// The refine check: drives the real store through a scripted candidate
// rewrite sequence — a doubled send starts one exchange, a rewrite takes the
// short route without articles, a cancelled rewrite is marked interrupted and
// a later one still works, the sequence survives a reload of the history file
// and, against a loopback fixture, a rewrite past the store's 45-second
// deadline ends cleanly and is retried by a store opened afresh.
//
// With --refine-fixture URL (127.0.0.1 only) it uses the HTTP engine and a
// check window whose snapshots it saves as PNG; without it the Codex
// configuration and account the user already has. The consultation lives in
// "synthetic-store" beside OUTPUT, its settings in a suite removed at the end.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace RefineSelfCheck {

// Rewrites the JSON report at `output` after every phase and prints one
// phase line per phase. Throws CoachError with the failure text, or passes on
// an error of the history reader or the report writer.
QCoro::Task<void> run(QString resources, QString output, QStringList arguments);

}  // namespace RefineSelfCheck
