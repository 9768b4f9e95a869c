#include "host/cli/session.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cli/command.h"
#include "host/cli/signals.h"
#include "host/core/storage/serializable_data_storage.h"
#include "host/demo/console_requester.h"
#include "host/demo/installation.h"
#include "host/demo/timeline.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state.h"
#include "zel/module.h"
#include "zel/rtl/result.h"
#include "zel/system/clock.h"
#include "zel/system/datetime/datetime.h"

namespace vq::host::cli {

namespace tfu = vq::service::tfu;
namespace fs = std::filesystem;
using demo::ResultText;

namespace {

// Gives 0 for a file that does not exist yet, so the records of a first run are read from the
// start.
std::uintmax_t FileSize(const std::string& path) {
    std::error_code code;
    const auto size = std::filesystem::file_size(path, code);
    return code ? 0 : size;
}

// The records the statistics sender appended since `offset`, one line each.
std::vector<std::string> NewRecords(const std::string& path, std::uintmax_t offset) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in) return lines;
    // Skips what earlier runs wrote: with 500 bytes before the run and 740 after it, the last 240
    // are read.
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The number is an index into the table, so the order of the names is part of the mapping: 4 gives
// EventInstallSuccess, and 11 or more gives Undefined.
const char* EventTypeName(std::uint64_t value) {
    static const char* const kNames[] = {
        "EventUnspecified",           "EventUserGotIpmMessage", "EventUserChoiceInstall",
        "EventUserChoiceRemindLater", "EventInstallSuccess",    "EventInstallFailed",
        "EventUninstallSuccess",      "EventUninstallFailed",   "EventGotConfig",
        "EventProcessCompleted",      "EventRebootNeeded"};
    return value < std::size(kNames) ? kNames[value] : "Undefined";
}

const char* CategoryName(std::uint64_t value) {
    static const char* const kNames[] = {"Success",
                                         "UserCancel",
                                         "CannotAccessDistr",
                                         "FilesCorrupted",
                                         "FilesNotSigned",
                                         "NotAdmin",
                                         "Prerequisites",
                                         "MsiError",
                                         "OutOfSpace",
                                         "UnknownError",
                                         "IncompatibleSoftware",
                                         "DotNetInstallFailed",
                                         "SubscriptionActivationError",
                                         "HttpsError"};
    return value < std::size(kNames) ? kNames[value] : "Undefined";
}

void PrintStatistics(demo::Timeline& timeline, const std::vector<std::string>& records) {
    if (records.empty()) {
        timeline.Plain("Statistics record: none sent in this run");
        return;
    }
    for (const std::string& line : records) {
        timeline.Plain("Statistics record (ProductUpdateEvent):");
        try {
            const auto json = nlohmann::ordered_json::parse(line);
            for (const auto& [key, value] : json.items()) {
                // The three members the library sets always show; the host's only when filled.
                std::string text = value.is_string() ? value.get<std::string>() : value.dump();
                // The three known members are tested before the emptiness check, so eventType 0
                // prints as "0 (EventUnspecified)" instead of being dropped as a zero.
                if (key == "eventType" && value.is_number_unsigned()) {
                    text += std::string(" (") + EventTypeName(value.get<std::uint64_t>()) + ")";
                } else if (key == "errorCategory" && value.is_number_unsigned()) {
                    text += std::string(" (") + CategoryName(value.get<std::uint64_t>()) + ")";
                } else if (key == "errorCode" && value.is_number_unsigned()) {
                    text = ResultText(static_cast<zel::result_t>(value.get<std::uint32_t>()));
                } else if (value.empty() || text == "0" || text == "\"\"" || text.empty()) {
                    continue;
                }
                timeline.Plain("  " + key + ": " + text);
            }
        } catch (const nlohmann::json::exception&) {
            timeline.Plain("  " + line);
        }
    }
}

// Creates an object by class id and then asks it for interface T. The settings travel as an
// untyped pointer, so the caller must pass the type that the class id expects. Callers test the
// returned pointer and read the reason from result, which holds the code of the step that failed.
template <class T>
zel::ComPtr<T> CreateDirect(const LibraryModule& module, zel::IServiceLocator* locator, zel::clsid_t clsid,
                            const void* settings, zel::result_t* result) {
    zel::ObjectCreationParameters parameters{locator, settings};
    zel::IObject* object = nullptr;
    *result = module.CreateObject(clsid, &parameters, &object);
    zel::ComPtr<T> typed;
    if (ZEL_FAILED(*result)) return typed;
    // Takes over the reference that CreateObject handed out, so it is released on return and the
    // typed pointer keeps the object alive for the caller.
    const auto owned = zel::ComPtr<zel::IObject>::Attach(object);
    *result = owned.QueryInterface(typed.Ref());
    return typed;
}

// Goes through the class's factory instead, which is given no settings and is asked for T
// directly, so no QueryInterface follows. The factory itself is released on return.
template <class T>
zel::ComPtr<T> CreateThroughFactory(const LibraryModule& module, zel::IServiceLocator* locator,
                                    zel::clsid_t clsid, zel::result_t* result) {
    zel::ComPtr<T> typed;
    zel::IObjectFactory* factory = nullptr;
    *result = module.GetObjectFactory(locator, clsid, &factory);
    if (ZEL_FAILED(*result)) return typed;
    const auto owned = zel::ComPtr<zel::IObjectFactory>::Attach(factory);
    *result = owned->CreateInstance(locator, T::IID, typed.RefVoid());
    return typed;
}

// The wait a continued process begins with, from its stored state: after a failed attempt the
// engine waits out the retry period, counted from that attempt's start, before the next one.
struct StoredWait {
    std::uint32_t activity = 0;
    std::uint32_t attempt = 0; // the one that follows the wait
    std::uint32_t maxAttempts = 0;
    // More than zero in a returned value, because a period that has run out gives no StoredWait.
    std::chrono::seconds left{0};
};

// Works out the wait for display, counted from the start of the last attempt: with periodSeconds
// 3600, one attempt used and 600 seconds gone by, it returns attempt 2 with 3000 seconds left.
std::optional<StoredWait> StoredRetryWait(FullHost& host) {
    try {
        tfu::State state;
        const auto data =
            MakeObject<SerializableDataStorage>(host.storage.Get(), host.storageServices.serializer);
        const zel::TypedRecord record{&state, zel::SerObjDescriptorImpl<tfu::State>::GetDescriptor()};
        if (data->GetData(tfu::TfuDataNode, &record) != zel::sOk || state.rollingBack) return std::nullopt;
        const auto json = nlohmann::json::parse(std::string(state.configuration.jsonData.view()));
        // at throws when the member is missing, which ends in the catch below; retryInfo may be
        // absent, and then the defaults 3 and 3600 apply.
        const auto& attempts = json.at("retryProcessingInfo");
        const auto rule = json.value("retryInfo", nlohmann::json::object());
        const std::uint32_t used = attempts.value("attempts", 0u);
        const std::uint64_t last = attempts.value("lastAttempt", std::uint64_t{0});
        const std::uint32_t maxAttempts = rule.value("maxAttempts", 3u);
        const std::uint64_t period = rule.value("periodSeconds", 3600u);
        // There is no wait to show when no attempt has been recorded, one is marked as in
        // progress, the period is zero or the attempts are used up: with maxAttempts 3, used 3
        // leaves none.
        if (last == 0 || attempts.value("processingNow", false) || period == 0 || used == 0 ||
            used >= maxAttempts)
            return std::nullopt;
        const std::uint64_t startedAt = zel::datetime::ToFileTime(last);
        const std::uint64_t now = zel::system::GetSystemTimeAsFileTime();
        // FILETIME counts in steps of 100 nanoseconds, so ten million make a second.
        constexpr std::uint64_t kPerSecond = 10'000'000;
        // The first test guards the unsigned subtraction: with a clock set back to before the
        // attempt it would wrap to a huge number. The second keeps the seconds left in the result
        // below above zero.
        if (now < startedAt || (now - startedAt) / kPerSecond >= period) return std::nullopt;
        return StoredWait{state.index, used + 1, maxAttempts,
                          std::chrono::seconds(period - (now - startedAt) / kPerSecond)};
    } catch (const std::exception&) {
        return std::nullopt; // nothing to show; the engine decides on its own
    }
}

std::string VersionText(const app_core::product::ProductVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.build) + "." + std::to_string(version.revision);
}

