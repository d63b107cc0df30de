#include "http/CurlTransfer.h"

#include "http/HeadCheck.h"
#include "http/ProxyChoice.h"

#include <QHostAddress>
#include <QMutex>
#include <QObject>

#include <QCoroSignal>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace http {

namespace {

// What the reading thread has taken in and not yet handed over, and the
// state of the reply as it last saw it.
struct Arrivals {
    QMutex mutex;
    QByteArray bytes;
    std::optional<int> status;
    QString mimeType;
    bool finished = false;
    NetworkFailure failure = NetworkFailure::None;
    quint64 changes = 0;
    bool wakePosted = false;  // at most one wake-up waits in the caller's queue

    // Hands `more` over with the state it came with; wakes the caller.
    void publish(QObject* waker, const QByteArray& more, std::optional<int> nowStatus, const QString& nowMimeType,
                 bool nowFinished, NetworkFailure nowFailure) {
        {
            QMutexLocker lock(&mutex);
            if (more.isEmpty() && nowFinished == finished && nowStatus == status) return;
            bytes.append(more);
            status = nowStatus;
            mimeType = nowMimeType;
            finished = nowFinished;
            failure = nowFailure;
            ++changes;
            if (std::exchange(wakePosted, true)) return;
        }
        QMetaObject::invokeMethod(waker, "wake", Qt::QueuedConnection);
    }
};

// On the caller's thread: wakes a waiting reader once per wait, from the
// event loop, whatever number of wake-ups came.
class Waker : public QObject {
    Q_OBJECT
public:
    explicit Waker(std::shared_ptr<Arrivals> arrivals) : m_arrivals(std::move(arrivals)) {}
    QCoro::Task<void> next() {
        m_waiting = true;
        auto arrived = qCoro(this, &Waker::arrived);
        co_await arrived;
    }
    Q_INVOKABLE void wake() {
        {
            QMutexLocker lock(&m_arrivals->mutex);
            m_arrivals->wakePosted = false;
        }
        if (std::exchange(m_waiting, false)) Q_EMIT arrived();
    }
Q_SIGNALS:
    void arrived();

private:
    std::shared_ptr<Arrivals> m_arrivals;
    bool m_waiting = false;
};

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What is known of a transfer when it ends; the failure is judged from
// these alone, never from libcurl's message text.
struct Outcome {
    CURLcode result = CURLE_OK;
    bool timedOut = false;
    bool headTooBig = false;
    bool malformed = false;
    bool throughProxy = false;  // the connection went to a proxy
    long connectCode = 0;       // an HTTP proxy's answer to CONNECT
    long proxyCode = 0;         // a SOCKS proxy's failure (CURLproxycode)
    long tlsVerify = 0;         // the certificate check's X509_V_ERR_*
    long osErrno = 0;
    bool tunnelled = false;  // the proxy's part was done: what failed later is the service's
};

NetworkFailure socksFailure(long code) {
    using F = NetworkFailure;
    switch (CURLproxycode(code)) {
        case CURLPX_REPLY_CONNECTION_REFUSED:
            return F::ServiceRefused;
        case CURLPX_RESOLVE_HOST:
        case CURLPX_REPLY_HOST_UNREACHABLE:
            return F::ServiceNotFound;
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
        case CURLPX_REPLY_TTL_EXPIRED:
            return F::ProxyBadGateway;
        case CURLPX_NO_AUTH:
        case CURLPX_USER_REJECTED:
        case CURLPX_SEND_AUTH:
        case CURLPX_RECV_AUTH:
        case CURLPX_LONG_USER:
        case CURLPX_LONG_PASSWD:
            return F::SocksAuthentication;
        case CURLPX_REPLY_NOT_ALLOWED:
            return F::ProxyRefused;
        default:
            return F::ProxyFailed;
    }
}

NetworkFailure classify(const Outcome& o) {
    using F = NetworkFailure;
    if (o.headTooBig) return F::ServiceHeadTooBig;
    if (o.malformed) return F::ServiceProtocol;
    const bool atProxy = o.throughProxy && !o.tunnelled;
    if (o.timedOut) return atProxy ? F::ProxyTimeout : F::ServiceTimeout;
    if (o.result == CURLE_OK) return F::None;
    if (o.connectCode == 407) return F::ProxyAuthentication;
    if (o.connectCode >= 500) return F::ProxyBadGateway;
    if (o.connectCode >= 300) return F::ProxyRefused;
    switch (o.result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            return F::ProxyNotFound;
        case CURLE_COULDNT_RESOLVE_HOST:
            return F::ServiceNotFound;
        case CURLE_PROXY:
            return socksFailure(o.proxyCode);
        case CURLE_COULDNT_CONNECT:
            if (atProxy) return F::ProxyRefused;
            if (o.osErrno == ENETUNREACH || o.osErrno == EHOSTUNREACH) return F::NetworkUnreachable;
            return F::ServiceRefused;
        case CURLE_OPERATION_TIMEDOUT:
            return atProxy ? F::ProxyTimeout : F::ServiceTimeout;
        case CURLE_PEER_FAILED_VERIFICATION:
            // A chain that fails carries OpenSSL's reason. libcurl checks the
            // name itself once the chain verified, and leaves the result as it
            // set it before the handshake (X509_V_ERR_UNSPECIFIED) when only
            // the name is wrong.
            if (o.tlsVerify == X509_V_OK || o.tlsVerify == X509_V_ERR_UNSPECIFIED ||
                o.tlsVerify == X509_V_ERR_HOSTNAME_MISMATCH || o.tlsVerify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                return F::TlsWrongName;
            return F::TlsUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return F::TlsFailed;
        case CURLE_OUT_OF_MEMORY:
            // libcurl's own bound on one head line.
            return o.tunnelled ? F::ServiceHeadTooBig : F::ProxyFailed;
        case CURLE_RECV_ERROR:
            if (atProxy) return F::ProxyFailed;
            // A socket's failure carries its errno; a chunked body that
            // breaks its framing carries none.
            return o.osErrno != 0 ? F::ServiceClosed : F::ServiceProtocol;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return atProxy ? F::ProxyFailed : F::ServiceClosed;
        case CURLE_UNSUPPORTED_PROTOCOL:  // HTTP/0.9 or a status line that is none
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return atProxy ? F::ProxyFailed : F::ServiceProtocol;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            return F::Cancelled;
        default:
            return F::Unknown;
    }
}

// The port a URL is served on.
int servicePort(const QUrl& url) { return url.port(url.scheme().compare(u"https", Qt::CaseInsensitive) == 0 ? 443 : 80); }

// The request's run in libcurl. Everything but abort() runs on the
// reading thread.
class CurlRun {
public:
    CurlRun(const Request& r, std::chrono::milliseconds idle, const QString& authorities, std::shared_ptr<Arrivals> arrivals,
            QObject* waker)
        : m_arrivals(std::move(arrivals)),
          m_waker(waker),
          m_idle(idle),
          m_limit(r.bodyLimit.value_or(-1)),
          m_proxy(proxyFor(r.url)),
          m_serviceAddress(r.url.host()),
          m_servicePort(servicePort(r.url)),
          m_url(r.url.toEncoded()),
          m_body(r.body),
          m_proxyUser(m_proxy.user.toUtf8()),
          m_proxyPassword(m_proxy.password.toUtf8()),
          m_authorities(authorities.toLocal8Bit()) {
        initCurl();
        m_easy = curl_easy_init();
        m_multi = curl_multi_init();
        bool accept = false;
        for (const auto& [name, value] : r.headers) {
            accept = accept || name.compare("Accept", Qt::CaseInsensitive) == 0;
            m_headers = curl_slist_append(m_headers, QByteArray(name + ": " + value).constData());
        }
        // No header of libcurl's own choosing: no Accept: */*, and no
        // Expect: 100-continue, which waits a second for an answer that
        // servers rarely send.
        if (!accept) m_headers = curl_slist_append(m_headers, "Accept:");
        m_headers = curl_slist_append(m_headers, "Expect:");

        CURL* e = m_easy;
        curl_easy_setopt(e, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headers);
        if (r.post) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body.constData());
        }
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRun::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRun::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlRun::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlRun::onOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        switch (m_proxy.kind) {
            case ProxyChoice::Kind::Direct:
                curl_easy_setopt(e, CURLOPT_PROXY, "");  // nor any variable
                break;
            case ProxyChoice::Kind::Variables:
                break;  // libcurl reads them
            case ProxyChoice::Kind::Desktop:
                curl_easy_setopt(e, CURLOPT_PROXY, m_proxy.proxy.constData());
                if (!m_proxyUser.isEmpty()) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
                if (!m_proxyPassword.isEmpty()) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
                break;
        }
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_authorities.isEmpty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, m_authorities.constData());
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        curl_multi_add_handle(m_multi, e);
    }

    ~CurlRun() {
        curl_multi_remove_handle(m_multi, m_easy);
        curl_easy_cleanup(m_easy);
        curl_multi_cleanup(m_multi);
        curl_slist_free_all(m_headers);
    }

    // From any thread.
    void abort() {
        m_abort = true;
        curl_multi_wakeup(m_multi);
    }

    void run() {
        m_lastActivity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) return finish(NetworkFailure::Unknown);
            if (running == 0) {
                int left = 0;
                CURLcode result = CURLE_OK;
                while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
                    if (message->msg == CURLMSG_DONE) result = message->data.result;
                return finish(failureOf(result, false));
            }
            if (m_abort) return finish(NetworkFailure::Cancelled);
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastActivity);
            if (quiet >= m_idle) return finish(failureOf(CURLE_OK, true));
            const auto wait = std::min<std::chrono::milliseconds>(m_idle - quiet, std::chrono::seconds(1));
            curl_multi_poll(m_multi, nullptr, 0, int(std::max<qint64>(1, wait.count())), nullptr);
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlRun*>(self)->header(QByteArrayView(data, qsizetype(size * count))) ? size * count : 0;
    }
    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        return static_cast<CurlRun*>(self)->body(QByteArrayView(data, qsizetype(size * count))) ? size * count : 0;
    }
    static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* run = static_cast<CurlRun*>(self);
        if (down != run->m_down || up != run->m_up) {
            run->m_down = down;
            run->m_up = up;
            run->m_lastActivity = Clock::now();
        }
        return run->m_abort ? 1 : 0;
    }
    // Notes where each connection goes: to the service, or else to a proxy.
    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
        static_cast<CurlRun*>(self)->noteEndpoint(address);
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    void noteEndpoint(const curl_sockaddr* a) {
        QHostAddress host;
        int port = 0;
        if (a->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
            host.setAddress(ntohl(in->sin_addr.s_addr));
            port = ntohs(in->sin_port);
        } else if (a->family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
            host.setAddress(in6->sin6_addr.s6_addr);
            port = ntohs(in6->sin6_port);
        }
        // A service named by its address is told by the address; one named
        // by a name, by its port.
        const QHostAddress service(m_serviceAddress);
        m_throughProxy = port != m_servicePort || (!service.isNull() && !service.isEqual(host, QHostAddress::TolerantConversion));
    }

    bool header(QByteArrayView line) {
        m_lastActivity = Clock::now();
        if (m_headDone) return true;  // trailers
        switch (m_head.take(line)) {
            case HeadCheck::Verdict::Fine:
                break;
            case HeadCheck::Verdict::Malformed:
                m_malformed = true;
                return false;
            case HeadCheck::Verdict::TooBig:
                m_headTooBig = true;
                return false;
        }
        if (line != "\r\n" && line != "\n") return true;
        long code = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return true;  // an interim head
        m_headDone = true;
        m_status = int(code);
        m_mimeType = m_head.mimeType();
        m_arrivals->publish(m_waker, QByteArray(), m_status, m_mimeType, false, NetworkFailure::None);
        return true;
    }

    // Every byte counts toward the cap as it arrives; the first limit + 1
    // are kept, and the transfer ends with the byte past the limit.
    bool body(QByteArrayView bytes) {
        m_lastActivity = Clock::now();
        qsizetype keep = bytes.size();
        if (m_limit >= 0) keep = qsizetype(std::min<qint64>(keep, m_limit + 1 - m_arrived));
        m_arrived += bytes.size();
        m_arrivals->publish(m_waker, bytes.first(keep).toByteArray(), m_status, m_mimeType, false, NetworkFailure::None);
        if (m_limit >= 0 && m_arrived > m_limit) {
            m_overCap = true;
            return false;
        }
        return true;
    }

    NetworkFailure failureOf(CURLcode result, bool timedOut) const {
        if (m_abort) return NetworkFailure::Cancelled;
        if (m_overCap) return NetworkFailure::None;  // the caller sees the byte past the limit
        Outcome o;
        o.result = result;
        o.timedOut = timedOut;
        o.headTooBig = m_headTooBig;
        o.malformed = m_malformed;
        o.throughProxy =
            m_proxy.kind == ProxyChoice::Kind::Desktop || (m_proxy.kind == ProxyChoice::Kind::Variables && m_throughProxy);
        curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &o.connectCode);
        curl_easy_getinfo(m_easy, CURLINFO_PROXY_ERROR, &o.proxyCode);
        curl_easy_getinfo(m_easy, CURLINFO_SSL_VERIFYRESULT, &o.tlsVerify);
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &o.osErrno);
        curl_off_t tlsDone = 0;
        curl_off_t requestGone = 0;
        curl_easy_getinfo(m_easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
        curl_easy_getinfo(m_easy, CURLINFO_PRETRANSFER_TIME_T, &requestGone);
        o.tunnelled = o.connectCode == 200 || tlsDone > 0 || requestGone > 0 || m_status.has_value();
        return classify(o);
    }

    void finish(NetworkFailure failure) { m_arrivals->publish(m_waker, QByteArray(), m_status, m_mimeType, true, failure); }

    std::shared_ptr<Arrivals> m_arrivals;
    QObject* m_waker;
    const std::chrono::milliseconds m_idle;
    const qint64 m_limit;  // -1: none
    const ProxyChoice m_proxy;
    const QString m_serviceAddress;
    const int m_servicePort;
    const QByteArray m_url;
    const QByteArray m_body;
    const QByteArray m_proxyUser;
    const QByteArray m_proxyPassword;
    const QByteArray m_authorities;
    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    std::atomic<bool> m_abort{false};
    Clock::time_point m_lastActivity;
    curl_off_t m_down = 0;
    curl_off_t m_up = 0;
    qint64 m_arrived = 0;
    bool m_overCap = false;
    bool m_malformed = false;
    bool m_headTooBig = false;
    bool m_headDone = false;
    bool m_throughProxy = false;
    HeadCheck m_head;
    std::optional<int> m_status;
    QString m_mimeType;
};

