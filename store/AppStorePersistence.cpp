// Start-up, the history file and the per-consultation draft memory with
// its write thread.

#include "store/AppStore.h"

#include "archive/ChatArchive.h"
#include "base/CoachError.h"
#include "base/HugePages.h"
#include "base/Parallel.h"
#include "model/KnowledgeLibrary.h"
#include "records/SnapshotReader.h"
#include "store/StoredForm.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString unreadableAtStart =
    u"历史文件暂时无法读取，已保留原文件并停止覆盖。请先导出当前会话，或在文件管理器中检查存储目录。"_s;
const QString refusedWhileUnhealthy =
    u"历史文件无法读取，已停止覆盖。请在“隐私与资料”导出完整备份，修复存储目录后重新打开软件。"_s;
const QString saveFailedPrefix =
    u"本机保存失败，最新内容仍在当前窗口，请勿强退。修复存储后重试，或在“隐私与资料”导出完整备份。"_s;

const QStringList isolatingSwitches{u"--ui-demo"_s, u"--self-check"_s, u"--usability-check"_s, u"--app-status-check"_s,
                                    u"--persistence-check"_s};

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
const QByteArray snapshotOpening = QByteArrayLiteral("{\"conversations\":[");
const QByteArray comma = QByteArrayLiteral(",");

QByteArray snapshotClosing(const std::optional<QUuid>& selection) {
    QByteArray tail = QByteArrayLiteral("]");
    if (selection) tail += ",\"selectedID\":\"" + json::uuidText(*selection).toLatin1() + '"';
    tail += ",\"version\":1}";
    return tail;
}

KeptEncoding inMemory(storedform::Pieces p) { return {std::move(p.head), std::move(p.draft), std::move(p.tail)}; }

// Whether the pieces, one after the other, are exactly `bytes`.
class ByteMatch {
public:
    explicit ByteMatch(const QByteArray& bytes) : m_bytes(bytes) {}
    void take(QByteArrayView piece) {
        if (!m_same) return;
        m_same = m_bytes.size() - m_at >= piece.size() &&
                 std::memcmp(m_bytes.constData() + m_at, piece.constData(), size_t(piece.size())) == 0;
        m_at += piece.size();
    }
    bool same() const { return m_same && m_at == m_bytes.size(); }

private:
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
    bool m_same = true;
};

bool hasAny(const QStringList& arguments, const QStringList& switches) {
    for (const QString& s : switches)
        if (arguments.contains(s)) return true;
    return false;
}

using Source = std::shared_ptr<const storage::KeptFile>;

void encodeAsRead(HistoryRead& read, const QByteArray& bytes, const Source& source);
bool openFileOf(HistoryRead& read, Source& source);
bool readBytesOf(HistoryRead& read, const Source& source, QByteArray& bytes);
void finishRead(HistoryRead& read, const QByteArray& bytes, const Source& source);
void readWhole(HistoryRead& read, const Source& source);
std::optional<ConversationSnapshot> firstScreenInPlace(const Source& source);

// An answer still generating when the file was written was cut off.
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

void markCutOff(ConversationSnapshot& snapshot) {
    for (Conversation& c : snapshot.conversations)
        for (ChatMessage& m : c.messages)
            if (m.generationState == GenerationState::Generating) m.generationState = GenerationState::Interrupted;
}

QString pidText() { return QString::number(qint64(QCoreApplication::applicationPid())); }

}  // namespace

// ---- paths ----

QString AppStore::isolatedFolderPath() { return QDir::tempPath() + u"/Tandril-QA-" + pidText(); }

QString AppStore::standardSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/Tandril/Tandril.conf";
}

QString AppStore::isolatedSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + u"/Tandril/com.vosko.tandril.qa." +
           pidText() + u".conf";
}

QString AppStore::standardFolderPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Tandril";
}

