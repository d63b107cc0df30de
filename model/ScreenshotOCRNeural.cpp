// The neural recogniser: the detector's lines, read two at a time, with
// Tesseract where the models are missing or find nothing.

#include "model/OcrModule.h"
#include "model/ScreenshotOCR.h"
#include "model/ScreenshotOCRLayout.h"
#include "model/ScreenshotOCRText.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

using namespace screenshot;

namespace {

constexpr int kThreads = 2;  // two lines read at a time

// The line's pixels with its emoji painted over in the colour around them:
// the reader would take a picture for a character.
QImage neuralLineImage(const Pixels& px, const QRect& box) {
    const Rgb background = dominantColour(px, box).colour;
    const std::vector<QRect> masked = pictures(px, box, background);
    QImage line(box.size(), QImage::Format_RGB888);
    for (int y = 0; y < box.height(); ++y)
        std::memcpy(line.scanLine(y), px.at(box.left(), box.top() + y), 3 * size_t(box.width()));
    for (const QRect& r : masked)
        for (int y = r.top(); y <= r.bottom(); ++y) {
            uchar* row = line.scanLine(y - box.top());
            for (int x = r.left(); x <= r.right(); ++x) {
                uchar* p = row + 3 * (x - box.left());
                p[0] = uchar(background.r), p[1] = uchar(background.g), p[2] = uchar(background.b);
            }
        }
    return line;
}

constexpr float kSureReading = 0.5F;  // below it a "line" is an icon or a picture's edge
constexpr int kInk = 30;              // a pixel this far from the line's colour is ink

// A line wider than the reader reads at its height unsqueezed (80 characters
// of 13 px text) is cut into pieces it reads whole: each cut in the widest
// blank gap of the last third of the piece's reach, so no character is cut;
// where no column is blank, at the column of least ink. A cut in a gap as
// wide as a space, between two narrow characters, reads as one.
struct Piece {
    QRect box;
    bool spaceBefore = false;
};

std::vector<Piece> readingPieces(const Pixels& px, const QRect& box, Rgb background) {
    const int reach = ocr::kWidestLine * box.height();
    if (box.width() <= reach) return {{box}};
    std::vector<int> ink(size_t(box.width()), 0);
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (distance(px.at(x, y), background) > kInk) ++ink[size_t(x - box.left())];
    std::vector<Piece> pieces;
    int start = 0;
    bool space = false;
    while (box.width() - start > reach) {
        const int from = start + reach * 2 / 3, to = start + reach;  // the cut lies in [from, to)
        int cut = from, widest = 0, least = ink[size_t(from)];
        for (int x = from; x < to;) {
            if (ink[size_t(x)] > 0) {
                if (widest == 0 && ink[size_t(x)] <= least) least = ink[size_t(x)], cut = x;
                ++x;
                continue;
            }
            int end = x;
            while (end < to && ink[size_t(end)] == 0) ++end;
            if (end - x >= widest) widest = end - x, cut = (x + end) / 2;
            x = end;
        }
        pieces.push_back({QRect(box.left() + start, box.top(), cut - start, box.height()), space});
        space = widest * 6 >= box.height();
        start = cut;
    }
    pieces.push_back({QRect(box.left() + start, box.top(), box.width() - start, box.height()), space});
    return pieces;
}

// A line's text, piece by piece, and the mean confidence of its characters.
bool readLine(ocr::NeuralEngine& engine, const Pixels& px, const QRect& box, QString& text, float& confidence) {
    text.clear();
    confidence = 0;
    double sum = 0;
    for (const Piece& piece : readingPieces(px, box, dominantColour(px, box).colour)) {
        QString part;
        float sure = 0;
        if (!engine.read(neuralLineImage(px, piece.box), part, sure)) return false;
        if (piece.spaceBefore && !text.isEmpty() && !part.isEmpty() && !isWide(text.back()) && !isWide(part.front()))
            text += u' ';
        text += part;
        sum += double(sure) * double(part.size());
    }
    if (!text.isEmpty()) confidence = float(sum / double(text.size()));
    return true;
}

// The detector parts a line at an emoji or a wide space; pieces of one row,
// of about one height and under one and a half heights apart (an emoji and
// its spaces), are one line again.
void joinRowPieces(std::vector<QRect>& boxes) {
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t i = 0; i < boxes.size() && !joined; ++i)
            for (size_t j = i + 1; j < boxes.size() && !joined; ++j) {
                const QRect& a = boxes[i];
                const QRect& b = boxes[j];
                const int low = std::min(a.height(), b.height()), high = std::max(a.height(), b.height());
                const int shared = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top()) + 1;
                const int gap = std::max(a.left(), b.left()) - std::min(a.right(), b.right()) - 1;
                if (high * 2 > low * 3 || shared * 10 < low * 6 || gap * 2 > low * 3) continue;
                boxes[i] = a.united(b);
                boxes.erase(boxes.begin() + qsizetype(j));
                joined = true;
            }
    }
}

}  // namespace

