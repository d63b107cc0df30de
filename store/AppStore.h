#pragma once

// The one observable store: every consultation, the selection and the
// composer draft, the model settings, the banner texts and the state of the
// analysis road. Views read its properties and call its methods on the main
// thread; every change to consultations is written to the history file at
// once through writeSnapshot: when the call that made an edit returns, the
// edit is on disk.
//
// Its implementation is split by concern: AppStorePersistence.cpp (start-up,
// saves and drafts; HistoryFile holds the file, its reads and its write
// thread), AppStoreList.cpp (the list's
// bookkeeping), AppStoreState.cpp (published setters), AppStoreSelection.cpp,
// AppStoreAnalysis.cpp (with the preparation), AppStoreModel.cpp,
// AppStoreImport.cpp, AppStoreExport.cpp, AppStoreBackup.cpp,
// AppStoreEditing.cpp, AppStoreSelfCheck.cpp (the check modes' storage check).

#include "base/Lifetime.h"
#include "records/Records.h"
#include "records/ReplyPresentation.h"
#include "store/HistoryFile.h"
#include "store/ModelServices.h"
#include "store/StorageFiles.h"
#include "store/StoreSeams.h"
#include "store/StoredForm.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <future>
#include <memory>
#include <optional>

class ChatArchive;
class KnowledgeLibrary;

// What the store talks to. Unset services count as absent: no key, not
// signed in, no runtime, panels that are always cancelled.
struct AppStoreServices {
    std::shared_ptr<HttpModelService> http;
    std::shared_ptr<CodexModelService> codex;
    std::shared_ptr<ScreenshotReader> screenshots;
    std::shared_ptr<FilePanels> panels;
    std::shared_ptr<Clipboard> clipboard;         // default: the system clipboard
    std::shared_ptr<storage::FileWriter> writer;  // default: the POSIX atomic writer
};

struct AppStoreSetup {
    QString resources;                     // the resource root
    std::optional<QString> storageFolder;  // replaces the chosen storage folder
    std::shared_ptr<QSettings> defaults;   // replaces the chosen settings store
    QStringList arguments;                 // the command line (switches are read from it)
    AppStoreServices services;
    // Read ahead; used when its path is the store's history file.
    std::shared_future<HistoryRead> history;
};

// A two-way text binding for one field of the current profile or reply style.
struct TextBinding {
    std::function<QString()> get;
    std::function<void(const QString&)> set;
};

enum class ProfileField { Alias, Stage, Goal, Background, SelfDescription, OtherDescription, SpeakerMapping };

