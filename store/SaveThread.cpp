/*
 * Passes one write at a time to a worker thread and its outcome back, through fields guarded by
 * one mutex. start() fills the slot, run() empties it and works unlocked, and finish() or
 * takeFinished() clears the outcome so that start() can be called again. Both directions share one
 * condition variable, so each wait tests its own predicate.
 */
#include "store/SaveThread.h"

#include <stdexcept>
#include <utility>

namespace storage {

SaveThread::~SaveThread() {
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void SaveThread::start(std::function<void()> write, std::function<void()> done) {
    {
        std::unique_lock lock(m_mutex);
        // An outcome dropped here would be a failed save nobody hears of.
        if (m_running || m_outcome) throw std::logic_error("SaveThread::start before the last outcome was taken");
        m_write = std::move(write);
        m_done = std::move(done);
        m_running = true;
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
    }
    m_changed.notify_all();
}

std::optional<std::exception_ptr> SaveThread::finish() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_running; });
    return std::exchange(m_outcome, std::nullopt);
}

std::optional<std::exception_ptr> SaveThread::takeFinished() {
    std::unique_lock lock(m_mutex);
    if (m_running) return std::nullopt;
    return std::exchange(m_outcome, std::nullopt);
}

void SaveThread::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A write given before the stop still runs: quitting waits for it.
        m_changed.wait(lock, [this] { return m_stopping || (m_running && m_write); });
        if (!m_write) return;
        // Left in place, the finished write would run again at the stop, since the loop ends only
        // on an empty m_write.
        std::function<void()> write = std::exchange(m_write, nullptr);
        std::function<void()> done = std::exchange(m_done, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        try {
            write();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // Success stores a null pointer, which still fills the optional and so differs from
        // nullopt.
        m_outcome = failure;
        m_running = false;
        lock.unlock();
        m_changed.notify_all();
        // Runs unlocked with m_running already false, so done may itself take the outcome and
        // start the next write.
        if (done) done();
        lock.lock();
    }
}

}  // namespace storage
