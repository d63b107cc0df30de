#include "support/store/StoreTest.h"

#include "store/StorageFiles.h"

#include <unistd.h>
#include <vector>

class StorageFilesTest : public StoreTest {};

TEST_F(StorageFilesTest, AtomicWriteIsPrivateWhateverTheUmaskAndLeavesNoTemporary) {
    const QString dir = home.path() + u"/w";
    storage::PosixFileWriter writer;
    const mode_t old = ::umask(0);
    storage::makePrivateFolder(dir + u"/a/b");
    writer.writeAtomically(dir + u"/a/b/f.json", "one", 0600);
    writer.writeAtomically(dir + u"/a/b/f.json", "two", 0600);
    ::umask(old);
    EXPECT_EQ(mode(dir), 0700);
    EXPECT_EQ(mode(dir + u"/a"), 0700);
    EXPECT_EQ(mode(dir + u"/a/b"), 0700);
    EXPECT_EQ(mode(dir + u"/a/b/f.json"), 0600);
    QFile f(dir + u"/a/b/f.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "two");
    EXPECT_EQ(QDir(dir + u"/a/b").entryList(QDir::Files | QDir::Hidden), QStringList{u"f.json"_s});

    // Pieces are written in order, empty ones and more than one batch included.
    QList<QByteArray> parts;
    QByteArray expected;
    for (int i = 0; i < 3000; ++i) {
        parts.append(i % 7 ? QByteArray::number(i) + ',' : QByteArray());
        expected += parts.last();
    }
    writer.writePartsAtomically(dir + u"/a/b/f.json", parts, 0600);
    QFile g(dir + u"/a/b/f.json");
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_EQ(g.readAll(), expected);

    try {
        writer.writeAtomically(dir + u"/missing/f.json", "x", 0600);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// wait() hands back each write's own failure, once; the thread's end lets
// the write in flight run.
TEST_F(StorageFilesTest, TheWriteThreadHandsBackEachWritesFailureAndEndsAfterItsWrite) {
    std::vector<int> ran;
    {
        storage::WriteThread thread;
        EXPECT_FALSE(thread.inFlight());
        EXPECT_FALSE(thread.wait());
        thread.start([&] {
            ran.push_back(1);
            throw FileError(ENOSPC, u"/x"_s);
        });
        EXPECT_TRUE(thread.inFlight());
        const std::exception_ptr failure = thread.wait();
        EXPECT_FALSE(thread.inFlight());
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), ENOSPC);
        }
        EXPECT_FALSE(thread.wait());
        thread.start([&] { ran.push_back(2); });
        EXPECT_FALSE(thread.wait());
        thread.start([&] { ran.push_back(3); });
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(StorageFilesTest, ReadsAreCappedAtTheLimitPlusOne) {
    const QString path = home.path() + u"/big";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();
    EXPECT_EQ(storage::readCapped(path, 10).size(), 11);
    EXPECT_EQ(storage::readCapped(path, 1000).size(), 1000);
    EXPECT_EQ(storage::fileSize(path), 1000);
    EXPECT_EQ(storage::fileSize(u"/dev/null"_s), std::nullopt);
}
