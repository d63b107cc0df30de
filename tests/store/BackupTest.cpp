/*
 * Takes a store through exporting, staging, confirming and cancelling backups, and checks its
 * records in memory and on disk. A restore has two steps: staging decodes the bytes into
 * pendingRestore and leaves the conversations alone, then confirming writes a before-restore copy
 * into Backups and replaces the history. Tests reach staging either through a queued panel answer
 * and a file, where failures land in the store's error, or directly with bytes, where failures are
 * thrown. Tests that need a special history on disk drop the store, prepare the path and make a
 * new store, because the history is read at start.
 */
#include "support/store/StoreTest.h"

#include "records/SnapshotReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// 50 * 1024 * 1024 bytes. A backup of exactly this size is accepted and one byte more is refused.
constexpr qint64 limit = 52428800;
const QString invalid = u"备份含重复标识或无效记录，当前数据未改变。"_s;

// Returns bare file names, so callers add the folder again to open one. A missing Backups folder
// gives an empty list, the same as a folder without matches.
QStringList backupFiles(const QString& folder, const QString& prefix) {
    return QDir(folder + u"/Backups").entryList({prefix + u"*.json"}, QDir::Files);
}

}  // namespace

class BackupTest : public StoreTest {
public:
    std::unique_ptr<AppStore> store;
    QString backupPath;
    void SetUp() override {
        StoreTest::SetUp();
        backupPath = home.path() + u"/Tandril-完整备份.json";
        store = makeStore();
    }
    // Two consultations with everything a backup carries; the first is selected.
    void fill() {
        // The store starts with one consultation. The new one is selected and goes to the front,
        // so last() below is the original, and the final order is 乙 at index 0 and 甲 at index 1.
        store->newConversation();
        store->profileBinding(ProfileField::Alias).set(u"乙"_s);
        store->editConversation(*store->selectedID(), [](Conversation& c) {
            c.messages = {message(MessageRole::User, u"问乙"_s), message(MessageRole::Assistant, u"答乙"_s)};
        });
        store->select(store->conversations().last().id);
        store->profileBinding(ProfileField::Alias).set(u"甲"_s);
        store->replyStyleBinding(ReplyStyle::Field::Samples).set(u"嗯嗯"_s);
        store->recordReplyFeedback(u"好呀"_s, true);
        store->addMemory(u"喜欢爬山"_s);
        store->editConversation(*store->selectedID(), [](Conversation& c) {
            PrivateEvidence e;
            e.text = u"待发文字"_s;
            e.messageCount = 1;
            c.pendingAttachment = e;
            c.pendingMemories = QList<RelationshipMemory>{};
            // The reply is left in the middle of generation so that the restore test can see it
            // come back as Interrupted.
            c.messages = {message(MessageRole::User, u"问甲"_s),
                          message(MessageRole::Assistant, u"半截"_s, GenerationState::Generating)};
        });
        store->setDraft(u"导出时的草稿"_s);
    }
    // The answer has to be queued before the call, because the export asks the panel for its path.
    void exportTo(const QString& path) {
        panels->saveAnswers.push_back(path);
        store->exportBackup();
    }
    void restoreFrom(const QString& path) {
        panels->openAnswers.push_back({path});
        store->prepareRestoreBackup();
    }
    // Returns the text of the refusal, or "staged" when the bytes were accepted, so a wrongly
    // accepted backup shows up as a mismatch with the expected error.
    QString stageError(const QByteArray& bytes) {
        try {
            store->stageRestoreBackup(bytes);
        } catch (const std::exception& e) {
            return describe(e);
        }
        return u"staged"_s;
    }
};

