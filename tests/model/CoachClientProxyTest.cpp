// The engine's requests as users' networks carry them: through the proxy
// the variables name, over TLS that is verified, and failing clearly when
// the proxy asks for credentials or refuses. Every server here is on
// loopback; a remote service is played by a host name or 127.0.0.2, which
// the proxy leads to the loopback server.

#include "ChatServer.h"
#include "TunnelProxy.h"
#include "model/CoachClient.h"
#include "model/NetworkErrors.h"

#include "CoachClientTestSupport.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;
using chatserver::ChatServer;
using chatserver::Reply;
using tunnelproxy::TunnelProxy;

namespace {

const QString remoteName = u"tandril-model.test"_s;
const QString remoteAddress = u"127.0.0.2"_s;

// Self-signed certificates for the remote names, made with openssl for the
// run: one the tests trust and a stranger with the same names.
class Certificates {
public:
    Certificates() { m_ok = make(u"trusted"_s) && make(u"stranger"_s); }
    bool ok() const { return m_ok; }
    QString trustedFile() const { return m_dir.filePath(u"trusted.pem"_s); }
    QSslConfiguration server(const QString& name) const {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate::fromPath(m_dir.filePath(name + u".pem"_s)).value(0));
        QFile key(m_dir.filePath(name + u".key"_s));
        if (key.open(QIODevice::ReadOnly)) tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        return tls;
    }

private:
    bool make(const QString& name) {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:P-256"_s,
                                     u"-nodes"_s, u"-days"_s, u"2"_s, u"-subj"_s, u"/CN="_s + remoteName, u"-addext"_s,
                                     u"subjectAltName=DNS:"_s + remoteName + u",IP:"_s + remoteAddress, u"-keyout"_s,
                                     m_dir.filePath(name + u".key"_s), u"-out"_s, m_dir.filePath(name + u".pem"_s)});
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
    }
    QTemporaryDir m_dir;
    bool m_ok = false;
};

const Certificates& certificates() {
    static const Certificates made;
    return made;
}

const QByteArray answer = chatserver::messageBody(u"答"_s, u"stop"_s);
const QByteArray modelList = R"({"data":[{"id":"fixture-model"}]})";

// A TLS service on 127.0.0.2 with the certificate named, answering any
// number of questions and model lists.
struct RemoteService {
    ChatServer server;
    bool listen(const QString& certificate, const QString& address = remoteAddress) {
        server.setModels(Reply::json(modelList));
        for (int i = 0; i < 64; ++i) server.enqueueCompletion(Reply::json(answer));
        return server.listenTls(certificates().server(certificate), QHostAddress(address));
    }
};

// The three requests as tandril-engine-client reports them: kind → the
// answer ("models: id" or the text) or the error's text.
QMap<QString, QString> runClient(const QProcessEnvironment& environment, const QString& base) {
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral(TANDRIL_ENGINE_CLIENT),
                 {u"--base"_s, base, u"--trust"_s, certificates().trustedFile(), u"--timeout"_s, u"20000"_s});
    // The proxy and the servers live on this thread: its loop turns while the client runs.
    EXPECT_TRUE(waitUntil([&] { return client.state() == QProcess::NotRunning; }, std::chrono::seconds(90)));
    QMap<QString, QString> results;
    for (const QByteArray& line : client.readAllStandardOutput().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.isEmpty()) continue;
        QString result = o.contains(u"error"_s) ? o.value(u"error"_s).toString() : o.value(u"text"_s).toString();
        if (o.contains(u"ids"_s)) {
            QStringList ids;
            for (const QJsonValue& id : o.value(u"ids"_s).toArray()) ids.append(id.toString());
            result = u"models: "_s + ids.join(u',');
        }
        results.insert(o.value(u"kind"_s).toString(), result);
    }
    return results;
}

QProcessEnvironment withoutProxies() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

}  // namespace

