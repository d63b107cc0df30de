// One keystroke's save: assigning the draft writes the whole history file
// durably. Each iteration also writes and renames the same bytes with no
// encoding at all, so the ratio compares the two under the same disk load.
// Histories of about 1, 10 and 50 MB. Then the same in one relationship of
// 50 to 5,000 messages, and the first key after a start.

#include "BenchHistory.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <chrono>
#include <future>
#include <memory>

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

// The history file of `list`, the first relationship selected, in a
// private folder, and a store over it.
struct StoreOver {
    QTemporaryDir dir;
    QString folder = dir.path() + u"/Tandril";
    std::unique_ptr<AppStore> store;

    explicit StoreOver(const QList<Conversation>& list) {
        storage::makePrivateFolder(folder);
        storage::PosixFileWriter().writeAtomically(AppStore::historyFileIn(folder),
                                                   ConversationSnapshot{1, list, list.first().id}.encode(), 0600);
    }
    void open(bool inTwoSteps = false) {
        store.reset();
        AppStoreSetup setup;
        if (inTwoSteps) {
            std::promise<HistoryRead> first;
            first.set_value(AppStore::readFirstScreen(AppStore::historyFileIn(folder)));
            setup.history = first.get_future().share();
        }
        setup.resources = dir.path();
        setup.storageFolder = folder;
        setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf", QSettings::IniFormat);
        store = std::make_unique<AppStore>(std::move(setup));
    }
    QByteArray bytes() const {
        QFile f(AppStore::historyFileIn(folder));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
};

// A key typed in the selected relationship of a 10 MB history when that
// relationship holds 50, 500 or 5,000 messages: beyond its durable write, a
// key should cost the same at every size.
void KeystrokeInALargeConsultation(benchmark::State& state) {
    QList<Conversation> list = bench::history(100);
    const QList<ChatMessage> fifty = list.first().messages;
    list.first().messages.clear();
    for (int i = 0; i < state.range(0) / 50; ++i) list.first().messages += fifty;
    StoreOver over(list);
    over.open();
    const QByteArray bytes = over.bytes();
    const QString rawPath = over.folder + u"/raw.json";
    storage::PosixFileWriter writer;
    using Clock = std::chrono::steady_clock;
    double keystrokeSeconds = 0, rawSeconds = 0;
    QString draft;
    for (auto _ : state) {
        draft += u'字';
        const auto t0 = Clock::now();
        over.store->setDraft(draft);
        const auto t1 = Clock::now();
        writer.writeAtomically(rawPath, bytes, 0600);
        const auto t2 = Clock::now();
        keystrokeSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (over.store->saveFailure()) state.SkipWithError(over.store->saveFailure()->toStdString().c_str());
    const double n = double(state.iterations());
    state.counters["fileMB"] = double(bytes.size()) / 1e6;
    state.counters["keystroke_ms"] = keystrokeSeconds / n * 1e3;
    state.counters["raw_ms"] = rawSeconds / n * 1e3;
    state.counters["beyond_write_ms"] = (keystrokeSeconds - rawSeconds) / n * 1e3;
}

struct KeyTimes {
    double first = 0, later = 0;  // seconds
};

// The first key typed after a start, and one typed once everything the start
// left running has finished. The clock is paused when this returns.
KeyTimes firstAndLaterKey(StoreOver& over, benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    over.store->setDraft(u"一"_s);
    const auto t1 = Clock::now();
    state.PauseTiming();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const auto t2 = Clock::now();
    over.store->setDraft(u"一二"_s);
    const auto t3 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t3 - t2).count()};
}

void reportKeys(benchmark::State& state, double first, double later) {
    const double n = double(state.iterations());
    state.counters["first_ms"] = first / n * 1e3;
    state.counters["later_ms"] = later / n * 1e3;
    state.counters["ratio"] = first / later;
}

// The first key typed right after a start over a 10 or 100 MB history, and
// one typed once everything the start left running has finished; beside
// them, the start itself (the store made on the main thread).
void FirstKeystrokeAfterStart(benchmark::State& state) {
    StoreOver over(bench::history(int(state.range(0) * 10)));
    using Clock = std::chrono::steady_clock;
    double open = 0, first = 0, later = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto opening = Clock::now();
        over.open();
        open += std::chrono::duration<double>(Clock::now() - opening).count();
        state.ResumeTiming();
        const KeyTimes keys = firstAndLaterKey(over, state);
        state.ResumeTiming();
        first += keys.first;
        later += keys.later;
    }
    if (over.store->saveFailure()) state.SkipWithError(over.store->saveFailure()->toStdString().c_str());
    const double n = double(state.iterations());
    state.counters["open_ms"] = open / n * 1e3;
    reportKeys(state, first, later);
}

// The same after a window's start in two steps: the first key once the rest
// of the history is in (decoded off the main thread after the first paint),
// beside one typed before it is in, which waits for it.
void FirstKeystrokeAfterAStartInTwoSteps(benchmark::State& state) {
    StoreOver over(bench::history(int(state.range(0) * 10)));
    using Clock = std::chrono::steady_clock;
    double first = 0, later = 0, early = 0;
    for (auto _ : state) {
        state.PauseTiming();
        over.open(true);
        over.store->readRestOfHistory();
        while (!over.store->historyComplete()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        state.ResumeTiming();
        const KeyTimes keys = firstAndLaterKey(over, state);
        // Last, so that its write does not load the disk under the others.
        over.open(true);
        const auto e0 = Clock::now();
        over.store->setDraft(u"一"_s);
        early += std::chrono::duration<double>(Clock::now() - e0).count();
        state.ResumeTiming();
        first += keys.first;
        later += keys.later;
    }
    if (over.store->saveFailure()) state.SkipWithError(over.store->saveFailure()->toStdString().c_str());
    const double n = double(state.iterations());
    state.counters["beforeRest_ms"] = early / n * 1e3;
    reportKeys(state, first, later);
}

}  // namespace

BENCHMARK(FirstKeystrokeAfterAStartInTwoSteps)
    ->ArgName("MB")
    ->Arg(10)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(Keystroke)->Arg(1)->Arg(10)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(KeystrokeInALargeConsultation)
    ->ArgName("messages")
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK(FirstKeystrokeAfterStart)
    ->ArgName("MB")
    ->Arg(10)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
