// The frame every check mode shares, whatever the environment: a display
// that does not answer, a platform that cannot start, a temporary folder that
// is not there. Each way out is a PASS or a FAIL line with its exit status.

#include "PassLines.h"
#include "base/CoachError.h"
#include "support/QtPrint.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

// A display no X server answers on.
QProcessEnvironment withDeadDisplay(const PrivateHome& home) {
    QProcessEnvironment env = environmentWithPath(home, u"/usr/bin:/bin"_s);
    env.remove(u"QT_QPA_PLATFORM"_s);
    env.insert(u"DISPLAY"_s, u":7319"_s);
    return env;
}

QSet<QString> rootEntries() {
    const QStringList names = QDir(u"/"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return QSet<QString>(names.cbegin(), names.cend());
}

}  // namespace

TEST(CheckFrame, ADisplayThatDoesNotAnswerLeavesTheChecksOffscreen) {
    const struct {
        QString mode;
        QString pass;
    } cases[] = {{u"--app-status-check"_s, appStatusPass}, {u"--composer-check"_s, composerPass}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        PrivateHome home;
        const ProcessResult r = runTandril({c.mode}, withDeadDisplay(home));
        ASSERT_TRUE(r.finished) << "the mode did not end by itself";
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.pass);
        EXPECT_EQ(r.err, QString());
    }
}

// A platform the user chose that cannot start ends in a FAIL line, not an abort.
TEST(CheckFrame, APlatformThatCannotStartEndsInAFailLine) {
    PrivateHome home;
    QProcessEnvironment env = withDeadDisplay(home);
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    const ProcessResult r = runTandril({u"--app-status-check"_s}, env);
    ASSERT_TRUE(r.finished) << "the mode aborted";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(r.err.startsWith(u"FAIL: 检查意外中止："_s)) << r.err.toStdString();
    EXPECT_EQ(r.err.count(u'\n'), 1) << r.err.toStdString();
}

// Qt reads a missing temporary folder as "": the checks would build their
// folders in "/". They fail instead, naming the folder, and make nothing.
TEST(CheckFrame, AMissingTemporaryFolderFailsNamingItAndCreatesNothing) {
    PrivateHome home;
    QFile plain(home.path() + u"/plain-file"_s);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const struct {
        QString mode;
        QString tmpdir;
        QString reason;
    } cases[] = {
        {u"--app-status-check"_s, home.path() + u"/no-such-folder"_s, u"文件或文件夹不存在。"_s},
        {u"--self-check"_s, home.path() + u"/no-such-folder"_s, u"文件或文件夹不存在。"_s},
        {u"--usability-check"_s, home.path() + u"/plain-file"_s, describeErrno(ENOTDIR)},
    };
    const QSet<QString> before = rootEntries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        QProcessEnvironment env = environmentWithPath(home, fakeRuntimeFolder() + u":/usr/bin:/bin"_s);
        env.insert(u"TMPDIR"_s, c.tmpdir);
        const ProcessResult r = runTandril({c.mode}, env);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, QString());
        EXPECT_EQ(r.err, u"FAIL: 临时文件夹不可用（"_s + c.tmpdir + u"）："_s + c.reason + u'\n');
    }
    EXPECT_FALSE(QFileInfo::exists(home.path() + u"/no-such-folder"_s));
    EXPECT_EQ(rootEntries() - before, QSet<QString>());
    EXPECT_EQ(QDir(home.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}
