// A coroutine that outlives its object: the guard closes when teardown starts,
// so nothing after the await touches the object, whenever the await ends.

#include "base/Cancellation.h"
#include "base/Lifetime.h"
#include "model/OneShot.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts, outside itself, the resumptions that found it still there.
class Waiter : public QObject {
public:
    Waiter(int& touches, std::shared_ptr<Cancellation> teardownSignal)
        : m_touches(touches), m_teardownSignal(std::move(teardownSignal)) {}
    ~Waiter() override {
        m_lifetime.end();
        // Raised by the teardown, as a destructor that cancels its work does.
        // QCoro's signal wait resumes from the event loop, once this is gone.
        m_teardownSignal->cancel();
    }

    QCoro::Task<void> waitForGate(std::shared_ptr<OneShot<OneShotSignal>> gate) {
        return m_lifetime.run(this, &Waiter::waitForGate, std::move(gate));
    }
    // A lambda started the same way.
    QCoro::Task<void> waitForSignal() {
        return m_lifetime.run(this, [](LifetimeGuard<Waiter> self) -> QCoro::Task<void> {
            auto cancelled = qCoro(self->m_teardownSignal.get(), &Cancellation::cancelled);
            co_await cancelled;
            if (!self) co_return;
            ++self->m_value;
            ++self->m_touches;
        });
    }

private:
    QCoro::Task<void> waitForGate(LifetimeGuard<Waiter> self, std::shared_ptr<OneShot<OneShotSignal>> gate) {
        co_await *gate;
        if (!self) co_return;
        ++m_value;
        ++m_touches;
    }

    int& m_touches;
    int m_value = 0;
    std::shared_ptr<Cancellation> m_teardownSignal;
    Lifetime m_lifetime;
};

void drainEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TEST(LifetimeGuard, ResumesOnlyIntoALiveObject) {
    enum class End { GateWhileAlive, GateAfterDeletion, SignalDuringTeardown };
    struct Case {
        const char* name;
        End end;
        int touches;
    };
    const Case cases[] = {
        {"the awaited result comes while the object lives", End::GateWhileAlive, 1},
        {"the result comes after the object was deleted", End::GateAfterDeletion, 0},
        {"the destructor raises the awaited signal", End::SignalDuringTeardown, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int touches = 0;
        auto teardown = std::make_shared<Cancellation>();
        auto gate = OneShot<OneShotSignal>::create();
        auto waiter = std::make_unique<Waiter>(touches, teardown);
        QCoro::Task<void> task = c.end == End::SignalDuringTeardown ? waiter->waitForSignal() : waiter->waitForGate(gate);
        if (c.end != End::GateWhileAlive) waiter.reset();
        gate->resolve({});
        drainEvents();
        if (c.end == End::SignalDuringTeardown) {
            EXPECT_TRUE(teardown->isCancelled());
        }
        EXPECT_TRUE(task.isReady());
        EXPECT_EQ(touches, c.touches);
    }
}

TEST(LifetimeGuard, AGuardTakenAfterTheEndIsClosed) {
    int object = 0;
    Lifetime lifetime;
    const auto before = lifetime.guard(&object);
    EXPECT_TRUE(before);
    EXPECT_EQ(before.get(), &object);
    lifetime.end();
    EXPECT_FALSE(before);
    EXPECT_FALSE(lifetime.guard(&object));
}

// A guard taken after an await is taken from an object that may be gone by
// then. Coroutines get theirs through Lifetime::run, as an argument; one that
// takes a guard in its body is refused wherever it takes it, as the first
// step towards taking it late.
TEST(LifetimeGuard, EveryCoroutineOfTheTreeTakesItsGuardBeforeItsFirstAwait) {
    using namespace Qt::Literals::StringLiterals;
    // A definition starts at the left margin and ends its line with "{".
    static const QRegularExpression definition(uR"(\n[A-Za-z][^\n;]*\)[^\n;]*\{\n)"_s);
    static const QString take = u"m_lifetime.guard(this)"_s;
    static const QRegularExpression launched(uR"(m_lifetime\.run\(\s*this,)"_s);
    QStringList inBody;
    int launches = 0;
    for (const QString& folder :
         {u"app"_s, u"archive"_s, u"base"_s, u"checks"_s, u"model"_s, u"records"_s, u"store"_s, u"ui"_s}) {
        QDirIterator files(QStringLiteral(TANDRIL_SOURCE_DIR) + u'/' + folder, {u"*.cpp"_s}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            const QString text = QString::fromUtf8(file.readAll());
            for (auto m = launched.globalMatch(text); m.hasNext(); m.next()) ++launches;
            QList<qsizetype> starts;
            for (auto m = definition.globalMatch(text); m.hasNext();) starts.append(m.next().capturedEnd());
            for (qsizetype at = text.indexOf(take); at >= 0; at = text.indexOf(take, at + 1)) {
                qsizetype start = -1, end = text.size();
                for (qsizetype s : starts) {
                    if (s > at) {
                        end = s;
                        break;
                    }
                    start = s;
                }
                ASSERT_GE(start, 0) << path.toStdString();
                if (text.mid(start, end - start).contains(u"co_await"_s))
                    inBody.append(path.mid(qsizetype(sizeof TANDRIL_SOURCE_DIR)) + u':' +
                                  QString::number(text.left(at).count(u'\n') + 1));
            }
        }
    }
    EXPECT_GT(launches, 10);  // the scan found the tree's guarded coroutines
    EXPECT_TRUE(inBody.isEmpty()) << "guard taken inside a coroutine, not through Lifetime::run: "
                                  << inBody.join(u", "_s).toStdString();
}

}  // namespace
