#pragma once

// On-device text recognition of chat screenshots. Nothing leaves the machine
// and nothing is kept between calls.

#include "base/Cancellation.h"
#include "base/CoachError.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

// The recogniser underneath ScreenshotOCR. One instance serves one call, on
// one worker thread, image after image.
class TextRecognizer {
public:
    virtual ~TextRecognizer();
    // The recognised lines of one image in reading order, each trimmed and
    // non-empty; none when the image holds no text. Throws RecognitionError.
    virtual QStringList lines(const QImage& image) = 0;
    // The caller's cancel flag: once raised, the image being read ends with
    // CancellationError. The default ignores it. Nothing else ends a
    // recognition: a slow one, on a busy machine, is still a working one.
    virtual void watch(std::shared_ptr<const std::atomic_bool> stop);
};

namespace screenshot {
struct Pixels;
struct LineBox;
}  // namespace screenshot

// Tesseract 5 (LSTM) with "chi_sim+eng" from the system's tessdata folder.
// A screenshot is cut into its text lines first (bubbles, times, title),
// and each line is read on its own, on up to two threads. The engines load
// on the first image, so a call refused early costs nothing.
class TesseractRecognizer : public TextRecognizer {
public:
    TesseractRecognizer();
    ~TesseractRecognizer() override;
    QStringList lines(const QImage& image) override;
    void watch(std::shared_ptr<const std::atomic_bool> stop) override;
    // The lines marked in `wanted` read by the Traditional Chinese model
    // alone; none (all empty) when its data is not installed.
    std::vector<QString> traditional(const screenshot::Pixels& px, const std::vector<screenshot::LineBox>& lines,
                                     const std::vector<bool>& wanted);

    struct Engine;

private:
    // read(engine, i) for i below count, on up to two threads.
    void eachLine(size_t count, const std::function<void(Engine&, size_t)>& read);

    std::shared_ptr<const std::atomic_bool> m_stop;
    std::vector<std::unique_ptr<Engine>> m_engines;
    bool m_traditionalMissing = false;
};

namespace ocr {
class NeuralEngine;
}

// Neural text models, from the folder the set-up script fills: a detector
// finds the lines on any background, a wallpaper's too, and a reader reads
// each, two lines at a time; a Traditional Chinese screenshot is read again by
// Tesseract's Traditional model for the characters the reader lacks. Without
// the models, or where they find no text, the screenshot is read as
// TesseractRecognizer reads it.
class NeuralRecognizer : public TextRecognizer {
public:
    NeuralRecognizer();
    ~NeuralRecognizer() override;
    QStringList lines(const QImage& image) override;
    void watch(std::shared_ptr<const std::atomic_bool> stop) override;

private:
    void withTraditionalReadings(const screenshot::Pixels& px, std::vector<screenshot::LineBox>& boxes,
                                 std::vector<QString>& texts);

    std::shared_ptr<const std::atomic_bool> m_stop;
    std::vector<std::unique_ptr<ocr::NeuralEngine>> m_engines;  // one per reading thread
    bool m_missing = false;                                     // the models could not load; Tesseract reads
    TesseractRecognizer m_tesseract;
};

// The recogniser could not start or failed on an image.
class RecognitionError : public TandrilError {
public:
    QString description() const override;
};

class ScreenshotOCR {
public:
    static constexpr int maximumImages = 8;
    static constexpr qint64 maximumFileSize = 20971520;
    // Pixels of one image: a long capture of 1290 x 60,000 and more, held
    // as one 8-bit RGB working copy of some 300 MB at most.
    static constexpr qint64 maximumPixels = 100'000'000;
    // The one test of a declared size against that budget, for every format.
    static constexpr bool exceedsPixelBudget(QSize size) {
        return size.isValid() && qint64(size.width()) * size.height() > maximumPixels;
    }

    // The text of one to eight images, in the order given: a block
    // "【截图来源：<file name>】\n<lines>" per image, blocks joined by a blank line,
    // and a closing reminder. Images are decoded here (PNG, JPEG and TIFF,
    // told by their first bytes, HEIC through libheif; nothing else, SVG
    // least of all: it may load another file) and recognised on a worker
    // thread. Fails with CoachError, FileError (the file's size cannot be
    // read) or RecognitionError; the first failure ends the call. When
    // `cancel` fires, the call ends with CancellationError: a stopped
    // recognition says nothing about the image's text.
    static QCoro::Task<QString> recognize(QList<QUrl> urls, std::shared_ptr<Cancellation> cancel = {});

    using RecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;
    // The recogniser each later call makes for itself; null restores the neural one.
    static void setRecognizerFactory(RecognizerFactory factory);

    // The image in the bytes of a file as 8-bit RGB on white, or a null
    // image when they hold no picture of those formats, whatever the file's
    // name says, or declare more than maximumPixels.
    static QImage decode(const QByteArray& data);
    // The size the file's header declares, read without decoding a pixel;
    // invalid when the bytes hold no picture of those formats.
    static QSize declaredSize(const QByteArray& data);
};