// One child process per row, each with its own variables, each making the
// model list, a streamed and a plain answer. "{proxy}" in a value is the
// proxy's host:port.
TEST(CoachClientProxy, EveryKindOfRequestTakesTheProxyTheVariablesName) {
    ASSERT_TRUE(certificates().ok()) << "openssl could not make the test certificates";
    RemoteService remote;
    ASSERT_TRUE(remote.listen(u"trusted"_s));
    ChatServer local;  // plain HTTP on 127.0.0.1
    local.setModels(Reply::json(modelList));
    for (int i = 0; i < 4; ++i) local.enqueueCompletion(Reply::json(answer));
    ASSERT_TRUE(local.listen());
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.listen());
    proxy.forwardTo(QHostAddress(remoteAddress), remote.server.port());

    enum class Host { Name, Address, Loopback };
    struct Row {
        const char* name;
        QList<std::pair<QString, QString>> variables;
        Host host;
        QByteArray tunnel;  // the protocol every request asks the proxy for; empty: none reaches it
    } rows[] = {
        {"https_proxy", {{u"https_proxy"_s, u"http://{proxy}"_s}}, Host::Name, "CONNECT"},
        {"HTTPS_PROXY", {{u"HTTPS_PROXY"_s, u"http://{proxy}"_s}}, Host::Name, "CONNECT"},
        {"https_proxy without a scheme", {{u"https_proxy"_s, u"{proxy}"_s}}, Host::Name, "CONNECT"},
        {"http_proxy and https_proxy",
         {{u"http_proxy"_s, u"http://{proxy}"_s}, {u"https_proxy"_s, u"http://{proxy}"_s}},
         Host::Name,
         "CONNECT"},
        {"http_proxy", {{u"http_proxy"_s, u"http://{proxy}"_s}}, Host::Name, "CONNECT"},
        {"all_proxy over HTTP", {{u"all_proxy"_s, u"http://{proxy}"_s}}, Host::Name, "CONNECT"},
        {"ALL_PROXY over HTTP", {{u"ALL_PROXY"_s, u"http://{proxy}"_s}}, Host::Address, "CONNECT"},
        {"all_proxy over SOCKS5", {{u"all_proxy"_s, u"socks5://{proxy}"_s}}, Host::Address, "SOCKS5"},
        {"all_proxy over SOCKS5, the proxy resolving", {{u"all_proxy"_s, u"socks5h://{proxy}"_s}}, Host::Name, "SOCKS5"},
        {"https_proxy over SOCKS5", {{u"https_proxy"_s, u"socks5://{proxy}"_s}}, Host::Address, "SOCKS5"},
        {"no_proxy names the host",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"example.org, 127.0.0.2"_s}},
         Host::Address,
         ""},
        {"NO_PROXY holds a subnet",
         {{u"all_proxy"_s, u"socks5://{proxy}"_s}, {u"NO_PROXY"_s, u"127.0.0.0/30"_s}},
         Host::Address,
         ""},
        {"no_proxy is *", {{u"all_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"*"_s}}, Host::Address, ""},
        {"no_proxy names another host",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"model.test,127.0.0.3"_s}},
         Host::Address,
         "CONNECT"},
        {"loopback never goes through a proxy",
         {{u"all_proxy"_s, u"http://{proxy}"_s}, {u"http_proxy"_s, u"http://{proxy}"_s}, {u"https_proxy"_s, u"http://{proxy}"_s}},
         Host::Loopback,
         ""},
        {"no variable", {}, Host::Address, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QProcessEnvironment environment = withoutProxies();
        const QString at = u"127.0.0.1:"_s + QString::number(proxy.port());
        for (const auto& [name, value] : row.variables) environment.insert(name, QString(value).replace(u"{proxy}"_s, at));
        const QString host = row.host == Host::Name ? remoteName : remoteAddress;
        const QString base = row.host == Host::Loopback ? local.baseURL() : remote.server.url(host);
        const qsizetype before = proxy.tunnels().size();
        const QMap<QString, QString> results = runClient(environment, base);
        EXPECT_EQ(results.value(u"models"_s).toStdString(), "models: fixture-model");
        EXPECT_EQ(results.value(u"streamed"_s).toStdString(), "答");
        EXPECT_EQ(results.value(u"plain"_s).toStdString(), "答");
        const QList<tunnelproxy::Tunnel> tunnels = proxy.tunnels().mid(before);
        if (row.tunnel.isEmpty()) {
            EXPECT_TRUE(tunnels.isEmpty()) << tunnels.size();
            continue;
        }
        EXPECT_EQ(tunnels.size(), 3);
        for (const tunnelproxy::Tunnel& t : tunnels) {
            EXPECT_EQ(t.protocol, row.tunnel);
            EXPECT_EQ(t.target, (host + u':' + QString::number(remote.server.port())).toLatin1());
        }
    }
}

