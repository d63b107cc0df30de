#pragma once

// A cancel handle for a running coroutine: QCoro tasks cannot be cancelled from
// outside, so the owner of a request keeps one of these and the engine watches
// it (the flag before each step, the signal while it waits).

#include <QObject>

class Cancellation : public QObject {
    Q_OBJECT
public:
    explicit Cancellation(QObject* parent = nullptr) : QObject(parent) {}

    bool isCancelled() const { return m_cancelled; }
    // Sets the flag once and emits cancelled(); later calls do nothing.
    void cancel();

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};
