#include "model/ScreenshotOCR.h"
#include "support/AsyncTest.h"
#include "support/QtPrint.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

// Through the real recogniser: the shapes of screenshots besides a phone's
// screen, from pictures another engine drew.

namespace {

QString fixture(const QString& path) { return QStringLiteral(TANDRIL_SOURCE_DIR) + u"/tests/fixtures/"_s + path; }

// The recognised lines of one picture, without heading and reminder.
QStringList recognisedLines(const QString& path) {
    // Slow on a busy machine is no failure: the watchdog only ends a hang.
    const QString text = asynctest::run(ScreenshotOCR::recognize({QUrl::fromLocalFile(path)}), std::chrono::minutes(25));
    QStringList lines = text.split(u'\n');
    lines.removeFirst();
    const qsizetype reminder = lines.indexOf(u"请用户核对截图顺序和聊天双方的说话人映射。"_s);
    if (reminder >= 0) lines = lines.mid(0, reminder);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Spaces aside: where a line's box starts moves the reader's spaces between
// Latin and Chinese ("到 10:30 了", "到10:30了"), which a reader takes for the same text.
QStringList withoutSpaces(QStringList lines) {
    for (QString& line : lines) line.remove(u' ');
    return lines;
}

// A long scrolling capture: the same small chat eight times down a page of
// 9,000 px in its own page colour, so that some copy lies across wherever the
// page is cut for reading. Each copy reads as the chat alone does, once, in order.
TEST(ScreenshotShapes, ALongCaptureReadsEveryCopyOnceInOrder) {
    const QImage chat(fixture(u"ocr-browser/mixed-latin.png"_s));
    ASSERT_FALSE(chat.isNull());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString alone = dir.filePath(u"alone.png"_s);
    ASSERT_TRUE(chat.save(alone));
    const QStringList once = withoutSpaces(recognisedLines(alone));
    ASSERT_GE(once.size(), 3) << once.join(u'|').toStdString();

    constexpr int kCopies = 8, kHeight = 9000;
    QImage page(chat.width(), kHeight, QImage::Format_RGB32);
    page.fill(chat.pixelColor(1, 1));
    {
        QPainter painter(&page);
        for (int i = 0; i < kCopies; ++i) painter.drawImage(0, 300 + i * 1070, chat);
    }
    const QString capture = dir.filePath(u"long capture.png"_s);
    ASSERT_TRUE(page.save(capture));
    QStringList expected;
    for (int i = 0; i < kCopies; ++i) expected += once;
    EXPECT_EQ(withoutSpaces(recognisedLines(capture)), expected);
}

// Desktop text drawn for an LCD screen fringes its stems with colour; it reads
// as the same lines drawn in grey do, and as they were written.
TEST(ScreenshotShapes, SubpixelTextReadsAsGreyscaleTextDoes) {
    QFile lines(fixture(u"ocr-lcd/lines.txt"_s));
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
    const QStringList written = QString::fromUtf8(lines.readAll()).trimmed().split(u'\n');
    for (const QString& name : {u"grey.png"_s, u"subpixel.png"_s}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(recognisedLines(fixture(u"ocr-lcd/"_s + name)), written);
    }
}

// A desktop window has messages where a phone has its signal and battery
// symbols, the right third of its top: there they are read.
TEST(ScreenshotShapes, ADesktopWindowKeepsTheMessagesAtItsTopRight) {
    QFile lines(fixture(u"ocr-lcd/desktop-top.txt"_s));
    ASSERT_TRUE(lines.open(QIODevice::ReadOnly));
    const QStringList shown = QString::fromUtf8(lines.readAll()).trimmed().split(u'\n');
    EXPECT_EQ(withoutSpaces(recognisedLines(fixture(u"ocr-lcd/desktop-top.png"_s))), withoutSpaces(shown));
}

}  // namespace
