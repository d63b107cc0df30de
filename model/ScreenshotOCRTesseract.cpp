// The Tesseract recogniser: each line that the layout finds, read on its own
// as dark text on white, by the Chinese model, the Han script model for
// unsure characters and the English model for Latin words.

#include "model/OcrModule.h"
#include "model/ScreenshotOCR.h"
#include "model/ScreenshotOCRLayout.h"
#include "model/ScreenshotOCRText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

using namespace screenshot;

namespace {

// The line as dark text on white, the height the engine reads best, with a
// margin: the distance from the line's background colour is the ink, so
// any bubble colour and either polarity come out the same.
QImage lineImage(const Pixels& px, const LineBox& line, int targetHeight) {
    const int h = line.box.height();
    const QRect crop = line.box.adjusted(-h / 4, -h / 8, h / 4, h / 8) & line.area.adjusted(1, 1, -1, -1);
    const std::vector<QRect> masked = pictures(px, crop, line.background);
    const auto isPicture = [&masked](int x, int y) {
        return std::any_of(masked.begin(), masked.end(), [x, y](const QRect& r) { return r.contains(x, y); });
    };
    std::array<int, 256> histogram{};
    for (int y = crop.top(); y <= crop.bottom(); ++y)
        for (int x = crop.left(); x <= crop.right(); ++x)
            if (!isPicture(x, y)) ++histogram[distance(px.at(x, y), line.background)];
    // A picture becomes the paper around it, not whiter: its edge would read as a mark.
    const int paper = int(std::max_element(histogram.begin(), histogram.end()) - histogram.begin());
    // The strongest ink sets full black: the 98th percentile of the distances.
    int reference = 255;
    const int counted = std::accumulate(histogram.begin(), histogram.end(), 0);
    for (int d = 255, above = 0; d > 0; --d) {
        above += histogram[d];
        if (above * 50 >= counted) {
            reference = d;
            break;
        }
    }
    reference = std::max(reference, 30);
    QImage gray(crop.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < crop.height(); ++y) {
        uchar* target = gray.scanLine(y);
        for (int x = 0; x < crop.width(); ++x) {
            const int d = isPicture(crop.left() + x, crop.top() + y)
                              ? paper
                              : distance(px.at(crop.left() + x, crop.top() + y), line.background);
            target[x] = uchar(255 - std::min(255, d * 255 / reference));
        }
    }
    if (!masked.empty()) {
        // Cut out, not blanked: the engine read a wide blank between two
        // characters as a quotation mark. A character's gap is left.
        std::vector<bool> keep(size_t(crop.width()), true);
        for (const QRect& r : masked)
            for (int x = r.left() + h / 5; x <= r.right(); ++x)
                if (x >= crop.left() && x <= crop.right()) keep[size_t(x - crop.left())] = false;
        const int kept = int(std::count(keep.begin(), keep.end(), true));
        QImage cut(kept, crop.height(), QImage::Format_Grayscale8);
        for (int y = 0; y < crop.height(); ++y) {
            const uchar* from = gray.constScanLine(y);
            uchar* to = cut.scanLine(y);
            for (int x = 0; x < crop.width(); ++x)
                if (keep[size_t(x)]) *to++ = from[x];
        }
        if (kept > 0) gray = cut;
    }
    const double scale = double(targetHeight) / h;
    if (scale > 1.05 || scale < 0.7)
        gray = gray.scaled(qRound(gray.width() * scale), qRound(gray.height() * scale), Qt::IgnoreAspectRatio,
                           Qt::SmoothTransformation);
    const int margin = targetHeight / 3;
    QImage framed(gray.width() + 2 * margin, gray.height() + 2 * margin, QImage::Format_Grayscale8);
    framed.fill(255);
    for (int y = 0; y < gray.height(); ++y)
        std::memcpy(framed.scanLine(y + margin) + margin, gray.constScanLine(y), size_t(gray.width()));
    return framed;
}

constexpr int kTargetLineHeight = 26;
constexpr int kResolution = 300;
constexpr int kThreads = 2;  // the engine is single-threaded here; two lines at a time

// Shared by the threads reading one image. There is no time limit: on a busy
// machine a working recognition may take minutes, and a limit that fired
// would report a readable screenshot as holding no text.
struct Watch {
    const std::atomic_bool* stop;   // the caller's; may be null
    std::atomic_bool ended{false};  // a thread failed: the others stop too

    bool cancelled() const { return stop && stop->load(); }
    bool over() const { return ended.load() || cancelled(); }
};

bool cancelRecognition(void* watch) { return static_cast<Watch*>(watch)->over(); }

}  // namespace

