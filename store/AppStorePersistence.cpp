// Start-up, the saves of the history file (HistoryFile.cpp holds the file)
// and the per-consultation draft memory.

#include "store/AppStore.h"

#include "archive/ChatArchive.h"
#include "base/CoachError.h"
#include "model/KnowledgeLibrary.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <system_error>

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

bool hasAny(const QStringList& arguments, const QStringList& switches) {
    for (const QString& s : switches)
        if (arguments.contains(s)) return true;
    return false;
}

QString pidText() { return QString::number(qint64(QCoreApplication::applicationPid())); }

AppStoreServices withDefaultWriter(AppStoreServices services) {
    if (!services.writer) services.writer = std::make_shared<storage::PosixFileWriter>();
    return services;
}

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

QString AppStore::historyFileIn(const QString& folder) { return HistoryFile::pathIn(folder); }

QString AppStore::historyFilePath() const { return historyFileIn(m_folder); }

// ---- start-up ----

AppStore::AppStore(AppStoreSetup setup, QObject* parent)
    : QObject(parent),
      m_configuration(defaultConfiguration()),
      m_modelStatusText(u"正在读取模型状态…"_s),
      m_archiveStatsText(u"正在读取本机资料数量…"_s),
      m_navigation(u"conversation"_s),
      m_arguments(std::move(setup.arguments)),
      m_services(withDefaultWriter(std::move(setup.services))),
      m_history(m_services.writer),
      m_preparationID(QUuid::createUuid()) {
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
    const std::optional<ModelConfiguration> stored = storedConfiguration(*m_preferences);
    if (stored) m_configuration = *stored;

    loadHistory(std::move(setup.history));
    // Only once the whole history is known to be readable.
    if (historyComplete()) removeStaleTemporaries();

    if (demo) {
        loadDemo();
    } else if (!historyComplete() && !m_conversations.isEmpty()) {
        showFirstScreen();
    } else {
        selectAtStart();
    }

    if (m_arguments.contains(u"--show-archive"_s)) setNavigation(u"archive"_s);
    if (demo && m_arguments.contains(u"--preview-settings"_s)) {
        setConfiguration(ModelConfiguration{ModelProvider::Codex, QString(), QString()});
        setShowSettings(true);
    }
    // The keychain is read only after the first frame; what is known without
    // it is in that frame already, so the line is not drawn twice.
    if (std::optional<QString> known = statusKnownAtStart(stored.has_value())) m_modelStatusText = *known;
}

AppStore::~AppStore() {
    m_lifetime.end();
    m_library.waitForFinished();
    if (m_analysisCancellation) m_analysisCancellation->cancel();
}

const KnowledgeLibrary& AppStore::library() const { return *m_library.result(); }

HistoryRead AppStore::readHistory(const QString& path) { return HistoryFile::read(path); }

HistoryRead AppStore::readFirstScreen(const QString& path) { return HistoryFile::readFirstScreen(path); }

std::shared_future<HistoryRead> AppStore::readHistoryAhead(const QStringList& arguments) {
    if (hasAny(arguments, isolatingSwitches)) return {};
    const QString path = historyFileIn(standardFolderPath());
    try {
        return std::async(std::launch::async, readFirstScreen, path).share();
    } catch (const std::system_error&) {
        return {};  // no thread to be had: the store reads it itself
    }
}

void AppStore::loadHistory(std::shared_future<HistoryRead> ahead) {
    if (m_folderRefusal) return;
    HistoryRead read = m_history.open(historyFilePath(), std::move(ahead));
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
        m_history.deferRest(std::move(read.rest));
        return;
    }
    takeWholeHistory(read);
}

void AppStore::takeWholeHistory(const HistoryRead& read) {
    // The start writes the file unless it holds exactly what that save would
    // write (HistoryFile::takeHoldsAsRead), which the draft memory of the first
    // selection asks.
    replaceConversations(read.snapshot.conversations);
    m_history.adopt(read, m_conversations);
    setSelectedID(read.snapshot.selectedID);
}

void AppStore::selectAtStart() {
    if (m_conversations.isEmpty()) {
        newConversation();
        return;
    }
    QUuid id = m_conversations.first().id;
    if (m_selectedID && indexOf(*m_selectedID) >= 0) id = *m_selectedID;
    // Cleared first, so no draft is remembered for the file's selection.
    setSelectedID(std::nullopt);
    select(id);
}

void AppStore::showFirstScreen() {
    QUuid id = m_conversations.first().id;
    if (m_selectedID && indexOf(*m_selectedID) >= 0) id = *m_selectedID;
    const std::optional<QUuid> fileSelection = m_selectedID;
    setSelectedID(id);
    // What select() shows of it; its draft memory's step (and the write of a
    // file that does not hold it yet) comes with the rest.
    m_draft = hidingArchiveExcerpts(m_conversations[indexOf(id)].savedDraft.value_or(QString()));
    m_history.showFirstScreen(fileSelection, m_draft);
    m_drafts[id] = m_draft;
}

