#pragma once

// Waiting in tests without busy loops: running a QCoro task to its end under
// a watchdog (its value returned, its failure rethrown), a started task to
// collect later, and waits on a condition. Every wait turns the event loop
// through QSignalSpy::wait or QTest::qWaitFor, which sleep between passes.

#include <QCoreApplication>
#include <QCoroTask>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace asynctest {

struct WatchdogExpired : std::runtime_error {
    WatchdogExpired() : std::runtime_error("the task did not finish before the watchdog") {}
};

inline constexpr std::chrono::milliseconds defaultWatchdog = std::chrono::seconds(120);

namespace detail {
struct Unit {};

// Tells a waiting test that the task ended.
class Finish : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::exception_ptr error;
    void end() {
        done = true;
        Q_EMIT ended();
    }
Q_SIGNALS:
    void ended();
};

// The state lives on the heap so a task left behind by the watchdog never
// writes into a finished test's stack.
template <typename T>
struct State : Finish {
    std::optional<T> value;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State<T>> s) {
    try {
        s->value.emplace(co_await std::move(task));
    } catch (...) {
        s->error = std::current_exception();
    }
    s->end();
}

inline QCoro::Task<void> drive(QCoro::Task<void> task, std::shared_ptr<State<Unit>> s) {
    try {
        co_await std::move(task);
        s->value.emplace();
    } catch (...) {
        s->error = std::current_exception();
    }
    s->end();
}

// Waits for the end; WatchdogExpired when it does not come in time.
inline void awaitEnd(Finish& f, std::chrono::milliseconds watchdog) {
    if (f.done) return;
    QSignalSpy ended(&f, &Finish::ended);
    ended.wait(int(watchdog.count()));
    if (!f.done) throw WatchdogExpired();
}
}  // namespace detail

// A started task that the test collects later.
template <typename T>
class Running {
public:
    explicit Running(QCoro::Task<T>&& task) : m_state(std::make_shared<detail::State<T>>()) {
        detail::drive(std::move(task), m_state);
    }
    bool done() const { return m_state->done; }
    // Waits and returns the value, rethrowing a failure.
    T get(std::chrono::milliseconds watchdog = defaultWatchdog) {
        detail::awaitEnd(*m_state, watchdog);
        if (m_state->error) std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

private:
    std::shared_ptr<detail::State<T>> m_state;
};

template <>
class Running<void> {
public:
    explicit Running(QCoro::Task<void>&& task) : m_state(std::make_shared<detail::State<detail::Unit>>()) {
        detail::drive(std::move(task), m_state);
    }
    bool done() const { return m_state->done; }
    void get(std::chrono::milliseconds watchdog = defaultWatchdog) {
        detail::awaitEnd(*m_state, watchdog);
        if (m_state->error) std::rethrow_exception(m_state->error);
    }

private:
    std::shared_ptr<detail::State<detail::Unit>> m_state;
};

template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds watchdog = defaultWatchdog) {
    return Running<T>(std::move(task)).get(watchdog);
}

inline void run(QCoro::Task<void> task, std::chrono::milliseconds watchdog = defaultWatchdog) {
    Running<void>(std::move(task)).get(watchdog);
}

}  // namespace asynctest

// Runs the event loop until the condition holds; false when it does not
// within the limit.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return QTest::qWaitFor(condition, int(limit.count()));
}
inline bool waitUntil(const std::function<bool()>& condition, int ms) {
    return waitUntil(condition, std::chrono::milliseconds(ms));
}

// Lets timers and queued work run for a while, for a check that something
// does not happen.
inline void spin(std::chrono::milliseconds duration) { QTest::qWait(int(duration.count())); }
inline void spin(int ms) { spin(std::chrono::milliseconds(ms)); }

// Delivers what is already queued, deferred deletions included, without
// waiting for anything new.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}
