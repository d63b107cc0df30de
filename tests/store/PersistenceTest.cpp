/*
 * Starts the store over prepared files in a test folder and checks what a start or an edit leaves
 * on disk, in memory and in the error texts. A test plants a history, settings or an odd path
 * first, then builds a store, edits it and reads the file back. The expected bytes are mostly a
 * whole encoding of the store's own relationships, so a save pieced together from kept parts must
 * match a plain one. The shared writer counts writes and can be told to fail, which lets a test
 * tell a needless save from a missing one. The later tests cover the isolated folder of the check
 * modes and foreign items in the storage folder, such as links, a FIFO and leftover temporaries.
 */
#include "support/store/StoreTest.h"

#include "store/StorageFiles.h"
#include "support/ArchiveFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThreadPool>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <future>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Shown when saving is refused because the history could not be read. Tests compare error() and
// saveFailure() with this whole text, so a change of wording in the store must be made here too.
const QString refusal = u"历史文件无法读取，已停止覆盖。请在“隐私与资料”导出完整备份，修复存储目录后重新打开软件。"_s;
// The cause follows this prefix directly: a full disk gives the prefix plus describeErrno(ENOSPC).
const QString saveFailedPrefix =
    u"本机保存失败，最新内容仍在当前窗口，请勿强退。修复存储后重试，或在“隐私与资料”导出完整备份。"_s;

// Leaves savedDraft unset, which differs from an empty draft. An unset draft on the selected
// relationship makes the next start write the file, because selecting stores the empty draft; a
// draft already set to "" does not.
Conversation stored(const QString& alias, QList<ChatMessage> messages = {}) {
    Conversation c;
    c.profile.alias = alias;
    c.messages = std::move(messages);
    return c;
}

// Encodes the list exactly as given: demos stay in and nothing private is stripped. Tests use that
// to plant content a save would drop. To get the bytes a save writes, pass storage copies without
// demos, as the expected lists below do.
QByteArray snapshotBytes(const QList<Conversation>& list, std::optional<QUuid> selected) {
    ConversationSnapshot s;
    s.conversations = list;
    s.selectedID = selected;
    return s.encode();
}

}  // namespace

TEST_F(StoreTest, FirstStartCreatesOneSelectedConsultationInPrivateFiles) {
    auto store = makeStore();
    ASSERT_EQ(store->conversations().size(), 1);
    const Conversation& c = store->conversations().first();
    EXPECT_EQ(c.profile.alias, u"新关系");
    EXPECT_EQ(store->selectedID(), c.id);
    EXPECT_EQ(store->draft(), u"");

    // Read back from disk, so the checks below show that the start itself wrote the file, before
    // any edit.
    const ConversationSnapshot file = history();
    ASSERT_EQ(file.conversations.size(), 1);
    EXPECT_EQ(file.selectedID, c.id);
    EXPECT_EQ(file.conversations.first().savedDraft, u""_s);
    EXPECT_EQ(modeOf(historyPath()), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(store->preferences().value(u"saveHistory"_s).toBool(), true);
    // No temporary file is left beside the history file.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{u"conversations.json"_s});
}

TEST_F(StoreTest, SaveHistoryIsTrueAfterEveryStartAndALaterStartLeavesTheSettingsFileAlone) {
    const QString path = home.path() + u"/settings.conf"_s;
    {
        // The inner scope matters: the QSettings destructor writes the value out, so false is on
        // disk before the store starts.
        QSettings earlier(path, QSettings::IniFormat);
        earlier.setValue(u"saveHistory"_s, false);
    }
    // Starting and ending a store once turns the stored false into true. The second start below
    // then finds nothing to change.
    makeStore().reset();
    EXPECT_EQ(settings()->value(u"saveHistory"_s).toBool(), true);

    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    makeStore().reset();  // its settings are synced as it goes
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    // QSettings by default replaces its file through a temporary one and a rename, which gives the
    // path a new inode. An unchanged inode therefore shows that the second start had nothing to
    // sync. Setting saveHistory again without need could break this.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the settings file was written again";
    EXPECT_EQ(settings()->value(u"saveHistory"_s).toBool(), true);
}

TEST_F(StoreTest, LegacyListAndStaleSelectionLoadAndAreRewrittenAsSnapshot) {
    // Neither case offers a usable selection: the bare list carries none and the random UUID
    // matches neither a nor b. Both must end with a selected, the first in the list.
    Conversation a = stored(u"甲"_s), b = stored(u"乙"_s);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"bare list", QJsonDocument(QJsonArray{json::toJson(a), json::toJson(b)}).toJson()},
        {"selection names nobody", snapshotBytes({a, b}, QUuid::createUuid())},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeHistory(k.bytes);
        auto store = makeStore();
        ASSERT_EQ(store->conversations().size(), 2);
        EXPECT_EQ(store->selectedID(), a.id);
        // Reads the raw JSON rather than going through history(), since a loader that accepts the
        // old bare list would hide a file that had not been rewritten as an object with a version.
        const QJsonDocument doc = QJsonDocument::fromJson(historyBytes());
        ASSERT_TRUE(doc.isObject());
        EXPECT_EQ(doc.object().value(u"version"_s).toInt(), 1);
        EXPECT_EQ(history().selectedID, a.id);
    }
}

TEST_F(StoreTest, AnswerStillGeneratingLoadsInterruptedAndIsStoredSo) {
    Conversation c = stored(
        u"甲"_s, {message(MessageRole::User, u"问"_s), message(MessageRole::Assistant, u"半句"_s, GenerationState::Generating),
                  message(MessageRole::Assistant, u"坏"_s, GenerationState::Failed)});
    writeHistory(snapshotBytes({c}, c.id));
    auto store = makeStore();
    const auto& messages = store->conversations().first().messages;
    EXPECT_EQ(messages[1].generationState, GenerationState::Interrupted);
    EXPECT_EQ(messages[2].generationState, GenerationState::Failed);
    // The file is checked as well as the memory: the change to Interrupted must be on disk after
    // the start alone, without an edit to trigger the save. The Failed answer shows that other
    // states are left as they are.
    EXPECT_EQ(history().conversations.first().messages[1].generationState, GenerationState::Interrupted);
}

