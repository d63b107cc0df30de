// Masking runs on every streamed partial answer, and the store saves after
// each one: this measures one partial display against an attachment at its
// largest (38,000 characters, about 2,500 lines that become redactions).

#include "records/Records.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

namespace {

PrivateEvidence largestAttachment() {
    PrivateEvidence e;
    e.messageCount = 1;
    for (int i = 0; i < 2500; ++i) e.redactions.append(u"对方第%1条私人聊天内容示例"_s.arg(i, 4, 10, QChar(u'0')));
    return e;
}

QString answer(int characters, bool withPrivateLine) {
    QString out;
    while (out.size() < characters) out += u"这是一段普通的建议文字，用来模拟流式回答。"_s;
    if (withPrivateLine) out.insert(out.size() / 2, u"对方第1234条私人聊天内容示例"_s);
    return out;
}

void partialDisplay(benchmark::State& state) {
    const PrivateEvidence e = largestAttachment();
    const QString text = answer(int(state.range(0)), state.range(1) != 0);
    const QString question = u"她这样说是什么意思？"_s;
    for (auto _ : state) benchmark::DoNotOptimize(e.protectingPartialDisplay(text, question));
}
BENCHMARK(partialDisplay)->Args({500, 0})->Args({2000, 0})->Args({2000, 1})->Args({8000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
