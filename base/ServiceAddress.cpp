/*
 * Takes an address apart by scanning its text, with no URL parser: typedHost trims it, has
 * typedAuthority cut out what follows "//", then drops user info and port; isLoopbackHost accepts
 * the host with or without the brackets typedHost keeps.
 */
#include "base/ServiceAddress.h"

#include "base/TextRules.h"

namespace ServiceAddress {

std::optional<QStringView> typedAuthority(QStringView s) {
    qsizetype colon = s.indexOf(u':');
    if (colon <= 0) return std::nullopt;
    for (qsizetype i = 0; i < colon; ++i)
        if (QStringView(u"/?#").contains(s[i])) return std::nullopt;
    QStringView rest = s.mid(colon + 1);
    if (!rest.startsWith(u"//")) return std::nullopt;
    rest = rest.mid(2);
    qsizetype end = rest.size();
    for (qsizetype i = 0; i < rest.size(); ++i)
        if (rest[i] == u'/' || rest[i] == u'?' || rest[i] == u'#') {
            end = i;
            break;
        }
    return rest.left(end);
}

bool isLoopbackHost(QStringView host) {
    QString h = host.toString().toLower();
    qsizetype start = 0, end = h.size();
    while (start < end && (h[start] == u'[' || h[start] == u']')) ++start;
    while (end > start && (h[end - 1] == u'[' || h[end - 1] == u']')) --end;
    QStringView bare = QStringView(h).mid(start, end - start);
    return bare == u"localhost" || bare == u"127.0.0.1" || bare == u"::1";
}

QString typedHost(const QString& address) {
    // Held in a named local because the authority is a view into it.
    const QString trimmed = text::trimmed(address);
    std::optional<QStringView> authority = typedAuthority(trimmed);
    if (!authority) return {};
    QStringView a = *authority;
    // The last "@" ends the user info, so "localhost@other:80" has the host "other", not
    // "localhost".
    if (qsizetype at = a.lastIndexOf(u'@'); at >= 0) a = a.mid(at + 1);
    // Colons inside brackets belong to the host: "[::1]:80" gives "[::1]".
    if (a.startsWith(u'[')) {
        qsizetype close = a.indexOf(u']');
        return (close < 0 ? a : a.left(close + 1)).toString();
    }
    qsizetype colon = a.indexOf(u':');
    return (colon < 0 ? a : a.left(colon)).toString();
}

}  // namespace ServiceAddress
