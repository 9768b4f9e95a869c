// The reference host's updater: a task factory whose tasks fetch a component index over HTTP (from
// the configured URL, or from the source a task was overlapped with), pick the components that
// apply to the task's filter text, download their files into the configured folder and report each
// component to the subscribers with per-file status (0 unchanged, 1 updated). Also the update
// target provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/http/engine.h"
#include "host/core/http/proxy_source.h"
#include "host/core/service_locator.h"
#include "host/core/updater/signed_metadata.h"
#include "updater/updater.h"
#include "zel/services/tracer.h"

namespace vq::host::updates {

struct UpdaterConfig {
    // Absolute http or https URL of the component index. User information in it is used for the
    // requests and never traced; a task overlapped with the same URL without it uses it too.
    std::string indexUrl;
    std::filesystem::path folder; // where the files land; created when missing
    std::u16string target = u"release";
    http::TransferLimits limits; // of every fetch
    http::DerList roots;         // trusted for https
    http::ProxySource proxies;   // empty: every fetch connects directly
    // What a server may make the updater read: a fetch beyond its size fails, and so does an index
    // that lists more components, or a component that lists more files.
    std::uint64_t maxIndexBytes = 1024 * 1024;
    std::uint64_t maxFileBytes = 1024 * 1024;
    std::size_t maxComponents = 1000;
    std::size_t maxFilesPerComponent = 100;
    // Whose signature an index needs, and where what was accepted is kept. A signed index is
    // used only once it checks out, and its files only when they have the size and SHA-256 it
    // names; an unsigned one only when the policy allows it.
    TrustPolicy trust;
};

// How the last task ended, for the host to tell its user.
struct TaskOutcome {
    bool ran = false;
    zel::result_t result = zel::sOk;
    std::string problem;                // what went wrong, without user information; empty on success
    std::size_t applyingComponents = 0; // components of the index that applied to the filter
    std::vector<std::string> fileNames; // of the files stored for them
    bool untrusted = false;             // refused: what the server sent is not what its publisher signed
};

class Updater final
    : public HostObject<::updater::IUpdateTaskFactory, ::updater::IUpdateProcessEventsSubscription> {
public:
    explicit Updater(UpdaterConfig config, zel::ITracer* tracer = nullptr);
    ~Updater() override;

    // The failure set by SetCreateResult, else a new task with the parameters' filter.
    zel::result_t ZEL_CALL CreateUpdateTask(const ::updater::UpdateTaskParameters& parameters,
                                            ::updater::IUpdateTask** task) override;
    zel::result_t ZEL_CALL Subscribe(::updater::IUpdateProcessEvents* sink) override;
    zel::result_t ZEL_CALL Unsubscribe(::updater::IUpdateProcessEvents* sink) override;

    void SetCreateResult(zel::result_t result);
    std::size_t Subscribers() const;
    // The filters of the tasks created so far, in order.
    std::vector<std::u16string> Filters() const;
    const UpdaterConfig& Config() const { return m_config; }

    // Used by the tasks.
    void NotifyStarted();
    void NotifyComponent(const ::updater::UpdateInfo& info);
    void NotifyFinished();
    // GET of a whole body of at most `limit` bytes: the transport's failure, eOutOfSpace for a
    // longer body, eFileNotFound for 404, eUnexpected for another status that is not 2xx, and
    // eCancelled after Stop. `problem` (may be null) says what failed, without user information.
    zel::result_t Fetch(const std::string& url, std::uint64_t limit, std::string* body,
                        std::string* problem = nullptr);
    zel::ITracer* Tracer() const { return m_tracer.Get(); }

    // Ends the fetch under way and every later one with eCancelled; a task stops before its next
    // file. For a host that is shutting down.
    void Stop();
    bool Stopped() const { return m_stopped.load(); }
    void SetOutcome(TaskOutcome outcome);
    TaskOutcome LastOutcome() const;

private:
    std::vector<zel::ComPtr<::updater::IUpdateProcessEvents>> Sinks() const;

    const UpdaterConfig m_config;
    zel::ComPtr<zel::ITracer> m_tracer;
    mutable std::mutex m_lock;
    std::vector<zel::ComPtr<::updater::IUpdateProcessEvents>> m_sinks;
    std::vector<std::u16string> m_filters;
    zel::result_t m_createResult = zel::sOk;
    std::shared_ptr<http::TrustAnchors> m_anchors;
    std::shared_ptr<http::Engine> m_engine; // started on first fetch
    std::atomic<bool> m_stopped{false};
    std::vector<std::shared_ptr<http::Transfer>> m_fetching; // cancelled by Stop
    TaskOutcome m_outcome;
};

class UpdateTask final : public HostObject<::updater::IUpdateTask, ::updater::ISettingsOverlapper> {
public:
    UpdateTask(zel::ComPtr<Updater> owner, std::u16string filter);

    // Works on a thread of its own, which delivers the events, and waits for it. sOk when the
    // index and every file of the applying components were fetched and stored.
    zel::result_t ZEL_CALL Run(std::uint32_t reserved) override;
    // The first source of kind 3 replaces the configured index URL; eInvalidArgument when there
    // is none.
    zel::result_t ZEL_CALL
    OverlapSources(const zel::types::vector_t<::updater::UpdateSource>& sources) override;

private:
    zel::result_t Perform(const std::string& indexUrl, TaskOutcome* outcome);

    const zel::ComPtr<Updater> m_owner;
    const std::u16string m_filter;
    std::mutex m_lock;
    std::string m_overlapUrl;
};

class UpdateTargetProvider final : public HostObject<::updater::IUpdateTargetProvider> {
public:
    explicit UpdateTargetProvider(std::u16string target) : m_target(std::move(target)) {}
    zel::result_t ZEL_CALL GetTarget(zel::types::wstring_t* target) override;

private:
    const std::u16string m_target;
};

struct UpdaterServices {
    zel::ComPtr<Updater> updater;
    zel::ComPtr<UpdateTargetProvider> targetProvider;
};

// Registers the updater (task factory and events subscription) and the target provider.
UpdaterServices RegisterUpdaterServices(ServiceLocator& locator, UpdaterConfig config,
                                        zel::ITracer* tracer = nullptr);

} // namespace vq::host::updates