// A start writes the history only when a save would change it; a file that
// already holds the stored form keeps its bytes, and later saves still write
// exactly the whole encoding.
TEST_F(StoreTest, StartWritesTheHistoryOnlyWhenASaveWouldChangeIt) {
    // Gives each case its own conversation with the question at index 0 and the answer at index 1,
    // which is how the edits below address them.
    const auto make = [](const std::function<void(Conversation&)>& edit) {
        Conversation c = stored(u"甲"_s, {message(MessageRole::User, u"问"_s), message(MessageRole::Assistant, u"答"_s)});
        edit(c);
        return c;
    };
    Conversation other = stored(u"乙"_s);
    struct Case {
        const char* name;
        Conversation first;
        // When false, the snapshot is encoded without a selection. The store then picks one, which
        // changes the encoding, so a write is due.
        bool selectionStored;
        bool writes;
        mode_t mode = 0600;
    } cases[] = {
        // The selection stores the empty draft: "savedDraft" is written.
        {"stored form, no draft", make([](Conversation&) {}), true, true},
        {"stored form with a draft", make([](Conversation& c) { c.savedDraft = u"未发的话"_s; }), true, false},
        {"empty draft written out", make([](Conversation& c) { c.savedDraft = u""_s; }), true, false},
        {"no selection stored", make([](Conversation&) {}), false, true},
        {"a demo in the file", make([](Conversation& c) { c.isDemo = true; }), true, true},
        {"evidence on a message", make([](Conversation& c) {
             c.messages[0].privateEvidence = PrivateEvidence{u"证据原文"_s, 1, 1, {}};
         }),
         true, true},
        {"an excerpt in a message",
         make([](Conversation& c) { c.messages[0].text = u"问【本机聊天资料节选：秘密【节选结束】"_s; }), true, true},
        {"a block in an answer",
         make([](Conversation& c) { c.messages[1].text = u"答\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s; }), true, true},
        {"an excerpt in the draft", make([](Conversation& c) { c.savedDraft = u"前【本机聊天资料节选：秘密【节选结束】"_s; }),
         true, true},
        // Copied in from elsewhere, say: the start's write makes it private.
        {"a file others may read", make([](Conversation&) {}), true, true, 0644},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QList<Conversation> list{k.first, other};
        // With a demo in first place, a third relationship keeps two that can be stored, so the
        // list written still has more than one entry.
        if (k.first.isDemo) list.append(stored(u"丙"_s));
        const QByteArray bytes = snapshotBytes(list, k.selectionStored ? std::optional(list[0].id) : std::nullopt);
        writeHistory(bytes);
        // Sets the exact mode after writing, whatever mode the file was created with. At 0600 the
        // content alone decides whether a write is due; at 0644 the mode is a reason of its own.
        ASSERT_EQ(::chmod(QFile::encodeName(historyPath()).constData(), k.mode), 0);
        const int before = writer->writes;
        auto store = makeStore();
        // Counts exactly: a start that needs a write must do it once, not once for the load and
        // again for the selection.
        EXPECT_EQ(writer->writes - before, k.writes ? 1 : 0);
        EXPECT_EQ(modeOf(historyPath()), 0600);
        if (!k.writes) {
            EXPECT_EQ(historyBytes(), bytes);
        }
        // Holds for each case, with or without a planted secret. The three strings are the markers
        // put into the excerpt, the memory block and the evidence above, so finding one means that
        // private content outlived the start.
        const QString written = QString::fromUtf8(historyBytes());
        EXPECT_FALSE(written.contains(u"秘密"_s) || written.contains(u"tdr-memory"_s) || written.contains(u"证据原文"_s));

        // Edits before and after the encodings made at start come back.
        store->profileBinding(ProfileField::Goal).set(u"新的目标"_s);
        // Lets work in the global thread pool finish, then delivers the events it posted here. The
        // goal was set before this point and the draft comes after it, so both sides of any
        // background encoding are exercised.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        store->select(store->conversations().last().id);  // never the demo
        store->setDraft(u"再写"_s);
        // The reference result: the store's relationships in list order, without demos, as storage
        // copies, encoded in one go. Any piece of an earlier encoding that a save reused wrongly
        // shows up as a difference from it.
        QList<Conversation> expected;
        for (const Conversation& c : store->conversations())
            if (!c.isDemo) expected.append(c.storageCopy());
        EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
    }
}

// Other spellings of the very same history, healthy and private, are
// rewritten at start, unknown keys going with them; only the bytes a save
// writes are left as they are.
TEST_F(StoreTest, StartLeavesOnlyTheBytesASaveWrites) {
    Conversation c = stored(u"甲"_s, {message(MessageRole::User, u"问"_s), message(MessageRole::Assistant, u"答"_s)});
    // A draft has to be set here. Without one the start would add the empty draft, and even the
    // canonical case would count a write.
    c.savedDraft = u"未发的话"_s;
    const QByteArray canonical = snapshotBytes({c}, c.id);
    const QJsonObject root = QJsonDocument::fromJson(canonical).object();
    // The stored form with one edit of its JSON tree.
    const auto edited = [&](const std::function<void(QJsonObject & top, QJsonObject & first, QJsonObject & message)>& edit) {
        // QJsonObject and QJsonArray are values, so each level taken out is a copy. After the edit
        // they are put back from the inside out: message into messages, messages into first, first
        // into list, list into top. Skip one step and the edit is lost.
        QJsonObject top = root;
        QJsonArray list = top[u"conversations"_s].toArray();
        QJsonObject first = list[0].toObject();
        QJsonArray messages = first[u"messages"_s].toArray();
        QJsonObject message = messages[0].toObject();
        edit(top, first, message);
        messages[0] = message;
        first[u"messages"_s] = messages;
        list[0] = first;
        top[u"conversations"_s] = list;
        return QJsonDocument(top).toJson(QJsonDocument::Compact);
    };
    // Replaces the text of the three ids throughout the file, so the stored selection, which
    // repeats c.id, changes spelling along with the conversation.
    QByteArray lowerIDs = canonical;
    for (const QUuid& id : {c.id, c.messages[0].id, c.messages[1].id})
        lowerIDs.replace(json::uuidText(id).toLatin1(), json::uuidText(id).toLower().toLatin1());
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"the stored form itself", canonical},
        {"an unknown key at the top", edited([](QJsonObject& top, QJsonObject&, QJsonObject&) { top[u"extra"_s] = 1; })},
        {"an unknown key in a consultation",
         edited([](QJsonObject&, QJsonObject& first, QJsonObject&) { first[u"colour"_s] = u"红"_s; })},
        {"an unknown key in a message",
         edited([](QJsonObject&, QJsonObject&, QJsonObject& message) { message[u"seen"_s] = true; })},
        {"a null optional in a consultation",
         edited([](QJsonObject&, QJsonObject& first, QJsonObject&) { first[u"pendingAttachment"_s] = QJsonValue::Null; })},
        {"a null optional in a message",
         edited([](QJsonObject&, QJsonObject&, QJsonObject& message) { message[u"generationState"_s] = QJsonValue::Null; })},
        {"pretty-printed", QJsonDocument(root).toJson(QJsonDocument::Indented)},
        {"lower-case UUIDs", lowerIDs},
        {"a byte-order mark before it", "\xEF\xBB\xBF" + canonical},
        {"a line end after it", canonical + '\n'},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An empty case would plant an empty file and test something else altogether.
        ASSERT_NE(k.bytes, QByteArray());
        writeHistory(k.bytes);
        const int before = writer->writes;
        auto store = makeStore();
        // The expectation comes from comparing the bytes, not from a flag in the table: only input
        // equal to the canonical bytes may go without a write. A new case needs no extra column.
        EXPECT_EQ(writer->writes - before, k.bytes == canonical ? 0 : 1);
        EXPECT_EQ(historyBytes(), canonical);
        EXPECT_EQ(store->draft(), u"未发的话"_s);
    }
}

// A draft that opens with U+FEFF is text like any other: the next start
// reads it back unchanged, and leaves the file as it is.
TEST_F(StoreTest, ADraftOpeningWithU_FEFFComesBackUnchanged) {
    const QString draft = QChar(0xFEFF) + u"你好"_s;
    {
        auto store = makeStore();
        store->setDraft(draft);
    }
    // Taken after the first store is gone, so these are its final bytes. Were the mark dropped on
    // reading, the draft would differ, and the start would have cause to write the file again.
    const QByteArray before = historyBytes();
    const int writes = writer->writes;
    auto store = makeStore();
    EXPECT_EQ(store->draft(), draft);
    EXPECT_EQ(writer->writes, writes);
    EXPECT_EQ(historyBytes(), before);
}

// A first start makes one relationship, and a new relationship is written
// once, as it is (selecting it wrote it already).
TEST_F(StoreTest, ANewRelationshipIsWrittenOnce) {
    int before = writer->writes;
    auto store = makeStore();
    EXPECT_EQ(writer->writes - before, 1);
    ASSERT_EQ(store->conversations().size(), 1);
    // Compares bytes as well as the count: one write is enough only if it already holds the
    // finished relationship and its selection.
    EXPECT_EQ(historyBytes(), snapshotBytes({store->conversations().first().storageCopy()}, store->selectedID()));

    before = writer->writes;
    store->newConversation();
    EXPECT_EQ(writer->writes - before, 1);
    ASSERT_EQ(store->conversations().size(), 2);
    QList<Conversation> expected;
    for (const Conversation& c : store->conversations()) expected.append(c.storageCopy());
    EXPECT_EQ(historyBytes(), snapshotBytes(expected, store->selectedID()));
}

TEST_F(StoreTest, UnreadableHistoryIsNeverOverwritten) {
    Conversation c = stored(u"甲"_s);
    // A history that is well formed except for its version, since insert replaces the value 1 with
    // 2. The other two cases are not JSON at all, and JSON whose conversations entry has the wrong
    // type. All three must be kept for a program or a person that can read them.
    QJsonObject newer = json::toJson(ConversationSnapshot{1, {c}, c.id});
    newer.insert(u"version"_s, 2);
    const QByteArray cases[] = {QJsonDocument(newer).toJson(), "not json {", R"({"conversations":"x","version":1})"};
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.constData());
        writeHistory(bytes);
        auto store = makeStore();
        EXPECT_FALSE(store->storageHealthy());
        // The start's first save is refused and its text replaces the start text.
        EXPECT_EQ(store->error(), refusal);
        EXPECT_EQ(store->saveFailure(), refusal);
        // The window still gets a relationship to work in, but in memory only: the draft below is
        // accepted, its flush reports false, and the unreadable file keeps its bytes.
        ASSERT_EQ(store->conversations().size(), 1);
        EXPECT_EQ(store->conversations().first().profile.alias, u"新关系");
        store->setDraft(u"打字"_s);
        EXPECT_FALSE(store->flushSavedDraft());
        EXPECT_EQ(historyBytes(), bytes);
    }
}

