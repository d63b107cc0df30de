#pragma once

// A writer whose writes wait at a gate the test holds shut, and what the
// window did meanwhile: for the edits whose save is written on the store's
// write thread while their handling goes on.

#include "base/CoachError.h"
#include "store/StorageFiles.h"

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The real writer behind a gate the test holds shut. It notes every history
// written, whether a write is open (at the gate or writing), two writes at
// once, and when the thread that wants the write starts to wait for it.
class HeldWriter final : public storage::FileWriter {
public:
    std::atomic<bool> failing{false};
    std::atomic<bool> open{false};
    std::atomic<bool> overlapped{false};

    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
        m_awaited = false;
        m_returned = false;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // The edit's handling has come back to the test.
    void noteReturn() {
        {
            std::lock_guard lock(m_mutex);
            m_returned = true;
        }
        m_changed.notify_all();
    }
    // True once a write stands at the shut gate.
    bool waitForWrite() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_waiting > 0; });
    }
    // Until the edit's handling has either come back or started to wait for
    // the write; true when it came back.
    bool waitForReturnOrAwait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_returned || m_awaited; });
        return m_returned;
    }
    QList<QByteArray> histories() {
        std::lock_guard lock(m_mutex);
        return m_histories;
    }
    std::thread::id lastThread() {
        std::lock_guard lock(m_mutex);
        return m_lastThread;
    }

    void writeAwaited() override {
        {
            std::lock_guard lock(m_mutex);
            m_awaited = true;
        }
        m_changed.notify_all();
    }
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        writePartsAtomically(path, {bytes}, mode);
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        if (open.exchange(true)) overlapped = true;
        {
            std::unique_lock lock(m_mutex);
            m_lastThread = std::this_thread::get_id();
            ++m_waiting;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_held; });
            --m_waiting;
        }
        const bool fail = failing;
        if (!fail) {
            m_real.writePartsAtomically(path, parts, mode);
            QByteArray whole;
            for (const QByteArray& p : parts) whole += p;
            std::lock_guard lock(m_mutex);
            m_histories.append(whole);
        }
        open = false;
        if (fail) throw FileError(ENOSPC, path);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_awaited = false;
    bool m_returned = false;
    int m_waiting = 0;
    std::thread::id m_lastThread;
    QList<QByteArray> m_histories;
    storage::PosixFileWriter m_real;
};

// Notes a paint anywhere in the application while a write is open.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(const HeldWriter& writer) : m_writer(writer) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    bool paintedWhileOpen = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_writer.open) paintedWhileOpen = true;
        return false;
    }

private:
    const HeldWriter& m_writer;
};

struct Held {
    bool wrote = false;
    bool returnedFirst = false;
    bool besideTheEdit = false;  // written on another thread than the edit's
};

// Runs `act` with its write held at the gate until its handling has come
// back (a fault) or waits for the write.
inline Held holdingTheWrite(HeldWriter& held, const std::function<void()>& act) {
    Held seenThen;
    held.hold();
    std::thread opener([&] {
        seenThen.wrote = held.waitForWrite();
        seenThen.returnedFirst = held.waitForReturnOrAwait();
        held.release();
    });
    act();
    held.noteReturn();
    opener.join();
    seenThen.besideTheEdit = held.lastThread() != std::this_thread::get_id();
    return seenThen;
}
