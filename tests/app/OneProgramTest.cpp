// The real program started as a user starts it: one program per home, and
// the signals that end a session end it the way quitting does.

#include "app/SingleInstance.h"
#include "records/Records.h"
#include "support/AsyncTest.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

struct FileState {
    QByteArray bytes;
    ino_t inode = 0;
    qint64 changedNs = 0;
    bool operator==(const FileState&) const = default;
};

// A signal to the process itself, never to a whole group: a QProcess that is
// not running has id 0, and kill(0, …) would reach the test runner.
bool signalProcess(const QProcess& p, int number) {
    const qint64 pid = p.processId();
    return pid > 0 && ::kill(pid_t(pid), number) == 0;
}

FileState stateOf(const QString& path) {
    FileState s;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) s.bytes = f.readAll();
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        s.inode = st.st_ino;
        s.changedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

class OneProgramTest : public ::testing::Test {
protected:
    PrivateHome home;
    std::vector<std::unique_ptr<QProcess>> started;

    void TearDown() override {
        for (auto& p : started) {
            signalProcess(*p, SIGCONT);
            p->kill();
            p->waitForFinished(10000);
        }
    }

    // What the started programs see; a test may move the home elsewhere.
    QProcessEnvironment env = home.environment();
    // Where the first start's socket is looked for.
    QString socketFolder = home.path() + u"/runtime"_s;
    QString socketPattern = u"tandril-*.socket"_s;

    QString folder() const { return env.value(u"XDG_DATA_HOME"_s) + u"/Tandril"_s; }
    QString historyPath() const { return folder() + u"/conversations.json"_s; }
    QStringList socketsInRuntime() const { return QDir(socketFolder).entryList({socketPattern}, QDir::System); }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = this->env;
        // Under the sanitizers, a summary of suppressions would join standard error.
        const QString lsan = env.value(u"LSAN_OPTIONS"_s);
        env.insert(u"LSAN_OPTIONS"_s, lsan.isEmpty() ? u"print_suppressions=0"_s : lsan + u":print_suppressions=0"_s);
        return env;
    }

    QProcess& start() {
        started.push_back(std::make_unique<QProcess>());
        QProcess& p = *started.back();
        p.setProcessEnvironment(environment());
        // A session of its own: a stopped program in the test's process group
        // gets SIGHUP and SIGCONT from the kernel when that group is orphaned
        // (how the test runner was started decides), which a test that stops
        // the first program would take for the program's own doing.
        p.setChildProcessModifier([] { ::setsid(); });
        p.start(tandrilExecutable(), {});
        EXPECT_TRUE(p.waitForStarted(10000));
        return p;
    }

    // Started, with its window up: it has written the first relationship and
    // listens for later starts.
    QProcess& startFirst() {
        QProcess& p = start();
        const bool up = waitUntil(
            [&] { return p.state() == QProcess::Running && QFileInfo::exists(historyPath()) && socketsInRuntime().size() == 1; },
            60000);
        EXPECT_TRUE(up) << p.readAllStandardError().toStdString();
        return p;
    }

    static bool finishes(QProcess& p, int ms = 60000) {
        return waitUntil([&] { return p.state() == QProcess::NotRunning; }, ms);
    }
};

TEST_F(OneProgramTest, ASecondStartRaisesTheFirstAndWritesNothing) {
    ASSERT_TRUE(home.isValid());
    QProcess& first = startFirst();
    const FileState before = stateOf(historyPath());
    ASSERT_FALSE(before.bytes.isEmpty());

    QProcess& second = start();
    ASSERT_TRUE(finishes(second));
    // It ends with 0 only once the first has answered that its window is in front.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(second.readAllStandardError().isEmpty());
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(stateOf(historyPath()), before);
}

TEST_F(OneProgramTest, AFirstThatDoesNotAnswerMakesTheSecondRefuse) {
    QProcess& first = startFirst();
    const FileState before = stateOf(historyPath());
    ASSERT_TRUE(signalProcess(first, SIGSTOP));

    QProcess& second = start();
    // The refusal is on standard error; its message box waits for the user.
    QByteArray err;
    EXPECT_TRUE(waitUntil(
        [&] {
            err += second.readAllStandardError();
            return err.contains('\n') || second.state() == QProcess::NotRunning;
        },
        60000));
    EXPECT_EQ(QString::fromUtf8(err), SingleInstance::refusalTitle + u"：" + SingleInstance::refusalText + u"\n");
    EXPECT_EQ(stateOf(historyPath()), before);
    // Ending it, as a logout does, closes the message box.
    ASSERT_TRUE(signalProcess(second, SIGTERM));
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(stateOf(historyPath()), before);
    signalProcess(first, SIGCONT);
}

