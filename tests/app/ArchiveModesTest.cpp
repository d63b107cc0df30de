/*
 * Runs the program as a separate process with --import-archive or --clean-archive and checks its
 * exit code, its output and the files it leaves. Each test has its own PrivateHome, whose
 * environment decides where the database goes, so tests share no archive. Those that need
 * conversations build a source folder with ArchiveFixture. Where a test starts from an existing
 * archive, it first imports one and asserts success, since the later checks would mean nothing
 * without it.
 */
#include "support/ArchiveFixture.h"
#include "support/Fifo.h"
#include "support/QtPrint.h"
#include "support/RunTandril.h"

#include "records/Records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Must match where the program puts its database under the data home; the tests also derive the
// archive folder from it.
QString databasePath(const PrivateHome& home) { return home.dataHome() + u"/Tandril/ChatArchive/chat-archive.sqlite"_s; }

TEST(ArchiveModes, ImportPrintsProgressAndSummary) {
    PrivateHome home;
    QTemporaryDir source;
    ArchiveFixture fixture(source.path());
    fixture.addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 2500, 1);

    ProcessResult r = runTandril({u"--import-archive"_s, source.path()}, home.environment());
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Progress comes at zero, at every full thousand and at the total, so 2500 messages give four
    // lines before the summary.
    EXPECT_EQ(r.outLines(), (QStringList{u"INDEX: 0/2500"_s, u"INDEX: 1000/2500"_s, u"INDEX: 2000/2500"_s, u"INDEX: 2500/2500"_s,
                                         u"IMPORTED: 2500 messages, 1 conversations. Local only."_s}));
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(databasePath(home)));
}

TEST(ArchiveModes, FailedImportLeavesTheArchiveAndSaysWhy) {
    PrivateHome home;
    QTemporaryDir good, empty;
    ArchiveFixture(good.path()).addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 10, 1);
    ASSERT_EQ(runTandril({u"--import-archive"_s, good.path()}, home.environment()).exitCode, 0);
    // The whole file is compared byte for byte, so even a write that leaves the messages alone
    // would show. It is closed before the second run and reopened to read from the start.
    QFile db(databasePath(home));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    QByteArray before = db.readAll();
    db.close();

    ProcessResult r = runTandril({u"--import-archive"_s, empty.path()}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(u"IMPORT FAILED: 聊天资料库："_s)) << r.err.toStdString();
    // A single newline means the reason is one line with nothing printed after it.
    EXPECT_EQ(r.err.count(u'\n'), 1);
    EXPECT_FALSE(r.out.contains(u"IMPORTED"_s));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    EXPECT_EQ(db.readAll(), before);
}

TEST(ArchiveModes, CleanWithoutDatabaseReportsNothingChanged) {
    PrivateHome home;
    ProcessResult r = runTandril({u"--clean-archive"_s}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Having no database is a success with zero counts, not an error.
    EXPECT_EQ(r.outLines(), QStringList{u"CLEANED: 0 messages changed; 0 total retained. Local only."_s});
}

TEST(ArchiveModes, CleanAfterImportCountsWhatIsRetained) {
    PrivateHome home;
    QTemporaryDir source;
    ArchiveFixture(source.path()).addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 30, 1);
    ASSERT_EQ(runTandril({u"--import-archive"_s, source.path()}, home.environment()).exitCode, 0);
    ProcessResult r = runTandril({u"--clean-archive"_s}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Guards last() below, which must not be called on an empty list.
    ASSERT_FALSE(r.outLines().isEmpty());
    // Only the retained count is fixed; the number of changed messages is left open, and any lines
    // before the summary must be progress.
    EXPECT_TRUE(r.outLines().last().endsWith(u"; 30 total retained. Local only."_s)) << r.out.toStdString();
    for (const QString& line : r.outLines().mid(0, r.outLines().size() - 1))
        EXPECT_TRUE(line.startsWith(u"CLEAN: "_s)) << line.toStdString();
}

// A FIFO in place of the database fails the clean-up at once with the
// archive's cannot-open text, instead of a run that never ends.
TEST(ArchiveModes, CleanRefusesAFifoInPlaceOfTheDatabase) {
    PrivateHome home;
    // No import has run in this home, so the folder has to be made before the FIFO can be placed
    // in it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(databasePath(home)).path()));
    const Fifo fifo(databasePath(home));
    ASSERT_TRUE(fifo.made());
    ProcessResult r = runTandril({u"--clean-archive"_s}, home.environment(), 60000);
    // Opening a FIFO for reading can block until a writer comes, so the first thing to check is
    // that the run ended at all.
    ASSERT_TRUE(r.finished) << "the clean-up did not end";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, u"CLEAN FAILED: 聊天资料库：无法打开本机索引。\n"_s);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
}

