/*
 * Fetches a component index over HTTP, checks it against the host's trust state, then downloads
 * the files of the components that match a filter and stores them below one folder. Updater holds
 * what its tasks share: the engine, event sinks, running transfers, stop flag and last outcome,
 * with m_lock guarding the mutable parts. UpdateTask::Run does the work on a thread it joins,
 * calling back into Updater to fetch, to notify sinks and to record the outcome. The order
 * matters: the index is verified before it is parsed, a file before it is stored, and the trust
 * state is saved last.
 */
#include "host/core/updater/updater.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "host/core/durable_file.h"
#include "host/core/updater/component_index.h"
#include "zel/system/clock.h"
#include "zel/system/datetime/datetime.h"
#include "zel/system/utf.h"

namespace vq::host::updates {

namespace {

// Receives a download body of at most `limit` bytes.
class StringSink final : public HostObject<zel::IIO> {
public:
    // The sink keeps a pointer to the caller's string, which must outlive the transfer and must
    // not be longer than `limit` at the start.
    StringSink(std::string* body, std::uint64_t limit) : m_body(body), m_limit(limit) {}
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        if (written) *written = 0;
        // Written as a subtraction so that no sum can overflow; it cannot wrap because the body
        // never grows past the limit. With a limit of 1000 and 900 bytes held, a write of 200
        // exceeds the remaining 100 and is refused whole, with nothing appended.
        if (count > m_limit - m_body->size()) {
            m_exceeded = true;
            return zel::eOutOfSpace;
        }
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

