#pragma once

// A loopback chat-completions server for tests. It listens on 127.0.0.1
// (or another loopback address, with TLS when asked), answers POST .../chat/completions from a queue of scripted replies (one per
// request) and GET .../models from one reply; anything else, or a POST when
// the queue is empty, gets 500. Every request is recorded.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <memory>
#include <utility>

namespace chatserver {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

struct Reply {
    // How the end of the body is told: a Content-Length, chunked transfer
    // coding, or closing the connection.
    enum class Framing { Length, Chunked, Close };

    int status = 200;
    QByteArray contentType = "application/json";
    Headers headers;           // extra header fields, e.g. Location
    QList<QByteArray> chunks;  // the body, written piece by piece
    int delayMs = 0;           // before the head and before each piece
    Framing framing = Framing::Length;
    bool hold = false;   // after the pieces: leave the body unended and the connection open
    int holdMs = 0;      // with hold: close the connection after this long (0: wait for the client)
    bool cut = false;    // after the pieces: close the connection without ending the body
    bool stall = false;  // read the request and never answer
    // Before the pieces: `floodPiece` written `floodCount` times as fast as
    // the client takes it in. It is made as it goes, never held whole, so a
    // body of any size costs the server a little memory only.
    QByteArray floodPiece;
    qint64 floodCount = 0;
    // Before the head: `interimPiece` (say, a whole 103 head) written
    // `interimCount` times; and inside the head, after its fields,
    // `headPiece` written `headCount` times. Made as they go, like the flood.
    QByteArray interimPiece;
    qint64 interimCount = 0;
    QByteArray headPiece;
    qint64 headCount = 0;
    // Each piece after the first waits for a call of ChatServer::release(),
    // so that a test sees what one piece brought before the next is sent.
    bool paced = false;

    static Reply json(const QByteArray& body, int status = 200);
    // Each payload becomes one "data: <payload>" event.
    static Reply events(const QList<QByteArray>& payloads, int delayMs = 0);
    // The script form: {"status", "contentType", "headers": {name: value},
    // "body" | "chunks": [..] | "events": [..], "delayMs",
    // "framing": "length" | "chunked" | "close", "hold", "holdMs", "cut", "stall",
    // "flood": {"piece" | "event": .., "count": N}}; an "event" is sent as one
    // "data: <event>" event.
    static Reply fromJson(const QJsonObject& o);
};

struct Request {
    int index = 0;            // 0 for the first request the server read
    qint64 receivedMs = 0;    // milliseconds since the server was made
    bool unexpected = false;  // nothing in the script answered it (it got a 500)
    QByteArray method;
    QByteArray path;  // as sent, query included
    Headers headers;
    QByteArray body;
    // Body bytes written out to the client (some may still be queued), as
    // of the end of the exchange.
    qint64 sentBytes = 0;

    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // One log line: {"index", "receivedMs", "unexpected", "method", "path",
    // "headers": {..}, "body", "sentBytes"}.
    QJsonObject toJson() const;
};

// Event payload helpers.
QByteArray deltaPayload(const QString& content);
QByteArray finishPayload(const QString& reason);
QByteArray messageBody(const QString& content, const QString& finishReason = QString());

class ChatServer : public QObject {
    Q_OBJECT
public:
    explicit ChatServer(QObject* parent = nullptr);
    ~ChatServer() override;

    // Port 0 picks a free one.
    bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost));
    // With TLS: `tls` holds the certificate and its key.
    bool listenTls(const QSslConfiguration& tls, const QHostAddress& address, quint16 port = 0);
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path.
    QString baseURL(const QString& path = QStringLiteral("/v1")) const;
    // "http(s)://<host>:<port>" + path, as it listens.
    QString url(const QString& host, const QString& path = QStringLiteral("/v1")) const;
    // TLS handshakes that clients began.
    int handshakes() const { return m_handshakes; }

    void enqueueCompletion(Reply reply);
    void setModels(Reply reply);
    const QList<Request>& requests() const { return m_requests; }
    // Drops every open connection (held or stalled ones included).
    void closeConnections();
    // Lets a paced reply write its next piece.
    void release();

    // How an exchange ended.
    static inline const QString completed = QStringLiteral("completed");         // the whole reply was written
    static inline const QString clientClosed = QStringLiteral("client-closed");  // the client went first
    static inline const QString serverEnded = QStringLiteral("server-ended");    // cut, hold time or shutdown

    qint64 elapsedMs() const { return m_clock.elapsed(); }

Q_SIGNALS:
    void requestReceived(const chatserver::Request& request);
    void exchangeEnded(const chatserver::Request& request, const QString& ending, qint64 atMs);

private:
    class Connection;
    void accept();
    // Marks the request unexpected when nothing in the script answers it.
    Reply replyFor(Request& request);

    std::unique_ptr<QTcpServer> m_server;
    bool m_tls = false;
    int m_handshakes = 0;
    QList<Reply> m_completions;
    std::optional<Reply> m_models;
    QList<Request> m_requests;
    QList<QPointer<Connection>> m_connections;
    QElapsedTimer m_clock;
};

}  // namespace chatserver