// A proxy that asks for credentials, or refuses the tunnel, or is not
// there: every kind of request fails with the proxy's own text, never as a
// missing server; credentials in the variable are answered.
TEST(CoachClientProxy, AProxyThatAsksForCredentialsOrRefusesIsNamed) {
    ASSERT_TRUE(certificates().ok());
    RemoteService remote;
    ASSERT_TRUE(remote.listen(u"trusted"_s));
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.listen());
    proxy.forwardTo(QHostAddress(remoteAddress), remote.server.port());
    proxy.setCredentials("user", "p@ss");
    quint16 closedPort = 0;
    {
        TunnelProxy gone;
        ASSERT_TRUE(gone.listen());
        closedPort = gone.port();
    }

    const QString at = u"127.0.0.1:"_s + QString::number(proxy.port());
    constexpr auto ProxyAuth = QNetworkReply::ProxyAuthenticationRequiredError;
    constexpr auto ProxyRefused = QNetworkReply::ProxyConnectionRefusedError;
    constexpr auto Proxy = QNetworkReply::UnknownProxyError;
    const auto proxyError = [](QNetworkReply::NetworkError code) { return describeNetworkError(code); };
    struct Row {
        const char* name;
        TunnelProxy::Answer answer;
        QString variable;
        QString streamed;  // empty: the answer
        QString others;    // of the model list and the plain answer, which Qt's engine tells apart less
    } rows[] = {
        {"credentials asked for", TunnelProxy::Answer::RequireAuth, u"http://"_s + at, proxyError(ProxyAuth),
         proxyError(ProxyAuth)},
        {"credentials given", TunnelProxy::Answer::RequireAuth, u"http://user:p%40ss@"_s + at, {}, {}},
        {"the tunnel refused", TunnelProxy::Answer::Refuse, u"http://"_s + at, proxyError(ProxyRefused), proxyError(Proxy)},
        {"no proxy on the port", TunnelProxy::Answer::Tunnel, u"http://127.0.0.1:"_s + QString::number(closedPort),
         proxyError(ProxyRefused), proxyError(Proxy)},
        // Qt's engine speaks no SOCKS4: no request goes around the proxy instead.
        {"a proxy neither road speaks", TunnelProxy::Answer::Tunnel, u"socks4://"_s + at, proxyError(Proxy), proxyError(Proxy)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        proxy.setAnswer(row.answer);
        QProcessEnvironment environment = withoutProxies();
        environment.insert(u"https_proxy"_s, row.variable);
        const qsizetype handshakes = remote.server.handshakes();
        const QMap<QString, QString> results = runClient(environment, remote.server.url(remoteName));
        ASSERT_EQ(results.size(), 3);
        // A request that failed at the proxy never reached the service.
        if (!row.streamed.isEmpty()) {
            EXPECT_EQ(remote.server.handshakes(), handshakes);
        }
        for (auto it = results.begin(); it != results.end(); ++it) {
            const QString& error = it.key() == u"streamed" ? row.streamed : row.others;
            const QString expected = !error.isEmpty() ? error : it.key() == u"models" ? u"models: fixture-model"_s : u"答"_s;
            EXPECT_EQ(it.value().toStdString(), expected.toStdString()) << it.key().toStdString();
            EXPECT_FALSE(it.value().contains(u"找不到服务器"_s));
        }
    }
    EXPECT_TRUE(describeNetworkError(QNetworkReply::ProxyAuthenticationRequiredError).contains(u"407"_s));
}

// TLS is verified: a certificate the run trusts is taken, one it does not
// trust or one for another name ends the handshake before any byte of the
// request, the key included, is sent. (In a child process too: one that
// exits just after an HTTPS request may race OpenSSL's clean-up at exit
// with Qt's network thread ending.)
TEST(CoachClientProxy, TlsIsVerifiedBeforeAnythingIsSent) {
    ASSERT_TRUE(certificates().ok());
    struct Case {
        const char* name;
        QString certificate;
        QString listenOn;
        bool trusted;
    } cases[] = {
        {"trusted", u"trusted"_s, remoteAddress, true},
        {"not trusted", u"stranger"_s, remoteAddress, false},
        {"trusted, for another name", u"trusted"_s, u"127.0.0.1"_s, false},
    };
    const QString handshakeFailed = describeNetworkError(QNetworkReply::SslHandshakeFailedError);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteService remote;
        ASSERT_TRUE(remote.listen(c.certificate, c.listenOn));
        const QMap<QString, QString> results = runClient(withoutProxies(), remote.server.url(c.listenOn));
        EXPECT_EQ(results.value(u"models"_s).toStdString(),
                  (c.trusted ? u"models: fixture-model"_s : handshakeFailed).toStdString());
        EXPECT_EQ(results.value(u"streamed"_s).toStdString(), (c.trusted ? u"答"_s : handshakeFailed).toStdString());
        EXPECT_EQ(results.value(u"plain"_s).toStdString(), (c.trusted ? u"答"_s : handshakeFailed).toStdString());
        EXPECT_GE(remote.server.handshakes(), 3);
        EXPECT_EQ(remote.server.requests().size(), c.trusted ? 3 : 0);
        for (const chatserver::Request& r : remote.server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer sk-row");
    }
}
