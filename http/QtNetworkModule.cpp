// The network module: QtNetwork behind the small table of model/HttpModule.h.
// It knows nothing of the program's records; it only moves bytes.

#include "model/HttpModule.h"
#include "model/MockNetwork.h"

#include <QEvent>
#include <QIODevice>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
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

// A reply read on the caller's thread, in a manager from a factory (the
// scripted ones of the tests) or for a body read at its end.
class ReplyTransfer final : public http::Transfer {
public:
    ReplyTransfer(const http::Request& r, const http::ManagerFactory& makeManager, std::chrono::milliseconds idle) {
        m_manager = makeManager ? makeManager() : std::unique_ptr<QNetworkAccessManager>(ephemeralManager());
        QNetworkRequest request(r.url);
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
    int error() const override { return m_reply->error(); }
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

// Counts every byte of a body toward its cap: the first limit + 1 are kept.
class BodyCap {
public:
    explicit BodyCap(qint64 limit) : m_limit(limit) {}
    // What of `bytes` is kept; false once the body is over the cap.
    bool take(const QByteArray& bytes, QByteArray& kept) {
        if (m_over) return false;
        const qint64 room = m_limit + 1 - m_arrived;
        m_arrived += bytes.size();
        kept.append(bytes.left(room));
        m_over = m_arrived > m_limit;
        return !m_over;
    }
    bool isOver() const { return m_over; }

private:
    const qint64 m_limit;
    qint64 m_arrived = 0;
    bool m_over = false;
};

QNetworkReply::NetworkError replyError(QAbstractSocket::SocketError error) {
    using S = QAbstractSocket;
    using E = QNetworkReply;
    switch (error) {
        case S::ConnectionRefusedError:
            return E::ConnectionRefusedError;
        case S::RemoteHostClosedError:
            return E::RemoteHostClosedError;
        case S::HostNotFoundError:
            return E::HostNotFoundError;
        case S::SocketTimeoutError:
            return E::TimeoutError;
        case S::SslHandshakeFailedError:
        case S::SslInternalError:
        case S::SslInvalidUserDataError:
            return E::SslHandshakeFailedError;
        case S::ProxyAuthenticationRequiredError:
            return E::ProxyAuthenticationRequiredError;
        case S::ProxyConnectionRefusedError:
            return E::ProxyConnectionRefusedError;
        case S::ProxyConnectionClosedError:
            return E::ProxyConnectionClosedError;
        case S::ProxyConnectionTimeoutError:
            return E::ProxyTimeoutError;
        case S::ProxyNotFoundError:
            return E::ProxyNotFoundError;
        case S::ProxyProtocolError:
            return E::UnknownProxyError;
        default:
            return E::UnknownNetworkError;
    }
}

// A streamed request of the standard network on a socket of its own. Qt's
// HTTP engine reads a chunked body from its socket into memory for as long
// as a fast server keeps it full, before an abort can reach it; this reads
// no further than the cap, and the socket's bounded buffer holds the server
// back. The socket is direct or through the application's proxy, with
// Qt's default TLS configuration, as the ephemeral manager has them.
class SocketReader final : public QObject {
public:
    SocketReader(const http::Request& r, std::chrono::milliseconds idle, std::shared_ptr<Arrivals> arrivals, QObject* waker)
        : m_arrivals(std::move(arrivals)), m_waker(waker), m_cap(*r.bodyLimit) {
        const bool tls = r.url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
        QSslSocket* ssl = tls ? new QSslSocket(this) : nullptr;
        m_socket = ssl ? ssl : new QTcpSocket(this);
        m_socket->setReadBufferSize(readChunk);
        m_request = requestBytes(r);
        m_idle.setTimerType(Qt::PreciseTimer);
        m_idle.setSingleShot(true);
        m_idle.setInterval(idle);
        connect(&m_idle, &QTimer::timeout, this, [this]() { finish(QNetworkReply::OperationCanceledError); });
        connect(m_socket, &QAbstractSocket::readyRead, this, [this]() { readSocket(); });
        connect(m_socket, &QAbstractSocket::bytesWritten, this, [this]() { m_idle.start(); });
        connect(m_socket, &QAbstractSocket::disconnected, this, [this]() { closed(); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError) return closed();
            finish(replyError(error));
        });
        const quint16 port = quint16(r.url.port(tls ? 443 : 80));
        if (ssl) {
            connect(ssl, &QSslSocket::encrypted, this, [this]() { m_socket->write(m_request); });
            ssl->connectToHostEncrypted(r.url.host(), port);
        } else {
            connect(m_socket, &QAbstractSocket::connected, this, [this]() { m_socket->write(m_request); });
            m_socket->connectToHost(r.url.host(), port);
        }
        m_idle.start();
    }

    ~SocketReader() override {
        m_socket->disconnect(this);
        m_socket->abort();
    }

    void abort() { finish(QNetworkReply::OperationCanceledError); }

private:
    static constexpr qint64 readChunk = 64 * 1024;
    static constexpr qsizetype lineLimit = 64 * 1024;  // a head or a chunk line longer than this is refused

    enum class State { Head, Sized, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

    static QByteArray requestBytes(const http::Request& r) {
        QByteArray target = r.url.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty()) target = "/";
        if (r.url.hasQuery()) target += '?' + r.url.query(QUrl::FullyEncoded).toUtf8();
        QByteArray out = (r.post ? "POST " : "GET ") + target + " HTTP/1.1\r\n";
        out += "Host: " + r.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
        for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
        if (r.post) out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (r.post) out += r.body;
        return out;
    }

    void readSocket() {
        QByteArray kept;
        while (m_state != State::Done && m_socket->bytesAvailable() > 0) {
            m_in += m_socket->read(readChunk);
            m_idle.start();
            if (!parse(kept)) break;
        }
        if (m_state == State::Done) return;
        if (m_cap.isOver()) {
            // The kept bytes go first: the end must not be seen before them.
            m_arrivals->publish(m_waker, kept, m_status, m_mimeType, false, QNetworkReply::NoError);
            return finish(QNetworkReply::OperationCanceledError);
        }
        m_arrivals->publish(m_waker, kept, m_status, m_mimeType, false, QNetworkReply::NoError);
        if (m_complete) finish(QNetworkReply::NoError);
    }

    void closed() {
        if (m_state == State::Done) return;
        readSocket();
        if (m_state == State::Done) return;
        finish(m_state == State::UntilClose ? QNetworkReply::NoError : QNetworkReply::RemoteHostClosedError);
    }

    void finish(QNetworkReply::NetworkError error) {
        if (m_state == State::Done) return;
        m_state = State::Done;
        m_idle.stop();
        m_socket->disconnect(this);
        m_socket->abort();
        m_arrivals->publish(m_waker, QByteArray(), m_status, m_mimeType, true, error);
    }

    // Takes what it can from m_in; false when reading must stop.
    bool parse(QByteArray& kept) {
        while (!m_in.isEmpty() && !m_complete) {
            switch (m_state) {
                case State::Head: {
                    const qsizetype end = m_in.indexOf("\r\n\r\n");
                    if (end < 0) {
                        if (m_in.size() > lineLimit) return fail();
                        return true;
                    }
                    const QByteArray head = m_in.left(end);
                    m_in.remove(0, end + 4);
                    if (!readHead(head)) return fail();
                    break;
                }
                case State::Sized: {
                    const QByteArray part = m_in.left(m_remaining);
                    m_in.remove(0, part.size());
                    m_remaining -= part.size();
                    if (!m_cap.take(part, kept)) return false;
                    if (m_remaining == 0) m_complete = true;
                    break;
                }
                case State::UntilClose: {
                    const bool more = m_cap.take(m_in, kept);
                    m_in.clear();
                    if (!more) return false;
                    break;
                }
                case State::ChunkSize:
                case State::ChunkEnd:
                case State::Trailer: {
                    const qsizetype end = m_in.indexOf("\r\n");
                    if (end < 0) {
                        if (m_in.size() > lineLimit) return fail();
                        return true;
                    }
                    const QByteArray line = m_in.left(end);
                    m_in.remove(0, end + 2);
                    if (m_state == State::ChunkEnd) {
                        if (!line.isEmpty()) return fail();
                        m_state = State::ChunkSize;
                    } else if (m_state == State::Trailer) {
                        if (line.isEmpty()) m_complete = true;
                    } else {
                        bool ok = false;
                        const qsizetype semi = line.indexOf(';');
                        m_remaining = (semi < 0 ? line : line.left(semi)).trimmed().toLongLong(&ok, 16);
                        if (!ok || m_remaining < 0) return fail();
                        m_state = m_remaining == 0 ? State::Trailer : State::ChunkData;
                    }
                    break;
                }
                case State::ChunkData: {
                    const QByteArray part = m_in.left(m_remaining);
                    m_in.remove(0, part.size());
                    m_remaining -= part.size();
                    if (!m_cap.take(part, kept)) return false;
                    if (m_remaining == 0) m_state = State::ChunkEnd;
                    break;
                }
                case State::Done:
                    return false;
            }
        }
        return !m_complete;
    }

    // The status line and headers; interim (1xx) heads are passed over.
    bool readHead(const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QByteArray statusLine = lines.first().trimmed();
        if (!statusLine.startsWith("HTTP/1.")) return false;
        const QList<QByteArray> parts = statusLine.split(' ');
        bool ok = false;
        const int code = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
        if (!ok || parts[1].size() != 3 || code < 100) return false;
        if (code < 200 && code != 101) return true;
        std::optional<qint64> length;
        bool chunked = false;
        QString mimeType;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-type") {
                mimeType = QString::fromLatin1(value);
                const qsizetype semi = mimeType.indexOf(u';');
                if (semi >= 0) mimeType.truncate(semi);
                mimeType = mimeType.trimmed().toLower();
            } else if (name == "transfer-encoding") {
                chunked = value.toLower().contains("chunked");
            } else if (name == "content-length") {
                const qint64 n = value.toLongLong(&ok);
                if (!ok || n < 0) return false;
                length = n;
            }
        }
        m_status = code;
        m_mimeType = mimeType;
        if (code == 204 || code == 304 || (length && *length == 0 && !chunked)) {
            m_complete = true;
        } else if (chunked) {
            m_state = State::ChunkSize;
        } else if (length) {
            m_state = State::Sized;
            m_remaining = *length;
        } else {
            m_state = State::UntilClose;
        }
        return true;
    }

    bool fail() {
        finish(QNetworkReply::ProtocolFailure);
        return false;
    }

    std::shared_ptr<Arrivals> m_arrivals;
    QObject* m_waker;
    BodyCap m_cap;
    QAbstractSocket* m_socket = nullptr;
    QTimer m_idle;
    QByteArray m_request;
    QByteArray m_in;  // read from the socket, not yet parsed
    State m_state = State::Head;
    qint64 m_remaining = 0;
    bool m_complete = false;
    std::optional<int> m_status;
    QString m_mimeType;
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

