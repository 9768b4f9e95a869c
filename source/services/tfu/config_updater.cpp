/*
 * Runs one update task for a single component and tells whether the wanted file in it was really
 * changed. Update subscribes the object to the updater's events, records the component and file it
 * looks for, builds a filter text from the product information, then creates a task for it and
 * runs it. OnComponentUpdated compares the reported component and its files with that target and
 * sets m_updated, which Update reads once Run has returned. The target and the flag are shared by
 * the two under m_lock, and an empty target component means that no Update is in progress.
 */
#include "config_updater.h"

#include <string>

#include "vq/helpers/product_info.h"
#include "vq/helpers/traced_url.h"
#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"

#define CU_NAME "vq::service::tfu::ConfigUpdater::"

namespace vq::service::tfu {

namespace {

using zel::result_t;
using zel::trace::kDetail;
using zel::trace::kError;
using zel::trace::kInfo;
using zel::trace::ResultCode;
using zel::types::wstring_t;

// Equal length and, unit by unit, equal once 'A'-'Z' are mapped to 'a'-'z'.
bool EqualNames(std::u16string_view a, std::u16string_view b) noexcept {
    // Equal sizes make a[i] and b[i] valid for the same range in the loop below. Two empty names
    // count as equal.
    if (a.size() != b.size()) return false;
    auto lower = [](char16_t c) {
        // Maps by distance from the start of the alphabet: u'C' is u'A' + 2 and becomes u'a' + 2,
        // which is u'c'. Letters outside ASCII are left alone, so an accented capital differs from
        // its small form.
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void AppendNumber(wstring_t& text, std::uint32_t value) {
    // The text is ASCII digits with no sign or padding (0 gives "0", 21 gives "21"), so each char
    // can be widened to char16_t as it is.
    const std::string digits = std::to_string(value);
    for (char c : digits) text.push_back(static_cast<char16_t>(c));
}

// Subscribed for the life of one Update: every way out unsubscribes.
class UpdateProcessEventsSubscriber {
public:
    UpdateProcessEventsSubscriber() = default;
    // A copy would unsubscribe the same sink a second time in its destructor.
    UpdateProcessEventsSubscriber(const UpdateProcessEventsSubscriber&) = delete;
    UpdateProcessEventsSubscriber& operator=(const UpdateProcessEventsSubscriber&) = delete;
    ~UpdateProcessEventsSubscriber() {
        // m_sink is set only after a successful Subscribe, so a failed subscription is not undone
        // here. A destructor has no way to report the result, so it is dropped.
        if (m_sink) static_cast<void>(m_subscription->Unsubscribe(m_sink));
    }

    // The sink is kept as a plain pointer and must outlive this object. Update passes itself and
    // keeps the subscriber on its own stack, which satisfies that.
    result_t Subscribe(zel::IServiceLocator* locator, updater::IUpdateProcessEvents* sink) noexcept {
        result_t result = zel::GetInterface(locator, m_subscription.Ref());
        if (ZEL_FAILED(result)) return result;
        result = m_subscription->Subscribe(sink);
        if (ZEL_FAILED(result)) {
            // m_sink is still null at this point, so the destructor has nothing to undo after a
            // refused subscription.
            m_subscription.Reset();
            return result;
        }
        m_sink = sink;
        return zel::sOk;
    }

private:
    zel::ComPtr<updater::IUpdateProcessEventsSubscription> m_subscription;
    updater::IUpdateProcessEvents* m_sink = nullptr;
};

} // namespace

// The component and file an Update looks for, set for its duration and cleared on every way out.
class UpdateTarget {
public:
    UpdateTarget(ConfigUpdater& owner, const wstring_t& componentId, const wstring_t& fileName)
        : m_owner(owner) {
        // The flag and both names change in one locked step, so a callback cannot pair the new
        // target with the flag of an earlier Update.
        std::lock_guard guard(m_owner.m_lock);
        m_owner.m_updated = false;
        m_owner.m_targetComponentId = componentId;
        m_owner.m_targetFileName = fileName;
    }
    ~UpdateTarget() {
        std::lock_guard guard(m_owner.m_lock);
        m_owner.m_updated = false;
        // The empty component id makes OnComponentUpdated ignore events that arrive after the
        // Update has ended.
        m_owner.m_targetComponentId.clear();
        m_owner.m_targetFileName.clear();
    }
    UpdateTarget(const UpdateTarget&) = delete;
    UpdateTarget& operator=(const UpdateTarget&) = delete;

    bool Updated() const {
        std::lock_guard guard(m_owner.m_lock);
        return m_owner.m_updated;
    }

private:
    ConfigUpdater& m_owner;
};

ConfigUpdater::ConfigUpdater(zel::IServiceLocator* locator, zel::ITracer* tracer)
    : zel::TracerProvider(tracer), zel::ServiceLocatorProvider(locator) {
    ZEL_TRACE_ENTRY(tracer, CU_NAME "ConfigUpdater");
}

ConfigUpdater::~ConfigUpdater() { ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "~ConfigUpdater"); }

result_t ConfigUpdater::Update(const wstring_t& componentId, const wstring_t& fileName,
                               const wstring_t& overlapSourceUrl) {
    ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "Update");
    // An empty id could never match, because OnComponentUpdated takes an empty target to mean that
    // no Update is running.
    if (!zel::check::Bool(GetTracer(), !componentId.empty(), __FILE__, __LINE__, "!componentId.empty()",
                          "not specified compId"))
        return zel::eInvalidArgument;
    // GetFilter and CreateTask report failure by throwing, so they are called inside this Boundary
    // body rather than before it.
    return zel::Boundary(GetTracer(), CU_NAME "Update", [&]() -> result_t {
        // Declared before the target and therefore destroyed after it: an event that comes between
        // the two destructors finds an empty target and is ignored.
        UpdateProcessEventsSubscriber updateProcessEventsSubscriber;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(),
                                updateProcessEventsSubscriber.Subscribe(GetServiceLocator(), this),
                                "updateProcessEventsSubscriber.Subscribe(GetServiceLocator(), this)");
        const UpdateTarget target(*this, componentId, fileName);

        const wstring_t filter = GetFilter(componentId);
        const zel::ComPtr<updater::IUpdateTask> task = CreateTask(filter);
        ZEL_TRACE(GetTracer(), kInfo) << "filter: " << filter;

        // A source that cannot be applied ends the Update before Run, so the task does not go on
        // with its usual sources instead.
        if (!overlapSourceUrl.empty())
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), OverlapSourceUrl(overlapSourceUrl, task),
                                    "OverlapSourceUrl(overlapSourceUrl, task)");

