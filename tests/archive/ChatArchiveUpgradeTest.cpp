/*
 * Runs the clean-up of stored message bodies, and a few plain reads, on archive folders inside a
 * temporary directory. A folder is filled by raw SQL in an old table layout or by importing a
 * fixture export; a ChatArchive call is then waited for through asynctest::run and its effect
 * checked with direct queries. Where nothing may change, a snapshot of the folder taken before the
 * call is compared with one taken after it, so the order of those steps matters. Expected failures
 * are compared as text through failureOf.
 */
#include "ArchiveTestSupport.h"
#include "support/ArchiveFixture.h"
#include "support/AsyncTest.h"
#include "support/Fifo.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

using Calls = std::vector<std::pair<qint64, qint64>>;
using Rows = std::vector<std::vector<QByteArray>>;

// No readable_version row is inserted, and that absence is what makes the clean-up treat the
// archive as old. In DELETE journal mode SQLite keeps no -wal or -shm file beside the database, so
// snapshots compare the database file itself.
const QByteArray oldSchema =
    "PRAGMA journal_mode=DELETE;"
    "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE contacts(id TEXT PRIMARY KEY,name TEXT NOT NULL,kind TEXT NOT NULL,count INTEGER NOT NULL);"
    "CREATE TABLE messages(id TEXT PRIMARY KEY,contact TEXT NOT NULL,date TEXT NOT NULL,sender TEXT NOT NULL,"
    "body TEXT NOT NULL,source TEXT NOT NULL);"
    "CREATE INDEX messages_timeline ON messages(contact,date,id);"
    "INSERT INTO metadata VALUES('root','/old/export');";

class ChatArchiveUpgradeTest : public ::testing::Test {
protected:
    // Declared ahead of the paths because members are initialised in order and folder, database
    // and kept are built from it.
    QTemporaryDir temp;
    QString folder = temp.path() + u"/ChatArchive"_s;
    QString database = folder + u"/chat-archive.sqlite"_s;
    // The name is fixed, so a second clean-up that got as far as keeping a copy would collide with
    // the first one's file.
    QString kept = folder + u"/chat-archive.before-readable-v1.sqlite"_s;

    // An archive written before bodies were stored as readable text.
    void makeOldArchive(const QByteArray& rows) {
        // SQLite creates a missing database file but not the folder around it.
        QDir().mkpath(folder);
        // The contact's count stays 0 whatever rows follow. The total of 3 expected from
        // totalCount in the FIFO test therefore comes from the message rows, not from this column.
        execute(database, oldSchema + "INSERT INTO contacts VALUES('c1','阿青','联系人',0);" + rows);
    }
    void makeOldArchive(int plainRows) {
        // One transaction around all rows: without it SQLite would commit, and sync to disk, once
        // per INSERT, which is slow for 2500 rows. The bodies are plain text, so cleaning them
        // changes none.
        QByteArray rows = "BEGIN;";
        for (int i = 0; i < plainRows; ++i)
            rows += "INSERT INTO messages VALUES('m" + QByteArray::number(i) + "','c1','2024','我','第" + QByteArray::number(i) +
                    "条','f.md');";
        makeOldArchive(rows + "COMMIT;");
    }
    // Blocks until the run has ended and returns how many bodies were changed, not how many were
    // read. An empty progress and a null cancel are accepted, as most tests here use them.
    qint64 clean(ChatArchive& archive, ChatArchive::Progress progress = {}, ChatArchive::Cancel cancel = {}) {
        return asynctest::run(archive.cleanStoredMessages(std::move(progress), std::move(cancel)));
    }
};

TEST_F(ChatArchiveUpgradeTest, NothingToDoWithoutADatabaseOrWhenAlreadyReadable) {
    ChatArchive archive(folder);
    EXPECT_EQ(clean(archive), 0);
    // Asking for a clean-up must not create the archive folder as a side effect.
    EXPECT_FALSE(QFileInfo::exists(folder));

    ArchiveFixture source(temp.path() + u"/导出"_s);
    source.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 3, 1);
    asynctest::run(archive.importFolder(source.root()));
    // Taken after the import, since the import itself writes the database. What it writes already
    // counts as readable, so the clean-up has to leave the folder identical.
    const auto before = snapshot(folder);
    EXPECT_EQ(clean(archive), 0);
    EXPECT_EQ(snapshot(folder), before);
}

