// Ctrl-C and termination requests for zelhost: the signals are blocked in every thread and one
// watcher thread takes them, so the handling code may lock and call into the library. On Windows
// the console's control handler (SetConsoleCtrlHandler) takes Ctrl-C, Ctrl-Break and the close of
// the console on a thread of the system's, and reports them as SIGINT and SIGTERM.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace vq::host::cli {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later. Call first.
void BlockTerminationSignals();

class SignalWatcher {
public:
    // `onSignal` runs on the watcher thread for each SIGINT or SIGTERM.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Ends the watcher thread; signals arriving later stay pending.
    void Stop();
    bool Signalled() const { return m_signalled.load(); }
#if defined(_WIN32)
    // From the console's control handler.
    void Deliver(int signal);
#endif

private:
    std::function<void(int)> m_onSignal;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_signalled{false};
    std::thread m_thread;
};

} // namespace vq::host::cli
