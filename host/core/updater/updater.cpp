#include "host/core/updater/updater.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "host/core/updater/component_index.h"
#include "zel/system/datetime/datetime.h"
#include "zel/system/utf.h"

namespace vq::host::updates {

namespace {

// Receives a download body.
class StringSink final : public HostObject<zel::IIO> {
public:
    explicit StringSink(std::string* body) : m_body(body) {}
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        m_body->append(static_cast<const char*>(buffer), count);
        if (written) *written = count;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        if (position) *position = m_body->size();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override {
        if (size) *size = m_body->size();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotSupported; }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

private:
    std::string* m_body;
};

// A relative path that stays below the folder: no root, no "..".
bool StaysInside(const std::filesystem::path& relative) {
    if (relative.has_root_path()) return false;
    return std::none_of(relative.begin(), relative.end(),
                        [](const std::filesystem::path& part) { return part == ".."; });
}

bool ReadWhole(const std::filesystem::path& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// 0 when the file already holds `content`; 1 once it does (written aside, then renamed over).
zel::result_t Store(const std::filesystem::path& target, const std::string& content, std::uint32_t* status) {
    std::string existing;
    if (ReadWhole(target, &existing) && existing == content) {
        *status = 0;
        return zel::sOk;
    }
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return zel::ePathNotFound;
    std::filesystem::path temporary = target;
    temporary += ".download";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, error);
            return zel::eAccessDenied;
        }
    }
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return zel::eAccessDenied;
    }
    *status = 1;
    return zel::sOk;
}

void Trace(zel::ITracer* tracer, std::int32_t level, const std::string& text) {
    http::HostTrace(tracer, level, text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Updater

Updater::Updater(UpdaterConfig config, zel::ITracer* tracer)
    : m_config(std::move(config)),
      m_tracer(tracer),
      m_anchors(std::make_shared<http::TrustAnchors>(m_config.roots)) {}

Updater::~Updater() {
    if (m_engine) m_engine->Shutdown();
}

zel::result_t ZEL_CALL Updater::CreateUpdateTask(const ::updater::UpdateTaskParameters& parameters,
                                                 ::updater::IUpdateTask** task) {
    if (!task) return zel::eInvalidArgument;
    *task = nullptr;
    std::u16string filter(parameters.filter.view());
    {
        std::lock_guard guard(m_lock);
        if (ZEL_FAILED(m_createResult)) return m_createResult;
        m_filters.push_back(filter);
    }
    *task = MakeObject<UpdateTask>(zel::ComPtr<Updater>(this), std::move(filter)).Detach();
    return zel::sOk;
}

zel::result_t ZEL_CALL Updater::Subscribe(::updater::IUpdateProcessEvents* sink) {
    if (!sink) return zel::eInvalidArgument;
    std::lock_guard guard(m_lock);
    m_sinks.emplace_back(sink);
    return zel::sOk;
}

zel::result_t ZEL_CALL Updater::Unsubscribe(::updater::IUpdateProcessEvents* sink) {
    zel::ComPtr<::updater::IUpdateProcessEvents> removed; // released outside the lock
    std::lock_guard guard(m_lock);
    const auto found =
        std::find_if(m_sinks.begin(), m_sinks.end(), [&](const auto& s) { return s.Get() == sink; });
    if (found == m_sinks.end()) return zel::eNotFound;
    removed = std::move(*found);
    m_sinks.erase(found);
    return zel::sOk;
}

void Updater::SetCreateResult(zel::result_t result) {
    std::lock_guard guard(m_lock);
    m_createResult = result;
}

std::size_t Updater::Subscribers() const {
    std::lock_guard guard(m_lock);
    return m_sinks.size();
}

std::vector<std::u16string> Updater::Filters() const {
    std::lock_guard guard(m_lock);
    return m_filters;
}

std::vector<zel::ComPtr<::updater::IUpdateProcessEvents>> Updater::Sinks() const {
    std::lock_guard guard(m_lock);
    return m_sinks;
}

void Updater::NotifyStarted() {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnUpdateStarted());
}

void Updater::NotifyComponent(const ::updater::UpdateInfo& info) {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnComponentUpdated(info));
}

void Updater::NotifyFinished() {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnUpdateFinished());
}

zel::result_t Updater::Fetch(const std::string& url, std::string* body) {
    std::shared_ptr<http::Engine> engine;
    {
        std::lock_guard guard(m_lock);
        if (!m_engine) m_engine = http::Engine::Start(m_anchors, m_tracer.Get());
        engine = m_engine;
    }
    body->clear();
    http::TransferRequest request;
    request.url = url;
    request.headers.emplace_back("Cache-Control", "no-cache");
    request.connectTimeoutMs = m_config.connectTimeoutMs;
    request.timeoutMs = m_config.timeoutMs;
    request.maxRedirects = 5;
    if (m_config.proxies) {
        http::ProxyRoute route = m_config.proxies();
        request.proxy = std::move(route.proxy);
        request.proxyCredentials = std::move(route.credentials);
    }
    request.download = MakeObject<StringSink>(body);
    http::TransferResult outcome;
    std::shared_ptr<http::Transfer> transfer;
    const zel::result_t submitted = engine->Submit(
        std::move(request), [&outcome](const http::TransferResult& result) { outcome = result; }, &transfer);
    if (ZEL_FAILED(submitted)) return submitted;
    transfer->Wait(0xFFFFFFFF);
    if (ZEL_FAILED(outcome.result)) return outcome.result;
    if (outcome.status / 100 == 2) return zel::sOk;
    return outcome.status == 404 ? zel::eFileNotFound : zel::eUnexpected;
}

