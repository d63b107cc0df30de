// The engine's requests as users' networks carry them: through the proxy
// the variables name, over TLS that is verified, and failing clearly when
// the proxy asks for credentials or refuses. Every server here is on
// loopback and no request leaves the machine: a remote service is played by
// names and addresses that lead to loopback servers, directly or through the
// proxy.

#include "ChatServer.h"
#include "TunnelProxy.h"
#include "http/ProxyChoice.h"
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
#include <QTcpServer>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;
using chatserver::ChatServer;
using chatserver::Reply;
using tunnelproxy::TunnelProxy;

namespace {

// The names a certificate covers: a name libcurl resolves to loopback
// itself (it resolves every name under "localhost" so, without asking DNS),
// a name only the proxy "knows" (it leads every tunnel to a loopback
// server), and addresses: 127.0.0.2, the same as an IPv4-mapped IPv6
// address, and an IPv6 address that is only ever reached through the proxy.
const QString resolvableName = u"api.example.localhost"_s;
const QString proxyOnlyName = u"tandril-model.test"_s;
const QString remoteAddress = u"127.0.0.2"_s;
const QString mappedAddress = u"::ffff:127.0.0.2"_s;
const QString proxiedV6Address = u"fd00::5"_s;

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
        const QString names = u"subjectAltName=DNS:"_s + resolvableName + u",DNS:"_s + proxyOnlyName + u",IP:"_s + remoteAddress +
                              u",IP:"_s + mappedAddress + u",IP:"_s + proxiedV6Address;
        openssl.start(u"openssl"_s,
                      {u"req"_s, u"-x509"_s, u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:P-256"_s, u"-nodes"_s,
                       u"-days"_s, u"2"_s, u"-subj"_s, u"/CN="_s + resolvableName, u"-addext"_s, names, u"-keyout"_s,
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
const QString answered = u"models: fixture-model | 答 | 答"_s;

// A TLS service with the certificate named, answering any number of
// questions and model lists.
struct RemoteService {
    ChatServer server;
    bool listen(const QString& certificate, const QString& address) {
        server.setModels(Reply::json(modelList));
        for (int i = 0; i < 256; ++i) server.enqueueCompletion(Reply::json(answer));
        return server.listenTls(certificates().server(certificate), QHostAddress(address));
    }
};

// The three requests as tandril-engine-client reports them, in one line:
// "models: <ids> | <streamed> | <plain>", each the answer or the text the
// user sees.
QString runClient(const QProcessEnvironment& environment, const QString& base, int timeoutMs = 20000) {
    QProcess client;
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral(TANDRIL_ENGINE_CLIENT),
                 {u"--base"_s, base, u"--trust"_s, certificates().trustedFile(), u"--timeout"_s, QString::number(timeoutMs)});
    // The proxy and the servers live on this thread: its loop turns while the client runs.
    EXPECT_TRUE(waitUntil([&] { return client.state() == QProcess::NotRunning; }, std::chrono::seconds(120)));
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
    return results.value(u"models"_s, u"<none>"_s) + u" | "_s + results.value(u"streamed"_s, u"<none>"_s) + u" | "_s +
           results.value(u"plain"_s, u"<none>"_s);
}

QString everyRequestFails(NetworkFailure failure) {
    const QString text = describeNetworkError(failure);
    return text + u" | "_s + text + u" | "_s + text;
}

QProcessEnvironment withoutProxies() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : http::proxyVariables) environment.remove(QString::fromLatin1(name));
    return environment;
}

// The variables of a row, "{proxy}" standing for the proxy's host:port.
QProcessEnvironment withVariables(const QList<std::pair<QString, QString>>& variables, quint16 proxyPort) {
    QProcessEnvironment environment = withoutProxies();
    const QString at = u"127.0.0.1:"_s + QString::number(proxyPort);
    for (const auto& [name, value] : variables) environment.insert(name, QString(value).replace(u"{proxy}"_s, at));
    return environment;
}

// A name of one label longer than DNS allows: the resolver refuses it here,
// without asking any server.
const QString unresolvable = QString(64, u'a') + u".test"_s;

}  // namespace

