#pragma once

// The upgrade check: guards the road of a question through the real store
// against regressions, one MODE per launch, against a loopback
// chat-completions fixture at ENDPOINT over the storage folder ROOT.
// "fail" then "retry" (a second launch over the same ROOT), "progress",
// "cancel" and "memory" send one question each; "domain" runs the domain
// fixtures, the streaming check and the backup-and-restore sequence;
// "domain-only" runs the domain fixtures alone. ROOT is never removed.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace UpgradeSelfCheck {

// Throws CoachError with the failure text, or the unchanged error of an
// operation it calls. An unknown MODE or a non-loopback ENDPOINT fails
// before anything is made.
QCoro::Task<void> run(QString resources, QString mode, QString endpoint, QString root, QStringList arguments);

// Polls a condition every 20 ms, at most 300 times; then throws
// "Upgrade condition timed out".
QCoro::Task<void> wait(std::function<bool()> condition);

// The settings suite name of this process.
QString suiteName();

}  // namespace UpgradeSelfCheck
