// How well screenshot recognition reads a folder of screenshots.
// Usage: bench_ocr_accuracy [-v] [--lines OUT] [FOLDER]   (FOLDER defaults to $TANDRIL_OCR_SET)
//
// FOLDER holds NAME.png, NAME.jpg or NAME.heic, each with NAME.json beside it
// (drawn by bench/browser-screenshots: look, font, format and the expected
// lines with their kinds) or NAME.txt (drawn by bench_make_chat_screenshots:
// the lines, one per line, all to be found). Every image is recognised alone,
// through ScreenshotOCR::recognize as the product calls it, and scored as
// bench/ocr_score/OcrScore.h says. Printed per look, font, format and kind and
// overall: lines found, character error rate (the errors of the lines to be
// found over their characters, a missed line counting all its characters),
// extra characters (recognised characters that no shown line accounts for, over
// the same count), reading-order errors (found lines that come out before the
// found line above them) and the median seconds per image; by kind of
// screenshot (the record's "shot": phone, long capture, desktop window at each
// scale, subpixel text, Traditional Chinese) too, with the peak resident memory
// while one of its images was read. Resident memory is printed
// before the first image, at its peak, after the last and once the networks
// kept for a next recognition are gone. -v adds each image's
// recognised text and the lines it missed. --lines OUT scores another
// recogniser instead: its lines for NAME are OUT/NAME.txt, one per line, and
// its seconds OUT/NAME.seconds (bench/browser-screenshots/peer_ocr.js writes them).

#include "model/ScreenshotOCR.h"
#include "ocr_score/OcrScore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// The build's modules, found also under AddressSanitizer, whose search by name
// does not follow the benchmark's run path.
extern "C" const char* tandril_module_folder() { return TANDRIL_BUILD_FOLDER; }

namespace {

const QString kReminder = u"\n\n请用户核对截图顺序和聊天双方的说话人映射。"_s;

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
// Another recogniser's lines and seconds for one image, from OUT/NAME.txt and OUT/NAME.seconds.
Result readLines(const QDir& out, const QFileInfo& image, double& seconds) {
    Result result;
    QFile text(out.filePath(image.completeBaseName() + u".txt"_s));
    if (!text.open(QIODevice::ReadOnly)) {
        result.text = u"(no lines)"_s;
        return result;
    }
    result.text = QString::fromUtf8(text.readAll());
    if (result.text.endsWith(u'\n')) result.text.chop(1);
    result.ok = true;
    QFile time(out.filePath(image.completeBaseName() + u".seconds"_s));
    seconds = time.open(QIODevice::ReadOnly) ? time.readAll().trimmed().toDouble() : 0;
    return result;
}

QStringList recognisedLines(const Result& result) {
    if (!result.ok) return {};
    QString body = result.text;
    if (body.endsWith(kReminder)) body.chop(kReminder.size());
    QStringList lines = body.split(u'\n');
    if (!lines.isEmpty() && lines.first().startsWith(u"【截图来源："_s)) lines.removeFirst();
    return lines;
}

struct Line {
    QString text, kind;
    bool required = true;
    bool emoji = false;
};

struct Truth {
    QString look, font, format, shot;
    std::vector<Line> lines;
    bool ok = false;
};

QString formatOf(const QFileInfo& image) {
    const QString suffix = image.suffix().toLower();
    return suffix == u"jpg"_s ? u"jpeg"_s : suffix;
}

Truth readTruth(const QFileInfo& image) {
    Truth truth;
    truth.format = formatOf(image);
    const QString base = image.dir().filePath(image.completeBaseName());
    QFile json(base + u".json"_s);
    if (json.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(json.readAll(), &error).object();
        if (error.error != QJsonParseError::NoError || !record.value(u"lines"_s).isArray()) {
            std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(json.fileName()), qPrintable(error.errorString()));
            std::exit(1);
        }
        truth.look = record.value(u"look"_s).toString();
        truth.font = record.value(u"font"_s).toString();
        truth.shot = record.value(u"shot"_s).toString(u"phone"_s);
        QStringList required;
        for (const QJsonValue& kind : record.value(u"requiredKinds"_s).toArray()) required << kind.toString();
        for (const QJsonValue& value : record.value(u"lines"_s).toArray()) {
            const QJsonObject line = value.toObject();
            const QString kind = line.value(u"kind"_s).toString();
            truth.lines.push_back({line.value(u"text"_s).toString(), kind, required.contains(kind), line.contains(u"emoji"_s)});
        }
        truth.ok = true;
        return truth;
    }
    QFile text(base + u".txt"_s);
    if (!text.open(QIODevice::ReadOnly)) return truth;
    truth.look = image.completeBaseName().section(u'-', 0, 0);
    truth.font = u"-"_s;
    truth.shot = u"qt-drawn"_s;
    for (const QString& line : QString::fromUtf8(text.readAll()).split(u'\n'))
        if (!line.trimmed().isEmpty()) truth.lines.push_back({line, u"line"_s});
    truth.ok = true;
    return truth;
}

