#pragma once

// Guards `this` in a coroutine that may outlive its object. The object holds
// a Lifetime and starts the coroutine through Lifetime::run, which hands it
// the guard as its first argument: an argument exists before the body runs,
// so the guard cannot be taken after an await. The coroutine checks it after
// every co_await. A QPointer alone is not enough: it clears only
// when ~QObject runs, after the derived destructor and its members, so a
// coroutine resumed by the teardown (a cancellation the destructor raises)
// would still see its object there. end() closes every guard at once, first
// thing in such a destructor; otherwise they close with the member.

#include <memory>
#include <type_traits>
#include <utility>

template <typename T>
class LifetimeGuard {
public:
    LifetimeGuard(T* object, std::weak_ptr<const int> token) : m_object(object), m_token(std::move(token)) {}

    explicit operator bool() const noexcept { return !m_token.expired(); }
    // Valid only while the guard holds.
    T* operator->() const noexcept { return m_object; }
    T* get() const noexcept { return m_object; }

private:
    T* m_object;
    std::weak_ptr<const int> m_token;
};

class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // For callbacks; a coroutine gets its guard through run.
    template <typename T>
    LifetimeGuard<T> guard(T* object) const {
        return {object, m_token};
    }

    // Starts a member coroutine of `object` that takes its guard first.
    template <typename T, typename R, typename... Params, typename... Args>
    R run(T* object, R (T::*coroutine)(LifetimeGuard<T>, Params...), Args&&... args) const {
        return (object->*coroutine)(guard(object), std::forward<Args>(args)...);
    }
    // Starts a coroutine lambda that takes the guard first. It captures
    // nothing: a capture lives in the lambda, gone at the first await.
    template <typename T, typename F, typename... Args>
    auto run(T* object, F coroutine, Args&&... args) const
        -> decltype(coroutine(std::declval<LifetimeGuard<T>>(), std::forward<Args>(args)...)) {
        static_assert(std::is_empty_v<F>, "a coroutine lambda must not capture");
        return coroutine(guard(object), std::forward<Args>(args)...);
    }
    void end() noexcept { m_token.reset(); }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
};