class AppStore : public QObject {
    Q_OBJECT

public:
    // What changed inside one consultation, so that each view refreshes only
    // for its own part (a keystroke changes the draft alone).
    enum class Part : quint8 {
        Draft = 0x01,       // savedDraft
        Messages = 0x02,    // messages and updatedAt
        Profile = 0x04,     // profile fields and reply-style texts
        Memories = 0x08,    // confirmed and waiting memories
        Feedback = 0x10,    // reply feedback
        Attachment = 0x20,  // pendingAttachment
    };
    Q_DECLARE_FLAGS(Parts, Part)
    Q_FLAG(Parts)
    static constexpr Parts allParts = Parts::fromInt(0x3F);

private:
    Q_PROPERTY(QList<Conversation> conversations READ conversations WRITE setConversations NOTIFY conversationsChanged)
    Q_PROPERTY(std::optional<QUuid> selectedID READ selectedID NOTIFY selectedIDChanged)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(ModelConfiguration configuration READ configuration WRITE setConfiguration NOTIFY configurationChanged)
    Q_PROPERTY(std::optional<QString> saveFailure READ saveFailure NOTIFY saveFailureChanged)
    Q_PROPERTY(std::optional<QString> error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(std::optional<QString> notice READ notice WRITE setNotice NOTIFY noticeChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(std::optional<QDateTime> analysisStartedAt READ analysisStartedAt NOTIFY analysisStartedAtChanged)
    Q_PROPERTY(bool analysisIsRefinement READ analysisIsRefinement NOTIFY analysisIsRefinementChanged)
    Q_PROPERTY(bool isReading READ isReading NOTIFY isReadingChanged)
    Q_PROPERTY(bool showSettings READ showSettings WRITE setShowSettings NOTIFY showSettingsChanged)
    Q_PROPERTY(bool isPreparingAnalysis READ isPreparingAnalysis NOTIFY isPreparingAnalysisChanged)
    Q_PROPERTY(std::optional<QString> preparationNote READ preparationNote NOTIFY preparationNoteChanged)
    Q_PROPERTY(QString modelStatusText READ modelStatusText NOTIFY modelStatusTextChanged)
    Q_PROPERTY(QString archiveStatsText READ archiveStatsText NOTIFY archiveStatsTextChanged)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation WRITE setShowDeleteConfirmation NOTIFY
                   showDeleteConfirmationChanged)
    Q_PROPERTY(bool showRestoreConfirmation READ showRestoreConfirmation WRITE setShowRestoreConfirmation NOTIFY
                   showRestoreConfirmationChanged)
    Q_PROPERTY(QString restoreSummary READ restoreSummary NOTIFY restoreSummaryChanged)
    Q_PROPERTY(QString navigation READ navigation WRITE setNavigation NOTIFY navigationChanged)

public:
    // Runs synchronously and never fails; an unreadable history file shows in
    // error, saveFailure and storageHealthy.
    explicit AppStore(AppStoreSetup setup, QObject* parent = nullptr);
    ~AppStore() override;

    // Where isolated storage lives for this process (check modes).
    static QString isolatedFolderPath();
    static QString isolatedSettingsPath();
    static QString standardFolderPath();
    static QString standardSettingsPath();
    // Whether a store made for this command line keeps its files in isolated
    // storage of its own, away from the standard folder.
    static bool usesIsolatedStorage(const QStringList& arguments);
    // Reads and decodes the history file at `path`.
    static HistoryRead readHistory(const QString& path);
    // The same in two steps: what the first screen shows, with the rest to
    // decode (HistoryRead::rest).
    static HistoryRead readFirstScreen(const QString& path);
    // The history a store made for this command line reads, its first screen
    // read on another thread; invalid where the store keeps off the standard
    // folder.
    static std::shared_future<HistoryRead> readHistoryAhead(const QStringList& arguments);
    static ModelConfiguration defaultConfiguration();
    // The configuration saved under "modelConfiguration", if it decodes.
    static std::optional<ModelConfiguration> storedConfiguration(const QSettings& settings);

    // Whether the whole history is decoded. A store made from a first screen
    // shows it at once; any edit, selection or save before the rest is in
    // waits for it.
    bool historyComplete() const { return !m_history.restPending(); }
    // Decodes the rest of the history off the main thread, and completes the
    // store from it when it is in (the window calls it once it has painted).
    void readRestOfHistory();

    // ---- published state ----
    // Until historyComplete(), the relationships other than the selected one
    // hold what the sidebar draws: no messages, attachment or waiting memories.
    const QList<Conversation>& conversations() const { return m_conversations; }
    // Replaces the whole list in memory; written with the next save.
    void setConversations(const QList<Conversation>& list);
    // Edits one consultation in place, in memory only (emits conversationChanged
    // for every part).
    void editConversation(const QUuid& id, const std::function<void(Conversation&)>& edit);

    const std::optional<QUuid>& selectedID() const { return m_selectedID; }
    const QString& draft() const { return m_draft; }
    // Every assignment, the same text included, runs the draft memory step,
    // whose save is on disk when this returns (inside an EditSaveScope: when
    // the scope ends).
    void setDraft(const QString& text);

    // Opened around the whole delivery of one edit whose views go on after
    // the store has changed: a key in the composer (by the composer), a
    // streamed part of an answer (by the store). The edit's save is written
    // on the store's write thread while the delivery goes on (the views lay
    // the text out); the scope's end waits for it and reports it, so the
    // edit is on disk when the delivery returns. Any other save, and the
    // first turn of an event loop, waits for it first.
    class EditSaveScope {
    public:
        explicit EditSaveScope(AppStore& store);
        ~EditSaveScope();
        EditSaveScope(const EditSaveScope&) = delete;
        EditSaveScope& operator=(const EditSaveScope&) = delete;

    private:
        AppStore& m_store;
    };
    const ModelConfiguration& configuration() const { return m_configuration; }
    // In memory only: nothing reaches the settings or the keychain.
    void setConfiguration(const ModelConfiguration& configuration);
    const std::optional<QString>& saveFailure() const { return m_saveFailure; }
    const std::optional<QString>& error() const { return m_error; }
    void setError(const std::optional<QString>& text);
    const std::optional<QString>& notice() const { return m_notice; }
    void setNotice(const std::optional<QString>& text);
    bool isBusy() const { return m_isBusy; }
    const std::optional<QDateTime>& analysisStartedAt() const { return m_analysisStartedAt; }
    bool analysisIsRefinement() const { return m_analysisIsRefinement; }
    bool isReading() const { return m_isReading; }
    bool showSettings() const { return m_showSettings; }
    void setShowSettings(bool on);
    bool isPreparingAnalysis() const { return m_isPreparingAnalysis; }
    const std::optional<QString>& preparationNote() const { return m_preparationNote; }
    const QString& modelStatusText() const { return m_modelStatusText; }
    const QString& archiveStatsText() const { return m_archiveStatsText; }
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool on);
    bool showRestoreConfirmation() const { return m_showRestoreConfirmation; }
    void setShowRestoreConfirmation(bool on);
    const QString& restoreSummary() const { return m_restoreSummary; }
    const QString& navigation() const { return m_navigation; }
    void setNavigation(const QString& page);

