/*
 * Imports small transcript folders, written to a temporary directory, into a ChatArchive and
 * checks the result from outside. ArchiveFixture writes the source, the import turns it into one
 * SQLite file, and plain SQL, file modes or a byte snapshot of the archive folder show what is
 * really on disk. Failure cases first store a good archive, then demand that a bad or cancelled
 * import leaves that folder unchanged. The later cases fork a child process to see how a killed or
 * concurrent import treats the working copies beside the database.
 */
#include "ArchiveTestSupport.h"
#include "support/ArchiveFixture.h"
#include "support/AsyncTest.h"

#include "archive/ArchiveFiles.h"
#include "archive/TranscriptReader.h"
#include "records/Records.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <functional>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace {

using Calls = std::vector<std::pair<qint64, qint64>>;

// The members depend on their order: default initializers run from top to bottom, so temp must
// come before the paths built from it, and sourcePath before the fixture that takes it.
class ChatArchiveImportTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString sourcePath = temp.path() + u"/导出"_s;
    // Nothing creates this nested folder in advance, so an import has to make the missing parents
    // itself.
    QString archiveFolder = temp.path() + u"/storage/Tandril/ChatArchive"_s;
    ArchiveFixture fixture{sourcePath};

    // Blocks until the import task ends and returns the number of messages stored. An exception
    // from the import comes out of this call, which is what lets failureOf turn it into text.
    qint64 import(ChatArchive& archive, const QString& source, ChatArchive::Progress progress = {},
                  ChatArchive::Cancel cancel = {}) {
        return asynctest::run(archive.importFolder(source, std::move(progress), std::move(cancel)));
    }
    QString databasePath() const { return archiveFolder + u"/chat-archive.sqlite"_s; }
};

TEST_F(ChatArchiveImportTest, FreshImportStoresRowsCountsAndPrivateModes) {
    // The returned path is relative to the fixture's root. The last argument is the count
    // announced in the conversation's index; the two files below must add up to it, 2 + 1 = 3.
    const QString a = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿 \\*青"_s, u"wxid_qing"_s, 3);
    // The text given here is the real message, while `written` is the escaped form that goes into
    // the Markdown file. The import has to undo the escaping before it can recognise the picture
    // and store it as "[图片]".
    FixtureMessage picture(ArchiveFixture::messageId(2), u"<msg><img aeskey=\"k\" cdnthumburl=\"t\"/></msg>"_s);
    picture.written = u"&lt;msg&gt;&lt;img aeskey=\"k\" cdnthumburl=\"t\"/&gt;&lt;/msg&gt;"_s;
    picture.sender = u"阿\\_青"_s;
    fixture.writeMessages(a + u"/0001.md"_s, {{ArchiveFixture::messageId(1), u"在吗"_s}, picture});
    fixture.writeMessages(a + u"/0002.md"_s, {{ArchiveFixture::messageId(3), u"明天见"_s}});
    fixture.addPlainConversation(u"群聊"_s, u"周末"_s, u"123@chatroom"_s, 2, 100);

    ChatArchive archive(archiveFolder);
    // Neither creating the archive nor counting an absent one touches the disk.
    EXPECT_FALSE(QFileInfo::exists(archiveFolder));
    // An archive with no database counts as empty and raises no error.
    const ArchiveStats before = asynctest::run(archive.stats());
    EXPECT_TRUE(before.contacts.isEmpty());
    EXPECT_EQ(before.totalCount, 0);
    EXPECT_FALSE(QFileInfo::exists(archiveFolder));

    // Imported through a link: the stored root is the resolved folder.
    const QString link = temp.path() + u"/link"_s;
    ASSERT_EQ(::symlink(QFile::encodeName(sourcePath).constData(), QFile::encodeName(link).constData()), 0);
    // Three messages from the first conversation and two from the group make 5. The trailing slash
    // on the link must not change the resolved root checked below.
    EXPECT_EQ(import(archive, link + u"/"_s), 5);

    EXPECT_EQ(modeOf(archiveFolder), 0700);
    EXPECT_EQ(modeOf(databasePath()), 0600);
    // Hidden files are listed too, so a leftover working copy or journal would make this fail.
    EXPECT_EQ(QDir(archiveFolder).entryList(QDir::Files | QDir::Hidden), QStringList{u"chat-archive.sqlite"_s});

    const QString root = QFileInfo(sourcePath).canonicalFilePath();
    EXPECT_EQ(query(databasePath(), "SELECT key,value FROM metadata ORDER BY key"),
              (std::vector<std::vector<QByteArray>>{{"readable_version", "1"}, {"root", root.toUtf8()}}));
    // typeof proves that the count is stored as an integer; query turns each column into text, so
    // the value alone would not show it.
    EXPECT_EQ(query(databasePath(), "SELECT id,name,kind,count,typeof(count) FROM contacts ORDER BY id"),
              (std::vector<std::vector<QByteArray>>{{"123@chatroom", "周末", "群聊", "2", "integer"},
                                                    {"wxid_qing", "阿 *青", "联系人", "3", "integer"}}));
    // The sender has lost its Markdown escape, the body is the picture's placeholder, and the
    // source is relative to the imported root.
    const auto rows =
        query(databasePath(), "SELECT id,contact,date,sender,body,source FROM messages WHERE id='000000000000000000000002'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<QByteArray>{"000000000000000000000002", "wxid_qing", "2024-03-01 09:30:00", "阿_青", "[图片]",
                                                "联系人/阿青/0001.md"}));
    // One row means that the index exists; query returns no rows for a name that SQLite does not
    // know.
    EXPECT_EQ(query(databasePath(), "SELECT name FROM sqlite_master WHERE type='index' AND name='messages_timeline'").size(), 1u);

    const ArchiveStats after = asynctest::run(archive.stats());
    EXPECT_EQ(after.totalCount, 5);
    ASSERT_EQ(after.contacts.size(), 2);
    EXPECT_EQ(after.contacts[0], (ArchiveContact{u"123@chatroom"_s, u"周末"_s, u"群聊"_s, 2}));
    EXPECT_EQ(asynctest::run(archive.totalCount()), 5);
    EXPECT_EQ(asynctest::run(archive.contacts()), after.contacts);
}

