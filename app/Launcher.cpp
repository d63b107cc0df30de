#include "app/Launcher.h"

#include "app/CheckModes.h"
#include "app/TandrilApplication.h"
#include "archive/ChatArchive.h"
#include "base/CoachError.h"
#include "checks/SelfCheckSupport.h"
#include "model/CodexService.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <malloc.h>

using namespace Qt::Literals::StringLiterals;

namespace Launcher {
namespace {

struct Row {
    Mode mode;
    const char16_t* name;
    int arguments;
};

// Table order decides which switch wins.
constexpr Row positionalRows[] = {
    {Mode::Refine, u"--refine-check", 1},
    {Mode::Upgrade, u"--upgrade-check", 3},
    {Mode::NaturalLive, u"--natural-live-check", 1},
    {Mode::DirectSend, u"--direct-send-check", 1},
    {Mode::Persistence, u"--persistence-check", 2},
};
constexpr Row plainRows[] = {
    {Mode::Composer, u"--composer-check", 0},
    {Mode::AppStatus, u"--app-status-check", 0},
    {Mode::Usability, u"--usability-check", 0},
    {Mode::CleanArchive, u"--clean-archive", 0},
};

}  // namespace

QStringList rawArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    return args;
}

Selection select(const QStringList& args) {
    for (const Row& row : positionalRows) {
        qsizetype i = args.indexOf(QString::fromUtf16(row.name));
        if (i >= 0 && i + row.arguments < args.size()) return {row.mode, i};
    }
    for (const Row& row : plainRows) {
        qsizetype i = args.indexOf(QString::fromUtf16(row.name));
        if (i >= 0) return {row.mode, i};
    }
    qsizetype i = args.indexOf(u"--import-archive"_s);
    if (i >= 0 && i + 1 < args.size()) return {Mode::ImportArchive, i};
    i = args.indexOf(u"--self-check"_s);
    if (i >= 0) return {Mode::SelfCheck, i};
    return {};
}

void restoreCallerTunables() {
    const char* prior = std::getenv("TANDRIL_PRIOR_TUNABLES");
    if (!prior) return;
    if (prior[0] == '+')
        setenv("GLIBC_TUNABLES", prior + 1, 1);
    else if (std::strcmp(prior, "-") == 0)
        unsetenv("GLIBC_TUNABLES");
    unsetenv("TANDRIL_PRIOR_TUNABLES");
}

QString bundleResourceFolder() { return bundleResourceFolder(QCoreApplication::applicationDirPath()); }

QString bundleResourceFolder(const QString& exeDir) {
    const QString candidates[] = {exeDir + u"/Resources"_s, exeDir + u"/" TANDRIL_DATA_FROM_PROGRAM "/Resources"_s};
    for (const QString& candidate : candidates) {
        QFileInfo info(candidate);
        if (info.isDir()) return info.canonicalFilePath();
    }
    return {};
}

QString checkResourceRoot() {
    QString bundled = bundleResourceFolder();
    return bundled.isEmpty() ? QDir::current().absoluteFilePath(u"Resources"_s) : bundled;
}

namespace {

void writeLine(FILE* stream, const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::fputs(bytes.constData(), stream);
}

[[noreturn]] void fail(const QString& prefix, const std::exception& e) {
    writeLine(stderr, prefix + describe(e));
    std::exit(1);
}

// Both archive modes work on the archive of the user's real storage folder.
QString archiveFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Tandril/ChatArchive"_s;
}

QCoro::Task<> runImportArchive(QString source) {
    try {
        ChatArchive archive(archiveFolder());
        const ChatArchive::Progress progress = [](qint64 done, qint64 total) {
            if (done == total || done % 200 == 0) writeLine(stdout, u"INDEX: %1/%2"_s.arg(done).arg(total));
        };
        QCoro::Task<qint64> import = archive.importFolder(source, progress);
        qint64 stored = co_await import;
        QList<ArchiveContact> contacts = co_await archive.contacts();
        writeLine(stdout, u"IMPORTED: %1 messages, %2 conversations. Local only."_s.arg(stored).arg(contacts.size()));
    } catch (const std::exception& e) {
        fail(u"IMPORT FAILED: "_s, e);
    }
    std::exit(0);
}

QCoro::Task<> runCleanArchive() {
    try {
        ChatArchive archive(archiveFolder());
        const ChatArchive::Progress progress = [](qint64 done, qint64 total) {
            if (done == total || done % 25000 == 0) writeLine(stdout, u"CLEAN: %1/%2"_s.arg(done).arg(total));
        };
        QCoro::Task<qint64> clean = archive.cleanStoredMessages(progress);
        qint64 changed = co_await clean;
        qint64 total = co_await archive.totalCount();
        writeLine(stdout, u"CLEANED: %1 messages changed; %2 total retained. Local only."_s.arg(changed).arg(total));
    } catch (const std::exception& e) {
        fail(u"CLEAN FAILED: "_s, e);
    }
    std::exit(0);
}