// Failures of the transport that say the server was not there to answer.
bool IsUnreachable(zel::result_t result) {
    // The transport's codes are Win32 errors, so they are wrapped in the result form before
    // comparing. RunSessionOnThisThread uses the answer to choose kExitUnreachable over
    // kExitNoConfig.
    for (const std::uint32_t error : {http::kErrorTimeout, http::kErrorNameNotResolved,
                                      http::kErrorCannotConnect, http::kErrorConnectionError})
        if (result == zel::ResultFromWin32Error(error)) return true;
    return false;
}

int HostFailure(const std::string& text) {
    std::fprintf(stderr, "zelhost: %s\n", text.c_str());
    return kExitHost;
}

// Waits for a process that ContinueIfNeeded handed to the state machine's own thread.
void WaitForContinuation(tfu::IStateMachine* stateMachine, const demo::Timeline& timeline,
                         const SignalWatcher& signals) {
    using namespace std::chrono_literals;
    // The loop below gives up after five seconds measured from here, on the steady clock so that a
    // change of system time does not matter. It also ends on an outcome or on activities that ran,
    // because a short run can be over before IsProcessing is seen as sOk.
    const auto begin = std::chrono::steady_clock::now();
    // The thread prepares the run right after it starts.
    while (stateMachine->IsProcessing() != zel::sOk && !timeline.Outcome() && !timeline.ActivitiesRan() &&
           std::chrono::steady_clock::now() - begin < 5s)
        std::this_thread::sleep_for(2ms);
    // Stays until the machine stops processing, also after a signal; then it polls every 2 ms
    // rather than 10 to notice the end sooner.
    while (stateMachine->IsProcessing() == zel::sOk)
        std::this_thread::sleep_for(signals.Signalled() ? 2ms : 10ms);
}

} // namespace

