// zelhost demo: a complete self-upgrade of the demo product through the library, against an
// upgrade server on the loopback interface, with the SQLite store in the demo folder.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "host/cli/command.h"
#include "host/cli/session.h"
#include "host/cli/signals.h"
#include "host/core/durable_file.h"
#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"
#include "host/demo/installation.h"
#include "host/demo/package.h"
#include "host/demo/timeline.h"
#include "zel/system/utf.h"

namespace vq::host::cli {

namespace {

constexpr const char* kMarker = ".zelhost-demo";

// Whether `path` is the file this process writes its output to ("zelhost demo > demo.log" creates
// it in the folder before zelhost starts).
bool IsOwnOutput(const std::filesystem::path& path) {
#if defined(_WIN32)
    // The same file: the same volume and file index.
    const auto identity = [](HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
        return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
               GetFileInformationByHandle(handle, info);
    };
    const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION own{};
    const bool known = identity(file, &own);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!known) return false;
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        BY_HANDLE_FILE_INFORMATION out{};
        if (identity(GetStdHandle(which), &out) && out.dwVolumeSerialNumber == own.dwVolumeSerialNumber &&
            out.nFileIndexHigh == own.nFileIndexHigh && out.nFileIndexLow == own.nFileIndexLow)
            return true;
    }
    return false;
#else
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return false;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat out {};
        if (::fstat(fd, &out) == 0 && out.st_dev == file.st_dev && out.st_ino == file.st_ino) return true;
    }
    return false;
#endif
}

// The demo writes only into an empty folder or one it set up before; the log file the user sends
// this run's output to does not count.
bool CheckDemoFolder(const std::filesystem::path& dir, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(dir, code);
    if (code) return *error = "cannot create " + dir.string() + ": " + code.message(), false;
    if (std::filesystem::exists(dir / kMarker, code)) return true;
    bool empty = true;
    for (const auto& entry : std::filesystem::directory_iterator(dir, code))
        if (!IsOwnOutput(entry.path())) empty = false;
    if (!empty || code)
        return *error =
                   dir.string() + " is neither empty nor a zelhost demo folder; use --dir <empty folder>",
               false;
    return true;
}

void RemoveDemoContent(const std::filesystem::path& dir) {
    std::error_code code;
    const demo::ProductFolders folders{dir / "product"};
    for (const auto& path :
         {folders.product, folders.Staging(), folders.Backup(), folders.Trash(), dir / "data"})
        std::filesystem::remove_all(path, code);
    // The lock file stays: this run holds it.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "work", code))
        if (entry.path().filename() != "zelhost.lock") std::filesystem::remove_all(entry.path(), code);
}

// The server keeps its port from run to run: a stored process refers to its URLs.
std::uint16_t StoredPort(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned port = 0;
    return in >> port && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

bool ParseUnsigned(const Options& options, const std::string& name, std::uint64_t fallback, std::uint64_t max,
                   std::uint64_t* value, std::string* error) {
    const auto text = options.Get(name);
    if (!text) {
        *value = fallback;
        return true;
    }
    const auto [end, code] = std::from_chars(text->data(), text->data() + text->size(), *value);
    if (code == std::errc() && end == text->data() + text->size() && *value <= max) return true;
    *error =
        "option " + name + " needs a whole number from 0 to " + std::to_string(max) + ", got '" + *text + "'";
    return false;
}

} // namespace

