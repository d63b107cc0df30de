// The neural half of the OCR module: text line detection (a DB network) and
// line reading (a CTC network) on OpenCV's dnn module, with the graphs that
// scripts/install-ocr-models.sh prepares.

#include "model/OcrModule.h"

#include <QFile>

#include <malloc.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kDetectSide = 800;     // a phone screen's longer side as the detector sees it: small grey times stay 10 px high
constexpr double kPhoneShape = 2.2;  // the tallest phone screen, over its width; taller pages are read in bands of this shape
constexpr int kOverlap = 96;         // between two bands, in the detector's pixels: more than any line is high
// A median line box lower than this, in the detector's pixels, is looked at
// again. Seen small, a line's box comes out fat: 13 px text in a 1920-wide
// window at 90% to 100% gave boxes of 12 to 13 detector pixels, over twice
// its ink, and read far better seen larger.
constexpr double kSmallLine = 16;
constexpr double kGoodLine = 22;  // ...at the scale that makes it this high
constexpr float kInkProbability = 0.3F;
constexpr float kLineScore = 0.6F;
constexpr double kUnclip = 1.5;  // the detector marks a shrunk core of each line
constexpr auto kKeptWhileIdle = std::chrono::seconds(20);
constexpr int kReadHeight = 48;
constexpr std::array<int, 5> kReadWidths{160, 320, 480, 640, 960};
static_assert(kReadWidths.back() == ocr::kWidestLine * kReadHeight);

// Loaded on first use and shared by every engine: a network is not safe
// for two forward passes at once, so each has its lock. The detector is
// loaded once per input size: OpenCV 4.6's network, reshaped to a second
// size, answers zeros from then on.
struct Network {
    std::mutex lock;
    cv::dnn::Net net;
};

struct Models {
    std::mutex lock;  // over loading
    std::string folder;
    bool found = false;                                                 // the folder holds the models
    std::map<std::pair<int, int>, std::shared_ptr<Network>> detectors;  // by height and width
    std::map<std::pair<int, int>, std::shared_ptr<Network>> readers;    // by width and copy
    std::vector<QString> keys;                                          // class k (1-based) is keys[k - 1]; past them, a space
    std::unordered_set<char32_t> known;                                 // the characters of the keys

    // The networks and their buffers (some 300 MB) go once no engine has been
    // alive for a short while: a user importing several screenshots one after
    // another keeps them (loading them again costs 0.3 to 1 s on two busy
    // cores), and nothing stays long after.
    int engines = 0;  // alive
    std::chrono::steady_clock::time_point releaseAt;
    bool releasing = false;  // at releaseAt
    bool stopping = false;
    std::condition_variable changed;
    std::thread releaser;

    ~Models() {
        {
            const std::lock_guard guard(lock);
            stopping = true;
        }
        changed.notify_all();
        if (releaser.joinable()) releaser.join();
    }

    void engineMade() {
        const std::lock_guard guard(lock);
        ++engines;
        releasing = false;
    }

    void engineGone() {
        {
            const std::lock_guard guard(lock);
            if (--engines > 0) return;
            releaseAt = std::chrono::steady_clock::now() + kKeptWhileIdle;
            releasing = true;
            if (!releaser.joinable()) releaser = std::thread([this] { release(); });
        }
        changed.notify_all();
    }

    void release() {
        std::unique_lock guard(lock);
        while (!stopping) {
            if (!releasing) {
                changed.wait(guard);
                continue;
            }
            changed.wait_until(guard, releaseAt);
            if (!releasing || stopping || std::chrono::steady_clock::now() < releaseAt) continue;
            releasing = false;
            std::map<std::pair<int, int>, std::shared_ptr<Network>> gone;
            gone.merge(detectors);
            gone.merge(readers);
            guard.unlock();
            gone.clear();  // outside the lock: an engine may be loading again
            malloc_trim(0);
            guard.lock();
        }
    }
};

Models& models() {
    static Models shared;
    return shared;
}

