#include "model/ScreenshotOCR.h"

#include <QBuffer>
#include <QFile>
#include <QFutureWatcher>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <libheif/heif.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <coroutine>
#include <exception>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

TextRecognizer::~TextRecognizer() = default;

QString RecognitionError::description() const { return u"无法完成文字识别。"_s; }

// --- Tesseract -------------------------------------------------------------------

struct TesseractRecognizer::Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

TesseractRecognizer::TesseractRecognizer() : m_engine(std::make_unique<Engine>()) {}
TesseractRecognizer::~TesseractRecognizer() = default;

namespace {

// 24-bit pixels for the engine, with transparency laid onto white: left as
// it is, a transparent background would read as black.
QImage flattenedOnWhite(const QImage& image) {
    if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB888);
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage flat(argb.size(), QImage::Format_RGB888);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* source = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        uchar* target = flat.scanLine(y);
        for (int x = 0; x < argb.width(); ++x) {
            const int alpha = qAlpha(source[x]);
            const auto blend = [alpha](int channel) {
                return static_cast<uchar>((channel * alpha + 255 * (255 - alpha) + 127) / 255);
            };
            target[3 * x] = blend(qRed(source[x]));
            target[3 * x + 1] = blend(qGreen(source[x]));
            target[3 * x + 2] = blend(qBlue(source[x]));
        }
    }
    return flat;
}

}  // namespace

QStringList TesseractRecognizer::lines(const QImage& image) {
    // The engine's OpenMP teams spin while they wait; on a busy machine that
    // made one recognition over ten times slower. So no teams: every parallel
    // region runs on the calling thread. The engine asks for fixed team sizes,
    // so only the active-levels limit (process-wide) caps them.
    using SetLevels = void (*)(int);
    if (auto setLevels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) setLevels(0);

    auto& api = m_engine->api;
    if (!m_engine->ready) {
        // The engine's diagnostics go nowhere: nothing is logged.
        api.SetVariable("debug_file", "/dev/null");
        if (api.Init(nullptr, "chi_sim+eng", tesseract::OEM_LSTM_ONLY) != 0) throw RecognitionError();
        api.SetVariable("debug_file", "/dev/null");
        api.SetPageSegMode(tesseract::PSM_AUTO);
        m_engine->ready = true;
    }

    const QImage flat = flattenedOnWhite(image);
    api.SetImage(flat.constBits(), flat.width(), flat.height(), 3, static_cast<int>(flat.bytesPerLine()));
    api.SetSourceResolution(96);  // screenshots carry no useful resolution
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        throw RecognitionError();
    }

    QStringList result;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
        do {
            const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) continue;
            const QString line = QString::fromUtf8(text.get()).trimmed();
            if (!line.isEmpty()) result.append(line);
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return result;
}

// --- Decoding --------------------------------------------------------------------

namespace {

QImage decodeHeif(const QByteArray& data) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });

    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
    if (!context) return {};
    if (heif_context_read_from_memory_without_copy(context.get(), data.constData(), static_cast<size_t>(data.size()), nullptr)
            .code != heif_error_Ok)
        return {};
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return {};
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle, &heif_image_handle_release);
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return {};
    std::unique_ptr<heif_image, decltype(&heif_image_release)> decoded(rawImage, &heif_image_release);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0) return {};
    return QImage(plane, width, height, stride, QImage::Format_RGBA8888).copy();
}

QString sourceHeading(const QString& fileName) { return u"【截图来源："_s % fileName % u"】\n"_s; }

QString recognizeAll(const QList<QUrl>& urls, const ScreenshotOCR::RecognizerFactory& factory) {
    std::unique_ptr<TextRecognizer> recognizer;
    QStringList blocks;
    for (const QUrl& url : urls) {
        const QString path = url.toLocalFile();
        const QString fileName = url.fileName();
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) throw FileError(errno, path);
        const bool sized = S_ISREG(info.st_mode);
        if (sized && info.st_size > ScreenshotOCR::maximumFileSize) throw CoachError(u"图片 "_s % fileName % u" 超过 20MB"_s);

        const QString unreadable = u"无法读取图片 "_s % fileName % u"，请使用 PNG、JPEG 或 HEIC"_s;
        // Only regular files are read: a pipe or device could block forever.
        if (!sized) throw CoachError(unreadable);
        QImage image;
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) throw CoachError(unreadable);
            const QByteArray data = file.read(ScreenshotOCR::maximumFileSize + 1);
            if (data.size() > ScreenshotOCR::maximumFileSize) throw CoachError(u"图片 "_s % fileName % u" 超过 20MB"_s);
            image = ScreenshotOCR::decode(data);
        }
        if (image.isNull()) throw CoachError(unreadable);

        if (!recognizer) recognizer = factory ? factory() : std::make_unique<TesseractRecognizer>();
        const QStringList lines = recognizer->lines(image);
        image = QImage();  // one bitmap at a time
        const QString joined = lines.join(u'\n');
        if (joined.isEmpty()) throw CoachError(u"未能从图片 "_s % fileName % u" 识别出文字"_s);
        blocks.append(sourceHeading(fileName) + joined);
    }
    return blocks.join(u"\n\n"_s) + u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s;
}

// The worker's answer: the text, or the failure to rethrow on the caller's
// thread with its own type (QtConcurrent would wrap foreign exceptions).
struct Outcome {
    QString text;
    std::exception_ptr error;
};

ScreenshotOCR::RecognizerFactory& installedFactory() {
    static ScreenshotOCR::RecognizerFactory factory;
    return factory;
}

}  // namespace

QImage ScreenshotOCR::decode(const QByteArray& data) {
    if (data.size() >= 12 && heif_check_filetype(reinterpret_cast<const uint8_t*>(data.constData()),
                                                 static_cast<int>(data.size())) == heif_filetype_yes_supported)
        return decodeHeif(data);
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The content decides the format, never the file's extension.
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}

void ScreenshotOCR::setRecognizerFactory(RecognizerFactory factory) { installedFactory() = std::move(factory); }

namespace {

// Awaits the worker and resumes the caller from the event loop. (The
// coroutine below keeps every operand of co_await in a named variable: this
// compiler, GCC 12, destroys temporaries of a co_await expression twice.)
struct WorkerAwaiter {
    QFuture<Outcome> future;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> caller) {
        auto* watcher = new QFutureWatcher<Outcome>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, caller] {
            watcher->deleteLater();
            caller.resume();
        });
        watcher->setFuture(future);
    }
    Outcome await_resume() const { return future.result(); }
};

}  // namespace

QCoro::Task<QString> ScreenshotOCR::recognize(QList<QUrl> urls) {
    if (urls.isEmpty()) throw CoachError(u"请至少选择一张截图"_s);
    if (urls.size() > maximumImages) throw CoachError(u"一次最多识别 8 张截图"_s);

    auto work = [urls, factory = installedFactory()]() -> Outcome {
        try {
            return {recognizeAll(urls, factory), nullptr};
        } catch (...) {
            return {QString(), std::current_exception()};
        }
    };
    WorkerAwaiter worker{QtConcurrent::run(std::move(work))};
    Outcome outcome = co_await worker;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.text;
}