std::optional<ModelConfiguration> AppStore::storedConfiguration(const QSettings& settings) {
    const QVariant stored = settings.value(u"modelConfiguration"_s);
    if (!stored.isValid()) return std::nullopt;
    try {
        const QByteArray bytes = stored.typeId() == QMetaType::QByteArray ? stored.toByteArray() : stored.toString().toUtf8();
        return json::fromJson<ModelConfiguration>(json::parse(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ModelConfiguration AppStore::defaultConfiguration() {
    return ModelConfiguration{ModelProvider::DeepSeek, u"https://api.deepseek.com/v1"_s, u"deepseek-chat"_s};
}

bool AppStore::usesIsolatedStorage(const QStringList& arguments) { return hasAny(arguments, isolatingSwitches); }

QString AppStore::historyFileIn(const QString& folder) { return folder + u"/conversations.json"_s; }

QString AppStore::historyFilePath() const { return historyFileIn(m_folder); }

// ---- start-up ----

AppStore::AppStore(AppStoreSetup setup, QObject* parent)
    : QObject(parent),
      m_configuration(defaultConfiguration()),
      m_modelStatusText(u"正在读取模型状态…"_s),
      m_archiveStatsText(u"正在读取本机资料数量…"_s),
      m_navigation(u"conversation"_s),
      m_arguments(std::move(setup.arguments)),
      m_services(std::move(setup.services)),
      m_preparationID(QUuid::createUuid()) {
    m_historyAhead = std::move(setup.history);
    if (!m_services.writer) m_services.writer = std::make_shared<storage::PosixFileWriter>();
    if (!m_services.clipboard) m_services.clipboard = std::make_shared<SystemClipboard>();
    if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::awake, this, &AppStore::finishWriteBeforeTheLoop, Qt::DirectConnection);
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &AppStore::finishWriteBeforeTheLoop, Qt::DirectConnection);
    }

    m_preparationTimer.setSingleShot(true);
    m_preparationTimer.setInterval(0);
    connect(&m_preparationTimer, &QTimer::timeout, this, &AppStore::runPreparation);
    m_watchdog.setSingleShot(true);

    m_resources = std::move(setup.resources);
    // The articles are only needed for a question or the library page, so
    // their reading and normalising stays off the window's way.
    m_library = QtConcurrent::run([folder = m_resources] { return std::make_shared<const KnowledgeLibrary>(folder); });

    const bool demo = m_arguments.contains(u"--ui-demo"_s);
    const bool isolating = hasAny(m_arguments, isolatingSwitches);

    if (setup.defaults)
        m_preferences = std::move(setup.defaults);
    else
        m_preferences =
            std::make_shared<QSettings>(isolating ? isolatedSettingsPath() : standardSettingsPath(), QSettings::IniFormat);

    if (setup.storageFolder) {
        m_folder = *setup.storageFolder;
    } else if (isolating) {
        m_folder = isolatedFolderPath();
        // Shared temporary folder: never write into a path someone else made.
        try {
            storage::prepareIsolatedFolder(m_folder);
        } catch (const FileError& e) {
            m_folderRefusal = e.code();
        }
    } else {
        m_folder = standardFolderPath();
    }

    m_archive = std::make_unique<ChatArchive>(m_folder + u"/ChatArchive");

    // Already true at every start but the first: setting it again would
    // rewrite the settings file (locked, flushed twice) on the main thread
    // before the window's first paint.
    if (m_preferences->value(u"saveHistory"_s).toString() != u"true"_s) m_preferences->setValue(u"saveHistory"_s, true);

    // An absent or undecodable value leaves the default in place.
    if (std::optional<ModelConfiguration> stored = storedConfiguration(*m_preferences)) m_configuration = *stored;

    loadHistory();
    // Only once the whole history is known to be readable.
    if (historyComplete()) removeStaleTemporaries();

    if (demo) {
        loadDemo();
    } else if (!historyComplete() && !m_conversations.isEmpty()) {
        showFirstScreen();
    } else {
        selectAtStart();
    }
    m_fileIsCurrent = false;

    if (m_arguments.contains(u"--show-archive"_s)) setNavigation(u"archive"_s);
    if (demo && m_arguments.contains(u"--preview-settings"_s)) {
        setConfiguration(ModelConfiguration{ModelProvider::Codex, QString(), QString()});
        setShowSettings(true);
    }
}

AppStore::~AppStore() {
    m_lifetime.end();
    if (m_historyRest) m_historyRest->waitForFinished();
    m_library.waitForFinished();
    if (m_analysisCancellation) m_analysisCancellation->cancel();
}

const KnowledgeLibrary& AppStore::library() const { return *m_library.result(); }

HistoryRead AppStore::readHistory(const QString& path) {
    HistoryRead read;
    read.path = path;
    Source source;
    if (openFileOf(read, source)) readWhole(read, source);
    return read;
}

HistoryRead AppStore::readFirstScreen(const QString& path) {
    HistoryRead read;
    read.path = path;
    Source source;
    if (!openFileOf(read, source)) return read;
    // Read where it stands: the whole file comes into memory only with the
    // rest, once the first screen is up.
    if (std::optional<ConversationSnapshot> quick = firstScreenInPlace(source)) {
        if (!decodeInto(read, [&] { return std::move(*quick); })) return read;
        markCutOff(read.snapshot);
        read.rest = [path, ownerOnly = read.ownerOnly, source] {
            HistoryRead whole;
            whole.path = path;
            whole.ownerOnly = ownerOnly;
            readWhole(whole, source);
            return whole;
        };
        return read;
    }
    // A form the in-place read cannot tell (or a fault) is read whole at once.
    readWhole(read, source);
    return read;
}

namespace {

// The file kept open, and its mode; false when there is nothing to decode
// (no file, or one that cannot be opened).
bool openFileOf(HistoryRead& read, Source& source) {
    struct stat st {};
    // ENOTDIR: the folder's path is a file, so no history can exist yet; the
    // first save reports why it cannot write.
    if (::lstat(QFile::encodeName(read.path).constData(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        read.absent = true;
        return false;
    }
    read.ownerOnly = (st.st_mode & 07777) == 0600;
    try {
        source = std::make_shared<storage::KeptFile>(storage::openForReading(read.path).release());
    } catch (const std::exception&) {
        read.unreadable = true;
        return false;
    }
    return true;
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

void readWhole(HistoryRead& read, const Source& source) {
    QByteArray bytes;
    if (!readBytesOf(read, source, bytes)) return;
    if (!decodeInto(read, [&] { return ConversationSnapshot::decode(bytes); })) return;
    finishRead(read, bytes, source);
}

// The first screen of a regular file within the limit, read where it
// stands; nullopt when the whole must be read to tell.
std::optional<ConversationSnapshot> firstScreenInPlace(const Source& source) {
    struct stat st {};
    if (::fstat(source->fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ConversationSnapshot::byteLimit)
        return std::nullopt;
    try {
        return json::readFirstScreenInPlace(source->fd.fd, st.st_size, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What follows a decode that succeeded.
void finishRead(HistoryRead& read, const QByteArray& bytes, const Source& source) {
    // Decoded, so the first byte past a byte-order mark and white space opens the value.
    read.bareList = QByteArrayView(bytes).sliced(bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0).trimmed().startsWith('[');
    markCutOff(read.snapshot);
    encodeAsRead(read, bytes, source);
}

// What a save of it would write, consultation by consultation, so the start
// writes only when those are not the bytes on disk, and the first keystroke
// finds them encoded. Encoded on a few threads into one buffer each; when
// they match the file, the pieces are ranges of the file, and neither the
// encodings nor the file's bytes stay in memory.
void encodeAsRead(HistoryRead& read, const QByteArray& bytes, const Source& source) {
    const QList<Conversation>& list = read.snapshot.conversations;
    const qsizetype count = list.size();
    const qsizetype slices = count < 16 ? 1 : std::clamp<qsizetype>(qsizetype(std::thread::hardware_concurrency()), 2, 4);
    // Vectors, not QLists: the threads write their own entries, and a
    // QList's writable access checks for sharing first.
    std::vector<QByteArray> buffers(static_cast<size_t>(slices));
    std::vector<storedform::Lengths> lengths(static_cast<size_t>(count));
    const auto encodeSlice = [&](qsizetype k) {
        const qsizetype from = count * k / slices, to = count * (k + 1) / slices;
        QByteArray& out = buffers[size_t(k)];
        // About its share of the file; a buffer that must grow copies itself.
        out.reserve(qsizetype(storage::hugePageSized(size_t(bytes.size() / slices + bytes.size() / 64 + 65536))));
        storage::adviseHugePages(out.data(), size_t(out.capacity()));
        for (qsizetype i = from; i < to; ++i)
            if (!list[i].isDemo) lengths[size_t(i)] = storedform::encodeInto(out, list[i]);
    };
    parallel::runParts(size_t(slices), [&encodeSlice](size_t k) { encodeSlice(qsizetype(k)); });

    ByteMatch match(bytes);
    match.take(snapshotOpening);
    bool first = true;
    for (qsizetype s = 0; s < slices; ++s) {
        qsizetype at = 0;
        for (qsizetype i = count * s / slices; i < count * (s + 1) / slices; ++i) {
            if (list[i].isDemo) continue;
            if (!first) match.take(comma);
            first = false;
            const storedform::Lengths& n = lengths[size_t(i)];
            match.take(QByteArrayView(buffers[size_t(s)]).sliced(at, n.head + n.draft + n.tail));
            at += n.head + n.draft + n.tail;
        }
    }
    match.take(snapshotClosing(storedSelection(list, read.snapshot.selectedID)));
    read.sameBytes = match.same();

    read.encoded.reserve(count);
    if (read.sameBytes) {
        buffers.clear();
        qint64 at = snapshotOpening.size();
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
            at += n.head + n.draft + n.tail + comma.size();
        }
        return;
    }
    for (qsizetype s = 0; s < slices; ++s) {
        qsizetype at = 0;
        for (qsizetype i = count * s / slices; i < count * (s + 1) / slices; ++i) {
            if (list[i].isDemo) {
                read.encoded.append(KeptEncoding());
                continue;
            }
            const storedform::Lengths& n = lengths[size_t(i)];
            read.encoded.append(inMemory(storedform::piecesIn(buffers[size_t(s)], at, n)));
            at += n.head + n.draft + n.tail;
        }
    }
    read.encodedBacking = QList<QByteArray>(buffers.begin(), buffers.end());
}

}  // namespace

std::shared_future<HistoryRead> AppStore::readHistoryAhead(const QStringList& arguments) {
    if (hasAny(arguments, isolatingSwitches)) return {};
    const QString path = historyFileIn(standardFolderPath());
    try {
        return std::async(std::launch::async, readFirstScreen, path).share();
    } catch (const std::system_error&) {
        return {};  // no thread to be had: the store reads it itself
    }
}

void AppStore::loadHistory() {
    if (m_folderRefusal) return;
    const QString path = historyFilePath();
    // The copy read ahead holds the only reference once the future goes.
    HistoryRead read = m_historyAhead.valid() && m_historyAhead.get().path == path ? m_historyAhead.get() : readHistory(path);
    m_historyAhead = {};
    // Nothing to show first: the whole read at once.
    if (read.rest && read.snapshot.conversations.isEmpty()) read = read.rest();
    if (read.absent) return;
    if (read.unreadable) {
        m_storageHealthy = false;
        setError(unreadableAtStart);
        setSaveFailure(unreadableAtStart);
        return;
    }
    if (read.rest) {
        replaceConversations(read.snapshot.conversations);
        setSelectedID(read.snapshot.selectedID);
        m_restOfHistory = std::move(read.rest);
        return;
    }
    takeWholeHistory(read);
}

void AppStore::takeWholeHistory(const HistoryRead& read) {
    // The start writes the file unless its bytes are exactly what a save
    // would write (with the mode every save leaves); the draft memory of the
    // first selection decides the rest.
    m_fileIsCurrent = read.sameBytes && read.ownerOnly;
    replaceConversations(read.snapshot.conversations);
    // The cached pieces point into these.
    m_encodedBacking = read.encodedBacking;
    for (qsizetype i = 0; i < m_conversations.size(); ++i) {
        const QUuid& id = m_conversations[i].id;
        // A repeated id (possible in an old file) keeps its first encoding.
        if (!m_conversations[i].isDemo && !m_encoded.contains(id))
            m_encoded.insert(id, EncodedEntry{m_revisions.value(id), m_conversations[i].savedDraft, read.encoded[i]});
    }
    setSelectedID(read.snapshot.selectedID);
}

void AppStore::selectAtStart() {
    if (m_conversations.isEmpty()) {
        newConversation();
        return;
    }
    QUuid id = m_conversations.first().id;
    if (m_selectedID && indexOf(*m_selectedID) >= 0) id = *m_selectedID;
    m_fileIsCurrent = m_fileIsCurrent && m_selectedID == id;
    // Cleared first, so no draft is remembered for the file's selection.
    setSelectedID(std::nullopt);
    select(id);
}

// The file is read twice at a start in two steps; what was shown first
// holds only if the second read found the same.
bool AppStore::firstScreenHolds(const ConversationSnapshot& whole) const {
    if (whole.conversations.size() != m_conversations.size() || whole.selectedID != m_fileSelection) return false;
    const qsizetype shown = m_selectedID ? indexOf(*m_selectedID) : -1;
    for (qsizetype i = 0; i < whole.conversations.size(); ++i) {
        const Conversation& first = m_conversations[i];
        const Conversation& read = whole.conversations[i];
        const bool same = i == shown
                              ? first == read
                              : first.id == read.id && first.profile == read.profile && first.updatedAt == read.updatedAt &&
                                    first.isDemo == read.isDemo && first.savedDraft == read.savedDraft;
        if (!same) return false;
    }
    return true;
}

void AppStore::showFirstScreen() {
    QUuid id = m_conversations.first().id;
    if (m_selectedID && indexOf(*m_selectedID) >= 0) id = *m_selectedID;
    m_fileSelection = m_selectedID;
    setSelectedID(id);
    // What select() shows of it; its draft memory's step (and the write of a
    // file that does not hold it yet) comes with the rest.
    ChatMessage asUser;
    asUser.role = MessageRole::User;
    asUser.text = m_conversations[indexOf(id)].savedDraft.value_or(QString());
    m_draft = asUser.visibleText();
    m_startDraft = m_draft;
    m_drafts[id] = m_draft;
}

void AppStore::readRestOfHistory() {
    if (!m_restOfHistory || m_historyRest) return;
    m_historyRest = QtConcurrent::run(m_restOfHistory);
    connect(&m_historyRestWatcher, &QFutureWatcherBase::finished, this, &AppStore::completeHistory);
    m_historyRestWatcher.setFuture(*m_historyRest);
}

void AppStore::completeHistory() {
    if (!m_restOfHistory) return;
    finishWrite();  // a write in flight may point into the backing replaced here
    // Cleared first: what follows edits through the gates that call this.
    const std::function<HistoryRead()> rest = std::exchange(m_restOfHistory, nullptr);
    // Taken, not copied: the future would keep a second copy of every record.
    HistoryRead read = m_historyRest ? m_historyRest->takeResult() : rest();
    if (m_historyRest) {
        m_historyRestWatcher.disconnect(this);
        m_historyRest.reset();
    }
    if (read.unreadable) {
        // As a start that could not read it: the file is kept, and one new
        // relationship stands in for what was shown.
        m_storageHealthy = false;
        setError(unreadableAtStart);
        setSaveFailure(unreadableAtStart);
        m_drafts.clear();
        setSelectedID(std::nullopt);
        replaceConversations({});
        newConversation();
        return;
    }
    removeStaleTemporaries();
    if (!firstScreenHolds(read.snapshot)) {
        // Written in place between the two reads (by another program: a
        // save replaces the file): taken as a start that read it whole.
        m_drafts.clear();
        setSelectedID(std::nullopt);
        takeWholeHistory(read);
        selectAtStart();
        m_fileIsCurrent = false;
        return;
    }
    QList<Conversation>& whole = read.snapshot.conversations;
    // Filled in place, the shown one left as it is (it was read whole), so
    // what the views hold of the list stays valid and nothing redraws.
    const qsizetype shown = indexOf(*m_selectedID);
    for (qsizetype i = 0; i < m_conversations.size() && i < whole.size(); ++i)
        if (i != shown) m_conversations[i] = std::move(whole[i]);
    whole.clear();
    m_encodedBacking = read.encodedBacking;
    for (qsizetype i = 0; i < m_conversations.size(); ++i) {
        const QUuid& id = m_conversations[i].id;
        if (!m_conversations[i].isDemo && !m_encoded.contains(id))
            m_encoded.insert(id, EncodedEntry{m_revisions.value(id), m_conversations[i].savedDraft, read.encoded[i]});
    }
    // The start's draft step, as select() runs it: the file is written now
    // unless it holds exactly this already.
    m_fileIsCurrent = read.sameBytes && read.ownerOnly && m_fileSelection == m_selectedID;
    if (Conversation* c = shown >= 0 ? &m_conversations[shown] : nullptr) {
        const bool stored = m_fileIsCurrent && c->savedDraft == m_startDraft;
        c->savedDraft = m_startDraft;
        touched(c->id, Part::Draft);
        if (!stored) save();
    }
    m_fileIsCurrent = false;
}

// Saves killed midway leave full copies of the history beside it, where a
// relationship deleted since would live on. They go at start, unless the
// history itself is unreadable: then nothing in the folder is touched.
void AppStore::removeStaleTemporaries() {
    if (m_folderRefusal || !m_storageHealthy) return;
    try {
        storage::removeStaleTemporaries(m_folder, QFileInfo(historyFilePath()).fileName());
    } catch (const std::exception&) {
        // A folder we cannot list has none we could remove; saves report it.
    }
}

// ---- the history file ----

QList<storage::WritePart> AppStore::encodeSnapshot(const QList<Conversation>& list, const std::optional<QUuid>& selected,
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
        const qint64 gap = commaPending ? comma.size() : 0;
        if (joins(part, gap)) {
            out.last().range.length += gap + part.size();
        } else {
            if (commaPending) out.append(comma);
            out.append(part);
        }
        commaPending = false;
        size += part.size();
    };
    const auto addComma = [&] {
        commaPending = true;
        size += comma.size();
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
    add(snapshotOpening);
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
void AppStore::keepWrittenFile(const std::shared_ptr<const storage::KeptFile>& file) {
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

bool AppStore::writeSnapshot(const QList<Conversation>& list, const std::optional<QUuid>& selected, bool cacheable) {
    finishWrite();  // in the order made
    completeHistory();
    if (!m_storageHealthy) {
        setError(refusedWhileUnhealthy);
        setSaveFailure(refusedWhileUnhealthy);
        return false;
    }
    std::exception_ptr failure;
    std::shared_ptr<const storage::KeptFile> written;
    try {
        if (m_folderRefusal) throw FileError(*m_folderRefusal, m_folder);
        storage::makePrivateFolder(m_folder);
        const QList<storage::WritePart> parts = encodeSnapshot(list, selected, cacheable);
        storage::makeRoom(m_folder, storage::sizeOf(parts));
        written = m_services.writer->writeRangesAtomically(historyFilePath(), parts, 0600);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // A failed write leaves the pieces as they were: ranges of the file
    // still held, or bytes.
    keepWrittenFile(written);
    if (!failure) ++m_historyWrites;
    reportSaveOutcome(failure);
    return !failure;
}

void AppStore::reportSaveOutcome(const std::exception_ptr& failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            const QString text = saveFailedPrefix + describe(e);
            setError(text);
            setSaveFailure(text);
        }
        return;
    }
    if (m_error == m_saveFailure) setError(std::nullopt);
    setSaveFailure(std::nullopt);
}

// ---- drafts ----

void AppStore::setDraft(const QString& text) {
    m_draft = text;
    Q_EMIT draftChanged();
    runDraftMemory();
}

void AppStore::runDraftMemory() {
    cancelPreparation();  // typing makes a prepared request stale
    if (!m_selectedID) return;
    const QUuid id = *m_selectedID;
    m_drafts[id] = m_draft;
    if (Conversation* c = find(id)) {
        // An absent draft is written as an empty one: that changes the bytes.
        const bool stored = m_fileIsCurrent && c->savedDraft == m_draft;
        c->savedDraft = m_draft;
        touched(id, Part::Draft);
        if (stored) return;
        if (m_userEditScopes > 0)
            startDraftSave();
        else
            save();
    }
}

// Encoded here; written, synced and renamed on the write thread while the
// user's edit goes on, until the scope's end waits for it.
void AppStore::startDraftSave() {
    finishWrite();
    if (!m_storageHealthy || m_folderRefusal) {
        save();  // refused at once, as every save is
        return;
    }
    QList<storage::WritePart> parts;
    try {
        parts = encodeSnapshot(m_conversations, m_selectedID, true);
    } catch (const std::exception&) {
        m_writtenAt.reset();
        reportSaveOutcome(std::current_exception());
        return;
    }
    m_threadWritten = std::make_shared<std::shared_ptr<const storage::KeptFile>>();
    m_writeThread.start([writer = m_services.writer, folder = m_folder, path = historyFilePath(), parts = std::move(parts),
                         written = m_threadWritten] {
        storage::makePrivateFolder(folder);
        storage::makeRoom(folder, storage::sizeOf(parts));
        *written = writer->writeRangesAtomically(path, parts, 0600);
    });
}

void AppStore::finishWrite() {
    if (!m_writeThread.inFlight()) return;
    m_services.writer->writeAwaited();
    const std::exception_ptr failure = m_writeThread.wait();
    keepWrittenFile(failure ? nullptr : *std::exchange(m_threadWritten, nullptr));
    if (!failure) ++m_historyWrites;
    reportSaveOutcome(failure);
}

// A turn of the event loop could paint the edit or run another edit before
// its save is on disk: the save ends first. A UserEditScope spans one
// delivery of input, in which no loop should turn.
void AppStore::finishWriteBeforeTheLoop() {
    if (!m_writeThread.inFlight()) return;
    finishWrite();
    Q_ASSERT_X(false, "AppStore::UserEditScope", "an event loop turned while a user's edit was being written");
}

AppStore::UserEditScope::UserEditScope(AppStore& store) : m_store(store) { ++m_store.m_userEditScopes; }

AppStore::UserEditScope::~UserEditScope() {
    --m_store.m_userEditScopes;
    m_store.finishWrite();
}

bool AppStore::flushSavedDraft() {
    if (Conversation* c = currentEntry()) {
        c->savedDraft = m_draft;
        touched(c->id, Part::Draft);
    }
    return save();
}