TEST_F(ChatArchiveImportTest, ProgressIsReportedOnTheWorkerInOrder) {
    fixture.addPlainConversation(u"联系人"_s, u"长聊"_s, u"wxid_long"_s, 2500, 1, 700);
    ChatArchive archive(archiveFolder);
    Calls calls;
    bool onMain = false;
    const QThread* mainThread = QThread::currentThread();
    EXPECT_EQ(import(archive, sourcePath,
                     [&](qint64 done, qint64 total) {
                         // This runs on the worker, yet needs no lock: the test reads both
                         // variables only after import has returned.
                         calls.emplace_back(done, total);
                         onMain = onMain || QThread::currentThread() == mainThread;
                     }),
              2500);
    // A report comes at 0, at each full thousand and at the end. 2500 is not a multiple of 1000,
    // so the total appears once here, unlike the 2000 messages of the next case.
    EXPECT_EQ(calls, (Calls{{0, 2500}, {1000, 2500}, {2000, 2500}, {2500, 2500}}));
    EXPECT_FALSE(onMain);
}

TEST_F(ChatArchiveImportTest, ProgressHandedToTheMainThreadArrivesThereInOrder) {
    fixture.addPlainConversation(u"联系人"_s, u"长聊"_s, u"wxid_long"_s, 2000, 1);
    ChatArchive archive(archiveFolder);
    // The guard ties the callback's lifetime to an object: deliveries go to the main thread and
    // stop once the guard is deleted.
    QObject guard;
    Calls calls;
    bool offMain = false;
    const QThread* mainThread = QThread::currentThread();
    import(archive, sourcePath, ChatArchive::onMainThread(&guard, [&](qint64 done, qint64 total) {
               calls.emplace_back(done, total);
    offMain = offMain || QThread::currentThread() != mainThread;
}));
// Reports are queued to the main thread, so some may still be waiting when import returns. Without
// this call the last ones could be missing from the comparison.
QCoreApplication::processEvents();
// 2000 is reached during the import and again after the rename.
EXPECT_EQ(calls, (Calls{{0, 2000}, {1000, 2000}, {2000, 2000}, {2000, 2000}}));
EXPECT_FALSE(offMain);

// Nothing runs for a guard that is gone.
Calls late;
auto* gone = new QObject;
ChatArchive::Progress progress = ChatArchive::onMainThread(gone, [&](qint64 d, qint64 t) { late.emplace_back(d, t); });
// The report is made while the guard still lives and the guard is deleted before events are
// processed, so it is the already queued delivery that must be dropped.
progress(1, 2);
delete gone;
QCoreApplication::processEvents();
EXPECT_TRUE(late.empty());
}

