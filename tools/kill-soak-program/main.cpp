// tandril-kill-soak N: kills a saving store N times with SIGKILL and counts
// the starts that would not find the last completed save (or the one begun
// after it) intact.
//
// The child runs the real AppStore on a history file in a temporary home,
// through the real atomic writer; only a thin wrapper around that writer notes
// in a journal, with one write() each, "begin <sha256>" before a file is
// written and "done <sha256>" once it is in place. After every kill the parent
// checks the history file against the journal: it loads, its bytes are the
// last done save or the one begun after it, its mode is 0600, and nothing but
// the writer's own dot-named temporary files lies beside it.

#include "base/CoachError.h"
#include "records/Records.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

QString storageFolder(const QString& home) { return home + u"/Tandril"_s; }
QString historyPath(const QString& home) { return storageFolder(home) + u"/conversations.json"_s; }
QString backupPath(const QString& home) { return home + u"/backup.json"_s; }

// ---- child ----

class JournalWriter final : public storage::FileWriter {
public:
    explicit JournalWriter(const QString& journal)
        : m_fd(::open(QFile::encodeName(journal).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        writePartsAtomically(path, {bytes}, mode);
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const QByteArray& p : parts) hash.addData(p);
        const QByteArray kind = path.endsWith(u"/backup.json"_s) ? "backup" : "history";
        const QByteArray digest = hash.result().toHex();
        note(kind + " begin " + digest);
        if (m_direct)
            writeInPlace(path, parts);
        else
            m_real.writePartsAtomically(path, parts, mode);
        note(kind + " done " + digest);
    }
    void note(const QByteArray& line) const {
        const QByteArray l = line + '\n';
        if (::write(m_fd, l.constData(), size_t(l.size())) != l.size()) std::_Exit(4);
    }

private:
    // The soak's own control: a plain truncate-and-write, which it must
    // catch losing data (TANDRIL_SOAK_WRITE_IN_PLACE=1).
    static void writeInPlace(const QString& path, const QList<QByteArray>& parts) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FileError(EIO, path);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        for (const QByteArray& p : parts) {
            f.write(p);
            f.flush();
        }
    }

    int m_fd;
    bool m_direct = qEnvironmentVariableIntValue("TANDRIL_SOAK_WRITE_IN_PLACE") == 1;
    storage::PosixFileWriter m_real;
};

class BackupPanel final : public FilePanels {
public:
    explicit BackupPanel(QString path) : m_path(std::move(path)) {}
    QList<QString> chooseToOpen(const OpenPanelRequest&) override { return {}; }
    std::optional<QString> chooseToSave(const SavePanelRequest&) override { return m_path; }

private:
    QString m_path;
};

[[noreturn]] void runChild(const QString& home, const QString& journal, quint32 seed) {
    auto writer = std::make_shared<JournalWriter>(journal);
    AppStoreSetup setup;
    setup.resources = QStringLiteral(TANDRIL_SOURCE_DIR "/resources");
    setup.storageFolder = storageFolder(home);
    setup.defaults = std::make_shared<QSettings>(home + u"/Tandril.conf"_s, QSettings::IniFormat);
    setup.services.writer = writer;
    setup.services.panels = std::make_shared<BackupPanel>(backupPath(home));
    AppStore store(std::move(setup));
    if (!store.storageHealthy()) {
        writer->note("unhealthy");
        std::_Exit(3);
    }
    writer->note("ready");

    QRandomGenerator rng(seed);
    const QString letters = u"好的周六见我们一起去吃饭吧明天几点呀abc，。！"_s;
    for (;;) {
        const int roll = int(rng.bounded(100));
        const std::optional<QUuid> selected = store.selectedID();
        const qsizetype count = store.conversations().size();
        if (roll < 60 && store.draft().size() < 120) {
            // Typed one character at a time; every keystroke saves.
            store.setDraft(store.draft() + letters[rng.bounded(int(letters.size()))]);
        } else if (roll < 78 && selected) {
            const QString text = store.draft().isEmpty() ? u"她说周六有空"_s : store.draft();
            store.editConversation(*selected, [&](Conversation& c) {
                if (c.messages.size() > 30) c.messages.remove(0, 10);
                ChatMessage m;
                m.role = c.messages.size() % 2 ? MessageRole::Assistant : MessageRole::User;
                m.text = text;
                c.messages.append(m);
            });
            store.setDraft(QString());
        } else if (roll < 86 && count < 8) {
            store.newConversation();
        } else if (roll < 93 && count > 1) {
            store.deleteCurrent();
        } else if (roll < 97 && count > 1) {
            store.select(store.conversations().at(rng.bounded(int(count))).id);
            store.flushSavedDraft();
        } else {
            store.exportBackup();
        }
        QCoreApplication::processEvents();
    }
}

// ---- parent ----

struct Journal {
    int saves = 0;                                   // completed history writes
    std::optional<QByteArray> lastDone, begunAfter;  // of the history file
    std::optional<QByteArray> backupDone, backupBegun;
    bool unhealthy = false;
    bool ready = false;
};

