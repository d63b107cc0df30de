// Reading a 10 MB history file (100 relationships of 50 messages) with the
// strict reader over simdjson, beside the same strict rules over
// QJsonDocument, the reader it replaced. Both in one run. Then the whole
// read a start makes of a 10 and a 100 MB file in the stored form (read,
// decode, the encoding compared with the file) and the file's bytes alone;
// then the peak memory of a start's read and of the decode alone, each in a
// fresh process (in this one, memory the set-up freed serves the read).

#include "BenchHistory.h"
#include "base/FileRead.h"
#include "records/Records.h"
#include "records/SnapshotReader.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QByteArray& history() {
    static const QByteArray bytes = bench::historyFile();
    return bytes;
}

void DecodeSimdjson(benchmark::State& state) {
    history();  // made outside the timed loop
    for (auto _ : state) benchmark::DoNotOptimize(json::readSnapshot(history(), true));
    state.counters["fileMB"] = double(history().size()) / 1e6;
    state.SetBytesProcessed(state.iterations() * history().size());
}

void DecodeQtJson(benchmark::State& state) {
    history();
    for (auto _ : state) benchmark::DoNotOptimize(json::readSnapshotWithQt(history(), true));
    state.counters["fileMB"] = double(history().size()) / 1e6;
    state.SetBytesProcessed(state.iterations() * history().size());
}

void ReadHistoryAtStart(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + u"/conversations.json"_s;
    qint64 size = 0;
    {
        ConversationSnapshot s;
        s.conversations = bench::history(int(state.range(0) * 10));
        for (Conversation& c : s.conversations) c.savedDraft = QString();
        s.selectedID = s.conversations.first().id;
        const QByteArray bytes = s.encode();
        size = bytes.size();
        storage::PosixFileWriter().writeAtomically(path, bytes, 0600);
    }
    bool same = true;
    for (auto _ : state) {
        const HistoryRead read = AppStore::readHistory(path);
        same = same && read.sameBytes;
    }
    if (!same) state.SkipWithError("the encoding read differs from the file");
    state.counters["fileMB"] = double(size) / 1e6;
}

// The file's bytes alone, as the whole read takes them in.
void ReadFileBytes(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + u"/conversations.json"_s;
    storage::PosixFileWriter().writeAtomically(path, bench::historyFile(int(state.range(0) * 10)), 0600);
    qint64 size = 0;
    for (auto _ : state) size = storage::readCapped(path, storage::noLimit).size();
    state.counters["fileMB"] = double(size) / 1e6;
}

void ReadHistoryInTwoSteps(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.path() + u"/conversations.json"_s;
    {
        ConversationSnapshot s;
        s.conversations = bench::history(int(state.range(0) * 10));
        for (Conversation& c : s.conversations) c.savedDraft = QString();
        s.selectedID = s.conversations.first().id;
        storage::PosixFileWriter().writeAtomically(path, s.encode(), 0600);
    }
    using Clock = std::chrono::steady_clock;
    double first = 0, rest = 0;
    bool same = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        HistoryRead read = AppStore::readFirstScreen(path);
        const auto t1 = Clock::now();
        const HistoryRead whole = read.rest();
        const auto t2 = Clock::now();
        same = same && whole.sameBytes;
        first += std::chrono::duration<double>(t1 - t0).count();
        rest += std::chrono::duration<double>(t2 - t1).count();
    }
    if (!same) state.SkipWithError("the encoding read differs from the file");
    state.counters["firstScreen_ms"] = first / double(state.iterations()) * 1e3;
    state.counters["rest_ms"] = rest / double(state.iterations()) * 1e3;
}

// A field of /proc/self/status, in kB.
double statusKB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ':', 0) == 0) return std::stod(line.substr(field.size() + 1));
    return 0;
}

