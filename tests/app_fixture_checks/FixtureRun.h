#pragma once

// The standalone chat server played from a script, and what a check run
// leaves behind in its private home.

#include "support/ImmutableFlag.h"
#include "support/RunTandril.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

namespace fixturerun {

// One event-stream reply made of content deltas, then "[DONE]".
QJsonObject streamed(const QStringList& parts, int delayMs = 0, bool done = true);
QJsonObject jsonReply(const QString& content);
QJsonObject status(int code);

class FixtureServer {
public:
    // Starts the server with these completion replies; empty base() when it
    // did not start.
    explicit FixtureServer(const QJsonArray& completions);
    ~FixtureServer();
    const QString& base() const { return m_base; }
    // Every request logged so far (waits briefly for late lines).
    QList<QJsonObject> requests();

private:
    std::unique_ptr<QProcess> m_process;
    QString m_base;
    QList<QJsonObject> m_log;
    QString m_scriptDir;
};

// Names in a folder (hidden ones included), sorted; empty when it is missing.
QStringList entries(const QString& folder);
// Settings suites of the check modes left beside the application's settings.
QStringList leftoverSuites(const PrivateHome& home);
// Whether a file carries the immutable flag.
bool isImmutable(const QString& path);

}  // namespace fixturerun