// A reply whose reading thread takes the body in (under the cap, if any);
// the caller sees the reply as it stood when the caller last read or
// waited, so what arrived before the end is read before the end is seen.
class CurlTransfer final : public Transfer {
public:
    CurlTransfer(const Request& r, std::chrono::milliseconds idle, const QString& authorities)
        : m_arrivals(std::make_shared<Arrivals>()),
          m_waker(m_arrivals),
          m_run(std::make_unique<CurlRun>(r, idle, authorities, m_arrivals, &m_waker)) {
        m_thread = std::thread([run = m_run.get()] { run->run(); });
    }

    ~CurlTransfer() override {
        m_run->abort();
        m_thread.join();
    }

    bool isFinished() const override { return m_finished; }
    std::optional<int> status() const override { return m_status; }
    NetworkFailure failure() const override { return m_failure; }
    QString mimeType() const override { return m_mimeType; }
    qint64 bytesAvailable() const override { return unread(); }
    bool isOpen() const override { return unread() > 0 || !m_finished; }
    QByteArray read(qint64 maxSize) override {
        // Topped up with all that has come, so a turn is not spent on a remnant.
        if (unread() < maxSize) update();
        const QByteArray out = m_taken.mid(m_readPos, qMin(maxSize, unread()));
        m_readPos += out.size();
        if (m_readPos == m_taken.size()) {
            m_taken.clear();
            m_readPos = 0;
        }
        return out;
    }
    QByteArray readAll() override {
        update();
        QByteArray out = m_taken.mid(m_readPos);
        m_taken.clear();
        m_readPos = 0;
        return out;
    }
    void abort() override { m_run->abort(); }