    // ---- constants ----
    const QString& resources() const { return m_resources; }
    const QString& folder() const { return m_folder; }
    QString historyFilePath() const;
    // The history file in a storage folder.
    static QString historyFileIn(const QString& folder);
    QSettings& preferences() const { return *m_preferences; }
    // Read on a pool thread from the start; the first use waits for it.
    const KnowledgeLibrary& library() const;
    ChatArchive& archive() const { return *m_archive; }
    bool storageHealthy() const { return m_storageHealthy; }
    const std::optional<ConversationSnapshot>& pendingRestore() const { return m_pendingRestore; }

    // ---- history file, drafts ----
    bool flushSavedDraft();
    void cancelPreparation();
    // Check modes only: the isolated storage must hold what a deletion test
    // left; then it is removed. Throws CoachError or the failure met.
    void verifyStorageForSelfCheck();

    // ---- list and selection ----
    std::optional<Conversation> current() const;
    // The same without a copy: valid until the list next changes.
    const Conversation* currentConversation() const;
    void newConversation();
    void loadDemo();
    void select(const QUuid& id);
    void deleteCurrent();
    void copy(const QString& text);

    // ---- the analysis road ----
    bool canAnalyze() const;
    void requestAnalysis();
    void refineReply(const QString& candidate, const QString& instruction);
    QString analysisProgress(const QDateTime& now) const;
    // The running analysis task, if any; stopping it marks the answer "interrupted".
    bool hasAnalysisTask() const { return bool(m_analysisCancellation); }
    // How the store read the answer it completed last: the question it
    // answers and the reply's presentation (its visible text, before any
    // masking, and its candidates and commentary), so that a view showing
    // that answer need not read a long reply a second time.
    struct AnswerReading {
        QUuid messageID;
        QString question;
        ReplyPresentation presentation;
    };
    const std::optional<AnswerReading>& lastAnswerReading() const { return m_lastAnswerReading; }
    // For a view's coroutine that awaits the store: closed once the store is torn down.
    LifetimeGuard<AppStore> lifetimeGuard() { return m_lifetime.guard(this); }
    void cancelAnalysis();
    // Shortens the 45-second rewrite deadline (tests).
    void setRewriteDeadlineForTesting(int milliseconds) { m_rewriteDeadlineMs = milliseconds; }

    // ---- model settings ----
    void saveConfiguration(const ModelConfiguration& configuration, const QString& apiKey);
    QCoro::Task<void> refreshModelStatus();
    QString serverName() const;
    bool isLocalServer() const;

    // ---- private material ----
    void importScreenshots();
    void importText();
    void clearPrivateInput();

    // ---- chat archive ----
    QCoro::Task<void> refreshArchiveStats();
    void importArchiveFolder();

    // ---- export, backup ----
    void exportCurrent();
    QByteArray backupData();
    void exportBackup();
    void prepareRestoreBackup();
    void stageRestoreBackup(const QByteArray& bytes);
    void cancelRestoreBackup();
    bool confirmRestoreBackup();

