#pragma once

// The one rule of which proxy a request takes, for every kind of request,
// so that the model list, a streamed and a plain answer never go different
// ways:
// - a loopback host goes direct;
// - where any of the standard variables is set, libcurl reads them itself,
//   by its own documented rules: http_proxy (lower case only) for http URLs,
//   https_proxy or HTTPS_PROXY for https, else all_proxy or ALL_PROXY;
//   "socks5://" resolves the name here, "socks5h://" at the proxy; no_proxy
//   or NO_PROXY with "*", names and their subdomains, addresses and CIDR
//   ranges. libcurl matches no ports there (an entry "host:443" matches
//   nothing), and Debian 12's libcurl (7.88) matches an IPv6 address only
//   as written, not by range. HTTP_PROXY in upper case is never used (it
//   can be set by a web server's request header for CGI programs), yet it
//   counts as set, so the desktop's answer never brings it back in;
// - where none is set, the desktop's proxy for the URL (through Qt's
//   system proxy factory: GNOME's settings, ignored hosts included).

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace http {

struct ProxyChoice {
    enum class Kind {
        Direct,
        Variables,  // libcurl reads the environment
        Desktop,    // `proxy` as the desktop named it
    };
    Kind kind = Kind::Direct;
    QByteArray proxy;  // Desktop: "http://host:port", "socks5h://host:port"
    QString user;
    QString password;
};

ProxyChoice proxyFor(const QUrl& url);

// The variables that decide, in the order libcurl documents them.
inline constexpr const char* proxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

}  // namespace http
