/*
 * Accepts connections, reads one HTTP request from each and plays back a scripted reply, with the
 * delays, floods, holds and cuts the script asks for. accept() wraps every pending socket in a
 * Connection, which collects bytes until the request is whole, then gets its reply from replyFor()
 * and records the request in the server's list. From there a single-shot timer drives step(),
 * which hands the generated parts to pump() and then writes the body pieces one by one. Everything
 * runs on Qt signals in the event loop, so nothing blocks. Each answered exchange reports its
 * ending once, through end(), and this must be called before the socket is closed.
 */
#include "ChatServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace chatserver {

namespace {

QByteArray reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // A status not listed, such as 418, still gets a well-formed status line; clients go by
        // the number.
        default:
            return "Status";
    }
}

// Compact output has no line breaks, so a payload built with it fits on the single "data: " line
// of an event.
QByteArray jsonText(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

}  // namespace

// ---- replies and requests ----

Reply Reply::json(const QByteArray& body, int status) {
    Reply r;
    r.status = status;
    r.chunks = {body};
    return r;
}

Reply Reply::events(const QList<QByteArray>& payloads, int delayMs) {
    Reply r;
    r.contentType = "text/event-stream";
    r.framing = Framing::Chunked;
    r.delayMs = delayMs;
    // The blank line ends the event. Payloads "a" and "b" become two chunks, "data: a\n\n" and
    // "data: b\n\n", so each event is a piece with its own delay.
    for (const QByteArray& p : payloads) r.chunks.append("data: " + p + "\n\n");
    return r;
}

// Missing keys keep the defaults of Reply. Besides the keys of the script form it reads "interim"
// and "headFlood", both {"piece", "count"}, and "paced". "body", "chunks" and "events" may be
// combined; their pieces are then sent in that order.
Reply Reply::fromJson(const QJsonObject& o) {
    Reply r;
    r.status = o.value(u"status"_s).toInt(200);
    if (o.contains(u"contentType"_s)) r.contentType = o.value(u"contentType"_s).toString().toUtf8();
    const QJsonObject headers = o.value(u"headers"_s).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        r.headers.append({it.key().toUtf8(), it.value().toString().toUtf8()});
    if (o.contains(u"body"_s)) r.chunks = {o.value(u"body"_s).toString().toUtf8()};
    for (const QJsonValue& c : o.value(u"chunks"_s).toArray()) r.chunks.append(c.toString().toUtf8());
    // Events change the default type and framing, but a value given in the script wins over both.
    if (o.contains(u"events"_s)) {
        if (!o.contains(u"contentType"_s)) r.contentType = "text/event-stream";
        if (!o.contains(u"framing"_s)) r.framing = Framing::Chunked;
        for (const QJsonValue& e : o.value(u"events"_s).toArray()) r.chunks.append("data: " + e.toString().toUtf8() + "\n\n");
    }
    r.delayMs = o.value(u"delayMs"_s).toInt(0);
    // An unknown or absent name leaves the framing as it was set so far: Length, or Chunked for
    // events.
    const QString framing = o.value(u"framing"_s).toString();
    if (framing == u"chunked") r.framing = Framing::Chunked;
    if (framing == u"close") r.framing = Framing::Close;
    if (framing == u"length") r.framing = Framing::Length;
    r.hold = o.value(u"hold"_s).toBool();
    r.holdMs = o.value(u"holdMs"_s).toInt(0);
    r.cut = o.value(u"cut"_s).toBool();
    r.stall = o.value(u"stall"_s).toBool();
    const QJsonObject flood = o.value(u"flood"_s).toObject();
    if (flood.contains(u"event"_s)) r.floodPiece = "data: " + flood.value(u"event"_s).toString().toUtf8() + "\n\n";
    if (flood.contains(u"piece"_s)) r.floodPiece = flood.value(u"piece"_s).toString().toUtf8();
    // Read as a double because toInt() falls back to its default beyond the range of int: a count
    // of 3000000000 would become 0.
    r.floodCount = qint64(flood.value(u"count"_s).toDouble(0));
    const QJsonObject interim = o.value(u"interim"_s).toObject();
    r.interimPiece = interim.value(u"piece"_s).toString().toUtf8();
    r.interimCount = qint64(interim.value(u"count"_s).toDouble(0));
    const QJsonObject headFlood = o.value(u"headFlood"_s).toObject();
    r.headPiece = headFlood.value(u"piece"_s).toString().toUtf8();
    r.headCount = qint64(headFlood.value(u"count"_s).toDouble(0));
    r.paced = o.value(u"paced"_s).toBool();
    return r;
}

