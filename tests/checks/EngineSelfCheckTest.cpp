#include "checks/EngineSelfCheck.h"

#include "base/CoachError.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

// A resource folder holding one article for each category the check routes to.
class Resources {
public:
    // Without articles the folder still exists but is empty, so the check meets missing articles
    // and not a missing folder.
    explicit Resources(bool withArticles = true) {
        if (!withArticles) return;
        for (const QString& category :
             {u"主动表达、第一次见面"_s, u"15-分手背叛与关系修复"_s, u"17-中国法律安全与危机转介"_s, u"07-沟通冲突与修复"_s}) {
            QDir(m_dir.path()).mkpath(u"upstream/references/"_s + category);
            QFile f(m_dir.filePath(u"upstream/references/"_s + category + u"/要点.md"_s));
            if (f.open(QIODevice::WriteOnly)) f.write("# 要点\n\n先分清事实和猜测。\n");
        }
    }
    QString path() const { return m_dir.path(); }

private:
    // Deletes the folder when the object goes, so a Resources must outlive the check that reads
    // from it.
    QTemporaryDir m_dir;
};

// The test process has a temporary folder of its own (support/PrivateTemporaryFolder.h).
QStringList leftoverImages() { return QDir(QDir::tempPath()).entryList({u"tandril-ocr-*"_s}, QDir::Files); }

// Stands in for on-device recognition: checks that it was handed the fixture
// image and answers like the recogniser would.
struct FakeRecognizer {
    QString answer;
    // Points at the test's own list, because the recogniser is passed as a temporary and could not
    // be asked afterwards. The list must outlive the run.
    QList<QString>* seen;
    // The paths are taken by value: a coroutine keeps its own copy of such a parameter, while a
    // reference could dangle once it is suspended.
    QCoro::Task<QString> operator()(QList<QString> paths) const {
        *seen = paths;
        // An empty list gives an empty path and so a null image, whose size does not match. The
        // answer is then empty, as it is for an unreadable or wrongly sized picture.
        QImage image(paths.value(0));
        if (image.size() != QSize(1200, 400)) co_return QString();
        co_return answer;
    }
};

}  // namespace

TEST(EngineSelfCheck, PassesAgainstTheRealEngineAndLeavesNoImage) {
    Resources resources;
    QList<QString> seen;
    // Compared with the list after the run, so an image that was already there does not fail this
    // test.
    const QStringList before = leftoverImages();
    QString failure = asynctest::run(
        EngineSelfCheck::failure(resources.path(), FakeRecognizer{u"【截图来源：a.png】\nHELLO SCREENSHOT"_s, &seen}));
    EXPECT_EQ(failure.toStdString(), "");
    ASSERT_EQ(seen.size(), 1);
    EXPECT_TRUE(QFileInfo(seen.first()).fileName().startsWith(u"tandril-ocr-"_s));
    EXPECT_TRUE(seen.first().endsWith(u".png"_s));
    EXPECT_FALSE(QFile::exists(seen.first()));
    EXPECT_EQ(leftoverImages(), before);
}

// A fixture that cannot be written fails with the file system's reason, not
// as an encoding failure.
TEST(EngineSelfCheck, AFixtureWriteErrorIsPassedOn) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"missing-folder/tandril-ocr-x.png"_s);
    QString failure;
    try {
        // If nothing is thrown, the text stays empty and the comparison below fails.
        EngineSelfCheck::makeOCRFixture(path);
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    EXPECT_EQ(failure, describeErrno(ENOENT));
    EXPECT_FALSE(QFileInfo::exists(path));
    // The same call into an existing folder writes a 1200 x 400 image.
    EngineSelfCheck::makeOCRFixture(dir.filePath(u"ok.png"_s));
    EXPECT_EQ(QImage(dir.filePath(u"ok.png"_s)).size(), QSize(1200, 400));
}

// The two OCR rows fail from opposite sides: one answer has the heading but no text under it, the
// other has text but no heading. The check needs both.
TEST(EngineSelfCheck, StageFailuresAndTheirTexts) {
    Resources resources;
    Resources empty(false);
    QList<QString> seen;
    struct Case {
        const char* name;
        QString folder;
        QString recognised;
        QString failure;
    } cases[] = {
        {"no articles", empty.path(), u"【截图来源：a.png】\nHELLO"_s, u"提示词或中文路由自检失败"_s},
        {"text not recognised", resources.path(), u"【截图来源：a.png】\n"_s, u"OCR 自检失败"_s},
        {"no block heading", resources.path(), u"HELLO SCREENSHOT"_s, u"OCR 自检失败"_s},
    };
    for (const Case& c : cases) {
        seen.clear();
        EXPECT_EQ(asynctest::run(EngineSelfCheck::failure(c.folder, FakeRecognizer{c.recognised, &seen})).toStdString(),
                  c.failure.toStdString())
            << c.name;
        // Empty for the row without articles, which stops before recognition. For the other rows
        // it shows that a failed check removes its image too.
        for (const QString& p : seen) EXPECT_FALSE(QFile::exists(p)) << c.name;
    }
    // Routing fails before any image is drawn.
    seen.clear();
    asynctest::run(EngineSelfCheck::failure(empty.path(), FakeRecognizer{QString(), &seen}));
    EXPECT_TRUE(seen.isEmpty());
}

TEST(EngineSelfCheck, ARecognitionErrorPassesThroughAndTheImageIsRemoved) {
    Resources resources;
    QString path;
    auto failing = [&path](QList<QString> paths) -> QCoro::Task<QString> {
        path = paths.value(0);
        throw CoachError(u"识别失败（测试）"_s);
        // Not reached, but it makes the lambda a coroutine, so the exception is carried by the
        // task and not thrown from the call itself.
        co_return QString();
    };
    EXPECT_EQ(asynctest::run(EngineSelfCheck::failure(resources.path(), failing)).toStdString(), "识别失败（测试）");
    // Shows that the recogniser was really called. With an empty path the next line would pass
    // without proving anything.
    EXPECT_FALSE(path.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(EngineSelfCheck, FixtureImageIsBlackTextOnWhite) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"fixture.png"_s);
    EngineSelfCheck::makeOCRFixture(path);
    QImage image(path);
    ASSERT_EQ(image.size(), QSize(1200, 400));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
    // Looks at every second pixel in both directions, 600 x 200 = 120000 samples, so more than
    // 1000 dark ones means just under one percent of the picture.
    int dark = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            if (qGray(image.pixel(x, y)) < 64) ++dark;
    EXPECT_GT(dark, 1000);
}