// The lock dies with a killed program and its socket file is left behind:
// the next start takes the home over and serves the start after it.
TEST_F(OneProgramTest, AKilledFirstDoesNotBlockTheNextStart) {
    QProcess& first = startFirst();
    first.kill();
    ASSERT_TRUE(finishes(first));
    ASSERT_EQ(socketsInRuntime().size(), 1);
    const QString socket = home.path() + u"/runtime/"_s + socketsInRuntime().first();
    const FileState stale = stateOf(socket);

    QProcess& next = start();
    // Up once it has put a socket of its own in place of the stale one.
    EXPECT_TRUE(waitUntil(
        [&] {
            const FileState now = stateOf(socket);
            return next.state() == QProcess::Running && now.inode != 0 && !(now == stale);
        },
        60000))
        << next.readAllStandardError().toStdString();
    QProcess& third = start();
    ASSERT_TRUE(finishes(third));
    EXPECT_EQ(third.exitCode(), 0) << third.readAllStandardError().toStdString();
    EXPECT_EQ(next.state(), QProcess::Running);
}

// A home deep enough that a socket in it would not fit in a socket address
// (108 bytes), and no runtime folder: the socket lies in the storage folder
// all the same, and the second start brings the first to the front instead
// of waiting for it and refusing.
TEST_F(OneProgramTest, ASecondStartReachesTheFirstUnderALongHomeWithoutARuntimeFolder) {
    QString deep = home.path();
    while (QFile::encodeName(deep).size() < 164) deep += u"/a-long-folder-name"_s;
    ASSERT_TRUE(QDir().mkpath(deep));
    env.insert(u"HOME"_s, deep);
    env.insert(u"XDG_DATA_HOME"_s, deep + u"/data"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, deep + u"/config"_s);
    env.insert(u"XDG_CACHE_HOME"_s, deep + u"/cache"_s);
    env.remove(u"XDG_RUNTIME_DIR"_s);
    socketFolder = folder();
    socketPattern = u"instance.socket"_s;
    ASSERT_GT(QFile::encodeName(folder() + u"/instance.socket"_s).size(), 108);

    QProcess& first = startFirst();
    const FileState before = stateOf(historyPath());
    QProcess& second = start();
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(stateOf(historyPath()), before);
    // Its quit takes the socket away, however long its path.
    ASSERT_TRUE(signalProcess(first, SIGTERM));
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(socketsInRuntime(), QStringList());
}

// SIGTERM, SIGINT and SIGHUP run the quit: the process ends normally with 0,
// after the quit's save has replaced the file (a new inode) with the draft
// still in it, and leaves no temporary file or socket behind.
TEST_F(OneProgramTest, SignalsToEndQuitAndSave) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString draft = QString::fromLatin1(c.name) + u" 时的草稿"_s;
        Conversation seeded;
        seeded.savedDraft = draft;
        ASSERT_TRUE(QDir().mkpath(folder()));
        {
            QFile f(historyPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(ConversationSnapshot{1, {seeded}, seeded.id}.encode());
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        QProcess& p = startFirst();
        const FileState before = stateOf(historyPath());
        ASSERT_TRUE(signalProcess(p, c.number));
        ASSERT_TRUE(finishes(p));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        const FileState after = stateOf(historyPath());
        EXPECT_NE(after.inode, before.inode);  // the quit's save replaced it
        const ConversationSnapshot saved = ConversationSnapshot::decode(after.bytes);
        ASSERT_EQ(saved.conversations.size(), 1);
        EXPECT_EQ(saved.conversations.first().savedDraft, draft);
        EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  (QStringList{u"conversations.json"_s, u"instance.lock"_s}));
        EXPECT_EQ(socketsInRuntime(), QStringList());
    }
}

}  // namespace