// The window's start reads the history on another thread while the
// application sets up; the store takes that reading for its own file only.
TEST_F(StoreTest, AHistoryReadAheadStandsForTheStoresOwnFileOnly) {
    // In the stored form, so that no start rewrites it.
    const auto bytesOf = [](Conversation c) {
        c.savedDraft = QString();
        return ConversationSnapshot{1, {c}, c.id}.encode();
    };
    // Wraps a reading in a future that is already fulfilled, so the store has nothing to wait for.
    // The shared state outlives the local promise, so the future stays usable after the lambda
    // returns.
    const auto ready = [](HistoryRead read) {
        std::promise<HistoryRead> promise;
        promise.set_value(std::move(read));
        return promise.get_future().share();
    };
    // Starts a store with the given reading and tells by the alias which data it used: 甲 for the
    // reading made ahead, 乙 for the file on disk now. value(0) gives a default conversation when
    // the list is empty, so that case fails the comparison instead of asserting.
    const auto aliasOf = [this, &ready](HistoryRead read) {
        AppStoreSetup setup = storeSetup();
        setup.history = ready(std::move(read));
        AppStore store(std::move(setup));
        return store.conversations().value(0).profile.alias;
    };
    writeHistory(bytesOf(stored(u"甲"_s)));
    const HistoryRead ahead = AppStore::readHistory(historyPath());
    ASSERT_FALSE(ahead.absent || ahead.unreadable);
    // Replaced since by another program's rename: the start reads what the
    // path names now.
    const QByteArray now = bytesOf(stored(u"乙"_s));
    // Writing beside the history and renaming over it gives the path a different file, not the old
    // one with new content. What was read ahead therefore no longer describes the file at the
    // path, though the path is the same.
    const QString beside = historyPath() + u".new"_s;
    QFile next(beside);
    ASSERT_TRUE(next.open(QIODevice::WriteOnly) && next.write(now) == now.size());
    next.close();
    ASSERT_EQ(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(historyPath()).constData()), 0);
    EXPECT_EQ(aliasOf(ahead), u"乙"_s);
    // A reading that names another path is passed over too, and the store's own file is read.
    HistoryRead elsewhere = ahead;
    elsewhere.path += u".other"_s;
    EXPECT_EQ(aliasOf(elsewhere), u"乙"_s);

    // Unreadable when read ahead: refused and kept as an unreadable file is.
    HistoryRead unreadable;
    unreadable.path = historyPath();
    unreadable.unreadable = true;
    // The identity is that of the file there now, which is in fact readable and holds 乙. The store
    // must still go by the reading it was handed: were it to read the file again, storageHealthy()
    // would be true and the checks below would fail.
    unreadable.identity = storage::identityAt(historyPath());
    AppStoreSetup setup = storeSetup();
    setup.history = ready(unreadable);
    {
        AppStore store(std::move(setup));
        EXPECT_FALSE(store.storageHealthy());
        EXPECT_EQ(store.error(), refusal);
        store.setDraft(u"打字"_s);
        EXPECT_FALSE(store.flushSavedDraft());
    }
    EXPECT_EQ(historyBytes(), now);

    // Only a start on the standard folder reads ahead.
    const std::shared_future<HistoryRead> standard = AppStore::readHistoryAhead({u"tandril"_s});
    ASSERT_TRUE(standard.valid());
    EXPECT_EQ(standard.get().path, AppStore::standardFolderPath() + u"/conversations.json"_s);
    // An invalid future means no reading was begun. These switches move the store to its own
    // folder, where a reading of the standard history would be of no use, so callers must test
    // valid() before get().
    for (const QString& isolating : {u"--ui-demo"_s, u"--self-check"_s, u"--persistence-check"_s})
        EXPECT_FALSE(AppStore::readHistoryAhead({u"tandril"_s, isolating}).valid()) << isolating.toStdString();
}

