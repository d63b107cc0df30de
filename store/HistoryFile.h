#pragma once

// The history file ("conversations.json") as the store uses it: read at
// start, whole or in two steps (the first screen, then the rest), and
// written at every change from an encoding kept per relationship, on the
// calling thread or on a write thread of its own. The store keeps what it
// shows and decides when to save; this keeps what the file holds.

#include "records/Records.h"
#include "store/StorageFiles.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

class QObject;

// A consultation's stored form as kept between saves, in pieces around the
// draft (storedform::Pieces): each piece in memory, or the range of the
// history file written or read last that holds it.
struct KeptEncoding {
    storage::WritePart head, draft, tail;
};

// The history file as read at start: by the store itself, or ahead of it on
// another thread while the application sets up (AppStore::readHistoryAhead).
struct HistoryRead {
    QString path;
    bool absent = false;  // no file there, or no folder
    bool unreadable = false;
    ConversationSnapshot snapshot;
    bool bareList = false;
    bool ownerOnly = false;  // the file's mode is 0600, as every write leaves it
    // The file read as the path named it; none when nothing was there.
    std::optional<storage::FileIdentity> identity;
    // What a save writes for each consultation read (nothing for a demo):
    // ranges of the file when its bytes match, else pieces pointing into
    // encodedBacking.
    QList<KeptEncoding> encoded;
    QList<QByteArray> encodedBacking;
    // The file holds exactly the bytes a save of what was read would write.
    bool sameBytes = false;
    // Set when the snapshot holds the first screen only (the selected
    // relationship whole, the others' outlines): decodes the rest, on any
    // thread, into the whole read.
    std::function<HistoryRead()> rest;
};

class HistoryFile {
public:
    explicit HistoryFile(std::shared_ptr<storage::FileWriter> writer);
    ~HistoryFile();  // waits for a rest being read and for a write in flight
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // The history file in a storage folder.
    static QString pathIn(const QString& folder);
    // Reads and decodes the file at `path`.
    static HistoryRead read(const QString& path);
    // The same in two steps: what the first screen shows, with the rest to
    // decode (HistoryRead::rest). A file whose first screen cannot be told
    // where it stands is read whole at once.
    static HistoryRead readFirstScreen(const QString& path);

    // ---- start ----
    // The read a start begins from: `ahead` when it is of `path`, else read
    // here whole. A first screen with nothing to show is completed at once.
    HistoryRead open(const QString& path, std::shared_future<HistoryRead> ahead);
    // The rest of the first screen the store took in, pending until taken
    // (restPending()).
    void deferRest(std::function<HistoryRead()> rest);
    // The store shows the first screen: what the file selected, and the
    // draft shown for the selection.
    void showFirstScreen(const std::optional<QUuid>& fileSelection, const QString& draft);
    const QString& firstScreenDraft() const { return m_firstScreenDraft; }
    bool restPending() const { return bool(m_pendingRest); }
    // Decodes the pending rest on a pool thread; `whenIn` runs in
    // `context`'s thread once it is in. Nothing when none is pending or its
    // read runs already.
    void readRestInBackground(QObject* context, std::function<void()> whenIn);
    // The whole read once the rest is decoded (here, when its background
    // read has not started); nullopt when no rest is pending.
    std::optional<HistoryRead> takeRest();
    // Whether the whole read holds what the first screen showed: the same
    // relationships in the same order, the one `shown` equal to what was
    // shown (it was read whole), the file's selection the same. The file is
    // read twice, and another program may write it in place between.
    bool firstScreenHolds(const ConversationSnapshot& whole, const QList<Conversation>& shown,
                          const std::optional<QUuid>& shownID) const;

