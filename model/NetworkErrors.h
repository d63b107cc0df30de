#pragma once

// Failures of the network layer itself (no connection, time-out, a broken
// transfer, a proxy or TLS that fails). They keep their own type so callers
// can tell them from the engine's own checks, and describe themselves in
// Chinese, naming the side that failed: the proxy, the service, the network
// or TLS. The network module classifies every transfer into one of these.

#include "base/CoachError.h"

enum class NetworkFailure {
    None,
    Cancelled,
    Unknown,
    // The network itself.
    NetworkUnreachable,
    // The service.
    ServiceNotFound,
    ServiceRefused,
    ServiceClosed,
    ServiceTimeout,
    ServiceProtocol,    // a reply that breaks HTTP's framing
    ServiceHeadTooBig,  // a head, or interim heads, without end
    // TLS with the service.
    TlsUntrusted,
    TlsWrongName,
    TlsFailed,
    // The proxy.
    ProxyNotFound,
    ProxyRefused,         // no connection, or the tunnel refused
    ProxyBadGateway,      // the proxy could not reach the service (5xx to CONNECT)
    ProxyAuthentication,  // HTTP 407
    SocksAuthentication,  // SOCKS5 credentials refused or asked for
    ProxyTimeout,
    ProxyFailed,  // a proxy that speaks something else, or breaks off
};

class NetworkError : public TandrilError {
public:
    explicit NetworkError(NetworkFailure code) : m_code(code) {}
    NetworkFailure code() const { return m_code; }
    QString description() const override;

private:
    NetworkFailure m_code;
};

// The Chinese description of a failure.
QString describeNetworkError(NetworkFailure code);