// An absent header and one with an empty value both give an empty result; hasHeader() tells them
// apart.
QByteArray Request::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool Request::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QJsonObject Request::toJson() const {
    QJsonObject h;
    // Names are lowercased so that log readers can look them up directly. When a header is
    // repeated the last value stays in the object, whereas header() returns the first.
    for (const auto& [n, v] : headers) h.insert(QString::fromLatin1(n.toLower()), QString::fromUtf8(v));
    return QJsonObject{{u"index"_s, index},
                       {u"receivedMs"_s, receivedMs},
                       {u"unexpected"_s, unexpected},
                       {u"method"_s, QString::fromLatin1(method)},
                       {u"path"_s, QString::fromUtf8(path)},
                       {u"headers"_s, h},
                       {u"body"_s, QString::fromUtf8(body)},
                       {u"sentBytes"_s, double(sentBytes)}};
}

// Gives bare JSON for one streamed piece of content; Reply::events() adds the "data: " framing.
QByteArray deltaPayload(const QString& content) {
    return jsonText(QJsonObject{
        {u"choices"_s, QJsonArray{QJsonObject{{u"index"_s, 0}, {u"delta"_s, QJsonObject{{u"content"_s, content}}}}}}});
}

// The closing event of a stream: an empty delta, with the finish reason beside it.
QByteArray finishPayload(const QString& reason) {
    return jsonText(QJsonObject{
        {u"choices"_s, QJsonArray{QJsonObject{{u"index"_s, 0}, {u"delta"_s, QJsonObject{}}, {u"finish_reason"_s, reason}}}}});
}

// The body of an answer that is not streamed, with a whole message in place of a delta. An empty
// finishReason leaves the field out.
QByteArray messageBody(const QString& content, const QString& finishReason) {
    QJsonObject choice{{u"index"_s, 0}, {u"message"_s, QJsonObject{{u"role"_s, u"assistant"_s}, {u"content"_s, content}}}};
    if (!finishReason.isEmpty()) choice.insert(u"finish_reason"_s, finishReason);
    return jsonText(QJsonObject{{u"choices"_s, QJsonArray{choice}}});
}

// ---- one connection ----

// Reads one request, then plays its reply step by step on a timer.
class ChatServer::Connection : public QObject {
public:
    Connection(QTcpSocket* socket, ChatServer* server) : QObject(server), m_socket(socket), m_server(server) {
        // The socket becomes a child of the connection, so deleting the connection also closes and
        // frees the socket.
        socket->setParent(this);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Connection::step);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::read);
        // Each time the socket has written some bytes, the queue has room again and pump() can add
        // more.
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        // This fires for closes from either side. When the server closes first it has already
        // called end(), so clientClosed is recorded only if no ending was set before. Deletion is
        // deferred because the socket is still emitting its signal.
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            end(ChatServer::clientClosed);
            deleteLater();
        });
    }

    // Records how the exchange ended, once; a connection that never sent a
    // whole request has nothing to record.
    void end(const QString& ending) {
        if (!m_answering || m_ended) return;
        m_ended = true;
        // The count goes into the connection's own copy of the request, which is the one the
        // signal carries.
        m_request.sentBytes = m_sent;
        Q_EMIT m_server->exchangeEnded(m_request, ending, m_server->elapsedMs());
    }

    // A paced reply's next piece may go.
    void release() {
        // Counted even when no piece is waiting, so a release that comes early is credited to a
        // later piece.
        ++m_released;
        if (m_waitingForRelease) {
            m_waitingForRelease = false;
            step();
        }
    }