TEST_F(ChatArchiveImportTest, RepeatedRecordsInsideOneConversationAreHarmless) {
    // Four records are written but only two ids are distinct, and the index announces 2. Repeats
    // inside one conversation must therefore be dropped before the count is compared with the
    // index.
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"wxid_qing"_s, 2);
    const QList<FixtureMessage> messages = {{ArchiveFixture::messageId(1), u"一"_s}, {ArchiveFixture::messageId(2), u"二"_s}};
    fixture.writeMessages(c + u"/0001.md"_s, messages);
    fixture.writeMessages(c + u"/0001 copy.md"_s, messages);
    ChatArchive archive(archiveFolder);
    EXPECT_EQ(import(archive, sourcePath), 2);
    EXPECT_EQ(asynctest::run(archive.totalCount()), 2);
}

// Files are read on several threads at once; the rows must still go in as a
// serial walk meets them: conversations, files and records in order, a
// repeated id kept where it first appeared.
TEST_F(ChatArchiveImportTest, RowsAreStoredInImportOrderWhicheverFileIsReadFirst) {
    // Ids run on across all conversations, so after the loops id - 1 is the number of distinct
    // messages.
    qint64 id = 1;
    for (int c = 0; c < 3; ++c) {
        // The count is 0 for now; the index is written again below, once the number of messages is
        // known.
        const QString folder =
            fixture.addConversation(u"联系人"_s, u"对话%1"_s.arg(c), u"对话%1"_s.arg(c), u"wxid_%1"_s.arg(c), 0);
        qint64 count = 0;
        for (int f = 0; f < 24; ++f) {
            // Large and tiny files alternate, so later reads finish first.
            QList<FixtureMessage> messages;
            // Even files hold 300 messages and odd ones 1, so a conversation has 12 × 300 + 12 × 1
            // = 3612 and the three together 10836.
            for (int i = 0, n = f % 2 ? 1 : 300; i < n; ++i, ++count, ++id)
                messages.append({ArchiveFixture::messageId(id), u"第%1条"_s.arg(id)});
            // File 5 is odd and so holds one message, now written twice. The count is not raised
            // for it, because a repeat must not be counted.
            if (f == 5) messages.append(messages.first());  // repeated inside the conversation
            // Padding to four digits gives 0000.md to 0023.md, so order by name is the same as
            // order by number.
            fixture.writeMessages(folder + u"/%1.md"_s.arg(f, 4, 10, QChar(u'0')), messages);
        }
        fixture.writeText(folder + u"/会话索引.md"_s,
                          ArchiveFixture::indexText(u"对话%1"_s.arg(c), u"wxid_%1"_s.arg(c), QString::number(count)));
    }

    // The expected rows come from a plain single-threaded walk with the archive's own reader
    // functions, keeping the first record of each id. The comparison thus checks the order of
    // storing, not the parsing.
    std::vector<std::vector<QByteArray>> expected;
    QSet<QString> seen;
    const QString root = TranscriptReader::resolvedRoot(sourcePath);
    for (const auto& [folder, contact] : TranscriptReader::readContactFolders(root))
        for (const QString& file : TranscriptReader::messageFiles(folder))
            for (const ArchiveMessage& m : TranscriptReader::readMessageFile(file, root, contact.id)) {
                if (seen.contains(m.id)) continue;
                seen.insert(m.id);
                expected.push_back({m.id.toUtf8(), m.contactID.toUtf8(), m.date.toUtf8(), m.sender.toUtf8(), m.text.toUtf8(),
                                    m.source.toUtf8()});
            }
    // Guards the walk itself: if it missed a file, the comparison with the database would prove
    // little.
    ASSERT_EQ(expected.size(), size_t(id - 1));

    ChatArchive archive(archiveFolder);
    EXPECT_EQ(import(archive, sourcePath), id - 1);
    // No explicit order column is needed: SQLite hands out growing rowids, so sorting by rowid
    // shows the order of insertion.
    EXPECT_EQ(query(databasePath(), "SELECT id,contact,date,sender,body,source FROM messages ORDER BY rowid"), expected);
}

