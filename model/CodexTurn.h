#pragma once

// One analysis at a time through the Codex runtime: an ephemeral thread, one
// turn in it, and the routing of the runtime's turn notifications into the
// reply text.

#include "base/Cancellation.h"
#include "base/Lifetime.h"
#include "model/AnalysisResponse.h"
#include "model/CodexTurnOutput.h"
#include "model/OneShot.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

class CodexAccount;
class CodexTransport;
class KnowledgeLibrary;

// The stored result of an ended turn: its reply text, or the failure text.
struct CodexTurnResult {
    bool succeeded = false;
    QString text;  // the reply on success, the error message otherwise
};

class CodexTurn : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultTurnTimeout{120'000};

    // Asks the account whether it may run; both outlive the turn.
    CodexTurn(CodexTransport& transport, const CodexAccount& account, QObject* parent = nullptr);
    ~CodexTurn() override;

    // One question through the Codex runtime. onPartial receives the whole
    // reply text so far on the main thread. Cancelling sends one interrupt and
    // ends with CancellationError.
    QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration,
                                          const KnowledgeLibrary* library, PartialHandler onPartial = {},
                                          std::shared_ptr<Cancellation> cancellation = {});
    bool isAnalyzing() const { return m_isAnalyzing; }
    // The turn's single text input, over Conversation::historyWindow.
    static QString turnPrompt(const QList<ChatMessage>& history);

    // Tests shorten it.
    void setTurnTimeout(std::chrono::milliseconds t) { m_turnTimeout = t; }

private:
    friend struct CodexServiceProbe;  // the self-check and tests reach the turn state

    QCoro::Task<AnalysisResponse> analyze(LifetimeGuard<CodexTurn> self, Conversation conversation,
                                          ModelConfiguration configuration, const KnowledgeLibrary* library,
                                          PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation);
    void route(const QString& method, const QJsonObject& params);
    QCoro::Task<QString> awaitTurn(QString turnID, QString threadID);
    void timeoutTurn(const QString& turnID, const QString& threadID);
    void cancelActiveTurn(const QString& turnID, const QString& threadID);
    // Fails the waiting analysis, forgets the turn and asks a running runtime to stop it.
    void endActiveTurn(const QString& turnID, const QString& threadID, std::exception_ptr error);
    void interruptTurn(const QString& turnID, const QString& threadID);
    // The runtime stopped under the turn: its wait fails with `text`.
    void abandon(const QString& text);
    void failActiveTurn(const QString& text);
    void resetAnalysis();
    static QString makeEmptyWorkingDirectory();

    CodexTransport& m_transport;
    const CodexAccount& m_account;
    std::chrono::milliseconds m_turnTimeout = defaultTurnTimeout;

    std::optional<QString> m_activeTurnID;
    std::optional<QString> m_activeThreadID;
    CodexTurnOutput m_activeTurnOutput;
    PartialHandler m_activePartial;
    // Notifications of the thread that came before the turn's id was known.
    QList<std::pair<QString, QJsonObject>> m_earlyTurnEvents;
    bool m_isAnalyzing = false;
    std::shared_ptr<OneShot<QString>> m_activeTurnContinuation;
    QHash<QString, CodexTurnResult> m_completedTurns;

    Lifetime m_lifetime;  // last, so the first member to go
};