std::shared_ptr<Network> load(const std::string& path) {
    try {
        auto network = std::make_shared<Network>();
        network->net = cv::dnn::readNetFromONNX(path);
        if (network->net.empty()) return nullptr;
        return network;
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

// A BGR float blob, normalised per channel, with the image's rows and columns
// resized to `size`, then its last row and column repeated out to `padded`
// (when larger); the networks were trained on BGR images.
cv::Mat blob(const cv::Mat& rgb, cv::Size size, const cv::Scalar& mean, const cv::Scalar& deviation, cv::Size padded = {}) {
    cv::Mat resized;
    cv::resize(rgb, resized, size, 0, 0, cv::INTER_LINEAR);
    if (padded.width > size.width || padded.height > size.height)
        cv::copyMakeBorder(resized, resized, 0, std::max(0, padded.height - size.height), 0,
                           std::max(0, padded.width - size.width), cv::BORDER_REPLICATE);
    cv::Mat bgr;
    cv::cvtColor(resized, bgr, cv::COLOR_RGB2BGR);
    cv::Mat real;
    bgr.convertTo(real, CV_32FC3, 1.0 / 255);
    real -= mean;
    cv::divide(real, deviation, real);
    return cv::dnn::blobFromImage(real);
}

cv::Mat matOf(const QImage& rgb) {
    return {rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()), size_t(rgb.bytesPerLine())};
}

constexpr int kReaderCopies = 2;  // two threads read lines at once, each with a copy of its own

class Engine : public ocr::NeuralEngine {
public:
    Engine() {
        static std::atomic_int made{0};
        m_copy = made++ % kReaderCopies;
        models().engineMade();
    }
    ~Engine() override { models().engineGone(); }

    bool start(const char* folder) override {
        Models& m = models();
        const std::lock_guard guard(m.lock);
        if (m.found && m.folder == folder) return true;
        m.folder = folder;
        m.detectors.clear();
        m.readers.clear();
        m.keys.clear();
        m.known.clear();
        QFile keys(QString::fromStdString(m.folder + "/keys.txt"));
        if (!keys.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : keys.readAll().split('\n'))
            if (!line.isEmpty()) m.keys.push_back(QString::fromUtf8(line));
        for (const QString& key : m.keys)
            for (const char32_t c : key.toUcs4()) m.known.insert(c);
        std::shared_ptr<Network> detector = load(m.folder + "/detect.onnx");
        if (!detector || m.keys.empty()) return false;
        m.found = true;
        return true;
    }

    bool find(const QImage& rgb, std::vector<QRect>& out) override {
        out.clear();
        if (rgb.isNull()) return true;
        const int w = rgb.width(), h = rgb.height();
        // A page taller than a phone's is seen at the scale a phone's screen
        // would be, band by band, so its text keeps the size it has on a phone.
        double scale = std::min(1.0, double(kDetectSide) / std::max(w, std::min(h, int(w * kPhoneShape))));
        if (!findAt(rgb, scale, out)) return false;
        // Small text (a desktop window at 100%) is looked at again, larger.
        std::vector<int> heights;
        for (const QRect& box : out) heights.push_back(box.height());
        if (scale >= 1 || heights.size() < 2) return true;
        std::nth_element(heights.begin(), heights.begin() + qsizetype(heights.size() / 2), heights.end());
        const double seen = heights[heights.size() / 2] * scale;
        if (seen >= kSmallLine) return true;
        scale = std::min(1.0, scale * kGoodLine / seen);
        std::vector<QRect> larger;
        if (!findAt(rgb, scale, larger)) return false;
        out = std::move(larger);
        return true;
    }

    bool read(const QImage& rgb, QString& text, float& confidence) override {
        text.clear();
        confidence = 0;
        if (rgb.isNull()) return true;
        const int natural = std::max(1, int(std::ceil(double(kReadHeight) * rgb.width() / rgb.height())));
        const int bucket = *std::find_if(kReadWidths.begin(), kReadWidths.end() - 1, [natural](int b) { return b >= natural; });
        const int width = std::min(natural, bucket);
        std::shared_ptr<Network> reader;
        {
            Models& m = models();
            const std::lock_guard guard(m.lock);
            std::shared_ptr<Network>& slot = m.readers[{bucket, m_copy}];
            if (!slot) slot = load(m.folder + "/read-" + std::to_string(bucket) + ".onnx");
            if (!slot) return false;
            reader = slot;
        }
        // The rest of the bucket stays zero, as in training.
        const cv::Mat line = blob(matOf(rgb), {width, kReadHeight}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5});
        cv::Mat input = cv::Mat::zeros(4, std::array<int, 4>{1, 3, kReadHeight, bucket}.data(), CV_32F);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < kReadHeight; ++y) std::copy_n(line.ptr<float>(0, c, y), width, input.ptr<float>(0, c, y));
        cv::Mat output;
        try {
            const std::lock_guard guard(reader->lock);
            reader->net.setInput(input);
            output = reader->net.forward().clone();
        } catch (const cv::Exception&) {
            return false;
        }
        const std::vector<QString>& keys = models().keys;
        const int steps = output.size[1], classes = output.size[2];
        int previous = 0;
        double sum = 0;
        int kept = 0;
        for (int t = 0; t < steps; ++t) {
            const float* p = output.ptr<float>(0, t);
            const int best = int(std::max_element(p, p + classes) - p);
            if (best != 0 && best != previous) {
                text += size_t(best) <= keys.size() ? keys[size_t(best) - 1] : QStringLiteral(" ");
                sum += p[best];
                ++kept;
            }
            previous = best;
        }
        confidence = kept ? float(sum / kept) : 0;
        return true;
    }

    bool knows(char32_t character) override {
        Models& m = models();
        const std::lock_guard guard(m.lock);
        return m.known.contains(character);
    }