struct Tally {
    int images = 0, lines = 0, found = 0, reversed = 0;
    size_t characters = 0, errors = 0, extra = 0;
    std::vector<double> seconds;
    double peakMB = 0;  // the highest resident memory while one of its images was read
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percent(size_t part, size_t whole) { return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0; }

void printTable(const char* title, const std::map<QString, Tally>& groups, bool perImage = true) {
    std::printf("\n%-20s %7s %7s %8s %7s %8s %9s %9s %7s %8s\n", title, "images", "lines", "found%", "CER%", "extra%", "median s",
                "longest s", "order", "peak MB");
    for (const auto& [name, t] : groups) {
        if (perImage)
            std::printf("%-20s %7d %7d %8.1f %7.1f %8.1f %9.2f %9.2f %7d %8.0f\n", qPrintable(name), t.images, t.lines,
                        percent(static_cast<size_t>(t.found), static_cast<size_t>(t.lines)), percent(t.errors, t.characters),
                        percent(t.extra, t.characters), median(t.seconds),
                        t.seconds.empty() ? 0.0 : *std::max_element(t.seconds.begin(), t.seconds.end()), t.reversed, t.peakMB);
        else
            std::printf("%-20s %7s %7d %8.1f %7.1f %8s %9s\n", qPrintable(name), "", t.lines,
                        percent(static_cast<size_t>(t.found), static_cast<size_t>(t.lines)), percent(t.errors, t.characters), "",
                        "");
    }
}

// Resident memory now and at its peak, in MB, from the kernel's account of this process.
std::pair<double, double> residentMB() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) return {0, 0};
    double now = 0, peak = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) now = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
        if (line.startsWith("VmHWM:")) peak = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return {now, peak};
}

