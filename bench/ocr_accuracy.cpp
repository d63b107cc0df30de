// How well screenshot recognition reads a folder of screenshots.
// Usage: bench_ocr_accuracy FOLDER
// FOLDER holds NAME.png, NAME.jpg or NAME.heic, each with NAME.txt beside it:
// the lines a reader sees, one per line. Every image is recognised alone, as
// the product does it, and its text is printed as returned.

#include "model/ScreenshotOCR.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kReminder = u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s;

// NFKC, then every white space character removed, as code points.
std::u32string normalised(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    const icu::UnicodeString source(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<int32_t>(text.size()));
    const icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(source, status) : source;
    std::u32string out;
    for (int32_t i = 0; i < folded.length(); i = folded.moveIndex32(i, 1)) {
        const UChar32 c = folded.char32At(i);
        if (!u_isUWhiteSpace(c)) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

size_t editDistance(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

struct Result {
    QString text;
    bool ok = false;
};

Result recognizeAlone(const QString& path) {
    Result result;
    bool done = false;
    QEventLoop loop;
    const QList<QUrl> urls{QUrl::fromLocalFile(path)};
    auto run = [&]() -> QCoro::Task<> {
        try {
            auto task = ScreenshotOCR::recognize(urls);
            result.text = co_await task;
            result.ok = true;
        } catch (const TandrilError& e) {
            result.text = e.description();
        } catch (...) {
            result.text = u"(failure)"_s;
        }
        done = true;
        loop.quit();
    };
    auto running = run();
    if (!done) loop.exec();
    return result;
}

// The recognised lines of one image: its block without heading and reminder.
QStringList recognisedLines(const Result& result) {
    if (!result.ok) return {};
    QString body = result.text;
    if (body.endsWith(kReminder)) body.chop(kReminder.size());
    QStringList lines = body.split(u'\n');
    if (!lines.isEmpty() && lines.first().startsWith(u"【截图来源："_s)) lines.removeFirst();
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QFileInfoList images =
        folder.entryInfoList({u"*.png"_s, u"*.jpg"_s, u"*.heic"_s}, QDir::Files, QDir::Name | QDir::IgnoreCase);

    int expectedLines = 0, foundLines = 0;
    size_t expectedCharacters = 0, errors = 0;
    std::vector<double> seconds;
    for (const QFileInfo& image : images) {
        QFile truth(folder.filePath(image.completeBaseName() + u".txt"_s));
        if (!truth.open(QIODevice::ReadOnly)) continue;
        QStringList expected;
        for (const QString& line : QString::fromUtf8(truth.readAll()).split(u'\n'))
            if (!normalised(line).empty()) expected << line;

        QElapsedTimer clock;
        clock.start();
        const Result result = recognizeAlone(image.filePath());
        seconds.push_back(clock.nsecsElapsed() / 1e9);

        std::printf("=== %s\n%s\n", qPrintable(image.fileName()), result.text.toUtf8().constData());
        std::fflush(stdout);

        std::vector<std::u32string> recognised;
        for (const QString& line : recognisedLines(result)) recognised.push_back(normalised(line));
        std::vector<bool> used(recognised.size(), false);
        std::u32string allExpected, allRecognised;
        for (const QString& line : expected) {
            const std::u32string want = normalised(line);
            allExpected += want;
            ++expectedLines;
            // A recognised line serves one expected line at most.
            for (size_t i = 0; i < recognised.size(); ++i) {
                if (used[i] || editDistance(want, recognised[i]) * 10 > want.size()) continue;
                used[i] = true;
                ++foundLines;
                break;
            }
        }
        for (const std::u32string& line : recognised) allRecognised += line;
        expectedCharacters += allExpected.size();
        errors += editDistance(allExpected, allRecognised);
    }

    std::sort(seconds.begin(), seconds.end());
    double median = 0;
    if (!seconds.empty())
        median = seconds.size() % 2 ? seconds[seconds.size() / 2]
                                    : (seconds[seconds.size() / 2 - 1] + seconds[seconds.size() / 2]) / 2;
    std::printf("lines found: %d of %d\n", foundLines, expectedLines);
    std::printf("character error rate: %.1f%%\n",
                expectedCharacters ? 100.0 * static_cast<double>(errors) / static_cast<double>(expectedCharacters) : 0.0);
    std::printf("median seconds per image: %.2f\n", median);
    return 0;
}