    // ---- profile, reply style, feedback, memories ----
    TextBinding profileBinding(ProfileField field);
    TextBinding replyStyleBinding(ReplyStyle::Field field);
    void recordReplyFeedback(const QString& text, bool liked);
    void removeReplyFeedback(const QUuid& id);
    void addMemory(const QString& text);
    void updateMemory(const QUuid& id, const QString& text);
    void deleteMemory(const QUuid& id);
    void acceptMemory(const QUuid& id);
    void dismissMemory(const QUuid& id);

Q_SIGNALS:
    // The list itself changed: entries added, removed, reordered or replaced.
    void conversationsChanged();
    // One consultation's content changed in place; `parts` says where.
    void conversationChanged(const QUuid& id, AppStore::Parts parts);
    void selectedIDChanged();
    void draftChanged();
    void configurationChanged();
    void saveFailureChanged();
    void errorChanged();
    void noticeChanged();
    void isBusyChanged();
    void analysisStartedAtChanged();
    void analysisIsRefinementChanged();
    void isReadingChanged();
    void showSettingsChanged();
    void isPreparingAnalysisChanged();
    void preparationNoteChanged();
    void modelStatusTextChanged();
    void archiveStatsTextChanged();
    void showDeleteConfirmationChanged();
    void showRestoreConfirmationChanged();
    void restoreSummaryChanged();
    void navigationChanged();

private:
    struct PendingRequest {
        QUuid id;
        QString draft;
        RelationshipProfile profile;
        ModelConfiguration configuration;
        std::optional<PrivateEvidence> evidence;
    };
    struct Preparation {
        QString question;
        Conversation conversation;
        QUuid token;
        QString draft;
        ModelConfiguration configuration;
    };
    struct AnalysisJob {
        Conversation sent;
        ChatMessage placeholder;
        ModelConfiguration configuration;
        QUuid conversationID;
        ChatMessage sourceQuestion;
        std::optional<PrivateEvidence> evidence;
        std::optional<PrivateEvidence> sentAttachment;
        bool rewrite = false;
    };

    // persistence
    // `cacheable` is false for a list that is not the store's own (a restore):
    // its entries must neither use nor fill the encoder cache.
    bool writeSnapshot(const QList<Conversation>& list, const std::optional<QUuid>& selected, bool cacheable = true);
    bool save() { return writeSnapshot(m_conversations, m_selectedID); }
    void reportSaveOutcome(const std::exception_ptr& failure);
    void runDraftMemory();
    // The save of an edit inside an EditSaveScope: encoded here, written on
    // the write thread until the scope's end waits for it.
    void startScopedSave();
    // Waits for a save on the write thread and reports it.
    void finishWrite();
    void finishWriteBeforeTheLoop();
    void loadHistory(std::shared_future<HistoryRead> ahead);
    // The selection and its draft from a first screen; the draft memory's
    // step waits for the rest.
    void showFirstScreen();
    // The whole read of the history taken in, and the start's selection
    // over it (a new relationship when it holds none).
    void takeWholeHistory(const HistoryRead& read);
    void selectAtStart();
    // Blocks until the rest of the history is decoded and fills the store
    // from it; nothing once it is complete.
    void completeHistory();
    void removeStaleTemporaries();
    std::optional<QByteArray> unreadableHistoryBytes() const;
    qsizetype indexOf(const QUuid& id) const;
    Conversation* find(const QUuid& id);
    Conversation* currentEntry();
    // Marks one entry as changed for the encoder cache and the views.
    void touched(const QUuid& id, Parts parts);
    // The part of touched() that the next encoding must see first.
    void markChanged(const QUuid& id, Parts parts);
    // How an edit of a relationship's own material ends: the entry marked,
    // a prepared request dropped where the edited part feeds it, the
    // history saved; the save's outcome is returned.
    enum class Prepared { Kept, Stale };
    bool commitEdit(const QUuid& id, Parts parts, Prepared prepared);
    void replaceConversations(const QList<Conversation>& list);
    void insertConversation(qsizetype at, const Conversation& c);

    // setters of read-only published state
    void setSelectedID(const std::optional<QUuid>& id);
    void setSaveFailure(const std::optional<QString>& text);
    void setBusy(bool on);
    void setAnalysisStartedAt(const std::optional<QDateTime>& at);
    void setAnalysisIsRefinement(bool on);
    void setReading(bool on);
    void setPreparingAnalysis(bool on);
    void setPreparationNote(const std::optional<QString>& text);
    void setModelStatusText(const QString& text);
    void setArchiveStatsText(const QString& text);
    void setRestoreSummary(const QString& text);