// One reading of a line: its text, and its words (for Chinese, mostly one
// character each) with the engine's confidence in each, in text order.
struct Word {
    QString text;
    float confidence = 0;
    QRect box;  // in the line image

    bool oneCharacter() const { return text.size() == 1 && isWide(text[0]) && text[0].isLetter(); }
};

struct Reading {
    QString text;
    std::vector<Word> words;
};

// The reading's text with its words replaced, one for one.
QString withWords(const Reading& reading, const std::vector<Word>& words) {
    QString out;
    qsizetype at = 0;
    for (size_t i = 0; i < reading.words.size(); ++i) {
        const qsizetype found = reading.text.indexOf(reading.words[i].text, at);
        if (found < 0) return reading.text;
        out += QStringView(reading.text).mid(at, found - at);
        out += words[i].text;
        at = found + reading.words[i].text.size();
    }
    return out + QStringView(reading.text).mid(at);
}

// The cells of a line's characters, left to right. The engine's own boxes
// are rough (they cut into one character and take in the next comma), so
// the cells are found from the ink: Chinese characters are about as wide as
// the line is high, and runs of inked columns are joined up to that width.
std::vector<QRect> characterCells(const QImage& line) {
    constexpr int ink = 128;
    int top = line.height(), bottom = -1;
    std::vector<bool> inked(size_t(line.width()), false);
    for (int y = 0; y < line.height(); ++y) {
        const uchar* row = line.constScanLine(y);
        for (int x = 0; x < line.width(); ++x)
            if (row[x] < ink) {
                inked[size_t(x)] = true;
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    }
    std::vector<QRect> cells;
    if (bottom < top) return cells;
    const int widest = (bottom - top + 1) * 23 / 20;
    for (int x = 0; x < line.width();) {
        if (!inked[size_t(x)]) {
            ++x;
            continue;
        }
        const int left = x;
        int right = x;
        while (x < line.width()) {
            int end = x;
            while (end < line.width() && inked[size_t(end)]) ++end;
            if (end - left > widest && right > left) break;
            right = end - 1;
            x = end;
            while (x < line.width() && !inked[size_t(x)]) ++x;
            if (x >= line.width() || x - left >= widest) break;
        }
        cells.emplace_back(QPoint(left, top), QPoint(right, bottom));
        x = std::max(x, right + 1);
    }
    return cells;
}

// Each word's cell: by order when the line has one cell per word, else the
// cell under the middle of a one-character word's box.
std::vector<QRect> wordCells(const std::vector<Word>& words, const QImage& line) {
    const std::vector<QRect> found = characterCells(line);
    std::vector<QRect> cells(words.size());
    if (found.size() == words.size() &&
        std::all_of(words.begin(), words.end(), [](const Word& w) { return w.text.size() == 1; })) {
        std::copy(found.begin(), found.end(), cells.begin());
        return cells;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (!words[i].oneCharacter()) continue;
        const int centre = words[i].box.center().x();
        for (const QRect& c : found)
            if (c.left() <= centre && centre <= c.right()) cells[i] = c;
    }
    return cells;
}

// Whether two cells hold the same glyph: the same size within a pixel or
// two, and few pixels where one is ink and the other paper (a tenth of the
// ink; the same character drawn twice differs by under a twentieth).
bool sameGlyph(const QImage& line, const QRect& a, const QRect& b) {
    if (std::abs(a.width() - b.width()) > 2) return false;
    const int width = std::min(a.width(), b.width());
    int ink = 0, differ = 0;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        const uchar* row = line.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const int p = row[a.left() + x], q = row[b.left() + x];
            if (p < 128 || q < 128) ++ink;
            if (std::abs(p - q) > 128) ++differ;
        }
    }
    return ink > 0 && differ * 10 <= ink;
}

// One character cut out of a line image, with a white margin.
QImage cell(const QImage& line, const QRect& box) {
    const QRect inside = box.adjusted(-2, -2, 2, 2) & line.rect();
    constexpr int margin = 12;
    QImage framed(inside.width() + 2 * margin, inside.height() + 2 * margin, QImage::Format_Grayscale8);
    framed.fill(255);
    for (int y = 0; y < inside.height(); ++y)
        std::memcpy(framed.scanLine(y + margin) + margin, line.constScanLine(inside.top() + y) + inside.left(),
                    size_t(inside.width()));
    return framed;
}