// The clean-up takes away what a killed import left, even with nothing to
// upgrade; while another run holds the folder, the copies may be that run's.
TEST(ArchiveModes, CleanRemovesWhatAKilledImportLeftUnlessAnotherRunHoldsTheFolder) {
    PrivateHome home;
    QTemporaryDir source;
    ArchiveFixture(source.path()).addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 30, 1);
    ASSERT_EQ(runTandril({u"--import-archive"_s, source.path()}, home.environment()).exitCode, 0);
    const QString folder = QFileInfo(databasePath(home)).path();
    const QString base = folder + u"/.import-"_s + json::uuidText(QUuid::createUuid()) + u".sqlite"_s;
    // The temporary database together with the journal, write-ahead log and shared-memory files
    // that SQLite keeps beside one.
    const QStringList left{base, base + u"-journal"_s, base + u"-wal"_s, base + u"-shm"_s};
    for (const QString& name : left) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(u"第 1 条消息"_s.toUtf8());
    }

    {
        // Another run's hold, as every import and clean-up takes it.
        const int held = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        // A shared lock still lets others take a shared one, but it blocks an exclusive one.
        // O_CLOEXEC keeps the descriptor out of the started program, which would otherwise hold
        // this lock itself.
        ASSERT_EQ(::flock(held, LOCK_SH), 0);
        ProcessResult r = runTandril({u"--clean-archive"_s}, home.environment());
        ::close(held);
        ASSERT_TRUE(r.finished);
        // A folder held by another run is no failure: the clean-up succeeds and leaves the files.
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        for (const QString& name : left) EXPECT_TRUE(QFile::exists(name)) << name.toStdString();
    }

    ProcessResult r = runTandril({u"--clean-archive"_s}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Removing the leftovers is not counted: no message changed, and the 30 imported ones remain.
    EXPECT_EQ(r.outLines(), QStringList{u"CLEANED: 0 messages changed; 30 total retained. Local only."_s});
    for (const QString& name : left) EXPECT_FALSE(QFile::exists(name)) << name.toStdString();
    EXPECT_TRUE(QFile::exists(databasePath(home)));
}

// A name that is not UTF-8 is named in the refusal, escaped, instead of a
// file said not to exist.
TEST(ArchiveModes, ImportNamesAFolderWhoseNameIsNotUtf8) {
    PrivateHome home;
    QTemporaryDir source;
    ArchiveFixture fixture(source.path());
    const QString conversation = fixture.addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 3, 1);
    const QByteArray from = QFile::encodeName(source.path() + u'/' + conversation);
    // The two bytes are added after encodeName because they are not valid UTF-8; ::rename then
    // takes the raw bytes as they are.
    const QByteArray to = QFile::encodeName(source.path() + u"/联系人/"_s) + QByteArray("\xff\xfe");
    ASSERT_EQ(::rename(from.constData(), to.constData()), 0);
    ProcessResult r = runTandril({u"--import-archive"_s, source.path()}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(
        r.err,
        u"IMPORT FAILED: 聊天资料库：文件或文件夹名称不是有效的 UTF-8 编码：“\\xff\\xfe”。请改名后再导入；旧资料库保留。\n"_s);
    // This was the first import in this home, so a refusal must not leave a database behind.
    EXPECT_FALSE(QFile::exists(databasePath(home)));
}

}  // namespace