TEST_F(ChatArchiveUpgradeTest, RewritesEnvelopesKeepsSendersAndMarksTheCopy) {
    // m1 is plain and stays. m2 is an escaped image envelope and becomes [图片]. m3 loses its
    // "wxid_abc:" line, while its sender column stays 群友. Two bodies change, hence the 2 below.
    makeOldArchive(
        "INSERT INTO messages VALUES('m1','c1','2024','阿青','今晚吃什么','f.md');"
        "INSERT INTO messages VALUES('m2','c1','2024','wxid_qing','&lt;msg&gt;&lt;img aeskey=\"k\" "
        "cdnthumburl=\"t\"/&gt;&lt;/msg&gt;','f.md');"
        "INSERT INTO messages VALUES('m3','c1','2024','群友','wxid_abc:\n你好','f.md');");
    // Read before the clean-up, because afterwards these rows can only be found in the kept copy.
    const Rows original = query(database, "SELECT * FROM messages ORDER BY rowid");
    ChatArchive archive(folder);
    EXPECT_EQ(clean(archive), 2);

    EXPECT_EQ(query(database, "SELECT id,sender,body FROM messages ORDER BY rowid"),
              (Rows{{"m1", "阿青", "今晚吃什么"}, {"m2", "wxid_qing", "[图片]"}, {"m3", "群友", "你好"}}));
    EXPECT_EQ(query(database, "SELECT value FROM metadata WHERE key='readable_version'"), (Rows{{"1"}}));
    // The database as it was stays reachable under its own name, still unmarked.
    EXPECT_EQ(query(kept, "SELECT * FROM messages ORDER BY rowid"), original);
    EXPECT_TRUE(query(kept, "SELECT value FROM metadata WHERE key='readable_version'").empty());
    // Both files hold the messages, so both must be readable and writable by the owner alone.
    EXPECT_EQ(modeOf(kept), 0600);
    EXPECT_EQ(modeOf(database), 0600);
    EXPECT_TRUE(workingCopies(folder).isEmpty());

    // Marked now: a second run changes nothing at all.
    const auto after = snapshot(folder);
    // The kept copy's name is taken by now, so a run that went past the mark would fail on it
    // instead of returning 0.
    EXPECT_EQ(clean(archive), 0);
    EXPECT_EQ(snapshot(folder), after);
}

TEST_F(ChatArchiveUpgradeTest, PlainBodiesStillGetTheMarkAndTheKeptCopy) {
    makeOldArchive(3);
    ChatArchive archive(folder);
    // A result of 0 does not mean that nothing was written: the mark is still set and the old
    // database still kept.
    EXPECT_EQ(clean(archive), 0);
    EXPECT_EQ(query(database, "SELECT value FROM metadata WHERE key='readable_version'"), (Rows{{"1"}}));
    EXPECT_TRUE(QFileInfo::exists(kept));
}

TEST_F(ChatArchiveUpgradeTest, BytesThatAreNotUtf8AreWrittenBackUnchanged) {
    // CAST of a blob to TEXT relabels the bytes without checking them, which is how invalid UTF-8
    // gets into a text column. The byte FF cannot occur in valid UTF-8.
    makeOldArchive(
        // A changed body whose sender holds a stray byte.
        "INSERT INTO messages VALUES('m1','c1','2024',CAST(X'E998BFFF' AS TEXT),'<msg><voicemsg length=\"1\"/></msg>','f.md');"
        // An envelope whose own bytes are broken.
        "INSERT INTO messages "
        "VALUES('m2','c1','2024','我',CAST(X'3C6D73673E3C766F6963656D7367206C656E6774683D2231222FFF3E3C2F6D73673E' AS "
        "TEXT),'f.md');");
    // Compared as hex, so that a byte replaced while decoding text would show up as a difference.
    const Rows before = query(database, "SELECT hex(sender),hex(body) FROM messages ORDER BY rowid");
    ChatArchive archive(folder);
    EXPECT_EQ(clean(archive), 1);
    // typeof guards against the sender being written back as a blob, which would have the same
    // hex.
    const Rows after = query(database, "SELECT hex(sender),hex(body),typeof(sender),body FROM messages ORDER BY rowid");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0][0], before[0][0]);
    EXPECT_EQ(after[0][2], "text");
    EXPECT_EQ(after[0][3], "[语音]");
    // The broken envelope is left alone byte for byte, although the intact voice envelope in the
    // first row was replaced.
    EXPECT_EQ(after[1][1], before[1][1]);
}