private:
    void read() {
        m_input.append(m_socket->readAll());
        // One exchange per connection: bytes that arrive after the request are not parsed.
        if (m_answering) return;
        qsizetype headEnd = m_input.indexOf("\r\n\r\n");
        // The head is incomplete; the next readyRead parses again from the start of m_input.
        if (headEnd < 0) return;
        Request request;
        // Splitting at '\n' leaves a '\r' at the end of each line, which the trimming below
        // removes.
        const QList<QByteArray> lines = m_input.left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            qsizetype colon = lines[i].indexOf(':');
            if (colon < 0) continue;
            QByteArray name = lines[i].left(colon).trimmed();
            QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
            request.headers.append({name, value});
        }
        // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20,
        // the request is whole at 124 bytes. Without a Content-Length the body counts as empty.
        if (m_input.size() < headEnd + 4 + length) return;
        request.body = m_input.mid(headEnd + 4, length);
        request.index = int(m_server->m_requests.size());
        request.receivedMs = m_server->elapsedMs();
        m_answering = true;
        // replyFor() may mark the request unexpected, so the copies for the connection and for the
        // server's list are made after it. The signal comes last, when requests() already includes
        // this one.
        m_reply = m_server->replyFor(request);
        m_request = request;
        m_server->m_requests.append(request);
        Q_EMIT m_server->requestReceived(request);
        // The timer is never started, so the connection stays silent until the client leaves or
        // closeConnections() drops it.
        if (m_reply.stall) return;
        m_timer.start(m_reply.delayMs);
    }

    // One timer tick. The first starts the head, later ones write one piece each, and the tick
    // that writes the last piece also ends the reply. With delayMs 100, two pieces and no
    // generated parts, the head goes at about 100 ms, the pieces at 200 and 300.
    void step() {
        if (m_next < 0) {
            m_next = 0;
            m_stage = Stage::Interim;
            return pump();
        } else if (m_next < m_reply.chunks.size()) {
            // Piece number n, counted from 0, needs n releases in all: piece 1 goes after the
            // first call and piece 2 after the second.
            if (m_reply.paced && m_next > 0 && m_released < m_next) {
                m_waitingForRelease = true;
                return;
            }
            writePiece(m_reply.chunks[m_next++]);
        }
        if (m_next < m_reply.chunks.size()) {
            m_timer.start(m_reply.delayMs);
            return;
        }
        if (m_reply.hold) {
            if (m_reply.holdMs > 0 && !m_holding) {
                m_holding = true;
                QTimer::singleShot(m_reply.holdMs, this, [this] {
                    // The ending is recorded before abort(), whose disconnected signal would
                    // otherwise record it as clientClosed.
                    end(ChatServer::serverEnded);
                    m_socket->abort();
                });
            }
            return;
        }
        if (m_reply.cut) {
            // abort() discards what is still queued, so the pieces are first pushed towards the
            // system's socket buffer.
            m_socket->flush();
            end(ChatServer::serverEnded);
            m_socket->abort();
            return;
        }
        // The zero-size chunk ends a chunked body.
        if (m_reply.framing == Reply::Framing::Chunked) m_socket->write("0\r\n\r\n");
        end(ChatServer::completed);
        // Unlike abort(), this lets queued data go out before the connection closes.
        m_socket->disconnectFromHost();
    }

    // The generated parts, in order: interim heads, the head with its
    // padding, the body's flood. About a mebibyte stays queued while each
    // lasts; then the pieces follow.
    enum class Stage { None, Interim, Head, Body };

    // Called by step() to begin and by bytesWritten to go on. A stage with a count of 0 is passed
    // at once, so a plain reply gets its whole head in a single call.
    void pump() {
        // m_pumping keeps out a nested call, should bytesWritten be emitted during a write below.
        if (m_stage == Stage::None || m_pumping) return;
        m_pumping = true;
        constexpr qint64 queued = 1 << 20;
        for (;;) {
            const auto [piece, count] = stagePart();
            while (m_pumped < count && m_socket->bytesToWrite() < queued &&
                   m_socket->state() == QAbstractSocket::ConnectedState) {
                // Small pieces are batched to about 64 KiB a write: a 20-byte piece goes 3276 at a
                // time, one of 100000 bytes singly. The inner max avoids dividing by zero for an
                // empty piece.
                const qint64 n =
                    std::min<qint64>(count - m_pumped, std::max<qint64>(1, (64 << 10) / std::max<qsizetype>(1, piece.size())));
                const QByteArray bytes = piece.repeated(n);
                // Only the body goes through writePiece(), which adds chunk framing and counts the
                // bytes; interim heads and head padding are written raw.
                if (m_stage == Stage::Body)
                    writePiece(bytes);
                else
                    m_socket->write(bytes);
                m_pumped += n;
            }
            if (m_pumped < count) break;  // more when the queue drains
            m_pumped = 0;
            if (m_stage == Stage::Interim) {
                writeHeadStart();
                m_stage = Stage::Head;
            } else if (m_stage == Stage::Head) {
                writeHeadEnd();
                m_stage = Stage::Body;
            } else {
                m_stage = Stage::None;
                m_timer.start(m_reply.delayMs);
                break;
            }
        }
        m_pumping = false;
    }

    std::pair<QByteArray, qint64> stagePart() const {
        switch (m_stage) {
            case Stage::Interim:
                return {m_reply.interimPiece, m_reply.interimCount};
            case Stage::Head:
                return {m_reply.headPiece, m_reply.headCount};
            case Stage::Body:
                return {m_reply.floodPiece, m_reply.floodCount};
            case Stage::None:
                break;
        }
        return {{}, 0};
    }

    // Leaves the head open, without its blank line, so that the head padding can follow as further
    // fields.
    void writeHeadStart() {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_reply.status) + ' ' + reason(m_reply.status) + "\r\n";
        if (!m_reply.contentType.isEmpty()) head += "Content-Type: " + m_reply.contentType + "\r\n";
        for (const auto& [n, v] : m_reply.headers) head += n + ": " + v + "\r\n";
        m_socket->write(head);
    }

    void writeHeadEnd() {
        QByteArray head;
        if (m_reply.framing == Reply::Framing::Length) {
            // The length must cover the flood and the pieces: 10 bytes flooded 1000 times plus
            // pieces of 5 and 7 make 10012. With Close neither field is sent, and the end of the
            // connection ends the body.
            qint64 total = m_reply.floodPiece.size() * m_reply.floodCount;
            for (const QByteArray& c : m_reply.chunks) total += c.size();
            head += "Content-Length: " + QByteArray::number(total) + "\r\n";
        } else if (m_reply.framing == Reply::Framing::Chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);
    }

    void writePiece(const QByteArray& piece) {
        // In chunked coding an empty piece would be written as the zero-size chunk and end the
        // body early.
        if (piece.isEmpty()) return;
        // Counts body bytes without chunk framing. The chunk size is written in hexadecimal, so 26
        // bytes are announced as "1a".
        m_sent += piece.size();
        if (m_reply.framing == Reply::Framing::Chunked)
            m_socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
        else
            m_socket->write(piece);
    }

    QTcpSocket* m_socket;
    ChatServer* m_server;
    QTimer m_timer;
    QByteArray m_input;
    // Set once the whole request is in; until then end() reports nothing.
    bool m_answering = false;
    bool m_ended = false;
    bool m_holding = false;
    Stage m_stage = Stage::None;
    bool m_pumping = false;
    // Copies of the current stage's piece written so far; back to 0 at each change of stage.
    qint64 m_pumped = 0;
    qint64 m_released = 0;
    bool m_waitingForRelease = false;
    qint64 m_sent = 0;
    Request m_request;
    Reply m_reply;
    // Index of the next chunk to write; -1 until the head has been started.
    int m_next = -1;
};

