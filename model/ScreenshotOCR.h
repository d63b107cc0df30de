#pragma once

// On-device text recognition of chat screenshots. Nothing leaves the machine
// and nothing is kept between calls.

#include "records/CoachError.h"

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

// The recogniser underneath ScreenshotOCR. One instance serves one call, on
// one worker thread, image after image.
class TextRecognizer {
public:
    virtual ~TextRecognizer();
    // The recognised lines of one image in reading order, each trimmed and
    // non-empty; none when the image holds no text. Throws RecognitionError.
    virtual QStringList lines(const QImage& image) = 0;
};

// Tesseract 5 (LSTM) with "chi_sim+eng" from the system's tessdata folder.
// The engine loads on the first image, so a call refused early costs nothing.
class TesseractRecognizer : public TextRecognizer {
public:
    TesseractRecognizer();
    ~TesseractRecognizer() override;
    QStringList lines(const QImage& image) override;

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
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

    // The text of one to eight images, in the order given: a block
    // "【截图来源：<file name>】\n<lines>" per image, blocks joined by a blank line,
    // and a closing reminder. Images are decoded here (PNG, JPEG, TIFF and
    // others Qt reads, HEIC through libheif) and recognised on a worker
    // thread. Fails with CoachError, FileError (the file's size cannot be
    // read) or RecognitionError; the first failure ends the call.
    static QCoro::Task<QString> recognize(QList<QUrl> urls);

    using RecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;
    // The recogniser each later call makes for itself; null restores Tesseract.
    static void setRecognizerFactory(RecognizerFactory factory);

    // The image in the bytes of a file, or a null image.
    static QImage decode(const QByteArray& data);
};