// The counts are read right after setDraft, with no waiting, so the write has to be over when the
// call returns. The second, equal text must not be skipped: both the save and draftChanged happen
// again.
TEST_F(StoreTest, EveryDraftAssignmentSavesOnceEvenTheSameText) {
    auto store = makeStore();
    QSignalSpy drafts(store.get(), &AppStore::draftChanged);
    const int before = writer->writes;
    store->setDraft(u"我"_s);
    EXPECT_EQ(writer->writes, before + 1);
    EXPECT_EQ(history().conversations.first().savedDraft, u"我"_s);
    store->setDraft(u"我"_s);
    EXPECT_EQ(writer->writes, before + 2);
    EXPECT_EQ(drafts.count(), 2);
}

TEST_F(StoreTest, DemoIsNeverStoredAndStoredSelectionFallsBack) {
    {
        auto store = makeStore({u"--ui-demo"_s});
        ASSERT_TRUE(store->current()->isDemo);
        // Only the demo exists: nothing is stored and no selection either.
        const ConversationSnapshot file = history();
        EXPECT_TRUE(file.conversations.isEmpty());
        EXPECT_FALSE(file.selectedID.has_value());
    }
    // Removes the empty history the demo run left, so the next start is a first start and creates
    // one real relationship to fall back on.
    QFile::remove(historyPath());
    auto store = makeStore();
    const QUuid real = store->selectedID().value();
    store->loadDemo();
    // The second call adds another demo rather than reusing the first, so two stand ahead of the
    // real relationship. The stored selection must pass over both of them.
    store->loadDemo();
    EXPECT_TRUE(store->conversations()[0].isDemo && store->conversations()[1].isDemo);
    const ConversationSnapshot file = history();
    ASSERT_EQ(file.conversations.size(), 1);
    EXPECT_EQ(file.selectedID, real);
}

TEST_F(StoreTest, GoodSaveClearsOnlyTheSaveFailure) {
    auto store = makeStore();
    writer->failing = true;
    store->setDraft(u"一"_s);
    const QString expected = saveFailedPrefix + describeErrno(ENOSPC);
    EXPECT_EQ(store->saveFailure(), expected);
    EXPECT_EQ(store->error(), expected);
    EXPECT_FALSE(store->flushSavedDraft());
    // A failed save leaves the previous file whole: it still holds the empty draft from the start,
    // while the new text lives in memory until a later save succeeds.
    EXPECT_EQ(history().conversations.first().savedDraft, u""_s);  // the old file stays

    writer->failing = false;
    EXPECT_TRUE(store->flushSavedDraft());
    EXPECT_FALSE(store->saveFailure());
    EXPECT_FALSE(store->error());
    EXPECT_EQ(history().conversations.first().savedDraft, u"一"_s);

    writer->failing = true;
    store->setDraft(u"二"_s);
    // Replaces the text in error() but not the one in saveFailure(), which are kept apart. The
    // good flush that follows may clear error() only while it still shows the save's own text;
    // here the other error has to stay.
    store->setError(u"别的错误"_s);
    writer->failing = false;
    EXPECT_TRUE(store->flushSavedDraft());
    EXPECT_FALSE(store->saveFailure());
    EXPECT_EQ(store->error(), u"别的错误"_s);
}

TEST_F(StoreTest, DraftsSurviveSwitchingAndRestart) {
    QUuid a, b;
    {
        auto store = makeStore();
        a = store->selectedID().value();
        store->setDraft(u"写给甲的"_s);
        store->newConversation();
        b = store->selectedID().value();
        EXPECT_EQ(store->draft(), u"");
        store->setDraft(u"写给乙的"_s);
        store->select(a);
        EXPECT_EQ(store->draft(), u"写给甲的");
        store->select(b);
        EXPECT_EQ(store->draft(), u"写给乙的");
        // The last selection before the store goes is the one the next start must restore, so a is
        // selected again here.
        store->select(a);
    }
    auto store = makeStore();
    EXPECT_EQ(store->selectedID(), a);
    EXPECT_EQ(store->draft(), u"写给甲的");
    store->select(b);
    EXPECT_EQ(store->draft(), u"写给乙的");
}

TEST_F(StoreTest, SavedDraftWithArchiveExcerptComesBackHidden) {
    Conversation c = stored(u"甲"_s);
    c.savedDraft = u"前文【本机聊天资料节选：秘密内容【节选结束】后文"_s;
    writeHistory(snapshotBytes({c}, c.id));
    auto store = makeStore();
    // The excerpt is replaced from its opening bracket through its end marker, while the text on
    // either side stays: 前文 and 后文 remain around the placeholder.
    EXPECT_EQ(store->draft(), u"前文[私密参考已隐藏]后文");
}

TEST_F(StoreTest, StoredConfigurationIsReadOnceAndBadValuesAreIgnored) {
    const ModelConfiguration saved{ModelProvider::Local, u"http://127.0.0.1:8080/v1"_s, u"m"_s};
    struct Case {
        const char* name;
        QVariant value;
        ModelConfiguration expected;
    } cases[] = {
        {"valid", QString::fromUtf8(json::compact(json::toJson(saved))), saved},
        {"not json", u"{oops"_s, AppStore::defaultConfiguration()},
        {"missing key", uR"({"provider":"x","model":"m"})"_s, AppStore::defaultConfiguration()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        settings()->setValue(u"modelConfiguration"_s, k.value);
        auto store = makeStore();
        EXPECT_EQ(store->configuration(), k.expected);
        // The stored value stays as it was even when it is ignored: a start does not overwrite a
        // bad configuration with the default one.
        EXPECT_EQ(settings()->value(u"modelConfiguration"_s), k.value);
    }
}

TEST_F(StoreTest, ExistingWideStorageFolderIsNarrowed) {
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    auto store = makeStore();
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(historyPath()), 0600);
}

