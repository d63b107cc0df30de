#pragma once

// Tesseract, OpenCV and libheif bring some forty libraries with them. They live in
// a module of their own, loaded on the first screenshot, so that the window
// starts without them.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

namespace ocr {

struct EngineWord {
    QString text;
    float confidence = 0;
    QRect box;  // in the line image
};

struct EngineReading {
    QString text;  // as the engine wrote it
    std::vector<EngineWord> words;
};

// One engine for one language, used by one thread at a time.
class LineEngine {
public:
    virtual ~LineEngine() = default;
    // False when the engine cannot start: its language's data is missing, say.
    virtual bool start(const char* language) = 0;
    // Reads an 8-bit grey image as one line, or as one character. The engine
    // asks `cancel(cancelThis)` while it works; true stops it. False when the
    // engine failed or was stopped; `out` is then empty.
    virtual bool read(const QImage& grey, int resolution, bool oneCharacter, bool (*cancel)(void*), void* cancelThis,
                      EngineReading& out) = 0;
};

// The widest line, over its height, that the neural reader reads as it is;
// a wider one it squeezes.
constexpr int kWidestLine = 20;

// The neural text models: a detector that finds the lines of a whole
// screenshot on any background, and a reader of one line. Used by one thread
// at a time; the models load on first use and go once no engine has been
// alive for a short while.
class NeuralEngine {
public:
    virtual ~NeuralEngine() = default;
    // False when the models in `folder` cannot be loaded.
    virtual bool start(const char* folder) = 0;
    // The boxes of the text lines of an 8-bit RGB image, in its pixels, with
    // the detector's margin around the ink.
    virtual bool find(const QImage& rgb, std::vector<QRect>& out) = 0;
    // Reads an 8-bit RGB image of one line: its text (empty when nothing was
    // read) and the mean confidence of its characters, 0 to 1.
    virtual bool read(const QImage& rgb, QString& text, float& confidence) = 0;
    // Whether the reader can write the character at all: it knows a fixed set.
    virtual bool knows(char32_t character) = 0;
};

struct ModuleTable {
    int version;
    LineEngine* (*makeEngine)();
    NeuralEngine* (*makeNeuralEngine)();
    bool (*isHeif)(const QByteArray& data);
    // The size the primary image declares, from the file's boxes alone (no
    // pixel decoded); invalid when it cannot be read.
    QSize (*heifSize)(const QByteArray& data);
    // The primary image as 8-bit RGB (RGBA when it has alpha); a null image
    // when it cannot be read or declares more than `maximumPixels`.
    QImage (*decodeHeif)(const QByteArray& data, qint64 maximumPixels);
};

constexpr int moduleVersion = 4;

// The module, loaded on the first call; null when it cannot be loaded.
const ModuleTable* module();

// The folder of the neural models: <prefix>/share/tandril/ocr-models beside an
// installed program (its folder is <prefix>/<libdir>/tandril), else the one the set-up
// fills for a source build, whether or not it is there.
QString modelFolder(const QString& programFolder);
// From the running program's folder.
QString modelFolder();

}  // namespace ocr

extern "C" const ocr::ModuleTable* tandril_ocr_module();
