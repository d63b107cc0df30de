#include "checks/SelfCheckSupport.h"
// The check modes that drive the store, run as the real executable in a
// private home: their PASS and FAIL lines, exit statuses, and what they leave
// on disk.

#include "PassLines.h"
#include "base/CoachError.h"
#include "checks/PersistenceSelfCheck.h"
#include "records/Records.h"
#include "support/ImmutableFlag.h"
#include "support/QtPrint.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString usabilityPass =
    u"PASS: hidden evidence, disclosure boundaries, legacy masking, saved drafts, automatic storage, export privacy, local app-status routing.\n"_s;

// Under the sanitizers, a summary of the suppressions used would join the
// FAIL line on standard error; real reports still fail the run.
QProcessEnvironment quietSanitizers(QProcessEnvironment env) {
    const QString lsan = env.value(u"LSAN_OPTIONS"_s);
    env.insert(u"LSAN_OPTIONS"_s, lsan.isEmpty() ? u"print_suppressions=0"_s : lsan + u":print_suppressions=0"_s);
    return env;
}

// Whatever a check mode might leave: isolated folders in the temporary
// directory, settings suites beside the user's settings, the user's own
// history.
QStringList leftovers(const PrivateHome& home) {
    QStringList found;
    for (const QString& name : QDir(home.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        if (name.startsWith(u"Tandril-QA-"_s)) found.append(u"tmp/"_s + name);
    const QString settings = home.configHome() + u"/Tandril"_s;
    for (const QString& name : QDir(settings).entryList(QDir::Files | QDir::Hidden))
        if (name.startsWith(u"com.vosko.tandril."_s)) found.append(u"config/"_s + name);
    if (QFileInfo::exists(home.dataHome() + u"/Tandril/conversations.json"_s)) found.append(u"the user's history"_s);
    return found;
}

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The executable beside a resource folder of the test's making.
class BundleCopy {
public:
    explicit BundleCopy(const QByteArray& trainingRecord) {
        QDir(m_dir.path()).mkpath(u"Resources"_s);
        // The command and the program it starts beside it. A hard link costs
        // nothing on the same file system; a copy otherwise.
        const QString built = QFileInfo(tandrilExecutable()).path();
        for (const QString& name : {u"tandril"_s, u"tandril-main"_s}) {
            const QString from = built + u'/' + name, to = m_dir.path() + u'/' + name;
            if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) QFile::copy(from, to);
        }
        QFile f(m_dir.path() + u"/Resources/local-training-status.json"_s);
        if (f.open(QIODevice::WriteOnly)) f.write(trainingRecord);
    }
    QString executable() const { return m_dir.path() + u"/tandril"_s; }
    bool isValid() const { return QFileInfo(executable()).isExecutable(); }

private:
    QTemporaryDir m_dir;
};

TEST(StoreCheckModes, UsabilityAndAppStatusPassOnIsolatedStorageAndLeaveNothing) {
    struct Case {
        QString option;
        QString line;
    };
    const Case cases[] = {{u"--usability-check"_s, usabilityPass}, {u"--app-status-check"_s, appStatusPass}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.toStdString());
        PrivateHome home;
        const ProcessResult r = runTandril({c.option}, quietSanitizers(home.environment()));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, QString());
        EXPECT_EQ(leftovers(home), QStringList());
    }
}

TEST(StoreCheckModes, ATrainingRecordThatFailsStopsBothModesBeforeTheirPassLine) {
    // Admits private history, or claims a checked run without samples.
    const QByteArray records[] = {
        R"({"verified": false, "methodSampleCount": 0, "syntheticMethodsOnly": true, "privateHistoryIncluded": true})",
        R"({"verified": true, "methodSampleCount": 0, "syntheticMethodsOnly": true, "privateHistoryIncluded": false})",
    };
    for (const QByteArray& record : records) {
        SCOPED_TRACE(record.toStdString());
        BundleCopy bundle(record);
        ASSERT_TRUE(bundle.isValid());
        for (const QString& option : {u"--app-status-check"_s, u"--usability-check"_s}) {
            SCOPED_TRACE(option.toStdString());
            PrivateHome home;
            const ProcessResult r = runExecutable(bundle.executable(), {option}, quietSanitizers(home.environment()));
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, QString());
            EXPECT_EQ(r.err, u"FAIL: 本次本机试训记录未正确打包\n"_s);
            // The usability half ran to its end and cleaned up; the record is read before any store.
            EXPECT_EQ(leftovers(home), QStringList());
        }
    }
}

// ---- --persistence-check ----

class PersistencePhases : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed phase could leave the flag set, and then the folder could not be removed.
        try {
            selfcheck::setImmutable(history(), false);
        } catch (const std::exception&) {
        }
    }
    QString root() const { return home.path() + u"/root"_s; }
    QString history() const { return root() + u"/conversations.json"_s; }
    ProcessResult phase(const QString& name, const QString& folder = {}) {
        return runTandril({u"--persistence-check"_s, name, folder.isEmpty() ? root() : folder},
                          quietSanitizers(home.environment()));
    }
    void expectPass(const QString& name) {
        SCOPED_TRACE(name.toStdString());
        const ProcessResult r = phase(name);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.err, QString());
        EXPECT_EQ(r.out, u"PASS: persistence "_s + name + u"\n"_s);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(leftovers(home), QStringList());
    }
    ConversationSnapshot saved() const { return ConversationSnapshot::decode(bytesOf(history()), false); }

    PrivateHome home;
};