// One child process per row, each with its own variables, each making the
// model list, a streamed and a plain answer: every row shows, for all three,
// whether the proxy was asked for a tunnel and to where, and what the user
// sees.
TEST(CoachClientProxy, EveryKindOfRequestTakesTheProxyTheVariablesName) {
    ASSERT_TRUE(certificates().ok()) << "openssl could not make the test certificates";
    RemoteService byName;  // where the names lead
    ASSERT_TRUE(byName.listen(u"trusted"_s, u"127.0.0.1"_s));
    RemoteService byAddress;
    ASSERT_TRUE(byAddress.listen(u"trusted"_s, remoteAddress));
    ChatServer local;  // plain HTTP on 127.0.0.1
    local.setModels(Reply::json(modelList));
    for (int i = 0; i < 16; ++i) local.enqueueCompletion(Reply::json(answer));
    ASSERT_TRUE(local.listen());
    ChatServer local6;  // and on ::1
    local6.setModels(Reply::json(modelList));
    for (int i = 0; i < 16; ++i) local6.enqueueCompletion(Reply::json(answer));
    const bool hasIPv6 = local6.listen(0, QHostAddress(QHostAddress::LocalHostIPv6));
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.listen());

    enum class Host { Name, ProxyOnly, Address, Mapped, ProxiedV6, Loopback, Loopback6 };
    // What the proxy is asked for: nothing, the host as named, or an address
    // that was resolved here.
    enum class Target { None, Named, Resolved };
    struct Row {
        const char* name;
        QList<std::pair<QString, QString>> variables;
        Host host;
        QByteArray protocol;  // of every tunnel asked for
        Target target;
    } rows[] = {
        {"no_proxy is *", {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"*"_s}}, Host::Name, {}, Target::None},
        {"NO_PROXY is *", {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"NO_PROXY"_s, u"*"_s}}, Host::Name, {}, Target::None},
        {"no_proxy names a parent domain",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"example.localhost"_s}},
         Host::Name,
         {},
         Target::None},
        {"no_proxy names it with a leading dot",
         {{u"HTTPS_PROXY"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"other.test, .example.localhost"_s}},
         Host::Name,
         {},
         Target::None},
        {"no_proxy names other hosts",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"other.localhost,127.0.0.3"_s}},
         Host::Name,
         "CONNECT",
         Target::Named},
        // libcurl's no_proxy holds names and addresses, never ports: an entry
        // with one matches nothing.
        {"no_proxy with a port",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, resolvableName + u":443"_s}},
         Host::Name,
         "CONNECT",
         Target::Named},
        {"NO_PROXY holds an IPv4 range",
         {{u"all_proxy"_s, u"socks5://{proxy}"_s}, {u"NO_PROXY"_s, u"127.0.0.0/30"_s}},
         Host::Address,
         {},
         Target::None},
        {"no_proxy holds an IPv6 address",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"example.org,"_s + mappedAddress}},
         Host::Mapped,
         {},
         Target::None},
        {"an IPv6 address through an HTTP proxy, no_proxy naming another",
         {{u"https_proxy"_s, u"http://{proxy}"_s}, {u"no_proxy"_s, u"::ffff:127.0.0.3"_s}},
         Host::Mapped,
         "CONNECT",
         Target::Named},
        {"an IPv6 address through an HTTP proxy",
         {{u"https_proxy"_s, u"http://{proxy}"_s}},
         Host::ProxiedV6,
         "CONNECT",
         Target::Named},
        {"an IPv6 address through SOCKS5", {{u"all_proxy"_s, u"socks5h://{proxy}"_s}}, Host::ProxiedV6, "SOCKS5", Target::Named},
        {"socks5 in https_proxy resolves here",
         {{u"https_proxy"_s, u"socks5://{proxy}"_s}},
         Host::Name,
         "SOCKS5",
         Target::Resolved},
        {"socks5 in all_proxy resolves here", {{u"all_proxy"_s, u"socks5://{proxy}"_s}}, Host::Name, "SOCKS5", Target::Resolved},
        {"socks5h in https_proxy lets the proxy resolve",
         {{u"https_proxy"_s, u"socks5h://{proxy}"_s}},
         Host::ProxyOnly,
         "SOCKS5",
         Target::Named},
        {"socks5h in ALL_PROXY lets the proxy resolve",
         {{u"ALL_PROXY"_s, u"socks5h://{proxy}"_s}},
         Host::ProxyOnly,
         "SOCKS5",
         Target::Named},
        {"http_proxy is for http only", {{u"http_proxy"_s, u"http://{proxy}"_s}}, Host::Address, {}, Target::None},
        {"HTTP_PROXY is never used", {{u"HTTP_PROXY"_s, u"http://{proxy}"_s}}, Host::Address, {}, Target::None},
        {"HTTPS_PROXY", {{u"HTTPS_PROXY"_s, u"http://{proxy}"_s}}, Host::Name, "CONNECT", Target::Named},
        {"https_proxy without a scheme", {{u"https_proxy"_s, u"{proxy}"_s}}, Host::ProxyOnly, "CONNECT", Target::Named},
        {"ALL_PROXY over HTTP", {{u"ALL_PROXY"_s, u"http://{proxy}"_s}}, Host::Address, "CONNECT", Target::Named},
        {"loopback never goes through a proxy",
         {{u"all_proxy"_s, u"http://{proxy}"_s}, {u"http_proxy"_s, u"http://{proxy}"_s}, {u"https_proxy"_s, u"http://{proxy}"_s}},
         Host::Loopback,
         {},
         Target::None},
        {"IPv6 loopback never goes through a proxy",
         {{u"all_proxy"_s, u"socks5://{proxy}"_s}, {u"http_proxy"_s, u"http://{proxy}"_s}},
         Host::Loopback6,
         {},
         Target::None},
        {"no variable", {}, Host::Address, {}, Target::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.host == Host::Loopback6 && !hasIPv6) continue;  // a machine without ::1
        QString host;
        QString base;
        quint16 port = 0;
        switch (row.host) {
            case Host::Name:
            case Host::ProxyOnly:
            case Host::ProxiedV6:
                host = row.host == Host::Name ? resolvableName : row.host == Host::ProxyOnly ? proxyOnlyName : proxiedV6Address;
                port = byName.server.port();
                proxy.forwardTo(QHostAddress(QHostAddress::LocalHost), port);
                break;
            case Host::Address:
            case Host::Mapped:
                host = row.host == Host::Address ? remoteAddress : mappedAddress;
                port = byAddress.server.port();
                proxy.forwardTo(QHostAddress(remoteAddress), port);
                break;
            case Host::Loopback:
                base = local.baseURL();
                break;
            case Host::Loopback6:
                base = local6.url(u"[::1]"_s);
                break;
        }
        const QString hostInURL = host.contains(u':') ? u'[' + host + u']' : host;
        if (base.isEmpty()) base = u"https://"_s + hostInURL + u':' + QString::number(port) + u"/v1"_s;
        const qsizetype before = proxy.tunnels().size();
        EXPECT_EQ(runClient(withVariables(row.variables, proxy.port()), base).toStdString(), answered.toStdString());
        const QList<tunnelproxy::Tunnel> tunnels = proxy.tunnels().mid(before);
        if (row.target == Target::None) {
            EXPECT_TRUE(tunnels.isEmpty()) << tunnels.size();
            continue;
        }
        EXPECT_EQ(tunnels.size(), 3);
        for (const tunnelproxy::Tunnel& t : tunnels) {
            EXPECT_EQ(t.protocol, row.protocol);
            const QByteArray named = (hostInURL + u':' + QString::number(port)).toLatin1();
            if (row.target == Target::Named) {
                EXPECT_EQ(t.target, named);
            } else {  // where the name led here, whichever of its addresses was taken
                EXPECT_TRUE(t.target == "127.0.0.1:" + QByteArray::number(port) ||
                            t.target == "[::1]:" + QByteArray::number(port))
                    << t.target.constData();
            }
        }
    }
}

