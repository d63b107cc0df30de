// The persistence check judges what each edit left on disk, not what a store
// writes when it closes: the phases come back with their stores open, as the
// launcher ends the process with them.

#include "base/CoachError.h"
#include "checks/PersistenceSelfCheck.h"
#include "store/StorageFiles.h"
#include "support/EnvironmentGuard.h"
#include "support/QtPrint.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Holds every write until the last store holding it closes, as a store
// would that put its saves off and drained them at its end.
class WritesAtClose final : public storage::FileWriter {
public:
    ~WritesAtClose() override {
        storage::PosixFileWriter real;
        for (const Held& h : m_held) real.writeAtomically(h.path, h.bytes, h.mode);
    }
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        m_held.push_back(Held{path, bytes, mode});
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        QByteArray whole;
        for (const QByteArray& p : parts) whole += p;
        writeAtomically(path, whole, mode);
    }

private:
    struct Held {
        QString path;
        QByteArray bytes;
        mode_t mode;
    };
    std::vector<Held> m_held;
};

class PersistenceCheck : public ::testing::Test {
protected:
    QTemporaryDir home;
    EnvironmentGuard environment;

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        environment.set("HOME", QFile::encodeName(home.path()));
        ASSERT_TRUE(QDir().mkpath(resources()));
    }

    QString root() const { return home.path() + u"/root"_s; }
    QString resources() const { return home.path() + u"/Resources"_s; }

    // The phase's failure text, or empty when it passed.
    QString phase(const QString& name, const std::shared_ptr<storage::FileWriter>& writer,
                  PersistenceSelfCheck::OpenStores* open = nullptr) {
        try {
            PersistenceSelfCheck::OpenStores stores = PersistenceSelfCheck::run(resources(), name, root(), writer);
            if (open) *open = std::move(stores);
            return {};
        } catch (const CoachError& e) {
            return e.message();
        }
    }
};

// "restore" runs while the stores of "seed" are still open, as after the
// launcher's immediate exit: a durable store passes, one that wrote at its
// close fails, and passes once it has closed.
TEST_F(PersistenceCheck, RestoreSeesOnlyWhatTheSeedsEditsWrote) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<storage::FileWriter>()> writer;
        QString whileOpen;
    };
    const Case cases[] = {
        {"durable writes", [] { return std::shared_ptr<storage::FileWriter>(); }, QString()},
        {"writes put off to the store's close", [] { return std::make_shared<WritesAtClose>(); },
         u"进程结束后的消息、草稿或选择恢复失败"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PersistenceSelfCheck::OpenStores seeded;
        ASSERT_EQ(phase(u"seed"_s, c.writer(), &seeded), QString());
        ASSERT_FALSE(seeded.empty());
        EXPECT_EQ(phase(u"restore"_s, nullptr), c.whileOpen);
        if (c.whileOpen.isEmpty()) continue;
        seeded.clear();
        EXPECT_EQ(phase(u"restore"_s, nullptr), QString());
    }
}

}  // namespace