int RunDemo(const std::vector<std::string>& args) {
    BlockTerminationSignals();
    const Command* self = FindCommand("demo");
    Options options;
    std::string error;
    if (!options.Parse(args,
                       {"--dir", "--crash-at", "--fail", "--attempts", "--retry-period", "--trace-level",
                        "--rate", "--library", "--port"},
                       &error, {"--yes", "--reset", "--hold-download", "--corrupt-download"}))
        return UsageError(error, self);
    std::uint64_t attempts = 0, period = 0, level = 0, rate = 0, port = 0;
    if (!ParseUnsigned(options, "--attempts", 3, 100, &attempts, &error) ||
        !ParseUnsigned(options, "--retry-period", 1, 3600, &period, &error) ||
        !ParseUnsigned(options, "--trace-level", 700, 1000, &level, &error) ||
        !ParseUnsigned(options, "--rate", 1024 * 1024, 1ull << 40, &rate, &error) ||
        !ParseUnsigned(options, "--port", 0, 65535, &port, &error))
        return UsageError(error, self);
    if (attempts == 0) return UsageError("option --attempts needs at least 1", self);
    demo::FaultPlan faults;
    if (const auto crash = options.Get("--crash-at"))
        if (!demo::ParseFaultTarget(*crash, &faults.crashActivity, &faults.crashPoint, &error))
            return UsageError(error, self);
    if (const auto fail = options.Get("--fail")) {
        std::string point;
        if (!demo::ParseFaultTarget(*fail, &faults.failActivity, &point, &error))
            return UsageError(error, self);
    }

    std::error_code code;
    const std::filesystem::path folder =
        std::filesystem::absolute(options.Get("--dir").value_or("."), code).lexically_normal();
    const std::filesystem::path dir = folder.has_filename() ? folder : folder.parent_path();
    if (!CheckDemoFolder(dir, &error)) return UsageError(error, self);

    HostConfig config;
    config.componentId = demo::kDemoComponentId;
    config.productName = demo::kDemoProductName;
    config.product.appName = u"Demo Product";
    ParseProductVersion(demo::kDemoOldProductVersion, &config.product.productVersion);
    config.productFolder = dir / "product";
    config.dataFolder = dir / "data";
    config.workFolder = dir / "work";
    config.product.distribBaseFolder = zel::system::Utf8ToUtf16(config.workFolder.string() + "/");
    config.retry = {static_cast<std::uint32_t>(attempts), static_cast<std::uint32_t>(period)};
    config.traceLevel = static_cast<std::int32_t>(level);
    config.assumeYes = options.Has("--yes");

    // --reset starts from scratch whatever is there; otherwise nothing is touched before the
    // folders are known to be what they should be.
    if (!options.Has("--reset") && !CheckHostPaths(config, &error)) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return kExitConfig;
    }
    ProductLock lock;
    if (const int locked = lock.Acquire(config.workFolder, &error); locked != kExitOk) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return locked;
    }
    if (options.Has("--reset")) RemoveDemoContent(dir);
    // Durable: a folder that lost its marker in a power cut would be refused as a foreign one.
    if (!std::filesystem::exists(dir / kMarker, code) &&
        !durable::WriteFileDurably(dir / kMarker, "zelhost demo folder\n", &error)) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return kExitHost;
    }

    // A demo folder without a product or a store is new: it starts with the old version.
    if (!std::filesystem::exists(config.productFolder, code) &&
        !std::filesystem::exists(config.StorePath(), code)) {
        if (!demo::InstallDemoProduct(config.productFolder, config.dataFolder, &error)) {
            std::fprintf(stderr, "zelhost: %s\n", error.c_str());
            return kExitHost;
        }
    }

    std::filesystem::create_directories(config.workFolder, code);
    const std::filesystem::path portFile = config.workFolder / "server-port";
    demo::DemoServerOptions serverOptions;
    serverOptions.port = port != 0 ? static_cast<std::uint16_t>(port) : StoredPort(portFile);
    serverOptions.bytesPerSecond = rate;
    serverOptions.holdDistribution = options.Has("--hold-download");
    serverOptions.corruptDistribution = options.Has("--corrupt-download");
    std::unique_ptr<demo::DemoServer> server;
    try {
        server = std::make_unique<demo::DemoServer>(serverOptions);
    } catch (const std::exception& failure) {
        if (serverOptions.port == 0 || port != 0) {
            std::fprintf(stderr, "zelhost: the demo server cannot start: %s\n", failure.what());
            return kExitHost;
        }
        // The stored port is taken: a continued download will not reach it and fails over.
        serverOptions.port = 0;
        try {
            server = std::make_unique<demo::DemoServer>(serverOptions);
        } catch (const std::exception& again) {
            std::fprintf(stderr, "zelhost: the demo server cannot start: %s\n", again.what());
            return kExitHost;
        }
    }
    // A stored process refers to this port after a power cut too.
    if (StoredPort(portFile) != server->Port() &&
        !durable::WriteFileDurably(portFile, std::to_string(server->Port()) + "\n", &error)) {
        std::fprintf(stderr, "zelhost: %s\n", error.c_str());
        return kExitHost;
    }
    config.indexUrl = server->IndexUrl();
    config.trustedKeys = {server->PublicKey()};

    SessionOptions session;
    session.config = config;
    session.libraryPath = options.Get("--library").value_or(DefaultLibraryPath());
    session.faults = faults;
    const std::string installed = demo::FolderVersion(config.productFolder);
    session.banner = "zelhost demo: " + config.productName + " " +
                     (installed.empty() ? "(none)" : installed) + " in " + config.productFolder.string() +
                     "\nUpgrade server: " + config.indexUrl + " offers " + server->Offer().version + " (" +
                     demo::SizeText(server->Offer().size) + ")";
    session.beforeNewProcess = [config](demo::Timeline& timeline, std::string* failure) {
        // Each demo run shows a whole upgrade: put the old version back if a previous run
        // upgraded it, and forget the fetched configuration so that it counts as new.
        if (demo::DemoProductNeedsReset(config.productFolder, config.dataFolder)) {
            timeline.Event(std::string("the demo product is not at ") + demo::kDemoOldVersion +
                           " with its settings: installing " + demo::kDemoOldVersion +
                           " again to show the upgrade");
            if (!demo::InstallDemoProduct(config.productFolder, config.dataFolder, failure)) return false;
        }
        std::error_code ignored;
        std::filesystem::remove(config.ConfigFile(), ignored);
        return true;
    };
    const int exitCode = RunUpgradeSession(session);
    server->Stop();
    return exitCode;
}

} // namespace vq::host::cli
