/*
 * Carries termination signals through a pipe into the Qt event loop, where a socket notifier wakes
 * the object that runs the quit function.
 */
#include "app/QuitSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace {

int pipeEnds[2] = {-1, -1};
constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = char(number);
    // A full pipe already holds a request to quit.
    (void)!::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool QuitSignals::install() {
    if (pipeEnds[0] >= 0) return true;
    // Non-blocking at both ends: a full pipe cannot stall the handler, and the loop in take() ends
    // once the pipe is empty.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : quitSignals) ::sigaction(number, &action, nullptr);
    return true;
}

QuitSignals::QuitSignals(std::function<void()> quit, QObject* parent) : QObject(parent), m_quit(std::move(quit)) {
    if (pipeEnds[0] < 0) return;
    m_notifier = std::make_unique<QSocketNotifier>(pipeEnds[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::take);
}

QuitSignals::~QuitSignals() = default;

void QuitSignals::take() {
    char bytes[64];
    // Emptied before the guard below, or unread bytes would keep waking the notifier while
    // `m_quit` runs an event loop.
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
    }
    if (m_quitting) return;
    m_quitting = true;
    m_quit();
    m_quitting = false;
}