TEST_F(StoreTest, FileAlwaysEqualsAFullEncodingAfterMixedEdits) {
    Conversation a = stored(u"甲"_s, {message(MessageRole::User, u"旧问题"_s)}), b = stored(u"乙"_s);
    writeHistory(snapshotBytes({a, b}, a.id));
    auto store = makeStore();
    store->setDraft(u"草稿一"_s);
    store->select(b.id);
    store->profileBinding(ProfileField::Goal).set(u"新的目标"_s);
    store->addMemory(u"喜欢爬山"_s);
    store->newConversation();
    store->setDraft(u"第三个"_s);
    store->select(a.id);
    store->editConversation(a.id, [](Conversation& c) { c.messages.append(message(MessageRole::Assistant, u"答"_s)); });
    store->setDraft(u"草稿二"_s);
    store->deleteCurrent();
    store->setDraft(u"最后"_s);

    // Built from the store after the last edit, so it takes in the effect of every step above: the
    // switch, the profile change, the added memory, the insertion and the deletion. A save that
    // reused a stale piece after one of them would differ here.
    QList<Conversation> expected;
    for (const Conversation& c : store->conversations())
        if (!c.isDemo) expected.append(c.storageCopy());
    EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
}

TEST_F(StoreTest, ManyConsultationsAndRepeatedIdsEncodeLikeTheWholeSnapshot) {
    QList<Conversation> list;
    for (int i = 0; i < 300; ++i) list.append(stored(u"关系"_s + QString::number(i), {message(MessageRole::User, u"问"_s)}));
    // The copy keeps the id of list[5] but has another alias and sits at the end. A save that
    // found its kept pieces by id alone would write one of the two in place of the other.
    Conversation twin = list[5];  // an old file may repeat an id
    twin.profile.alias = u"同号"_s;
    list.append(twin);
    writeHistory(snapshotBytes(list, list[0].id));
    auto store = makeStore();
    for (int i = 0; i < 3; ++i) {
        // Edits the relationships at 0, 100 and 200, so the repeated id is never touched and both
        // of its holders have to come through the saves unchanged.
        store->select(list[i * 100].id);
        store->setDraft(u"草稿"_s + QString::number(i));
    }
    QList<Conversation> expected;
    for (const Conversation& c : store->conversations()) expected.append(c.storageCopy());
    EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
    EXPECT_EQ(history().conversations.last().profile.alias, u"同号");
}

// A long history in another spelling than a save's, wherever it differs, is
// rewritten at start from its encoding; the pieces kept from that encoding stand for every
// relationship after later edits, wherever it sits in the list.
TEST_F(StoreTest, ALongHistoryInAnotherSpellingIsWrittenAsItsEncodingAfterEdits) {
    QList<Conversation> list;
    for (int i = 0; i < 41; ++i) {
        Conversation c =
            stored(u"关系"_s + QString::number(i), {message(MessageRole::User, u"问\n\"引号\""_s + QString::number(i))});
        // Each relationship gets a draft, so the empty draft added on selection is no reason to
        // write, and the spelling or the demos are what forces the rewrite at start.
        c.savedDraft = u"草稿"_s + QString::number(i);
        list.append(c);
    }
    QList<Conversation> withDemos = list;
    // Inserts from the back, so an insertion does not shift the positions still to come in the
    // original list. The demos end up at 0, 11, 22 and 33, which moves each real relationship by
    // between one and four places from its stored position.
    for (int at : {30, 20, 10, 0}) {
        Conversation demo = stored(u"示例"_s);
        demo.isDemo = true;
        withDemos.insert(at, demo);
    }
    const QByteArray canonical = snapshotBytes(list, list[0].id);
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"pretty-printed", QJsonDocument::fromJson(canonical).toJson(QJsonDocument::Indented)},
        {"demos among them", snapshotBytes(withDemos, list[0].id)},
        // The same bytes up to the last relationships (草 escaped): what was
        // matched before the difference is encoded again.
        {"spelled otherwise near the end", QByteArray(canonical).replace("草稿39", "\\u8349稿39")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeHistory(k.bytes);
        auto store = makeStore();
        ASSERT_EQ(historyBytes(), canonical);
        // Edits the last relationship, one in the middle, and two nearer the front. A kept piece
        // assigned to the wrong position would surface as a wrong neighbour in the file.
        for (int i : {40, 21, 10, 1}) {
            store->select(list[i].id);
            store->setDraft(u"新草稿"_s + QString::number(i));
        }
        QList<Conversation> expected;
        for (const Conversation& c : store->conversations())
            if (!c.isDemo) expected.append(c.storageCopy());
        ASSERT_EQ(expected.size(), list.size());
        // Checks one edit against a literal. The expected list comes from the store itself, so
        // without this an edit landing on the wrong relationship would go unnoticed in both.
        EXPECT_EQ(expected[21].savedDraft, u"新草稿21"_s);
        EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
    }
}

// Unchanged relationships are written from the file they were read from or
// last written to, as ranges of it. The file after each edit, after a failed
// save, a deletion, an insertion, a restored backup and a restart is a fresh
// encoding of the store.
TEST_F(StoreTest, EverySaveFromRangesOfTheLastFileIsAFreshEncoding) {
    QList<Conversation> list;
    for (int i = 0; i < 6; ++i) {
        Conversation c = stored(
            u"关系"_s + QString::number(i),
            {message(MessageRole::User, u"问\n\"引号\"\t"_s + QString::number(i)), message(MessageRole::Assistant, u"答😀"_s)});
        // Relationships 1, 3 and 5 carry a draft and the others have none, so pieces with and
        // without that key lie side by side. The selected one, 2, has none, which makes the start
        // write the file.
        if (i % 2) c.savedDraft = u"旧草稿"_s + QString::number(i);
        list.append(c);
    }
    writeHistory(snapshotBytes(list, list[2].id));
    auto store = makeStore();
    // Compares the file with a fresh encoding after each step, so a failure names the first step
    // that went wrong rather than the end of a long chain.
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        QList<Conversation> expected;
        for (const Conversation& c : store->conversations())
            if (!c.isDemo) expected.append(c.storageCopy());
        EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
    };
    store->setDraft(u"草稿"_s);
    check("a draft");
    store->select(list[0].id);
    store->profileBinding(ProfileField::Goal).set(u"新的目标"_s);
    check("another relationship");
    // Just one save fails. The text stays in the store, so the next good save, made from another
    // relationship, must still bring it to disk. Had the failed attempt marked that relationship
    // as written, the file would keep its older draft.
    writer->failing = true;
    store->setDraft(u"写不进去"_s);
    writer->failing = false;
    EXPECT_TRUE(store->saveFailure());
    store->select(list[5].id);
    store->setDraft(u"之后"_s);
    EXPECT_FALSE(store->saveFailure());
    check("after a failed save");
    store->select(list[3].id);
    store->deleteCurrent();
    check("one deleted");
    store->newConversation();
    store->setDraft(u"新的"_s);
    check("one inserted");
    store->select(list[1].id);
    store->editConversation(list[1].id, [](Conversation& c) { c.messages.append(message(MessageRole::User, u"又问"_s)); });
    ASSERT_TRUE(store->flushSavedDraft());
    check("a message added");
    // The backup is made from the original list, so it holds relationships 4 and 1 in reverse
    // order, without the message added just above. Pieces kept for the edited versions must not
    // stand in for them.
    store->stageRestoreBackup(snapshotBytes({list[4], list[1]}, list[4].id));
    ASSERT_TRUE(store->confirmRestoreBackup());
    check("a backup restored");
    store->setDraft(u"恢复之后"_s);
    check("a draft after the restore");
    // The old store goes before the new one is built. Assigning makeStore() directly would have
    // two stores on the same file for a moment, since the new one is constructed first.
    store.reset();
    store = makeStore();
    store->select(list[1].id);
    store->setDraft(u"重启之后"_s);
    check("after a restart");
}

