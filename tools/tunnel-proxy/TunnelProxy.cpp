/*
 * Accepts loopback clients and gives each a Connection object that reads the request, picks the
 * reply from the proxy's settings and, if allowed, joins the client to the forward address. Bytes
 * from the client gather in one buffer, and the state decides which parser reads it, so a request
 * may arrive in pieces or together with the next one. Requests are recorded on the shared proxy
 * before they are answered. The settings are read while a request is handled, so a change affects
 * later requests, not open tunnels.
 */
#include "TunnelProxy.h"

#include <QTcpSocket>

using namespace Qt::Literals::StringLiterals;

namespace tunnelproxy {

// One client: its request, then the bytes of both sides passed through.
class TunnelProxy::Connection : public QObject {
public:
    Connection(QTcpSocket* client, TunnelProxy* proxy) : QObject(proxy), m_client(client), m_proxy(proxy) {
        // Taken over from the server, so that deleting this object deletes the socket too.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, &Connection::read);
        // The client's close ends the connection, once what was passed to it
        // has been written.
        connect(client, &QTcpSocket::disconnected, this, [this] {
            if (m_upstream) m_upstream->disconnectFromHost();
            deleteLater();
        });
    }

private:
    // SOCKS5 goes from First, through SocksAuth if credentials are wanted, to SocksRequest; an
    // HTTP request stays in First until it is let through. Both then pass Connecting and Open.
    // Done follows a refusal, and input is ignored from there on.
    enum class State { First, SocksAuth, SocksRequest, Connecting, Open, Done };

    bool wantsCredentials() const {
        return m_proxy->m_answer == Answer::RequireAuth || m_proxy->m_answer == Answer::RequireAuthThenClose;
    }

    void read() {
        // The parsers take bytes out only when a whole message is there; until then they return
        // and the next call tries again from the same start.
        m_input += m_client->readAll();
        if (m_state == State::Open) return pass();
        // The first byte tells the protocols apart: 5 is the SOCKS version, anything else is read
        // as HTTP.
        if (m_state == State::First && !m_input.isEmpty()) {
            if (m_input.at(0) == 5) {
                // Greeting: version, method count, methods; "no authentication"
                // is taken, or user name and password when credentials are wanted.
                if (m_input.size() < 2 || m_input.size() < 2 + quint8(m_input.at(1))) return;
                const QByteArray methods = m_input.mid(2, quint8(m_input.at(1)));
                m_input.remove(0, 2 + quint8(m_input.at(1)));
                if (!wantsCredentials()) {
                    m_client->write(QByteArray("\x05\x00", 2));
                    m_state = State::SocksRequest;
                } else if (methods.contains('\x02')) {
                    m_client->write(QByteArray("\x05\x02", 2));
                    m_state = State::SocksAuth;
                } else {
                    // The client is turned away before it names a host, so the target is empty.
                    record("SOCKS5", {});
                    return refuse(QByteArray("\x05\xFF", 2));
                }
            } else {
                return readConnect();
            }
        }
        // A client may send greeting, credentials and request in one go. Checking the states in
        // this order handles them all in one call; no further readyRead need come for bytes
        // already buffered.
        if (m_state == State::SocksAuth) readSocksAuth();
        if (m_state == State::SocksRequest) readSocksRequest();
    }

    // Version 1, the name's length and the name, the password's length and the password.
    void readSocksAuth() {
        if (m_input.size() < 2) return;
        // Lengths go through quint8 because char may be signed: 200 would otherwise read as -56.
        // For user "ab" and password "xyz" the password's length is at index 4, the password
        // starts at 5, and the message takes 8 bytes.
        const qsizetype userSize = quint8(m_input.at(1));
        if (m_input.size() < 2 + userSize + 1) return;
        const qsizetype passwordSize = quint8(m_input.at(2 + userSize));
        if (m_input.size() < 3 + userSize + passwordSize) return;
        const QByteArray user = m_input.mid(2, userSize);
        const QByteArray password = m_input.mid(3 + userSize, passwordSize);
        m_input.remove(0, 3 + userSize + passwordSize);
        if (user != m_proxy->m_user || password != m_proxy->m_password) {
            record("SOCKS5", {});
            return refuse(QByteArray("\x01\x01", 2));
        }
        m_client->write(QByteArray("\x01\x00", 2));
        m_state = State::SocksRequest;
    }