        ZEL_TRACE(GetTracer(), kInfo) << "updating...";
        const result_t result = task->Run(0);
        // Has to be read while the target object lives, since its destructor resets the flag.
        const bool updated = target.Updated();
        ZEL_TRACE(GetTracer(), kInfo)
            << "update task finished with result: " << ResultCode{result} << ", updated:" << updated;
        // The flag is tested before the task's result, so a failed Run without a matching file
        // also leaves here and its code is found only in the trace record above.
        if (!updated) {
            ZEL_TRACE(GetTracer(), kError) << "target component is not updated";
            return zel::sFalse;
        }
        return result;
    });
}

wstring_t ConfigUpdater::GetFilter(const wstring_t& componentId) {
    ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "GetFilter");
    const helpers::ProductInfo info = helpers::QueryProductInfo(GetServiceLocator());
    zel::ComPtr<updater::IUpdateTargetProvider> targetProvider;
    ZEL_THROW_IF_FAILED(zel::GetInterface(GetServiceLocator(), targetProvider.Ref()));
    wstring_t target;
    ZEL_THROW_IF_FAILED(targetProvider->GetTarget(&target));

    // The key takes a ';'-separated list of component ids; this filter always names one.
    wstring_t filter(u"ComponentID=");
    filter.append(componentId.view());
    filter.append(u":App=");
    filter.append(info.appName.view());
    filter.push_back(u' ');
    AppendNumber(filter, info.productVersion.major);
    filter.push_back(u'.');
    AppendNumber(filter, info.productVersion.minor);
    filter.push_back(u'.');
    AppendNumber(filter, info.productVersion.build);
    filter.push_back(u'.');
    AppendNumber(filter, info.productVersion.revision);
    filter.append(u":Arch=");
    filter.append(info.arch.view());
    filter.append(u":Lang=");
    filter.append(info.localization.view());
    filter.append(u":Target=");
    filter.append(target.view());
    filter.append(u":SysArch=");
    filter.append(info.sysArch.view());
    filter.append(u":OS=");
    filter.append(info.os.view());
    return filter;
}