// Another program may rewrite the history where it stands while Tandril
// runs. The next save then writes the store's relationships, encoded again,
// never the rewritten bytes of the file the unchanged ones were read from,
// and it does not fail for a file that became shorter.
TEST_F(StoreTest, AHistoryRewrittenInPlaceIsNotCopiedIntoTheNextSave) {
    struct Case {
        const char* name;
        bool shorten;
    } cases[] = {{"the same length", false}, {"cut short", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QList<Conversation> list;
        for (int i = 0; i < 4; ++i)
            list.append(
                stored(u"关系"_s + QString::number(i), {message(MessageRole::User, u"原来的问题"_s + QString::number(i))}));
        writeHistory(snapshotBytes(list, list[0].id));
        const QByteArray path = QFile::encodeName(historyPath());
        // An old time, so that the rewrite below is seen however soon it comes.
        const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), old, 0), 0);
        auto store = makeStore();
        ASSERT_TRUE(store->conversations().size() == 4);

        QByteArray bytes = historyBytes();
        // Both texts are 16 bytes in UTF-8, five characters of three bytes and one digit. The
        // rewritten file therefore keeps its length, and in the first case the size gives no hint
        // of the change.
        const QByteArray from = u"原来的问题2"_s.toUtf8(), to = u"别人的改动2"_s.toUtf8();
        ASSERT_EQ(from.size(), to.size());
        bytes.replace(from, to);
        // Opened without O_TRUNC and written from offset 0, so it stays the same file: a
        // descriptor the store still holds would read the new bytes. A rename, by contrast, would
        // leave the old content behind that descriptor.
        const int fd = ::open(path.constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0), bytes.size());
        if (k.shorten) {
            // Half the file is gone, so ranges remembered from beyond that point can no longer be
            // read. The save has to encode those relationships again instead of failing.
            ASSERT_EQ(::ftruncate(fd, bytes.size() / 2), 0);
        }
        ::close(fd);

        store->select(list[0].id);
        // The edit is in relationship 0, while the foreign change is in relationship 2. The store
        // sees 2 as unchanged, which makes it the one a save would copy from the file.
        store->setDraft(u"草稿"_s);
        EXPECT_FALSE(store->saveFailure());
        QList<Conversation> expected;
        for (const Conversation& c : store->conversations())
            if (!c.isDemo) expected.append(c.storageCopy());
        EXPECT_EQ(QString::fromUtf8(historyBytes()), QString::fromUtf8(snapshotBytes(expected, store->selectedID())));
        EXPECT_FALSE(historyBytes().contains(to));
        store.reset();
    }
}

// Once a save has replaced the history, the file it replaced is let go: the
// process holds no deleted history (a 100 MB one would live on, on disk),
// and what it holds of the current one is closed on exec.
TEST_F(StoreTest, ASaveLetsGoOfTheFileItReplaced) {
    const Conversation a = stored(u"甲"_s, {message(MessageRole::User, u"问"_s)}), b = stored(u"乙"_s);
    writeHistory(snapshotBytes({a, b}, a.id));
    // The links in /proc/self/fd show resolved paths, so the history path is resolved as well.
    // Otherwise a symbolic link in the home path would make nothing match.
    const QByteArray path = QFile::encodeName(QFileInfo(historyPath()).canonicalFilePath());
    // Lists what this process holds of the history, as the text after its path in each descriptor
    // link. The current file gives "", a replaced one " (deleted)", and one not closed on exec has
    // " inherited" added. A list holding one empty string is therefore the good result: one
    // descriptor, current, and closed on exec.
    const auto held = [&path] {
        storage::awaitClosing();  // the closing thread lets go of it
        QStringList found;
        for (const QString& fd : QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char link[4096];
            const ssize_t n = ::readlink(QFile::encodeName(u"/proc/self/fd/"_s + fd).constData(), link, sizeof link);
            // A failed readlink gives an empty target, which does not match the path. That covers
            // a descriptor that was closed between the listing and this call, such as the one used
            // for the listing itself.
            const QByteArray target(link, n > 0 ? n : 0);
            if (!target.startsWith(path)) continue;
            const int flags = ::fcntl(fd.toInt(), F_GETFD);
            found.append(QString::fromUtf8(target.mid(path.size())) + (flags & FD_CLOEXEC ? u""_s : u" inherited"_s));
        }
        return found;
    };
    auto store = makeStore();
    EXPECT_EQ(held(), QStringList{QString()}) << "the file as read";
    store->setDraft(u"一"_s);
    EXPECT_EQ(held(), QStringList{QString()}) << "after a save";
    store->select(b.id);
    store->setDraft(u"二"_s);
    EXPECT_EQ(held(), QStringList{QString()}) << "after another";
    store.reset();
    EXPECT_EQ(held(), QStringList());
}

// ---- isolated storage of the check modes ----

TEST_F(StoreTest, IsolatingSwitchesUseThePerProcessSuiteAndFolder) {
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // No storage folder and no settings are given, so the store has to choose both from its
    // arguments. Other tests set them, which would hide that choice.
    AppStoreSetup setup;
    setup.resources = resources();
    setup.arguments = {u"tandril"_s, u"--persistence-check"_s, u"x"_s};
    setup.services = services();
    {
        AppStore store(setup);
        EXPECT_EQ(store.folder(), home.path() + u"/tmp/Tandril-QA-" + pid);
        EXPECT_EQ(QFileInfo(store.preferences().fileName()).fileName(), u"com.vosko.tandril.qa." + pid + u".conf");
        EXPECT_EQ(modeOf(store.folder()), 0700);
        EXPECT_TRUE(QFile::exists(store.historyFilePath()));
        EXPECT_FALSE(store.current()->isDemo);
    }
    setup.arguments = {u"--ui-demo"_s, u"--preview-settings"_s};
    {
        AppStore store(setup);
        // The same folder as above: the name depends on the process id, not on which isolating
        // switch was used.
        EXPECT_EQ(store.folder(), home.path() + u"/tmp/Tandril-QA-" + pid);
        EXPECT_TRUE(store.current()->isDemo);
        EXPECT_EQ(store.configuration().provider, ModelProvider::Codex);
        EXPECT_TRUE(store.showSettings());
    }
    // Neither switch isolates, so the store uses the standard folder. --preview-settings has no
    // effect without isolation, so the configuration stays the default and the settings stay
    // closed, while --show-archive still sets the navigation.
    setup.arguments = {u"--preview-settings"_s, u"--show-archive"_s};
    AppStore store(setup);
    EXPECT_EQ(store.folder(), AppStore::standardFolderPath());
    EXPECT_EQ(store.configuration(), AppStore::defaultConfiguration());
    EXPECT_FALSE(store.showSettings());
    EXPECT_EQ(store.navigation(), u"archive");
}