TEST_F(BackupTest, ExportThenRestoreGivesBackTheSavedState) {
    fill();
    const QUuid selected = *store->selectedID();
    QList<Conversation> expected;
    exportTo(backupPath);
    EXPECT_EQ(store->notice(), u"完整备份已导出。"_s);
    EXPECT_EQ(modeOf(backupPath), 0600);
    EXPECT_EQ(panels->saveRequests.last().suggestedName, u"Tandril-完整备份.json");
    // Copied before the store is changed again, so these stay the reference for what the backup
    // must bring back.
    for (const Conversation& c : store->conversations()) expected.append(c.storageCopy());

    // A third consultation with its own draft makes the current state differ from the backup. Both
    // must turn up in the before-restore copy and be gone from the restored records.
    store->newConversation();
    store->setDraft(u"后来的"_s);
    restoreFrom(backupPath);
    EXPECT_TRUE(store->showRestoreConfirmation());
    // The counts describe the backup, not the store: 2 consultations with 2 messages each give 4,
    // although the store now holds 3 consultations.
    EXPECT_EQ(store->restoreSummary(),
              u"将恢复2个关系、4条消息及其中的草稿、口吻和记忆。现有咨询将先备份到本机 Backups "
              u"文件夹，再由选中的备份替换。账号与模型设置不变。");
    EXPECT_EQ(store->conversations().size(), 3);  // staging changes nothing

    ASSERT_TRUE(store->confirmRestoreBackup());
    EXPECT_FALSE(store->showRestoreConfirmation());
    EXPECT_FALSE(store->pendingRestore().has_value());
    EXPECT_EQ(store->notice(), u"完整备份已恢复。恢复前的记录仍保留在本机资料目录的 Backups 文件夹。"_s);
    ASSERT_EQ(store->conversations().size(), 2);
    EXPECT_EQ(store->selectedID(), selected);
    EXPECT_EQ(store->draft(), u"导出时的草稿");
    // Checked field by field, with fixed values for the draft and the reply's state, since the
    // reply that fill() left Generating must now be Interrupted. The other consultation is
    // compared whole.
    const Conversation& first = store->conversations()[1];
    EXPECT_EQ(first.profile, expected[1].profile);
    EXPECT_EQ(first.pendingAttachment, expected[1].pendingAttachment);
    EXPECT_EQ(first.savedDraft, u"导出时的草稿"_s);
    EXPECT_EQ(first.messages[1].generationState, GenerationState::Interrupted);
    EXPECT_EQ(store->conversations()[0], expected[0]);
    EXPECT_EQ(history().conversations.size(), 2);

    // The state before the restore is kept privately.
    EXPECT_EQ(modeOf(folder + u"/Backups"), 0700);
    const QStringList before = backupFiles(folder, u"before-restore-"_s);
    ASSERT_EQ(before.size(), 1);
    // Between the prefix and ".json" stand 36 characters, the length of a UUID written with
    // hyphens and without braces.
    EXPECT_EQ(before.first().size(), (u"before-restore-.json"_s).size() + 36);
    EXPECT_EQ(modeOf(folder + u"/Backups/" + before.first()), 0600);
    // The copy is itself a loadable snapshot, so the replaced state could be read back from it,
    // including the latest draft.
    const ConversationSnapshot kept = ConversationSnapshot::load(folder + u"/Backups/" + before.first());
    EXPECT_EQ(kept.conversations.size(), 3);
    EXPECT_EQ(kept.conversations.first().savedDraft, u"后来的"_s);
}

TEST_F(BackupTest, DemoIsLeftOutAndEmptyBackupsRestoreToOneNewConsultation) {
    store->loadDemo();
    // The store now holds the starting consultation and the demo, but only the first may reach the
    // bytes.
    const QByteArray bytes = store->backupData();
    const ConversationSnapshot snapshot = json::fromJson<ConversationSnapshot>(json::parse(bytes));
    EXPECT_EQ(snapshot.conversations.size(), 1);
    EXPECT_FALSE(snapshot.conversations.first().isDemo);
    store->stageRestoreBackup(bytes);
    ASSERT_TRUE(store->confirmRestoreBackup());
    EXPECT_EQ(store->selectedID(), snapshot.conversations.first().id);

    // An empty backup is valid. Confirming it must not leave the store without a consultation, so
    // a fresh one with the default alias takes its place.
    store->stageRestoreBackup(R"({"version":1,"conversations":[]})");
    EXPECT_TRUE(store->restoreSummary().startsWith(u"将恢复0个关系、0条消息"));
    ASSERT_TRUE(store->confirmRestoreBackup());
    ASSERT_EQ(store->conversations().size(), 1);
    EXPECT_EQ(store->current()->profile.alias, u"新关系");
    EXPECT_TRUE(store->current()->messages.isEmpty());
}