// With files read ahead, a later file may fail before an earlier one; the
// failure reported is still the first one in import order.
TEST_F(ChatArchiveImportTest, TheFirstFailureInImportOrderIsTheOneReported) {
    ChatArchive archive(archiveFolder);
    fixture.addPlainConversation(u"联系人"_s, u"旧"_s, u"wxid_old"_s, 2, 1);
    ASSERT_EQ(import(archive, sourcePath), 2);
    const auto before = snapshot(archiveFolder);

    struct Case {
        const char* name;
        std::function<void(ArchiveFixture&, const QString& first)> breakFirst;
        QString expected;
    };
    // Both faults show up only at the end of the first conversation, after all its good pages,
    // which gives the later conversation's failure every chance to happen first.
    const std::vector<Case> cases = {
        {"a broken marker in the first conversation's last file",
         [](ArchiveFixture& f, const QString& first) { f.writeText(first + u"/0099.md"_s, u"<!-- wf-message:zz -->\n"_s); },
         u"消息标记破损，旧资料库保留。"_s},
        {"the first conversation one message short",
         [](ArchiveFixture& f, const QString& first) {
             // The fixture wrote 600 messages, so announcing 601 leaves the conversation one
             // short.
             f.writeText(first + u"/会话索引.md"_s, ArchiveFixture::indexText(u"甲"_s, u"wxid_a"_s, u"601"_s));
         },
         u"会话消息数量与索引不一致，可能缺页或重复来源；旧资料库保留。"_s},
    };
    int n = 0;
    for (const Case& c : cases) {
        ArchiveFixture bad(temp.path() + u"/order-%1"_s.arg(++n));
        const QString first = bad.addPlainConversation(u"联系人"_s, u"甲"_s, u"wxid_a"_s, 600, 1, 20);
        c.breakFirst(bad, first);
        // Every file of the later conversation is broken in another way.
        const QString later = bad.addConversation(u"群聊"_s, u"乙"_s, u"乙"_s, u"g_b"_s, 1);
        bad.writeFile(later + u"/0001.md"_s, QByteArray("\xc3\x28"));
        EXPECT_EQ(failureOf([&] { import(archive, bad.root()); }), c.expected) << c.name;
        EXPECT_EQ(snapshot(archiveFolder), before) << c.name;
    }
}

TEST_F(ChatArchiveImportTest, SecondImportReplacesTheWholeDatabase) {
    ChatArchive archive(archiveFolder);
    fixture.addPlainConversation(u"联系人"_s, u"甲"_s, u"wxid_a"_s, 3, 1);
    EXPECT_EQ(import(archive, sourcePath), 3);
    // The whole rows are kept, so importing the same folder again must reproduce every column and
    // not only the count.
    const auto firstRows = query(databasePath(), "SELECT * FROM messages ORDER BY id");
    EXPECT_EQ(import(archive, sourcePath), 3);
    EXPECT_EQ(query(databasePath(), "SELECT * FROM messages ORDER BY id"), firstRows);

    ArchiveFixture other(temp.path() + u"/另一份"_s);
    other.addPlainConversation(u"群聊"_s, u"乙"_s, u"g_b"_s, 2, 50);
    // The result is 2, not 3 + 2: contacts and messages of the earlier source are gone after the
    // import.
    EXPECT_EQ(import(archive, other.root()), 2);
    const QList<ArchiveContact> contacts = asynctest::run(archive.contacts());
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(contacts[0].id, u"g_b"_s);
    EXPECT_EQ(asynctest::run(archive.totalCount()), 2);
}

