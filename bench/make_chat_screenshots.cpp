// Draws a set of phone chat screenshots for bench_ocr_accuracy: NAME.png,
// NAME.jpg or NAME.heic, each with NAME.txt holding the lines a reader sees,
// top to bottom. Usage: bench_make_chat_screenshots FOLDER

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTextStream>

#include <libheif/heif.h>

#include <cstdio>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// One look for a whole set of screens. Lengths ending in Pt are in points and are multiplied by
// Screen::scale when drawn. The entries in themes() fill the fields by position, so a new field
// must be added in the same place in each of them.
struct Theme {
    QString name;
    QColor background, barBackground, title, statusText;
    QColor leftBubble, leftText, rightBubble, rightText;
    QColor time, timePill;  // an invalid pill: the time sits on the background
    qreal bodyPt;
    bool avatars;
    // Corner radius of the bubbles. It also picks the avatar's shape: above 10 the avatar is an
    // ellipse, otherwise a square with slightly rounded corners.
    qreal radiusPt;
    // An invalid colour means that no line is drawn under the title bar.
    QColor separator;
};

// QColor::fromRgb ignores the alpha byte, so a six-digit value such as 0xEDEDED gives an opaque
// colour although its top byte is zero.
QColor rgb(QRgb value) { return QColor::fromRgb(value); }

// The order counts: main hands out seeds and file formats by position, so inserting or moving a
// theme changes the pictures and formats of those after it.
const QList<Theme>& themes() {
    static const QList<Theme> list{
        // light grey page, white and green bubbles
        {u"light"_s, rgb(0xEDEDED), rgb(0xEDEDED), rgb(0x191919), rgb(0x000000), rgb(0xFFFFFF), rgb(0x191919), rgb(0x95EC69),
         rgb(0x191919), rgb(0xA8A8A8), QColor(), 17, true, 4, QColor()},
        // dark page, grey text on dark grey bubbles, dark text on green
        {u"dark"_s, rgb(0x111111), rgb(0x1E1E1E), rgb(0xD5D5D5), rgb(0xFFFFFF), rgb(0x2C2C2C), rgb(0xA6A6A6), rgb(0x3EB575),
         rgb(0x0F0F0F), rgb(0x5E5E5E), QColor(), 17, true, 4, QColor()},
        // white page, grey and blue bubbles, no avatars
        {u"blue"_s, rgb(0xFFFFFF), rgb(0xF6F6F6), rgb(0x000000), rgb(0x000000), rgb(0xE9E9EB), rgb(0x000000), rgb(0x0B84FE),
         rgb(0xFFFFFF), rgb(0x8E8E93), QColor(), 17, false, 18, rgb(0xD1D1D6)},
        // night blue page, times in a pill
        {u"night"_s, rgb(0x0E1621), rgb(0x17212B), rgb(0xF5F5F5), rgb(0xF5F5F5), rgb(0x182533), rgb(0xE4ECF2), rgb(0x2B5278),
         rgb(0xF5F5F5), rgb(0x9FB3C8), rgb(0x1E2C3A), 16, true, 12, QColor()},
        // blue-grey page, white and light green bubbles, smaller type
        {u"pastel"_s, rgb(0x9BB1CF), rgb(0x2F3B4F), rgb(0xFFFFFF), rgb(0xFFFFFF), rgb(0xFFFFFF), rgb(0x222222), rgb(0x8DE055),
         rgb(0x222222), rgb(0xFFFFFF), rgb(0x7E93B0), 15, true, 14, QColor()},
    };
    return list;
}

// Width and height are in pixels, scale is pixels per point. At scale 2.625 the 1080 pixel screen
// is about 411 points wide.
struct Screen {
    int width, height;
    qreal scale;
};

// main divides its running count by 5, the number of entries here, to get the theme's index; the
// two must change together.
const Screen kScreens[] = {
    {750, 1334, 2.0}, {1080, 1920, 2.625}, {1170, 2532, 3.0}, {1290, 2796, 3.0}, {828, 1792, 2.0},
};