// Each failure, on every kind of request, with the one text that names the
// side that failed; nothing the proxy stopped reached the service.
TEST(CoachClientProxy, EachFailureHasOneTextOnEveryRequest) {
    ASSERT_TRUE(certificates().ok());
    RemoteService remote;
    ASSERT_TRUE(remote.listen(u"trusted"_s, u"127.0.0.1"_s));
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.listen());
    proxy.forwardTo(QHostAddress(QHostAddress::LocalHost), remote.server.port());
    proxy.setCredentials("user", "p@ss");
    proxy.setUnknownName(proxyOnlyName.toLatin1());
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost));
        closedPort = gone.serverPort();
    }
    // Takes connections and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    ChatServer stalled;
    Reply stall;
    stall.stall = true;
    stalled.setModels(stall);
    for (int i = 0; i < 2; ++i) stalled.enqueueCompletion(stall);
    ASSERT_TRUE(stalled.listenTls(certificates().server(u"trusted"_s), QHostAddress(QHostAddress::LocalHost)));

    using A = TunnelProxy::Answer;
    using F = NetworkFailure;
    const QString at = u"127.0.0.1:"_s + QString::number(proxy.port());
    const QString service = remote.server.url(resolvableName);
    struct Row {
        const char* name;
        A answer;
        QString proxy;  // https_proxy; empty: none
        QString base;
        std::optional<F> failure;  // none: answered
        int timeoutMs = 20000;
    } rows[] = {
        {"no proxy on the port", A::Tunnel, u"http://127.0.0.1:"_s + QString::number(closedPort), service, F::ProxyRefused},
        {"the tunnel refused", A::Refuse, u"http://"_s + at, service, F::ProxyRefused},
        {"the proxy answers 502", A::BadGateway, u"http://"_s + at, service, F::ProxyBadGateway},
        {"the proxy's name is not found", A::Tunnel, u"http://"_s + unresolvable + u":3128"_s, service, F::ProxyNotFound},
        {"credentials asked for", A::RequireAuth, u"http://"_s + at, service, F::ProxyAuthentication},
        {"credentials given", A::RequireAuth, u"http://user:p%40ss@"_s + at, service, {}},
        {"credentials asked for, then the close", A::RequireAuthThenClose, u"http://"_s + at, service, F::ProxyAuthentication},
        {"credentials given after the close", A::RequireAuthThenClose, u"http://user:p%40ss@"_s + at, service, {}},
        {"SOCKS5 asks for credentials", A::RequireAuth, u"socks5h://"_s + at, service, F::SocksAuthentication},
        {"SOCKS5 refuses the credentials", A::RequireAuth, u"socks5h://user:wrong@"_s + at, service, F::SocksAuthentication},
        {"SOCKS5 takes the credentials", A::RequireAuth, u"socks5h://user:p%40ss@"_s + at, service, {}},
        {"SOCKS5 refuses the connection", A::Refuse, u"socks5h://"_s + at, service, F::ProxyRefused},
        {"SOCKS5 cannot reach the service", A::BadGateway, u"socks5h://"_s + at, service, F::ProxyBadGateway},
        {"SOCKS5 finds no such host", A::Tunnel, u"socks5h://"_s + at, remote.server.url(proxyOnlyName), F::ServiceNotFound},
        {"the proxy stays silent", A::Tunnel, u"http://127.0.0.1:"_s + QString::number(silent.serverPort()), service,
         F::ProxyTimeout, 1500},
        {"the service refuses",
         A::Tunnel,
         {},
         u"https://127.0.0.2:"_s + QString::number(closedPort) + u"/v1"_s,
         F::ServiceRefused},
        {"the service stays silent", A::Tunnel, {}, stalled.url(resolvableName), F::ServiceTimeout, 1500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        proxy.setAnswer(row.answer);
        QProcessEnvironment environment = withoutProxies();
        if (!row.proxy.isEmpty()) environment.insert(u"https_proxy"_s, row.proxy);
        const int handshakes = remote.server.handshakes();
        const QString results = runClient(environment, row.base, row.timeoutMs);
        EXPECT_EQ(results.toStdString(), (row.failure ? everyRequestFails(*row.failure) : answered).toStdString());
        if (row.failure) {
            EXPECT_EQ(remote.server.handshakes(), handshakes);
        }
    }
    EXPECT_TRUE(describeNetworkError(F::ProxyAuthentication).contains(u"407"_s));
}

