#pragma once

// SIGTERM (a logout without a session manager), SIGINT and SIGHUP end the
// application the way quitting does: the draft is written and the save
// awaited before the process ends, instead of the process dying mid-save.
// The handlers only write the signal's number into a pipe; the main thread
// reads it and runs the quit.

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; as early as possible, so a signal that comes
    // during start-up waits for the event loop instead of killing the process.
    // False when no pipe could be had (the signals then act as they always do).
    static bool install();

    // From here on, each signal runs `quit` on the main thread; one that comes
    // while `quit` runs (its alert open, say) adds nothing.
    explicit QuitSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    void take();

    std::function<void()> m_quit;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_quitting = false;
};
