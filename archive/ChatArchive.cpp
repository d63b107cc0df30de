#include "archive/ChatArchive.h"

#include "archive/ArchiveFiles.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThread>

#include <optional>

using namespace Qt::Literals::StringLiterals;

ChatArchive::ChatArchive(QString folder) : m_folder(std::move(folder)), m_closing(std::make_shared<std::atomic<bool>>(false)) {
    m_thread = new QThread;
    m_thread->setObjectName(u"ChatArchive"_s);
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // The first work of every run that opens the archive: working copies a
    // killed run left hold private messages, and should not wait for the
    // next import to go.
    QMetaObject::invokeMethod(
        m_context,
        [folder = m_folder, closing = m_closing] {
            if (!closing->load()) ArchiveFiles::removeLeftovers(folder);
        },
        Qt::QueuedConnection);
}

ChatArchive::~ChatArchive() {
    // A running operation stops at its next cancellation check; queued ones
    // are dropped and their callers see CancellationError.
    m_closing->store(true);
    m_thread->quit();
    m_thread->wait();
    delete m_context;
    delete m_thread;
}

QString ChatArchive::databasePath() const { return m_folder + u'/' + databaseName; }

std::function<void()> ChatArchive::cancelCheck(Cancel cancel) const {
    return [closing = m_closing, cancel = std::move(cancel)] {
        if (closing->load() || (cancel && cancel->isCancelled())) throw CancellationError();
    };
}

template <typename T>
QCoro::Task<T> ChatArchive::onWorker(std::function<T()> work) {
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> done = promise->future();
    promise->start();
    QMetaObject::invokeMethod(
        m_context,
        // The promise lives only in the posted call: when the call is dropped
        // unrun, its destruction finishes the future and the caller resumes.
        [work = std::move(work), outcome, promise = std::move(promise), closing = m_closing] {
            // A call still queued when the archive closed is dropped here too:
            // the worker may take it in the same pass as the close.
            if (!closing->load()) {
                // Nothing escapes the worker: the failure travels to the awaiting caller.
                try {
                    outcome->value.emplace(work());
                } catch (...) {
                    outcome->error = std::current_exception();
                }
            }
            promise->finish();
        },
        Qt::QueuedConnection);
    // Only locals from here on: the archive may be gone when this resumes.
    co_await done;
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->value) throw CancellationError();  // dropped at shutdown
    co_return std::move(*outcome->value);
}

QCoro::Task<qint64> ChatArchive::importFolder(QString source, Progress progress, Cancel cancel) {
    return onWorker<qint64>(
        [folder = m_folder, source = std::move(source), progress = std::move(progress), check = cancelCheck(std::move(cancel))] {
            return Sync::importFolder(folder, source, progress, check);
        });
}

QCoro::Task<qint64> ChatArchive::cleanStoredMessages(Progress progress, Cancel cancel) {
    return onWorker<qint64>([folder = m_folder, progress = std::move(progress), check = cancelCheck(std::move(cancel))] {
        return Sync::cleanStoredMessages(folder, progress, check);
    });
}

QCoro::Task<QList<ArchiveContact>> ChatArchive::contacts() {
    return onWorker<QList<ArchiveContact>>([folder = m_folder] { return Sync::contacts(folder); });
}

QCoro::Task<qint64> ChatArchive::totalCount() {
    return onWorker<qint64>([folder = m_folder] { return Sync::totalCount(folder); });
}

QCoro::Task<ArchiveStats> ChatArchive::stats() {
    return onWorker<ArchiveStats>([folder = m_folder] {
        ArchiveStats s;
        s.contacts = Sync::contacts(folder);
        s.totalCount = Sync::totalCount(folder);
        return s;
    });
}

ChatArchive::Progress ChatArchive::onMainThread(QObject* guard, Progress f) {
    return [guard = QPointer<QObject>(guard), f = std::move(f)](qint64 done, qint64 total) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [guard, f, done, total] {
                if (guard) f(done, total);
            },
            Qt::QueuedConnection);
    };
}
