// zelhost run: hosts the library for a product described by a host configuration file.
#include <cstdio>

#include "host/cli/command.h"
#include "host/cli/session.h"
#include "host/cli/signals.h"
#include "host/demo/installation.h"

namespace vq::host::cli {

int RunHost(const std::vector<std::string>& args) {
    BlockTerminationSignals();
    const Command* self = FindCommand("run");
    Options options;
    std::string error;
    if (!options.Parse(args, {"--config", "--trace-level", "--library", "--crash-at", "--fail"}, &error,
                       {"--yes"}))
        return UsageError(error, self);
    // The demo's faults, for a product whose activities are the demo's.
    demo::FaultPlan faults;
    if (const auto crash = options.Get("--crash-at"))
        if (!demo::ParseFaultTarget(*crash, &faults.crashActivity, &faults.crashPoint, &error))
            return UsageError(error, self);
    if (const auto fail = options.Get("--fail")) {
        std::string point;
        if (!demo::ParseFaultTarget(*fail, &faults.failActivity, &point, &error))
            return UsageError(error, self);
    }
    const auto path = options.Get("--config");
    if (!path || path->empty()) return UsageError("run needs --config <host.json>", self);
    int level = 0;
    if (!options.GetInt("--trace-level", -1, &level, &error)) return UsageError(error, self);

    HostConfig config;
    if (!LoadHostConfig(*path, &config, &error)) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return kExitConfig;
    }
    if (!CheckHostPaths(config, &error)) {
        std::fprintf(stderr, "zelhost: %s: %s\n", path->c_str(), error.c_str());
        return kExitConfig;
    }
    ProductLock lock;
    if (const int locked = lock.Acquire(config.workFolder, &error); locked != kExitOk) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return locked;
    }
    if (level >= 0) config.traceLevel = level;
    if (options.Has("--yes")) config.assumeYes = true;

    SessionOptions session;
    session.config = config;
    session.faults = faults;
    session.libraryPath =
        options.Get("--library").value_or(config.library.empty() ? DefaultLibraryPath() : config.library);
    const std::string installed = demo::FolderVersion(config.productFolder);
    session.banner =
        "zelhost run: " + config.productName + " " + (installed.empty() ? "(not installed)" : installed) +
        " in " + config.productFolder.string() + "\nUpgrade server: " + http::UrlForTrace(config.indexUrl);
    // The address only: the sign-in stays out of every message.
    if (const http::ProxyRoute route = RouteOf(config.proxy); !route.proxy.empty())
        session.banner += "\nProxy: " + route.proxy + (route.credentials.empty() ? "" : " (with a sign-in)");
    return RunUpgradeSession(session);
}

} // namespace vq::host::cli