// drawScreenshot starts at a random index and steps forward through this list, so adding, removing
// or reordering texts changes what a given seed draws.
const QStringList kMessages{
    u"在吗"_s,
    u"好"_s,
    u"今天晚上一起吃饭吗？"_s,
    u"我刚下班，路上有点堵，大概七点半到"_s,
    u"没关系，你慢慢来，我先去点菜"_s,
    u"See you at 7pm"_s,
    u"Sounds good to me!"_s,
    u"I think we should talk about what happened last weekend, I was upset and I did not explain it well."_s,
    u"你上次说的那家店叫什么名字来着？我想周末带爸妈去试试"_s,
    u"周六见面吗"_s,
    u"嗯嗯，收到"_s,
    u"Are you free on Saturday afternoon?"_s,
    u"其实我不是生气，只是觉得你最近好像总是很忙，我们都没怎么好好聊过天。"_s,
    u"对不起，这周项目上线，每天都加班到很晚"_s,
    u"那下周末我们去爬山吧，顺便拍点照片"_s,
    u"OK"_s,
    u"Happy birthday!"_s,
    u"我明天早上八点的飞机，估计中午到上海"_s,
    u"记得带伞，天气预报说下午有雨"_s,
    u"Thanks, I will call you when I land."_s,
    u"你觉得我应该怎么回复她比较好"_s,
    u"晚安"_s,
    u"哈哈哈哈笑死我了"_s,
    u"Let me check my calendar and get back to you tonight"_s,
    u"下班后我去超市买点水果，你要不要吃草莓"_s,
    u"我们好像很久没有一起看电影了，这周五晚上有空的话一起去看那部新上映的电影吧"_s,
    u"好的，没问题"_s,
    u"Can we move dinner to 8:30?"_s,
    u"你到家了吗"_s,
    u"到了，刚洗完澡"_s,
};

const QStringList kTimes{u"昨天 21:47"_s,        u"上午 10:02"_s, u"星期三 18:30"_s,
                         u"Yesterday 9:41 PM"_s, u"14:05"_s,      u"2026年3月8日 下午3:20"_s,
                         u"Today 8:15 AM"_s};
const QStringList kTitles{u"小雨"_s, u"Alex Chen"_s, u"妈妈"_s, u"林晓（工作）"_s, u"Sam"_s, u"陈老师"_s};
const QStringList kClock{u"9:41"_s, u"10:08"_s, u"21:37"_s, u"7:52"_s, u"15:16"_s};

// The size is set in pixels, so it doesn't depend on the resolution Qt assumes for the screen. It
// is rounded to a whole pixel: 17 points at scale 2.625 are 44.625, which gives 45.
QFont font(qreal pixelSize, int weight = QFont::Normal) {
    QFont f(u"Noto Sans CJK SC"_s);
    f.setPixelSize(qRound(pixelSize));
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Looks at one UTF-16 unit. The limit also takes in full-width punctuation such as the Chinese
// comma, so a line may break before or after it.
bool isWide(QChar c) { return c.unicode() >= 0x2E80; }

// Greedy wrapping as a phone does it: between words for Latin text, between
// any two characters for Chinese.
QStringList wrap(const QString& text, const QFontMetricsF& metrics, qreal width) {
    // First the text is cut into pieces that may not be split: each wide character alone, each
    // other word with the space after it. "See you at 7pm" gives "See ", "you ", "at " and "7pm".
    QStringList tokens;
    QString word;
    for (const QChar c : text) {
        if (isWide(c)) {
            // The comma operator keeps both steps under the one if. A word that runs straight into
            // a wide character ends here, so a break is possible between them.
            if (!word.isEmpty()) tokens << word, word.clear();
            tokens << QString(c);
        } else if (c == u' ') {
            word += c;
            tokens << word, word.clear();
        } else {
            word += c;
        }
    }
    if (!word.isEmpty()) tokens << word;
    QStringList lines;
    QString line;
    for (const QString& token : tokens) {
        // Measured without the outer spaces, so a space at the line's end never forces a break. A
        // piece wider than the limit gets a line of its own and isn't cut; the test for an empty
        // line keeps a blank line from being added before it.
        if (!line.isEmpty() && metrics.horizontalAdvance(QString(line + token).trimmed()) > width) {
            lines << line.trimmed();
            line.clear();
        }
        line += token;
    }
    // Text that is empty or only spaces gives no lines at all.
    if (!line.trimmed().isEmpty()) lines << line.trimmed();
    return lines;
}

// Draws from the caller's generator, so a change in the number of random values used here also
// changes the messages that follow in the same screenshot.
void drawAvatar(QPainter& p, const QRectF& r, QRandomGenerator& random, bool round) {
    // A photo-like square: a gradient with a few soft shapes, never text.
    QLinearGradient gradient(r.topLeft(), r.bottomRight());
    gradient.setColorAt(0, QColor::fromHsv(random.bounded(360), 90 + random.bounded(100), 120 + random.bounded(120)));
    gradient.setColorAt(1, QColor::fromHsv(random.bounded(360), 60 + random.bounded(120), 80 + random.bounded(150)));
    QPainterPath clip;
    if (round)
        clip.addEllipse(r);
    else
        clip.addRoundedRect(r, r.width() * 0.1, r.width() * 0.1);
    p.save();
    // The shapes below are centred anywhere in the square and can reach past its edge; the clip
    // cuts them off. The restore at the end lifts it again, without which the bubble drawn next
    // would be clipped to the avatar.
    p.setClipPath(clip);
    p.fillRect(r, gradient);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(QColor::fromHsv(random.bounded(360), 80, 200, 150));
        // The diameter is 0.30 to 0.69 of the avatar's width.
        const qreal d = r.width() * (0.3 + random.bounded(40) / 100.0);
        p.drawEllipse(QPointF(r.left() + random.bounded(int(r.width())), r.top() + random.bounded(int(r.height()))), d / 2,
                      d / 2);
    }
    p.restore();
}