// Starts the kernel's peak count again from what is resident now, so that
// each image's peak is its own.
void resetPeak() {
    QFile clear(u"/proc/self/clear_refs"_s);
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool verbose = false;
    QString path = qEnvironmentVariable("TANDRIL_OCR_SET");
    QString linesFrom;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-v") == 0)
            verbose = true;
        else if (qstrcmp(argv[i], "--lines") == 0 && i + 1 < argc)
            linesFrom = QString::fromLocal8Bit(argv[++i]);
        else
            path = QString::fromLocal8Bit(argv[i]);
    }
    if (path.isEmpty()) {
        std::fprintf(stderr, "usage: %s [-v] [--lines OUT] FOLDER (or TANDRIL_OCR_SET=FOLDER)\n", argv[0]);
        return 2;
    }
    const QDir folder(path);
    const QFileInfoList images =
        folder.entryInfoList({u"*.png"_s, u"*.jpg"_s, u"*.jpeg"_s, u"*.heic"_s}, QDir::Files, QDir::Name | QDir::IgnoreCase);

    std::map<QString, Tally> byShot, byLook, byFont, byFormat, byKind, overall;
    const double before = residentMB().first;
    double peak = 0;
    Tally emojiLines;
    for (const QFileInfo& image : images) {
        const Truth truth = readTruth(image);
        if (!truth.ok) continue;

        double seconds = 0;
        Result result;
        if (linesFrom.isEmpty()) {
            peak = std::max(peak, residentMB().second);
            resetPeak();
            QElapsedTimer clock;
            clock.start();
            result = recognizeAlone(image.filePath());
            seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        } else {
            result = readLines(QDir(linesFrom), image, seconds);
        }

        QStringList expected;
        for (const Line& line : truth.lines) expected << line.text;
        const ocrscore::ImageScore scored = ocrscore::score(expected, recognisedLines(result));

        Tally shot;
        shot.images = 1;
        shot.seconds = {seconds};
        shot.extra = scored.extraCharacters;
        shot.peakMB = linesFrom.isEmpty() ? residentMB().second : 0;
        QStringList missed;
        const ocrscore::LineScore* above = nullptr;  // the last found line
        for (size_t i = 0; i < truth.lines.size(); ++i) {
            const Line& line = truth.lines[i];
            const ocrscore::LineScore& s = scored.lines[i];
            if (!line.required || s.length == 0) continue;
            shot.lines += 1;
            shot.found += s.found ? 1 : 0;
            shot.characters += s.length;
            shot.errors += s.errors;
            Tally& kind = byKind[line.kind];
            kind.lines += 1;
            kind.found += s.found ? 1 : 0;
            kind.characters += s.length;
            kind.errors += s.errors;
            if (line.emoji) {
                emojiLines.lines += 1;
                emojiLines.found += s.found ? 1 : 0;
                emojiLines.characters += s.length;
                emojiLines.errors += s.errors;
            }
            if (!s.found) missed << u"%1 [%2]"_s.arg(line.text, line.kind);
            if (s.found) {
                if (above && s.at < above->at) ++shot.reversed;
                above = &s;
            }
        }
        for (Tally* t :
             {&byShot[truth.shot], &byLook[truth.look], &byFont[truth.font], &byFormat[truth.format], &overall[u"all"_s]}) {
            t->images += 1;
            t->reversed += shot.reversed;
            t->lines += shot.lines;
            t->found += shot.found;
            t->characters += shot.characters;
            t->errors += shot.errors;
            t->extra += shot.extra;
            t->seconds.push_back(seconds);
            t->peakMB = std::max(t->peakMB, shot.peakMB);
        }

        std::printf("%-28s found %3d/%-3d CER %5.1f%% extra %5.1f%% %6.2f s %6.0f MB%s\n", qPrintable(image.fileName()),
                    shot.found, shot.lines, percent(shot.errors, shot.characters), percent(shot.extra, shot.characters), seconds,
                    shot.peakMB, result.ok ? "" : qPrintable(u"  "_s + result.text));
        if (verbose) {
            std::printf("--- recognised\n%s\n--- missed\n%s\n", result.text.toUtf8().constData(),
                        missed.join(u'\n').toUtf8().constData());
        }
        std::fflush(stdout);
    }
    if (overall.empty()) {
        std::fprintf(stderr, "no screenshots with expected lines in %s\n", qPrintable(path));
        return 1;
    }

    const auto [after, lastPeak] = residentMB();
    peak = std::max(peak, lastPeak);
    printTable("shot", byShot);
    printTable("look", byLook);
    printTable("font", byFont);
    printTable("format", byFormat);
    printTable("kind", byKind, false);
    if (emojiLines.lines) printTable("with emoji", {{u"lines"_s, emojiLines}}, false);
    printTable("overall", overall);
    if (!linesFrom.isEmpty()) return 0;  // no recognition ran here: no memory to report
    // The networks stay a short while after a recognition, for the next.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    std::printf(
        "\nresident memory: %.0f MB before the first image, %.0f MB at the peak, %.0f MB after the last, %.0f MB 25 s "
        "later\n",
        before, peak, after, residentMB().first);
    std::printf(
        "\nfound: at most a fifth of a line's characters wrong. CER and extra: over the characters of the lines to be "
        "found.\n");
    return 0;
}
