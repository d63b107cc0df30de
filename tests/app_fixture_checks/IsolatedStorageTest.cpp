// The private folder of the check modes: made exclusively with 0700 whatever
// the umask, never over an existing path or link, and removed without
// following links; the settings suite is gone after its guard.

#include "base/CoachError.h"
#include "base/PrivateFolders.h"
#include "checks/IsolatedStorage.h"
#include "store/AppStore.h"
#include "support/FileMode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

// Tests the private folder and settings suite guards on a real temporary folder. errnoOf attempts
// one exclusive creation and turns the outcome into a number, 0 for success or the code of the
// FileError, so tests can compare it directly. Removal is tied to the end of a guard's scope, so
// those tests close an inner block first and then look at the file system.
int errnoOf(const QString& path) {
    try {
        storage::makePrivateFolder(path, storage::ExistingFolder::Refuse);
    } catch (const FileError& e) {
        return e.code();
    }
    return 0;
}

}  // namespace

TEST(IsolatedStorage, FolderIsOwnerOnlyUnderAnyUmask) {
    QTemporaryDir dir;
    int n = 0;
    // The last mask also strips the owner's write bit: a plain mkdir with 0700 would give 0500
    // under 0277, so creation cannot rely on the mode argument alone.
    for (mode_t mask : {mode_t(0022), mode_t(0077), mode_t(0277)}) {
        // The umask belongs to the whole process, so it is restored before the expectations run.
        const mode_t old = ::umask(mask);
        const QString path = dir.filePath(u"f%1"_s.arg(++n));
        const int code = errnoOf(path);
        ::umask(old);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(modeOf(path), 0700) << std::oct << mask;
    }
}

TEST(IsolatedStorage, ExistingPathsAndLinksAreRefusedAndKept) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"folder"_s), file = dir.filePath(u"file"_s);
    const QString link = dir.filePath(u"link"_s), dangling = dir.filePath(u"dangling"_s);
    ASSERT_TRUE(QDir().mkdir(folder));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_EQ(::symlink(QFile::encodeName(folder).constData(), QFile::encodeName(link).constData()), 0);
    // A check that follows links would find nothing at this path; EEXIST shows that the link
    // itself counts as existing.
    ASSERT_EQ(::symlink("/nonexistent-tandril-target", QFile::encodeName(dangling).constData()), 0);
    for (const QString& path : {folder, file, link, dangling}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(errnoOf(path), EEXIST);
    }
    // A refused folder is not the guard's to remove.
    EXPECT_THROW(isolated::PrivateFolder{link}, FileError);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // Creating the folder through the dangling link would have made its target.
    EXPECT_FALSE(QFileInfo::exists(u"/nonexistent-tandril-target"_s));
}

TEST(IsolatedStorage, RemovalDoesNotFollowLinks) {
    QTemporaryDir dir;
    const QString outside = dir.filePath(u"outside"_s);
    ASSERT_TRUE(QDir().mkdir(outside));
    QFile keep(outside + u"/keep.txt"_s);
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    const QString path = dir.filePath(u"private"_s);
    {
        isolated::PrivateFolder folder(path);
        ASSERT_TRUE(QDir().mkpath(path + u"/sub"_s));
        // The link sits one level down, so the recursive removal has to meet it while descending,
        // not just at the top.
        ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path + u"/sub/out"_s).constData()), 0);
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(QFileInfo::exists(outside + u"/keep.txt"_s));
}

TEST(IsolatedStorage, SuiteFileIsGoneAfterItsGuard) {
    QString path;
    {
        isolated::Suite suite(u"com.vosko.tandril.test-suite"_s);
        path = suite.settings()->fileName();
        // A stored value and a sync put the file on disk; without them the final check could pass
        // although nothing had been removed.
        suite.settings()->setValue(u"k"_s, 1);
        suite.settings()->sync();
        ASSERT_TRUE(QFile::exists(path));
    }
    EXPECT_FALSE(QFile::exists(path));
    // Beside the application's settings file (the test run's own folder).
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(AppStore::standardSettingsPath()).absolutePath());
}