void AppStore::readRestOfHistory() {
    m_history.readRestInBackground(this, [this] { completeHistory(); });
}

void AppStore::completeHistory() {
    if (!m_history.restPending()) return;
    finishWrite();  // a write in flight may point into the backing replaced here
    // Taken first: what follows edits through the gates that call this.
    HistoryRead read = *m_history.takeRest();
    if (read.unreadable) {
        // As a start that could not read it: the file is kept, and one new
        // relationship stands in for what was shown. What the user typed
        // into the composer over the first screen stays there, as its draft.
        const std::optional<QString> typed =
            m_draft != m_history.firstScreenDraft() ? std::optional<QString>(m_draft) : std::nullopt;
        m_storageHealthy = false;
        setError(unreadableAtStart);
        setSaveFailure(unreadableAtStart);
        m_drafts.clear();
        setSelectedID(std::nullopt);
        replaceConversations({});
        newConversation();
        if (typed) setDraft(*typed);
        return;
    }
    removeStaleTemporaries();
    if (!m_history.firstScreenHolds(read.snapshot, m_conversations, m_selectedID)) {
        // Written in place between the two reads (by another program: a
        // save replaces the file): taken as a start that read it whole.
        m_drafts.clear();
        setSelectedID(std::nullopt);
        takeWholeHistory(read);
        selectAtStart();
        return;
    }
    QList<Conversation>& whole = read.snapshot.conversations;
    // Filled in place, the shown one left as it is (it was read whole), so
    // what the views hold of the list stays valid and nothing redraws.
    const qsizetype shown = indexOf(*m_selectedID);
    for (qsizetype i = 0; i < m_conversations.size() && i < whole.size(); ++i)
        if (i != shown) m_conversations[i] = std::move(whole[i]);
    whole.clear();
    m_history.adopt(read, m_conversations);
    // The start's draft step, as select() runs it: the file is written now
    // unless it holds exactly this already.
    if (Conversation* c = shown >= 0 ? &m_conversations[shown] : nullptr) {
        const QString& draft = m_history.firstScreenDraft();
        const bool stored = m_history.takeHoldsAsRead(m_selectedID, c->savedDraft, draft);
        c->savedDraft = draft;
        touched(c->id, Part::Draft);
        if (!stored) save();
    }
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

bool AppStore::writeSnapshot(const QList<Conversation>& list, const std::optional<QUuid>& selected, bool cacheable) {
    finishWrite();  // in the order made
    completeHistory();
    if (!m_storageHealthy) {
        setError(refusedWhileUnhealthy);
        setSaveFailure(refusedWhileUnhealthy);
        return false;
    }
    const std::exception_ptr failure = m_folderRefusal ? std::make_exception_ptr(FileError(*m_folderRefusal, m_folder))
                                                       : m_history.write(m_folder, list, selected, cacheable);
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
    if (const QString aside = m_history.takeKeptAside(); !aside.isEmpty())
        setNotice(u"历史文件已被其他程序替换：替换进来的版本已另存为本机资料目录中的“"_s + QFileInfo(aside).fileName() +
                  u"”，当前窗口的内容已照常保存。"_s);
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
        const bool stored = m_history.takeHoldsAsRead(id, c->savedDraft, m_draft);
        c->savedDraft = m_draft;
        touched(id, Part::Draft);
        if (stored) return;
        if (m_editSaveScopes > 0)
            startScopedSave();
        else
            save();
    }
}

// Encoded here; written, synced and renamed on the write thread while the
// edit's delivery goes on, until the scope's end waits for it.
void AppStore::startScopedSave() {
    finishWrite();
    if (!m_storageHealthy || m_folderRefusal) {
        save();  // refused at once, as every save is
        return;
    }
    if (const std::exception_ptr failure = m_history.startWrite(m_folder, m_conversations, m_selectedID))
        reportSaveOutcome(failure);
}

void AppStore::finishWrite() {
    if (const std::optional<std::exception_ptr> outcome = m_history.finishWrite()) reportSaveOutcome(*outcome);
}

// A turn of the event loop could paint the edit or run another edit before
// its save is on disk: the save ends first. An EditSaveScope spans one
// delivery of an edit, in which no loop should turn.
void AppStore::finishWriteBeforeTheLoop() {
    if (!m_history.writing()) return;
    finishWrite();
    Q_ASSERT_X(false, "AppStore::EditSaveScope", "an event loop turned while an edit was being written");
}

AppStore::EditSaveScope::EditSaveScope(AppStore& store) : m_store(store) { ++m_store.m_editSaveScopes; }

AppStore::EditSaveScope::~EditSaveScope() {
    --m_store.m_editSaveScopes;
    m_store.finishWrite();
}

bool AppStore::flushSavedDraft() {
    if (Conversation* c = currentEntry()) {
        c->savedDraft = m_draft;
        touched(c->id, Part::Draft);
    }
    return save();
}
