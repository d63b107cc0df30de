// Private folders: every level made 0700 whatever the umask, nothing but a
// real folder accepted in the folder's place, and removal that never leaves
// the tree through a link.

#include "base/CoachError.h"
#include "base/PrivateFolders.h"
#include "support/FileMode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

int errnoOf(const QString& path, storage::ExistingFolder existing) {
    try {
        storage::makePrivateFolder(path, existing);
    } catch (const FileError& e) {
        return e.code();
    }
    return 0;
}

void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

void link(const QString& target, const QString& path) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

}  // namespace

TEST(PrivateFolders, EveryLevelIsOwnerOnlyUnderAnyUmask) {
    QTemporaryDir home;
    int n = 0;
    for (mode_t mask : {mode_t(0), mode_t(0022), mode_t(0077)}) {
        SCOPED_TRACE(mask);
        const QString top = home.filePath(u"t%1"_s.arg(++n));
        const mode_t old = ::umask(mask);
        const int code = errnoOf(top + u"/a/b"_s, storage::ExistingFolder::Reuse);
        ::umask(old);
        EXPECT_EQ(code, 0);
        for (const QString& level : QStringList{top, top + u"/a"_s, top + u"/a/b"_s})
            EXPECT_EQ(modeOf(level), 0700) << level.toStdString();
    }

    // An existing folder of ours is kept, contents and all. Group and others
    // lose their access; what the owner chose stays, so a folder made
    // read-only is not made writable behind the user's back.
    const struct {
        mode_t before, after;
    } existing[] = {{0755, 0700}, {0750, 0700}, {0700, 0700}, {0555, 0500}, {0500, 0500}, {0300, 0300}};
    for (const auto& c : existing) {
        SCOPED_TRACE(c.before);
        const QString folder = home.filePath(u"existing-%1"_s.arg(c.before, 0, 8));
        ASSERT_TRUE(QDir().mkdir(folder));
        touch(folder + u"/kept"_s);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.before), 0);
        EXPECT_EQ(errnoOf(folder, storage::ExistingFolder::Reuse), 0);
        EXPECT_EQ(modeOf(folder), int(c.after));
        EXPECT_TRUE(QFileInfo::exists(folder + u"/kept"_s));
    }
    const QString wide = home.filePath(u"existing-755"_s);
    // A folder that must be new is refused and left as it was.
    EXPECT_EQ(errnoOf(wide, storage::ExistingFolder::Refuse), EEXIST);
    EXPECT_TRUE(QFileInfo::exists(wide + u"/kept"_s));
}

TEST(PrivateFolders, OnlyARealFolderIsAcceptedInItsPlace) {
    QTemporaryDir home;
    // The folder a link points at is somebody else's: its mode must survive.
    const QString elsewhere = home.filePath(u"elsewhere"_s);
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
    const QString file = home.filePath(u"file"_s);
    touch(file);

    struct Case {
        const char* name;
        QString target;  // empty: a plain file in the folder's place
        int reuse;       // the errno when an existing folder may be reused
    };
    const Case cases[] = {
        {"link to a folder", elsewhere, ENOTDIR},
        {"link to a file", file, ENOTDIR},
        {"dangling link", home.filePath(u"never-there"_s), ENOTDIR},
        {"plain file", QString(), ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = home.filePath(QString::fromLatin1(c.name).replace(u' ', u'-'));
        if (c.target.isEmpty())
            touch(path);
        else
            link(c.target, path);
        EXPECT_EQ(errnoOf(path, storage::ExistingFolder::Reuse), c.reuse);
        EXPECT_EQ(errnoOf(path, storage::ExistingFolder::Refuse), EEXIST);
        // Nothing made through the link, and the path is as it was.
        EXPECT_EQ(QFileInfo(path).isSymLink(), !c.target.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(home.filePath(u"never-there"_s)));
    }
    EXPECT_EQ(modeOf(elsewhere), 0755);
    // A file where a parent should be.
    EXPECT_EQ(errnoOf(file + u"/below"_s, storage::ExistingFolder::Reuse), ENOTDIR);
}

TEST(PrivateFolders, RemovalNeverFollowsLinks) {
    QTemporaryDir home;
    const QString outside = home.filePath(u"outside"_s);
    ASSERT_TRUE(QDir().mkpath(outside + u"/inner"_s));
    touch(outside + u"/inner/keep"_s);
    const QString tree = home.filePath(u"tree"_s);
    ASSERT_TRUE(QDir().mkpath(tree + u"/sub"_s));
    touch(tree + u"/sub/file"_s);
    link(outside, tree + u"/sub/link"_s);
    link(outside + u"/inner/keep"_s, tree + u"/file-link"_s);
    storage::removeTree(tree);
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_TRUE(QFile::exists(outside + u"/inner/keep"_s));

    // A link given as the root is removed itself, not its target's contents.
    link(outside, tree);
    storage::removeTree(tree);
    EXPECT_FALSE(QFileInfo(tree).isSymLink());
    EXPECT_TRUE(QFile::exists(outside + u"/inner/keep"_s));

    // Missing paths are fine; the quiet form says whether anything was left.
    storage::removeTree(home.filePath(u"never-there"_s));
    EXPECT_TRUE(storage::removeTreeQuietly(home.filePath(u"never-there/below"_s)));
    const QString file = home.filePath(u"file"_s);
    touch(file);
    EXPECT_FALSE(storage::removeTreeQuietly(file + u"/below"_s));
    EXPECT_TRUE(storage::removeTreeQuietly(outside));
    EXPECT_FALSE(QFileInfo::exists(outside));
}
