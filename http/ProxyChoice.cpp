/*
 * Picks a request's proxy in a fixed order: loopback hosts, then the environment, then the
 * desktop, and the first that applies ends the search. The environment is only tested for being
 * set, so its values do not appear in the result; a desktop proxy fills in address and login.
 */
#include "http/ProxyChoice.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

#include <algorithm>

namespace http {

namespace {

// The three spellings the address rules take for the machine itself.
bool isLoopback(const QString& host) {
    const QString h = host.toLower();
    return h == u"localhost" || h == u"127.0.0.1" || h == u"::1";
}

bool anyVariableSet() {
    // A variable that holds only blanks counts as unset.
    return std::any_of(std::begin(proxyVariables), std::end(proxyVariables),
                       [](const char* name) { return !qgetenv(name).trimmed().isEmpty(); });
}

ProxyChoice fromDesktop(const QUrl& url) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy& p : proxies) {
        // Qt's "no proxy" entry has no host name and is passed over; when no entry fits, the
        // default, Direct, is returned.
        if (p.hostName().isEmpty()) continue;
        const char* scheme = nullptr;
        switch (p.type()) {
            case QNetworkProxy::HttpProxy:
            case QNetworkProxy::HttpCachingProxy:
                scheme = "http://";
                break;
            case QNetworkProxy::Socks5Proxy:
                scheme = p.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability) ? "socks5h://" : "socks5://";
                break;
            default:
                continue;
        }
        const QByteArray name = p.hostName().contains(u':') ? '[' + p.hostName().toUtf8() + ']' : QUrl::toAce(p.hostName());
        return {ProxyChoice::Kind::Desktop, scheme + name + ':' + QByteArray::number(p.port()), p.user(), p.password()};
    }
    return {};
}

}  // namespace

ProxyChoice proxyFor(const QUrl& url) {
    if (isLoopback(url.host())) return {};
    if (anyVariableSet()) return {ProxyChoice::Kind::Variables, {}, {}, {}};
    return fromDesktop(url);
}

}  // namespace http
