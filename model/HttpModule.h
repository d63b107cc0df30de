#pragma once

// QtNetwork and libcurl bring Kerberos, libproxy, OpenSSL and their
// libraries with them. They live in a module of its own, loaded on the
// first request, so that the window starts without them. The module only
// moves bytes: what is asked and how a reply is judged stays with
// CoachClient.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QNetworkAccessManager;
struct MockNetworkState;

namespace http {

// One request on its way, with the manager it runs in. It ends with the
// object, which also closes a connection the server keeps open.
class Transfer {
public:
    virtual ~Transfer() = default;

    virtual bool isFinished() const = 0;
    // The HTTP status, once the headers are in.
    virtual std::optional<int> status() const = 0;
    // A QNetworkReply::NetworkError.
    virtual int error() const = 0;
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
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When set, the reply is read on a thread of its own as it arrives,
    // whether or not the caller reads it, and aborted the moment more than
    // this many bytes came: the first limit + 1 stay readable, nothing
    // beyond is kept. The caller sees what had arrived when it reads.
    // Such a reply is libcurl's, on that thread.
    std::optional<qint64> bodyLimit;
};

using ManagerFactory = std::function<std::unique_ptr<QNetworkAccessManager>()>;

struct ModuleTable {
    int version;
    // Starts the request in a manager from the factory, or without it in a
    // fresh ephemeral one (a request with a body limit then runs in
    // libcurl, which reads no further than the limit), through the proxy
    // chosen for its URL; no byte for `idle` aborts it. Redirects, cookies
    // and credential reuse are never automatic.
    Transfer* (*start)(const Request& request, const ManagerFactory& makeManager, std::chrono::milliseconds idle);
    // No cookies, no cache, no credential store, redirects never followed.
    QNetworkAccessManager* (*ephemeralManager)();
    // A manager that answers from the script (MockNetwork).
    QNetworkAccessManager* (*mockManager)(std::shared_ptr<MockNetworkState> state);
    // For tests: requests without a factory trust the certificates of this
    // PEM file instead of the system's; an empty path goes back to the
    // system's.
    void (*trustCertificates)(const QString& pemFile);
};

constexpr int moduleVersion = 4;

// The module, loaded on the first call; null when it cannot be loaded.
const ModuleTable* module();
// The module, or a CoachError saying it is missing.
const ModuleTable& requireModule();

}  // namespace http

extern "C" const http::ModuleTable* tandril_http_module();
