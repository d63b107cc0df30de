// Reading a 10 MB history file (100 relationships of 50 messages) with the
// strict reader over simdjson, beside the same strict rules over
// QJsonDocument, the reader it replaced. Both in one run.

#include "records/Records.h"
#include "records/SnapshotReader.h"
#include "BenchHistory.h"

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

}  // namespace

BENCHMARK(DecodeSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeQtJson)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
