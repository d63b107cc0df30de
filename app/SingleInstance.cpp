#include "app/SingleInstance.h"

#include "base/PrivateFolders.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char answerLine[] = "raised\n";

int remainingMs(const QDeadlineTimer& deadline) { return int(qMax<qint64>(0, deadline.remainingTime())); }

// Only a folder of this user's that no one else may enter keeps the socket.
bool privateFolder(const QByteArray& path) {
    struct stat st {};
    return !path.isEmpty() && path.startsWith('/') && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The socket of the program holding `folder`, keyed by the folder itself, so
// every path that leads to it meets the same program. It lives in the
// user's runtime folder, or else in the storage folder.
QString socketPathFor(const QString& folder) {
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) return {};
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (privateFolder(runtime))
        return QFile::decodeName(runtime) +
               u"/tandril-%1-%2.socket"_s.arg(quint64(st.st_dev), 0, 16).arg(quint64(st.st_ino), 0, 16);
    return folder + u"/instance.socket"_s;
}

// A socket address for `path`. One too long for sun_path is reached through
// the folder it lies in, held open for as long as the address is used: the
// folder is private either way, so the path's length never decides whether
// a later start finds this program.
class SocketAddress {
public:
    explicit SocketAddress(const QString& path) {
        const QByteArray bytes = QFile::encodeName(path);
        if (bytes.isEmpty()) return;
        if (bytes.size() < qsizetype(sizeof m_addr.sun_path)) {
            set(bytes);
            return;
        }
        const qsizetype slash = bytes.lastIndexOf('/');
        if (slash <= 0) return;
        m_folder.fd = ::open(bytes.left(slash).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder.fd < 0) return;
        const QByteArray viaFolder = "/proc/self/fd/" + QByteArray::number(m_folder.fd) + bytes.mid(slash);
        if (viaFolder.size() < qsizetype(sizeof m_addr.sun_path)) set(viaFolder);
    }
    bool isValid() const { return m_valid; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    static constexpr socklen_t size() { return sizeof(sockaddr_un); }

private:
    void set(const QByteArray& bytes) {
        m_addr.sun_family = AF_UNIX;
        std::memcpy(m_addr.sun_path, bytes.constData(), size_t(bytes.size()));
        m_valid = true;
    }
    storage::Fd m_folder;
    sockaddr_un m_addr{};
    bool m_valid = false;
};

bool sameUser(int socket) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

}  // namespace

SingleInstance::SingleInstance(const QString& folder, std::chrono::milliseconds patience) {
    try {
        storage::makePrivateFolder(folder);
    } catch (const std::exception&) {
        return;  // the store reports why it cannot save there
    }
    m_lock.fd =
        ::open(QFile::encodeName(folder + u"/instance.lock"_s).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock.fd < 0) return;
    m_socketPath = socketPathFor(folder);
    if (takeLock()) {
        m_state = State::Held;
        listen();
        return;
    }
    m_state = State::Unreachable;
    // The program holding the folder may still be starting, or be ending;
    // once it has ended, this start takes its place.
    const QDeadlineTimer deadline(patience);
    while (true) {
        if (askToRaise(m_socketPath, std::chrono::milliseconds(remainingMs(deadline)))) {
            m_state = State::Raised;
            return;
        }
        if (takeLock()) {
            m_state = State::Held;
            listen();
            return;
        }
        if (deadline.hasExpired()) return;
        ::poll(nullptr, 0, qMin(50, remainingMs(deadline)));
    }
}

SingleInstance::~SingleInstance() {
    m_notifier.reset();
    if (m_listener.fd >= 0) ::unlink(QFile::encodeName(m_socketPath).constData());
    // The members then close the listener and, last, the lock. The lock file
    // stays: removing it would let a later start lock a new file while
    // another still holds the old one.
}

bool SingleInstance::takeLock() {
    int held;
    while ((held = ::flock(m_lock.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return held == 0;
}

void SingleInstance::listen() {
    const SocketAddress addr(m_socketPath);
    if (!addr.isValid()) return;
    // Left by a program that was killed: whoever holds the lock owns the name.
    ::unlink(QFile::encodeName(m_socketPath).constData());
    storage::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.fd < 0) return;
    if (::bind(fd.fd, addr.get(), addr.size()) != 0 || ::listen(fd.fd, 16) != 0) return;
    m_listener.fd = fd.release();
}

void SingleInstance::serve(std::function<void()> raise) {
    if (m_state != State::Held || m_listener.fd < 0) return;
    m_raise = std::move(raise);
    m_notifier = std::make_unique<QSocketNotifier>(m_listener.fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { answer(); });
}

void SingleInstance::stopServing() {
    m_notifier.reset();
    m_raise = {};
}

// A connection is the request; the answer says the window has been raised.
void SingleInstance::answer() {
    for (;;) {
        const storage::Fd peer(::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (sameUser(peer.fd)) {
            if (m_raise) m_raise();
            (void)::send(peer.fd, answerLine, sizeof answerLine - 1, MSG_NOSIGNAL);
        }
    }
}

bool SingleInstance::askToRaise(const QString& socketPath, std::chrono::milliseconds patience) {
    const SocketAddress addr(socketPath);
    if (!addr.isValid()) return false;
    const storage::Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = connection.fd;
    if (fd < 0) return false;
    const QDeadlineTimer deadline(patience);
    QByteArray heard;
    if (::connect(fd, addr.get(), addr.size()) == 0 && sameUser(fd)) {
        while (!heard.contains('\n')) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char buffer[64];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            heard.append(buffer, n);
        }
    }
    return heard == answerLine;
}
