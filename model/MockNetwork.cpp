/*
 * Scripts the network for checks and tests. The script and the recorded requests live in one
 * shared state, which session() passes to each manager it makes, so responses queued after a
 * session was created still reach it.
 */
#include "model/MockNetwork.h"

#include "model/HttpModule.h"

MockResponse MockResponse::withBody(int status, QByteArray contentType, const QByteArray& body, qsizetype chunkSize) {
    MockResponse r;
    r.status = status;
    if (!contentType.isEmpty()) r.headers.append({"Content-Type", std::move(contentType)});
    // Zero or less means one piece. Ten bytes with a size of 4 give pieces of 4, 4 and 2; an empty
    // body gives none.
    if (chunkSize <= 0) chunkSize = qMax<qsizetype>(body.size(), 1);
    for (qsizetype at = 0; at < body.size(); at += chunkSize) r.chunks.append(body.mid(at, chunkSize));
    return r;
}

MockNetwork::MockNetwork() : m_state(std::make_shared<MockNetworkState>()) {}

void MockNetwork::enqueue(MockResponse response) { m_state->queue.append(std::move(response)); }
void MockNetwork::setFallback(MockResponse response) { m_state->fallback = std::move(response); }
const QList<MockRequest>& MockNetwork::requests() const { return m_state->requests; }
void MockNetwork::clearRequests() { m_state->requests.clear(); }

EngineSession MockNetwork::session(std::chrono::milliseconds timeout) const {
    std::shared_ptr<MockNetworkState> state = m_state;
    // The closure holds the state itself, not this object, so a session may outlive its
    // MockNetwork.
    return EngineSession{[state]() -> std::unique_ptr<QNetworkAccessManager> {
                             return std::unique_ptr<QNetworkAccessManager>(http::requireModule().mockManager(state));
                         },
                         timeout};
}
