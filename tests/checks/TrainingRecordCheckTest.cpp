// The first stage of the app-status check: what the shipped training record
// must hold.

#include "base/CoachError.h"
#include "checks/AppStatusSelfCheck.h"
#include "support/QtPrint.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The same text stands for all the refusals tested here, so a row cannot show which rule refused
// it. A new failing row should therefore differ from a passing one in a single point.
const QString failure = u"本次本机试训记录未正确打包"_s;

// The check's failure text, or empty when it passed.
QString outcome(const QString& resources) {
    // Only CoachError counts as a verdict. Any other exception leaves this function and fails the
    // test.
    try {
        AppStatusSelfCheck::checkTrainingRecord(resources);
        return {};
    } catch (const CoachError& e) {
        return e.message();
    }
}

// The arguments are pasted in as JSON source, not converted, so a row can also write a value of
// the wrong type: "1.5" becomes a fractional number and "\"false\"" a string.
QByteArray record(const char* verified, const char* count, const char* synthetic, const char* privateHistory) {
    return QByteArray(R"({"verified": )") + verified + R"(, "methodSampleCount": )" + count + R"(, "syntheticMethodsOnly": )" +
           synthetic + R"(, "privateHistoryIncluded": )" + privateHistory + "}";
}

// Padded with trailing white space to exactly `size` bytes.
QByteArray padded(QByteArray bytes, qsizetype size) { return bytes + QByteArray(size - bytes.size(), ' '); }

TEST(TrainingRecordCheck, ShippedRecordPasses) {
    // The folder with the shipped record comes from the environment. If the variable is not set,
    // the test fails and is not skipped.
    const QByteArray resources = qgetenv("TANDRIL_TEST_RESOURCES");
    ASSERT_FALSE(resources.isEmpty());
    EXPECT_EQ(outcome(QString::fromLocal8Bit(resources)), QString());
}

TEST(TrainingRecordCheck, RecordsThatAreHonestPassAndOthersFail) {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool passes;
    };
    // Without a checked run a count of 0 passes, whether or not the methods are only synthetic. A
    // verified record needs at least one sample and synthetic methods only. Private history is
    // refused either way. The two size rows are padded with spaces, which JSON allows after the
    // object, so 16384 bytes pass and 16385 fail on length alone.
    const Case cases[] = {
        {"no checked run claimed", record("false", "0", "true", "false"), true},
        {"no checked run, methods not only synthetic", record("false", "0", "false", "false"), true},
        {"a checked run with samples", record("true", "88", "true", "false"), true},
        {"a checked run with one sample", record("true", "1", "true", "false"), true},
        {"exactly at the size limit", padded(record("true", "3", "true", "false"), 16384), true},
        {"unknown keys are ignored",
         R"({"verified": false, "methodSampleCount": 0, "syntheticMethodsOnly": true, )"
         R"("privateHistoryIncluded": false, "note": "x"})",
         true},
        {"private history, unverified", record("false", "0", "true", "true"), false},
        {"private history, verified", record("true", "88", "true", "true"), false},
        {"a checked run without samples", record("true", "0", "true", "false"), false},
        {"a checked run with a negative count", record("true", "-1", "true", "false"), false},
        {"a checked run on non-synthetic methods", record("true", "88", "false", "false"), false},
        {"one byte over the size limit", padded(record("false", "0", "true", "false"), 16385), false},
        {"a key missing", R"({"verified": false, "methodSampleCount": 0, "syntheticMethodsOnly": true})", false},
        {"a key of the wrong type", record("\"false\"", "0", "true", "false"), false},
        {"a count that is not whole", record("true", "1.5", "true", "false"), false},
        {"a list, not an object", "[]", false},
        {"no JSON", "verified", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, so no record is left over from the row before.
        QTemporaryDir dir;
        QFile f(dir.path() + u"/local-training-status.json"_s);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        // Closing flushes QFile's buffer. Without it the check could read a file that is still
        // empty or cut short.
        f.close();
        EXPECT_EQ(outcome(dir.path()), c.passes ? QString() : failure);
    }
}

TEST(TrainingRecordCheck, ARecordThatCannotBeReadFails) {
    // The folder itself exists and only the record is missing.
    QTemporaryDir missing;
    EXPECT_EQ(outcome(missing.path()), failure);

    QTemporaryDir folder;
    // Here the name exists but belongs to a folder, so finding the path is not enough: the check
    // has to fail on the reading as well.
    ASSERT_TRUE(QDir(folder.path()).mkdir(u"local-training-status.json"_s));
    EXPECT_EQ(outcome(folder.path()), failure);
}

}  // namespace