// ---------------------------------------------------------------------------------------------
// UpdateTask

UpdateTask::UpdateTask(zel::ComPtr<Updater> owner, std::u16string filter)
    : m_owner(std::move(owner)), m_filter(std::move(filter)) {}

zel::result_t ZEL_CALL
UpdateTask::OverlapSources(const zel::types::vector_t<::updater::UpdateSource>& sources) {
    for (const ::updater::UpdateSource& source : sources) {
        if (source.kind != ::updater::UpdateSource::kUrl || source.url.empty()) continue;
        std::lock_guard guard(m_lock);
        m_overlapUrl = zel::system::Utf16ToUtf8(source.url.view());
        return zel::sOk;
    }
    return zel::eInvalidArgument;
}

zel::result_t ZEL_CALL UpdateTask::Run(std::uint32_t) {
    std::string indexUrl;
    {
        std::lock_guard guard(m_lock);
        indexUrl = m_overlapUrl.empty() ? m_owner->Config().indexUrl : m_overlapUrl;
    }
    zel::result_t result = zel::eUnexpected;
    try {
        std::thread worker([&] {
            try {
                result = Perform(indexUrl);
            } catch (const std::bad_alloc&) {
                result = zel::eOutOfMemory;
            } catch (...) {
                result = zel::eUnexpected;
            }
        });
        worker.join();
    } catch (const std::system_error&) {
        return zel::eInsufficientResources;
    }
    return result;
}

zel::result_t UpdateTask::Perform(const std::string& indexUrl) {
    zel::ITracer* tracer = m_owner->Tracer();
    m_owner->NotifyStarted();
    struct FinishOnExit {
        Updater& owner;
        ~FinishOnExit() { owner.NotifyFinished(); }
    } finish{*m_owner};

    std::string index;
    zel::result_t result = m_owner->Fetch(indexUrl, &index);
    Trace(tracer, 700, "updater: index " + indexUrl + " fetched with result " + std::to_string(result));
    if (ZEL_FAILED(result)) return result;
    std::vector<IndexComponent> components;
    result = ParseComponentIndex(index, &components);
    if (ZEL_FAILED(result)) return result;

    const FilterValues filter = ParseFilterText(zel::system::Utf16ToUtf8(m_filter));
    const std::filesystem::path& folder = m_owner->Config().folder;
    for (const IndexComponent& component : components) {
        if (!ComponentApplies(component, filter)) continue;
        ::updater::UpdateInfo info;
        info.component = zel::system::Utf8ToUtf16(component.id);
        if (component.releaseDate)
            info.release_date = zel::datetime::DateTime::FromFileTime(component.releaseDate);
        for (const IndexFile& file : component.files) {
            const std::filesystem::path relative = std::filesystem::path(file.path) / file.name;
            if (file.name.empty() || !StaysInside(relative) || relative.filename() != file.name)
                return zel::eInvalidArgument;
            std::string content;
            result = m_owner->Fetch(ResolveUrl(indexUrl, file.url), &content);
            if (ZEL_FAILED(result)) return result;
            const std::filesystem::path target = folder / relative;
            ::updater::FileInfo entry;
            result = Store(target, content, &entry.status);
            if (ZEL_FAILED(result)) return result;
            entry.filename = zel::system::Utf8ToUtf16(file.name);
            entry.path = zel::system::Utf8ToUtf16(target.string());
            entry.file_type = file.type;
            Trace(tracer, 700,
                  "updater: " + component.id + " file " + target.string() +
                      (entry.status ? " updated" : " unchanged"));
            info.files.push_back(std::move(entry));
        }
        m_owner->NotifyComponent(info);
    }
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// Target provider and registration

zel::result_t ZEL_CALL UpdateTargetProvider::GetTarget(zel::types::wstring_t* target) {
    if (!target) return zel::eInvalidArgument;
    target->assign(m_target);
    return zel::sOk;
}

UpdaterServices RegisterUpdaterServices(ServiceLocator& locator, UpdaterConfig config, zel::ITracer* tracer) {
    UpdaterServices services;
    services.targetProvider = MakeObject<UpdateTargetProvider>(config.target);
    services.updater = MakeObject<Updater>(std::move(config), tracer);
    locator.Replace(::updater::IUpdateTaskFactory::IID,
                    static_cast<::updater::IUpdateTaskFactory*>(services.updater.Get()));
    locator.Replace(::updater::IUpdateProcessEventsSubscription::IID,
                    static_cast<::updater::IUpdateTaskFactory*>(services.updater.Get()));
    locator.Replace(::updater::IUpdateTargetProvider::IID, services.targetProvider.Get());
    return services;
}

} // namespace vq::host::updates
