// The history file: its two reads at start, the encoding kept per
// relationship, and its writes on the calling thread or the write thread.

#include "store/HistoryFile.h"

#include "base/CoachError.h"
#include "base/HugePages.h"
#include "base/Parallel.h"
#include "records/SnapshotReader.h"
#include "store/StoredForm.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The selection a save writes: the selected consultation when it is stored,
// else the first stored one.
std::optional<QUuid> storedSelection(const QList<Conversation>& list, const std::optional<QUuid>& selected) {
    std::optional<QUuid> first;
    for (const Conversation& c : list) {
        if (c.isDemo) continue;
        if (selected && c.id == *selected) return selected;
        if (!first) first = c.id;
    }
    return first;
}

// The whole snapshot is the same bytes QJsonDocument writes for it
// (compact, keys sorted), as pieces for a gathered write: this opening, the
// stored consultations' pieces with commas between, and the closing.
// Made on first use: a benchmark or test may start a store from a static
// initialiser, before this file's own globals exist.
const QByteArray& snapshotOpening() {
    static const QByteArray opening = QByteArrayLiteral("{\"conversations\":[");
    return opening;
}
const QByteArray& comma() {
    static const QByteArray piece = QByteArrayLiteral(",");
    return piece;
}

QByteArray snapshotClosing(const std::optional<QUuid>& selection) {
    QByteArray tail = QByteArrayLiteral("]");
    if (selection) tail += ",\"selectedID\":\"" + json::uuidText(*selection).toLatin1() + '"';
    tail += ",\"version\":1}";
    return tail;
}

KeptEncoding inMemory(storedform::Pieces p) { return {std::move(p.head), std::move(p.draft), std::move(p.tail)}; }

// Whether the pieces, one after the other, are exactly the first `size`
// bytes of the file open at `fd`, read back a block at a time.
class FileMatch {
public:
    FileMatch(int fd, qint64 size) : m_fd(fd), m_size(size) {}
    void take(QByteArrayView piece) {
        if (!m_same) return;
        m_same = m_size - m_at >= piece.size();
        for (qsizetype done = 0; m_same && done < piece.size();) {
            const qsizetype n = std::min<qsizetype>(piece.size() - done, blockSize);
            if (m_block.size() < n) m_block.resize(n);
            bool ended = false;
            m_same = storage::readAt(m_fd, m_block.data(), m_at + done, n, ended) == 0 && !ended &&
                     std::memcmp(m_block.constData(), piece.constData() + done, size_t(n)) == 0;
            done += n;
        }
        m_at += piece.size();
    }
    bool matching() const { return m_same; }
    bool same() const { return m_same && m_at == m_size; }

private:
    static constexpr qsizetype blockSize = 1 << 20;
    int m_fd;
    qint64 m_size;
    qint64 m_at = 0;
    bool m_same = true;
    QByteArray m_block;
};

using Source = std::shared_ptr<const storage::KeptFile>;

void encodeAsRead(HistoryRead& read, qint64 fileSize, const Source& source);
bool openFileOf(HistoryRead& read, Source& source);
bool readBytesOf(HistoryRead& read, const Source& source, QByteArray& bytes);
bool readInPlace(HistoryRead& read, const Source& source);
void readWhole(HistoryRead& read, const Source& source);
std::optional<ConversationSnapshot> firstScreenInPlace(const Source& source);

// The snapshot `decode` makes, or the read marked unreadable: a decoding
// error or a version ConversationSnapshot::decode refuses.
template <typename Decode>
bool decodeInto(HistoryRead& read, Decode decode) {
    try {
        read.snapshot = decode();
    } catch (const std::exception&) {
        read.unreadable = true;
        return false;
    }
    if (read.snapshot.version != 1) read.unreadable = true;
    return !read.unreadable;
}

// An answer still generating when the file was written was cut off.
void markCutOff(ConversationSnapshot& snapshot) {
    for (Conversation& c : snapshot.conversations)
        for (ChatMessage& m : c.messages)
            if (m.generationState == GenerationState::Generating) m.generationState = GenerationState::Interrupted;
}

}  // namespace

HistoryRead HistoryFile::read(const QString& path) {
    HistoryRead read;
    read.path = path;
    Source source;
    if (openFileOf(read, source)) readWhole(read, source);
    return read;
}