zel::ComPtr<updater::IUpdateTask> ConfigUpdater::CreateTask(const wstring_t& filter) {
    ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "CreateTask");
    zel::ComPtr<updater::IUpdateTaskFactory> factory;
    ZEL_THROW_IF_FAILED(zel::GetInterface(GetServiceLocator(), factory.Ref()));
    updater::UpdateTaskParameters parameters;
    parameters.filter = filter;
    zel::ComPtr<updater::IUpdateTask> task;
    ZEL_THROW_IF_FAILED(factory->CreateUpdateTask(parameters, task.Ref()));
    // A factory that reports success without a task would leave nothing to run.
    ZEL_THROW_IF_FALSE(task);
    return task;
}

result_t ConfigUpdater::OverlapSourceUrl(const wstring_t& url,
                                         const zel::ComPtr<updater::IUpdateTask>& task) {
    // A url can carry a user name and a password, so it is traced through the helper and not
    // directly.
    ZEL_TRACE(GetTracer(), kDetail) << CU_NAME "OverlapSourceUrl"
                                    << " url:" << helpers::UrlWithoutUserInfo(url.view());
    zel::ComPtr<updater::ISettingsOverlapper> settingsOverlapper;
    // The interface is asked of the task itself. A task that does not offer it makes the whole
    // Update fail.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), task.QueryInterface(settingsOverlapper.Ref()),
                            "task.QueryInterface(settingsOverlapper.Ref())");
    zel::types::vector_t<updater::UpdateSource> sources;
    updater::UpdateSource& source = sources.emplace_back();
    source.kind = updater::UpdateSource::kUrl;
    source.url = url;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), settingsOverlapper->OverlapSources(sources),
                            "settingsOverlapper->OverlapSources(sources)");
    return zel::sOk;
}

result_t ZEL_CALL ConfigUpdater::OnUpdateStarted() {
    ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "OnUpdateStarted");
    return zel::sOk;
}

result_t ZEL_CALL ConfigUpdater::OnComponentUpdated(const updater::UpdateInfo& updateInfo) {
    ZEL_TRACE(GetTracer(), kDetail) << CU_NAME "OnComponentUpdated"
                                    << " compId:" << updateInfo.component;
    const result_t result = zel::Boundary(GetTracer(), CU_NAME "OnComponentUpdated: ", [&] {
        // The targets are copied so no lock is held while tracing.
        wstring_t componentId;
        wstring_t fileName;
        {
            std::lock_guard guard(m_lock);
            componentId = m_targetComponentId;
            fileName = m_targetFileName;
        }
        // Ids are compared without regard to ASCII case, so "CFG" reported by the updater matches
        // a target "cfg".
        if (componentId.empty() || !EqualNames(componentId, updateInfo.component)) return;

        ZEL_TRACE(GetTracer(), kDetail) << CU_NAME "OnComponentUpdated"
                                        << " files:" << updateInfo.files.size();
        // Collected over all the files: one match is enough, and files listed after it do not take
        // it back. With target b, the list a, b, c gives true if b has a non-zero status.
        bool updated = false;
        for (const updater::FileInfo& file : updateInfo.files) {
            ZEL_TRACE(GetTracer(), kDetail)
                << CU_NAME "OnComponentUpdated"
                << " file:" << file.filename << " status:" << static_cast<std::int32_t>(file.status);
            // Status 0 does not count as an update even when the name matches.
            if (EqualNames(file.filename, fileName) && file.status != 0) {
                ZEL_TRACE(GetTracer(), kInfo) << CU_NAME "OnComponentUpdated"
                                              << "  match file";
                updated = true;
            }
        }
        std::lock_guard guard(m_lock);
        // An Update that ended (or began anew) meanwhile is not this call's to mark.
        if (EqualNames(m_targetComponentId, componentId) && m_targetFileName == fileName) m_updated = updated;
    });
    // A failure while comparing leaves m_updated as it was and is not handed back to the updater.
    static_cast<void>(result);
    return zel::sOk;
}

result_t ZEL_CALL ConfigUpdater::OnUpdateFinished() {
    ZEL_TRACE_ENTRY(GetTracer(), CU_NAME "OnUpdateFinished");
    return zel::sOk;
}

} // namespace vq::service::tfu
