#include "model/MockNetwork.h"

#include <QIODevice>

struct MockNetwork::State {
    QList<MockResponse> queue;
    MockResponse fallback;
    QList<MockRequest> requests;
};

MockResponse MockResponse::withBody(int status, QByteArray contentType, const QByteArray& body, qsizetype chunkSize) {
    MockResponse r;
    r.status = status;
    if (!contentType.isEmpty()) r.headers.append({"Content-Type", std::move(contentType)});
    if (chunkSize <= 0) chunkSize = qMax<qsizetype>(body.size(), 1);
    for (qsizetype at = 0; at < body.size(); at += chunkSize) r.chunks.append(body.mid(at, chunkSize));
    return r;
}

MockNetwork::MockNetwork() : m_state(std::make_shared<State>()) {}

void MockNetwork::enqueue(MockResponse response) { m_state->queue.append(std::move(response)); }
void MockNetwork::setFallback(MockResponse response) { m_state->fallback = std::move(response); }
const QList<MockRequest>& MockNetwork::requests() const { return m_state->requests; }
void MockNetwork::clearRequests() { m_state->requests.clear(); }

EngineSession MockNetwork::session(std::chrono::milliseconds timeout) const {
    std::shared_ptr<State> state = m_state;
    return EngineSession{
        [state]() -> std::unique_ptr<QNetworkAccessManager> { return std::make_unique<MockNetworkAccessManager>(state); },
        timeout};
}

MockNetworkAccessManager::MockNetworkAccessManager(std::shared_ptr<MockNetwork::State> state, QObject* parent)
    : QNetworkAccessManager(parent), m_state(std::move(state)) {}

QNetworkReply* MockNetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) {
    MockRequest record{op, request, {}};
    if (outgoingData) record.body = outgoingData->readAll();
    m_state->requests.append(record);
    MockResponse response = m_state->queue.isEmpty() ? m_state->fallback : m_state->queue.takeFirst();
    return new MockReply(op, request, std::move(response), this);
}

MockReply::MockReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, MockResponse response, QObject* parent)
    : QNetworkReply(parent), m_response(std::move(response)) {
    setRequest(request);
    setOperation(op);
    setUrl(request.url());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &MockReply::step);
    m_timer.start(m_response.delay);
}

void MockReply::step() {
    if (m_next < 0) {
        if (m_response.status) setAttribute(QNetworkRequest::HttpStatusCodeAttribute, *m_response.status);
        for (const auto& [name, value] : m_response.headers) setRawHeader(name, value);
        m_next = 0;
        Q_EMIT metaDataChanged();
    } else if (m_next < m_response.chunks.size()) {
        m_buffer.append(m_response.chunks[m_next++]);
        Q_EMIT readyRead();
    }
    if (isFinished()) return;
    if (m_next < m_response.chunks.size()) {
        m_timer.start(m_response.delay);
    } else if (!m_response.hold) {
        end(m_response.error);
    }
}

void MockReply::end(QNetworkReply::NetworkError error) {
    if (isFinished()) return;
    m_timer.stop();
    if (error != QNetworkReply::NoError) {
        setError(error, QString());
        Q_EMIT errorOccurred(error);
    }
    setFinished(true);
    Q_EMIT finished();
}

void MockReply::abort() { end(QNetworkReply::OperationCanceledError); }

qint64 MockReply::bytesAvailable() const { return (m_buffer.size() - m_readPos) + QNetworkReply::bytesAvailable(); }

qint64 MockReply::readData(char* data, qint64 maxSize) {
    qint64 n = qMin<qint64>(maxSize, m_buffer.size() - m_readPos);
    if (n <= 0) return isFinished() ? -1 : 0;
    memcpy(data, m_buffer.constData() + m_readPos, size_t(n));
    m_readPos += n;
    if (m_readPos > 1 << 20) {  // drop what was read so a long body is not kept twice
        m_buffer.remove(0, m_readPos);
        m_readPos = 0;
    }
    return n;
}
