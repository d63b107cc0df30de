/*
 * A small HTTP server that records what it is sent and answers with a reply set beforehand. Its
 * sockets work through Qt signals, so the thread that starts it must run an event loop. Each
 * connection gathers its own input until one request is complete, then adds it to the shared list
 * and sends the reply set at that moment.
 */
#include "http/ScriptedPeer.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace http {

namespace {

// HTTP/1.1 on loopback, one request per connection: the head, a body of
// Content-Length bytes, then the scripted reply and the close.
class LoopbackPeer final : public ScriptedPeer {
public:
    bool listen() {
        // No port is named, so the system picks a free one, which url() reads back. Only a failure
        // here makes listen() fail; the IPv6 server may stay closed.
        if (!m_v4.listen(QHostAddress::LocalHost)) return false;
        // The same port on ::1 where the machine has IPv6, so "localhost" reaches it either way.
        (void)m_v6.listen(QHostAddress::LocalHostIPv6, m_v4.serverPort());
        for (QTcpServer* server : {&m_v4, &m_v6})
            QObject::connect(server, &QTcpServer::newConnection, server, [this, server] {
                while (QTcpSocket* socket = server->nextPendingConnection()) serve(socket);
            });
        return true;
    }

    QString url(const QString& host) const override { return u"http://"_s + host + u':' + QString::number(m_v4.serverPort()); }
    void setReply(const PeerReply& reply) override { m_reply = reply; }
    QList<PeerRequest> requests() const override { return m_requests; }

private:
    void serve(QTcpSocket* socket) {
        // Shared with the handler below, which outlives this call and needs the bytes of earlier
        // reads.
        auto input = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, input] {
            input->append(socket->readAll());
            const qsizetype end = input->indexOf("\r\n\r\n");
            // A head may come in several pieces; each new piece is added and the whole is parsed
            // afresh.
            if (end < 0) return;
            PeerRequest request;
            const QList<QByteArray> lines = input->left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            qsizetype length = 0;
            for (const QByteArray& line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
                request.headers.append({name, value});
            }
            // The 4 is the blank line's "\r\n\r\n". With `end` at 100 and a length of 20, this
            // waits for 124 bytes. Nothing is recorded before that, so a request never shows up
            // half read.
            if (input->size() < end + 4 + length) return;
            request.body = input->mid(end + 4, length);
            input->clear();
            m_requests.append(request);
            QByteArray head = "HTTP/1.1 " + QByteArray::number(m_reply.status) + " Scripted\r\n";
            if (!m_reply.contentType.isEmpty()) head += "Content-Type: " + m_reply.contentType + "\r\n";
            head += "Content-Length: " + QByteArray::number(m_reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            socket->write(head + m_reply.body);
            // Qt sends what is still waiting to be written before it closes, so the reply goes out
            // whole.
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_v4;
    QTcpServer m_v6;
    PeerReply m_reply;
    QList<PeerRequest> m_requests;
};

}  // namespace

// The caller owns the peer; null means that it could not listen on 127.0.0.1.
ScriptedPeer* startScriptedPeer() {
    auto peer = std::make_unique<LoopbackPeer>();
    return peer->listen() ? peer.release() : nullptr;
}

}  // namespace http