// Qt reports a temporary folder that does not exist as "", and the checks
// would then build their folders in "/". Nothing is created here.
void requireTemporaryFolder() {
    QString typed = qEnvironmentVariable("TMPDIR");
    if (typed.isEmpty()) typed = u"/tmp"_s;
    struct stat st {};
    int code = 0;
    if (::stat(QFile::encodeName(typed).constData(), &st) != 0)
        code = errno;
    else if (!S_ISDIR(st.st_mode))
        code = ENOTDIR;
    if (code != 0) throw CoachError(u"临时文件夹不可用（"_s + typed + u"）："_s + describeErrno(code));
}

QCoro::Task<> runCheck(Mode mode, QStringList args, qsizetype position, QString resources) {
    const CheckModes::Entry* entry = CheckModes::find(mode);
    // Named, not a temporary inside the co_await: GCC 12 may destroy such
    // temporaries twice.
    const CheckModes::Context context{args, position, resources};
    QString line;
    try {
        if (!entry) throw CoachError(u"此版本未包含该检查模式"_s);
        if (mode != Mode::Composer) requireTemporaryFolder();
        QCoro::Task<> check = entry->run(context);
        co_await check;
        line = entry->successLine(context);
    } catch (const std::exception& e) {
        fail(u"FAIL: "_s, e);
    } catch (...) {
        writeLine(stderr, u"FAIL: 检查意外中止"_s);
        std::exit(1);
    }
    if (!line.isEmpty()) writeLine(stdout, line);
    if (mode == Mode::Persistence) {
        std::fflush(stdout);
        ::_exit(0);
    }
    std::exit(0);
}

// Qt's own warnings stay off the output; a fatal one (no display the platform
// can open, say) still ends the mode with its FAIL line.
void silence(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg) return;
    writeLine(stderr, u"FAIL: 检查意外中止："_s + message.section(u'\n', 0, 0));
    std::fflush(stderr);
    ::_exit(1);
}

// The platform the check modes run on. None of them needs a screen: offscreen
// unless the user chose one. The refine check's window is worth seeing where
// a display answers, so that one tries the display first and falls back.
void choosePlatform(const Selection& selection, const QStringList& args) {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
    const bool refineWindow = selection.mode == Mode::Refine && args.contains(u"--refine-fixture"_s);
    QByteArray platforms;
    if (refineWindow && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) platforms += "wayland;";
    if (refineWindow && !qEnvironmentVariableIsEmpty("DISPLAY")) platforms += "xcb;";
    qputenv("QT_QPA_PLATFORM", platforms + "offscreen");
}

}  // namespace

int main(int argc, char** argv) {
    // Blocks of a megabyte and more get mappings of their own, unmapped when
    // freed; a fixed threshold also keeps the heaps' trim threshold low.
    // Left sliding, glibc raises both once the start's large buffers are
    // freed, so the encoders' multi-megabyte blocks are then carved from the
    // threads' heaps, which keep them after they are freed: a 10 MB history
    // cost 19 MB above an empty start instead of 9.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    restoreCallerTunables();
    // The raw command line decides, before Qt takes any of its own switches.
    const QStringList args = rawArguments(argc, argv);
    Selection selection = select(args);
    // A demonstration or a self-check never touches the user's Codex homes.
    CodexService::setSharedSetup(
        CodexServiceSetup{std::nullopt, args.contains(u"--ui-demo"_s) || args.contains(u"--self-check"_s)});
    if (selection.mode == Mode::Application) return TandrilApplication::run(argc, argv);
    selfcheck::setCommandLine(args);

    // Check modes print nothing but their own lines.
    choosePlatform(selection, args);
    qInstallMessageHandler(silence);

    const bool archiveMode = selection.mode == Mode::ImportArchive || selection.mode == Mode::CleanArchive;
    std::unique_ptr<QCoreApplication> app;
    if (archiveMode)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);

    QString resources = checkResourceRoot();
    QTimer::singleShot(0, app.get(), [=] {
        switch (selection.mode) {
            case Mode::ImportArchive:
                runImportArchive(args.at(selection.position + 1));
                break;
            case Mode::CleanArchive:
                runCleanArchive();
                break;
            default:
                runCheck(selection.mode, args, selection.position, resources);
                break;
        }
    });
    return app->exec();
}

}  // namespace Launcher
