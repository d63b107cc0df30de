#pragma once

// One thread for the store's keystroke saves, so that the window lays out
// the next key while the disk takes this one. It holds one write at a time:
// the store takes the outcome of the last write before it starts the next,
// so writes reach the disk in the order they were made and every outcome is
// reported, in that order.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace storage {

class SaveThread {
public:
    SaveThread() = default;
    // Waits for the write in progress; its outcome is not reported.
    ~SaveThread();
    SaveThread(const SaveThread&) = delete;
    SaveThread& operator=(const SaveThread&) = delete;

    // Runs `write` on the thread, then `done` there (to tell the caller's
    // thread). The outcome of the write before must have been taken.
    void start(std::function<void()> write, std::function<void()> done);
    // Waits for the write in progress, if any, and hands over its outcome:
    // null when it succeeded, what it threw otherwise. None when no outcome
    // is left to take.
    std::optional<std::exception_ptr> finish();
    // The same without waiting: none while the write still runs.
    std::optional<std::exception_ptr> takeFinished();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_write;
    std::function<void()> m_done;
    bool m_running = false;  // given and not yet finished
    std::optional<std::exception_ptr> m_outcome;
    bool m_stopping = false;
    std::thread m_thread;  // started with the first write
};

}  // namespace storage
