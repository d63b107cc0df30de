#pragma once

// One program per storage folder. Two windows over one history would each
// write their whole list on every save, and the one that saved last would
// silently erase the other's edits. The first start holds an exclusive flock
// on a lock file in the folder (it dies with the process, however that ends)
// and listens on a local socket named after the folder; a later start asks
// that program to bring its window to the front and ends.

#include "base/FileDescriptor.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

class SingleInstance {
public:
    enum class State {
        Held,         // this process is the folder's program
        Raised,       // the running program brought its window to the front
        Unreachable,  // another process holds the folder but did not answer
        Unguarded,    // no lock can be had here (the folder cannot be made)
    };

    // What a start that found another program running but could not reach
    // it says, in a message box and on standard error.
    static inline const QString refusalTitle = QStringLiteral("Tandril 已在运行");
    static inline const QString refusalText = QStringLiteral(
        "另一个 Tandril 窗口正在使用同一个资料目录，但没有响应。为免两个窗口互相覆盖记录，这次不会再打开窗口。"
        "请切换到已打开的 Tandril，或将它退出后再试。");

    // Claims the storage folder (made 0700 when missing). When another
    // process holds it, asks that one to come to the front and waits up to
    // `patience` for its answer; should that process end meanwhile, this one
    // takes the folder over. Needs no application object.
    explicit SingleInstance(const QString& folder, std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Removes the socket, then lets go of the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return m_state; }
    // Where the socket of the folder's program lives (of any length).
    QString socketPath() const { return m_socketPath; }

    // Held only: every later start's request runs `raise` on the main thread,
    // then is answered. Needs the application object.
    void serve(std::function<void()> raise);
    // Ends the serving while the application object still exists; requests
    // that come later wait until this process has let go of the folder.
    void stopServing();

    // Asks the program serving at `socketPath` to come to the front; true
    // once it has answered that it did.
    static bool askToRaise(const QString& socketPath, std::chrono::milliseconds patience);

private:
    bool takeLock();
    void listen();
    void answer();

    State m_state = State::Unguarded;
    // Declared first so that it is let go of last.
    storage::Fd m_lock;
    storage::Fd m_listener;
    QString m_socketPath;
    std::function<void()> m_raise;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
