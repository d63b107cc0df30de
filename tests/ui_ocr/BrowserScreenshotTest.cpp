#include "model/ScreenshotOCR.h"
#include "support/AsyncTest.h"
#include "support/QtPrint.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// Through the real recogniser: chat screenshots drawn by a browser
// (tests/fixtures/ocr-chat/draw.py) or by PIL
// (bench/browser-screenshots/desktop_pil.py --fixtures), not by the product's
// own drawing, in the looks that used to lose text.

namespace {

QString fixture(const char* name, const char* folder = "ocr-chat") {
    return QStringLiteral(TANDRIL_SOURCE_DIR) + u"/tests/fixtures/"_s + QString::fromUtf8(folder) + u'/' +
           QString::fromUtf8(name);
}

// The recognised lines of one screenshot, without heading and reminder.
QStringList recognisedLines(const char* name, const char* folder = "ocr-chat") {
    // A slow recognition on a busy machine is no failure: the watchdog only
    // ends one that hangs, well inside the suite's CTest timeout.
    const QString text =
        asynctest::run(ScreenshotOCR::recognize({QUrl::fromLocalFile(fixture(name, folder))}), std::chrono::minutes(25));
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty()) lines.removeFirst();                                                 // the heading
    while (!lines.isEmpty() && !lines.last().startsWith(u"请用户核对"_s)) lines.removeLast();  // up to the reminder
    if (!lines.isEmpty()) lines.removeLast();
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Spaces aside, and in NFKC: the engine writes a full-width "：" or "？" as
// its ASCII form, which a reader takes for the same text.
QString withoutSpaces(QString s) {
    s = s.normalized(QString::NormalizationForm_KC);
    s.remove(u' ');
    return s;
}

qsizetype editDistance(const QString& a, const QString& b) {
    std::vector<qsizetype> row(size_t(b.size()) + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) row[size_t(j)] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            row[size_t(j)] = std::min({row[size_t(j)] + 1, row[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[size_t(b.size())];
}

// Each expected line is one of the recognised lines, spaces aside, with one
// wrong character allowed per ten: the engine misreads a few characters in
// a hundred, while the faults these tests guard against lose a whole line or
// script, or add a character beside an emoji, which no short line survives.
void expectLines(const QStringList& recognised, const QStringList& expected) {
    for (const QString& line : expected) {
        const QString want = withoutSpaces(line);
        qsizetype best = want.size();
        for (const QString& got : recognised) best = std::min(best, editDistance(withoutSpaces(got), want));
        EXPECT_LE(best, want.size() / 10) << "missing: " << line.toStdString() << "\nrecognised:\n"
                                          << recognised.join(u'\n').toStdString();
    }
}

TEST(BrowserScreenshot, BubblesOnAWallpaperAreRead) {
    // A gradient behind the bubbles: the page has no colour of its own.
    expectLines(recognisedLines("wallpaper.png"),
                {u"周末有空吗？想约你看电影"_s, u"记得带伞，天气预报说有雨"_s, u"我刚下班，路上有点堵"_s});
}

TEST(BrowserScreenshot, AMostlyLatinLineKeepsItsChinese) {
    // The bubble wraps after 改, as the browser drew it.
    expectLines(recognisedLines("mixed.png"), {u"Good morning! 今天的会议改"_s, u"到三点"_s, u"Thanks! 你真细心"_s});
}

TEST(BrowserScreenshot, AnEmojiBetweenCharactersIsLeftOutAndSpoilsNoNeighbour) {
    expectLines(recognisedLines("emoji.png"), {u"晚安明天见"_s, u"太好了那就这么定了"_s});
}

TEST(BrowserScreenshot, AQuotedReplyIsReadWithItsBubble) {
    // Inside the bubble, and in a grey box under the next one.
    const QStringList lines = recognisedLines("quote.png");
    expectLines(lines, {u"好的，我马上到"_s, u"小雨：今天晚上一起吃饭吗"_s, u"那我先点菜了"_s, u"我：好的，我马上到"_s});
    // The small grey sender name, besides the title.
    EXPECT_EQ(lines.count(u"小雨"_s), 2) << lines.join(u'\n').toStdString();
}

// The fewest edits that make `line` of some stretch of `text`.
qsizetype editsWithin(const QString& text, const QString& line) {
    std::vector<qsizetype> row(size_t(text.size()) + 1, 0);  // a stretch may start anywhere
    for (qsizetype i = 1; i <= line.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= text.size(); ++j) {
            const qsizetype above = row[size_t(j)];
            row[size_t(j)] =
                std::min({row[size_t(j)] + 1, row[size_t(j) - 1] + 1, diagonal + (line[i - 1] == text[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return *std::min_element(row.begin(), row.end());
}

// The recognised line that holds `line`, one wrong character per ten
// allowed; -1 when none does.
qsizetype holdingLine(const QStringList& recognised, const QString& line) {
    const QString want = withoutSpaces(line);
    qsizetype best = -1, fewest = want.size() / 10 + 1;
    for (qsizetype i = 0; i < recognised.size(); ++i)
        if (const qsizetype d = editsWithin(withoutSpaces(recognised[i]), want); d < fewest) best = i, fewest = d;
    return best;
}

// The lines the browser laid out in a picture of tests/fixtures/ocr-browser
// (or another folder), top to bottom.
QStringList laidOutLines(const char* picture, const char* folder = "ocr-browser") {
    QFile file(fixture(picture, folder).replace(u".png"_s, u".json"_s));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QStringList lines;
    for (const QJsonValue line : QJsonDocument::fromJson(file.readAll()).object().value(u"lines").toArray())
        lines.append(line.toObject().value(u"text").toString());
    return lines;
}

// Text drawn on no bubble of its own colour (times over a wallpaper, small
// grey and coloured sender names, a quote's grey box) is found as surely as
// the messages, and read in the order the browser drew it.
TEST(BrowserScreenshot, EveryLaidOutLineIsFoundInOrder) {
    for (const char* picture : {"gradient-wallpaper.png", "pattern-wallpaper.png", "group-senders.png", "quoted-reply.png"}) {
        SCOPED_TRACE(picture);
        const QStringList recognised = recognisedLines(picture, "ocr-browser");
        const QStringList expected = laidOutLines(picture);
        ASSERT_FALSE(expected.isEmpty());
        // Each within one recognised line (a time may share the row of the
        // bubble's last line), one wrong character per ten, and the lines
        // that hold them in the laid-out order.
        qsizetype previous = -1;
        for (const QString& line : expected) {
            const qsizetype best = holdingLine(recognised, line);
            EXPECT_GE(best, 0) << "missing: " << line.toStdString() << "\nrecognised:\n" << recognised.join(u'\n').toStdString();
            if (best < 0) continue;
            EXPECT_GE(best, previous) << "out of order: " << line.toStdString() << "\nrecognised:\n"
                                      << recognised.join(u'\n').toStdString();
            previous = best;
        }
    }
}

// The neural reader's alphabet lacks many Traditional characters (颱 說 週 嗎
// 擔 幫) and it drops some it has (廳 麵 鍋): a Traditional chat reads whole.
TEST(BrowserScreenshot, TraditionalCharactersTheReaderLacksAreRead) {
    const QStringList recognised = recognisedLines("traditional.png", "ocr-browser");
    const QStringList expected = laidOutLines("traditional.png");
    ASSERT_EQ(expected.size(), 3);
    expectLines(recognised, expected);
    const QString all = recognised.join(QString());
    for (const QChar c : u"說週嗎擔幫廳麵鍋"_s)
        EXPECT_TRUE(all.contains(c)) << "missing " << QString(c).toStdString() << "\nrecognised:\n"
                                     << recognised.join(u'\n').toStdString();
}

// A line wider than the reader's widest input used to be squeezed into it
// and lose characters ("试试" as "试", "8:15" as "815", "G1234" as
// "G123"): 80 characters at 13 px read whole, one misread at most. The same
// line cut out of its window, a picture one line high, used to be stretched
// out of shape to the detector's size and found in two fragments.
TEST(BrowserScreenshot, ALineOf80CharactersIsReadWhole) {
    for (const char* picture : {"line-80.png", "line-cut-out.png"}) {
        SCOPED_TRACE(picture);
        const QStringList recognised = recognisedLines(picture, "ocr-desktop");
        const QStringList expected = laidOutLines(picture, "ocr-desktop");
        ASSERT_EQ(expected.size(), 1);
        ASSERT_EQ(withoutSpaces(expected[0]).size(), 80);
        ASSERT_EQ(recognised.size(), 1) << recognised.join(u'\n').toStdString();
        EXPECT_LE(editDistance(withoutSpaces(recognised[0]), withoutSpaces(expected[0])), 1)
            << "recognised: " << recognised[0].toStdString();
    }
}

// A 1920-wide window at 90% zoom: 12 px text beside a contact list, whose
// lines the detector sees only a few pixels high at the scale that fits the
// window; every line is found, the contact list's small grey ones too.
TEST(BrowserScreenshot, ADesktopWindowAt90PercentIsReadWhole) {
    const QStringList recognised = recognisedLines("desktop-90.png", "ocr-desktop");
    const QStringList expected = laidOutLines("desktop-90.png", "ocr-desktop");
    ASSERT_GE(expected.size(), 40);
    for (const QString& line : expected)
        EXPECT_GE(holdingLine(recognised, line), 0) << "missing: " << line.toStdString() << "\nrecognised:\n"
                                                    << recognised.join(u'\n').toStdString();
}

// A 1920-wide Traditional window at 100%: the reader writes the small text
// of its contact list in Simplified forms (陈静, 别) where Tesseract's
// Traditional reading misreads it too; none of them is left.
TEST(BrowserScreenshot, ATraditionalDesktopWindowHoldsNoSimplifiedForms) {
    const QStringList recognised = recognisedLines("traditional-100.png", "ocr-desktop");
    const QStringList expected = laidOutLines("traditional-100.png", "ocr-desktop");
    ASSERT_GE(expected.size(), 40);
    ASSERT_TRUE(expected.contains(u"陳靜"_s));
    EXPECT_GE(holdingLine(recognised, u"陳靜"_s), 0) << "recognised:\n" << recognised.join(u'\n').toStdString();
    // The Simplified forms of characters the window shows.
    for (const QChar c : u"陈静别说谢帮处来晓锅"_s)
        EXPECT_FALSE(recognised.join(QString()).contains(c)) << "Simplified " << QString(c).toStdString() << "\nrecognised:\n"
                                                             << recognised.join(u'\n').toStdString();
}

}  // namespace
