/*
 * Runs the storage layer on real files in the temporary home: private folders, atomic replacement,
 * ranges copied between open files, and the background write thread. Results are read back through
 * a separate QFile, and folder listings include hidden names so that a leftover temporary would
 * show. The ranged writes are chained, each result serving as a source for a later step.
 */
#include "support/store/StoreTest.h"

#include "store/StorageFiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <vector>

class StorageFilesTest : public StoreTest {};

TEST_F(StorageFilesTest, AtomicWriteIsPrivateWhateverTheUmaskAndLeavesNoTemporary) {
    const QString dir = home.path() + u"/w";
    storage::PosixFileWriter writer;
    // A umask of 0 strips no permission bits, so a mode requested too wide would show. It belongs
    // to the whole process and is restored before the checks.
    const mode_t old = ::umask(0);
    storage::makePrivateFolder(dir + u"/a/b");
    writer.writeAtomically(dir + u"/a/b/f.json", "one", 0600);
    writer.writeAtomically(dir + u"/a/b/f.json", "two", 0600);
    ::umask(old);
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(modeOf(dir + u"/a"), 0700);
    EXPECT_EQ(modeOf(dir + u"/a/b"), 0700);
    EXPECT_EQ(modeOf(dir + u"/a/b/f.json"), 0600);
    QFile f(dir + u"/a/b/f.json");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "two");
    EXPECT_EQ(QDir(dir + u"/a/b").entryList(QDir::Files | QDir::Hidden), QStringList{u"f.json"_s});

    // Pieces are written in order, empty ones and more than one batch included.
    QList<QByteArray> parts;
    QByteArray expected;
    // Indexes 0, 7, 14 and so on give empty pieces, the others their number and a comma, so a lost
    // or misplaced piece changes the text.
    for (int i = 0; i < 3000; ++i) {
        parts.append(i % 7 ? QByteArray::number(i) + ',' : QByteArray());
        expected += parts.last();
    }
    writer.writePartsAtomically(dir + u"/a/b/f.json", parts, 0600);
    QFile g(dir + u"/a/b/f.json");
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_EQ(g.readAll(), expected);

    try {
        // The writer does not create the parent folder; makePrivateFolder has to come first.
        writer.writeAtomically(dir + u"/missing/f.json", "x", 0600);
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// Ranges of open files are copied among the bytes in order; the written file handed back holds each part at its
// offset, so it can be the source of the next write. A range past its
// source's end (a file changed under us) fails the write and leaves the
// target as it was.
TEST_F(StorageFilesTest, RangesOfOpenFilesAreWrittenInOrder) {
    const QString dir = home.path() + u"/r";
    storage::makePrivateFolder(dir);
    QFile source(dir + u"/source");
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    QByteArray sourceBytes;
    // Over a megabyte: the fallback reads it in more than one go.
    for (int i = 0; i < 300000; ++i) sourceBytes += char('a' + i % 26);
    sourceBytes = sourceBytes.repeated(5);
    source.write(sourceBytes);
    // QFile buffers its writes, so it must be closed before the raw descriptor below reads the
    // whole file.
    source.close();
    storage::PosixFileWriter writer;
    const auto from =
        std::make_shared<const storage::KeptFile>(::open(QFile::encodeName(source.fileName()).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(from->fd.fd, 0);
    // The source has 1,500,000 bytes. The parts start at 0, 1, 6, 6, 6, 1,499,006 and 1,499,007 in
    // the target, 1,499,009 bytes in all; empty parts do not move the offset.
    const QList<storage::WritePart> parts{QByteArray("<"),
                                          storage::FileRange{from, 3, 5},
                                          storage::FileRange{from, 0, 0},
                                          QByteArray(),
                                          storage::FileRange{from, 1000, qint64(sourceBytes.size()) - 1000},
                                          QByteArray(">"),
                                          storage::FileRange{from, 0, 2}};
    const QByteArray expected = "<" + sourceBytes.mid(3, 5) + sourceBytes.mid(1000) + ">" + sourceBytes.left(2);
    const QString target = dir + u"/f.json";
    const std::shared_ptr<const storage::KeptFile> written = writer.writeRangesAtomically(target, parts, 0600);
    ASSERT_TRUE(written);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), expected);
    EXPECT_EQ(modeOf(target), 0600);
    // Close-on-exec keeps a child process from inheriting the kept descriptor.
    EXPECT_TRUE(::fcntl(written->fd.fd, F_GETFD) & FD_CLOEXEC);
    // The written file as the next source, read back range by range.
    qint64 at = 0;
    for (const storage::WritePart& p : parts) {
        EXPECT_EQ(storage::bytesOf(storage::FileRange{written, at, p.size()}), storage::bytesOf(p));
        at += p.size();
    }
    // Source and target are the same path here. It works because the descriptor stays with the old
    // file while the name moves to the new one. Offset 1 skips the "<", so five source bytes and
    // "!" remain.
    writer.writeRangesAtomically(target, {storage::FileRange{written, 1, 5}, QByteArray("!")}, 0600);
    EXPECT_EQ(storage::bytesOf(storage::FileRange{written, 0, 1}), "<") << "the replaced file is unchanged";
    // This handle still refers to the replaced file; only opening the path again shows the new
    // one.
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), sourceBytes.mid(3, 5) + "!");
    try {
        // Starts two bytes before the end and asks for three, so the last byte is missing.
        writer.writeRangesAtomically(target, {QByteArray("x"), storage::FileRange{from, qint64(sourceBytes.size()) - 2, 3}},
                                     0600);
        ADD_FAILURE() << "copied past the source's end";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), EIO);
    }
    f.close();
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), sourceBytes.mid(3, 5) + "!");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{u"f.json"_s, u"source"_s}));
}

// wait() hands back each write's own failure, once; the thread's end lets
// the write in flight run.
TEST_F(StorageFilesTest, TheWriteThreadHandsBackEachWritesFailureAndEndsAfterItsWrite) {
    // Declared outside the block so that it outlives the thread, whose tasks append to it.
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
        // No wait follows, so only the thread's destructor can ensure that 3 is there when the
        // vector is read.
        thread.start([&] { ran.push_back(3); });
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(StorageFilesTest, OnlyARegularFileHasASize) {
    const QString path = home.path() + u"/big";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();
    EXPECT_EQ(storage::fileSize(path), 1000);
    // A device exists and can be opened, but it yields no size rather than zero.
    EXPECT_EQ(storage::fileSize(u"/dev/null"_s), std::nullopt);
}
