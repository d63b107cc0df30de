#include "support/ArchiveFixture.h"
#include "support/QtPrint.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

QString databasePath(const PrivateHome& home) { return home.dataHome() + u"/Tandril/ChatArchive/chat-archive.sqlite"_s; }

TEST(ArchiveModes, ImportPrintsProgressAndSummary) {
    PrivateHome home;
    QTemporaryDir source;
    ArchiveFixture fixture(source.path());
    fixture.addPlainConversation(u"联系人"_s, u"小林"_s, u"wxid_lin"_s, 2500, 1);

    ProcessResult r = runTandril({u"--import-archive"_s, source.path()}, home.environment());
    ASSERT_TRUE(r.finished) << r.err.toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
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
    QFile db(databasePath(home));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    QByteArray before = db.readAll();
    db.close();

    ProcessResult r = runTandril({u"--import-archive"_s, empty.path()}, home.environment());
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.startsWith(u"IMPORT FAILED: 聊天资料库："_s)) << r.err.toStdString();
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
    ASSERT_FALSE(r.outLines().isEmpty());
    EXPECT_TRUE(r.outLines().last().endsWith(u"; 30 total retained. Local only."_s)) << r.out.toStdString();
    for (const QString& line : r.outLines().mid(0, r.outLines().size() - 1))
        EXPECT_TRUE(line.startsWith(u"CLEAN: "_s)) << line.toStdString();
}

}  // namespace