// Read together as "chi_sim+eng", a short Chinese line often came out as
// English nonsense. So each line is read with the Chinese model, which knows
// Latin letters too, and a line that came out with no Chinese in it is read
// again with the English one, which tells "I" from "|" and "l". A Chinese
// character read with little confidence is read again by the Han script
// model, trained on other text, first in its line, then on its own (the
// Chinese model confuses some characters, 嗯 for 咽, only in a line): the
// surest reading wins.
struct TesseractRecognizer::Engine {
    std::unique_ptr<ocr::LineEngine> chinese;
    std::unique_ptr<ocr::LineEngine> han;
    std::unique_ptr<ocr::LineEngine> latin;
    std::unique_ptr<ocr::LineEngine> traditional;
    Watch* watch = nullptr;   // the current image's
    bool hanMissing = false;  // its data is a separate package; without it the Chinese reading stands

    static constexpr float kUnsure = 70;

    static void start(std::unique_ptr<ocr::LineEngine>& engine, const char* language) {
        if (engine) return;
        const ocr::ModuleTable* module = ocr::module();
        if (!module) throw RecognitionError();
        std::unique_ptr<ocr::LineEngine> made(module->makeEngine());
        if (!made->start(language)) throw RecognitionError();
        engine = std::move(made);
    }

    void start() { start(chinese, "chi_sim"); }

    static Reading read(ocr::LineEngine& engine, const QImage& line, Watch& watch, bool oneCharacter = false) {
        ocr::EngineReading out;
        const bool read = engine.read(line, kResolution, oneCharacter, &cancelRecognition, &watch, out);
        if (watch.cancelled()) throw CancellationError();
        if (!read) throw RecognitionError();
        Reading reading;
        reading.text = tidied(out.text);
        reading.words.reserve(out.words.size());
        for (ocr::EngineWord& w : out.words) reading.words.push_back({std::move(w.text), w.confidence, w.box});
        return reading;
    }

    // The line's words, each the surest of the readings of the line by
    // both models and, for an unsure character, of itself alone.
    std::vector<Word> surest(const Reading& reading, const QImage& line, Watch& watch) {
        std::vector<Word> words = reading.words;
        const auto unsure = [](const Word& w) {
            return w.confidence < kUnsure && std::any_of(w.text.begin(), w.text.end(), isWide);
        };
        if (hanMissing || std::none_of(words.begin(), words.end(), unsure)) return words;
        try {
            start(han, "HanS");
        } catch (const RecognitionError&) {
            hanMissing = true;
            return words;
        }
        const Reading other = read(*han, line, watch);
        if (other.words.size() == words.size())
            for (size_t i = 0; i < words.size(); ++i)
                if (other.words[i].confidence > words[i].confidence)
                    words[i] = {other.words[i].text, other.words[i].confidence, words[i].box};
        const std::vector<QRect> cells = wordCells(words, line);
        for (size_t i = 0; i < words.size(); ++i) {
            Word& word = words[i];
            if (!unsure(word) || !word.oneCharacter() || cells[i].isEmpty()) continue;
            // One cell holds one character: an unsure one that shares its
            // neighbour's cell was read from the neighbour's strokes.
            if ((i > 0 && cells[i - 1] == cells[i]) || (i + 1 < words.size() && cells[i + 1] == cells[i])) {
                word.text.clear();
                continue;
            }
            const QImage alone = cell(line, cells[i]);
            for (ocr::LineEngine* engine : {chinese.get(), han.get()}) {
                const Reading character = read(*engine, alone, watch, true);
                if (character.words.size() == 1 && character.words[0].oneCharacter() &&
                    character.words[0].confidence > word.confidence)
                    word = {character.words[0].text, character.words[0].confidence, word.box};
            }
        }
        // The engine will not read one character twice running (嗯嗯 comes
        // out as 嗯咽): two cells of the same glyph take the surer reading.
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            Word& a = words[i];
            Word& b = words[i + 1];
            if (a.text == b.text || !a.oneCharacter() || !b.oneCharacter() || cells[i].isEmpty() || cells[i] == cells[i + 1] ||
                !sameGlyph(line, cells[i], cells[i + 1]))
                continue;
            if (a.confidence >= b.confidence)
                b.text = a.text, b.confidence = a.confidence;
            else
                a.text = b.text, a.confidence = b.confidence;
        }
        return words;
    }

    QString read(const QImage& line, Watch& watch, bool square) {
        const Reading reading = read(*chinese, line, watch);
        QString text = reading.text;
        // A lone Chinese character, the end of a wrapped line, is sometimes
        // lost when read as a line.
        if (square && !std::any_of(text.begin(), text.end(), isWide)) {
            const QString character = read(*chinese, line, watch, true).text;
            if (std::any_of(character.begin(), character.end(), isWide)) return character;
        }
        std::vector<Word> words = surest(reading, line, watch);
        text = withWords(reading, words);
        const auto latinLetters = std::count_if(text.begin(), text.end(), isLatinLetter);
        const auto wide = std::count_if(text.begin(), text.end(), isWide);
        if (latinLetters == 0) return text;
        start(latin, "eng");
        const Reading english = read(*latin, line, watch);
        if (wide == 0) return withCapitalI(english.text);
        // A mixed line keeps its Chinese: only its Latin words take the
        // English reading of the same place (an English-only reading of
        // "Good morning! 今天的" ends in "SAY").
        bool changed = false;
        for (Word& word : words) {
            if (std::any_of(word.text.begin(), word.text.end(), isWide) ||
                std::none_of(word.text.begin(), word.text.end(), isLatinLetter))
                continue;
            QStringList same;
            for (const Word& e : english.words)
                if (const int centre = e.box.center().x();
                    word.box.left() <= centre && centre <= word.box.right() && std::none_of(e.text.begin(), e.text.end(), isWide))
                    same.append(e.text);
            if (same.isEmpty()) continue;
            word.text = withCapitalI(same.join(u' '));
            changed = true;
        }
        return changed ? withWords(reading, words) : text;
    }
};

