#pragma once

// Tesseract and libheif bring some forty libraries with them. They live in
// a module of their own, loaded on the first screenshot, so that the window
// starts without them.

#include <QByteArray>
#include <QImage>
#include <QRect>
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

struct ModuleTable {
    int version;
    LineEngine* (*makeEngine)();
    bool (*isHeif)(const QByteArray& data);
    QImage (*decodeHeif)(const QByteArray& data);  // null image when it cannot be read
};

constexpr int moduleVersion = 1;

// The module, loaded on the first call; null when it cannot be loaded.
const ModuleTable* module();

}  // namespace ocr

extern "C" const ocr::ModuleTable* tandril_ocr_module();