    QCoro::Task<void> finished() override {
        while (!m_finished) co_await news();
    }
    QCoro::Task<void> news() override {
        if (update()) co_return;
        co_await m_waker.next();
        update();
    }

private:
    qint64 unread() const { return m_taken.size() - m_readPos; }

    // Takes over what the reading thread has; true when anything changed.
    bool update() {
        QMutexLocker lock(&m_arrivals->mutex);
        Arrivals& a = *m_arrivals;
        if (a.changes == m_seen) return false;
        m_seen = a.changes;
        if (unread() == 0) {
            m_taken.clear();
            m_readPos = 0;
            m_taken.swap(a.bytes);
        } else {
            m_taken.remove(0, m_readPos);  // what was read is not kept
            m_readPos = 0;
            m_taken.append(a.bytes);
            a.bytes.clear();
        }
        m_status = a.status;
        m_mimeType = a.mimeType;
        m_finished = a.finished;
        m_failure = a.failure;
        return true;
    }

    std::shared_ptr<Arrivals> m_arrivals;
    Waker m_waker;
    std::unique_ptr<CurlRun> m_run;
    std::thread m_thread;
    quint64 m_seen = 0;
    QByteArray m_taken;
    qsizetype m_readPos = 0;
    std::optional<int> m_status;
    QString m_mimeType;
    bool m_finished = false;
    NetworkFailure m_failure = NetworkFailure::None;
};

}  // namespace

Transfer* startCurl(const Request& request, std::chrono::milliseconds idle, const QString& authorities) {
    return new CurlTransfer(request, idle, authorities);
}

}  // namespace http

#include "CurlTransfer.moc"
