#pragma once

// A one-shot result that coroutines can await: the first resolve or fail wins,
// later ones are ignored, so every waiter is resumed exactly once whatever
// races for it (a response, its timer, a cancellation, a stop).
//
// Waiting coroutines are resumed from the event loop, never from inside the
// call that settles the result: the line handler that delivers a response
// finishes its message (and the rest of its chunk) before the awaiting code
// runs, so nothing re-enters the reader.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

template <typename T>
class OneShot {
public:
    static std::shared_ptr<OneShot> create() {
        auto p = std::shared_ptr<OneShot>(new OneShot);
        p->m_self = p;
        return p;
    }

    bool isSettled() const { return m_value.has_value() || m_error != nullptr; }

    // Returns false when the result was already settled.
    bool resolve(T value) {
        if (isSettled()) return false;
        m_value = std::move(value);
        wakeAll();
        return true;
    }
    bool fail(std::exception_ptr error) {
        if (isSettled()) return false;
        m_error = std::move(error);
        wakeAll();
        return true;
    }
    template <typename E>
    bool fail(const E& error) {
        return fail(std::make_exception_ptr(error));
    }

    auto operator co_await() {
        struct Awaiter {
            std::shared_ptr<OneShot> self;
            bool await_ready() const noexcept { return self->isSettled(); }
            void await_suspend(std::coroutine_handle<> h) { self->m_waiting.push_back(h); }
            T await_resume() {
                if (self->m_error) std::rethrow_exception(self->m_error);
                return *self->m_value;
            }
        };
        return Awaiter{m_self.lock()};
    }

private:
    OneShot() = default;

    void wakeAll() {
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto h : waiting) {
            // The closure keeps the result alive until the waiter has read it.
            auto keep = m_self.lock();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h, keep]() { h.resume(); }, Qt::QueuedConnection);
        }
    }

    std::optional<T> m_value;
    std::exception_ptr m_error;
    std::vector<std::coroutine_handle<>> m_waiting;
    std::weak_ptr<OneShot> m_self;
};

// For a one-shot that carries no value, only that it happened.
using OneShotSignal = std::monostate;
