// zelhost serve: the demo's upgrade server on its own, for `zelhost run`.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cli/command.h"
#include "host/cli/signals.h"
#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"
#include "host/demo/package.h"

namespace vq::host::cli {

namespace {

// A host configuration for this server, with the product's folders beside the file.
std::string HostConfigText(const std::string& indexUrl, const std::string& publicKey) {
    nlohmann::ordered_json json;
    json["update"] = {{"indexUrl", indexUrl},
                      {"componentId", demo::kDemoComponentId},
                      {"trustedKeys", nlohmann::ordered_json::array({publicKey})}};
    json["product"] = {{"name", demo::kDemoProductName}, {"version", demo::kDemoOldProductVersion}};
    json["folders"] = {{"product", "product"}, {"data", "data"}, {"work", "work"}};
    json["retry"] = {{"maxAttempts", 3}, {"periodSeconds", 10}};
    json["trace"] = {{"file", "work/trace.log"}, {"level", 700}};
    json["assumeYes"] = false;
    return json.dump(2) + "\n";
}

} // namespace

int RunServe(const std::vector<std::string>& args) {
    BlockTerminationSignals();
    const Command* self = FindCommand("serve");
    Options options;
    std::string error;
    if (!options.Parse(args, {"--port", "--rate", "--write-host-config", "--asset-kib", "--public-url"}, &error))
        return UsageError(error, self);
    int port = 0, rate = 0, assetKiB = 0;
    if (!options.GetInt("--port", 0, &port, &error) ||
        !options.GetInt("--rate", 1024 * 1024, &rate, &error) ||
        !options.GetInt("--asset-kib", 2048, &assetKiB, &error))
        return UsageError(error, self);
    if (port < 0 || port > 65535 || rate < 0) return UsageError("--port or --rate out of range", self);
    // Up to 1 GiB: the server holds the distribution in memory.
    if (assetKiB < 0 || assetKiB > 1024 * 1024) return UsageError("--asset-kib out of range", self);

    demo::DemoServerOptions serverOptions;
    serverOptions.port = static_cast<std::uint16_t>(port);
    serverOptions.bytesPerSecond = static_cast<std::uint64_t>(rate);
    serverOptions.assetBytes = static_cast<std::size_t>(assetKiB) * 1024;
    if (const auto base = options.Get("--public-url")) {
        if ((!base->starts_with("http://") && !base->starts_with("https://")) || base->ends_with("/"))
            return UsageError("--public-url needs an http or https URL without a trailing slash", self);
        serverOptions.publicUrl = *base;
    }
    std::unique_ptr<demo::DemoServer> server;
    try {
        server = std::make_unique<demo::DemoServer>(serverOptions);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zelhost: the server cannot start: %s\n", failure.what());
        return kExitHost;
    }
    if (const auto path = options.Get("--write-host-config")) {
        const std::filesystem::path file = std::filesystem::absolute(*path);
        const std::filesystem::path folder = file.parent_path();
        std::error_code code;
        std::filesystem::create_directories(folder, code);
        if (!std::filesystem::exists(folder / "product", code)) {
            if (!demo::InstallDemoProduct(folder / "product", folder / "data", &error)) {
                std::fprintf(stderr, "zelhost: %s\n", error.c_str());
                return kExitHost;
            }
            std::printf("installed %s %s in %s\n", demo::kDemoProductName, demo::kDemoOldVersion,
                        (folder / "product").c_str());
        }
        if (!demo::WriteFileAtomically(file, HostConfigText(server->IndexUrl(), server->PublicKey()),
                                       &error)) {
            std::fprintf(stderr, "zelhost: %s\n", error.c_str());
            return kExitHost;
        }
        std::printf("wrote %s\n", file.c_str());
    }
    std::printf(
        "serving %s %s at %s until Ctrl-C, signed with the key generated for this run:\n"
        "  \"trustedKeys\": [\"%s\"]\n",
        demo::kDemoProductName, demo::kDemoNewVersion, server->IndexUrl().c_str(),
        server->PublicKey().c_str());
    if (!serverOptions.publicUrl.empty()) std::printf("listening on 127.0.0.1:%u\n", unsigned{server->Port()});
    std::fflush(stdout);

    SignalWatcher signals([](int) {});
    while (!signals.Signalled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signals.Stop();
    server->Stop();
    std::printf("stopped\n");
    return kExitOk;
}

} // namespace vq::host::cli
