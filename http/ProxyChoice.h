#pragma once

// The one decision of which proxy a request takes, for every kind of
// request, so that a streamed answer, a plain one and the model list never
// go different ways.

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

namespace http {

struct ProxyChoice {
    enum class Kind {
        Direct,
        Http,            // CONNECT for HTTPS
        Socks5,          // the name is resolved here
        Socks5Hostname,  // the proxy resolves the name
        Unsupported,     // a proxy is set that neither road can speak: the request fails, it never goes around it
    };
    Kind kind = Kind::Direct;
    QString host;
    quint16 port = 0;
    QString user;
    QString password;

    // The proxy for libcurl's CURLOPT_PROXY: empty for none (which also
    // stops libcurl from reading the variables itself).
    QByteArray curlProxy() const;
    QNetworkProxy qtProxy() const;
};

// Loopback hosts go direct. Otherwise the proxy that Qt's factory names for
// the URL (the desktop's settings, through the system configuration), else
// the standard variables as libcurl reads them: no_proxy (or NO_PROXY),
// then http_proxy for http, https_proxy or HTTPS_PROXY for https, then
// all_proxy or ALL_PROXY; no scheme means an HTTP proxy, no port 1080.
ProxyChoice proxyFor(const QUrl& url);

}  // namespace http
