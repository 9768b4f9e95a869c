// The reference host's updater: a task factory whose tasks fetch a component index over HTTP (from
// the configured URL, or from the source a task was overlapped with), pick the components that
// apply to the task's filter text, download their files into the configured folder and report each
// component to the subscribers with per-file status (0 unchanged, 1 updated). Also the update
// target provider.
#pragma once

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
#include "updater/updater.h"
#include "zel/services/tracer.h"

namespace vq::host::updates {

struct UpdaterConfig {
    std::string indexUrl;         // absolute http or https URL of the component index
    std::filesystem::path folder; // where the files land; created when missing
    std::u16string target = u"release";
    std::uint32_t connectTimeoutMs = 10'000;
    std::uint32_t timeoutMs = 60'000;
    http::DerList roots;       // trusted for https
    http::ProxySource proxies; // empty: every fetch connects directly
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
    // GET of a whole body; the transport's failure, or eFileNotFound for 404 and eUnexpected for
    // another status that is not 2xx.
    zel::result_t Fetch(const std::string& url, std::string* body);
    zel::ITracer* Tracer() const { return m_tracer.Get(); }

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
    zel::result_t Perform(const std::string& indexUrl);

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
