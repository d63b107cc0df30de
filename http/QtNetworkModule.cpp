// The network module: QtNetwork and libcurl behind the small table of
// model/HttpModule.h. It knows nothing of the program's records; it only
// moves bytes.

#include "http/CurlTransfer.h"
#include "http/ProxyChoice.h"
#include "model/HttpModule.h"
#include "model/MockNetwork.h"

#include <QEvent>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>

#include <cstring>
#include <functional>
#include <utility>

namespace {

// Cookies are neither stored nor sent.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

QNetworkAccessManager* ephemeralManager() {
    auto* manager = new QNetworkAccessManager();
    manager->setCookieJar(new NoCookieJar(manager));
    manager->setCache(nullptr);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setStrictTransportSecurityEnabled(false);
    manager->setAutoDeleteReplies(false);
    return manager;
}

// QCoro resumes a waiting coroutine from inside the reply's signal. The reader
// goes on from the event loop instead: a caller it wakes may end the reply,
// or the cancellation that aborted it, and neither may be mid-signal then.
QCoro::Task<void> leaveSignal() {
    auto tick = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await tick;
}

// Headers, bytes or the end of a reply that is read as it arrives. QCoro's
// read wait on a reply wakes for bytes and the end only, and a reply may send
// its headers, then hold. QCoro's signal wait resumes from the event loop,
// but must see one emission per wait: it is gone when a second queued one
// would reach it.
class ReplyNews : public QObject {
    Q_OBJECT
public:
    explicit ReplyNews(QNetworkReply* reply) {
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyNews::note);
        connect(reply, &QNetworkReply::readyRead, this, &ReplyNews::note);
        connect(reply, &QNetworkReply::finished, this, &ReplyNews::note);
    }
    QCoro::Task<void> next() {
        m_waiting = true;
        auto arrived = qCoro(this, &ReplyNews::arrived);
        co_await arrived;
    }

    void note() {
        if (!std::exchange(m_waiting, false)) return;
        Q_EMIT arrived();
    }
Q_SIGNALS:
    void arrived();

private:
    bool m_waiting = false;
};

// Runs `onEvent` before every queued call reaches the reply: Qt hands the
// body over in such calls, and while more of them are queued it holds back
// readyRead, for as long as a fast server keeps sending.
class BeforeQueuedCalls : public QObject {
public:
    explicit BeforeQueuedCalls(std::function<void()> onEvent) : m_onEvent(std::move(onEvent)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) m_onEvent();
        return false;
    }

private:
    std::function<void()> m_onEvent;
};

// The certificates that requests without a factory trust instead of the
// system's (tests only); set and read on the callers' thread.
QString& trustedAuthorities() {
    static QString path;
    return path;
}