TEST_F(BackupTest, InvalidBackupsAreRefusedAndNothingChanges) {
    Conversation a, b;
    a.messages = {message(MessageRole::User, u"一"_s)};
    b.messages = {message(MessageRole::Assistant, u"二"_s)};
    // The snapshot is always built as version 1 and the key is overwritten in the JSON afterwards,
    // which allows a version that the store refuses.
    auto bytes = [](QList<Conversation> list, qint64 version = 1) {
        QJsonObject o = json::toJson(ConversationSnapshot{1, list, std::nullopt});
        o.insert(u"version"_s, double(version));
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    // Only the conversation id clashes here, as the message keeps b's own id. The next case is the
    // reverse, so each one tests a single duplicate rule.
    Conversation sameID = b;
    sameID.id = a.id;
    Conversation sharedMessage = b;
    sharedMessage.messages.first().id = a.messages.first().id;
    Conversation system = b;
    system.messages.first().role = json::named<MessageRole>(u"system"_s);
    Conversation demo = b;
    demo.isDemo = true;
    // Most cases decode but break a rule for the content. The bare list already fails in decoding
    // and so carries the decoder's text. The oversized case is nothing but spaces, which is not
    // JSON, so getting the size message shows that the size is checked before parsing.
    struct Case {
        const char* name;
        QByteArray bytes;
        QString error;
    } cases[] = {
        {"two conversations, one id", bytes({a, sameID}), invalid},
        {"one message id in two conversations", bytes({a, sharedMessage}), invalid},
        {"system role", bytes({a, system}), invalid},
        {"demo conversation", bytes({a, demo}), invalid},
        {"newer version", bytes({a}, 2), u"此版本无法读取该备份格式。"_s},
        {"bare list of an old history file", QJsonDocument(QJsonArray{json::toJson(a)}).toJson(QJsonDocument::Compact),
         DecodingError(DecodingError::Kind::WrongType, {}).description()},
        {"one byte over 50 MB", QByteArray(limit + 1, ' '), u"备份超过50MB，请保留文件并联系支持。"_s},
    };
    store->stageRestoreBackup(bytes({b}));  // an earlier staged backup stays staged
    const QList<Conversation> before = store->conversations();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(stageError(k.bytes), k.error);
        EXPECT_EQ(store->conversations(), before);
        EXPECT_EQ(store->pendingRestore()->conversations.first().id, b.id);
    }
    store->cancelRestoreBackup();
    EXPECT_FALSE(store->pendingRestore().has_value());
    EXPECT_FALSE(store->showRestoreConfirmation());
    EXPECT_EQ(store->conversations(), before);
}