    void readConnect() {
        const qsizetype end = m_input.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QList<QByteArray> lines = m_input.left(end).split('\n');
        // Only the header goes; what follows it is the next request or early tunnel data, and must
        // stay.
        m_input.remove(0, end + 4);
        // "CONNECT a.example:443 HTTP/1.1" gives "a.example:443" as its second word. value()
        // yields an empty array for a missing word, so a malformed line ends in the 405 below.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        QByteArray authorization;
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("Proxy-Authorization", Qt::CaseInsensitive) == 0)
                authorization = line.mid(colon + 1).trimmed();
        }
        // Recorded before the checks, so a client that gets 407 and tries again appears twice.
        record("CONNECT", first.value(1));
        if (first.value(0) != "CONNECT") return refuse("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        if (m_proxy->m_answer == Answer::Refuse) return refuse("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        if (m_proxy->m_answer == Answer::BadGateway) return refuse("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        if (m_proxy->m_answer == Answer::RequireAuthThenClose && authorization != m_proxy->m_authorization)
            return refuse(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tandril\"\r\n"
                "Content-Length: 0\r\n\r\n");
        if (m_proxy->m_answer == Answer::RequireAuth && authorization != m_proxy->m_authorization) {
            // The connection stays for the request with the credentials, as proxies keep it.
            m_client->write(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tandril\"\r\n"
                "Content-Length: 0\r\n\r\n");
            // The next request may already be buffered. Each round removes one header, and the
            // call returns once no complete one is left.
            return readConnect();
        }
        open("HTTP/1.1 200 Connection established\r\n\r\n");
    }

    void readSocksRequest() {
        // Version, command, reserved, address type, address, port.
        if (m_input.size() < 5) return;
        const quint8 type = quint8(m_input.at(3));
        // For a name the size includes its length byte: a 4-letter name gives 5, and the request
        // takes 4 + 5 + 2 = 11 bytes. An unknown type leaves the end of the request unknown, so
        // the client is dropped with neither reply nor record.
        qsizetype addressSize = type == 1 ? 4 : type == 4 ? 16 : type == 3 ? 1 + quint8(m_input.at(4)) : -1;
        if (addressSize < 0) return m_client->disconnectFromHost();
        if (m_input.size() < 4 + addressSize + 2) return;
        const QByteArray address = m_input.mid(4, addressSize);
        // High byte first: 0x01 0xBB gives 256 + 187 = 443.
        const quint16 port = quint16((quint8(m_input.at(4 + addressSize)) << 8) | quint8(m_input.at(5 + addressSize)));
        m_input.remove(0, 4 + addressSize + 2);
        QByteArray host;
        if (type == 3) {
            host = address.mid(1);
        } else if (type == 1) {
            host = QHostAddress(quint32((quint8(address[0]) << 24) | (quint8(address[1]) << 16) | (quint8(address[2]) << 8) |
                                        quint8(address[3])))
                       .toString()
                       .toLatin1();
        } else {
            // Brackets keep the address's colons apart from the port's, as in [::1]:443.
            host = '[' + QHostAddress(reinterpret_cast<const quint8*>(address.constData())).toString().toLatin1() + ']';
        }
        record("SOCKS5", host + ':' + QByteArray::number(port));
        // The rest of every reply: reserved byte, IPv4 type, zero address and port. The explicit
        // size is needed because the bytes contain zeros.
        const QByteArray bound("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
        if (m_proxy->m_answer == Answer::Refuse) return refuse(QByteArray("\x05\x02", 2) + bound);
        if (m_proxy->m_answer == Answer::BadGateway) return refuse(QByteArray("\x05\x01", 2) + bound);
        if (type == 3 && !m_proxy->m_unknownName.isEmpty() && host == m_proxy->m_unknownName)
            return refuse(QByteArray("\x05\x04", 2) + bound);
        open(QByteArray("\x05\x00", 2) + bound);
    }

    void record(const QByteArray& protocol, const QByteArray& target) {
        const Tunnel tunnel{protocol, target};
        // Appended before the signal, so a slot already finds the tunnel in tunnels().
        m_proxy->m_tunnels.append(tunnel);
        Q_EMIT m_proxy->tunnelRequested(tunnel);
    }

    void refuse(const QByteArray& answer) {
        m_client->write(answer);
        // Closes only after the pending answer is written; the disconnected handler then deletes
        // this object.
        m_client->disconnectFromHost();
        m_state = State::Done;
    }

    // The answer goes once the forward connection stands.
    void open(const QByteArray& answer) {
        // While connecting, read() leaves the client's bytes in m_input; pass() sends them on
        // after the answer.
        m_state = State::Connecting;
        m_upstream = new QTcpSocket(this);
        connect(m_upstream, &QTcpSocket::connected, this, [this, answer] {
            m_client->write(answer);
            m_state = State::Open;
            pass();
        });
        connect(m_upstream, &QTcpSocket::readyRead, this, [this] { m_client->write(m_upstream->readAll()); });
        connect(m_upstream, &QTcpSocket::disconnected, this, [this] {
            m_client->write(m_upstream->readAll());
            m_client->disconnectFromHost();
        });
        // If the forward connection fails, the client is closed without any answer.
        connect(m_upstream, &QTcpSocket::errorOccurred, m_client, &QTcpSocket::disconnectFromHost);
        m_upstream->connectToHost(m_proxy->m_forwardAddress, m_proxy->m_forwardPort);
    }

    void pass() {
        if (!m_input.isEmpty()) m_upstream->write(std::exchange(m_input, QByteArray()));
    }

    QTcpSocket* m_client;
    QTcpSocket* m_upstream = nullptr;
    TunnelProxy* m_proxy;
    QByteArray m_input;
    State m_state = State::First;
};

TunnelProxy::TunnelProxy(QObject* parent) : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &TunnelProxy::accept);
}

TunnelProxy::~TunnelProxy() = default;

// No port is given, so the system picks a free one; port() and url() are useful only after this
// succeeds.
bool TunnelProxy::listen() { return m_server.listen(QHostAddress::LocalHost); }

QString TunnelProxy::url(const QString& scheme) const { return scheme + u"://127.0.0.1:"_s + QString::number(port()); }

void TunnelProxy::forwardTo(const QHostAddress& address, quint16 port) {
    m_forwardAddress = address;
    m_forwardPort = port;
}

void TunnelProxy::setCredentials(const QByteArray& user, const QByteArray& password) {
    // HTTP compares this whole value, SOCKS5 the two parts: "u" and "p" give "Basic dTpw".
    m_authorization = "Basic " + QByteArray(user + ':' + password).toBase64();
    m_user = user;
    m_password = password;
}

// One signal may stand for several waiting clients, hence the loop. Each Connection belongs to the
// proxy and deletes itself when its client leaves.
void TunnelProxy::accept() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) new Connection(socket, this);
}

}  // namespace tunnelproxy
