// Typing into the real window (offscreen) with a 10 MB history and a
// 40,000-character draft: 30 keystrokes, each one on disk before the window
// goes on, beside 30 plain write+fsync+rename cycles of a file of the same
// size. The ratio is what a keystroke costs beyond the durable write.
// The draft is one paragraph of 40,000 characters (draftInLines:0), which the
// text view lays out whole at every key, or lines of 80 (draftInLines:1).

#include "BenchHistory.h"
#include "app/TandrilApplication.h"
#include "store/StorageFiles.h"
#include "ui/MessageComposer.h"
#include "ui/SystemModelSettings.h"

#include <QApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int keystrokes = 30;

// The draft as one paragraph, or as lines of 80 characters.
QList<Conversation> history(bool lines) {
    QList<Conversation> list = bench::history();
    QString draft;
    for (int i = 0; i < 40000; ++i) draft += lines && i % 81 == 80 ? u'\n' : u'草';
    list.first().savedDraft = draft;
    return list;
}

void TypeIntoTheWindow(benchmark::State& state) {
    QTemporaryDir dir;
    const QString folder = dir.path() + u"/Tandril"_s;
    storage::makePrivateFolder(folder);
    {
        const QList<Conversation> list = history(state.range(0) != 0);
        QFile f(folder + u"/conversations.json"_s);
        f.open(QIODevice::WriteOnly);
        f.write(ConversationSnapshot{1, list, list.first().id}.encode());
    }
    AppStoreSetup setup;
    setup.resources = QStringLiteral(TANDRIL_RESOURCES);
    setup.storageFolder = folder;
    setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf"_s, QSettings::IniFormat);
    TandrilApplication application(std::move(setup), std::make_shared<SystemModelSettings>());
    application.window().resize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight);
    application.window().show();
    if (!QTest::qWaitForWindowExposed(&application.window())) state.SkipWithError("window not exposed");
    auto* composer = application.window().findChild<ComposerTextView*>();
    if (!composer) return state.SkipWithError("no composer");
    composer->setFocus();
    composer->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();

    QFile written(application.store().historyFilePath());
    written.open(QIODevice::ReadOnly);
    const QByteArray bytes = written.readAll();
    written.close();
    const QString rawPath = folder + u"/raw.json"_s;
    storage::PosixFileWriter writer;

    double typed = 0, raw = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < keystrokes; ++i) {
            QTest::keyClick(composer, Qt::Key_A, Qt::NoModifier);
            // What the keystroke left for the event loop (layout, repaint) counts too.
            QCoreApplication::processEvents();
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < keystrokes; ++i) writer.writeAtomically(rawPath, bytes, 0600);
        const auto t2 = Clock::now();
        const double k = std::chrono::duration<double>(t1 - t0).count();
        typed += k;
        raw += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(k);
    }
    if (application.store().saveFailure()) state.SkipWithError(application.store().saveFailure()->toStdString().c_str());
    if (!application.store().draft().endsWith(u"aaa"_s)) state.SkipWithError("the keystrokes did not reach the draft");
    const double n = double(state.iterations()) * keystrokes;
    state.counters["fileMB"] = double(bytes.size()) / 1e6;
    state.counters["keystroke_ms"] = typed / n * 1e3;
    state.counters["raw_write_ms"] = raw / n * 1e3;
    state.counters["ratio"] = typed / raw;
}

}  // namespace

BENCHMARK(TypeIntoTheWindow)
    ->ArgName("draftInLines")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TandrilApplication::configure(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
