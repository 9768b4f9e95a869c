#include "host/cli/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#endif

namespace vq::host::cli {

#if defined(_WIN32)

namespace {

// The console calls its handlers on a thread it starts for each event: the watcher's function
// runs there, as on the POSIX watcher thread.
std::mutex g_watcherLock;
SignalWatcher* g_watcher = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    int signal = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            signal = SIGINT;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            signal = SIGTERM;
            break;
        default:
            return FALSE;
    }
    std::lock_guard lock(g_watcherLock);
    if (!g_watcher) return FALSE;
    g_watcher->Deliver(signal);
    return TRUE;
}

} // namespace

void BlockTerminationSignals() {}

SignalWatcher::SignalWatcher(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    std::lock_guard lock(g_watcherLock);
    g_watcher = this;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Deliver(int signal) {
    if (m_stop.load()) return;
    m_signalled = true;
    if (m_onSignal) m_onSignal(signal);
}

void SignalWatcher::Stop() {
    if (m_stop.exchange(true)) return;
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard lock(g_watcherLock);
    if (g_watcher == this) g_watcher = nullptr;
}

#else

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

#endif

} // namespace vq::host::cli
