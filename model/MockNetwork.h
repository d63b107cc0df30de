#pragma once

// An in-process network for the engine's checks and tests: a manager whose
// every request is answered from a script (status, headers, body pieces with
// delays, an error at the end, or a reply held open until aborted), and
// which records each request with its body.

#include "model/EngineSession.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

struct MockResponse {
    std::optional<int> status = 200;  // none: the reply carries no HTTP status
    QList<std::pair<QByteArray, QByteArray>> headers;
    QList<QByteArray> chunks;                                    // delivered in order, one readyRead each
    std::chrono::milliseconds delay{0};                          // before the headers and before each piece
    QNetworkReply::NetworkError error = QNetworkReply::NoError;  // reported after the pieces
    bool hold = false;                                           // stays open after the last piece until aborted

    // A body cut into pieces of `chunkSize` bytes (at least 1).
    static MockResponse withBody(int status, QByteArray contentType, const QByteArray& body, qsizetype chunkSize = 0);
};

struct MockRequest {
    QNetworkAccessManager::Operation operation = QNetworkAccessManager::UnknownOperation;
    QNetworkRequest request;
    QByteArray body;
};

class MockNetwork {
public:
    MockNetwork();

    // Replies are taken in order; when none is queued the fallback answers.
    void enqueue(MockResponse response);
    void setFallback(MockResponse response);
    const QList<MockRequest>& requests() const;
    void clearRequests();

    // A session whose managers answer from this script.
    EngineSession session(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class MockNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit MockNetworkAccessManager(std::shared_ptr<MockNetwork::State> state, QObject* parent = nullptr);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    std::shared_ptr<MockNetwork::State> m_state;
};

class MockReply : public QNetworkReply {
    Q_OBJECT
public:
    MockReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, MockResponse response, QObject* parent);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void step();
    void end(QNetworkReply::NetworkError error);

    MockResponse m_response;
    QTimer m_timer;
    int m_next = -1;  // -1: headers not yet sent; then the index of the next piece
    QByteArray m_buffer;
    qsizetype m_readPos = 0;
};