// ---- server ----

ChatServer::ChatServer(QObject* parent) : QObject(parent), m_server(std::make_unique<QTcpServer>()) {
    // Started here, so that times count from construction and not from listen().
    m_clock.start();
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &ChatServer::accept);
}

// Done here because end() uses the server's clock and signals; QObject would delete the child
// connections only after the server's own members are gone.
ChatServer::~ChatServer() { closeConnections(); }

bool ChatServer::listen(quint16 port, const QHostAddress& address) { return m_server->listen(address, port); }

bool ChatServer::listenTls(const QSslConfiguration& tls, const QHostAddress& address, quint16 port) {
    auto server = std::make_unique<QSslServer>();
    server->setSslConfiguration(tls);
    // Counts handshakes as they start, so one that fails later is included.
    connect(server.get(), &QSslServer::startedEncryptionHandshake, this, [this] { ++m_handshakes; });
    connect(server.get(), &QTcpServer::pendingConnectionAvailable, this, &ChatServer::accept);
    // The server made by the constructor is destroyed here, along with any listening it was doing.
    // The new one therefore needs its own connection to accept().
    m_server = std::move(server);
    m_tls = true;
    return m_server->listen(address, port);
}

quint16 ChatServer::port() const { return m_server->serverPort(); }

QString ChatServer::baseURL(const QString& path) const { return url(u"127.0.0.1"_s, path); }

QString ChatServer::url(const QString& host, const QString& path) const {
    return (m_tls ? u"https://"_s : u"http://"_s) + host + u':' + QString::number(port()) + path;
}

void ChatServer::enqueueCompletion(Reply reply) { m_completions.append(std::move(reply)); }

void ChatServer::setModels(Reply reply) { m_models = std::move(reply); }

void ChatServer::closeConnections() {
    for (const QPointer<Connection>& c : std::as_const(m_connections)) {
        // The pointer is null when the connection has already deleted itself after a disconnect.
        if (!c) continue;
        c->end(serverEnded);
        delete c.data();
    }
    m_connections.clear();
}

void ChatServer::release() {
    for (const QPointer<Connection>& c : std::as_const(m_connections))
        if (c) c->release();
}

void ChatServer::accept() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) m_connections.append(new Connection(socket, this));
    // Drops the entries of connections that are gone, so the list does not grow with every past
    // client.
    m_connections.removeIf([](const QPointer<Connection>& c) { return c.isNull(); });
}

// Matches on the end of the path with the query removed, so "/v1/models?x=1" is answered as
// "/models"; request.path keeps the query. A completion is used up by its request, while the
// models reply is copied and serves any number.
Reply ChatServer::replyFor(Request& request) {
    QByteArray path = request.path;
    if (qsizetype q = path.indexOf('?'); q >= 0) path.truncate(q);
    if (request.method == "POST" && path.endsWith("/chat/completions") && !m_completions.isEmpty())
        return m_completions.takeFirst();
    if (request.method == "GET" && path.endsWith("/models") && m_models) return *m_models;
    request.unexpected = true;
    return Reply::json(R"({"error":{"message":"unexpected request"}})", 500);
}

}  // namespace chatserver
