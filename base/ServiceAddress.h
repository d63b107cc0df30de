#pragma once

// How a service address names its host, judged on the text as typed: QUrl
// rewrites hosts ("127.1" becomes "127.0.0.1", "%6Cocalhost" becomes
// "localhost"), and an address must not turn loopback by that rewrite.

#include <QString>
#include <QStringView>

#include <optional>

namespace ServiceAddress {

// The authority of an address as typed: after "scheme://", up to the next
// "/", "?" or "#". None when the address has no "//" authority.
std::optional<QStringView> typedAuthority(QStringView address);
// The host of an address as typed, before any URL normalisation; empty when
// there is none.
QString typedHost(const QString& address);
// Whether a host, as typed, is one of the three loopback spellings (any
// letter case, brackets optional). No other spelling of those addresses counts.
bool isLoopbackHost(QStringView host);

}  // namespace ServiceAddress