// The peaks are measured in a fresh process, which memory freed before
// cannot serve: this program run again with TANDRIL_PEAK_OF set to "start"
// or "decode" and TANDRIL_PEAK_FILE to the history. It prints its VmHWM
// after the read and, for "decode", the VmHWM before it (the bytes read).
// Run from main, not a static initialiser: the read uses the store's own
// statics, which may not be made yet then.
void runPeakChild() {
    const char* what = std::getenv("TANDRIL_PEAK_OF");
    const char* file = std::getenv("TANDRIL_PEAK_FILE");
    if (!what || !file) return;
    const QString path = QString::fromLocal8Bit(file);
    double before = 0;
    if (std::string_view(what) == "start") {
        benchmark::DoNotOptimize(AppStore::readHistory(path));
    } else {
        const QByteArray bytes = storage::readCapped(path, ConversationSnapshot::byteLimit);
        before = statusKB("VmHWM");
        benchmark::DoNotOptimize(json::readSnapshot(bytes, true));
    }
    std::printf("%.0f %.0f\n", statusKB("VmHWM"), before);
    std::exit(0);
}

// {VmHWM after, VmHWM before} of a child reading `path`, in kB.
std::pair<double, double> childPeak(const char* what, const QString& path) {
    const std::string command = std::string("TANDRIL_PEAK_OF=") + what + " TANDRIL_PEAK_FILE='" + path.toStdString() +
                                "' /proc/" + std::to_string(::getpid()) + "/exe";
    FILE* child = ::popen(command.c_str(), "r");
    double after = 0, before = 0;
    if (!child || std::fscanf(child, "%lf %lf", &after, &before) != 2) after = before = -1;
    if (child) ::pclose(child);
    return {after, before};
}

// A history in the stored form, or (`indented`) as another JSON writer
// writes it, which the first start rewrites.
QString writtenHistory(const QTemporaryDir& dir, const QString& name, int relationships, qint64& size, int messages = 50,
                       bool indented = false) {
    const QString path = dir.path() + u'/' + name;
    ConversationSnapshot s;
    s.conversations = bench::history(relationships, messages);
    for (Conversation& c : s.conversations) c.savedDraft = QString();
    if (!s.conversations.isEmpty()) s.selectedID = s.conversations.first().id;
    const QByteArray bytes = indented ? QJsonDocument(json::toJson(s)).toJson(QJsonDocument::Indented) : s.encode();
    size = bytes.size();
    storage::PosixFileWriter().writeAtomically(path, bytes, 0600);
    return path;
}

// The peak memory of a whole read at start, above that of a start with an
// empty history, and the peak the decode alone adds to the bytes read: for
// many short relationships (1,000 × 50 messages per 100 MB), and for a few
// long ones (10 × 5,000 per 100 MB) in the stored form and as another
// writer wrote them (shape 0, 1 and 2).
void PeakOfTheRead(benchmark::State& state) {
    QTemporaryDir dir;
    qint64 size = 0, emptySize = 0;
    const int mb = int(state.range(0));
    const bool few = state.range(1) > 0;
    const QString path =
        writtenHistory(dir, u"conversations.json"_s, few ? 10 : mb * 10, size, few ? mb * 50 : 50, state.range(1) == 2);
    const QString empty = writtenHistory(dir, u"empty.json"_s, 0, emptySize);
    std::pair<double, double> start, none, decode;
    for (auto _ : state) {
        start = childPeak("start", path);
        none = childPeak("start", empty);
        decode = childPeak("decode", path);
    }
    if (start.first < 0 || none.first < 0 || decode.first < 0) state.SkipWithError("no child");
    state.counters["fileMB"] = double(size) / 1e6;
    state.counters["startPeakMB"] = start.first * 1024 / 1e6;
    state.counters["emptyPeakMB"] = none.first * 1024 / 1e6;
    state.counters["startAbovePerFile"] = (start.first - none.first) * 1024 / double(size);
    state.counters["decodeAbovePerFile"] = (decode.first - decode.second) * 1024 / double(size);
}

}  // namespace

BENCHMARK(ReadFileBytes)->ArgName("MB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(PeakOfTheRead)
    ->ArgNames({"MB", "shape"})
    ->ArgsProduct({{100, 200}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ReadHistoryInTwoSteps)->ArgName("MB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ReadHistoryAtStart)->ArgName("MB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(DecodeSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeQtJson)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    runPeakChild();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