    bool Exceeded() const { return m_exceeded; }

private:
    std::string* m_body;
    const std::uint64_t m_limit;
    bool m_exceeded = false; // written on the engine's worker, read after the transfer ended
};

// Uses a larger unit only when the size divides evenly, so the figure is exact: 3145728 gives "3
// MiB", 2048 gives "2 KiB" and 1536 gives "1536 bytes".
std::string SizeText(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A relative path that stays below the folder: no root, no "..".
bool StaysInside(const std::filesystem::path& relative) {
    // Joining a rooted path to the folder with operator/ can discard the folder, so a root is
    // refused before any join.
    if (relative.has_root_path()) return false;
    // Whole parts are compared: "a/../b" is refused although it would end up inside, while a name
    // such as "..x" passes.
    return std::none_of(relative.begin(), relative.end(),
                        [](const std::filesystem::path& part) { return part == ".."; });
}

// Binary mode keeps line endings as they are, so Store compares exact bytes. A missing file gives
// false, which Store treats like different content.
bool ReadWhole(const std::filesystem::path& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// 0 when the file already holds `content`; 1 once it does (written aside, then renamed over).
zel::result_t Store(const std::filesystem::path& target, const std::string& content, std::uint32_t* status) {
    std::string existing;
    // An identical file is not written again, so repeating a run leaves it alone and reports it as
    // unchanged.
    if (ReadWhole(target, &existing) && existing == content) {
        *status = 0;
        return zel::sOk;
    }
    std::error_code error;
    // A directory that already exists is not an error here. On this and the next failure *status
    // stays as the caller had it.
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return zel::ePathNotFound;
    // A stored process reads this file again after a restart: it must be whole by then.
    std::string problem;
    if (!durable::WriteFileDurably(target, content, &problem)) return zel::eAccessDenied;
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

// The engine is started by the first Fetch, so an updater that never fetched has none to shut
// down.
Updater::~Updater() {
    if (m_engine) m_engine->Shutdown();
}

// Hands out a task that holds a reference to this updater, so the updater lives at least as long
// as its tasks. A failure set through SetCreateResult is returned before the filter is recorded,
// so Filters() lists only the requests that got past that check, in order.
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

// Duplicates are not looked for: a sink subscribed twice is notified twice and needs two
// Unsubscribe calls.
zel::result_t ZEL_CALL Updater::Subscribe(::updater::IUpdateProcessEvents* sink) {
    if (!sink) return zel::eInvalidArgument;
    std::lock_guard guard(m_lock);
    m_sinks.emplace_back(sink);
    return zel::sOk;
}

zel::result_t ZEL_CALL Updater::Unsubscribe(::updater::IUpdateProcessEvents* sink) {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, then this last reference, whose release may run the sink's own code.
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

// Returns a copy with its own references, so the Notify methods call sinks without holding m_lock
// and a sink may subscribe or unsubscribe from inside an event. A sink removed during a round can
// still receive that round's event.
std::vector<zel::ComPtr<::updater::IUpdateProcessEvents>> Updater::Sinks() const {
    std::lock_guard guard(m_lock);
    return m_sinks;
}

// Here and in the two methods below, a sink's result is dropped, so one that fails does not keep
// the event from the others.
void Updater::NotifyStarted() {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnUpdateStarted());
}

void Updater::NotifyComponent(const ::updater::UpdateInfo& info) {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnComponentUpdated(info));
}

void Updater::NotifyFinished() {
    for (const auto& sink : Sinks()) static_cast<void>(sink->OnUpdateFinished());
}

// Downloads `url` into `body` and blocks until the transfer ends. `problem` may be null; otherwise
// it receives a text for each failure returned here. After a failure `body` may hold part of the
// data or an error page, so callers must look at the result first.
zel::result_t Updater::Fetch(const std::string& url, std::uint64_t limit, std::string* body,
                             std::string* problem) {
    std::string ignored;
    if (!problem) problem = &ignored;
    // The messages below use this form, since the raw URL may carry user information.
    const std::string shown = http::UrlForTrace(url);
    // StringSink counts what is already in the string against the limit, so it has to start empty.
    body->clear();
    std::shared_ptr<http::Engine> engine;
    {
        std::lock_guard guard(m_lock);
        // Started once under the lock, so that concurrent first fetches share one engine.
        if (!m_engine) m_engine = http::Engine::Start(m_anchors, m_tracer.Get(), m_config.limits);
        engine = m_engine;
    }
    http::TransferRequest request;
    request.url = url;
    request.headers.emplace_back("Cache-Control", "no-cache");
    request.maxRedirects = 5;
    // The route is asked for on each fetch, so a changed proxy applies from the next transfer on.
    if (m_config.proxies) {
        http::ProxyRoute route = m_config.proxies();
        request.proxy = std::move(route.proxy);
        request.proxyCredentials = std::move(route.credentials);
    }
    const auto sink = MakeObject<StringSink>(body, limit);
    request.download = sink;
    http::TransferResult outcome;
    std::shared_ptr<http::Transfer> transfer;
    {
        // Registered under the lock that Stop takes: a stop either sees this transfer or is seen here.
        std::lock_guard guard(m_lock);
        if (m_stopped) {
            *problem = "stopped";
            return zel::eCancelled;
        }
        const zel::result_t submitted = engine->Submit(
            std::move(request), [&outcome](const http::TransferResult& result) { outcome = result; },
            &transfer);
        if (ZEL_FAILED(submitted)) {
            *problem = "cannot fetch " + shown;
            return submitted;
        }
        m_fetching.push_back(transfer);
    }
    // The completion callback writes to the local `outcome` and the sink appends to the caller's
    // string. Returning before the transfer ends would leave both writing to dead objects.
    transfer->Wait(0xFFFFFFFF);
    {
        std::lock_guard guard(m_lock);
        std::erase(m_fetching, transfer);
    }
    // Tested before the transfer's own result, because a refused write may surface there as a
    // general failure. Perform relies on eOutOfSpace to recognise a body that was too long.
    if (sink->Exceeded()) {
        *problem = shown + " sends more than " + SizeText(limit);
        return zel::eOutOfSpace;
    }
    if (ZEL_FAILED(outcome.result)) {
        *problem = outcome.result == zel::eCancelled ? "stopped" : "cannot fetch " + shown;
        return outcome.result;
    }
    // Integer division accepts the whole 2xx range: 206 / 100 is 2, while 304 / 100 is 3 and
    // becomes eUnexpected. Only 404 has a code of its own.
    if (outcome.status / 100 == 2) return zel::sOk;
    *problem = shown + " answered HTTP " + std::to_string(outcome.status);
    return outcome.status == 404 ? zel::eFileNotFound : zel::eUnexpected;
}

// Sets the flag and copies the list in one locked step, so a transfer is either in the copy or
// refused by Fetch. Cancelling happens without the lock, which Fetch needs again to take its
// transfer off the list.
void Updater::Stop() {
    std::vector<std::shared_ptr<http::Transfer>> fetching;
    {
        std::lock_guard guard(m_lock);
        m_stopped = true;
        fetching = m_fetching;
    }
    for (const auto& transfer : fetching) transfer->Cancel();
}

void Updater::SetOutcome(TaskOutcome outcome) {
    std::lock_guard guard(m_lock);
    m_outcome = std::move(outcome);
}

TaskOutcome Updater::LastOutcome() const {
    std::lock_guard guard(m_lock);
    return m_outcome;
}

// ---------------------------------------------------------------------------------------------
// UpdateTask

UpdateTask::UpdateTask(zel::ComPtr<Updater> owner, std::u16string filter)
    : m_owner(std::move(owner)), m_filter(std::move(filter)) {}

// Takes the first non-empty URL source and ignores the rest. When there is none, an URL set by an
// earlier call stays in force.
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

// Blocks until the worker is done. The join also makes the worker's writes to `result` and
// `outcome` visible here, so they need no lock.
zel::result_t ZEL_CALL UpdateTask::Run(std::uint32_t) {
    std::string indexUrl;
    {
        std::lock_guard guard(m_lock);
        indexUrl = m_overlapUrl.empty() ? m_owner->Config().indexUrl : m_overlapUrl;
    }
    // The configured URL as shown to others stands for the configured URL with its user information.
    const std::string& configured = m_owner->Config().indexUrl;
    if (indexUrl == http::UrlForTrace(configured)) indexUrl = configured;
    TaskOutcome outcome;
    outcome.ran = true;
    zel::result_t result = zel::eUnexpected;
    try {
        std::thread worker([&] {
            // An exception leaving a thread's function would end the process, so it is turned into
            // a result code here. The outer catch covers a thread that cannot be started.
            try {
                result = Perform(indexUrl, &outcome);
            } catch (const std::bad_alloc&) {
                result = zel::eOutOfMemory;
            } catch (...) {
                result = zel::eUnexpected;
            }
        });
        worker.join();
    } catch (const std::system_error&) {
        result = zel::eInsufficientResources;
    }
    outcome.result = result;
    // Perform can end by an exception without a text, so a failed outcome gets a general one; a
    // successful outcome carries none.
    if (ZEL_FAILED(result) && outcome.problem.empty()) outcome.problem = "the update task failed";
    if (ZEL_SUCCEEDED(result)) outcome.problem.clear();
    m_owner->SetOutcome(std::move(outcome));
    return result;
}

zel::result_t UpdateTask::Perform(const std::string& indexUrl, TaskOutcome* outcome) {
    zel::ITracer* tracer = m_owner->Tracer();
    const UpdaterConfig& config = m_owner->Config();
    const std::string shownIndex = http::UrlForTrace(indexUrl);
    m_owner->NotifyStarted();
    // The destructor runs on every return and during unwinding, so a started event is followed by
    // a finished one even on failure. It fires before Run calls SetOutcome: a sink that reads
    // LastOutcome in OnUpdateFinished still sees the previous run's.
    struct FinishOnExit {
        Updater& owner;
        ~FinishOnExit() { owner.NotifyFinished(); }
    } finish{*m_owner};
    const auto fail = [&](zel::result_t code, std::string problem) {
        outcome->problem = std::move(problem);
        Trace(tracer, 500, "updater: " + outcome->problem);
        return code;
    };

    std::string index, problem;
    zel::result_t result = m_owner->Fetch(indexUrl, config.maxIndexBytes, &index, &problem);
    Trace(tracer, 700, "updater: index " + shownIndex + " fetched with result " + std::to_string(result));
    if (ZEL_FAILED(result)) return fail(result, problem);
    const TrustPolicy& trust = config.trust;
    TrustState state;
    // An unreadable state stops the run. Going on with an empty one would forget the highest
    // accepted version and the retired keys.
    if (!LoadTrustState(trust.stateFile, &state, &problem)) return fail(zel::eBasesCorrupted, problem);
    // The clock of the machine: expiry protects only as far as that clock is right.
    constexpr std::uint64_t kFileTimeAt1970 = 116444736000000000ull;
    // File time counts 100-nanosecond ticks, so ten million make a second: 600000000 ticks past
    // the 1970 mark give 60.
    const std::int64_t now =
        static_cast<std::int64_t>((zel::system::GetSystemTimeAsFileTime() - kFileTimeAt1970) / 10'000'000);
    SignedMetadata metadata;
    const IndexVerdict verdict = VerifyIndex(index, trust, state, now, &metadata, &problem);
    if (verdict == IndexVerdict::kRefused) {
        // eAccessDenied is also returned when a file or the trust state cannot be written; this
        // flag tells a refusal of the content apart from those.
        outcome->untrusted = true;
        return fail(zel::eAccessDenied, shownIndex + " refused: " + problem);
    }
    const bool isSigned = verdict == IndexVerdict::kSigned;
    if (isSigned) {
        // From here on only the text the signature covers is used, not the envelope around it.
        index = metadata.payload;
        Trace(tracer, 600,
              "updater: index signed by key " + KeyId(metadata.signingKey) + " offers " + metadata.product +
                  " " + metadata.version + ", expires " + FormatUtcTime(metadata.expires));
    }
    std::vector<IndexComponent> components;
    result = ParseComponentIndex(index, &components);
    index = std::string();
    if (ZEL_FAILED(result)) return fail(result, shownIndex + " is not a component index");
    if (components.size() > config.maxComponents)
        return fail(zel::eOutOfSpace, shownIndex + " lists " + std::to_string(components.size()) +
                                          " components, more than the limit of " +
                                          std::to_string(config.maxComponents));

    const FilterValues filter = ParseFilterText(zel::system::Utf16ToUtf8(m_filter));
    const std::filesystem::path& folder = config.folder;
    for (const IndexComponent& component : components) {
        if (!ComponentApplies(component, filter)) continue;
        // Stays 0 when the filter matches nothing, and such a run still succeeds, so this count is
        // what tells it apart.
        ++outcome->applyingComponents;
        if (component.files.size() > config.maxFilesPerComponent)
            return fail(zel::eOutOfSpace,
                        "component " + component.id + " lists " + std::to_string(component.files.size()) +
                            " files, more than the limit of " + std::to_string(config.maxFilesPerComponent));
        ::updater::UpdateInfo info;
        info.component = zel::system::Utf8ToUtf16(component.id);
        if (component.releaseDate)
            info.release_date = zel::datetime::DateTime::FromFileTime(component.releaseDate);
        for (const IndexFile& file : component.files) {
            // Stop cancels only transfers in flight; this check ends the run between files as
            // well.
            if (m_owner->Stopped()) return fail(zel::eCancelled, "stopped");
            const std::filesystem::path relative = std::filesystem::path(file.path) / file.name;
            // Subfolders belong in `path`, not in `name`: "bin" with "sub/a.dll" has the filename
            // "a.dll", which differs from the name and is refused, while "bin/sub" with "a.dll"
            // passes.
            if (file.name.empty() || !StaysInside(relative) || relative.filename() != file.name)
                return fail(zel::eInvalidArgument,
                            "component " + component.id + " names a file outside its folder: " + file.name);
            std::string content;
            // A signed file is read up to its signed size, and used only with its signed hash.
            const std::uint64_t limit = isSigned && file.size ? *file.size : config.maxFileBytes;
            result = m_owner->Fetch(ResolveUrl(indexUrl, file.url), limit, &content, &problem);
            if (ZEL_FAILED(result)) {
                // Under a signed index an overlong body counts as a mismatch with what was signed,
                // not as a network failure. Without a signature the same overflow leaves the flag
                // clear.
                if (isSigned && result == zel::eOutOfSpace) outcome->untrusted = true;
                return fail(result,
                            problem + (outcome->untrusted ? ", the size the signed index names" : ""));
            }
            // The download limit catches only bodies that are too long, so the size is compared
            // again for short ones. A signed entry without a size is refused. This must stay ahead
            // of Store, so that mismatched bytes never reach the folder.
            if (isSigned && (!file.size || content.size() != *file.size ||
                             HexEncode(PlatformVerifier().Sha256(content)) != file.sha256)) {
                outcome->untrusted = true;
                return fail(zel::eAccessDenied, "component " + component.id + " file " + file.name +
                                                    " does not match the signed index (its size or SHA-256 "
                                                    "differ): not used");
            }
            const std::filesystem::path target = folder / relative;
            ::updater::FileInfo entry;
            // Files are stored one at a time and not rolled back: if a later one fails, the
            // earlier ones stay, and the next run finds them unchanged if the content is the same.
            result = Store(target, content, &entry.status);
            if (ZEL_FAILED(result)) return fail(result, "cannot store " + target.string());
            entry.filename = zel::system::Utf8ToUtf16(file.name);
            entry.path = zel::system::Utf8ToUtf16(target.string());
            entry.file_type = file.type;
            Trace(tracer, 700,
                  "updater: " + component.id + " file " + target.string() +
                      (entry.status ? " updated" : " unchanged"));
            info.files.push_back(std::move(entry));
            outcome->fileNames.push_back(file.name);
        }
        // Sent once the component's files are all stored; components the filter leaves out cause
        // no event.
        m_owner->NotifyComponent(info);
    }
    // What was accepted is remembered: its version is the floor from now on, its successor keys
    // are trusted. An unsigned index (a development server) leaves nothing to hold a
    // configuration to.
    if (isSigned) {
        // Reached only after every applicable file is stored. A run that fails earlier leaves the
        // saved state as it was, so the same index can be tried again.
        Accept(&state, metadata);
    } else {
        // Only the accepted distribution is dropped; the highest version and the successor and
        // retired keys remain for the next signed index.
        state.accepted.reset();
    }
    // With no state file configured nothing is kept between runs. A failed save fails the run even
    // though the files are already in place.
    if (!trust.stateFile.empty() && !SaveTrustState(trust.stateFile, state, &problem))
        return fail(zel::eAccessDenied, problem);
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// Target provider and registration

zel::result_t ZEL_CALL UpdateTargetProvider::GetTarget(zel::types::wstring_t* target) {
    if (!target) return zel::eInvalidArgument;
    target->assign(m_target);
    return zel::sOk;
}

// Registers one Updater under both the task factory and the subscription interface, so sinks
// subscribed through one hear of tasks created through the other. The same objects are returned to
// the caller for direct use.
UpdaterServices RegisterUpdaterServices(ServiceLocator& locator, UpdaterConfig config, zel::ITracer* tracer) {
    UpdaterServices services;
    // Must come before the next line, which moves `config` away.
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