Journal readJournal(const QString& path) {
    Journal j;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return j;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (line == "unhealthy") j.unhealthy = true;
        if (line == "ready") j.ready = true;
        if (w.size() != 3 || w[2].size() != 64) continue;  // a cut last line
        auto& done = w[0] == "backup" ? j.backupDone : j.lastDone;
        auto& begun = w[0] == "backup" ? j.backupBegun : j.begunAfter;
        if (w[1] == "begin") begun = w[2];
        if (w[1] == "done") {
            if (w[0] == "history") ++j.saves;
            done = w[2];
            begun.reset();
        }
    }
    return j;
}

std::optional<QByteArray> digestOf(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

struct Verdict {
    QStringList problems;
    qsizetype temporaries = 0;
};

// `before` and `backupBefore`: what the files held when this child started.
Verdict check(const QString& home, const Journal& j, const std::optional<QByteArray>& before,
              const std::optional<QByteArray>& backupBefore) {
    Verdict v;
    if (j.unhealthy) v.problems << u"the start found the history unreadable"_s;
    const QString path = historyPath(home);
    const std::optional<QByteArray> now = digestOf(path);
    const std::optional<QByteArray> settled = j.lastDone ? j.lastDone : before;
    if (now != settled && !(now && now == j.begunAfter))
        v.problems << u"the file holds neither the last completed save nor the one begun after it"_s;
    if (now) {
        try {
            (void)ConversationSnapshot::load(path);
        } catch (const std::exception& e) {
            v.problems << u"the file does not load: "_s + describe(e);
        }
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 07777) != 0600)
            v.problems << u"mode %1"_s.arg(st.st_mode & 07777, 0, 8);
    }
    // Only the writer's own temporaries may lie beside it; no start reads those.
    static const QRegularExpression temporary(u"^\\.conversations\\.json\\.[A-Za-z0-9]{6}$"_s);
    for (const QString& name : QDir(storageFolder(home)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (name == u"conversations.json"_s || name == u"ChatArchive"_s) continue;
        if (temporary.match(name).hasMatch())
            ++v.temporaries;
        else
            v.problems << u"unexpected file "_s + name;
    }
    // A backup is written the same way.
    const std::optional<QByteArray> backup = digestOf(backupPath(home));
    const std::optional<QByteArray> backupSettled = j.backupDone ? j.backupDone : backupBefore;
    if (backup != backupSettled && !(backup && backup == j.backupBegun))
        v.problems << u"the backup holds neither its last completed write nor the one begun after it"_s;
    if (backup) {
        QFile f(backupPath(home));
        try {
            if (!f.open(QIODevice::ReadOnly)) throw FileError(EIO, backupPath(home));
            (void)ConversationSnapshot::decode(f.readAll(), false);
        } catch (const std::exception& e) {
            v.problems << u"the backup does not load: "_s + describe(e);
        }
    }
    return v;
}

int runParent(int kills) {
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    QRandomGenerator rng(QRandomGenerator::global()->generate());
    int losses = 0, saves = 0;
    qsizetype temporaries = 0;
    std::optional<QByteArray> before, backupBefore;
    for (int i = 0; i < kills; ++i) {
        const QString journal = home.path() + u"/journal-%1"_s.arg(i);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({u"--child"_s, home.path(), journal, QString::number(rng.generate())});
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.start();
        if (!child.waitForStarted(10000)) return 2;
        // Mostly in the middle of saving, sometimes during its own start.
        if (rng.bounded(5) == 0) {
            QThread::msleep(rng.bounded(100));
        } else {
            for (int waited = 0; waited < 20000 && !readJournal(journal).ready; waited += 5) QThread::msleep(5);
            QThread::msleep(rng.bounded(1, 200));
        }
        child.kill();
        child.waitForFinished(10000);

        const Journal j = readJournal(journal);
        saves += j.saves;
        const Verdict v = check(home.path(), j, before, backupBefore);
        temporaries = v.temporaries;
        if (!v.problems.isEmpty()) {
            ++losses;
            std::fprintf(stderr, "kill %d: %s\n", i + 1, qPrintable(v.problems.join(u"; "_s)));
        }
        before = digestOf(historyPath(home.path()));
        backupBefore = digestOf(backupPath(home.path()));
    }
    std::printf("kills: %d, losses: %d, completed saves: %d, temporary files left: %lld\n", kills, losses, saves,
                static_cast<long long>(temporaries));
    // A run in which nothing was saved has tested nothing.
    return losses == 0 && saves > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == u"--child"_s) runChild(args[2], args[3], args[4].toUInt());
    bool ok = false;
    const int kills = args.size() == 2 ? args[1].toInt(&ok) : 0;
    if (!ok || kills <= 0) {
        std::fprintf(stderr, "usage: tandril-kill-soak N\n");
        return 2;
    }
    return runParent(kills);
}
