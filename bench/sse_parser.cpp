// Throughput of the event-stream parser on a large reply, fed one byte at a
// time as the engine does.

#include "model/ChatCompletionStream.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>

namespace {

// About 4 MiB of OpenAI-style delta events with mixed Chinese and ASCII
// content, a keep-alive comment now and then, a stop event and "[DONE]".
QByteArray largeStream() {
    QByteArray out;
    const QByteArray pieces[] = {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C", "let's talk ", "\xE5\x91\xA8\xE5\x85\xAD\xE8\xA7\x81",
                                 "\xF0\x9F\x99\x82", "about the weekend. "};
    int i = 0;
    while (out.size() < 4 * 1024 * 1024) {
        out +=
            "data: "
            "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
        out += pieces[i % 5];
        out += "\"},\"finish_reason\":null}]}\n\n";
        if (++i % 64 == 0) out += ": keepalive\r\n";
    }
    out += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    return out;
}

void BM_ChatCompletionStream(benchmark::State& state) {
    const QByteArray body = largeStream();
    qsizetype length = 0;
    for (auto _ : state) {
        ChatCompletionStream stream;
        qsizetype partials = 0;
        for (char c : body)
            if (stream.append(static_cast<unsigned char>(c))) ++partials;
        length = stream.finish().size();
        benchmark::DoNotOptimize(partials);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * body.size());
    state.counters["reply_chars"] = double(length);
}
BENCHMARK(BM_ChatCompletionStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
