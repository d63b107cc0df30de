#pragma once

// A proxy on 127.0.0.1 for tests. It speaks HTTP CONNECT and SOCKS5 (names
// or addresses; no authentication, or user name and password) on one port, records every tunnel a
// client asks for, and leads each to the address the test gives, whatever
// host was named: so a client can ask for any remote host and still reach
// a loopback server. It can also ask for authentication (407) or refuse.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>

namespace tunnelproxy {

struct Tunnel {
    QByteArray protocol;  // "CONNECT" or "SOCKS5"
    QByteArray target;    // host:port as the client named it
};

class TunnelProxy : public QObject {
    Q_OBJECT
public:
    enum class Answer {
        Tunnel,       // every request is let through
        RequireAuth,  // CONNECT gets 407 unless it carries the credentials; SOCKS5 asks for them
        // CONNECT without the credentials gets 407 with no Connection header,
        // then the connection closes; SOCKS5 as RequireAuth.
        RequireAuthThenClose,
        Refuse,      // CONNECT gets 403, SOCKS5 "not allowed"
        BadGateway,  // CONNECT gets 502, SOCKS5 "general failure": the target seems out of reach
    };

    explicit TunnelProxy(QObject* parent = nullptr);
    ~TunnelProxy() override;

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:<port>", or with another scheme ("socks5").
    QString url(const QString& scheme = QStringLiteral("http")) const;

    void forwardTo(const QHostAddress& address, quint16 port);
    void setAnswer(Answer answer) { m_answer = answer; }
    // The credentials RequireAuth lets through.
    void setCredentials(const QByteArray& user, const QByteArray& password);
    // A SOCKS5 CONNECT to this name is answered "host unreachable", as by a
    // proxy that finds no such host.
    void setUnknownName(const QByteArray& name) { m_unknownName = name; }

    // Every request, in order, whether let through or not.
    const QList<Tunnel>& tunnels() const { return m_tunnels; }

Q_SIGNALS:
    void tunnelRequested(const tunnelproxy::Tunnel& tunnel);

private:
    class Connection;
    void accept();

    QTcpServer m_server;
    QHostAddress m_forwardAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 m_forwardPort = 0;
    Answer m_answer = Answer::Tunnel;
    QByteArray m_authorization;  // the Proxy-Authorization value RequireAuth wants
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_unknownName;
    QList<Tunnel> m_tunnels;
};

}  // namespace tunnelproxy
