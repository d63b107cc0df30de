// Parsing a reply whose quotation never closes, followed by 1,000 lines: the
// candidate collects every line, so any per-line rescan of what was
// collected so far shows up as quadratic time. The goal is under 20 ms.

#include "records/ReplyPresentation.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

namespace {

QString unclosedQuotation(int lines) {
    QString reply = u"可以这样回复：“好呀，周六我有空"_s;
    for (int i = 0; i < lines; ++i) reply += u"\n说明：第"_s + QString::number(i) + u"行，对方也许还在考虑时间安排。"_s;
    return reply;
}

void UnclosedQuotation(benchmark::State& state) {
    const QString reply = unclosedQuotation(int(state.range(0)));
    for (auto _ : state) {
        const ReplyPresentation p = ReplyPresentation::parse(reply, u"帮我回复一下"_s);
        if (p.candidates.size() != 1) state.SkipWithError("expected one candidate");
        benchmark::DoNotOptimize(p);
    }
}

// The completion of a long streamed answer (bench_stream's fast stream): a
// million characters in paragraphs of 720, after a question asking for replies.
QString longAnswer() {
    const QString sentence = u"她可能只是最近在忙，先别急着下结论，"_s.repeated(4).left(72);
    QString reply;
    while (reply.size() < 1000000) reply += sentence.repeated(10) + u"\n\n"_s;
    return reply;
}

void LongAnswer(benchmark::State& state) {
    const QString reply = longAnswer();
    for (auto _ : state) {
        const ReplyPresentation p = ReplyPresentation::parse(reply, u"她说周末再说，我怎么回？"_s);
        benchmark::DoNotOptimize(p);
    }
}

}  // namespace

BENCHMARK(UnclosedQuotation)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(LongAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
