#include "http/ProxyChoice.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace http {

namespace {

using Kind = ProxyChoice::Kind;

// The three spellings the address rules take for the machine itself.
bool isLoopback(const QString& host) {
    const QString h = host.toLower();
    return h == u"localhost" || h == u"127.0.0.1" || h == u"::1";
}

QByteArray variable(const char* lower, const char* upper) {
    QByteArray value = qgetenv(lower);
    if (value.isEmpty() && upper) value = qgetenv(upper);
    return value.trimmed();
}

// libcurl's no_proxy: "*" alone, or names and addresses separated by commas
// or blanks; a name matches itself and every name below it (a leading dot
// changes nothing), an address or address/bits matches by address.
bool excluded(QString host, const QByteArray& noProxy) {
    if (noProxy.isEmpty()) return false;
    if (noProxy == "*") return true;
    if (host.endsWith(u'.')) host.chop(1);
    QHostAddress address;
    const bool isAddress = address.setAddress(host);
    for (QByteArray token : noProxy.split(',')) {
        for (QByteArray entry : token.simplified().split(' ')) {
            if (entry.isEmpty()) continue;
            if (isAddress) {
                QString text = QString::fromLatin1(entry);
                if (text.startsWith(u'[')) text = text.mid(1).remove(u']');
                if (!text.contains(u'/')) text += address.protocol() == QAbstractSocket::IPv6Protocol ? u"/128"_s : u"/32"_s;
                const std::pair<QHostAddress, int> subnet = QHostAddress::parseSubnet(text);
                if (subnet.second >= 0 && address.isInSubnet(subnet)) return true;
                continue;
            }
            if (entry.startsWith('.')) entry.remove(0, 1);
            if (entry.endsWith('.')) entry.chop(1);
            const QString name = QString::fromLatin1(entry);
            if (name.isEmpty()) continue;
            if (host.compare(name, Qt::CaseInsensitive) == 0) return true;
            if (host.size() > name.size() && host.endsWith(name, Qt::CaseInsensitive) &&
                host.at(host.size() - name.size() - 1) == u'.')
                return true;
        }
    }
    return false;
}

ProxyChoice fromVariable(const QByteArray& value) {
    ProxyChoice choice;
    QString text = QString::fromLocal8Bit(value);
    if (!text.contains(u"://"_s)) text.prepend(u"http://"_s);
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    choice.host = url.host();
    choice.port = quint16(url.port(1080));
    choice.user = url.userName(QUrl::FullyDecoded);
    choice.password = url.password(QUrl::FullyDecoded);
    if (!url.isValid() || choice.host.isEmpty() || choice.port == 0)
        choice.kind = Kind::Unsupported;
    else if (scheme == u"http")
        choice.kind = Kind::Http;
    else if (scheme == u"socks5")
        choice.kind = Kind::Socks5;
    else if (scheme == u"socks5h")
        choice.kind = Kind::Socks5Hostname;
    else
        choice.kind = Kind::Unsupported;  // https, socks4: Qt's network cannot speak them
    return choice;
}

std::optional<ProxyChoice> fromQt(const QUrl& url) {
    static std::once_flag once;
    std::call_once(once, [] { QNetworkProxyFactory::setUseSystemConfiguration(true); });
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty()) return std::nullopt;
    const QNetworkProxy& p = proxies.first();
    if (p.hostName().isEmpty()) return std::nullopt;
    ProxyChoice choice;
    switch (p.type()) {
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            choice.kind = Kind::Http;
            break;
        case QNetworkProxy::Socks5Proxy:
            choice.kind =
                p.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability) ? Kind::Socks5Hostname : Kind::Socks5;
            break;
        default:
            return std::nullopt;
    }
    choice.host = p.hostName();
    choice.port = p.port();
    choice.user = p.user();
    choice.password = p.password();
    return choice;
}

}  // namespace

QByteArray ProxyChoice::curlProxy() const {
    const char* scheme = nullptr;
    switch (kind) {
        case Kind::Http:
            scheme = "http://";
            break;
        case Kind::Socks5:
            scheme = "socks5://";
            break;
        case Kind::Socks5Hostname:
            scheme = "socks5h://";
            break;
        case Kind::Direct:
        case Kind::Unsupported:
            return QByteArray();
    }
    const QByteArray name = host.contains(u':') ? '[' + host.toUtf8() + ']' : QUrl::toAce(host);
    return scheme + name + ':' + QByteArray::number(port);
}

QNetworkProxy ProxyChoice::qtProxy() const {
    switch (kind) {
        case Kind::Http:
            return QNetworkProxy(QNetworkProxy::HttpProxy, host, port, user, password);
        case Kind::Socks5:
        case Kind::Socks5Hostname: {
            QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, host, port, user, password);
            if (kind == Kind::Socks5)
                proxy.setCapabilities(proxy.capabilities() &
                                      ~QNetworkProxy::Capabilities(QNetworkProxy::HostNameLookupCapability));
            return proxy;
        }
        case Kind::Direct:
        case Kind::Unsupported:
            break;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

ProxyChoice proxyFor(const QUrl& url) {
    const QString host = url.host();
    if (isLoopback(host)) return {};
    if (std::optional<ProxyChoice> desktop = fromQt(url)) return *desktop;
    if (excluded(host, variable("no_proxy", "NO_PROXY"))) return {};
    const QString scheme = url.scheme().toLower();
    // libcurl takes http_proxy in lower case only.
    QByteArray value = scheme == u"http" ? variable("http_proxy", nullptr) : variable("https_proxy", "HTTPS_PROXY");
    if (value.isEmpty()) value = variable("all_proxy", "ALL_PROXY");
    if (value.isEmpty()) return {};
    return fromVariable(value);
}

}  // namespace http