// A bad transcript folder must leave the previous archive exactly as it was.
TEST_F(ChatArchiveImportTest, EveryFailureKeepsTheOldDatabaseAndLeavesNoTemporaryFile) {
    ChatArchive archive(archiveFolder);
    fixture.addPlainConversation(u"联系人"_s, u"旧"_s, u"wxid_old"_s, 4, 1);
    ASSERT_EQ(import(archive, sourcePath), 4);
    const auto before = snapshot(archiveFolder);
    // One entry means the folder holds only the database, so any file a failed import left behind
    // would show up as a difference in the snapshot.
    ASSERT_EQ(before.size(), 1);

    const QString mismatch = u"会话消息数量与索引不一致，可能缺页或重复来源；旧资料库保留。"_s;
    struct Case {
        const char* name;
        std::function<void(ArchiveFixture&)> build;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no kind folder", [](ArchiveFixture& f) { f.makeFolder(u"其他/x"_s); },
         u"文件夹中没有受支持的会话索引。请选择 Obsidian 的聊天记录文件夹。"_s},
        {"more records than announced",
         [](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 3);
             QList<FixtureMessage> m;
             // Four records stand against an announced count of 3.
             for (int i = 1; i <= 4; ++i) m.append({ArchiveFixture::messageId(i), u"x"_s});
             f.writeMessages(c + u"/1.md"_s, m);
         },
         mismatch},
        {"a missing page",
         [](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 3);
             f.writeMessages(c + u"/1.md"_s, {{ArchiveFixture::messageId(1), u"x"_s}, {ArchiveFixture::messageId(2), u"y"_s}});
         },
         mismatch},
        {"an id already stored by an earlier conversation",
         [](ArchiveFixture& f) {
             f.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 2, 1);
             const QString c = f.addConversation(u"联系人"_s, u"b"_s, u"b"_s, u"b"_s, 2);
             // Id 2 already belongs to conversation a, so only id 9 counts for b: 1 stored against
             // 2 announced. A repeat inside one conversation is harmless, but one across
             // conversations is an error.
             f.writeMessages(c + u"/1.md"_s, {{ArchiveFixture::messageId(2), u"dup"_s}, {ArchiveFixture::messageId(9), u"y"_s}});
         },
         mismatch},
        {"two conversations with one id",
         [](ArchiveFixture& f) {
             // The message ids differ (1 and 2), so the contact id is the only thing that collides
             // and SQLite's own error text is passed on.
             f.addPlainConversation(u"联系人"_s, u"a"_s, u"same"_s, 1, 1);
             f.addPlainConversation(u"群聊"_s, u"b"_s, u"same"_s, 1, 2);
         },
         u"索引操作失败：UNIQUE constraint failed: contacts.id"_s},
        {"announced counts past 64 bits",
         [](ArchiveFixture& f) {
             // Each count fits a signed 64-bit integer, but the sum does not: 9223372036854775807
             // is the largest value and 2 more overflows it. No message files are needed, since
             // the indexes are rejected before any count is compared.
             f.writeText(u"联系人/a/会话索引.md"_s, ArchiveFixture::indexText(u"a"_s, u"a"_s, u"9223372036854775807"_s));
             f.writeText(u"联系人/b/会话索引.md"_s, ArchiveFixture::indexText(u"b"_s, u"b"_s, u"2"_s));
         },
         u"会话索引格式不完整。"_s},
        {"a broken marker",
         [](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 1);
             f.writeText(c + u"/1.md"_s, ArchiveFixture::messageFileText({{ArchiveFixture::messageId(1), u"x"_s}}) +
                                             u"<!-- wf-message:zz -->\n"_s);
         },
         u"消息标记破损，旧资料库保留。"_s},
        {"a body that fails its hash",
         [](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 1);
             FixtureMessage m(ArchiveFixture::messageId(1), u"原文"_s);
             // The hash belongs to the original text while the file holds another one, so the
             // record parses well and fails only the check of its body.
             m.written = u"改过的原文"_s;
             f.writeMessages(c + u"/1.md"_s, {m});
         },
         u"消息正文校验失败，旧资料库保留。"_s},
        {"a message file linked from outside",
         [this](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 1);
             // The link's target lies in the other fixture's folder, outside the root being
             // imported. The file itself is valid, so only its location can cause the failure.
             fixture.writeMessages(u"外部.md"_s, {{ArchiveFixture::messageId(1), u"x"_s}});
             ::symlink(QFile::encodeName(fixture.root() + u"/外部.md"_s).constData(),
                       QFile::encodeName(f.root() + u'/' + c + u"/1.md"_s).constData());
         },
         u"来源路径越出所选文件夹。"_s},
        {"a message file that is not UTF-8",
         [](ArchiveFixture& f) {
             const QString c = f.addConversation(u"联系人"_s, u"a"_s, u"a"_s, u"a"_s, 1);
             // Reading the file raises FileError and not ChatArchiveError, hence failureOf's
             // placeholder as the expected text.
             f.writeFile(c + u"/1.md"_s, QByteArray("\xc3\x28"));
         },
         u"<file error>"_s},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own source folder, so no broken file carries over into the next one.
        ArchiveFixture bad(temp.path() + u"/bad-%1"_s.arg(++n));
        c.build(bad);
        EXPECT_EQ(failureOf([&] { import(archive, bad.root()); }), c.expected) << c.name;
        EXPECT_EQ(snapshot(archiveFolder), before) << c.name;
    }
}

