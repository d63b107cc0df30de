#pragma once

// Runs a task to its end in a nested event loop and returns its value or
// rethrows its failure. (QCoro::waitFor never returns from a task that throws.)

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 60000) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> QCoro::Task<> {
        try {
            result = co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = run();
    if (!done) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) throw std::runtime_error("task did not finish in time");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
