// Line framing of the Codex runtime's output: one 64 MiB line arriving in
// 64 KiB chunks, as a pipe delivers it, followed by a short reply.

#include "model/CodexService.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>

namespace {

void BM_CodexLongLine(benchmark::State& state) {
    const qsizetype lineSize = qsizetype(state.range(0)) << 20;
    const qsizetype chunk = 64 * 1024;
    QByteArray bytes = "{\"id\":999999,\"result\":{\"blob\":\"";
    bytes.append(QByteArray(lineSize, 'a'));
    bytes.append("\"}}\n{\"id\":999998,\"result\":{}}\n");
    for (auto _ : state) {
        CodexService service(QStringLiteral("/nonexistent-tandril-bench-home"));
        for (qsizetype at = 0; at < bytes.size(); at += chunk) service.transport().read(bytes.mid(at, chunk));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(BM_CodexLongLine)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