    // ---- what the file holds ----
    // The list read: its pieces, as read, stand for these entries.
    void adopt(const HistoryRead& read, const QList<Conversation>& list);
    // Whether the file still holds exactly what a save would write with
    // `selected` once its entry's draft, `storedDraft` as read, becomes
    // `draft`: its bytes are a save's (mode 0600 included) of the list
    // adopted, with the same selection, and nothing was written since. The
    // start's first save is skipped then. Asked once: the first save of a
    // start asks it or writes, and every save after writes.
    bool takeHoldsAsRead(const std::optional<QUuid>& selected, const std::optional<QString>& storedDraft, const QString& draft) {
        return std::exchange(m_asRead, false) && selected == m_readSelection && storedDraft == draft;
    }
    // One entry changed beyond its draft: its stored form is made anew.
    void changed(const QUuid& id) { m_revisions[id] = m_nextRevision++; }
    // An entry new to the list; nothing for one known already.
    void track(const QUuid& id) {
        if (!m_revisions.contains(id)) changed(id);
    }
    void forget(const QUuid& id) { m_revisions.remove(id); }
    // The whole list replaced: every stored form is made anew. A write in
    // flight must have been waited for (its pieces may point into what goes).
    void restart(const QList<Conversation>& list);

    // ---- writing ----
    // Writes `list` with `selected` now, into `folder`; the failure, if
    // any. `cacheable` is false for a list that is not the store's own (a
    // restore): its entries neither use nor fill the encoding kept.
    std::exception_ptr write(const QString& folder, const QList<Conversation>& list, const std::optional<QUuid>& selected,
                             bool cacheable);
    // Encodes here and writes on the write thread; the encoding's failure,
    // if any (then nothing was started).
    std::exception_ptr startWrite(const QString& folder, const QList<Conversation>& list, const std::optional<QUuid>& selected);
    bool writing() const { return m_writeThread.inFlight(); }
    // Waits for the write in flight: nullopt when there was none, else its
    // failure (null when it succeeded).
    std::optional<std::exception_ptr> finishWrite();
    // Successful writes so far.
    quint64 writes() const { return m_writes; }
    // Where the last write kept a file that another program had put at the
    // path since it was read or written here; empty when it found none.
    QString takeKeptAside() { return std::exchange(m_keptAside, QString()); }

private:
    // The stored form of each stored consultation, re-encoded only after it
    // changed; a change of the draft alone re-encodes the draft's piece.
    struct EncodedEntry {
        quint64 revision = 0;
        std::optional<QString> draft;  // the text pieces.draft holds
        KeptEncoding pieces;
    };
    QList<storage::WritePart> encode(const QList<Conversation>& list, const std::optional<QUuid>& selected, bool cacheable);
    void keepWrittenFile(const std::shared_ptr<const storage::KeptFile>& file);
    // After a write that succeeded.
    void wrote(const storage::Replacement& done);
    // What the history file's path names when it holds what was last read or
    // written here; none when nothing should be there.
    std::optional<storage::FileIdentity> m_onDisk;
    QString m_keptAside;

    std::shared_ptr<storage::FileWriter> m_writer;

    // The start in two steps: the rest of a history whose first screen is
    // shown, until it is taken; its decoding, once started.
    std::function<HistoryRead()> m_pendingRest;
    std::optional<QFuture<HistoryRead>> m_restInProgress;
    QFutureWatcher<HistoryRead> m_restWatcher;
    std::optional<QUuid> m_fileSelection;  // what the file selected, for the start's write
    QString m_firstScreenDraft;            // the draft the first screen shows

    QHash<QUuid, quint64> m_revisions;
    quint64 m_nextRevision = 1;
    // What pieces encoded at start point into; outlives m_encoded.
    QList<QByteArray> m_encodedBacking;
    QHash<QUuid, EncodedEntry> m_encoded;
    // Where the write being made puts each entry of m_encoded (its head's
    // offset), so that its pieces become ranges of the file once written.
    std::optional<QList<std::pair<QUuid, qint64>>> m_writtenAt;
    // What the write thread's last write did, for wrote().
    std::shared_ptr<storage::Replacement> m_threadWritten;
    // What takeHoldsAsRead asks of the list adopted.
    bool m_asRead = false;
    std::optional<QUuid> m_readSelection;
    quint64 m_writes = 0;
    storage::WriteThread m_writeThread;
};
