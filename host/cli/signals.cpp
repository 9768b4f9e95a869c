/*
 * Keeps SIGINT and SIGTERM blocked so that they stay pending until the watcher thread's timed wait
 * collects them, which relies on the block being in place before other threads start.
 */
#include "host/cli/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace vq::host::cli {

namespace {

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    m_thread = std::thread([this] {
        const sigset_t set = TerminationSignals();
        // The wait gives up after 50 ms (50,000,000 ns), so Stop joins within about one tick
        // unless the callback is running.
        const timespec tick{0, 50'000'000};
        while (!m_stop.load()) {
            const int signal = sigtimedwait(&set, nullptr, &tick);
            if (signal < 0) continue; // EAGAIN on the tick, EINTR
            m_signalled = true;
            if (m_onSignal) m_onSignal(signal);
        }
    });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

} // namespace vq::host::cli