// A reply read on the caller's thread, in a manager from a factory (the
// scripted ones of the tests), or in an ephemeral one through `proxy` for a
// body read at its end.
class ReplyTransfer final : public http::Transfer {
public:
    ReplyTransfer(const http::Request& r, const http::ManagerFactory& makeManager, std::chrono::milliseconds idle,
                  const http::ProxyChoice& proxy = {}) {
        QNetworkRequest request(r.url);
        if (makeManager) {
            m_manager = makeManager();
        } else {
            m_manager.reset(ephemeralManager());
            m_manager->setProxy(proxy.qtProxy());
            m_proxied = proxy.kind != http::ProxyChoice::Kind::Direct;
            if (!trustedAuthorities().isEmpty()) {
                QSslConfiguration tls = request.sslConfiguration();
                tls.setCaCertificates(QSslCertificate::fromPath(trustedAuthorities()));
                request.setSslConfiguration(tls);
            }
        }
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
        for (const auto& [name, value] : r.headers) request.setRawHeader(name, value);
        m_reply.reset(r.post ? m_manager->post(request, r.body) : m_manager->get(request));
        QNetworkReply* reply = m_reply.get();
        m_news = std::make_unique<ReplyNews>(reply);
        // The transfer timeout as QNetworkRequest has it (restarted whenever
        // bytes move), but precise: Qt's own timer is coarse and may fire early.
        m_idle = std::make_unique<QTimer>();
        m_idle->setTimerType(Qt::PreciseTimer);
        m_idle->setSingleShot(true);
        m_idle->setInterval(idle);
        QTimer* t = m_idle.get();
        QObject::connect(t, &QTimer::timeout, reply, [reply]() {
            if (reply->isRunning()) reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, t, [t]() { t->start(); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, t, [t]() { t->start(); });
        QObject::connect(reply, &QNetworkReply::finished, t, [t]() { t->stop(); });
        t->start();
        if (r.bodyLimit) limitBody(*r.bodyLimit);
    }

    ~ReplyTransfer() override {
        m_idle.reset();
        if (m_arrivals) m_reply->removeEventFilter(m_arrivals.get());
        m_arrivals.reset();
        m_news.reset();
        if (m_reply) {
            m_reply->disconnect();
            if (m_reply->isRunning()) m_reply->abort();
            m_reply.reset();
        }
    }

    bool isFinished() const override { return m_reply->isFinished(); }
    std::optional<int> status() const override {
        const QVariant v = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!v.isValid()) return std::nullopt;
        return v.toInt();
    }
    int error() const override {
        // Qt's HTTP engine reports a proxy that refuses the connection or the
        // tunnel, or is not found, as an unknown error.
        if (m_proxied && m_reply->error() == QNetworkReply::UnknownNetworkError && !status())
            return QNetworkReply::UnknownProxyError;
        return m_reply->error();
    }
    QString mimeType() const override {
        QString type = m_reply->header(QNetworkRequest::ContentTypeHeader).toString();
        const qsizetype semi = type.indexOf(u';');
        if (semi >= 0) type.truncate(semi);
        return type.trimmed().toLower();
    }
    qint64 bytesAvailable() const override { return unread() + m_reply->bytesAvailable(); }
    bool isOpen() const override { return unread() > 0 || m_reply->isOpen(); }
    QByteArray read(qint64 maxSize) override {
        if (m_limited) take();
        if (unread() == 0) return m_reply->read(maxSize);
        const QByteArray out = m_taken.mid(m_readPos, qMin(maxSize, unread()));
        m_readPos += out.size();
        if (m_readPos == m_taken.size()) {
            m_taken.clear();
            m_readPos = 0;
        } else if (m_readPos > 1 << 20) {  // what was read is not kept
            m_taken.remove(0, m_readPos);
            m_readPos = 0;
        }
        return out;
    }
    QByteArray readAll() override {
        if (m_limited) take();
        QByteArray out = m_taken.mid(m_readPos) + m_reply->readAll();
        m_taken.clear();
        m_readPos = 0;
        return out;
    }
    void abort() override { m_reply->abort(); }

    QCoro::Task<void> finished() override {
        QNetworkReply* reply = m_reply.get();
        if (reply->isFinished()) co_return;
        co_await reply;
        co_await leaveSignal();
    }
    QCoro::Task<void> news() override { return m_news->next(); }

private:
    void limitBody(qint64 limit) {
        m_limit = limit;
        m_limited = true;
        // Qt's read buffer size does not hold its HTTP thread back: what it
        // has passed on is counted here as it comes, not when it is parsed.
        m_arrivals = std::make_unique<BeforeQueuedCalls>([this]() { take(); });
        m_reply->installEventFilter(m_arrivals.get());
        QObject::connect(m_reply.get(), &QNetworkReply::readyRead, m_arrivals.get(), [this]() { take(); });
        take();
    }

    qint64 unread() const { return m_taken.size() - m_readPos; }

    void take() {
        if (!m_limited || m_over) return;
        while (m_reply->bytesAvailable() > 0) {
            const QByteArray bytes = m_reply->read(m_reply->bytesAvailable());
            if (bytes.isEmpty()) break;
            const qint64 room = m_limit + 1 - m_arrived;
            m_arrived += bytes.size();
            m_taken.append(bytes.left(room));
            m_idle->start();  // bytes moved, though Qt may not say so yet
            m_news->note();
            if (m_arrived > m_limit) {
                m_over = true;
                m_reply->abort();
                return;
            }
        }
    }

    std::unique_ptr<QNetworkAccessManager> m_manager;
    bool m_proxied = false;
    std::unique_ptr<QNetworkReply> m_reply;
    std::unique_ptr<ReplyNews> m_news;
    std::unique_ptr<QTimer> m_idle;
    std::unique_ptr<BeforeQueuedCalls> m_arrivals;
    // The body taken in under limitBody, and how far the caller has read it.
    QByteArray m_taken;
    qsizetype m_readPos = 0;
    qint64 m_limit = 0;
    qint64 m_arrived = 0;
    bool m_limited = false;
    bool m_over = false;
};

// A request that cannot be made: it has ended with `error` before it began.
class FailedTransfer final : public http::Transfer {
public:
    explicit FailedTransfer(QNetworkReply::NetworkError error) : m_error(error) {}
    bool isFinished() const override { return true; }
    std::optional<int> status() const override { return std::nullopt; }
    int error() const override { return m_error; }
    QString mimeType() const override { return QString(); }
    qint64 bytesAvailable() const override { return 0; }
    bool isOpen() const override { return false; }
    QByteArray read(qint64) override { return QByteArray(); }
    QByteArray readAll() override { return QByteArray(); }
    void abort() override {}
    QCoro::Task<void> finished() override { co_return; }
    QCoro::Task<void> news() override { co_return; }

private:
    QNetworkReply::NetworkError m_error;
};

// ---- the scripted network of MockNetwork ----

class MockReply : public QNetworkReply {
    Q_OBJECT
public:
    MockReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, MockResponse response, QObject* parent)
        : QNetworkReply(parent), m_response(std::move(response)) {
        setRequest(request);
        setOperation(op);
        setUrl(request.url());
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &MockReply::step);
        m_timer.start(m_response.delay);
    }

    void abort() override { end(QNetworkReply::OperationCanceledError); }
    qint64 bytesAvailable() const override { return (m_buffer.size() - m_readPos) + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = qMin<qint64>(maxSize, m_buffer.size() - m_readPos);
        if (n <= 0) return isFinished() ? -1 : 0;
        std::memcpy(data, m_buffer.constData() + m_readPos, size_t(n));
        m_readPos += n;
        if (m_readPos > 1 << 20) {  // drop what was read so a long body is not kept twice
            m_buffer.remove(0, m_readPos);
            m_readPos = 0;
        }
        return n;
    }