HistoryRead HistoryFile::readFirstScreen(const QString& path) {
    HistoryRead read;
    read.path = path;
    Source source;
    if (!openFileOf(read, source)) return read;
    // Read where it stands: the whole file comes into memory only with the
    // rest, once the first screen is up.
    std::optional<ConversationSnapshot> quick = firstScreenInPlace(source);
    if (!quick) {
        // An unusual form, or a fault the whole read reports.
        readWhole(read, source);
        return read;
    }
    if (!decodeInto(read, [&] { return std::move(*quick); })) return read;
    markCutOff(read.snapshot);
    read.rest = [path, ownerOnly = read.ownerOnly, identity = read.identity, source] {
        HistoryRead whole;
        whole.path = path;
        whole.ownerOnly = ownerOnly;
        whole.identity = identity;
        readWhole(whole, source);
        return whole;
    };
    return read;
}

namespace {

// The file kept open, and its mode; false when there is nothing to decode
// (no file, or one that cannot be opened).
bool openFileOf(HistoryRead& read, Source& source) {
    struct stat st {};
    const bool seen = ::lstat(QFile::encodeName(read.path).constData(), &st) == 0;
    // ENOTDIR: the folder's path is a file, so no history can exist yet; the
    // first save reports why it cannot write.
    if (!seen && (errno == ENOENT || errno == ENOTDIR)) {
        read.absent = true;
        return false;
    }
    read.ownerOnly = (st.st_mode & 07777) == 0600;
    // As the path names it, so that a file put there after this is told
    // apart, even one that came between this look and the opening.
    if (seen) read.identity = storage::FileIdentity::of(st);
    try {
        source = std::make_shared<storage::KeptFile>(storage::openForReading(read.path).release());
    } catch (const std::exception&) {
        read.unreadable = true;
        return false;
    }
    return true;
}

// The size of a regular file within the limit, which can be read where it
// stands; nullopt for anything else, which is read whole.
std::optional<qint64> readableInPlace(const Source& source) {
    struct stat st {};
    if (::fstat(source->fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ConversationSnapshot::byteLimit)
        return std::nullopt;
    return qint64(st.st_size);
}

// Its bytes, read whole like ConversationSnapshot::load; false when it
// cannot be read whole.
bool readBytesOf(HistoryRead& read, const Source& source, QByteArray& bytes) {
    try {
        bytes = storage::readRegular(source->fd, read.path, ConversationSnapshot::byteLimit);
        if (bytes.size() > ConversationSnapshot::byteLimit) throw FileError(EFBIG, read.path);
    } catch (const std::exception&) {
        read.unreadable = true;
        return false;
    }
    return true;
}

// The whole file read where it stands, a relationship at a time, so that
// its bytes are never in memory beside the records; false when it must be
// read whole to tell (not a regular file within the limit, any fault, a
// file whose size changed meanwhile).
bool readInPlace(HistoryRead& read, const Source& source) {
    const std::optional<qint64> size = readableInPlace(source);
    if (!size) return false;
    std::optional<ConversationSnapshot> whole;
    bool bare = false;
    try {
        whole = json::readSnapshotInPlace(source->fd.fd, *size, true, &bare);
    } catch (const std::exception&) {
        return false;
    }
    if (!whole || readableInPlace(source) != size) return false;
    read.bareList = bare;
    if (decodeInto(read, [&] { return std::move(*whole); })) {
        markCutOff(read.snapshot);
        encodeAsRead(read, *size, source);
    }
    return true;
}

void readWhole(HistoryRead& read, const Source& source) {
    if (readInPlace(read, source)) return;
    QByteArray bytes;
    if (!readBytesOf(read, source, bytes)) return;
    if (!decodeInto(read, [&] { return ConversationSnapshot::decode(bytes); })) return;
    // Decoded, so the first byte past a byte-order mark and white space opens the value.
    read.bareList = QByteArrayView(bytes).sliced(bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0).trimmed().startsWith('[');
    const qint64 size = bytes.size();
    // Gone before the encoding, which is compared with the file itself: the
    // two would be in memory together beside the records.
    bytes = QByteArray();
    markCutOff(read.snapshot);
    encodeAsRead(read, size, source);
}

// The first screen of a regular file within the limit, read where it
// stands; nullopt when the whole must be read to tell.
std::optional<ConversationSnapshot> firstScreenInPlace(const Source& source) {
    const std::optional<qint64> size = readableInPlace(source);
    if (!size) return std::nullopt;
    try {
        return json::readFirstScreenInPlace(source->fd.fd, *size, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Encoded pieces that cannot stay ranges of the file read, kept on disk
// rather than in memory: an unnamed 0600 file in the history's folder,
// written as they are encoded, from which the start's rewrite copies them
// through the atomic write like any range. Each relationship's bytes are
// followed by a comma, as in a history file, so that ranges of neighbours
// join into one copy.
class Spill {
public:
    explicit Spill(const QString& historyPath) {
        const QByteArray folder = QFile::encodeName(historyPath.left(historyPath.lastIndexOf(u'/') + 1));
        m_fd.fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    bool usable() const { return m_fd.fd >= 0 && !m_failed; }
    // Appends the bytes; their offset, or -1 when the file cannot take them
    // (they stay in memory then).
    qint64 append(QByteArrayView bytes) {
        if (!usable()) return -1;
        for (qint64 done = 0; done < bytes.size();) {
            const ssize_t n = ::pwrite(m_fd.fd, bytes.data() + done, size_t(bytes.size() - done), off_t(m_size + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                m_failed = true;
                return -1;
            }
            done += n;
        }
        const qint64 at = m_size;
        m_size += bytes.size();
        return at;
    }
    // Kept open for its ranges once every piece is in.
    Source finish() { return m_size > 0 ? std::make_shared<storage::KeptFile>(m_fd.release()) : nullptr; }

private:
    storage::Fd m_fd;
    qint64 m_size = 0;
    bool m_failed = false;
};

// What a save of it would write, consultation by consultation, so the start
// writes only when those are not the bytes on disk, and the first keystroke
// finds them encoded. Encoded a chunk at a time (a relationship, or a
// sixty-fourth of many) on a few threads and matched against the file in
// order; when all match, the pieces are ranges of the file. Otherwise each
// chunk goes to a spill file as it is done, so neither the encodings nor
// the file's bytes stay in memory beside the records.
void encodeAsRead(HistoryRead& read, qint64 fileSize, const Source& source) {
    const QList<Conversation>& list = read.snapshot.conversations;
    const qsizetype count = list.size();
    const size_t threads = count < 16 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
    const qsizetype chunks = std::min<qsizetype>(count, 64);
    const auto chunkFrom = [count, chunks](qsizetype k) { return count * k / chunks; };
    // Vectors, not QLists: the threads write their own entries, and a
    // QList's writable access checks for sharing first.
    std::vector<QByteArray> buffers(static_cast<size_t>(chunks));
    std::vector<storedform::Lengths> lengths(static_cast<size_t>(count));
    const auto encodeChunk = [&](qsizetype k, QByteArray& out) {
        for (qsizetype i = chunkFrom(k); i < chunkFrom(k + 1); ++i)
            if (!list[i].isDemo) lengths[size_t(i)] = storedform::encodeInto(out, list[i]);
    };
    // About a chunk's share of the file; a buffer that must grow copies itself.
    const size_t guess = chunks > 0 ? size_t(fileSize / chunks + fileSize / chunks / 64 + 65536) : 0;

    // Where each chunk's relationships stand in the spill file, when there.
    std::optional<Spill> spill;
    std::vector<std::vector<qint64>> spilledAt(static_cast<size_t>(chunks));
    const auto spillChunk = [&](qsizetype k) {
        if (!spill) spill.emplace(read.path);
        std::vector<qint64> at;
        qsizetype from = 0;
        for (qsizetype i = chunkFrom(k); i < chunkFrom(k + 1); ++i) {
            const storedform::Lengths& n = lengths[size_t(i)];
            const qsizetype size = list[i].isDemo ? 0 : n.head + n.draft + n.tail;
            const qint64 offset = spill->append(QByteArrayView(buffers[size_t(k)]).sliced(from, size));
            if (offset < 0 || spill->append(comma()) < 0) return false;
            at.push_back(offset);
            from += size;
        }
        spilledAt[size_t(k)] = std::move(at);
        return true;
    };

    // Chunks are taken in order and matched against the file in order as
    // they are done; a matched or spilled chunk's buffer serves the next
    // one, so only a few chunks are in memory at once.
    FileMatch match(source->fd.fd, fileSize);
    match.take(snapshotOpening());
    std::mutex mutex;
    std::vector<char> done(static_cast<size_t>(chunks), 0);
    std::vector<QByteArray> spare;
    qsizetype next = 0, frontier = 0;
    bool first = true;
    const auto matchChunk = [&](qsizetype k) {
        qsizetype at = 0;
        for (qsizetype i = chunkFrom(k); i < chunkFrom(k + 1); ++i) {
            if (list[i].isDemo) continue;
            if (!first) match.take(comma());
            first = false;
            const storedform::Lengths& n = lengths[size_t(i)];
            match.take(QByteArrayView(buffers[size_t(k)]).sliced(at, n.head + n.draft + n.tail));
            at += n.head + n.draft + n.tail;
        }
    };
    const auto letGo = [&](QByteArray& buffer) {
        buffer.resize(0);  // keeps its room
        spare.push_back(std::move(buffer));
    };
    parallel::runParts(threads, [&](size_t) {
        std::unique_lock lock(mutex);
        while (next < chunks) {
            const qsizetype k = next++;
            QByteArray out;
            if (!spare.empty()) {
                out = std::move(spare.back());
                spare.pop_back();
            }
            lock.unlock();
            if (out.capacity() == 0) {
                out.reserve(qsizetype(storage::hugePageSized(guess)));
                storage::adviseHugePages(out.data(), size_t(out.capacity()));
            }
            encodeChunk(k, out);
            lock.lock();
            buffers[size_t(k)] = std::move(out);
            done[size_t(k)] = 1;
            for (; frontier < chunks && done[size_t(frontier)]; ++frontier) {
                matchChunk(frontier);
                if (match.matching() || spillChunk(frontier)) letGo(buffers[size_t(frontier)]);
            }
        }
    });
    spare.clear();
    match.take(snapshotClosing(storedSelection(list, read.snapshot.selectedID)));
    read.sameBytes = match.same();

    read.encoded.reserve(count);
    if (read.sameBytes) {
        buffers.clear();
        qint64 at = snapshotOpening().size();
        for (qsizetype i = 0; i < count; ++i) {
            if (list[i].isDemo) {
                read.encoded.append(KeptEncoding());
                continue;
            }
            const storedform::Lengths& n = lengths[size_t(i)];
            KeptEncoding kept;
            kept.head = storage::FileRange{source, at, n.head};
            if (n.draft > 0) kept.draft = storage::FileRange{source, at + n.head, n.draft};
            kept.tail = storage::FileRange{source, at + n.head + n.draft, n.tail};
            read.encoded.append(std::move(kept));
            at += n.head + n.draft + n.tail + comma().size();
        }
        return;
    }
    // The chunks matched before the first difference are encoded again.
    for (qsizetype k = 0; k < chunks; ++k) {
        if (!spilledAt[size_t(k)].empty() || !buffers[size_t(k)].isEmpty()) continue;
        QByteArray& out = buffers[size_t(k)];
        out = QByteArray();
        encodeChunk(k, out);
        if (spillChunk(k)) out = QByteArray();
    }
    const Source spilled = spill ? spill->finish() : nullptr;
    for (qsizetype k = 0; k < chunks; ++k) {
        qsizetype at = 0;
        for (qsizetype i = chunkFrom(k); i < chunkFrom(k + 1); ++i) {
            if (list[i].isDemo) {
                read.encoded.append(KeptEncoding());
                continue;
            }
            const storedform::Lengths& n = lengths[size_t(i)];
            if (spilled && !spilledAt[size_t(k)].empty()) {
                const qint64 from = spilledAt[size_t(k)][size_t(i - chunkFrom(k))];
                KeptEncoding kept;
                kept.head = storage::FileRange{spilled, from, n.head};
                if (n.draft > 0) kept.draft = storage::FileRange{spilled, from + n.head, n.draft};
                kept.tail = storage::FileRange{spilled, from + n.head + n.draft, n.tail};
                read.encoded.append(std::move(kept));
            } else {
                read.encoded.append(inMemory(storedform::piecesIn(buffers[size_t(k)], at, n)));
            }
            at += n.head + n.draft + n.tail;
        }
    }
    buffers.erase(std::remove_if(buffers.begin(), buffers.end(), [](const QByteArray& b) { return b.isEmpty(); }), buffers.end());
    read.encodedBacking = QList<QByteArray>(buffers.begin(), buffers.end());
}

}  // namespace

QString HistoryFile::pathIn(const QString& folder) { return folder + QStringLiteral("/conversations.json"); }

HistoryFile::HistoryFile(std::shared_ptr<storage::FileWriter> writer) : m_writer(std::move(writer)) {}

HistoryFile::~HistoryFile() {
    if (m_restInProgress) m_restInProgress->waitForFinished();
}

// ---- start ----

namespace {

// Another program may replace the history while it is read (a sync tool, a
// restore from another machine): the start goes on from what is there now.
void readAgainIfReplaced(HistoryRead& read) {
    for (int tries = 0; tries < 3 && storage::identityAt(read.path) != read.identity; ++tries)
        read = HistoryFile::read(read.path);
}

}  // namespace

HistoryRead HistoryFile::open(const QString& path, std::shared_future<HistoryRead> ahead) {
    // The copy read ahead holds the only reference once the future goes.
    HistoryRead read = ahead.valid() && ahead.get().path == path ? ahead.get() : HistoryFile::read(path);
    ahead = {};
    readAgainIfReplaced(read);
    // Nothing to show first: the whole read at once.
    if (read.rest && read.snapshot.conversations.isEmpty()) read = read.rest();
    m_onDisk = read.identity;
    return read;
}

void HistoryFile::deferRest(std::function<HistoryRead()> rest) { m_pendingRest = std::move(rest); }

void HistoryFile::showFirstScreen(const std::optional<QUuid>& fileSelection, const QString& draft) {
    m_fileSelection = fileSelection;
    m_firstScreenDraft = draft;
}

void HistoryFile::readRestInBackground(QObject* context, std::function<void()> whenIn) {
    if (!m_pendingRest || m_restInProgress) return;
    m_restInProgress = QtConcurrent::run(m_pendingRest);
    QObject::connect(&m_restWatcher, &QFutureWatcherBase::finished, context, std::move(whenIn));
    m_restWatcher.setFuture(*m_restInProgress);
}

std::optional<HistoryRead> HistoryFile::takeRest() {
    if (!m_pendingRest) return std::nullopt;
    // Cleared first: what the caller does next edits through gates that ask.
    const std::function<HistoryRead()> rest = std::exchange(m_pendingRest, nullptr);
    HistoryRead read;
    if (!m_restInProgress) {
        read = rest();
    } else {
        // Taken, not copied: the future would keep a second copy of every record.
        read = m_restInProgress->takeResult();
        m_restWatcher.disconnect();
        m_restInProgress.reset();
    }
    // The rest is of the file the first screen was read from.
    readAgainIfReplaced(read);
    m_onDisk = read.identity;
    return read;
}

bool HistoryFile::firstScreenHolds(const ConversationSnapshot& whole, const QList<Conversation>& shown,
                                   const std::optional<QUuid>& shownID) const {
    if (whole.conversations.size() != shown.size() || whole.selectedID != m_fileSelection) return false;
    qsizetype shownAt = -1;
    for (qsizetype i = 0; i < shown.size() && shownID && shownAt < 0; ++i)
        if (shown[i].id == *shownID) shownAt = i;
    for (qsizetype i = 0; i < whole.conversations.size(); ++i) {
        const Conversation& first = shown[i];
        const Conversation& read = whole.conversations[i];
        const bool same = i == shownAt
                              ? first == read
                              : first.id == read.id && first.profile == read.profile && first.updatedAt == read.updatedAt &&
                                    first.isDemo == read.isDemo && first.savedDraft == read.savedDraft;
        if (!same) return false;
    }
    return true;
}

// ---- what the file holds ----

void HistoryFile::adopt(const HistoryRead& read, const QList<Conversation>& list) {
    m_asRead = read.sameBytes && read.ownerOnly;
    m_readSelection = read.snapshot.selectedID;
    // The kept pieces point into these.
    m_encodedBacking = read.encodedBacking;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QUuid& id = list[i].id;
        // A repeated id (possible in an old file) keeps its first encoding.
        if (!list[i].isDemo && !m_encoded.contains(id))
            m_encoded.insert(id, EncodedEntry{m_revisions.value(id), list[i].savedDraft, read.encoded[i]});
    }
}

void HistoryFile::restart(const QList<Conversation>& list) {
    m_asRead = false;
    m_revisions.clear();
    m_encoded.clear();
    m_encodedBacking.clear();
    for (const Conversation& c : list) changed(c.id);
}

// ---- writing ----

QList<storage::WritePart> HistoryFile::encode(const QList<Conversation>& list, const std::optional<QUuid>& selected,
                                              bool cacheable) {
    QHash<QUuid, EncodedEntry> kept;
    QList<std::pair<QUuid, qint64>> keptAt;
    QSet<QUuid> seen;
    QList<storage::WritePart> out;  // implicitly shared with the cache, never copied
    out.reserve(list.size() * 4 + 2);
    qint64 size = 0;  // of what `out` holds so far
    // Ranges that follow each other in one file are copied as one: a call
    // per piece costs more than the copy of a small one. Between two
    // relationships of a file written or read as a save writes it, the byte
    // past one's range is the comma before the next's.
    bool commaPending = false;
    const auto joins = [&out](const storage::WritePart& part, qint64 gap) {
        if (out.isEmpty() || !out.last().isRange() || !part.isRange()) return false;
        const storage::FileRange& last = out.last().range;
        return last.file == part.range.file && last.offset + last.length + gap == part.range.offset;
    };
    const auto add = [&](const storage::WritePart& part) {
        if (part.size() == 0) return;
        const qint64 gap = commaPending ? comma().size() : 0;
        if (joins(part, gap)) {
            out.last().range.length += gap + part.size();
        } else {
            if (commaPending) out.append(comma());
            out.append(part);
        }
        commaPending = false;
        size += part.size();
    };
    const auto addComma = [&] {
        commaPending = true;
        size += comma().size();
    };
    const auto addPieces = [&add](const KeptEncoding& p) {
        add(p.head);
        add(p.draft);
        add(p.tail);
    };
    // Whether the file an entry's ranges are of still holds them; asked of
    // each file once a save.
    std::optional<std::pair<const storage::KeptFile*, bool>> looked;
    const auto stillThere = [&looked](const KeptEncoding& p) {
        const storage::KeptFile* file = p.head.range.file.get();
        if (!file) return true;
        if (!looked || looked->first != file) looked.emplace(file, file->unchanged());
        return looked->second;
    };
    add(snapshotOpening());
    bool first = true;
    for (const Conversation& c : list) {
        if (c.isDemo) continue;
        if (!first) addComma();
        first = false;
        // A repeated id (possible in an old file) must not share a cache entry.
        if (!cacheable || seen.contains(c.id)) {
            addPieces(inMemory(storedform::encode(c)));
            continue;
        }
        seen.insert(c.id);
        const quint64 revision = m_revisions.value(c.id, 0);
        auto it = m_encoded.constFind(c.id);
        EncodedEntry entry;
        if (it != m_encoded.constEnd() && it->revision == revision && revision != 0 && stillThere(it->pieces)) {
            entry = *it;
            // A keystroke changes the draft alone: only its piece is made anew.
            if (entry.draft != c.savedDraft) {
                entry.draft = c.savedDraft;
                entry.pieces.draft = storedform::encodeDraft(c.savedDraft);
            }
        } else {
            entry = EncodedEntry{revision, c.savedDraft, inMemory(storedform::encode(c))};
        }
        if (revision != 0) {
            keptAt.append({c.id, size});
            kept.insert(c.id, entry);
        }
        addPieces(entry.pieces);
    }
    add(snapshotClosing(storedSelection(list, selected)));
    // Only the consultations just written stay cached.
    if (cacheable) {
        m_encoded = std::move(kept);
        m_writtenAt = std::move(keptAt);
    } else {
        m_writtenAt.reset();
    }
    return out;
}

// Once a write succeeded: the cached pieces become ranges of the file it
// wrote, which the writer keeps open, and nothing of them stays in memory.
void HistoryFile::keepWrittenFile(const std::shared_ptr<const storage::KeptFile>& file) {
    const std::optional<QList<std::pair<QUuid, qint64>>> layout = std::exchange(m_writtenAt, std::nullopt);
    // A writer that keeps no file, or a write the cache had no part in.
    if (!file || !layout) return;
    for (const auto& [id, at] : *layout) {
        auto it = m_encoded.find(id);
        if (it == m_encoded.end()) continue;
        qint64 offset = at;
        const auto point = [&file, &offset](storage::WritePart& part) {
            const qint64 n = part.size();
            if (n > 0) part = storage::FileRange{file, offset, n};
            offset += n;
        };
        point(it->pieces.head);
        point(it->pieces.draft);
        point(it->pieces.tail);
    }
    // Every cached entry was in the layout.
    m_encodedBacking.clear();
}

namespace {

// Where a file that another program put at the history's path is kept.
QString asideIn(const QString& folder) {
    return folder + u"/conversations-replaced-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// The history files this process wrote last, by any of its stores (a check
// mode starts a second store on the folder of the first): none of them is
// another program's.
class WrittenHere {
public:
    void add(const storage::FileIdentity& file) {
        const std::lock_guard lock(m_mutex);
        m_files[m_next++ % m_files.size()] = file;
    }
    bool contains(const storage::FileIdentity& file) const {
        const std::lock_guard lock(m_mutex);
        return std::find(m_files.begin(), m_files.end(), file) != m_files.end();
    }

private:
    mutable std::mutex m_mutex;
    std::array<std::optional<storage::FileIdentity>, 16> m_files;
    size_t m_next = 0;
};

// Never destroyed: a write thread may ask while statics go at exit.
WrittenHere& writtenHere() {
    static auto* const files = new WrittenHere;  // NOLINT(cppcoreguidelines-owning-memory)
    return *files;
}

// What a save may replace: the file last read or written here, or nothing
// when nothing was; or a file another store of this process wrote.
storage::FileWriter::Expected expecting(const std::optional<storage::FileIdentity>& onDisk) {
    return [onDisk](const std::optional<storage::FileIdentity>& found) {
        return found == onDisk || (found && writtenHere().contains(*found));
    };
}

}  // namespace

void HistoryFile::wrote(const storage::Replacement& done) {
    m_onDisk = done.now;
    if (done.now) writtenHere().add(*done.now);
    if (!done.keptAside.isEmpty()) m_keptAside = done.keptAside;
    ++m_writes;
}

std::exception_ptr HistoryFile::write(const QString& folder, const QList<Conversation>& list,
                                      const std::optional<QUuid>& selected, bool cacheable) {
    std::exception_ptr failure;
    storage::Replacement done;
    m_asRead = false;
    try {
        storage::makePrivateFolder(folder);
        const QList<storage::WritePart> parts = encode(list, selected, cacheable);
        storage::makeRoom(folder, storage::sizeOf(parts));
        done = m_writer->replaceRangesAtomically(pathIn(folder), parts, 0600, expecting(m_onDisk), asideIn(folder));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // A failed write leaves the pieces as they were: ranges of the file
    // still held, or bytes.
    keepWrittenFile(done.written);
    if (!failure) wrote(done);
    return failure;
}

std::exception_ptr HistoryFile::startWrite(const QString& folder, const QList<Conversation>& list,
                                           const std::optional<QUuid>& selected) {
    QList<storage::WritePart> parts;
    m_asRead = false;
    try {
        parts = encode(list, selected, true);
    } catch (const std::exception&) {
        m_writtenAt.reset();
        return std::current_exception();
    }
    m_threadWritten = std::make_shared<storage::Replacement>();
    m_writeThread.start([writer = m_writer, folder, path = pathIn(folder), parts = std::move(parts),
                         expected = expecting(m_onDisk), aside = asideIn(folder), done = m_threadWritten] {
        storage::makePrivateFolder(folder);
        storage::makeRoom(folder, storage::sizeOf(parts));
        *done = writer->replaceRangesAtomically(path, parts, 0600, expected, aside);
    });
    return nullptr;
}

std::optional<std::exception_ptr> HistoryFile::finishWrite() {
    if (!m_writeThread.inFlight()) return std::nullopt;
    m_writer->writeAwaited();
    const std::exception_ptr failure = m_writeThread.wait();
    const std::shared_ptr<storage::Replacement> done = std::exchange(m_threadWritten, nullptr);
    keepWrittenFile(failure ? nullptr : done->written);
    if (!failure) wrote(*done);
    return failure;
}
