// One upgrade run of zelhost, shared by `demo` and `run`: wires the host, creates the state
// machine and the starter through the library's exports, registers the activities, continues a
// stored process or starts a new one, handles Ctrl-C, and prints the timeline and the outcome.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/core/full_host.h"
#include "host/demo/activities.h"
#include "host/demo/timeline.h"

namespace vq::host::cli {

struct SessionOptions {
    HostConfig config;
    std::string libraryPath;
    demo::FaultPlan faults;
    // Runs before a new process starts (not when a stored one continues). Returns false with a
    // message to stop the session.
    std::function<bool(demo::Timeline& timeline, std::string* error)> beforeNewProcess;
    // Text shown before the timeline.
    std::string banner;
};

// The process exit code. The caller holds the ProductLock of the configuration's work folder.
int RunUpgradeSession(const SessionOptions& options);

// One zelhost per product at a time: two would switch the same folders.
class ProductLock {
public:
    ProductLock() = default;
    ~ProductLock();
    ProductLock(const ProductLock&) = delete;
    ProductLock& operator=(const ProductLock&) = delete;
    // Creates the work folder when missing and holds <work>/zelhost.lock locked for as long as
    // this object lives: the lock goes with the descriptor, so any end of the process (a crash,
    // a kill) releases it, and the file left behind means nothing. The exit code to end with when
    // it fails (kExitBusy: another process holds it), else kExitOk.
    int Acquire(const std::filesystem::path& workFolder, std::string* error);

private:
    int m_fd = -1;
};

// The library beside the zelhost program (build layouts put it one folder up).
std::string DefaultLibraryPath();

} // namespace vq::host::cli