// Closing the descriptor drops the flock. The file itself stays behind, which does not matter
// because the lock, not the file's existence, marks a running process.
ProductLock::~ProductLock() {
    if (m_fd >= 0) ::close(m_fd);
}

int ProductLock::Acquire(const std::filesystem::path& workFolder, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(workFolder, code);
    const fs::path path = workFolder / "zelhost.lock";
#if defined(_WIN32)
    // Opened sharing nothing: a second opener gets a sharing violation.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_SHARING_VIOLATION || failure == ERROR_LOCK_VIOLATION) {
            *error = "another zelhost is running for " + workFolder.string();
            return kExitBusy;
        }
        *error = "cannot lock " + path.string() + ": error " + std::to_string(failure);
        return kExitHost;
    }
    m_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
    return kExitOk;
#else
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        *error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return kExitHost;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return kExitOk;
    const int failure = errno;
    if (failure == EWOULDBLOCK) {
        *error = "another zelhost is running for " + workFolder.string();
        return kExitBusy;
    }
    *error = "cannot lock " + path.string() + ": " + std::strerror(failure);
    return kExitHost;
#endif
}

std::string DefaultLibraryPath() {
    std::error_code code;
#if defined(_WIN32)
    wchar_t module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const std::filesystem::path self(module);
        for (const auto& candidate :
             {self.parent_path() / "vq.dll", self.parent_path().parent_path() / "vq.dll"})
            if (std::filesystem::exists(candidate, code)) return candidate.string();
    }
    return "vq.dll";
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", code);
    if (!code) {
        for (const auto& candidate :
             {self.parent_path() / "libvq.so", self.parent_path().parent_path() / "libvq.so"})
            if (std::filesystem::exists(candidate, code)) return candidate.string();
    }
    return "libvq.so";
#endif
}

