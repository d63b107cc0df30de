// The module behind model/OcrModule.h: the only code that calls Tesseract
// and libheif.

#include "model/OcrModule.h"

#include <libheif/heif.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace {

class TesseractLine : public ocr::LineEngine {
public:
    bool start(const char* language) override {
        // The engine's diagnostics go nowhere: nothing is logged.
        m_api.SetVariable("debug_file", "/dev/null");
        if (m_api.Init(nullptr, language, tesseract::OEM_LSTM_ONLY) != 0) return false;
        m_api.SetVariable("debug_file", "/dev/null");
        return true;
    }

    bool read(const QImage& grey, int resolution, bool oneCharacter, bool (*cancel)(void*), void* cancelThis,
              ocr::EngineReading& out) override {
        out = {};
        m_api.SetPageSegMode(oneCharacter ? tesseract::PSM_SINGLE_CHAR : tesseract::PSM_SINGLE_LINE);
        m_api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
        m_api.SetSourceResolution(resolution);
        struct Asker {
            bool (*cancel)(void*);
            void* self;
        } asker{cancel, cancelThis};
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = [](void* a, int) { return static_cast<Asker*>(a)->cancel(static_cast<Asker*>(a)->self); };
        monitor.cancel_this = &asker;
        const int status = m_api.Recognize(&monitor);
        if (status != 0 || cancel(cancelThis)) {
            m_api.Clear();
            return false;
        }
        const std::unique_ptr<char[]> text(m_api.GetUTF8Text());
        if (text) out.text = QString::fromUtf8(text.get());
        if (const std::unique_ptr<tesseract::ResultIterator> it(m_api.GetIterator()); it && !it->Empty(tesseract::RIL_WORD)) {
            do {
                const std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
                int left = 0, top = 0, right = 0, bottom = 0;
                it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
                if (word)
                    out.words.push_back({QString::fromUtf8(word.get()), it->Confidence(tesseract::RIL_WORD),
                                         QRect(QPoint(left, top), QPoint(right - 1, bottom - 1))});
            } while (it->Next(tesseract::RIL_WORD));
        }
        m_api.Clear();
        return true;
    }

private:
    tesseract::TessBaseAPI m_api;
};

ocr::LineEngine* makeEngine() { return new TesseractLine; }

bool isHeif(const QByteArray& data) {
    return data.size() >= 12 && heif_check_filetype(reinterpret_cast<const uint8_t*>(data.constData()),
                                                    static_cast<int>(data.size())) == heif_filetype_yes_supported;
}

using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// The primary image's handle: the file's boxes read, no pixel decoded.
bool primaryImage(const QByteArray& data, Context& context, Handle& handle) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });
    context.reset(heif_context_alloc());
    if (!context) return false;
    if (heif_context_read_from_memory_without_copy(context.get(), data.constData(), static_cast<size_t>(data.size()), nullptr)
            .code != heif_error_Ok)
        return false;
    heif_image_handle* raw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw).code != heif_error_Ok) return false;
    handle.reset(raw);
    return true;
}

QSize heifSize(const QByteArray& data) {
    Context context(nullptr, &heif_context_free);
    Handle handle(nullptr, &heif_image_handle_release);
    if (!primaryImage(data, context, handle)) return {};
    return {heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())};
}

QImage decodeHeif(const QByteArray& data, qint64 maximumPixels) {
    Context context(nullptr, &heif_context_free);
    Handle handle(nullptr, &heif_image_handle_release);
    if (!primaryImage(data, context, handle)) return {};
    // A grid may declare far more pixels than its few bytes of tiles hold;
    // its size decides before any tile is decoded.
    const qint64 declared = qint64(heif_image_handle_get_width(handle.get())) * heif_image_handle_get_height(handle.get());
    if (declared <= 0 || declared > maximumPixels) return {};
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* raw = nullptr;
    if (heif_decode_image(handle.get(), &raw, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
        return {};
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(raw, heif_channel_interleaved);
    const int height = heif_image_get_height(raw, heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || qint64(width) * height > maximumPixels) {
        heif_image_release(raw);
        return {};
    }
    // The decoded plane is the image's own: no copy of a picture this large.
    return QImage(
        plane, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888,
        [](void* image) { heif_image_release(static_cast<heif_image*>(image)); }, raw);
}

}  // namespace

namespace ocr {
NeuralEngine* makeNeuralEngine();  // NeuralModule.cpp
}

extern "C" __attribute__((visibility("default"))) const ocr::ModuleTable* tandril_ocr_module() {
    // The engine's OpenMP teams spin while they wait; on a busy machine that
    // made one recognition over ten times slower. So no teams: every parallel
    // region runs on the calling thread. The engine asks for fixed team sizes,
    // so only the active-levels limit (process-wide) caps them. The runtime
    // came in with the engine, local to this module, so it is asked by handle.
    static std::once_flag once;
    std::call_once(once, [] {
        if (void* gomp = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
            using SetLevels = void (*)(int);
            if (auto setLevels = reinterpret_cast<SetLevels>(dlsym(gomp, "omp_set_max_active_levels"))) setLevels(0);
            dlclose(gomp);
        }
    });
    static const ocr::ModuleTable table{ocr::moduleVersion, &makeEngine, &ocr::makeNeuralEngine, &isHeif, &heifSize, &decodeHeif};
    return &table;
}