void drawStatusAndTitle(QPainter& p, const Theme& t, const Screen& s, const QString& clock, const QString& title,
                        QStringList& expected) {
    const qreal k = s.scale;
    // Together 91 points, the same figure from which drawScreenshot starts its first row.
    const qreal statusH = 47 * k, titleH = 44 * k;
    p.fillRect(QRectF(0, 0, s.width, statusH + titleH), t.barBackground);
    p.setPen(t.statusText);
    p.setFont(font(15 * k, QFont::DemiBold));
    p.drawText(QRectF(28 * k, 0, 80 * k, statusH), Qt::AlignVCenter | Qt::AlignLeft, clock);
    // Text goes into expected as it is drawn, from the top down, so the list ends up in reading
    // order.
    expected << clock;
    // signal bars, wifi, battery
    p.setPen(Qt::NoPen);
    p.setBrush(t.statusText);
    const qreal right = s.width - 24 * k, mid = statusH / 2;
    // Four bars 2.5, 5, 7.5 and 10 points high. The top moves up by as much as the height grows,
    // so they share a base 5 points below the middle.
    for (int i = 0; i < 4; ++i)
        p.drawRoundedRect(QRectF(right - 72 * k + i * 5 * k, mid + 5 * k - (i + 1) * 2.5 * k, 3.5 * k, (i + 1) * 2.5 * k), k, k);
    // Qt counts these angles in sixteenths of a degree: a wedge from 45 to 135 degrees, opening
    // upwards.
    p.drawPie(QRectF(right - 48 * k, mid - 6 * k, 16 * k, 16 * k), 45 * 16, 90 * 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(t.statusText, 1 * k));
    p.drawRoundedRect(QRectF(right - 25 * k, mid - 6 * k, 23 * k, 12 * k), 3 * k, 3 * k);
    p.fillRect(QRectF(right - 23 * k, mid - 4 * k, 15 * k, 8 * k), t.statusText);
    // back chevron, title, more
    const qreal top = statusH;
    p.setPen(QPen(t.title, 2.2 * k, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF chevron[] = {{24 * k, top + 12 * k}, {14 * k, top + 22 * k}, {24 * k, top + 32 * k}};
    p.drawPolyline(chevron, 3);
    p.setPen(t.title);
    p.setFont(font(17 * k, QFont::DemiBold));
    p.drawText(QRectF(0, top, s.width, titleH), Qt::AlignCenter, title);
    expected << title;
    p.setPen(Qt::NoPen);
    p.setBrush(t.title);
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(s.width - (18 + i * 7) * k, top + 22 * k), 2 * k, 2 * k);
    // One pixel at any scale, on the last row of the title bar.
    if (t.separator.isValid()) p.fillRect(QRectF(0, top + titleH - 1, s.width, 1), t.separator);
}

// Returns the y of the bar's upper edge, which drawScreenshot uses as the lower limit for
// messages. The bar holds no text, so nothing is added to the expected lines.
qreal drawInputBar(QPainter& p, const Theme& t, const Screen& s) {
    const qreal k = s.scale;
    const qreal h = 56 * k + 34 * k;
    const qreal top = s.height - h;
    p.fillRect(QRectF(0, top, s.width, h), t.barBackground);
    p.setPen(QPen(t.time, 1.5 * k));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(10 * k, top + 12 * k, 30 * k, 30 * k));
    // The input field follows the page: white on a light one, dark grey on a dark one. The pastel
    // page has a lightness of 181 and counts as light.
    p.setBrush(t.background.lightness() > 128 ? rgb(0xFFFFFF) : rgb(0x2A2A2A));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(48 * k, top + 9 * k, s.width - 130 * k, 38 * k), 6 * k, 6 * k);
    p.setPen(QPen(t.time, 1.5 * k));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(s.width - 76 * k, top + 12 * k, 30 * k, 30 * k));
    p.drawEllipse(QRectF(s.width - 40 * k, top + 12 * k, 30 * k, 30 * k));
    p.fillRect(QRectF(s.width / 2.0 - 67 * k, s.height - 13 * k, 134 * k, 5 * k), t.time);
    return top;
}