// The reader's alphabet lacks many Traditional characters, which it drops or
// reads as another. In a Traditional screenshot each line is read again by
// Tesseract's Traditional model, and what the reader cannot write is taken
// from that reading; what it wrote in Simplified form is then written in
// Traditional, where Tesseract misread small grey text too.
void NeuralRecognizer::withTraditionalReadings(const Pixels& px, std::vector<LineBox>& boxes, std::vector<QString>& texts) {
    if (!inTraditionalScript(QStringList(texts.begin(), texts.end()))) return;
    std::vector<bool> wanted(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        wanted[i] = std::any_of(texts[i].begin(), texts[i].end(), isWide);
        if (wanted[i]) boxes[i].background = dominantColour(px, boxes[i].box).colour;
    }
    const std::vector<QString> other = m_tesseract.traditional(px, boxes, wanted);
    ocr::NeuralEngine& reader = *m_engines[0];
    const auto known = [&reader](char32_t c) { return reader.knows(c); };
    for (size_t i = 0; i < boxes.size(); ++i)
        if (!other[i].isEmpty()) texts[i] = withUnknownCharacters(texts[i], other[i], known);
    inTraditionalForm(texts);
}

NeuralRecognizer::NeuralRecognizer() = default;
NeuralRecognizer::~NeuralRecognizer() = default;

void NeuralRecognizer::watch(std::shared_ptr<const std::atomic_bool> stop) {
    m_tesseract.watch(stop);
    m_stop = std::move(stop);
}

QStringList NeuralRecognizer::lines(const QImage& image) {
    const auto cancelled = [this] { return m_stop && m_stop->load(); };
    if (cancelled()) throw CancellationError();
    const size_t threads = std::min<size_t>(kThreads, std::max(1U, std::thread::hardware_concurrency()));
    while (!m_missing && m_engines.size() < threads) {
        const ocr::ModuleTable* module = ocr::module();
        if (!module) throw RecognitionError();
        std::unique_ptr<ocr::NeuralEngine> engine(module->makeNeuralEngine());
        if (engine->start(ocr::modelFolder().toLocal8Bit().constData()))
            m_engines.push_back(std::move(engine));
        else
            m_missing = true;
    }
    if (m_missing) return m_tesseract.lines(image);

    const QImage flat = flattenedOnWhite(image);
    std::vector<QRect> found;
    if (!m_engines[0]->find(flat, found)) throw RecognitionError();
    joinRowPieces(found);
    const Pixels px{flat.constBits(), flat.width(), flat.height(), flat.bytesPerLine()};
    std::vector<LineBox> boxes;
    for (const QRect& box : found) {
        if (amongStatusSymbols(px, box)) continue;
        boxes.push_back({box, px.rect(), {}});
    }
    sortIntoReadingOrder(boxes);
    std::vector<QString> texts(boxes.size());
    std::atomic<size_t> next{0};
    std::atomic_bool over{false};
    std::mutex failureLock;
    std::exception_ptr failure;  // the first; the other thread stops on it
    const auto work = [&](size_t worker) {
        try {
            for (size_t i; !over && (i = next++) < boxes.size();) {
                if (cancelled()) throw CancellationError();
                QString text;
                float confidence = 0;
                if (!readLine(*m_engines[worker], px, boxes[i].box, text, confidence)) throw RecognitionError();
                text = text.simplified();
                if (confidence >= kSureReading && hasLetterOrDigit(text)) texts[i] = text;
            }
        } catch (...) {
            const std::lock_guard lock(failureLock);
            if (!failure) failure = std::current_exception();
            over = true;
        }
    };
    std::vector<std::thread> helpers;
    for (size_t worker = 1; worker < std::min(threads, boxes.size()); ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
    withTraditionalReadings(px, boxes, texts);
    QStringList result;
    for (QString& text : texts)
        if (!text.isEmpty()) result.append(std::move(text));
    if (result.isEmpty()) return m_tesseract.lines(image);
    return result;
}
