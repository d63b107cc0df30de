#include "model/ScreenshotOCR.h"
#include "support/AsyncTest.h"
#include "support/QtPrint.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

// Through the real recogniser: phone chat screenshots drawn here at twice
// the point size, with bubbles of both sides, a centred time, avatars and a
// bubble that wraps.

namespace {

struct Theme {
    const char* name;
    QColor page, leftBubble, leftText, rightBubble, rightText, time;
};

struct Bubble {
    bool right;
    QStringList lines;  // as wrapped on the phone
};

QFont chatFont(int pixelSize) {
    QFont font(u"Noto Sans CJK SC"_s);
    font.setPixelSize(pixelSize);
    return font;
}

QImage drawChat(const Theme& theme, const QString& time, const QList<Bubble>& bubbles, int textSize = 34) {
    QImage image(750, 1000, QImage::Format_RGB32);
    image.fill(theme.page);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont body = chatFont(textSize);
    const QFontMetrics metrics(body);
    int y = 40;
    painter.setFont(chatFont(25));
    painter.setPen(theme.time);
    painter.drawText(QRect(0, y, 750, 40), Qt::AlignCenter, time);
    y += 70;
    for (const Bubble& bubble : bubbles) {
        int width = 0;
        for (const QString& line : bubble.lines) width = std::max(width, metrics.horizontalAdvance(line));
        const int lineHeight = metrics.height() * 11 / 10;
        const QRect box(bubble.right ? 750 - 120 - width - 48 : 120, y, width + 48, int(bubble.lines.size()) * lineHeight + 38);
        // An avatar beside the bubble: a picture, no text.
        const QRect avatar(bubble.right ? 750 - 104 : 24, y, 80, 80);
        QLinearGradient gradient(avatar.topLeft(), avatar.bottomRight());
        gradient.setColorAt(0, QColor(0x6A5ACD));
        gradient.setColorAt(1, QColor(0xF4A460));
        painter.fillRect(avatar, gradient);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bubble.right ? theme.rightBubble : theme.leftBubble);
        painter.drawRoundedRect(box, 8, 8);
        painter.setPen(bubble.right ? theme.rightText : theme.leftText);
        painter.setFont(body);
        for (int i = 0; i < bubble.lines.size(); ++i)
            painter.drawText(QRect(box.left() + 24, box.top() + 19 + i * lineHeight, width + 10, lineHeight),
                             Qt::AlignLeft | Qt::AlignVCenter, bubble.lines[i]);
        y = std::max(box.bottom(), avatar.bottom()) + 30;
    }
    return image;
}

const Theme kLight{"light", QColor(0xEDEDED), Qt::white, QColor(0x191919), QColor(0x95EC69), QColor(0x191919), QColor(0xA8A8A8)};
const Theme kDark{"dark",           QColor(0x111111), QColor(0x2C2C2C), QColor(0xA6A6A6),
                  QColor(0x3EB575), QColor(0x0F0F0F), QColor(0x5E5E5E)};
const Theme kBlue{"blue", Qt::white, QColor(0xE9E9EB), Qt::black, QColor(0x0B84FE), Qt::white, QColor(0x8E8E93)};

const QString kTime = u"昨天 21:47"_s;
const QList<Bubble> kConversation{
    {false, {u"今天晚上一起吃饭吗"_s}},
    {true, {u"See you at 7pm"_s}},
    {false, {u"好的"_s}},
    {true, {u"我刚下班，路上有点堵"_s}},
};

// Lines compare without their spaces: whether the engine puts one between
// "昨天" and "21:47" is not what these tests are about.
QStringList withoutSpaces(QStringList lines) {
    for (QString& line : lines) line.remove(u' ');
    return lines;
}

QStringList expectedLines(const QList<Bubble>& bubbles) {
    QStringList lines{kTime};
    for (const Bubble& bubble : bubbles) lines += bubble.lines;
    return withoutSpaces(lines);
}

TEST(ChatScreenshotLayout, BubblesOfBothSidesAndColoursAreReadInOrder) {
    // White and green, grey text on dark grey, white text on blue: each
    // bubble colour and text polarity, left and right, time first.
    for (const Theme& theme : {kLight, kDark, kBlue}) {
        SCOPED_TRACE(theme.name);
        TesseractRecognizer recognizer;
        EXPECT_EQ(withoutSpaces(recognizer.lines(drawChat(theme, kTime, kConversation))), expectedLines(kConversation));
    }
}

TEST(ChatScreenshotLayout, AWrappedBubbleKeepsItsLinesInOrderBetweenItsNeighbours) {
    const QList<Bubble> bubbles{
        {true, {u"Are you free on Saturday?"_s}},
        {false, {u"I think we should talk"_s, u"about what happened last"_s, u"weekend, it upset me."_s}},
        {true, {u"其实我不是生气，只是"_s, u"觉得你最近总是很忙"_s}},
        {false, {u"好的，没问题"_s}},
    };
    TesseractRecognizer recognizer;
    EXPECT_EQ(withoutSpaces(recognizer.lines(drawChat(kLight, kTime, bubbles))), expectedLines(bubbles));
}

TEST(ChatScreenshotLayout, ACharacterTwiceRunningIsReadTheSameBothTimes) {
    // The Chinese model will not read one character twice running: 嗯嗯
    // came out as 嗯咽 at 30 px and 咽嗯 at 38 px.
    const QList<Bubble> bubbles{{false, {u"嗯嗯，收到"_s}}, {true, {u"哈哈哈哈笑死我了"_s}}};
    const struct {
        const Theme& theme;
        int textSize;
    } cases[] = {{kLight, 26}, {kDark, 26}, {kLight, 30}, {kDark, 30}, {kDark, 38}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.theme.name << " " << c.textSize);
        TesseractRecognizer recognizer;
        EXPECT_EQ(withoutSpaces(recognizer.lines(drawChat(c.theme, kTime, bubbles, c.textSize))), expectedLines(bubbles));
    }
}

// A cancel is no verdict on the image: the call ends as cancelled, never
// with "未能从图片 … 识别出文字", and no image after it is touched.
TEST(ChatScreenshotLayout, ACancelledCallEndsAsCancelledNotAsNoText) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"chat.png"_s);
    ASSERT_TRUE(drawChat(kLight, kTime, kConversation).save(path, "PNG"));
    auto cancel = std::make_shared<Cancellation>();
    cancel->cancel();
    EXPECT_THROW(asynctest::run(ScreenshotOCR::recognize(
                     {QUrl::fromLocalFile(path), QUrl::fromLocalFile(dir.filePath(u"missing.png"_s))}, cancel)),
                 CancellationError);
}

TEST(ChatScreenshotLayout, ARaisedStopFlagEndsTheRecogniser) {
    TesseractRecognizer recognizer;
    auto stop = std::make_shared<std::atomic_bool>(true);
    recognizer.watch(stop);
    EXPECT_THROW(recognizer.lines(drawChat(kDark, kTime, kConversation)), CancellationError);
}

}  // namespace
