#pragma once

// The HTTP engine: talks to any service that speaks the OpenAI
// chat-completions protocol. No state; every request runs in a fresh libcurl
// transfer of the network module. The engine's own checks throw CoachError
// with the text shown to the user; network failures throw NetworkError and a
// cancelled call throws CancellationError.

#include "base/Cancellation.h"
#include "base/ServiceAddress.h"
#include "model/AnalysisResponse.h"
#include "model/EngineSession.h"
#include "records/Records.h"

#include <QByteArray>
#include <QUrl>

#include <QCoroTask>

#include <memory>
#include <optional>

class KnowledgeLibrary;

namespace CoachClient {

inline constexpr qint64 streamedByteLimit = 8 * 1024 * 1024;
// A model list is a few kilobytes; a service that sends more is cut off.
inline constexpr qint64 modelListByteLimit = streamedByteLimit;

// ---- address rules ----

// The chat-completions URL for a configuration; checks the model name first.
QUrl endpoint(const ModelConfiguration& configuration);
// The validated base address (trimmed, HTTPS or loopback HTTP, no user
// information, query or fragment), path kept as typed.
QUrl trustedBaseURL(const ModelConfiguration& configuration);
// The model-list URL of a validated base address.
QUrl modelsURL(const QUrl& base);
// The host as typed, and whether it is loopback (base/ServiceAddress.h).
using ServiceAddress::isLoopbackHost;
using ServiceAddress::typedHost;
// Throws when the address (as typed) names a remote host and the key is blank.
// The key itself is never changed.
void requireKeyIfNeeded(const QString& apiKey, const QString& address);
// Refuses a key that would not survive as one header line.
void requireSendableKey(const QString& apiKey);
// Judges a response status; none means the reply was not an HTTP response.
void validate(std::optional<int> status);

// ---- model list ----

QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey);
QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey, EngineSession session,
                                          std::shared_ptr<Cancellation> cancellation = {});
// The ids of a model-list body, filtered for the provider and sorted.
QList<AvailableModel> parseModels(const QByteArray& body, const OpenEnum<ModelProvider>& provider);

// ---- chat request ----

struct ChatRequest {
    QUrl url;
    QByteArray body;  // compact JSON: model, messages, stream
    QList<QString> references;
    bool streamed = false;
};

// Everything that is decided before any network traffic: the endpoint, the
// key rules, the articles, the history window and the body.
ChatRequest buildRequest(const Conversation& conversation, const ModelConfiguration& configuration, const QString& apiKey,
                         const KnowledgeLibrary& library, bool streamed);

// One question. With a handler the reply is read as it arrives (event stream
// or JSON, at most 8 MiB) and every partial text is handed over; without one
// the whole body is read as one JSON reply. `library` is read before the
// first suspension only.
QCoro::Task<AnalysisResponse> analyze(Conversation conversation, ModelConfiguration configuration, QString apiKey,
                                      const KnowledgeLibrary& library, EngineSession session, PartialHandler onPartial = {},
                                      std::shared_ptr<Cancellation> cancellation = {});

// A plain JSON reply: the first choice's non-blank message content, handed to
// the handler before its finish reason is judged.
AnalysisResponse parseReply(const QByteArray& data, const QList<QString>& references, const PartialHandler& onPartial);

}  // namespace CoachClient