// A streamed reply whose reading thread takes the body in under the cap;
// the caller sees the reply as it stood when the caller last read or
// waited, so what arrived before the end is read before the end is seen.
class CappedTransfer final : public http::Transfer {
public:
    CappedTransfer(const http::Request& r, std::chrono::milliseconds idle)
        : m_arrivals(std::make_shared<Arrivals>()), m_waker(m_arrivals) {
        m_host.moveToThread(&m_thread);
        m_thread.start();
        // The request is made before this returns, as on the caller's thread.
        QMetaObject::invokeMethod(
            &m_host, [&]() { m_reader = std::make_unique<SocketReader>(r, idle, m_arrivals, &m_waker); },
            Qt::BlockingQueuedConnection);
    }

    ~CappedTransfer() override {
        QMetaObject::invokeMethod(
            &m_host, [this]() { m_reader.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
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
    void abort() override {
        SocketReader* reader = m_reader.get();
        QMetaObject::invokeMethod(
            &m_host, [reader]() { reader->abort(); }, Qt::QueuedConnection);
    }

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
    QThread m_thread;
    QObject m_host;  // the reading thread's context
    std::unique_ptr<SocketReader> m_reader;
    quint64 m_seen = 0;
    QByteArray m_taken;
    qsizetype m_readPos = 0;
    std::optional<int> m_status;
    QString m_mimeType;
    bool m_finished = false;
    int m_error = QNetworkReply::NoError;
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
        if (request.bodyLimit && !makeManager) return new CappedTransfer(request, idle);
        return new ReplyTransfer(request, makeManager, idle);
    },
    &ephemeralManager,
    [](std::shared_ptr<MockNetworkState> state) -> QNetworkAccessManager* {
        return new MockNetworkAccessManager(std::move(state));
    },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const http::ModuleTable* tandril_http_module() { return &table; }

#include "QtNetworkModule.moc"