QImage drawScreenshot(const Theme& t, const Screen& s, quint32 seed, QStringList& expected) {
    QRandomGenerator random(seed);
    QImage image(s.width, s.height, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the page colour has to be filled in before anything
    // is drawn.
    image.fill(t.background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const qreal k = s.scale;

    drawStatusAndTitle(p, t, s, kClock[random.bounded(kClock.size())], kTitles[random.bounded(kTitles.size())], expected);
    const qreal bottom = drawInputBar(p, t, s) - 8 * k;

    const QFont body = font(t.bodyPt * k);
    const QFontMetricsF metrics(body);
    const QFont timeFont = font(12.5 * k);
    const QFontMetricsF timeMetrics(timeFont);
    const qreal lineH = metrics.height() * 1.12;
    const qreal padX = 12 * k, padY = 9.5 * k;
    const qreal avatar = 40 * k, margin = 12 * k, gap = 9 * k;
    // Distance from the screen's edge to the bubble: 12 + 40 + 9 = 61 points beside an avatar, 16
    // without one.
    const qreal inset = t.avatars ? margin + avatar + gap : 16 * k;
    // The share of the width is for the whole bubble, so the padding comes off. At 750 pixels and
    // scale 2 with avatars that leaves 465 - 48 = 417 pixels for text.
    const qreal maxText = s.width * (t.avatars ? 0.62 : 0.68) - 2 * padX;

    qreal y = 91 * k + 14 * k;
    int message = random.bounded(kMessages.size());
    bool first = true;
    // Each round places a time, in some rounds only, and then a message. Both check their room
    // before they draw or add to expected, so the list never names a line that was left out. A
    // time can be the last thing on the page when its message no longer fits.
    while (true) {
        // The first round always shows a time, later ones about one in five.
        if (first || random.bounded(5) == 0) {
            const QString time = kTimes[random.bounded(kTimes.size())];
            const qreal h = timeMetrics.height() + (t.timePill.isValid() ? 8 * k : 0);
            if (y + h + 10 * k > bottom) break;
            const qreal w = timeMetrics.horizontalAdvance(time) + 16 * k;
            const QRectF box((s.width - w) / 2, y, w, h);
            if (t.timePill.isValid()) {
                p.setPen(Qt::NoPen);
                p.setBrush(t.timePill);
                p.drawRoundedRect(box, h / 2, h / 2);
            }
            p.setPen(t.time);
            p.setFont(timeFont);
            p.drawText(box, Qt::AlignCenter, time);
            expected << time;
            y += h + 14 * k;
            first = false;
        }
        const QString text = kMessages[message];
        // Moves on by one to three places, so the same entry never comes twice in a row. From
        // index 28 of 30 a random 2 leads to 31 % 30 = 1.
        message = (message + 1 + random.bounded(3)) % kMessages.size();
        const bool right = random.bounded(2) == 1;
        const QStringList lines = wrap(text, metrics, maxText);
        qreal widest = 0;
        for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
        const qreal bw = widest + 2 * padX, bh = lines.size() * lineH + 2 * padY;
        // A short message can be lower than its avatar, so the taller of the two decides whether
        // the row fits, and below also how far y moves on.
        if (y + std::max(bh, t.avatars ? avatar : 0.0) > bottom) break;
        const qreal bx = right ? s.width - inset - bw : inset;
        if (t.avatars)
            drawAvatar(p, QRectF(right ? s.width - margin - avatar : margin, y, avatar, avatar), random, t.radiusPt > 10);
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(bx, y, bw, bh), t.radiusPt * k, t.radiusPt * k);
        if (t.avatars) {  // the small tail towards the avatar
            // dir points away from the bubble. The tail's tip lies 6 points outside, within the 9
            // point gap to the avatar, and its base one pixel inside the bubble's edge.
            const qreal tx = right ? bx + bw : bx, dir = right ? 1 : -1;
            QPolygonF tail{{tx - dir, y + 13 * k}, {tx + dir * 6 * k, y + 19 * k}, {tx - dir, y + 25 * k}};
            bubble.addPolygon(tail);
            bubble.setFillRule(Qt::WindingFill);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(right ? t.rightBubble : t.leftBubble);
        p.drawPath(bubble.simplified());
        p.setPen(right ? t.rightText : t.leftText);
        p.setFont(body);
        for (int i = 0; i < lines.size(); ++i) {
            // The rectangle is as wide as the bubble although the text starts one padding in,
            // which leaves two paddings to spare beyond the widest line.
            p.drawText(QRectF(bx + padX, y + padY + i * lineH, bw, lineH), Qt::AlignVCenter | Qt::AlignLeft, lines[i]);
            // Added line by line as wrapped, not as one message, because the list holds what is
            // seen on the screen.
            expected << lines[i];
        }
        y += std::max(bh, t.avatars ? avatar : 0.0) + 14 * k;
    }
    return image;
}

// Returns false at the first libheif step that is checked and fails, for instance when no HEVC
// encoder is available. The unique_ptrs release what was made so far on each of these returns.
bool writeHeic(const QImage& source, const QString& path) {
    // Three bytes per pixel in red, green, blue order, the layout of the interleaved plane filled
    // below.
    const QImage image = source.convertToFormat(QImage::Format_RGB888);
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, &heif_encoder_release);
    heif_encoder_set_lossy_quality(encoder.get(), 70);
    heif_image* rawImage = nullptr;
    if (heif_image_create(image.width(), image.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage).code !=
        heif_error_Ok)
        return false;
    std::unique_ptr<heif_image, decltype(&heif_image_release)> heif(rawImage, &heif_image_release);
    if (heif_image_add_plane(heif.get(), heif_channel_interleaved, image.width(), image.height(), 8).code != heif_error_Ok)
        return false;
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(heif.get(), heif_channel_interleaved, &stride);
    // Copied row by row because both sides may pad their rows: QImage aligns them to 4 bytes, so
    // 750 pixels take 2252 bytes instead of 2250, and libheif reports its own stride.
    for (int y = 0; y < image.height(); ++y) memcpy(plane + y * stride, image.constScanLine(y), image.width() * 3);
    if (heif_context_encode_image(context.get(), heif.get(), encoder.get(), nullptr, nullptr).code != heif_error_Ok) return false;
    return heif_context_write_to_file(context.get(), QFile::encodeName(path).constData()).code == heif_error_Ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which loads the platform plugin in its constructor.
    // With "offscreen" no display is needed, yet fonts still work.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is built, since Qt takes its own options out of argc and argv
    // first.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) return 1;
    heif_init(nullptr);
    int made = 0;
    // A fixed start makes the choices repeat from run to run. It is raised before use, so the 25
    // pictures get the seeds 8 to 32.
    quint32 seed = 7;
    for (const Theme& theme : themes()) {
        int screenIndex = 0;
        for (const Screen& screen : kScreens) {
            QStringList expected;
            const QImage image = drawScreenshot(theme, screen, ++seed, expected);
            // The formats rotate with the theme, so every theme meets each one.
            const char* formats[] = {"png", "jpg", "heic"};
            // made / 5 is the theme's index, because a failure ends the program and made therefore
            // counts every picture before this one. The first theme runs png, jpg, heic, png, jpg;
            // the second starts at jpg.
            const QString format = QString::fromLatin1(formats[(screenIndex + made / 5) % 3]);
            ++screenIndex;
            // bench_ocr_accuracy takes the part before the first dash as the look, so a theme's
            // name must not contain one.
            const QString name = u"%1-%2x%3"_s.arg(theme.name).arg(screen.width).arg(screen.height);
            const QString imagePath = folder.filePath(name + u'.' + format);
            bool saved = false;
            if (format == u"heic"_s)
                saved = writeHeic(image, imagePath);
            else
                saved = image.save(imagePath, format == u"jpg"_s ? "JPEG" : "PNG", format == u"jpg"_s ? 85 : -1);
            QFile text(folder.filePath(name + u".txt"_s));
            // When the image could not be saved, the text file isn't opened, so no list is created
            // for it. Pairs written earlier stay in the folder.
            if (!saved || !text.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(imagePath));
                return 1;
            }
            text.write((expected.join(u'\n') + u'\n').toUtf8());
            ++made;
        }
    }
    std::printf("%d screenshots in %s\n", made, qPrintable(folder.path()));
    return 0;
}
