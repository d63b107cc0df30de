// The `tandril` command starts tandril-main beside it with the heap tunable
// set, and the program puts the caller's tunables back for its children.

#include "app/Launcher.h"
#include "support/EnvironmentGuard.h"
#include "support/RunTandril.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Started {
    int exitCode = -1;
    QString out, err;
};

// Runs a copy of the built command in a folder whose tandril-main (when
// given) is a script that prints its arguments and the two variables.
Started launch(const std::optional<QString>& tunables, bool withProgram = true) {
    QTemporaryDir folder;
    EXPECT_TRUE(folder.isValid());
    const QString command = folder.path() + u"/tandril"_s;
    EXPECT_TRUE(QFile::copy(tandrilExecutable(), command));
    if (withProgram) {
        QFile script(folder.path() + u"/tandril-main"_s);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\n"
            "printf 'args='; printf '%s|' \"$@\"; echo\n"
            "echo \"tunables=${GLIBC_TUNABLES-<unset>}\"\n"
            "echo \"prior=${TANDRIL_PRIOR_TUNABLES-<unset>}\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"GLIBC_TUNABLES"_s);
    env.remove(u"TANDRIL_PRIOR_TUNABLES"_s);
    if (tunables) env.insert(u"GLIBC_TUNABLES"_s, *tunables);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(command, {u"--self-check"_s, u"two words"_s, u""_s});
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

TEST(Launch, StartsTheProgramBesideItWithTheHeapTunable) {
    struct Case {
        std::optional<QString> caller;
        QString tunables, prior;
    };
    const Case cases[] = {
        {std::nullopt, u"glibc.malloc.hugetlb=1"_s, u"-"_s},
        {u""_s, u"glibc.malloc.hugetlb=1"_s, u"+"_s},
        {u"glibc.malloc.check=3"_s, u"glibc.malloc.check=3:glibc.malloc.hugetlb=1"_s, u"+glibc.malloc.check=3"_s},
        // The caller's own choice of the tunable stands, and nothing is kept.
        {u"glibc.malloc.hugetlb=0"_s, u"glibc.malloc.hugetlb=0"_s, u"<unset>"_s},
    };
    for (const Case& c : cases) {
        const Started s = launch(c.caller);
        SCOPED_TRACE(c.caller.value_or(u"(unset)"_s).toStdString());
        EXPECT_EQ(s.exitCode, 0) << s.err.toStdString();
        EXPECT_EQ(s.out, u"args=--self-check|two words||\ntunables=%1\nprior=%2\n"_s.arg(c.tunables, c.prior));
    }
}

TEST(Launch, SaysSoWhenTheProgramIsMissing) {
    const Started s = launch(std::nullopt, false);
    EXPECT_EQ(s.exitCode, 127);
    EXPECT_TRUE(s.err.startsWith(u"Tandril 无法启动 "_s) && s.err.contains(u"tandril-main"_s)) << s.err.toStdString();
    EXPECT_TRUE(s.out.isEmpty());
}

TEST(Launch, TheProgramPutsTheCallersTunablesBack) {
    struct Case {
        const char* prior;  // nullptr: not started by the command
        const char* before;
        const char* after;  // nullptr: unset
    };
    const Case cases[] = {
        {"-", "glibc.malloc.hugetlb=1", nullptr},
        {"+glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.hugetlb=1", "glibc.malloc.check=3"},
        {"+", "glibc.malloc.hugetlb=1", ""},
        {nullptr, "glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=1"},
        // Not a value the command writes: the tunables are left alone.
        {"x", "glibc.malloc.hugetlb=1", "glibc.malloc.hugetlb=1"},
    };
    EnvironmentGuard environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prior ? c.prior : "(none)");
        environment.set("GLIBC_TUNABLES", c.before);
        if (c.prior)
            environment.set("TANDRIL_PRIOR_TUNABLES", c.prior);
        else
            environment.unset("TANDRIL_PRIOR_TUNABLES");
        Launcher::restoreCallerTunables();
        const char* now = std::getenv("GLIBC_TUNABLES");
        if (c.after) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, c.after);
        } else {
            EXPECT_EQ(now, nullptr);
        }
        EXPECT_EQ(std::getenv("TANDRIL_PRIOR_TUNABLES"), nullptr);
    }
}

// The window itself, started as a user starts it: the first start makes the
// first relationship and writes it.
TEST(Launch, TheWindowStartsThroughTheCommandAndWritesTheFirstRelationship) {
    PrivateHome home;
    ASSERT_TRUE(home.isValid());
    QProcess p;
    p.setProcessEnvironment(home.environment());
    p.start(tandrilExecutable(), {});
    ASSERT_TRUE(p.waitForStarted(10000));
    const QString history = home.dataHome() + u"/Tandril/conversations.json"_s;
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(history) && p.state() == QProcess::Running && !deadline.hasExpired()) QThread::msleep(20);
    const bool running = p.state() == QProcess::Running;
    p.kill();
    p.waitForFinished(10000);
    ASSERT_TRUE(running) << p.readAllStandardError().toStdString();
    QFile f(history);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("\"conversations\""));
}

// The libraries only some runs need come from modules on first use; the
// program that opens the window must not pull them in at start.
TEST(Launch, TheProgramStartsWithoutTheLibrariesOfItsModules) {
    const QString program = QFileInfo(tandrilExecutable()).dir().filePath(u"tandril-main"_s);
    QProcess p;
    p.start(u"readelf"_s, {u"--dynamic"_s, u"--wide"_s, program});
    ASSERT_TRUE(p.waitForFinished(30000)) << "readelf (binutils) is needed";
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QString dynamic = QString::fromUtf8(p.readAllStandardOutput());
    ASSERT_TRUE(dynamic.contains(u"[libQt6Widgets.so"_s)) << dynamic.toStdString();
    for (const QString& library : {u"[libQt6Network.so"_s, u"[libcurl.so"_s, u"[libQCoro6Network.so"_s, u"[libsecret-1.so"_s,
                                   u"[libtesseract.so"_s, u"[libheif.so"_s})
        EXPECT_FALSE(dynamic.contains(library)) << library.toStdString();
}

}  // namespace
