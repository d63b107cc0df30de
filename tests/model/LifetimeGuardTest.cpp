// A coroutine that outlives its object: the guard closes when teardown starts,
// so nothing after the await touches the object, whenever the await ends.

#include "model/OneShot.h"
#include "records/Cancellation.h"
#include "records/Lifetime.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QCoreApplication>
#include <QEventLoop>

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
        const auto self = m_lifetime.guard(this);
        co_await *gate;
        if (!self) co_return;
        ++m_value;
        ++m_touches;
    }
    QCoro::Task<void> waitForSignal() {
        const auto self = m_lifetime.guard(this);
        auto cancelled = qCoro(m_teardownSignal.get(), &Cancellation::cancelled);
        co_await cancelled;
        if (!self) co_return;
        ++m_value;
        ++m_touches;
    }

private:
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

}  // namespace
