// Reading files whole: every byte where it stands, from where the file
// stood, and never more than the limit and one byte past it.

#include "base/FileRead.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

class FileReadTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
};

// A large file (many huge pages) is read whole: each byte lands where it
// stands in the file, from where the file stood, and the file is left past
// what was read.
TEST_F(FileReadTest, ALargeFileIsReadWholeAndInOrder) {
    const QString path = dir.path() + u"/large";
    QByteArray bytes(20 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 4096) & 0xff);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    struct Case {
        const char* why;
        qint64 skipped;
        qint64 limit;
        QByteArray expected;
    } cases[] = {
        {"whole", 0, storage::noLimit, bytes},
        {"from where it stands", 12345, storage::noLimit, bytes.mid(12345)},
        {"over the limit", 0, 10 << 20, bytes.left((10 << 20) + 1)},
    };
    for (const Case& c : cases) {
        const storage::Fd fd = storage::openForReading(path);
        ASSERT_EQ(::lseek(fd.fd, off_t(c.skipped), SEEK_SET), off_t(c.skipped)) << c.why;
        const QByteArray read = storage::readRegular(fd, path, c.limit);
        EXPECT_TRUE(read == c.expected) << c.why << ": " << read.size() << " bytes";
        EXPECT_GE(read.capacity() - read.size(), storage::readSlack) << c.why;
        EXPECT_EQ(::lseek(fd.fd, 0, SEEK_CUR), off_t(c.skipped + read.size())) << c.why;
    }
}

TEST_F(FileReadTest, ReadsAreCappedAtTheLimitPlusOne) {
    const QString path = dir.path() + u"/big";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();
    EXPECT_EQ(storage::readCapped(path, 10).size(), 11);
    EXPECT_EQ(storage::readCapped(path, 1000).size(), 1000);
}