TEST_F(StoreTest, IsolatedFolderRefusesForeignPathsAndRenewsItsOwn) {
    const QString path = AppStore::isolatedFolderPath();
    AppStoreSetup setup;
    setup.resources = resources();
    setup.defaults = settings();
    setup.arguments = {u"--self-check"_s};

    // A folder of ours left by a dead run: emptied, without following its link.
    const QString outside = home.path() + u"/outside";
    QDir().mkpath(outside);
    QFile(outside + u"/keep.txt").open(QIODevice::WriteOnly);
    QDir().mkpath(path + u"/old");
    QFile(path + u"/old/leftover").open(QIODevice::WriteOnly);
    // The leftover folder contains a link to a folder outside it. Emptying must remove the link
    // itself; going through it would delete keep.txt, which is checked below.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path + u"/link").constData()), 0);
    {
        setup.services = services();
        AppStore store(setup);
        EXPECT_TRUE(store.saveFailure() == std::nullopt);
        EXPECT_EQ(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                  QStringList{u"conversations.json"_s});
        EXPECT_TRUE(QFile::exists(outside + u"/keep.txt"));
    }

    // A symbolic link or a plain file at the path: nothing is written there.
    storage::removeTree(path);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
    {
        setup.services = services();
        AppStore store(setup);
        ASSERT_TRUE(store.saveFailure().has_value());
        EXPECT_TRUE(store.saveFailure()->startsWith(saveFailedPrefix));
        EXPECT_FALSE(QFile::exists(outside + u"/conversations.json"));
        EXPECT_TRUE(QFileInfo(path).isSymLink());
    }
    ::unlink(QFile::encodeName(path).constData());
    QFile(path).open(QIODevice::WriteOnly);
    {
        setup.services = services();
        AppStore store(setup);
        EXPECT_TRUE(store.saveFailure().has_value());
        // The plain file stays a file: the store reports a failed save instead of removing what
        // stands there to make its folder.
        EXPECT_TRUE(QFileInfo(path).isFile());
    }
    QFile::remove(path);
}

TEST_F(StoreTest, StorageSelfCheckNeedsOneEmptyPrivateConsultation) {
    AppStoreSetup setup;
    setup.resources = resources();
    setup.arguments = {u"--self-check"_s};
    auto make = [&] {
        setup.services = services();
        return std::make_unique<AppStore>(setup);
    };
    {
        auto store = make();
        // Stores a message so that the first check has something to object to. The flush makes
        // sure it is on disk before the file is verified.
        store->editConversation(*store->selectedID(),
                                [](Conversation& c) { c.messages.append(message(MessageRole::User, u"问"_s)); });
        store->flushSavedDraft();
        try {
            store->verifyStorageForSelfCheck();
            ADD_FAILURE() << "a stored message passed";
        } catch (const CoachError& e) {
            EXPECT_EQ(e.message(), u"删除后的存储自检失败");
        }
        // Leaves an empty consultation, so the content check passes and the wide mode set next is
        // the one thing left to object to.
        store->deleteCurrent();
        ::chmod(QFile::encodeName(store->historyFilePath()).constData(), 0644);
        try {
            store->verifyStorageForSelfCheck();
            ADD_FAILURE() << "wide permissions passed";
        } catch (const CoachError& e) {
            EXPECT_EQ(e.message(), u"本机文件权限自检失败");
        }
        // A failed check removes nothing. The storage is cleared only after a successful one, as
        // the checks on the second store show.
        EXPECT_TRUE(QFile::exists(store->historyFilePath()));
    }
    auto store = make();
    store->deleteCurrent();
    // Stores an empty draft, so the one consultation left is empty in its messages and its draft
    // alike. The verification then returns without throwing and removes the isolated folder and
    // settings.
    store->setDraft(QString());
    store->verifyStorageForSelfCheck();
    EXPECT_FALSE(QFileInfo::exists(store->folder()));
    EXPECT_FALSE(QFile::exists(AppStore::isolatedSettingsPath()));

    // Without a check switch it does nothing at all.
    setup.arguments = {u"--ui-demo"_s};
    auto demo = make();
    demo->verifyStorageForSelfCheck();
    EXPECT_TRUE(QFileInfo::exists(demo->folder()));
}

// ---- what may sit in the storage folder ----

