#include "model/ScreenshotOCR.h"

#include "base/Cancellation.h"
#include "base/CoachError.h"
#include "base/FileRead.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <exception>

using namespace Qt::Literals::StringLiterals;

TextRecognizer::~TextRecognizer() = default;

void TextRecognizer::watch(std::shared_ptr<const std::atomic_bool>) {}

QString RecognitionError::description() const { return u"无法完成文字识别。"_s; }

namespace {

QString sourceHeading(const QString& fileName) { return u"【截图来源："_s % fileName % u"】\n"_s; }

QString recognizeAll(const QList<QUrl>& urls, const ScreenshotOCR::RecognizerFactory& factory,
                     const std::shared_ptr<const std::atomic_bool>& stop) {
    std::unique_ptr<TextRecognizer> recognizer;
    QStringList blocks;
    for (const QUrl& url : urls) {
        if (stop && stop->load()) throw CancellationError();
        const QString path = url.toLocalFile();
        const QString fileName = url.fileName();
        const QString tooLarge = u"图片 "_s % fileName % u" 超过 20MB"_s;
        const QString unreadable = u"无法读取图片 "_s % fileName % u"，请使用 PNG、JPEG 或 HEIC"_s;
        QImage image;
        {
            QByteArray data;
            try {
                // Only regular files are read, opened without blocking: a pipe
                // or device could block forever.
                data = storage::readCapped(path, ScreenshotOCR::maximumFileSize);
            } catch (const FileError& e) {
                if (e.code() == EISDIR || e.code() == EINVAL) throw CoachError(unreadable);
                throw;
            }
            if (data.size() > ScreenshotOCR::maximumFileSize) throw CoachError(tooLarge);
            const QSize size = ScreenshotOCR::declaredSize(data);
            if (ScreenshotOCR::exceedsPixelBudget(size))
                throw CoachError(u"图片 "_s % fileName % u" 有 "_s % QString::number(size.width()) % u" × "_s %
                                 QString::number(size.height()) % u" 像素，超过可识别的 1 亿像素"_s);
            image = ScreenshotOCR::decode(data);
        }
        if (image.isNull()) throw CoachError(unreadable);

        const QString nothingFound = u"未能从图片 "_s % fileName % u" 识别出文字"_s;
        if (!recognizer) {
            recognizer = factory ? factory() : std::make_unique<NeuralRecognizer>();
            recognizer->watch(stop);
        }
        const QStringList lines = recognizer->lines(image);
        image = QImage();  // one bitmap at a time
        const QString joined = lines.join(u'\n');
        if (joined.isEmpty()) throw CoachError(nothingFound);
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

void ScreenshotOCR::setRecognizerFactory(RecognizerFactory factory) { installedFactory() = std::move(factory); }

QCoro::Task<QString> ScreenshotOCR::recognize(QList<QUrl> urls, std::shared_ptr<Cancellation> cancel) {
    if (urls.isEmpty()) throw CoachError(u"请至少选择一张截图"_s);
    if (urls.size() > maximumImages) throw CoachError(u"一次最多识别 8 张截图"_s);

    // The worker cannot read the Cancellation (it lives on this thread), so
    // its signal raises a flag the worker can.
    auto stop = std::make_shared<std::atomic_bool>(false);
    QMetaObject::Connection watching;
    if (cancel) {
        if (cancel->isCancelled()) *stop = true;
        watching = QObject::connect(cancel.get(), &Cancellation::cancelled, cancel.get(), [stop] { *stop = true; });
    }
    auto work = [urls, factory = installedFactory(), stop]() -> Outcome {
        try {
            return {recognizeAll(urls, factory, stop), nullptr};
        } catch (...) {
            return {QString(), std::current_exception()};
        }
    };
    // QCoro resumes from the event loop once the worker is done. (The future
    // is a named variable: this compiler, GCC 12, destroys temporaries of a
    // co_await expression twice.)
    QFuture<Outcome> worker = QtConcurrent::run(std::move(work));
    Outcome outcome = co_await worker;
    QObject::disconnect(watching);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return outcome.text;
}
