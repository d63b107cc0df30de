// Time to recognise one drawn chat screenshot, engine start included.

#include "model/ScreenshotOCR.h"

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;

namespace {

QString g_path;

// Runs the coroutine to its end from ordinary code. A failure is swallowed and leaves the text
// empty, which the benchmark reports as an error.
QString recognizeOnce(const QList<QUrl>& urls) {
    QString text;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> QCoro::Task<> {
        try {
            text = co_await ScreenshotOCR::recognize(urls);
        } catch (...) {
        }
        done = true;
        loop.quit();
    };
    // Both `run`, which holds the captures, and the task stay in scope until the coroutine has
    // finished.
    auto running = run();
    // If the coroutine ended without suspending, its quit() came before the loop started and would
    // be lost; exec() would then never return.
    if (!done) loop.exec();
    return text;
}

void BM_RecognizeScreenshot(benchmark::State& state) {
    const QList<QUrl> urls{QUrl::fromLocalFile(g_path)};
    for (auto _ : state) {
        const QString text = recognizeOnce(urls);
        if (text.isEmpty()) state.SkipWithError("recognition failed");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RecognizeScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Must be set before the application object is made, which is when Qt picks its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    // A phone-sized chat screenshot: twelve message lines, Latin and Chinese.
    QImage image(1170, 1400, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is saved. The last baseline is at 100
        // + 11 * 105 = 1255, inside the 1400 rows.
        QPainter painter(&image);
        QFont font(u"Noto Sans CJK SC"_s);
        font.setPixelSize(40);
        painter.setFont(font);
        for (int i = 0; i < 12; ++i)
            painter.drawText(QPoint(60, 100 + i * 105),
                             i % 2 ? u"今天晚上一起吃饭吗？我七点下班"_s : u"Sure, see you at 7pm 好的"_s);
    }
    g_path = dir.filePath(u"chat.png"_s);
    image.save(g_path, "PNG");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
