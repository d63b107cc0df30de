// Typing into the real window (offscreen) with a 10 MB history and a
// 40,000-character draft: 30 keystrokes, each one on disk before the window
// goes on, beside 30 plain write+fsync+rename cycles of a file of the same
// size. The ratio is what a keystroke costs beyond the durable write.
// The draft is one paragraph of 40,000 characters (draftInLines:0), which the
// text view lays out whole at every key, or lines of 80 (draftInLines:1).
//
// TypeIntoABareTextEdit is the floor: a bare QPlainTextEdit of the composer's
// font, wrapping and size holding the same draft, each key followed by the
// plain durable write, against the plain write alone; keptShaping:1 lets its
// paragraphs keep their shaped text between layouts, as the composer does.

#include "BenchHistory.h"
#include "app/TandrilApplication.h"
#include "store/StorageFiles.h"
#include "ui/Fonts.h"
#include "ui/MessageComposer.h"
#include "ui/SystemModelSettings.h"

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int keystrokes = 30;

// CPU time of the main thread, user and system: what the wall-clock figures
// include beside waiting for the disk, and the part other loads disturb least.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The draft as one paragraph, or as lines of 80 characters.
QString draft(bool lines) {
    QString draft;
    for (int i = 0; i < 40000; ++i) draft += lines && i % 81 == 80 ? u'\n' : u'草';
    return draft;
}

// A home holding the 10 MB history with the draft, and the real window over
// it, shown and exposed.
struct Home {
    QTemporaryDir dir;
    QString folder = dir.path() + u"/Tandril"_s;
    std::unique_ptr<TandrilApplication> application;
    ComposerTextView* composer = nullptr;
    QByteArray bytes;  // the history file as the window found it

    explicit Home(bool lines) {
        storage::makePrivateFolder(folder);
        {
            QList<Conversation> list = bench::history();
            list.first().savedDraft = draft(lines);
            QFile f(folder + u"/conversations.json"_s);
            f.open(QIODevice::WriteOnly);
            f.write(ConversationSnapshot{1, list, list.first().id}.encode());
        }
        AppStoreSetup setup;
        setup.resources = QStringLiteral(TANDRIL_RESOURCES);
        setup.storageFolder = folder;
        setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf"_s, QSettings::IniFormat);
        application = std::make_unique<TandrilApplication>(std::move(setup), std::make_shared<SystemModelSettings>());
        application->window().resize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight);
        application->window().show();
        if (!QTest::qWaitForWindowExposed(&application->window())) return;
        composer = application->window().findChild<ComposerTextView*>();
        QFile written(application->store().historyFilePath());
        written.open(QIODevice::ReadOnly);
        bytes = written.readAll();
    }
};

// Runs `key` (one keystroke and what it leaves for the event loop) 30 times,
// then the plain durable write 30 times, per iteration.
template <typename Key>
void measure(benchmark::State& state, const Home& home, Key key) {
    const QString rawPath = home.folder + u"/raw.json"_s;
    storage::PosixFileWriter writer;
    double typed = 0, raw = 0, typedCpu = 0, rawCpu = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = threadSeconds();
        for (int i = 0; i < keystrokes; ++i) key();
        const auto t1 = Clock::now();
        const double c1 = threadSeconds();
        for (int i = 0; i < keystrokes; ++i) writer.writeAtomically(rawPath, home.bytes, 0600);
        const auto t2 = Clock::now();
        const double c2 = threadSeconds();
        const double k = std::chrono::duration<double>(t1 - t0).count();
        typed += k;
        raw += std::chrono::duration<double>(t2 - t1).count();
        typedCpu += c1 - c0;
        rawCpu += c2 - c1;
        state.SetIterationTime(k);
    }
    const double n = double(state.iterations()) * keystrokes;
    state.counters["fileMB"] = double(home.bytes.size()) / 1e6;
    state.counters["keystroke_ms"] = typed / n * 1e3;
    state.counters["raw_write_ms"] = raw / n * 1e3;
    state.counters["ratio"] = typed / raw;
    state.counters["keystroke_cpu_ms"] = typedCpu / n * 1e3;
    state.counters["raw_write_cpu_ms"] = rawCpu / n * 1e3;
}

void TypeIntoTheWindow(benchmark::State& state) {
    Home home(state.range(0) != 0);
    if (!home.composer) return state.SkipWithError("window not exposed or no composer");
    ComposerTextView* composer = home.composer;
    composer->setFocus();
    composer->moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    measure(state, home, [&] {
        QTest::keyClick(composer, Qt::Key_A, Qt::NoModifier);
        // What the keystroke left for the event loop (layout, repaint) counts too.
        QCoreApplication::processEvents();
    });
    const AppStore& store = home.application->store();
    if (store.saveFailure()) state.SkipWithError(store.saveFailure()->toStdString().c_str());
    if (!store.draft().endsWith(u"aaa"_s)) state.SkipWithError("the keystrokes did not reach the draft");
}

void TypeIntoABareTextEdit(benchmark::State& state) {
    const bool lines = state.range(0) != 0;
    Home home(lines);
    if (!home.composer) return state.SkipWithError("window not exposed or no composer");
    const QSize size = home.composer->size();
    home.application->window().hide();
    QPlainTextEdit edit;
    edit.setFont(Fonts::system(14));
    edit.setFrameShape(QFrame::NoFrame);
    edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit.setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (state.range(1) != 0)
        QObject::connect(edit.document(), &QTextDocument::contentsChange, &edit, [&edit](int from, int, int added) {
            QTextDocument* document = edit.document();
            for (QTextBlock b = document->findBlock(from); b.isValid() && b.position() <= from + added; b = b.next())
                b.layout()->setCacheEnabled(true);
        });
    edit.setPlainText(draft(lines));
    edit.resize(size);
    edit.show();
    if (!QTest::qWaitForWindowExposed(&edit)) return state.SkipWithError("bare editor not exposed");
    edit.setFocus();
    edit.moveCursor(QTextCursor::End);
    QCoreApplication::processEvents();
    const QString path = home.folder + u"/bare.json"_s;
    storage::PosixFileWriter writer;
    measure(state, home, [&] {
        QTest::keyClick(&edit, Qt::Key_A, Qt::NoModifier);
        QCoreApplication::processEvents();
        writer.writeAtomically(path, home.bytes, 0600);
    });
    if (!edit.toPlainText().endsWith(u"aaa"_s)) state.SkipWithError("the keystrokes did not reach the editor");
}

}  // namespace

BENCHMARK(TypeIntoTheWindow)
    ->ArgName("draftInLines")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK(TypeIntoABareTextEdit)
    ->ArgNames({"draftInLines", "keptShaping"})
    ->ArgsProduct({{0, 1}, {0, 1}})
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