private:
    // The lines of the whole image seen at `scale`: in overlapping bands of a
    // phone screen's height each; a line whose middle lies in the part of a
    // band that it shares with the next is the next band's, whole there.
    bool findAt(const QImage& rgb, double scale, std::vector<QRect>& out) {
        out.clear();
        const int w = rgb.width(), h = rgb.height();
        // To the detector's multiple of 32, the picture stretched a little to
        // fit; where that would stretch a side by over a tenth (a picture
        // a line or two high), up to the next multiple, the rest padded.
        const auto rounded = [](double side) {
            const int nearest = std::max(32, int(std::lround(side / 32)) * 32);
            return std::abs(nearest - side) * 10 > side ? std::max(32, int(std::ceil(side / 32)) * 32) : nearest;
        };
        const int width = rounded(w * scale);
        const int band = rounded(std::min(double(h), w * kPhoneShape) * scale);
        const int fullHeight = rounded(h * scale);
        if (fullHeight <= band) return findIn(rgb, rgb.rect(), scale, {width, fullHeight}, out);
        const int bandRows = std::min(h, int(std::lround(band / scale)));
        const int overlap = std::min(bandRows / 2, int(std::lround(kOverlap / scale)));
        for (int top = 0;; top += bandRows - overlap) {
            top = std::min(top, h - bandRows);
            const bool first = top == 0, last = top + bandRows >= h;
            const int from = first ? 0 : top + overlap / 2, to = last ? h : top + bandRows - overlap / 2;
            std::vector<QRect> found;
            if (!findIn(rgb, QRect(0, top, w, bandRows), scale, {width, band}, found)) return false;
            for (const QRect& box : found)
                if (const int middle = box.center().y(); middle >= from && middle < to) out.push_back(box);
            if (last) break;
        }
        // A line the detector saw twice, from both sides of a cut, is one.
        std::sort(out.begin(), out.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
        for (size_t i = 0; i < out.size(); ++i)
            for (size_t j = i + 1; j < out.size() && out[j].top() <= out[i].bottom(); ++j) {
                const QRect shared = out[i] & out[j];
                const qint64 smaller =
                    std::min(qint64(out[i].width()) * out[i].height(), qint64(out[j].width()) * out[j].height());
                if (!shared.isEmpty() && qint64(shared.width()) * shared.height() * 2 > smaller) {
                    out[i] = out[i].united(out[j]);
                    out.erase(out.begin() + qsizetype(j--));
                }
            }
        return true;
    }

    // The lines of one area of the image, seen at `scale` in a detector input
    // of `size`, in the image's pixels.
    bool findIn(const QImage& rgb, const QRect& area, double scale, cv::Size size, std::vector<QRect>& out) {
        const auto fitted = [](double side, int input) {
            return std::abs(input - side) * 10 > side ? std::clamp(int(std::lround(side)), 1, input) : input;
        };
        const cv::Size seen(fitted(area.width() * scale, size.width), fitted(area.height() * scale, size.height));
        const cv::Mat input = blob(matOf(rgb)(cv::Rect(area.x(), area.y(), area.width(), area.height())), seen,
                                   {0.485, 0.456, 0.406}, {0.229, 0.224, 0.225}, size);
        std::shared_ptr<Network> detector;  // held: another call may clear the cache
        {
            Models& m = models();
            const std::lock_guard guard(m.lock);
            if (m.detectors.size() >= 4 && !m.detectors.count({size.height, size.width}))
                m.detectors.clear();  // phones come in a few sizes
            std::shared_ptr<Network>& slot = m.detectors[{size.height, size.width}];
            if (!slot) slot = load(m.folder + "/detect.onnx");
            if (!slot) return false;
            detector = slot;
        }
        cv::Mat probability;
        try {
            const std::lock_guard guard(detector->lock);
            detector->net.setInput(input);
            const cv::Mat output = detector->net.forward();
            probability = cv::Mat(size.height, size.width, CV_32F, const_cast<float*>(output.ptr<float>())).clone();
        } catch (const cv::Exception&) {
            return false;
        }
        const cv::Mat ink = probability > kInkProbability;
        cv::Mat labels, stats, centroids;
        const int count = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
        std::vector<double> sums(size_t(count), 0);
        for (int y = 0; y < size.height; ++y) {
            const int* label = labels.ptr<int>(y);
            const float* p = probability.ptr<float>(y);
            for (int x = 0; x < size.width; ++x)
                if (label[x] > 0) sums[size_t(label[x])] += p[x];
        }
        const double sx = double(area.width()) / seen.width, sy = double(area.height()) / seen.height;
        for (int i = 1; i < count; ++i) {
            const int bw = stats.at<int>(i, cv::CC_STAT_WIDTH), bh = stats.at<int>(i, cv::CC_STAT_HEIGHT);
            const int pixels = stats.at<int>(i, cv::CC_STAT_AREA);
            if (std::min(bw, bh) < 2 || sums[size_t(i)] / pixels < kLineScore) continue;
            const double grow = double(bw) * bh * kUnclip / (2.0 * (bw + bh));
            const double left = area.x() + (stats.at<int>(i, cv::CC_STAT_LEFT) - grow) * sx;
            const double top = area.y() + (stats.at<int>(i, cv::CC_STAT_TOP) - grow) * sy;
            const double right = area.x() + (stats.at<int>(i, cv::CC_STAT_LEFT) + bw + grow) * sx;
            const double bottom = area.y() + (stats.at<int>(i, cv::CC_STAT_TOP) + bh + grow) * sy;
            const QRect box = QRect(QPoint(int(std::floor(left)), int(std::floor(top))),
                                    QPoint(int(std::ceil(right)) - 1, int(std::ceil(bottom)) - 1)) &
                              area;
            if (!box.isEmpty()) out.push_back(box);
        }
        return true;
    }

    int m_copy = 0;
};

}  // namespace

namespace ocr {

NeuralEngine* makeNeuralEngine() { return new Engine; }

}  // namespace ocr