// TLS is verified: a certificate the run trusts is taken, one it does not
// trust or one for another name ends the handshake before any byte of the
// request, the key included, is sent. (In a child process too: one that
// exits just after an HTTPS request may race OpenSSL's clean-up at exit
// with a network thread ending.)
TEST(CoachClientProxy, TlsIsVerifiedBeforeAnythingIsSent) {
    ASSERT_TRUE(certificates().ok());
    struct Case {
        const char* name;
        QString certificate;
        QString listenOn;
        std::optional<NetworkFailure> failure;
    } cases[] = {
        {"trusted", u"trusted"_s, remoteAddress, {}},
        {"not trusted", u"stranger"_s, remoteAddress, NetworkFailure::TlsUntrusted},
        {"trusted, for another name", u"trusted"_s, u"127.0.0.1"_s, NetworkFailure::TlsWrongName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteService remote;
        ASSERT_TRUE(remote.listen(c.certificate, c.listenOn));
        EXPECT_EQ(runClient(withoutProxies(), remote.server.url(c.listenOn)).toStdString(),
                  (c.failure ? everyRequestFails(*c.failure) : answered).toStdString());
        EXPECT_GE(remote.server.handshakes(), 3);
        EXPECT_EQ(remote.server.requests().size(), c.failure ? 0 : 3);
        for (const chatserver::Request& r : remote.server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer sk-row");
    }
}

// Where no variable is set, the desktop's proxy for the URL: GNOME's
// settings (read from a settings file of the run's own, through libproxy's
// GNOME module), hosts it ignores included. A variable set, even only no_proxy, hands the choice to libcurl.
TEST(CoachClientProxy, WithoutVariablesTheDesktopsProxyIsTaken) {
    ASSERT_TRUE(certificates().ok());
    RemoteService byName;
    ASSERT_TRUE(byName.listen(u"trusted"_s, u"127.0.0.1"_s));
    RemoteService byAddress;
    ASSERT_TRUE(byAddress.listen(u"trusted"_s, remoteAddress));
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.listen());
    QTemporaryDir settings;
    ASSERT_TRUE(QDir(settings.path()).mkpath(u"glib-2.0/settings"_s));
    QFile keyfile(settings.filePath(u"glib-2.0/settings/keyfile"_s));
    ASSERT_TRUE(keyfile.open(QIODevice::WriteOnly));
    keyfile.write(
        "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '127.0.0.2']\n\n[system/proxy/https]\n"
        "host='127.0.0.1'\nport=" +
        QByteArray::number(proxy.port()) + "\n");
    keyfile.close();
    QProcessEnvironment desktop = withoutProxies();
    desktop.insert(u"XDG_CURRENT_DESKTOP"_s, u"GNOME"_s);
    desktop.insert(u"DESKTOP_SESSION"_s, u"gnome"_s);
    desktop.insert(u"GSETTINGS_BACKEND"_s, u"keyfile"_s);
    desktop.insert(u"XDG_CONFIG_HOME"_s, settings.path());

    struct Case {
        const char* name;
        QString base;
        quint16 port;
        std::optional<std::pair<QString, QString>> variable;
        bool tunnelled;
    } cases[] = {
        {"the desktop's proxy", byName.server.url(resolvableName), byName.server.port(), {}, true},
        {"a host the desktop ignores", byAddress.server.url(remoteAddress), byAddress.server.port(), {}, false},
        {"no_proxy alone: libcurl's choice, no proxy", byName.server.url(resolvableName), byName.server.port(),
         std::pair{u"no_proxy"_s, u"example.org"_s}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy.forwardTo(QHostAddress(QHostAddress::LocalHost), c.port);
        QProcessEnvironment environment = desktop;
        if (c.variable) environment.insert(c.variable->first, c.variable->second);
        const qsizetype before = proxy.tunnels().size();
        EXPECT_EQ(runClient(environment, c.base).toStdString(), answered.toStdString());
        const QList<tunnelproxy::Tunnel> tunnels = proxy.tunnels().mid(before);
        EXPECT_EQ(tunnels.size(), c.tunnelled ? 3 : 0);
        for (const tunnelproxy::Tunnel& t : tunnels)
            EXPECT_EQ(t.target, (resolvableName + u':' + QString::number(c.port)).toLatin1());
    }
}