TEST_F(ChatArchiveImportTest, CancelledImportKeepsTheOldDatabase) {
    ChatArchive archive(archiveFolder);
    fixture.addPlainConversation(u"联系人"_s, u"旧"_s, u"wxid_old"_s, 2, 1);
    ASSERT_EQ(import(archive, sourcePath), 2);
    const auto before = snapshot(archiveFolder);

    ArchiveFixture next(temp.path() + u"/新"_s);
    next.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 1500, 1, 100);
    // Shared between the test and the import, because the worker must still see the token that the
    // callback cancels.
    auto cancel = std::make_shared<Cancellation>();
    Calls calls;
    EXPECT_EQ(failureOf([&] {
                  import(archive, next.root(),
                         [&](qint64 d, qint64 t) {
                             calls.emplace_back(d, t);
                  // The cancel comes from inside the progress callback, at a fixed point midway:
                  // 1000 of 1500 rows are in and nothing has replaced the old database yet.
                  if (d == 1000) cancel->cancel();
                         },
                         cancel);
}),
              u"<cancelled>"_s);
// No report of 1500 follows, so the import stopped before finishing.
EXPECT_EQ(calls, (Calls{{0, 1500}, {1000, 1500}}));
EXPECT_EQ(snapshot(archiveFolder), before);
}

TEST_F(ChatArchiveImportTest, FailedRenameNamesTheErrno) {
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 1, 1);
    // A non-empty folder in the database's place cannot be renamed over.
    QDir().mkpath(archiveFolder + u"/chat-archive.sqlite/keep"_s);
    ChatArchive archive(archiveFolder);
    // Error 21 is EISDIR on Linux, which rename gives when a file would replace a directory.
    EXPECT_EQ(failureOf([&] { import(archive, sourcePath); }), u"无法替换索引，旧资料库保留（错误 21）。"_s);
    // The only entry left is the blocking folder, so the finished working copy was removed after
    // the failed rename.
    EXPECT_EQ(QDir(archiveFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{u"chat-archive.sqlite"_s});
}

TEST_F(ChatArchiveImportTest, ExistingFolderIsMadePrivateAgain) {
    QDir().mkpath(archiveFolder);
    // The mode is set explicitly because the one mkpath gives depends on the process's umask.
    ASSERT_EQ(::chmod(QFile::encodeName(archiveFolder).constData(), 0755), 0);
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 1, 1);
    ChatArchive archive(archiveFolder);
    import(archive, sourcePath);
    EXPECT_EQ(modeOf(archiveFolder), 0700);
}

