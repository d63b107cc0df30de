#pragma once

// Runs an archive task to its end from a test: a nested event loop with a
// watchdog, and the task's failure rethrown to the caller.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <exception>
#include <optional>

template <typename T>
T awaitArchive(QCoro::Task<T> task, int timeoutMs = 120000) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto runner = run();
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) std::abort();  // the coroutine still refers to this frame
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}
