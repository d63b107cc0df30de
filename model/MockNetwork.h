#pragma once

// An in-process network for the engine's checks and tests: a manager whose
// every request is answered from a script (status, headers, body pieces with
// delays, an error at the end, or a reply held open until aborted), and
// which records each request with its body. The manager itself lives in the
// network module (model/HttpModule.h).

#include "model/EngineSession.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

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

// The address and header fields of a request as the manager saw them.
class MockRequestHead {
public:
    QUrl url() const { return m_url; }
    void setUrl(const QUrl& url) { m_url = url; }
    // Names compare without regard to case, as in HTTP.
    QByteArray rawHeader(const QByteArray& name) const {
        const QByteArray* value = field(name);
        return value ? *value : QByteArray();
    }
    // Also for a field sent with an empty value.
    bool hasRawHeader(const QByteArray& name) const { return field(name) != nullptr; }
    void setRawHeader(const QByteArray& name, const QByteArray& value) { m_headers.append({name, value}); }

private:
    // The value of the first field of that name, or null.
    const QByteArray* field(const QByteArray& name) const {
        for (const auto& [n, v] : m_headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return &v;
        return nullptr;
    }

    QUrl m_url;
    QList<std::pair<QByteArray, QByteArray>> m_headers;
};

struct MockRequest {
    QNetworkAccessManager::Operation operation = QNetworkAccessManager::UnknownOperation;
    MockRequestHead request;
    QByteArray body;
};

// What a MockNetwork shares with the managers it hands out.
struct MockNetworkState {
    QList<MockResponse> queue;
    MockResponse fallback;
    QList<MockRequest> requests;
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

private:
    std::shared_ptr<MockNetworkState> m_state;
};
