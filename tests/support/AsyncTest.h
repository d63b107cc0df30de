#pragma once

// Runs a QCoro task to its end inside a local event loop, with a watchdog, so
// a test of asynchronous code neither hangs nor leaves work behind. The value
// is returned and an exception rethrown.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace asynctest {

struct WatchdogExpired : std::runtime_error {
    WatchdogExpired() : std::runtime_error("the task did not finish before the watchdog") {}
};

namespace detail {
struct Unit {};
template <typename T>
struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};
// The state lives on the heap so a task left behind by the watchdog never
// writes into a finished test's stack.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State<T>> s) {
    try {
        s->value.emplace(co_await std::move(task));
    } catch (...) {
        s->error = std::current_exception();
    }
    s->done = true;
    if (s->loop) s->loop->quit();
}
inline QCoro::Task<Unit> unit(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return Unit{};
}
}  // namespace detail

template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    auto s = std::make_shared<detail::State<T>>();
    auto driver = detail::drive<T>(std::move(task), s);
    if (!s->done) {
        QEventLoop loop;
        s->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&loop]() { loop.exit(1); });
        timer.start(watchdog);
        loop.exec();
        s->loop = nullptr;
        if (!s->done) throw WatchdogExpired();
    }
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
}

inline void run(QCoro::Task<void> task, std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
    run<detail::Unit>(detail::unit(std::move(task)), watchdog);
}

// Keeps the event loop turning for a while (lets a server or timer act).
inline void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace asynctest