private:
    void step() {
        if (m_next < 0) {
            if (m_response.status) setAttribute(QNetworkRequest::HttpStatusCodeAttribute, *m_response.status);
            for (const auto& [name, value] : m_response.headers) setRawHeader(name, value);
            m_next = 0;
            Q_EMIT metaDataChanged();
        } else if (m_next < m_response.chunks.size()) {
            m_buffer.append(m_response.chunks[m_next++]);
            Q_EMIT readyRead();
        }
        if (isFinished()) return;
        if (m_next < m_response.chunks.size()) {
            m_timer.start(m_response.delay);
        } else if (!m_response.hold) {
            end(m_response.error);
        }
    }

    void end(QNetworkReply::NetworkError error) {
        if (isFinished()) return;
        m_timer.stop();
        if (error != QNetworkReply::NoError) {
            setError(error, QString());
            Q_EMIT errorOccurred(error);
        }
        setFinished(true);
        Q_EMIT finished();
    }

    MockResponse m_response;
    QTimer m_timer;
    int m_next = -1;  // -1: headers not yet sent; then the index of the next piece
    QByteArray m_buffer;
    qsizetype m_readPos = 0;
};

class MockNetworkAccessManager : public QNetworkAccessManager {
    Q_OBJECT
public:
    explicit MockNetworkAccessManager(std::shared_ptr<MockNetworkState> state) : m_state(std::move(state)) {}

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override {
        MockRequest record;
        record.operation = op;
        record.request.setUrl(request.url());
        for (const QByteArray& name : request.rawHeaderList()) record.request.setRawHeader(name, request.rawHeader(name));
        if (outgoingData) record.body = outgoingData->readAll();
        m_state->requests.append(record);
        MockResponse response = m_state->queue.isEmpty() ? m_state->fallback : m_state->queue.takeFirst();
        return new MockReply(op, request, std::move(response), this);
    }

private:
    std::shared_ptr<MockNetworkState> m_state;
};

const http::ModuleTable table{
    http::moduleVersion,
    [](const http::Request& request, const http::ManagerFactory& makeManager, std::chrono::milliseconds idle) -> http::Transfer* {
        if (makeManager) return new ReplyTransfer(request, makeManager, idle);
        const http::ProxyChoice proxy = http::proxyFor(request.url);
        if (proxy.kind == http::ProxyChoice::Kind::Unsupported) return new FailedTransfer(QNetworkReply::UnknownProxyError);
        if (request.bodyLimit) return http::startCurl(request, proxy, idle, trustedAuthorities());
        return new ReplyTransfer(request, {}, idle, proxy);
    },
    &ephemeralManager,
    [](std::shared_ptr<MockNetworkState> state) -> QNetworkAccessManager* {
        return new MockNetworkAccessManager(std::move(state));
    },
    [](const QString& pemFile) { trustedAuthorities() = pemFile; },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const http::ModuleTable* tandril_http_module() { return &table; }

#include "QtNetworkModule.moc"
