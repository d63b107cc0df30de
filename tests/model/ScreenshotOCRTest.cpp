/*
 * Feeds pictures written to a temporary folder through ScreenshotOCR::recognize and checks the
 * text or the failure that comes back. A recogniser that reports an image's size and brightness
 * stands in for real text recognition, so an expected string shows which file was decoded, in what
 * order, and that its pixels arrived. The fixture installs that recogniser through a factory
 * before the test body and removes it afterwards, and a shared counter tells whether a call got as
 * far as making one. Besides ordinary images, the fixture assembles HEIC grids byte by byte, so
 * that small files can declare huge pictures.
 */
#include "model/ScreenshotOCR.h"
#include "support/AsyncTest.h"
#include "support/Fifo.h"
#include "support/QtPrint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cerrno>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

// Expected once at the end of a result, after the last image's block, however many images there
// were. Its two leading line breaks give the same blank line that separates two blocks.
const QString kReminder = u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s;

// Reads what the pixels say instead of text: the image's size and whether it
// is dark, or nothing for a white image. That shows which image arrived, and
// that its pixels did.
class PixelRecognizer : public TextRecognizer {
public:
    // The count lives outside the recogniser, because the caller of the factory owns the object
    // and the test needs the number after it is gone.
    explicit PixelRecognizer(int* made) { ++*made; }
    // Samples the centre pixel. The default fill (20, 30, 90) has a gray value of 35 and reads as
    // "dark"; white is 255, above 240, and gives the empty list that stands for a picture without
    // text.
    QStringList lines(const QImage& image) override {
        const int gray = qGray(image.pixel(image.width() / 2, image.height() / 2));
        if (gray > 240) return {};
        return {u"%1x%2"_s.arg(image.width()).arg(image.height()), gray < 128 ? u"dark"_s : u"light"_s};
    }
};

class FailingRecognizer : public TextRecognizer {
public:
    QStringList lines(const QImage&) override { throw RecognitionError(); }
};

class ScreenshotOCRTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The factory captures this fixture and adds to its counter, so it must not stay installed
        // longer than the fixture lives; TearDown takes it out.
        ScreenshotOCR::setRecognizerFactory([this] { return std::make_unique<PixelRecognizer>(&m_recognizersMade); });
    }
    void TearDown() override { ScreenshotOCR::setRecognizerFactory(nullptr); }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(path(name)); }

    // Failures are reported with EXPECT because the ASSERT macros return without a value and do
    // not compile in a function that returns one.
    QUrl image(const QString& name, QSize size, const char* format, QColor colour = QColor(20, 30, 90)) const {
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(colour);
        EXPECT_TRUE(picture.save(path(name), format)) << name.toStdString();
        return url(name);
    }

    QUrl heic(const QString& name, QSize size) const { return file(name, encodedHeic(size)); }

    // A HEIC grid of `size` whose tiles are items of their own that all share
    // the bytes of one dark 512 x 512 tile: a few kilobytes that declare as
    // many pixels as the grid says.
    QUrl heicGrid(const QString& name, QSize size) const {
        constexpr int tile = 512;
        const QByteArray single = encodedHeic({tile, tile});
        // indexOf finds the box's four-letter type, which follows its 4-byte size. So the size is
        // read at the position minus 4, and the content starts at the position plus 4.
        const qsizetype mdat = single.indexOf("mdat");
        const qsizetype hvcC = single.indexOf("hvcC");
        EXPECT_TRUE(mdat > 4 && hvcC > 4);
        // The box size counts its own 8 header bytes, so they are subtracted to get the coded tile
        // alone. The hvcC box below is kept whole, header included, because it is reused as a
        // property.
        const QByteArray tileData = single.mid(mdat + 4, be32(single, mdat - 4) - 8);
        const QByteArray hvcCBox = single.mid(hvcC - 4, be32(single, hvcC - 4));
        // Rounds up so that the tiles cover the whole picture: 1290 x 30000 needs 3 columns and 59
        // rows, 177 tiles. The descriptor stores rows and columns less one in a byte each, so
        // neither may exceed 256.
        const int columns = (size.width() + tile - 1) / tile, rows = (size.height() + tile - 1) / tile;
        const int tiles = columns * rows;  // items 2 to tiles + 1; the grid is item 1

        // Two zero bytes for version and flags, which select 16-bit sizes, then rows and columns
        // less one, width and height: 8 bytes in all.
        const QByteArray gridDescriptor =
            QByteArray(2, 0) + char(rows - 1) + char(columns - 1) + u16(size.width()) + u16(size.height());
        // Built as a function of the tile offset, because that offset depends on the length of
        // this very box. The offset takes four bytes whatever its value, so a trial call with 0
        // has the final length.
        const auto meta = [&](quint32 tileOffset) {
            QByteArray entries = fullBox("infe", 2, u16(1) + u16(0) + "grid" + QByteArray(1, 0));
            QByteArray references = u16(1) + u16(tiles);
            // The grid has its size (property 3); each tile its coding (1, essential) and size (2).
            QByteArray associations = u32(quint32(tiles + 1)) + u16(1) + char(1) + char(3);
            // 4-byte offsets and lengths; the grid's descriptor in idat (construction 1).
            QByteArray locations = QByteArray(1, 0x44) + QByteArray(1, 0) + u16(tiles + 1) + u16(1) + u16(1) + u16(0) + u16(1) +
                                   u32(0) + u32(quint32(gridDescriptor.size()));
            // A tile adds 44 bytes: 21 here, 2 for its reference, 5 for its properties and 16 for
            // its location. All locations point at the same bytes, so 32000 x 32000, with 63 x 63
            // = 3969 tiles, needs about 175 KB of them.
            for (int item = 2; item < tiles + 2; ++item) {
                entries += fullBox("infe", 2, u16(item) + u16(0) + "hvc1" + QByteArray(1, 0));
                references += u16(item);
                // Two properties: 0x81 is property 1 with the essential bit set, and 2 is the
                // tile's size.
                associations += u16(item) + char(2) + char(0x81) + char(2);
                locations += u16(item) + u16(0) + u16(0) + u16(1) + u32(tileOffset) + u32(quint32(tileData.size()));
            }
            const auto ispe = [](int w, int h) { return fullBox("ispe", 0, u32(quint32(w)) + u32(quint32(h))); };
            // The order inside ipco gives the properties their numbers, counted from 1: the coding
            // is 1, the tile size 2, the grid size 3. Reordering them would break the associations
            // written above.
            return fullBox("meta", 0,
                           fullBox("hdlr", 0, u32(0) + "pict" + u32(0) + u32(0) + u32(0) + QByteArray(1, 0)) +
                               fullBox("pitm", 0, u16(1)) + fullBox("iinf", 0, u16(tiles + 1) + entries) +
                               fullBox("iref", 0, box("dimg", references)) +
                               box("iprp", box("ipco", hvcCBox + ispe(tile, tile) + ispe(size.width(), size.height())) +
                                               fullBox("ipma", 0, associations)) +
                               fullBox("iloc", 1, locations) + box("idat", gridDescriptor));
        };
        const QByteArray ftyp = box("ftyp", QByteArray("heic") + u32(0) + "mif1heic");
        // The tile data follows ftyp, meta and the 8 header bytes of mdat. Offsets count from the
        // start of the file, so anything put in front must be added here.
        const quint32 tileOffset = quint32(ftyp.size() + meta(0).size() + 8);
        return file(name, ftyp + meta(tileOffset) + box("mdat", tileData));
    }

    static QByteArray encodedHeic(QSize size) {
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        EXPECT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
        heif_image* picture = nullptr;
        heif_image_create(size.width(), size.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture);
        heif_image_add_plane(picture, heif_channel_interleaved, size.width(), size.height(), 8);
        int stride = 0;
        // A row may be padded, so the loop steps by the stride the library reports and not by
        // width times 3.
        uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                uint8_t* p = plane + y * stride + x * 3;
                p[0] = 20, p[1] = 30, p[2] = 90;
            }
        }
        EXPECT_EQ(heif_context_encode_image(context, picture, encoder, nullptr, nullptr).code, heif_error_Ok);
        QByteArray bytes;
        // Appends instead of assigning, so the bytes stay complete even if the library hands them
        // over in several pieces.
        heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                               static_cast<QByteArray*>(out)->append(static_cast<const char*>(data), qsizetype(size));
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                           }};
        EXPECT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
        heif_encoder_release(encoder);
        heif_image_release(picture);
        heif_context_free(context);
        return bytes;
    }

    static QByteArray u16(int v) { return QByteArray(1, char(v >> 8)) + char(v & 0xff); }
    static QByteArray u32(quint32 v) { return u16(int(v >> 16)) + u16(int(v & 0xffff)); }
    // Each byte goes through quint8 first: a plain char of 0x80 or more may be negative, and its
    // sign bits would spoil the others.
    static qsizetype be32(const QByteArray& b, qsizetype at) {
        return qsizetype(quint8(b[at])) << 24 | qsizetype(quint8(b[at + 1])) << 16 | qsizetype(quint8(b[at + 2])) << 8 |
               qsizetype(quint8(b[at + 3]));
    }
    // The size field counts itself and the type, hence the 8: the grid's 8-byte descriptor becomes
    // a box of 16 bytes.
    static QByteArray box(const char* type, const QByteArray& payload) {
        return u32(quint32(payload.size() + 8)) + type + payload;
    }
    // A box whose payload starts with one version byte and three flag bytes, here all zero flags.
    static QByteArray fullBox(const char* type, int version, const QByteArray& payload) {
        return box(type, QByteArray(1, char(version)) + QByteArray(3, 0) + payload);
    }

    QUrl file(const QString& name, const QByteArray& data) const {
        QFile out(path(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(data);
        return url(name);
    }

    static QString recognize(const QList<QUrl>& urls) { return asynctest::run(ScreenshotOCR::recognize(urls)); }

    // Turns the outcome into a string so that one comparison covers the message, a failure of
    // another type and no failure at all. CoachError is caught first because the second handler
    // would take any standard exception.
    static QString failureText(const QList<QUrl>& urls) {
        try {
            recognize(urls);
        } catch (const CoachError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return u"(other failure) "_s + describe(e);
        }
        return u"(no failure)"_s;
    }

    QTemporaryDir m_dir;
    // GoogleTest makes a new fixture for each test, so the count starts at 0 every time.
    int m_recognizersMade = 0;
};

TEST_F(ScreenshotOCRTest, RefusesAnEmptyListAndMoreThanEightBeforeTouchingAFile) {
    QList<QUrl> missing;
    for (int i = 0; i < 9; ++i) missing.append(url(u"missing-%1.png"_s.arg(i)));
    EXPECT_EQ(failureText({}), u"请至少选择一张截图"_s);
    EXPECT_EQ(failureText(missing), u"一次最多识别 8 张截图"_s);
    EXPECT_EQ(m_recognizersMade, 0);

    // Eight are allowed: the first missing file is what fails.
    missing.removeLast();
    try {
        recognize(missing);
        ADD_FAILURE() << "no failure";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_EQ(e.path(), path(u"missing-0.png"_s));
    }
}

TEST_F(ScreenshotOCRTest, OneBlockPerImageInTheOrderGiven) {
    const QUrl first = image(u"第一张.png"_s, {80, 40}, "PNG");
    const QUrl second = image(u"IMG_0002.png"_s, {60, 30}, "PNG");
    // Passed in the reverse of the order in which the files were made, so a result sorted by
    // creation time would not match.
    EXPECT_EQ(recognize({second, first}),
              u"【截图来源：IMG_0002.png】\n60x30\ndark\n\n【截图来源：第一张.png】\n80x40\ndark"_s + kReminder);
    EXPECT_EQ(recognize({first}), u"【截图来源：第一张.png】\n80x40\ndark"_s + kReminder);
    EXPECT_EQ(m_recognizersMade, 2);  // one recogniser per call, not per image
}

TEST_F(ScreenshotOCRTest, DecodesByContentWhateverTheExtension) {
    // The names contradict the contents: a PNG called .jpg here, and a HEIC called .png below.
    QFile::copy(image(u"source.png"_s, {33, 21}, "PNG").toLocalFile(), path(u"looks-like.jpg"_s));
    QFile::copy(heic(u"source.heic"_s, {64, 48}).toLocalFile(), path(u"apple.png"_s));
    const struct {
        QUrl url;
        QString lines;
    } cases[] = {
        {image(u"shot.jpeg"_s, {41, 17}, "JPEG"), u"41x17\ndark"_s},
        {image(u"shot.tiff"_s, {19, 23}, "TIFF"), u"19x23\ndark"_s},
        {url(u"source.heic"_s), u"64x48\ndark"_s},
        {url(u"looks-like.jpg"_s), u"33x21\ndark"_s},
        {url(u"apple.png"_s), u"64x48\ndark"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.fileName().toStdString());
        EXPECT_EQ(recognize({c.url}), u"【截图来源："_s + c.url.fileName() + u"】\n"_s + c.lines + kReminder);
    }
}

TEST_F(ScreenshotOCRTest, UnreadableImagesNameTheFile) {
    QByteArray png;
    {
        QFile source(image(u"whole.png"_s, {50, 50}, "PNG").toLocalFile());
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        png = source.readAll();
    }
    QDir(m_dir.path()).mkdir(u"folder.png"_s);
    // Nothing writes to the FIFO: a blocking open would never return.
    const Fifo fifo(path(u"pipe.png"_s));
    ASSERT_TRUE(fifo.made());
    // Formats that are not pixels of their own, or that users do not save
    // screenshots in, are refused whatever the name: an SVG would load the
    // picture it names, which the user never picked.
    const QUrl secret = image(u"secret.png"_s, {70, 70}, "PNG");
    const QByteArray svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"70\" height=\"70\"><image xlink:href=\"" +
        QFile::encodeName(secret.toLocalFile()) + "\" width=\"70\" height=\"70\"/></svg>";
    image(u"bitmap.bmp"_s, {12, 12}, "BMP");
    const QByteArray gif =
        QByteArray::fromHex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");
    // Besides foreign formats, the list has a PNG cut in half, an empty file, a folder, a pipe
    // without a writer and /dev/zero, which never ends, so reading it to the end would not return.
    const QUrl cases[] = {
        file(u"chat-shot.png"_s, svg),
        file(u"chat.svg"_s, svg),
        file(u"drawing.jpg"_s, "<?xml version=\"1.0\"?>\n" + svg),
        url(u"bitmap.bmp"_s),
        file(u"moving.gif"_s, gif),
        file(u"notes.png"_s, "just some text, not an image\n"),
        file(u"cut.png"_s, png.left(png.size() / 2)),
        file(u"empty.heic"_s, QByteArray()),
        url(u"folder.png"_s),
        url(u"pipe.png"_s),
        QUrl::fromLocalFile(u"/dev/zero"_s),
    };
    for (const QUrl& c : cases) {
        EXPECT_EQ(failureText({c}), u"无法读取图片 "_s + c.fileName() + u"，请使用 PNG、JPEG 或 HEIC"_s);
    }
    EXPECT_EQ(m_recognizersMade, 0);  // no picture ever reached the recogniser
}

TEST_F(ScreenshotOCRTest, FilesUpTo20MiBAreAccepted) {
    const QUrl atLimit = image(u"limit.png"_s, {10, 10}, "PNG");
    const QUrl over = image(u"big.png"_s, {10, 10}, "PNG");
    // Trailing zeros after the image's end leave it readable.
    ASSERT_TRUE(QFile::resize(atLimit.toLocalFile(), ScreenshotOCR::maximumFileSize));
    // One byte past the limit, while the other file sits exactly on it: the limit itself is still
    // allowed.
    ASSERT_TRUE(QFile::resize(over.toLocalFile(), ScreenshotOCR::maximumFileSize + 1));
    EXPECT_EQ(recognize({atLimit}), u"【截图来源：limit.png】\n10x10\ndark"_s + kReminder);
    // The accepted file comes first, so the message must name the second one.
    EXPECT_EQ(failureText({atLimit, over}), u"图片 big.png 超过 20MB"_s);
}

TEST_F(ScreenshotOCRTest, TheFirstFailureEndsTheWholeCall) {
    const QUrl text = image(u"text.png"_s, {30, 30}, "PNG");
    const QUrl blank = image(u"blank.png"_s, {30, 30}, "PNG", Qt::white);
    // The missing file after the blank one is never reached.
    EXPECT_EQ(failureText({text, blank, url(u"missing.png"_s)}), u"未能从图片 blank.png 识别出文字"_s);

    // Replaces the fixture's factory for the rest of this test.
    ScreenshotOCR::setRecognizerFactory([] { return std::make_unique<FailingRecognizer>(); });
    EXPECT_THROW(recognize({text}), RecognitionError);
}

// A long capture is a screenshot like any other, in every format; only a
// picture declaring more pixels than any screen makes is refused, by a text
// that names its size, before any of its pixels is decoded.
TEST_F(ScreenshotOCRTest, LongCapturesAreReadInEveryFormat) {
    // 1290 x 30000 is 38.7 million pixels, well below the 100 million named in the refusal text.
    const QUrl cases[] = {
        image(u"long.png"_s, {1290, 30000}, "PNG"),
        image(u"long.jpg"_s, {1290, 30000}, "JPEG"),
        heicGrid(u"long.heic"_s, {1290, 30000}),
    };
    for (const QUrl& c : cases) {
        SCOPED_TRACE(c.fileName().toStdString());
        EXPECT_EQ(recognize({c}), u"【截图来源："_s + c.fileName() + u"】\n1290x30000\ndark"_s + kReminder);
    }
}

TEST_F(ScreenshotOCRTest, PicturesBeyondThePixelBudgetAreRefusedByTheirSize) {
    // A small JPEG whose frame header declares 10000 x 65000.
    QByteArray jpeg;
    {
        QFile source(image(u"small.jpg"_s, {16, 16}, "JPEG").toLocalFile());
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        jpeg = source.readAll();
    }
    // FF C0 marks a baseline JPEG's frame header. After the marker come a 2-byte length and a
    // 1-byte precision, so the sizes start at offset 5, height before width.
    const qsizetype frame = jpeg.indexOf("\xff\xc0");
    ASSERT_GT(frame, 0);
    jpeg.replace(frame + 5, 4, QByteArray(u16(65000) + u16(10000)));
    const struct {
        QUrl url;
        QString size;
    } cases[] = {
        {heicGrid(u"grid.heic"_s, {16384, 16384}), u"16384 × 16384"_s},
        {heicGrid(u"larger.heic"_s, {32000, 32000}), u"32000 × 32000"_s},
        {file(u"tall.jpg"_s, jpeg), u"10000 × 65000"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.fileName().toStdString());
        // Keeps the files small, so the refusal can come from the declared size and not from the
        // 20 MiB file limit.
        EXPECT_LT(QFileInfo(c.url.toLocalFile()).size(), 200'000);
        EXPECT_EQ(failureText({c.url}), u"图片 "_s + c.url.fileName() + u" 有 "_s + c.size + u" 像素，超过可识别的 1 亿像素"_s);
    }
    EXPECT_EQ(m_recognizersMade, 0);
}

}  // namespace
