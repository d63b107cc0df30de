// One keystroke's save: assigning the draft writes the whole history file
// durably. Each iteration also writes and renames the same bytes with no
// encoding at all, so the ratio compares the two under the same disk load.
// Histories of about 1, 10 and 50 MB.

#include "BenchHistory.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <chrono>

using namespace Qt::Literals::StringLiterals;

namespace {

void Keystroke(benchmark::State& state) {
    QTemporaryDir dir;
    const QString folder = dir.path() + u"/Tandril";
    storage::makePrivateFolder(folder);
    {
        const QList<Conversation> list = bench::history(int(state.range(0) * 10));
        QFile f(folder + u"/conversations.json");
        f.open(QIODevice::WriteOnly);
        f.write(ConversationSnapshot{1, list, list.first().id}.encode());
    }
    AppStoreSetup setup;
    setup.resources = dir.path();
    setup.storageFolder = folder;
    setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf", QSettings::IniFormat);
    AppStore store(std::move(setup));
    QFile written(store.historyFilePath());
    written.open(QIODevice::ReadOnly);
    const QByteArray bytes = written.readAll();
    const QString rawPath = folder + u"/raw.json";
    storage::PosixFileWriter writer;

    using Clock = std::chrono::steady_clock;
    double keystrokeSeconds = 0, rawSeconds = 0;
    QString draft;
    for (auto _ : state) {
        draft += u'字';
        const auto t0 = Clock::now();
        store.setDraft(draft);  // on disk when it returns
        const auto t1 = Clock::now();
        writer.writeAtomically(rawPath, bytes, 0600);
        const auto t2 = Clock::now();
        const double k = std::chrono::duration<double>(t1 - t0).count();
        keystrokeSeconds += k;
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(k);
    }
    if (store.saveFailure()) state.SkipWithError(store.saveFailure()->toStdString().c_str());
    const double n = double(state.iterations());
    state.counters["fileMB"] = double(bytes.size()) / 1e6;
    state.counters["keystroke_ms"] = keystrokeSeconds / n * 1e3;
    state.counters["raw_ms"] = rawSeconds / n * 1e3;
    state.counters["ratio"] = keystrokeSeconds / rawSeconds;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(Keystroke)->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
