#pragma once

// libcurl and QtNetwork bring Kerberos, libproxy, OpenSSL and their
// libraries with them. They live in a module of its own, loaded on the
// first request, so that the window starts without them. The module only
// moves bytes: what is asked and how a reply is judged stays with
// CoachClient.

#include "model/NetworkErrors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <utility>

namespace http {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// One request on its way, read on a thread of its own as it arrives. It
// ends with the object, which also closes the connection.
class Transfer {
public:
    virtual ~Transfer() = default;

    virtual bool isFinished() const = 0;
    // The HTTP status, once the headers are in.
    virtual std::optional<int> status() const = 0;
    // How the transfer ended; None while it runs, and when it ended well
    // or at the body limit.
    virtual NetworkFailure failure() const = 0;
    // The media type of the body, lower case, without parameters.
    virtual QString mimeType() const = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual bool isOpen() const = 0;
    virtual QByteArray read(qint64 maxSize) = 0;
    virtual QByteArray readAll() = 0;
    virtual void abort() = 0;

    // Until the reply is over; resumes from the event loop.
    virtual QCoro::Task<void> finished() = 0;
    // Until headers, bytes or the end arrive; resumes from the event loop.
    virtual QCoro::Task<void> news() = 0;
};

struct Request {
    bool post = false;
    QUrl url;
    Headers headers;
    QByteArray body;
    // When set, the transfer ends the moment more than this many body bytes
    // came: the first limit + 1 stay readable, nothing beyond is kept, and
    // the caller, seeing more than the limit, decides what that means.
    std::optional<qint64> bodyLimit;
};

// A loopback HTTP service for the check modes, on the caller's thread: it
// answers every request with one scripted reply and records each.
struct PeerReply {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};
struct PeerRequest {
    QByteArray method;
    QByteArray path;
    Headers headers;
    QByteArray body;
};
class ScriptedPeer {
public:
    virtual ~ScriptedPeer() = default;
    // "http://<host>:<port>": the peer listens on 127.0.0.1 and ::1.
    virtual QString url(const QString& host) const = 0;
    virtual void setReply(const PeerReply& reply) = 0;
    virtual QList<PeerRequest> requests() const = 0;
};

struct ModuleTable {
    int version;
    // Starts the request in a fresh libcurl transfer, through the proxy
    // chosen for its URL (http/ProxyChoice.h); no byte for `idle` ends it.
    // Redirects, cookies and credential reuse are never automatic.
    Transfer* (*start)(const Request& request, std::chrono::milliseconds idle);
    // For tests: requests trust the certificates of this PEM file instead of
    // the system's; an empty path goes back to the system's.
    void (*trustCertificates)(const QString& pemFile);
    // A listening peer, or null when no loopback port could be had.
    ScriptedPeer* (*scriptedPeer)();
};

constexpr int moduleVersion = 5;

// The module, loaded on the first call; null when it cannot be loaded.
const ModuleTable* module();
// The module, or a CoachError saying it is missing.
const ModuleTable& requireModule();

}  // namespace http

extern "C" const http::ModuleTable* tandril_http_module();
