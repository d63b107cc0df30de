#pragma once

// The local chat archive: a SQLite database built from an exported transcript
// folder, upgraded once to readable message text, and counted. All SQLite work
// runs on one dedicated worker thread, one operation at a time, in the order
// the operations were called; callers await the results from the main thread.
// Creating the object creates no file; its worker's first step removes the
// working copies that killed runs left, unless another run holds the folder.

#include "archive/ChatArchiveError.h"
#include "archive/TranscriptReader.h"
#include "base/Cancellation.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;

struct ArchiveStats {
    QList<ArchiveContact> contacts;
    qint64 totalCount = 0;
};

class ChatArchive {
public:
    // (done, total). Called synchronously on the archive's worker thread in the
    // middle of its work; a callback that needs the main thread must hand the
    // numbers over without waiting (see onMainThread).
    using Progress = std::function<void(qint64 done, qint64 total)>;
    // Cancelled from any thread, the archive stops at its next check with CancellationError.
    using Cancel = std::shared_ptr<Cancellation>;

    static inline const QString databaseName = QStringLiteral("chat-archive.sqlite");
    static inline const QString beforeReadableName = QStringLiteral("chat-archive.before-readable-v1.sqlite");

    explicit ChatArchive(QString folder);
    ~ChatArchive();
    ChatArchive(const ChatArchive&) = delete;
    ChatArchive& operator=(const ChatArchive&) = delete;

    const QString& folder() const { return m_folder; }
    QString databasePath() const;

    // Builds a complete new database from a transcript folder and puts it in
    // place of the old one only when every check passed. Returns the number
    // of message rows inserted.
    QCoro::Task<qint64> importFolder(QString source, Progress progress = {}, Cancel cancel = {});
    // Rewrites stored bodies as readable text in a copy, keeps the database as
    // it was under beforeReadableName, and swaps the copy in. Returns the
    // number of changed rows (0 without a database or when already readable).
    QCoro::Task<qint64> cleanStoredMessages(Progress progress = {}, Cancel cancel = {});
    QCoro::Task<QList<ArchiveContact>> contacts();
    QCoro::Task<qint64> totalCount();
    // Both counts in one visit to the worker.
    QCoro::Task<ArchiveStats> stats();

    // A progress callback that posts each (done, total) to the main thread and
    // runs `f` there, as long as `guard` is still alive. Never waits.
    static Progress onMainThread(QObject* guard, Progress f);

    // The same operations, run synchronously on the calling thread. The worker
    // runs these; the benchmark calls them directly.
    struct Sync {
        static qint64 importFolder(const QString& folder, const QString& source, const Progress& progress,
                                   const std::function<void()>& checkCancelled);
        static qint64 cleanStoredMessages(const QString& folder, const Progress& progress,
                                          const std::function<void()>& checkCancelled);
        static void cloneDatabase(const QString& source, const QString& destination, const std::function<void()>& checkCancelled);
        static QList<ArchiveContact> contacts(const QString& folder);
        static qint64 totalCount(const QString& folder);
    };

private:
    template <typename T>
    QCoro::Task<T> onWorker(std::function<T()> work);
    std::function<void()> cancelCheck(Cancel cancel) const;

    QString m_folder;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;  // lives on m_thread; work is posted to it
    std::shared_ptr<std::atomic<bool>> m_closing;
};