    // analysis
    std::optional<ChatMessage> retryableUser(const Conversation& c) const;
    bool offerLocalAnswer(const QString& question);
    bool passEngineGate();
    void startPreparation();
    void runPreparation();
    void analyze();
    QCoro::Task<void> runAnalysis(AnalysisJob job, std::shared_ptr<Cancellation> cancellation);
    void handlePartial(const AnalysisJob& job, const QString& text);
    // How a partial text and the completed answer are marked, saved and
    // redrawn: the save is on disk when this returns.
    void saveWhileRedrawing(const QUuid& id, Parts parts);
    void complete(const AnalysisJob& job, const AnalysisResponse& response);
    void fail(const AnalysisJob& job, const std::exception& e, bool cancelled);
    void cleanUpAnalysis();

    // archive
    QCoro::Task<void> runArchiveImport(QString folder);

    // import
    void attachPrivateInput(const QString& text, qint64 count, const std::optional<QUuid>& target);
    QCoro::Task<void> readScreenshots(QList<QString> paths, std::optional<QUuid> target);
    // The coroutines, each started through m_lifetime.run with its guard
    // taken before the body runs.
    QCoro::Task<void> refreshArchiveStats(LifetimeGuard<AppStore> self);
    QCoro::Task<void> runArchiveImport(LifetimeGuard<AppStore> self, QString folder);
    QCoro::Task<void> readScreenshots(LifetimeGuard<AppStore> self, QList<QString> paths, std::optional<QUuid> target);
    QCoro::Task<void> runAnalysis(LifetimeGuard<AppStore> self, AnalysisJob job, std::shared_ptr<Cancellation> cancellation);
    QCoro::Task<void> refreshModelStatus(LifetimeGuard<AppStore> self);
    std::optional<QString> localServerStatus() const;
    std::optional<QString> statusKnownAtStart(bool configurationSaved) const;

    // backup
    void writeBackup(const QByteArray& bytes, const QString& path);

    // memories
    std::optional<QString> validMemoryText(const QString& text);

    // published
    QList<Conversation> m_conversations;
    std::optional<QUuid> m_selectedID;
    QString m_draft;
    ModelConfiguration m_configuration;
    std::optional<QString> m_saveFailure;
    std::optional<QString> m_error;
    std::optional<QString> m_notice;
    bool m_isBusy = false;
    std::optional<QDateTime> m_analysisStartedAt;
    bool m_analysisIsRefinement = false;
    std::optional<QString> m_refinementDraft;
    bool m_analysisTimedOut = false;
    std::optional<QUuid> m_activeAnalysisID;
    std::optional<AnswerReading> m_lastAnswerReading;
    bool m_isReading = false;
    bool m_showSettings = false;
    bool m_isPreparingAnalysis = false;
    std::optional<QString> m_preparationNote;
    QString m_modelStatusText;
    QString m_archiveStatsText;
    bool m_showDeleteConfirmation = false;
    bool m_showRestoreConfirmation = false;
    QString m_restoreSummary;
    std::optional<ConversationSnapshot> m_pendingRestore;
    QString m_navigation;

    // constants
    QFuture<std::shared_ptr<const KnowledgeLibrary>> m_library;  // its result lives as long as the future
    std::unique_ptr<ChatArchive> m_archive;
    QString m_resources;
    std::shared_ptr<QSettings> m_preferences;
    QString m_folder;
    QStringList m_arguments;
    AppStoreServices m_services;

    bool m_storageHealthy = true;
    // Set when the isolated folder could not be made safely; every save fails with it.
    std::optional<int> m_folderRefusal;
    HistoryFile m_history;
    // Open EditSaveScopes: a save made inside one goes to the write thread.
    int m_editSaveScopes = 0;

    std::shared_ptr<Cancellation> m_analysisCancellation;
    QHash<QUuid, QString> m_drafts;

    QTimer m_preparationTimer;
    std::optional<Preparation> m_preparation;
    QUuid m_preparationID;
    std::optional<PendingRequest> m_pending;

    QTimer m_watchdog;
    int m_rewriteDeadlineMs = 45000;

    // Model-status refreshes, numbered as they start, and the newest one
    // whose knowledge the status line shows.
    quint64 m_statusRequests = 0;
    quint64 m_statusShownAsOf = 0;
    // Ended first in the destructor: coroutines that resume while the store
    // is being torn down see it gone.
    Lifetime m_lifetime;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(AppStore::Parts)

// The Markdown export of one consultation at the given moment.
QString markdown(const Conversation& conversation, const QDateTime& at = QDateTime::currentDateTimeUtc());