TEST_F(ChatArchiveImportTest, OperationsRunInTheOrderTheyWereCalled) {
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 1200, 1);
    ChatArchive archive(archiveFolder);
    QCoro::Task<qint64> imported = archive.importFolder(sourcePath);
    // The archive holds no database yet, so a count that overtook the import would return 0 and
    // not 1200.
    QCoro::Task<qint64> counted = archive.totalCount();
    // Awaiting the later call first still sees the earlier call's work.
    EXPECT_EQ(asynctest::run(std::move(counted)), 1200);
    EXPECT_EQ(asynctest::run(std::move(imported)), 1200);
}

TEST_F(ChatArchiveImportTest, ClosingTheArchiveCancelsWhatIsPending) {
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"a"_s, 3000, 1, 100);
    // The tasks are held outside the archive's scope so that they outlive it and can still be
    // awaited after its destruction.
    std::optional<QCoro::Task<qint64>> imported, counted;
    {
        ChatArchive archive(archiveFolder);
        imported.emplace(archive.importFolder(sourcePath));
        counted.emplace(archive.totalCount());
    }
    EXPECT_EQ(failureOf([&] { asynctest::run(std::move(*imported)); }), u"<cancelled>"_s);
    EXPECT_EQ(failureOf([&] { asynctest::run(std::move(*counted)); }), u"<cancelled>"_s);
    // The cancelled import never got as far as putting a database in place.
    EXPECT_FALSE(QFileInfo::exists(databasePath()));
}

// A run killed midway (Ctrl+C on the command-line import, a logout, a crash)
// leaves its working copy of the private messages behind; the next run takes
// it away, whichever kind it is.
TEST_F(ChatArchiveImportTest, AKilledImportLeavesNoCopyOfTheMessagesPastTheNextRun) {
    // Enough rows that the working copy spills to disk before the kill.
    fixture.addPlainConversation(u"联系人"_s, u"长聊"_s, u"wxid_long"_s, 30000, 1, 500);
    const QString folder = archiveFolder, source = sourcePath;
    // A forked child has only the thread that called fork, so it uses the synchronous import and
    // no worker of the parent. The fork also comes before this test creates its own archive.
    const int status = waitForChild(startChild([&] {
        ChatArchive::Sync::importFolder(
            folder, source,
            [](qint64 done, qint64) {
                // SIGKILL cannot be caught, so no destructor or clean-up runs in the child. At
                // 29000 of 30000 rows the database has not been renamed yet.
                if (done == 29000) ::raise(SIGKILL);
            },
            [] {});
        return 0;
    }));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const QStringList left = workingCopies(archiveFolder);
    // A journal's name also contains ".sqlite". The listing is sorted by name, so the database
    // comes before its own journal and first() picks it.
    ASSERT_FALSE(left.filter(u".sqlite"_s).isEmpty());
    QFile copy(archiveFolder + u'/' + left.filter(u".sqlite"_s).first());
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // Finding a message body in the raw bytes proves that the abandoned copy really holds private
    // text, so its removal later means something.
    ASSERT_TRUE(copy.readAll().contains(u"第 1 条消息"_s.toUtf8()));
    // Files that only look alike, and the kept copy of a clean-up, stay.
    for (const QString& name : {u".import-notauuid.sqlite"_s, u"chat-archive.before-readable-v1.sqlite"_s}) {
        QFile other(archiveFolder + u'/' + name);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }

    ChatArchive archive(archiveFolder);
    EXPECT_EQ(import(archive, sourcePath), 30000);
    // The first lookalike fits the test's pattern but has no UUID in its name, so it must survive.
    // The second fits none of the patterns and is checked separately below.
    EXPECT_EQ(workingCopies(archiveFolder), QStringList{u".import-notauuid.sqlite"_s});
    EXPECT_TRUE(QFileInfo::exists(archiveFolder + u"/chat-archive.before-readable-v1.sqlite"_s));
}

