#pragma once

// The service's inner state, for the checks that set up a turn or a login by
// hand and look at what the handler made of the runtime's messages: the
// service's own self-check, its tests and the protocol fuzzer.

#include "model/CodexService.h"

#include <QByteArray>

struct CodexServiceProbe {
    static std::optional<QString>& activeThreadID(CodexService& s) { return s.turn().m_activeThreadID; }
    static std::optional<QString>& activeTurnID(CodexService& s) { return s.turn().m_activeTurnID; }
    static bool& isAnalyzing(CodexService& s) { return s.turn().m_isAnalyzing; }
    static PartialHandler& activePartial(CodexService& s) { return s.turn().m_activePartial; }
    static QList<std::pair<QString, QJsonObject>>& earlyTurnEvents(CodexService& s) { return s.turn().m_earlyTurnEvents; }
    static QHash<QString, CodexTurnResult>& completedTurns(CodexService& s) { return s.turn().m_completedTurns; }
    static CodexTurnOutput& activeTurnOutput(CodexService& s) { return s.turn().m_activeTurnOutput; }
    static QCoro::Task<QString> awaitTurn(CodexService& s, const QString& turn, const QString& thread) {
        return s.turn().awaitTurn(turn, thread);
    }
    static void cancelActiveTurn(CodexService& s, const QString& turn, const QString& thread) {
        s.turn().cancelActiveTurn(turn, thread);
    }
    // A turn that waits in `thread` as a running analysis leaves it.
    static void waitForTurn(CodexService& s, const QString& thread, const QString& turn) {
        activeThreadID(s) = thread;
        activeTurnID(s) = turn;
        isAnalyzing(s) = true;
    }

    static std::optional<QString>& activeLoginID(CodexService& s) { return s.account().m_activeLoginID; }
    static std::optional<qint64>& activeLoginEpoch(CodexService& s) { return s.account().m_activeLoginEpoch; }
    static qint64& accountEpoch(CodexService& s) { return s.account().m_accountEpoch; }
    // A browser login that waits as startLogin leaves it.
    static void waitForLogin(CodexService& s, const QString& login) {
        activeLoginID(s) = login;
        activeLoginEpoch(s) = accountEpoch(s);
        s.account().m_isLoggingIn = true;
    }

    static qint64 nextRequestID(CodexService& s) { return s.transport().m_nextRequestID; }
    static const QByteArray& bufferedOutput(CodexService& s) { return s.transport().m_bufferedOutput; }
};
