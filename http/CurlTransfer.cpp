#include "http/CurlTransfer.h"

#include <QMutex>
#include <QNetworkReply>
#include <QObject>

#include <QCoroSignal>

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace http {

namespace {

using Error = QNetworkReply::NetworkError;

// What the reading thread has taken in and not yet handed over, and the
// state of the reply as it last saw it.
struct Arrivals {
    QMutex mutex;
    QByteArray bytes;
    std::optional<int> status;
    QString mimeType;
    bool finished = false;
    int error = QNetworkReply::NoError;
    quint64 changes = 0;
    bool wakePosted = false;  // at most one wake-up waits in the caller's queue

    // Hands `more` over with the state it came with; wakes the caller.
    void publish(QObject* waker, const QByteArray& more, std::optional<int> nowStatus, const QString& nowMimeType,
                 bool nowFinished, int nowError) {
        {
            QMutexLocker lock(&mutex);
            if (more.isEmpty() && nowFinished == finished && nowStatus == status) return;
            bytes.append(more);
            status = nowStatus;
            mimeType = nowMimeType;
            finished = nowFinished;
            error = nowError;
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

// Digits only, and every Content-Length of a head the same: libcurl takes
// "+5", "5x" and the last of two lengths.
bool lengthAgrees(QByteArrayView value, std::optional<QByteArray>& length) {
    for (QByteArray member : value.toByteArray().split(',')) {
        member = member.trimmed();
        if (member.isEmpty()) return false;
        for (char c : std::as_const(member))
            if (c < '0' || c > '9') return false;
        if (length && *length != member) return false;
        length = member;
    }
    return true;
}

// The request's run in libcurl. Everything but abort() runs on the
// reading thread.
class CurlRun {
public:
    CurlRun(const Request& r, const ProxyChoice& proxy, std::chrono::milliseconds idle, const QString& authorities,
            std::shared_ptr<Arrivals> arrivals, QObject* waker)
        : m_arrivals(std::move(arrivals)),
          m_waker(waker),
          m_idle(idle),
          m_limit(r.bodyLimit.value_or(-1)),
          m_proxied(proxy.kind != ProxyChoice::Kind::Direct),
          m_url(r.url.toEncoded()),
          m_body(r.body),
          m_proxy(proxy.curlProxy()),
          m_proxyUser(proxy.user.toUtf8()),
          m_proxyPassword(proxy.password.toUtf8()),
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
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_errorText);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRun::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRun::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlRun::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        // The proxy is ours to choose (ProxyChoice): libcurl reads no
        // variable of its own, no_proxy included.
        curl_easy_setopt(e, CURLOPT_PROXY, m_proxy.constData());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        if (!m_proxyUser.isEmpty()) curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, m_proxyUser.constData());
        if (!m_proxyPassword.isEmpty()) curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, m_proxyPassword.constData());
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
            if (curl_multi_perform(m_multi, &running) != CURLM_OK) return finish(QNetworkReply::UnknownNetworkError);
            if (running == 0) {
                int left = 0;
                CURLcode result = CURLE_OK;
                while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
                    if (message->msg == CURLMSG_DONE) result = message->data.result;
                return finish(errorOf(result));
            }
            if (m_abort) return finish(QNetworkReply::OperationCanceledError);
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastActivity);
            if (quiet >= m_idle) return finish(QNetworkReply::TimeoutError);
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

    bool header(QByteArrayView line) {
        m_lastActivity = Clock::now();
        if (m_headDone) return true;  // trailers
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (line.startsWith("HTTP/")) {
            m_length.reset();
            m_mimeType.clear();
            return true;
        }
        if (line.isEmpty()) {
            long code = 0;
            curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200) return true;  // an interim head
            m_headDone = true;
            m_status = int(code);
            m_arrivals->publish(m_waker, QByteArray(), m_status, m_mimeType, false, QNetworkReply::NoError);
            return true;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return true;
        const QByteArray name = line.first(colon).trimmed().toByteArray().toLower();
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (name == "content-length" && !lengthAgrees(value, m_length)) {
            m_malformed = true;
            return false;
        }
        if (name == "content-type") {
            QString type = QString::fromLatin1(value);
            if (const qsizetype semi = type.indexOf(u';'); semi >= 0) type.truncate(semi);
            m_mimeType = type.trimmed().toLower();
        }
        return true;
    }

    // Every byte counts toward the cap as it arrives; the first limit + 1
    // are kept, and the transfer ends with the byte past the limit.
    bool body(QByteArrayView bytes) {
        m_lastActivity = Clock::now();
        qsizetype keep = bytes.size();
        if (m_limit >= 0) keep = qsizetype(std::min<qint64>(keep, m_limit + 1 - m_arrived));
        m_arrived += bytes.size();
        m_arrivals->publish(m_waker, bytes.first(keep).toByteArray(), m_status, m_mimeType, false, QNetworkReply::NoError);
        if (m_limit >= 0 && m_arrived > m_limit) {
            m_overCap = true;
            return false;
        }
        return true;
    }

    Error errorOf(CURLcode result) const {
        if (result == CURLE_OK) return QNetworkReply::NoError;
        if (m_overCap || m_abort) return QNetworkReply::OperationCanceledError;
        if (m_malformed) return QNetworkReply::ProtocolFailure;
        if (m_proxied) {
            long connectCode = 0;
            curl_easy_getinfo(m_easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode == 407) return QNetworkReply::ProxyAuthenticationRequiredError;
            if (connectCode >= 300) return QNetworkReply::ProxyConnectionRefusedError;
        }
        // libcurl's own framing faults of a chunked body.
        if (std::string_view(m_errorText).find("chunk") != std::string_view::npos) return QNetworkReply::ProtocolFailure;
        switch (result) {
            case CURLE_COULDNT_RESOLVE_PROXY:
                return QNetworkReply::ProxyNotFoundError;
            case CURLE_COULDNT_RESOLVE_HOST:
                return QNetworkReply::HostNotFoundError;
            case CURLE_COULDNT_CONNECT:
                return m_proxied ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
            case CURLE_PROXY:
                return proxyError();
            case CURLE_OPERATION_TIMEDOUT:
                return QNetworkReply::TimeoutError;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_USE_SSL_FAILED:
                return QNetworkReply::SslHandshakeFailedError;
            case CURLE_GOT_NOTHING:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
                return QNetworkReply::RemoteHostClosedError;
            case CURLE_UNSUPPORTED_PROTOCOL:  // HTTP/0.9 or a status line that is none
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_BAD_CONTENT_ENCODING:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                return QNetworkReply::ProtocolFailure;
            case CURLE_ABORTED_BY_CALLBACK:
            case CURLE_WRITE_ERROR:
                return QNetworkReply::OperationCanceledError;
            default:
                return QNetworkReply::UnknownNetworkError;
        }
    }

    // A SOCKS proxy's answer.
    Error proxyError() const {
        long code = 0;
        curl_easy_getinfo(m_easy, CURLINFO_PROXY_ERROR, &code);
        switch (CURLproxycode(code)) {
            case CURLPX_REPLY_CONNECTION_REFUSED:
                return QNetworkReply::ConnectionRefusedError;
            case CURLPX_RESOLVE_HOST:
            case CURLPX_REPLY_HOST_UNREACHABLE:
            case CURLPX_REPLY_NETWORK_UNREACHABLE:
                return QNetworkReply::HostNotFoundError;
            case CURLPX_NO_AUTH:
            case CURLPX_USER_REJECTED:
            case CURLPX_SEND_AUTH:
            case CURLPX_RECV_AUTH:
            case CURLPX_LONG_USER:
            case CURLPX_LONG_PASSWD:
                return QNetworkReply::ProxyAuthenticationRequiredError;
            case CURLPX_REPLY_NOT_ALLOWED:
            case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
            case CURLPX_REQUEST_FAILED:
                return QNetworkReply::ProxyConnectionRefusedError;
            case CURLPX_REPLY_TTL_EXPIRED:
                return QNetworkReply::ProxyTimeoutError;
            default:
                return QNetworkReply::UnknownProxyError;
        }
    }

    void finish(Error error) { m_arrivals->publish(m_waker, QByteArray(), m_status, m_mimeType, true, error); }

    std::shared_ptr<Arrivals> m_arrivals;
    QObject* m_waker;
    const std::chrono::milliseconds m_idle;
    const qint64 m_limit;  // -1: none
    const bool m_proxied;
    const QByteArray m_url;
    const QByteArray m_body;
    const QByteArray m_proxy;
    const QByteArray m_proxyUser;
    const QByteArray m_proxyPassword;
    const QByteArray m_authorities;
    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    char m_errorText[CURL_ERROR_SIZE] = {};
    std::atomic<bool> m_abort{false};
    Clock::time_point m_lastActivity;
    curl_off_t m_down = 0;
    curl_off_t m_up = 0;
    qint64 m_arrived = 0;
    bool m_overCap = false;
    bool m_malformed = false;
    bool m_headDone = false;
    std::optional<QByteArray> m_length;
    std::optional<int> m_status;
    QString m_mimeType;
};

// A streamed reply whose reading thread takes the body in under the cap;
// the caller sees the reply as it stood when the caller last read or
// waited, so what arrived before the end is read before the end is seen.
class CurlTransfer final : public Transfer {
public:
    CurlTransfer(const Request& r, const ProxyChoice& proxy, std::chrono::milliseconds idle, const QString& authorities)
        : m_arrivals(std::make_shared<Arrivals>()),
          m_waker(m_arrivals),
          m_run(std::make_unique<CurlRun>(r, proxy, idle, authorities, m_arrivals, &m_waker)) {
        m_thread = std::thread([run = m_run.get()] { run->run(); });
    }

    ~CurlTransfer() override {
        m_run->abort();
        m_thread.join();
    }

    bool isFinished() const override { return m_finished; }
    std::optional<int> status() const override { return m_status; }
    int error() const override { return m_error; }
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
        m_error = a.error;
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
    int m_error = QNetworkReply::NoError;
};

}  // namespace

Transfer* startCurl(const Request& request, const ProxyChoice& proxy, std::chrono::milliseconds idle,
                    const QString& authorities) {
    return new CurlTransfer(request, proxy, idle, authorities);
}

}  // namespace http

#include "CurlTransfer.moc"