TesseractRecognizer::TesseractRecognizer() = default;
TesseractRecognizer::~TesseractRecognizer() = default;

void TesseractRecognizer::watch(std::shared_ptr<const std::atomic_bool> stop) { m_stop = std::move(stop); }

void TesseractRecognizer::eachLine(size_t count, const std::function<void(Engine&, size_t)>& read) {
    Watch watch{m_stop.get()};
    if (watch.cancelled()) throw CancellationError();
    if (count == 0) return;
    const size_t threads = std::min<size_t>({size_t(kThreads), count, size_t(std::max(1U, std::thread::hardware_concurrency()))});
    while (m_engines.size() < threads) m_engines.push_back(std::make_unique<Engine>());
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;  // the first; the other thread's stop follows from it
    const auto work = [&](size_t worker) {
        try {
            Engine& engine = *m_engines[worker];
            engine.watch = &watch;
            for (size_t i; (i = next++) < count;) {
                if (watch.cancelled()) throw CancellationError();
                if (watch.over()) return;  // the failure is the other thread's
                read(engine, i);
            }
        } catch (...) {
            {
                const std::lock_guard lock(failureLock);
                if (!failure) failure = std::current_exception();
            }
            watch.ended = true;  // the other thread stops too
        }
    };
    std::vector<std::thread> helpers;
    for (size_t worker = 1; worker < threads; ++worker) helpers.emplace_back(work, worker);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<QString> TesseractRecognizer::traditional(const Pixels& px, const std::vector<LineBox>& lines,
                                                      const std::vector<bool>& wanted) {
    std::vector<QString> texts(lines.size());
    if (m_traditionalMissing) return texts;
    std::vector<size_t> chosen;
    for (size_t i = 0; i < lines.size(); ++i)
        if (wanted[i]) chosen.push_back(i);
    std::atomic_bool missing{false};
    eachLine(chosen.size(), [&](Engine& engine, size_t k) {
        if (!engine.traditional) {
            try {
                Engine::start(engine.traditional, "chi_tra");
            } catch (const RecognitionError&) {
                missing = true;  // a separate package; without it the first reading stands
            }
        }
        if (missing) return;
        const LineBox& line = lines[chosen[k]];
        texts[chosen[k]] = Engine::read(*engine.traditional, lineImage(px, line, kTargetLineHeight), *engine.watch).text;
    });
    if (missing) {
        m_traditionalMissing = true;
        return std::vector<QString>(lines.size());
    }
    return texts;
}

QStringList TesseractRecognizer::lines(const QImage& image) {
    if (m_stop && m_stop->load()) throw CancellationError();

    const QImage flat = flattenedOnWhite(image);
    const Pixels px{flat.constBits(), flat.width(), flat.height(), flat.bytesPerLine()};
    std::vector<LineBox> boxes;
    if (!flat.isNull()) {
        const Dominant page = dominantColour(px, px.rect());
        if (page.share >= kPageShare)
            findLines(px, px.rect(), page.colour, 0, boxes);
        else
            for (const FlatBlock& block : flatBlocks(px)) findLines(px, block.box, block.colour, 1, boxes);
    }
    sortIntoReadingOrder(boxes);
    if (boxes.empty()) return {};

    std::vector<QString> texts(boxes.size());
    eachLine(boxes.size(), [&](Engine& engine, size_t i) {
        engine.start();
        const QRect& box = boxes[i].box;
        texts[i] = engine.read(lineImage(px, boxes[i], kTargetLineHeight), *engine.watch, box.width() <= box.height() * 5 / 4);
    });

    QStringList result;
    for (const QString& text : texts)
        if (hasLetterOrDigit(text)) result.append(text);
    return result;
}
