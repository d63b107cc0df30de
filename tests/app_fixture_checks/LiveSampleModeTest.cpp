// The natural-reply live sample against the fake Codex runtime in the user's
// own runtime home: the reply saved verbatim, the file's shape, the settings
// untouched, no sign-in asked for, the child stopped.

#include "CodexScript.h"
#include "FixtureRun.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;
using namespace fixturerun;

namespace {

// Runs the live sample mode in a private home and checks the sample file, both output streams and
// the methods the fake runtime was asked for. A test first saves a configuration and installs the
// runtime's script, then calls run(), since the child process finds its setup in that home. The
// failure tests also check that no sample file appears, and the method log shows how far a run got
// before it stopped.
const QString kNotice = u"LIVE SAMPLE: saved synthetic response; semantic review required\n"_s;
const QString kQuestion = u"虚构场景：我们在互相了解，对方刚说‘今天忙了一天，终于下班了’。帮我回一下，不邀约，不端着。"_s;

// Ties one private home to the paths a test inspects. The fake runtime's folder comes first on
// PATH, so it is found ahead of any program of the same name in the system folders.
struct LiveRun {
    PrivateHome home;
    QString output() const { return home.path() + u"/sample.json"_s; }
    QString settingsFile() const { return home.configHome() + u"/Tandril/Tandril.conf"_s; }
    ProcessResult run() {
        return runTandril({u"--natural-live-check"_s, output()},
                          environmentWithPath(home, fakeRuntimeFolder() + u":/usr/bin:/bin"_s));
    }
};

// A file that cannot be opened reads as empty, so a caller comparing before and after must first
// make sure there was something to compare.
QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(LiveSampleMode, SavesTheReplyVerbatimAndChangesNothingElse) {
    LiveRun r;
    codexscript::saveConfiguration(r.home, codexscript::kCodexProvider, u"gpt-test"_s);
    const QByteArray settingsBefore = bytesOf(r.settingsFile());
    // Without this, two failed reads would compare equal below and the settings would seem
    // untouched.
    ASSERT_FALSE(settingsBefore.isEmpty());
    // White space and a list marker stay as received: the sample is not parsed.
    const QStringList parts = {u"  1. 辛苦啦，"_s, u"快歇会儿\n"_s, u"2. 终于解放了 \n"_s};
    ASSERT_TRUE(codexscript::install(r.home, codexscript::account(true, {codexscript::turn(u"turn-1"_s, parts)})));

    const ProcessResult p = r.run();
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 0) << p.err.toStdString();
    EXPECT_EQ(p.out, kNotice);
    EXPECT_EQ(p.err, QString());

    const QByteArray text = bytesOf(r.output());
    const QJsonObject sample = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(sample.value(u"model"_s), u"gpt-test"_s);
    EXPECT_EQ(sample.value(u"question"_s), kQuestion);
    // The expected reply is the plain concatenation of the parts, with leading spaces, the
    // trailing space and the line breaks kept; trimming or splitting into candidates would show
    // here.
    EXPECT_EQ(sample.value(u"reply"_s), parts.join(QString()));
    EXPECT_EQ(sample.value(u"synthetic"_s), QJsonValue(true));
    EXPECT_EQ(sample.size(), 4);
    // Pretty-printed, keys in sorted order.
    const qsizetype m = text.indexOf("\"model\""), q = text.indexOf("\"question\""), rep = text.indexOf("\"reply\""),
                    s = text.indexOf("\"synthetic\"");
    // indexOf gives -1 for a missing key, which breaks the chain at that point, so this checks
    // presence as well as order.
    EXPECT_TRUE(m > 0 && m < q && q < rep && rep < s) << text.constData();
    EXPECT_TRUE(text.contains("\n    \"model\""));

    // Compared byte for byte, so even rewriting the same values in another layout would fail.
    EXPECT_EQ(bytesOf(r.settingsFile()), settingsBefore);
    const QStringList methods = codexscript::requestedMethods(r.home);
    EXPECT_EQ(methods.count(u"turn/start"_s), 1);
    EXPECT_FALSE(methods.contains(u"account/login/start"_s));
    EXPECT_EQ(runtimesOf(r.home), QStringList());
    EXPECT_TRUE(leftoverSuites(r.home).isEmpty());
}

TEST(LiveSampleMode, WithoutASignedInAccountFailsWithoutSigningIn) {
    LiveRun r;
    codexscript::saveConfiguration(r.home, codexscript::kCodexProvider, u"gpt-test"_s);
    ASSERT_TRUE(codexscript::install(r.home, codexscript::account(false)));
    const ProcessResult p = r.run();
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 1);
    EXPECT_EQ(p.out, QString());
    EXPECT_EQ(p.err, u"FAIL: Existing app account is unavailable; no login changes made\n"_s);
    EXPECT_FALSE(QFileInfo::exists(r.output()));
    const QStringList methods = codexscript::requestedMethods(r.home);
    // The account was really asked for, so the failure comes from its answer and not from a
    // runtime that never started.
    EXPECT_TRUE(methods.contains(u"account/read"_s));
    EXPECT_FALSE(methods.contains(u"account/login/start"_s));
    EXPECT_FALSE(methods.contains(u"turn/start"_s));
    EXPECT_EQ(runtimesOf(r.home), QStringList());
}

// A model the account does not offer fails the analysis; its error is passed on.
TEST(LiveSampleMode, AnAnalysisErrorIsPassedOnAndNoFileIsWritten) {
    LiveRun r;
    codexscript::saveConfiguration(r.home, codexscript::kCodexProvider, u"not-offered"_s);
    ASSERT_TRUE(codexscript::install(r.home, codexscript::account(true)));
    const ProcessResult p = r.run();
    ASSERT_TRUE(p.finished);
    EXPECT_EQ(p.exitCode, 1);
    // Only the prefix is fixed here, because the rest of the line is the text of the analysis
    // error.
    EXPECT_TRUE(p.err.startsWith(u"FAIL: "_s)) << p.err.toStdString();
    EXPECT_FALSE(p.err.contains(u"LIVE SAMPLE"_s));
    EXPECT_EQ(p.out, QString());
    EXPECT_FALSE(QFileInfo::exists(r.output()));
    EXPECT_EQ(runtimesOf(r.home), QStringList());
}

// No saved configuration, or one for an HTTP service: nothing is started or made.
TEST(LiveSampleMode, WithoutTheCodexConfigurationFailsCreatingNothing) {
    // The empty name stands for no saved configuration: saveConfiguration is skipped for it.
    for (const QString& provider : {QString(), u"DeepSeek"_s}) {
        SCOPED_TRACE(provider.toStdString());
        LiveRun r;
        if (!provider.isEmpty()) codexscript::saveConfiguration(r.home, provider, u"deepseek-chat"_s);
        // Taken after the configuration is saved, so the later comparison shows only what the run
        // itself added or removed. A missing folder lists as empty, which lets the same comparison
        // serve both cases.
        const QStringList configBefore = entries(r.home.configHome() + u"/Tandril"_s);
        const ProcessResult p = r.run();
        ASSERT_TRUE(p.finished);
        EXPECT_EQ(p.exitCode, 1);
        EXPECT_EQ(p.err, u"FAIL: Live sample requires the existing ChatGPT configuration; no paid API fallback\n"_s);
        EXPECT_EQ(entries(r.home.dataHome()), QStringList());
        EXPECT_EQ(entries(r.home.tmp()), QStringList());
        EXPECT_EQ(entries(r.home.configHome() + u"/Tandril"_s), configBefore);
        EXPECT_FALSE(QFileInfo::exists(r.output()));
    }
}
