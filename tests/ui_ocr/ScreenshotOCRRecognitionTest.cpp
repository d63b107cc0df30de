#include "model/ScreenshotOCR.h"
#include "support/AsyncTest.h"

#include <QFont>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

// Through the real recogniser: a screenshot drawn here, a line of Latin
// text and a line of Chinese in a large font.

namespace {

const QString kLatin = u"See you at 7pm"_s;
const QString kChinese = u"今天晚上一起吃饭吗"_s;

QImage drawnChat(QColor background) {
    QImage image(900, 260, QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(Qt::black);
    QFont latin(u"DejaVu Sans"_s);
    latin.setPixelSize(48);
    painter.setFont(latin);
    painter.drawText(QPoint(40, 90), kLatin);
    QFont chinese(u"Noto Sans CJK SC"_s);
    chinese.setPixelSize(48);
    painter.setFont(chinese);
    painter.drawText(QPoint(40, 200), kChinese);
    return image;
}

// Slow on a busy machine is no failure: the watchdog only ends a hang.
QString recognize(const QList<QUrl>& urls) { return asynctest::run(ScreenshotOCR::recognize(urls), std::chrono::minutes(25)); }

TEST(ScreenshotRecognition, ReadsBothLinesUnderTheImageHeading) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A transparent screenshot must read like an opaque one: the pixels are
    // flattened onto white before recognition.
    const struct {
        const char* name;
        QColor background;
    } cases[] = {{"聊天截图.png", Qt::white}, {"transparent.png", Qt::transparent}};
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drawnChat(c.background).save(dir.filePath(name), "PNG"));
        EXPECT_EQ(recognize({QUrl::fromLocalFile(dir.filePath(name))}), u"【截图来源："_s + name + u"】\n"_s + kLatin + u"\n"_s +
                                                                            kChinese +
                                                                            u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s);
    }
}

TEST(ScreenshotRecognition, AnImageWithoutTextFails) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage blank(400, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    ASSERT_TRUE(blank.save(dir.filePath(u"blank.png"_s), "PNG"));
    try {
        recognize({QUrl::fromLocalFile(dir.filePath(u"blank.png"_s))});
        ADD_FAILURE() << "no failure";
    } catch (const CoachError& e) {
        EXPECT_EQ(e.message(), u"未能从图片 blank.png 识别出文字"_s);
    }
}

}  // namespace
