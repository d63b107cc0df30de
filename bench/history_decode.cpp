// Reading a 10 MB history file (100 relationships of 50 messages) with the
// strict reader over simdjson, beside the same strict rules over
// QJsonDocument, the reader it replaced. Both in one run.

#include "records/Records.h"
#include "records/SnapshotReader.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QByteArray& history() {
    static const QByteArray bytes = [] {
        ConversationSnapshot s;
        const QString line = u"她说周末也许有空，但没有给出具体时间。我想知道该不该再约一次，"_s.repeated(20);
        for (int i = 0; i < 100; ++i) {
            Conversation c;
            c.profile.alias = u"关系"_s + QString::number(i);
            for (int m = 0; m < 50; ++m) {
                ChatMessage message;
                message.role = m % 2 ? u"assistant"_s : u"user"_s;
                message.text = line + QString::number(m);
                c.messages.append(message);
            }
            s.conversations.append(c);
        }
        s.selectedID = s.conversations.first().id;
        return s.encode();
    }();
    return bytes;
}

void DecodeSimdjson(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::readSnapshot(history(), true));
    state.counters["fileMB"] = double(history().size()) / 1e6;
    state.SetBytesProcessed(state.iterations() * history().size());
}

void DecodeQtJson(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::readSnapshotWithQt(history(), true));
    state.counters["fileMB"] = double(history().size()) / 1e6;
    state.SetBytesProcessed(state.iterations() * history().size());
}

}  // namespace

BENCHMARK(DecodeSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeQtJson)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