TEST_F(PersistencePhases, RunInOrderOverOneRoot) {
    if (!immutableFlagWorks(home.path()))
        GTEST_SKIP() << "this file system or user cannot set the immutable flag the failure phase needs";

    ASSERT_NO_FATAL_FAILURE(expectPass(u"seed"_s));
    ConversationSnapshot afterSeed = saved();
    ASSERT_EQ(afterSeed.conversations.size(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(history()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const bool newFirst = afterSeed.conversations[0].profile.alias == u"虚构新关系"_s;
    const Conversation fresh = afterSeed.conversations[newFirst ? 0 : 1];
    const Conversation old = afterSeed.conversations[newFirst ? 1 : 0];
    EXPECT_EQ(old.profile.alias, u"虚构旧关系"_s);
    EXPECT_EQ(old.savedDraft, u"最后一笔，不等待延迟保存"_s);
    EXPECT_EQ(afterSeed.selectedID, old.id);
    EXPECT_EQ(fresh.savedDraft, u"虚构新草稿"_s);

    ASSERT_NO_FATAL_FAILURE(expectPass(u"restore"_s));
    ConversationSnapshot afterRestore = saved();
    ASSERT_EQ(afterRestore.conversations.size(), 1);
    EXPECT_EQ(afterRestore.conversations[0].id, fresh.id);

    ASSERT_NO_FATAL_FAILURE(expectPass(u"failure"_s));
    ConversationSnapshot afterFailure = saved();
    ASSERT_EQ(afterFailure.conversations.size(), 1);
    EXPECT_EQ(afterFailure.conversations[0].profile, RelationshipProfile());
    EXPECT_TRUE(afterFailure.conversations[0].messages.isEmpty());
    // The refused writes left no temporary file behind, and the flag is off again.
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{u"conversations.json"_s});
    EXPECT_TRUE(QFile(history()).open(QIODevice::ReadWrite));

    ASSERT_NO_FATAL_FAILURE(expectPass(u"empty"_s));
    EXPECT_EQ(bytesOf(history()), QByteArrayLiteral("invalid history"));

    // "routes" stands apart: it leaves the root as it was.
    ASSERT_NO_FATAL_FAILURE(expectPass(u"routes"_s));
    EXPECT_EQ(bytesOf(history()), QByteArrayLiteral("invalid history"));
}

// On a folder that refuses every write, an intact history file proves
// nothing about the store: "empty" fails instead of passing.
TEST_F(PersistencePhases, EmptyOnAFolderThatRefusesWritesFails) {
    if (!immutableFlagWorks(home.path())) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    ASSERT_NO_FATAL_FAILURE(expectPass(u"seed"_s));
    ASSERT_NO_FATAL_FAILURE(expectPass(u"restore"_s));
    ASSERT_NO_FATAL_FAILURE(expectPass(u"failure"_s));
    selfcheck::setImmutable(root(), true);
    const ProcessResult r = phase(u"empty"_s);
    selfcheck::setImmutable(root(), false);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_EQ(r.err, u"FAIL: 检查文件夹无法写入（"_s + root() + u"）："_s + describeErrno(EPERM) + u'\n');
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{u"conversations.json"_s});
}

TEST_F(PersistencePhases, APhaseOnARootInTheWrongStateFailsWithItsText) {
    struct Case {
        const char* what;
        QStringList before;  // phases run first, each expected to pass
        QString phase;
        QString failure;
    };
    const Case cases[] = {
        {"restore on a root seed never prepared", {}, u"restore"_s, u"进程结束后的消息、草稿或选择恢复失败"_s},
        {"failure before restore deleted", {u"seed"_s}, u"failure"_s, u"删除后重启恢复失败"_s},
        {"empty while consultations remain", {u"seed"_s, u"restore"_s}, u"empty"_s, u"删除最后关系后旧记录重新出现"_s},
        {"restore twice", {u"seed"_s, u"restore"_s}, u"restore"_s, u"进程结束后的消息、草稿或选择恢复失败"_s},
        {"a phase name that is not known", {}, u"Seed"_s, u"未知检查阶段"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(root()).removeRecursively();
        for (const QString& name : c.before) ASSERT_NO_FATAL_FAILURE(expectPass(name));
        const ProcessResult r = phase(c.phase);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, QString());
        EXPECT_EQ(r.err, u"FAIL: "_s + c.failure + u"\n"_s);
        // The settings suite goes on failure too.
        EXPECT_EQ(leftovers(home), QStringList());
    }
    // An unknown phase is refused only after the store has opened the root.
    EXPECT_TRUE(QFileInfo::exists(history()));
}

TEST_F(PersistencePhases, SeedRestartsTheSequenceAndTakesARelativeRoot) {
    ASSERT_NO_FATAL_FAILURE(expectPass(u"seed"_s));
    ASSERT_NO_FATAL_FAILURE(expectPass(u"restore"_s));
    ASSERT_NO_FATAL_FAILURE(expectPass(u"seed"_s));
    ASSERT_NO_FATAL_FAILURE(expectPass(u"restore"_s));

    QDir(home.path()).mkpath(u"work"_s);
    const QProcessEnvironment env = quietSanitizers(home.environment());
    const ProcessResult r =
        runTandril({u"--persistence-check"_s, u"seed"_s, u"nested/root"_s}, env, 120000, home.path() + u"/work"_s);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out, u"PASS: persistence seed\n"_s);
    EXPECT_EQ(ConversationSnapshot::decode(bytesOf(home.path() + u"/work/nested/root/conversations.json"_s), false)
                  .conversations.size(),
              2);
}

}  // namespace
