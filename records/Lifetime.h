#pragma once

// Guards `this` in a coroutine that may outlive its object. The object holds
// a Lifetime; the coroutine takes a guard before its first co_await and
// checks it after every one. A QPointer alone is not enough: it clears only
// when ~QObject runs, after the derived destructor and its members, so a
// coroutine resumed by the teardown (a cancellation the destructor raises)
// would still see its object there. end() closes every guard at once, first
// thing in such a destructor; otherwise they close with the member.

#include <memory>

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

    template <typename T>
    LifetimeGuard<T> guard(T* object) const {
        return {object, m_token};
    }
    void end() noexcept { m_token.reset(); }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
};
