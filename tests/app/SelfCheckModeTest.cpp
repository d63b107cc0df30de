// --self-check end to end: the engine, Codex and store stages in one run of
// the real executable, with the fake Codex runtime as the only `codex` on PATH.

#include "support/QtPrint.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString passLine =
    u"PASS: model catalog, request/response, HTTP errors, OCR, persistence, deletion, export, isolated Codex handshake/account/model discovery.\n"_s;

QStringList tmpEntries(const PrivateHome& home) {
    return QDir(home.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

QStringList suiteFiles(const PrivateHome& home) {
    return QDir(home.configHome() + u"/Tandril"_s).entryList({u"com.vosko.tandril.*"_s}, QDir::Files | QDir::Hidden);
}

TEST(SelfCheckMode, PassesWithTheFakeRuntimeAndLeavesNoFolderSuiteOrChild) {
    ASSERT_TRUE(QFileInfo(fakeRuntimeFolder() + u"/codex"_s).isExecutable());
    PrivateHome home;
    // No limit of its own on the run: its screenshot stage is slow on a busy
    // machine, not failed. CTest's timeout ends a hung one.
    const ProcessResult r =
        runTandril({u"--self-check"_s}, environmentWithPath(home, fakeRuntimeFolder() + u":/usr/bin:/bin"_s), -1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, passLine);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(tmpEntries(home), QStringList());
    EXPECT_EQ(suiteFiles(home), QStringList());
    EXPECT_FALSE(QFileInfo::exists(home.dataHome() + u"/Tandril/conversations.json"_s));
    // The child is stopped before the process ends.
    EXPECT_EQ(runtimesOf(home), QStringList());
}

// The runtime's launcher starts the program as a child, and its group goes
// on writing in the home after the stop: the folder goes only once the whole
// group has ended.
TEST(SelfCheckMode, WaitsForTheRuntimesWholeProcessGroupBeforeRemovingItsFolder) {
    PrivateHome home;
    const QString bin = home.path() + u"/launcher"_s;
    writeGroupLauncher(bin);
    const ProcessResult r = runTandril({u"--self-check"_s}, environmentWithPath(home, bin + u":/usr/bin:/bin"_s), -1);
    const QStringList strays = processesWithCodexHomeIn(home.tmp());
    // Whatever the outcome, let a stray group finish before the folder is judged.
    (void)waitUntil([&] { return processesWithCodexHomeIn(home.tmp()).isEmpty(); }, 20000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.err, QString());
    EXPECT_EQ(r.out, passLine);
    EXPECT_EQ(strays, QStringList()) << "runtime processes outlived the check";
    EXPECT_EQ(tmpEntries(home), QStringList());
}

TEST(SelfCheckMode, WithoutARuntimeFailsAtTheCodexStage) {
    if (QFileInfo::exists(u"/usr/local/bin/codex"_s))
        GTEST_SKIP() << "this machine has a Codex runtime in /usr/local/bin, which the program always looks at";
    PrivateHome home;
    const ProcessResult r = runTandril({u"--self-check"_s}, environmentWithPath(home, u"/usr/bin:/bin"_s), -1);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, u"FAIL: 未找到 Codex 运行环境\n"_s);
    // The store stage never started: no isolated storage was made.
    EXPECT_EQ(tmpEntries(home), QStringList());
    EXPECT_EQ(suiteFiles(home), QStringList());
}

}  // namespace