namespace {

int RunSessionOnThisThread(const SessionOptions& options) {
    const HostConfig& config = options.config;
#if defined(_WIN32)
    demo::Timeline timeline(stdout, ::_isatty(::_fileno(stdout)) != 0);
#else
    demo::Timeline timeline(stdout, ::isatty(STDOUT_FILENO) == 1);
#endif
    timeline.SetRequestedRetry(config.retry.maxAttempts, config.retry.periodSeconds);

    LibraryModule::LoadError loadError{};
    std::string message;
    auto module = LibraryModule::Load(options.libraryPath, &loadError, &message);
    if (!module) {
        std::fprintf(stderr, "zelhost: %s\n", message.c_str());
        return kExitUsage;
    }

    const auto requester = MakeObject<demo::ConsoleProductRequester>(config.assumeYes, timeline);
    FullHost host;
    FullHostOptions hostOptions;
    hostOptions.config = config;
    hostOptions.productRequester = requester;
    std::string error;
    if (!host.Create(hostOptions, &error)) return HostFailure(error);
    zel::IServiceLocator* const locator = host.standard.Locator();

    zel::result_t result = RegisterLibraryServices(host, *module);
    if (ZEL_FAILED(result)) return HostFailure("the library's statistics sender: " + ResultText(result));

    auto httpClients = CreateDirect<vq::service::http::IClientFactory>(
        *module, locator, vq::service::http::kClientFactoryClassId, nullptr, &result);
    if (!httpClients) return HostFailure("the library's HTTP client factory: " + ResultText(result));
    auto fileDownloader = CreateThroughFactory<vq::services::IHttpFileDownloader>(
        *module, locator, vq::services::kHttpFileDownloaderClassId, &result);
    if (!fileDownloader) return HostFailure("the library's file downloader: " + ResultText(result));

    const tfu::Settings machineSettings = StateMachineSettingsFor(config);
    auto stateMachine =
        CreateDirect<tfu::IStateMachine>(*module, locator, tfu::ClsidStateMachine, &machineSettings, &result);
    if (!stateMachine) return HostFailure("the state machine cannot be created: " + ResultText(result));

    demo::ActivityContext context;
    context.locator = zel::ComPtr<zel::IServiceLocator>(locator);
    context.tracer = zel::ComPtr<zel::ITracer>(host.standard.tracer.Get());
    context.httpClients = httpClients;
    context.fileDownloader = fileDownloader;
    context.requester = requester;
    context.timeline = &timeline;
    context.faults = options.faults;
    context.productName = config.productName;
    context.folders = demo::ProductFolders{config.productFolder};
    context.dataFolder = config.dataFolder;
    context.trustFile = config.TrustFile();
    context.requireSigned = !config.allowUnsigned;
    result = demo::RegisterActivities(stateMachine.Get(), context);
    if (ZEL_FAILED(result)) return HostFailure("the activities cannot be registered: " + ResultText(result));

    const auto subscriber = MakeObject<demo::TimelineSubscriber>(timeline);
    zel::ComPtr<tfu::ITfuProcessNotificationSubscription> subscription;
    result = stateMachine.QueryInterface(subscription.Ref());
    if (ZEL_SUCCEEDED(result)) result = subscription->Subscribe(subscriber.Get());
    if (ZEL_FAILED(result)) return HostFailure("cannot follow the process: " + ResultText(result));

    // The starter finds the state machine in the locator.
    host.Locator().Replace(tfu::IStateMachine::IID, stateMachine.Get());
    const tfu::StateMachineStarterSettings starterSettings = StarterSettingsFor(config);
    auto starter = CreateDirect<tfu::IStateMachineStarter>(*module, locator, tfu::ClsidStateMachineStarter,
                                                           &starterSettings, &result);

    int exitCode = kExitOk;
    std::atomic<bool> stopped{false};
    if (!starter) {
        exitCode = HostFailure("the starter cannot be created: " + ResultText(result));
    } else {
        if (!options.banner.empty()) timeline.Plain(options.banner);
        if (config.allowUnsigned)
            timeline.Plain(
                "WARNING: host.json allows an unsigned index (\"update.allowUnsigned\"): whoever "
                "answers for the upgrade server can install anything. Only for a development "
                "server.");
        timeline.Plain("Trace: " + config.TraceFile() + " (level " + std::to_string(config.traceLevel) + ")");
        timeline.Plain("Timeline:");
        const std::string statisticsFile = config.StatisticsFile();
        const std::uintmax_t statisticsBefore = FileSize(statisticsFile);

        SignalWatcher signals([&](int signal) {
            if (stopped.exchange(true)) {
                // A second Ctrl-C does not wait: the store is durable, so this is like a crash.
                std::fprintf(stderr, "zelhost: stopping at once\n");
                ::_exit(kExitStopped);
            }
            timeline.Event(std::string("stop requested (") + (signal == SIGTERM ? "SIGTERM" : "Ctrl-C") +
                           "): stopping the process, the stored state is kept");
            // First the fetch of the configuration, which the starter's Stop would wait for.
            host.updater.updater->Stop();
            starter->Stop();
            stateMachine->Stop();
        });

        std::uint32_t status = tfu::status::Enabled;
        stateMachine->GetStatus(&status);
        const zel::result_t continued =
            status == tfu::status::Enabled ? stateMachine->ContinueIfNeeded() : zel::sFalse;
        zel::result_t started = zel::sOk;
        bool ranStarter = false;
        if (status != tfu::status::Enabled) {
            const bool waits =
                status == tfu::status::DisabledUntilRestart || status == tfu::status::DisabledUntilRebootOs;
            timeline.Event("the state machine is not enabled (status " + std::to_string(status) + ")" +
                           (waits ? ": it waits for a restart" : ""));
            exitCode = waits ? kExitInterrupted : kExitHost;
        } else if (continued == zel::sOk) {
            timeline.Event("a stored process was cut off: continuing it from the stored state");
            if (const auto wait = StoredRetryWait(host))
                timeline.WaitBeforeAttempt(wait->activity, wait->attempt, wait->maxAttempts, wait->left);
            WaitForContinuation(stateMachine.Get(), timeline, signals);
        } else if (ZEL_FAILED(continued)) {
            exitCode = HostFailure("the stored process cannot be continued: " + ResultText(continued));
        } else if (options.beforeNewProcess && !options.beforeNewProcess(timeline, &error)) {
            exitCode = HostFailure(error);
        } else if (!stopped) {
            timeline.Event("fetching the upgrade configuration from " + http::UrlForTrace(config.indexUrl));
            ranStarter = true;
            started = starter->Start();
        }
        signals.Stop();
        // The record of a process that ended waits in the store until now (the next run delivers
        // it when this fails).
        static_cast<void>(host.statistics.recordSender->Deliver());

        const auto outcome = timeline.Outcome();
        if (exitCode != kExitOk) {
        } else if (stopped) {
            timeline.Plain("Result: stopped; the stored state is kept, run zelhost again to continue");
            exitCode = kExitStopped;
        } else if (outcome) {
            if (*outcome == zel::sOk) {
                timeline.Plain("Result: " + config.productName + " is now at " +
                               demo::FolderVersion(config.productFolder));
            } else if (*outcome == tfu::eProcessFinished && context.refusal->Refused()) {
                const std::string version = demo::FolderVersion(config.productFolder);
                timeline.Plain("Result: the upgrade was refused in " + context.refusal->Activity() + " (" +
                               context.refusal->Reason() + "); nothing was installed, " + config.productName +
                               " stays at " + (version.empty() ? std::string("nothing installed") : version));
                exitCode = kExitFailed;
            } else if (*outcome == tfu::eProcessFinished) {
                const std::string version = demo::FolderVersion(config.productFolder);
                timeline.Plain("Result: no upgrade; " + config.productName + " stays at " +
                               (version.empty() ? std::string("nothing installed") : version));
                exitCode = requester->Questions() > 0 ? kExitDeclined : kExitOk;
            } else {
                std::string reason;
                if (const auto failed = timeline.LastFailedActivity())
                    reason = " in " + timeline.ActivityName(*failed) + " (" +
                             ResultText(*timeline.LastFailure()) + ")";
                const std::string version = demo::FolderVersion(config.productFolder);
                const std::string installed = version.empty() ? std::string("nothing installed") : version;
                // Only what this run saw: a rollback that failed is not called a rollback.
                if (const auto rollback = timeline.FailedRollback()) {
                    timeline.Plain("Result: the upgrade failed" + reason + " and its rollback failed in " +
                                   timeline.ActivityName(rollback->first) + " (" +
                                   ResultText(rollback->second) + "); " + config.productName + " is at " +
                                   installed + ", see the timeline for what was undone");
                    exitCode = kExitRollbackFailed;
                } else if (timeline.Rollbacks() > 0) {
                    timeline.Plain("Result: the upgrade failed" + reason + " and was rolled back; " +
                                   config.productName + " stays at " + installed);
                    exitCode = kExitFailed;
                } else {
                    timeline.Plain("Result: the upgrade failed" + reason + "; " + config.productName +
                                   " is at " + installed);
                    exitCode = kExitFailed;
                }
            }
        } else if (ranStarter && started == zel::sFalse) {
            const updates::TaskOutcome fetched = host.updater.updater->LastOutcome();
            const std::string shownUrl = http::UrlForTrace(config.indexUrl);
            if (!fetched.ran) {
                timeline.Plain("Result: nothing to do: the starter fetched no upgrade configuration");
            } else if (ZEL_FAILED(fetched.result) && IsUnreachable(fetched.result)) {
                timeline.Plain("Result: the upgrade server cannot be reached at " + shownUrl + ": " +
                               ResultText(fetched.result));
                exitCode = kExitUnreachable;
            } else if (ZEL_FAILED(fetched.result) && fetched.untrusted) {
                timeline.Plain("Result: the upgrade server's metadata is refused: " + fetched.problem +
                               "; nothing was installed");
                exitCode = kExitUntrusted;
            } else if (ZEL_FAILED(fetched.result)) {
                timeline.Plain("Result: the upgrade configuration cannot be fetched: " + fetched.problem +
                               " (" + ResultText(fetched.result) + ")");
                exitCode = kExitNoConfig;
            } else if (fetched.applyingComponents == 0) {
                timeline.Plain("Result: the upgrade server has no component " + config.componentId + " for " +
                               config.productName + " " + VersionText(config.product.productVersion) +
                               " at " + shownUrl);
                exitCode = kExitNoConfig;
            } else if (std::find(fetched.fileNames.begin(), fetched.fileNames.end(), config.configFileName) ==
                       fetched.fileNames.end()) {
                timeline.Plain("Result: the upgrade server's component " + config.componentId +
                               " has no file " + config.configFileName + " at " + shownUrl);
                exitCode = kExitNoConfig;
            } else {
                timeline.Plain("Result: no new upgrade configuration for " + config.componentId +
                               ": the server offers the one fetched before");
            }
        } else if (ranStarter && ZEL_FAILED(started)) {
            timeline.Plain("Result: the starter failed: " + ResultText(started));
            exitCode = kExitHost;
        } else if (timeline.ActivitiesRan()) {
            timeline.Plain("Result: the process is interrupted and continues at the next run");
            exitCode = kExitInterrupted;
        } else {
            timeline.Plain("Result: nothing to do");
        }
        if (timeline.ActivitiesRan()) PrintStatistics(timeline, NewRecords(statisticsFile, statisticsBefore));
    }

    // Nothing of the library may stay referenced once it unloads.
    if (subscription) subscription->Unsubscribe(subscriber.Get());
    subscription = nullptr;
    host.Locator().Replace(tfu::IStateMachine::IID, nullptr);
    starter = nullptr;
    stateMachine = nullptr;
    context = demo::ActivityContext{};
    httpClients = nullptr;
    fileDownloader = nullptr;
    host.Shutdown();
    if (module->CanUnloadModule() != zel::sOk) {
        std::fprintf(stderr, "zelhost: objects of the library are still alive; it stays loaded\n");
        module->KeepLoaded();
    }
    return exitCode;
}

} // namespace

// exitCode is written by the session thread and read after join, which orders the two. It starts
// as kExitHost, the answer when the thread cannot be created.
int RunUpgradeSession(const SessionOptions& options) {
    // On a thread of its own, which takes the thread-local blocks of the library with it when it
    // ends: the main thread that outlives the unloading then holds none of them.
    int exitCode = kExitHost;
    try {
        std::thread session([&] { exitCode = RunSessionOnThisThread(options); });
        session.join();
    } catch (const std::system_error& failure) {
        std::fprintf(stderr, "zelhost: cannot start the session: %s\n", failure.what());
    }
    return exitCode;
}

} // namespace vq::host::cli
