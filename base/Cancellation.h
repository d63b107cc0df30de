#pragma once

// The one cancel handle of a running operation (a request, a Codex turn, an
// archive import): QCoro tasks cannot be cancelled from outside, so the owner
// keeps one of these and the operation watches it - the flag before each step,
// the signal while it waits. The flag may be read, and set, on any thread: the
// archive's worker checks it between rows. Operations take it as
// std::shared_ptr<Cancellation>, so the handle lives as long as either side.

#include <QObject>

#include <atomic>
#include <memory>

class Cancellation : public QObject {
    Q_OBJECT
public:
    explicit Cancellation(QObject* parent = nullptr) : QObject(parent) {}

    bool isCancelled() const { return m_cancelled.load(); }
    // Sets the flag once and emits cancelled(); later calls do nothing.
    void cancel();

    // True when a handle was given and has been cancelled.
    static bool isSet(const Cancellation* c) { return c && c->isCancelled(); }
    static bool isSet(const std::shared_ptr<Cancellation>& c) { return isSet(c.get()); }

Q_SIGNALS:
    void cancelled();

private:
    std::atomic<bool> m_cancelled{false};
};