// A FIFO at the history path must not hold start-up in open(). Should the
// read block after all, a watchdog opens the FIFO for writing, which lets
// the store go on, and the test fails instead of hanging.
TEST_F(StoreTest, FifoAtTheHistoryPathIsUnreadableAndDoesNotBlockStartUp) {
    QDir().mkpath(folder);
    ASSERT_EQ(::mkfifo(QFile::encodeName(historyPath()).constData(), 0600), 0);
    std::mutex lock;
    std::condition_variable started;
    // Both flags are shared with the watchdog. done is set under the lock so that the wakeup
    // cannot be missed; released is read only after join(), when the watchdog has ended.
    bool done = false, released = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (started.wait_for(held, std::chrono::seconds(20), [&] { return done; })) return;
        released = true;
        // O_NONBLOCK keeps the watchdog from hanging as well: opening a FIFO for writing fails at
        // once when nobody reads it. If the store is stuck in open(), a reader is waiting, so this
        // succeeds and lets the store go on.
        const int fd = ::open(QFile::encodeName(historyPath()).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    auto store = makeStore();
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    started.notify_all();
    watchdog.join();
    EXPECT_FALSE(released) << "start-up blocked on the FIFO";
    EXPECT_FALSE(store->storageHealthy());
    EXPECT_EQ(store->saveFailure(), refusal);
    struct stat st {};
    // lstat looks at the item itself. It must still be the FIFO: a save that renamed a new file
    // over the path would have replaced it.
    ASSERT_EQ(::lstat(QFile::encodeName(historyPath()).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// No history can exist below a file, so there is nothing unreadable to
// protect: the start shows no history error, and the first save says why
// it cannot write. Once the path is fixed, saving works.
TEST_F(StoreTest, StorageFolderThatIsAFileFailsAtTheFirstSaveNotAtStart) {
    QDir().mkpath(QFileInfo(folder).path());
    {
        QFile f(folder);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto store = makeStore();
    EXPECT_TRUE(store->storageHealthy());
    // The cause is the text for a path component that is not a folder. Storage still counts as
    // healthy, so later saves are attempted rather than refused, which is what lets the draft
    // below succeed once the file is gone.
    EXPECT_EQ(store->saveFailure(), saveFailedPrefix + u"路径中的某一项不是文件夹。"_s);
    EXPECT_EQ(store->error(), store->saveFailure());

    ASSERT_TRUE(QFile::remove(folder));
    store->setDraft(u"修好了"_s);
    EXPECT_FALSE(store->saveFailure().has_value());
    EXPECT_FALSE(store->error().has_value());
    EXPECT_EQ(history().conversations.first().savedDraft, u"修好了"_s);
}

// The isolated folder is refused when someone else's path stands there. What
// that path holds is not ours: the history in it is not read, the archive in
// it is neither counted nor built.
TEST_F(StoreTest, RefusedIsolatedFolderIsNeitherReadNorWritten) {
    const QString path = AppStore::isolatedFolderPath();
    const QString outside = home.path() + u"/outside";
    QDir().mkpath(outside);
    // A valid history, readable in every way, so loading it would succeed and show this alias. The
    // new relationship seen below proves that it was not read through the link.
    Conversation planted = stored(u"别人的"_s);
    {
        QFile f(outside + u"/conversations.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(snapshotBytes({planted}, planted.id));
    }
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
    ArchiveFixture fixture(home.path() + u"/export");
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"wxid_a"_s, 3, 1);

    AppStoreSetup setup;
    setup.resources = resources();
    setup.defaults = settings();
    setup.arguments = {u"--self-check"_s};
    setup.services = services();
    AppStore store(setup);
    ASSERT_EQ(store.conversations().size(), 1);
    EXPECT_EQ(store.conversations().first().profile.alias, u"新关系");
    EXPECT_TRUE(store.saveFailure().has_value());

    store.refreshArchiveStats();
    // The count is made in the background, so the test waits for the reading text to go away. The
    // result must be the unavailable text, not a count of zero, which would claim that the folder
    // had been read.
    ASSERT_TRUE(waitUntil([&] { return store.archiveStatsText() != u"正在读取本机资料数量…"; }, 10000));
    EXPECT_EQ(store.archiveStatsText(), u"资料状态暂时无法读取。原文件仍保留。");

    panels->openAnswers.push_back({fixture.root()});
    store.importArchiveFolder();
    // The refused save has already left an error, so waiting for just any error would end at once.
    // The import has answered when error() no longer equals the save's text.
    ASSERT_TRUE(waitUntil([&] { return store.error() != store.saveFailure(); }, 10000));
    EXPECT_EQ(store.error(), u"同名文件已存在。"_s);
    ASSERT_TRUE(waitUntil([&] { return store.archiveStatsText() == u"资料状态暂时无法读取。原文件仍保留。"; }, 10000));
    EXPECT_FALSE(QFileInfo::exists(outside + u"/ChatArchive"));
    EXPECT_THROW(store.verifyStorageForSelfCheck(), FileError);
    // Listed at the very end, with hidden and special entries, so it covers the start, the import
    // and the self-check together: none of them left anything behind in the foreign folder or
    // removed its history.
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{u"conversations.json"_s});
    EXPECT_TRUE(QFileInfo(path).isSymLink());
    ::unlink(QFile::encodeName(path).constData());
}

// Saves killed midway leave ".conversations.json.XXXXXX" beside the history.
// Only those go, and only regular files of ours; a link is never followed.
TEST_F(StoreTest, StaleTemporariesOfTheHistoryAreRemovedAtStart) {
    QDir().mkpath(folder + u"/Backups");
    const QString outside = home.path() + u"/outside.json";
    auto put = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write("{\"stale\":true}") > 0;
    };
    ASSERT_TRUE(put(outside));
    // The names to remove have the history's name with a leading dot, then a dot and exactly six
    // letters or digits. The kept names each miss that in one way: three or seven characters, a
    // hyphen, no leading dot, another file name, a trailing ~, or an X where the dot belongs.
    const QStringList removed = {u".conversations.json.AbC123"_s, u".conversations.json.000000"_s};
    QStringList kept = {u".conversations.json.abc"_s,   u".conversations.json.ABCDEFG"_s, u".conversations.json.ab-123"_s,
                        u"conversations.json.AbC123"_s, u".other.json.AbC123"_s,          u".conversations.json.AbC123~"_s,
                        u".conversations.jsonXAbC123"_s};
    for (const QString& name : removed + kept) ASSERT_TRUE(put(folder + u'/' + name)) << name.toStdString();
    ASSERT_TRUE(put(folder + u"/Backups/.before-restore-X.json.AbC123"));
    // This folder and the link below have names that fit the pattern, so their type alone must
    // save them.
    ASSERT_TRUE(QDir().mkdir(folder + u"/.conversations.json.Dir123"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(folder + u"/.conversations.json.Lnk123").constData()),
        0);
    kept << u".conversations.json.Dir123"_s << u".conversations.json.Lnk123"_s;
    // Giving a file to another owner needs root, so this case is tried only there and passes
    // silently otherwise.
    if (::geteuid() == 0) {
        // Someone else's file of our name pattern.
        ASSERT_TRUE(put(folder + u"/.conversations.json.Other1"));
        ASSERT_EQ(::chown(QFile::encodeName(folder + u"/.conversations.json.Other1").constData(), 65534, 65534), 0);
        kept << u".conversations.json.Other1"_s;
    }

    auto store = makeStore();
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : removed) EXPECT_FALSE(left.contains(name)) << name.toStdString();
    for (const QString& name : kept) EXPECT_TRUE(left.contains(name)) << name.toStdString();
    // The cleaning does not go into subfolders: a temporary left by a restore in Backups stays.
    EXPECT_TRUE(QFile::exists(folder + u"/Backups/.before-restore-X.json.AbC123"));
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The link's target keeps its content too, so the link was neither followed for removal nor
    // opened for writing.
    EXPECT_EQ(target.readAll(), QByteArray("{\"stale\":true}"));
}

// Beside a history that cannot be read, a temporary may hold the only
// readable copy: then nothing in the folder is touched.
TEST_F(StoreTest, StaleTemporariesStayBesideAnUnreadableHistory) {
    writeHistory("not json {");
    // The name fits the removal pattern, so at a start with a readable or absent history this file
    // would go. Its content is a complete snapshot, while the history beside it cannot be parsed.
    const QString temporary = folder + u"/.conversations.json.AbC123";
    {
        QFile f(temporary);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(snapshotBytes({stored(u"甲"_s)}, std::nullopt));
    }
    auto store = makeStore();
    EXPECT_FALSE(store->storageHealthy());
    EXPECT_TRUE(QFile::exists(temporary));
}