// Another program's import running beside this one keeps its working copy,
// and both end well.
TEST_F(ChatArchiveImportTest, AnImportRunningInAnotherProgramIsLeftToFinish) {
    fixture.addPlainConversation(u"联系人"_s, u"长聊"_s, u"wxid_long"_s, 2000, 1, 500);
    // Two pipes make the overlap certain without any sleeping: the child reports on toParent that
    // it is midway, then waits on toChild until the parent's import is done.
    int toParent[2], toChild[2];
    ASSERT_EQ(::pipe(toParent), 0);
    ASSERT_EQ(::pipe(toChild), 0);
    const QString folder = archiveFolder, source = sourcePath;
    const pid_t other = startChild([&] {
        const qint64 stored = ChatArchive::Sync::importFolder(
            folder, source,
            [&](qint64 done, qint64) {
                if (done != 1000) return;
                char c = 'x';
                // The exit code tells the failures apart: 3 for a broken pipe exchange, 2 for a
                // wrong count, and 1 from startChild when the import throws.
                if (::write(toParent[1], &c, 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(3);
            },
            [] {});
        return stored == 2000 ? 0 : 2;
    });
    ASSERT_GT(other, 0);
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);  // the other import is midway
    const QStringList theirs = workingCopies(archiveFolder);
    ASSERT_FALSE(theirs.isEmpty());

    ChatArchive archive(archiveFolder);
    EXPECT_EQ(import(archive, sourcePath), 2000);
    // The child is still blocked, so its files must be exactly those seen before, with no copy of
    // the parent's own import left among them.
    EXPECT_EQ(workingCopies(archiveFolder), theirs);
    // Releases the child only after the parent has replaced the database, so the child's rename
    // comes second and must succeed as well.
    ASSERT_EQ(::write(toChild[1], &c, 1), 1);
    const int status = waitForChild(other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(workingCopies(archiveFolder).isEmpty());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// Working copies a killed run left, with every journal SQLite may keep beside
// them, go as soon as a run opens the archive, before any import: a count is
// enough. While another run holds the folder they may be its own, and stay.
TEST_F(ChatArchiveImportTest, LeftWorkingCopiesGoWhenTheArchiveOpensUnlessAnotherRunHoldsTheFolder) {
    // No import has run yet, so the folder has to exist before files can be left in it.
    QDir().mkpath(archiveFolder);
    // Creates twelve files, three kinds of working copy with four names each, and returns the
    // names sorted for comparison.
    const auto leave = [&] {
        QStringList names;
        for (const QString& kind : {u".import-"_s, u".readable-"_s, u".backup-"_s}) {
            // A real UUID is needed, since names without one are not taken for working copies and
            // would stay in any case.
            const QString base = kind + json::uuidText(QUuid::createUuid()) + u".sqlite"_s;
            for (const QString& companion : {u""_s, u"-journal"_s, u"-wal"_s, u"-shm"_s}) {
                QFile f(archiveFolder + u'/' + base + companion);
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(u"第 1 条消息"_s.toUtf8());
                names << base + companion;
            }
        }
        names.sort();
        return names;
    };
    {
        // Stands in for another program by holding the folder's use from within this process. It
        // is released at the end of the block, after the archive declared below it is destroyed.
        const ArchiveFiles::FolderUse otherRun(archiveFolder);
        const QStringList theirs = leave();
        ChatArchive archive(archiveFolder);
        EXPECT_EQ(asynctest::run(archive.totalCount()), 0);
        QStringList kept = workingCopies(archiveFolder);
        kept.sort();
        EXPECT_EQ(kept, theirs);
    }
    // These files come on top of the ones kept above, and with nobody holding the folder all of
    // them must go.
    leave();
    ChatArchive archive(archiveFolder);
    EXPECT_EQ(asynctest::run(archive.totalCount()), 0);
    EXPECT_TRUE(workingCopies(archiveFolder).isEmpty()) << workingCopies(archiveFolder).join(u' ').toStdString();
}

TEST(ChatArchiveErrorTest, DescriptionCarriesTheArchivePrefix) {
    // The bare message has no prefix, which is why the texts expected from failureOf elsewhere
    // lack it; only the description and describe add it.
    const ChatArchiveError e = ChatArchiveError::invalid(u"无法打开本机索引。"_s);
    EXPECT_EQ(e.description(), u"聊天资料库：无法打开本机索引。"_s);
    EXPECT_EQ(describe(e), u"聊天资料库：无法打开本机索引。"_s);
    EXPECT_EQ(e.errorCase(), ChatArchiveError::Case::invalid);
}

}  // namespace