TEST_F(ChatArchiveUpgradeTest, ProgressCountsRowsInThousands) {
    makeOldArchive(2500);
    ChatArchive archive(folder);
    Calls calls;
    clean(archive, [&](qint64 d, qint64 t) { calls.emplace_back(d, t); });
    // One report at 0, one after each full thousand, and a last one at the total: 2500 rows give
    // 0, 1000, 2000, 2500.
    EXPECT_EQ(calls, (Calls{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
}

// A clean-up killed midway leaves the database as it was, and its working
// copies (the messages twice over) only until the next run.
TEST_F(ChatArchiveUpgradeTest, AKilledCleanUpLeavesNoCopyOfTheMessagesPastTheNextRun) {
    makeOldArchive(2500);
    const auto before = snapshot(folder);
    const QString archiveFolder = folder;
    // Run in a child process because SIGKILL ends the whole process. It cannot be caught, so no
    // destructor gets to delete the working files, just as in a real kill.
    const int status = waitForChild(startChild([&] {
        ChatArchive::Sync::cleanStoredMessages(
            archiveFolder,
            [](qint64 done, qint64) {
                // At this point 1500 rows are still to come. If 1000 were never reported, the
                // child would return 0 and the signal check below would stop the test.
                if (done == 1000) ::raise(SIGKILL);
            },
            [] {});
        return 0;
    }));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Both kinds of working copy must exist here, otherwise finding none after the next run would
    // prove nothing.
    ASSERT_FALSE(workingCopies(folder).filter(u".readable-"_s).isEmpty());
    ASSERT_FALSE(workingCopies(folder).filter(u".backup-"_s).isEmpty());
    // With the leftovers taken out, what remains must equal the folder before the kill, so the
    // live database was not touched.
    auto live = snapshot(folder);
    for (const QString& name : workingCopies(folder)) live.remove(name);
    EXPECT_EQ(live, before);

    ChatArchive archive(folder);
    EXPECT_EQ(clean(archive), 0);
    EXPECT_TRUE(workingCopies(folder).isEmpty());
    EXPECT_EQ(query(database, "SELECT count(*) FROM messages"), (Rows{{"2500"}}));
    // Shows that the second run went all the way through rather than only sweeping up.
    EXPECT_TRUE(QFileInfo::exists(kept));
}

// Each failure leaves the live database exactly as it was and no working file.
TEST_F(ChatArchiveUpgradeTest, FailuresKeepTheDatabaseAndCleanUp) {
    // m1 has a sender prefix to strip, so there is a real change that each failure must keep out
    // of the live database.
    makeOldArchive(
        "INSERT INTO messages VALUES('m1','c1','2024','我','wxid_a:\n一','f.md');"
        "INSERT INTO messages VALUES('m2','c1','2024','我','二','f.md');");
    ChatArchive archive(folder);
    struct Case {
        const char* name;
        // Left empty for the case that needs its obstacle in place before the run starts; the loop
        // then creates the kept file itself.
        std::function<void(qint64, qint64, Cancellation&)> onProgress;
        QString expected;
        // Set where the test itself puts a file under the kept name. In the other cases a kept
        // copy left after the failure makes the comparison fail.
        bool keptCopyAppears = false;
    };
    // A lambda cannot capture a member by name, so the paths are copied into locals first.
    const QString keptPath = kept;
    const QString folderPath = folder;
    // In the second case the name is taken at the last report, when d equals t. The early check
    // behind the first case's message has passed by then, so the clash surfaces later with a
    // different message. The last case cancels from its first progress report.
    const std::vector<Case> cases = {
        {"an earlier kept copy", {}, u"旧版本备份已存在，未覆盖。当前资料库仍保留，请先核对上次整理结果。"_s, true},
        {"the kept copy's name taken during the upgrade",
         [keptPath](qint64 d, qint64 t, Cancellation&) {
             if (d == t && t > 0) QFile(keptPath).open(QIODevice::WriteOnly);
         },
         u"无法保留整理前备份，资料库未替换（错误 17）。"_s, true},
        {"a row added to the working copy",
         [folderPath](qint64 d, qint64, Cancellation&) {
             // Acts on the opening report only, so a single row is added: the working copy then
             // has 3 messages against 2 in the live database.
             if (d != 0) return;
             // The name starts with a dot, so without QDir::Hidden the listing would not return
             // it.
             const QStringList w = QDir(folderPath).entryList({u".readable-*.sqlite"_s}, QDir::Files | QDir::Hidden);
             if (w.size() == 1)
                 execute(folderPath + u'/' + w[0], "INSERT INTO messages VALUES('m9','c1','2024','我','三','f.md');");
         },
         u"整理前后消息数量不一致，旧资料库保留。"_s},
        {"cancelled mid-way", [](qint64, qint64, Cancellation& c) { c.cancel(); }, u"<cancelled>"_s},
    };
    for (const Case& c : cases) {
        // A file left by the previous case would make this one fail with the first case's message.
        QFile::remove(kept);
        if (!c.onProgress) QFile(kept).open(QIODevice::WriteOnly);
        const auto before = snapshot(folder);
        auto cancel = std::make_shared<Cancellation>();
        ChatArchive::Progress progress;
        // The reference to c is good for the whole run, as clean returns before the iteration
        // ends.
        if (c.onProgress) progress = [&c, cancel](qint64 d, qint64 t) { c.onProgress(d, t, *cancel); };
        EXPECT_EQ(failureOf([&] { clean(archive, progress, cancel); }), c.expected) << c.name;
        auto after = snapshot(folder);
        if (c.keptCopyAppears) after.remove(u"chat-archive.before-readable-v1.sqlite"_s);
        auto expected = before;
        expected.remove(u"chat-archive.before-readable-v1.sqlite"_s);
        EXPECT_EQ(after, expected) << c.name;
        EXPECT_TRUE(workingCopies(folder).isEmpty()) << c.name;
    }
}

TEST_F(ChatArchiveUpgradeTest, CancelledBeforeStartTouchesNothing) {
    makeOldArchive(2);
    const auto before = snapshot(folder);
    ChatArchive archive(folder);
    auto cancel = std::make_shared<Cancellation>();
    cancel->cancel();
    EXPECT_EQ(failureOf([&] { clean(archive, {}, cancel); }), u"<cancelled>"_s);
    // Equality also rules out a kept copy or working files, since either would add an entry to the
    // folder.
    EXPECT_EQ(snapshot(folder), before);
}

TEST_F(ChatArchiveUpgradeTest, ContactsSortByKindBytesThenNameIgnoringAsciiCase) {
    ArchiveFixture source(temp.path() + u"/导出"_s);
    qint64 id = 1;
    // Kinds sort by their UTF-8 bytes: 公 starts with E5, 群 with E7 and 联 with E8. That gives 公众号,
    // 群聊, 联系人, the reverse of the order they are added in.
    for (const auto& [kind, name] : std::vector<std::pair<QString, QString>>{{u"联系人"_s, u"bob"_s},
                                                                             {u"联系人"_s, u"Alice"_s},
                                                                             {u"联系人"_s, u"carol"_s},
                                                                             {u"群聊"_s, u"Zeta"_s},
                                                                             {u"公众号"_s, u"早报"_s}}) {
        source.addPlainConversation(kind, name, name + u"-id"_s, 1, id++);
    }
    ChatArchive archive(folder);
    asynctest::run(archive.importFolder(source.root()));
    QStringList order;
    for (const ArchiveContact& c : asynctest::run(archive.contacts())) order << c.kind + u':' + c.name;
    EXPECT_EQ(order, (QStringList{u"公众号:早报"_s, u"群聊:Zeta"_s, u"联系人:Alice"_s, u"联系人:bob"_s, u"联系人:carol"_s}));
}

TEST_F(ChatArchiveUpgradeTest, UnreadableDatabaseFailsWithTheArchiveError) {
    QDir().mkpath(folder);
    QFile f(database);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file opens but has no SQLite header, so the error comes from the first operation on it.
    // Only the start of the message is compared, as detail follows the colon.
    f.write(QByteArray(4096, 'x'));
    f.close();
    ChatArchive archive(folder);
    EXPECT_TRUE(failureOf([&] { asynctest::run(archive.contacts()); }).startsWith(u"索引操作失败："_s));
    EXPECT_TRUE(failureOf([&] { asynctest::run(archive.totalCount()); }).startsWith(u"索引操作失败："_s));
    EXPECT_TRUE(failureOf([&] { clean(archive); }).startsWith(u"索引操作失败："_s));
    EXPECT_TRUE(workingCopies(folder).isEmpty());
}

// A FIFO (with no writer) opened as the database or one of its journals would
// hold the worker for ever, and with it the page that counts and the quit
// that waits for the worker: it is refused like a file that cannot be opened.
TEST_F(ChatArchiveUpgradeTest, AFifoInPlaceOfTheDatabaseOrAJournalIsRefusedAtOnce) {
    // Turns a wait that would never end into a failed expectation.
    constexpr auto watchdog = std::chrono::seconds(30);
    QDir().mkpath(folder);
    {
        ChatArchive archive(folder);
        const Fifo fifo(database);  // let go of before the archive, should a reader wait on it
        ASSERT_TRUE(fifo.made());
        // A wait for ever would stay behind every later call: the first one decides.
        ASSERT_EQ(failureOf([&] { asynctest::run(archive.contacts(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(failureOf([&] { asynctest::run(archive.totalCount(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(failureOf([&] { asynctest::run(archive.stats(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(failureOf([&] { asynctest::run(archive.cleanStoredMessages(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(fifo.release(), 0);  // nobody was left waiting on it
        EXPECT_TRUE(workingCopies(folder).isEmpty());
    }
    QFile::remove(database);
    // A sound database from here on, so a refusal can only come from what stands beside it.
    makeOldArchive(3);
    // SQLite derives these names by appending to the database's own name, and may open them along
    // with it.
    for (const QString& companion : {u"-journal"_s, u"-wal"_s, u"-shm"_s}) {
        SCOPED_TRACE(companion.toStdString());
        ChatArchive archive(folder);
        // Must be gone when the loop body ends: the mkdir after the loop needs the -journal name
        // free.
        const Fifo fifo(database + companion);
        ASSERT_TRUE(fifo.made());
        ASSERT_EQ(failureOf([&] { asynctest::run(archive.totalCount(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(failureOf([&] { asynctest::run(archive.cleanStoredMessages(), watchdog); }), u"无法打开本机索引。"_s);
        EXPECT_EQ(fifo.release(), 0);
    }
    // A folder in its place is refused the same way; the database itself is read again once they are gone.
    ASSERT_TRUE(QDir().mkdir(database + u"-journal"_s));
    {
        ChatArchive archive(folder);
        EXPECT_EQ(failureOf([&] { asynctest::run(archive.totalCount(), watchdog); }), u"无法打开本机索引。"_s);
    }
    ASSERT_TRUE(QDir().rmdir(database + u"-journal"_s));
    ChatArchive archive(folder);
    EXPECT_EQ(asynctest::run(archive.totalCount(), watchdog), 3);
}

}  // namespace
