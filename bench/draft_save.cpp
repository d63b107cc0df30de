// One keystroke's save: assigning the draft writes the whole history file
// durably. Compared with writing and renaming the same bytes with no
// encoding at all, for histories of about 1, 10 and 50 MB.

#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// About 100 KB per consultation: 50 messages of about 2 KB.
QList<Conversation> history(qint64 megabytes) {
    const int conversations = int(megabytes * 10);
    QList<Conversation> list;
    list.reserve(conversations);
    const QString line = u"她说周末也许有空，但没有给出具体时间。我想知道该不该再约一次，"_s.repeated(20);
    for (int i = 0; i < conversations; ++i) {
        Conversation c;
        c.profile.alias = u"关系"_s + QString::number(i);
        for (int m = 0; m < 50; ++m) {
            ChatMessage message;
            message.role = m % 2 ? u"assistant"_s : u"user"_s;
            message.text = line + QString::number(m);
            c.messages.append(message);
        }
        list.append(c);
    }
    return list;
}

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<AppStore> store;
    QByteArray fileBytes;

    explicit Fixture(qint64 megabytes) {
        const QString folder = dir.path() + u"/Tandril";
        storage::makeFolders(folder);
        const QList<Conversation> list = history(megabytes);
        QFile f(folder + u"/conversations.json");
        f.open(QIODevice::WriteOnly);
        f.write(ConversationSnapshot{1, list, list.first().id}.encode());
        f.close();
        AppStoreSetup setup;
        setup.resources = dir.path();
        setup.storageFolder = folder;
        setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf", QSettings::IniFormat);
        store = std::make_unique<AppStore>(std::move(setup));
        QFile written(store->historyFilePath());
        written.open(QIODevice::ReadOnly);
        fileBytes = written.readAll();
    }
};

void Keystroke(benchmark::State& state) {
    Fixture fixture(state.range(0));
    QString draft;
    for (auto _ : state) {
        draft += u'字';
        fixture.store->setDraft(draft);
    }
    if (fixture.store->saveFailure()) state.SkipWithError(fixture.store->saveFailure()->toStdString().c_str());
    state.counters["fileMB"] = double(fixture.fileBytes.size()) / 1e6;
    state.SetBytesProcessed(qint64(state.iterations()) * fixture.fileBytes.size());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
}

void RawWrite(benchmark::State& state) {
    Fixture fixture(state.range(0));
    storage::PosixFileWriter writer;
    const QString path = fixture.store->historyFilePath();
    for (auto _ : state) writer.writeAtomically(path, fixture.fileBytes, 0600);
    state.counters["fileMB"] = double(fixture.fileBytes.size()) / 1e6;
    state.SetBytesProcessed(qint64(state.iterations()) * fixture.fileBytes.size());
}

}  // namespace

BENCHMARK(Keystroke)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(RawWrite)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