// A backup is decoded by the history's own reader: whatever the history file
// would refuse, a restore refuses with the same description, and what it
// accepts is read into the same text.
TEST_F(BackupTest, BackupsAreReadByTheHistoryReadersRules) {
    Conversation c;
    c.profile.alias = u"ALIAS"_s;
    // The fraction .5 is exact in binary, so the number is written as 1000.5 and the replacement
    // below can find it.
    c.updatedAt = Instant{1000.5};
    const QByteArray base = ConversationSnapshot{1, {c}, c.id}.encode();
    // Without these texts in the bytes, replace() would change nothing and the cases would
    // silently test the unmodified backup.
    ASSERT_TRUE(base.contains("\"ALIAS\"") && base.contains("\"updatedAt\":1000.5")) << base.toStdString();
    // The replacement includes its own quotes, so a case controls the raw JSON token.
    // QByteArray::replace works in place, hence the copy of base.
    const auto alias = [&](const QByteArray& text) { return QByteArray(base).replace("\"ALIAS\"", text); };
    const auto updatedAt = [&](const QByteArray& number) {
        return QByteArray(base).replace("\"updatedAt\":1000.5", QByteArray("\"updatedAt\":" + number));
    };
    const auto version = [&](const QByteArray& number) {
        return QByteArray(base).replace("\"version\":1", QByteArray("\"version\":" + number));
    };
    // Raw string literals keep the backslash for the JSON reader. The control character case is
    // split in two literals because C++ would otherwise read the following b as another hex digit
    // of \x01. The number 1e-400 is too small for a double but still accepted, while
    // -9223372036854775809 is one below the qint64 minimum and refused.
    struct Case {
        const char* name;
        QByteArray bytes;
        bool accepted;
    } cases[] = {
        {"as written", base, true},
        {"unknown escape \\q", alias(R"("a\qb")"), false},
        {"unknown escape \\x41", alias(R"("\x41")"), false},
        {"raw control character",
         alias("\"a\x01"
               "b\""),
         false},
        {"raw tab", alias("\"a\tb\""), false},
        {"unicode escape", alias(R"("\u00e9\n")"), true},
        {"lone surrogate escape, as Qt writes it", alias(R"("\ud800")"), true},
        {"byte-order mark", "\xEF\xBB\xBF" + base, true},
        {"broken UTF-8", alias("\"\xC3(\""), false},
        {"leading-dot number", updatedAt(".5"), false},
        {"trailing-dot number", updatedAt("1."), false},
        {"underflowing exponent", updatedAt("1e-400"), true},
        {"version below the smallest 64-bit integer", version("-9223372036854775809"), false},
        {"fractional version", version("1.5"), false},
        {"trailing garbage", base + "x", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::optional<QString> refusal;
        std::optional<ConversationSnapshot> read;
        try {
            // The reader's own verdict comes first and serves as the reference; the same bytes
            // then go through the store, which must agree in outcome, in error text and in
            // content.
            read = json::readSnapshot(k.bytes, false);
            // A snapshot that decodes with another version counts as refused too, with the text
            // the store uses for it.
            if (read->version != 1) refusal = u"此版本无法读取该备份格式。"_s;
        } catch (const std::exception& e) {
            refusal = describe(e);
        }
        // Stops at a wrong verdict, because comparing the store with it would prove nothing.
        ASSERT_EQ(!refusal, k.accepted) << refusal.value_or(QString()).toStdString();
        {
            // The inner block closes the file, which flushes the bytes before the store reads
            // them.
            QFile f(backupPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(k.bytes);
        }
        // Clears the error of the previous case, which could otherwise pass for this one's.
        store->setError(std::nullopt);
        restoreFrom(backupPath);
        if (refusal) {
            EXPECT_EQ(store->error(), u"无法恢复备份："_s + *refusal);
            EXPECT_FALSE(store->showRestoreConfirmation());
        } else {
            // The streamed text is evaluated only when the expectation fails, and then error() has
            // a value.
            EXPECT_FALSE(store->error().has_value()) << store->error()->toStdString();
            ASSERT_TRUE(store->pendingRestore().has_value());
            EXPECT_EQ(store->pendingRestore()->conversations, read->conversations);
            // Leaves nothing staged, so a later refused case can expect no confirmation to be
            // showing.
            store->cancelRestoreBackup();
        }
    }
}

TEST_F(BackupTest, FiftyMegabytesIsTheLastSizeAccepted) {
    QByteArray valid = store->backupData();
    // JSON allows trailing white space, so the padding brings the size to exactly 52428800 bytes
    // without changing the content.
    valid.append(QByteArray(limit - valid.size(), ' '));
    ASSERT_EQ(valid.size(), limit);
    {
        QFile f(backupPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(valid);
    }
    restoreFrom(backupPath);
    EXPECT_FALSE(store->error().has_value()) << store->error()->toStdString();
    EXPECT_TRUE(store->showRestoreConfirmation());
    store->cancelRestoreBackup();

    {
        // One more space makes 52428801 bytes of JSON that is still valid, so only the size can be
        // the reason for the refusal.
        QFile f(backupPath);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" ");
    }
    restoreFrom(backupPath);
    // This text is shorter than the one stageRestoreBackup throws for too many bytes: a file
    // chosen in the panel is refused with its own message.
    EXPECT_EQ(store->error(), u"无法恢复备份：备份超过50MB。"_s);
    EXPECT_FALSE(store->showRestoreConfirmation());
}

TEST_F(BackupTest, ChoosingAFifoFailsInsteadOfHanging) {
    const QString fifo = home.path() + u"/pipe.json";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Nobody writes to the pipe, so an ordinary blocking open for reading would wait forever. The
    // store must report EINVAL instead.
    restoreFrom(fifo);
    EXPECT_EQ(store->error(), u"无法恢复备份："_s + describeErrno(EINVAL));
    EXPECT_FALSE(store->pendingRestore().has_value());
}

TEST_F(BackupTest, RefusedWhileBusyAndFailedWritesKeepTheCurrentRecords) {
    connectModel(*store);
    const QByteArray other = R"({"version":1,"conversations":[]})";
    store->setDraft(u"问题"_s);
    // Leaves an operation in progress, which blocks staging until cancelPreparation() ends it.
    store->requestAnalysis();
    EXPECT_EQ(stageError(other), u"请等待当前操作结束后恢复备份。");
    store->cancelPreparation();

    store->stageRestoreBackup(other);
    const QList<Conversation> before = store->conversations();
    const QByteArray file = historyBytes();
    writer->failing = true;
    // Only the history file fails to write. The before-restore copy still succeeds, which is why
    // one is found below although the restore fails.
    writer->failingName = u"conversations.json"_s;
    EXPECT_FALSE(store->confirmRestoreBackup());
    EXPECT_EQ(store->conversations(), before);
    EXPECT_EQ(historyBytes(), file);
    // The backup stays staged after the failure, so the second confirmation below needs no new
    // staging.
    EXPECT_TRUE(store->pendingRestore().has_value());
    EXPECT_TRUE(store->storageHealthy());
    EXPECT_TRUE(store->saveFailure().has_value());
    EXPECT_EQ(backupFiles(folder, u"before-restore-"_s).size(), 1);

    // A backup that cannot be made stops the restore before anything else.
    writer->failingName.reset();
    EXPECT_FALSE(store->confirmRestoreBackup());
    EXPECT_EQ(store->error(), u"恢复未完成，现有记录已保留。"_s + describeErrno(ENOSPC));
    EXPECT_EQ(store->conversations(), before);
}

TEST_F(BackupTest, RestoreAfterAnUnreadableHistoryKeepsItsBytesFirst) {
    // The old store goes first, so that it cannot save over the broken bytes and the new one reads
    // them at start.
    store.reset();
    const QByteArray broken = "{\"version\":1,\"conversations\":[{\"broken";
    writeHistory(broken);
    store = makeStore();
    ASSERT_FALSE(store->storageHealthy());

    Conversation restored;
    restored.profile.alias = u"恢复的"_s;
    store->stageRestoreBackup(ConversationSnapshot{1, {restored}, restored.id}.encode());
    ASSERT_TRUE(store->confirmRestoreBackup());
    EXPECT_TRUE(store->storageHealthy());
    const QStringList before = backupFiles(folder, u"before-restore-"_s);
    const QStringList unreadable = backupFiles(folder, u"unreadable-history-"_s);
    ASSERT_EQ(before.size(), 1);
    ASSERT_EQ(unreadable.size(), 1);
    // Both copies from one restore share the part after the prefix, which lets the unreadable
    // bytes be matched to their before-restore file.
    EXPECT_EQ(before.first().mid((u"before-restore-"_s).size()), unreadable.first().mid((u"unreadable-history-"_s).size()));
    QFile copy(folder + u"/Backups/" + unreadable.first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), broken);
    EXPECT_EQ(modeOf(copy.fileName()), 0600);

    EXPECT_EQ(history().conversations.first().profile.alias, u"恢复的");
    // An unreadable history blocks saving, so this draft reaching the disk shows that the restore
    // has lifted the block.
    store->setDraft(u"又能保存了"_s);
    EXPECT_FALSE(store->saveFailure().has_value());
    EXPECT_EQ(history().conversations.first().savedDraft, u"又能保存了"_s);
}

// A history path that links to nothing (a drive not mounted, say) counts as
// an unreadable history, so no save replaces it. A confirmed restore has no
// bytes of it to keep and goes on without that copy: it replaces the link
// itself and never writes through it.
TEST_F(BackupTest, RestoreOverALinkToNothingReplacesTheLinkNotItsTarget) {
    store.reset();
    ASSERT_TRUE(QFile::remove(historyPath()));
    // The parent folder does not exist either, so a write through the link would have to create
    // it, and the check near the end would notice.
    const QString target = home.path() + u"/unmounted/conversations.json";
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(historyPath()).constData()), 0);
    store = makeStore();
    ASSERT_FALSE(store->storageHealthy());
    // Starting the store must leave the link in place; only the confirmed restore may replace it.
    ASSERT_TRUE(QFileInfo(historyPath()).isSymLink());

    Conversation restored;
    restored.profile.alias = u"恢复的"_s;
    store->stageRestoreBackup(ConversationSnapshot{1, {restored}, restored.id}.encode());
    ASSERT_TRUE(store->confirmRestoreBackup()) << store->error().value_or(QString()).toStdString();
    EXPECT_TRUE(store->storageHealthy());
    EXPECT_EQ(backupFiles(folder, u"before-restore-"_s).size(), 1);
    EXPECT_TRUE(backupFiles(folder, u"unreadable-history-"_s).isEmpty());
    EXPECT_FALSE(QFileInfo(historyPath()).isSymLink());
    EXPECT_EQ(history().conversations.first().profile.alias, u"恢复的");
    EXPECT_FALSE(QFileInfo::exists(home.path() + u"/unmounted"));
    // Saving must also work afterwards, now into the regular file that took the link's place.
    EXPECT_TRUE(store->flushSavedDraft());
}
