/*
 * Runs an ordered list of activities as one process that can be continued after a restart: forward
 * through Execute, then backward through Rollback when one of them fails for good. RunProcess
 * chooses between beginning and continuing, repeats the walk while a retry is asked for, and
 * completes the process. Position, direction and retry bookkeeping live in a State that is stored
 * and flushed around the activity calls, so the next start resumes from the last stored step. Stop
 * signals the stop event, cancels the current activity and waits for the ready event, which is
 * signalled while no run is under way.
 */
#include "state_machine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app_core/facade/service_manager.h"
#include "app_core/facade/settings_modifier.h"
#include "app_core/product/precondition_checker.h"
#include "app_core/product/product_info.h"
#include "statistics_helpers.h"
#include "vq/services/tfu/result_codes.h"
#include "zel/rtl/check.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/trace.h"
#include "zel/services/environment.h"
#include "zel/system/datetime/datetime.h"
#include "zel/system/error.h"

#define TFU_NAME "vq::service::tfu::StateMachine::"

namespace vq::service::tfu {

namespace {

using zel::result_t;
using zel::trace::kDetail;
using zel::trace::kError;
using zel::trace::kInfo;
using zel::trace::kWarning;
using zel::trace::ResultCode;

// File times and the durations given to CheckNotStopping count units of 100 ns, so one second is
// 10,000,000 of them and one millisecond 10,000.
constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
constexpr std::int64_t kIntervalsPerMs = 10'000;
// The shortest wait before preconditions that were not met are checked again.
constexpr std::int64_t kPreconditionRetrySeconds = 1;

// Serves the traces only. A value without a case of its own is shown as Enabled as well.
const char* StatusName(std::uint32_t value) noexcept {
    switch (value) {
        case status::DisabledPermanently:
            return "DisabledPermanently";
        case status::DisabledTemporarily:
            return "DisabledTemporarily";
        case status::DisabledUntilRestart:
            return "DisabledUntilRestart";
        case status::DisabledUntilRebootOs:
            return "DisabledUntilRebootOs";
        default:
            return "Enabled";
    }
}

const char* ActionName(Action action) noexcept { return action == Action::Rollback ? "Rollback" : "Execute"; }

// Pairs the address of an object with the descriptor of its type, which lets the storage read or
// write it without knowing the type. The object must outlive the storage call. The const is cast
// away so that SetState can pass its const State for writing; the reading callers pass objects
// that are not const.
template <class T>
zel::TypedRecord RecordOf(T& record) noexcept {
    return {const_cast<std::remove_const_t<T>*>(&record),
            zel::SerObjDescriptorImpl<std::remove_const_t<T>>::GetDescriptor()};
}

// The date-time text of a file time; a time the calendar rejects is shown as not valid instead of
// losing the record.
void AppendFileTime(zel::trace::Record& record, std::uint64_t fileTime) noexcept {
    // Skips the conversion when the record takes no text.
    if (!record.IsOpen()) return;
    try {
        record << zel::datetime::DateTimeText(fileTime);
    } catch (...) {
        record << "invalid date time";
    }
}

// Appends a path component: a backslash goes in between unless the path is empty or already ends
// with a separator; an empty component leaves the path as it is.
zel::types::wstring_t JoinPath(const zel::types::wstring_t& path, const zel::types::wstring_t& component) {
    // "C:\Base" and "Kit" give "C:\Base\Kit", and so do "C:\Base\" and "Kit". An empty path with
    // "Kit" gives just "Kit".
    zel::types::wstring_t joined(path.view());
    if (component.empty()) return joined;
    if (!joined.empty() && joined[joined.size() - 1] != u'\\' && joined[joined.size() - 1] != u'/')
        joined.push_back(u'\\');
    joined.append(component.view());
    return joined;
}

// Signals the ready event on every way out of a run, exceptions included.
class ReadyOnExit {
public:
    // Must be created only by the run that has reset the event. In any other hands the destructor
    // would announce the end of a run that is still going on.
    explicit ReadyOnExit(zel::system::Event& ready) noexcept : m_ready(ready) {}
    ~ReadyOnExit() { m_ready.Set(); }
    ReadyOnExit(const ReadyOnExit&) = delete;
    ReadyOnExit& operator=(const ReadyOnExit&) = delete;

private:
    zel::system::Event& m_ready;
};

// Clears the processing activity on every way out of an activity call.
class ProcessingOnExit {
public:
    explicit ProcessingOnExit(ProcessingActivity& holder) noexcept : m_holder(holder) {}
    // A Stop that comes after the activity call has returned then finds nothing to cancel.
    ~ProcessingOnExit() { m_holder.Set(nullptr); }
    ProcessingOnExit(const ProcessingOnExit&) = delete;
    ProcessingOnExit& operator=(const ProcessingOnExit&) = delete;

private:
    ProcessingActivity& m_holder;
};

// Must directly follow the failed call, before another system call replaces the error code. If the
// system reports no error, the conversion gives a success code, and eUnexpected is returned in its
// place so that the callers' failure checks still stop.
result_t LastWin32Error() noexcept {
    const result_t error = zel::ResultFromWin32Error(zel::system::GetLastError());
    return ZEL_FAILED(error) ? error : zel::eUnexpected;
}

} // namespace

zel::trace::Record& operator<<(zel::trace::Record& record, const InterruptedAttemptInfo& info) noexcept {
    return record << "cutOff: " << info.cutOff << " continued: " << info.continued;
}

zel::trace::Record& operator<<(zel::trace::Record& record, const TryAgainRequestInfo& info) noexcept {
    return record << "inWalk: " << info.inWalk;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

zel::result_t CreateStateMachine(zel::IServiceLocator* locator, const void* settings, zel::IObject** object) {
    // The output is written on full success only. The failure exits below leave the caller's
    // pointer as it was.
    if (!object) return zel::eInvalidArgument;
    // Declared first and so released last, after the interfaces below and after a machine that is
    // given up on failure.
    const zel::ComPtr<zel::IServiceLocator> holdLocator(locator);
    zel::ComPtr<zel::ITracer> tracer;
    zel::ComPtr<zel::IPersistentStorage> storage;
    zel::ComPtr<zel::ISerializableDataStorageFactory> factory;
    result_t result = zel::GetInterfaces(locator, tracer, storage, factory);
    if (ZEL_FAILED(result)) return result;
    // Without its settings record the object could not be built.
    if (!settings) return zel::eInvalidArgument;

    zel::ComPtr<zel::ISerializableDataStorage> serDataStorage;
    result = factory->CreateSerializableDataStorage(storage.Get(), serDataStorage.Ref());
    if (ZEL_FAILED(result)) return result;
    // Guards against a factory that reports success but hands back nothing.
    if (!serDataStorage) return zel::eUnexpected;

    StateMachine* const created = zel::detail::WeakRefObject<StateMachine>::TryCreate(
        locator, tracer.Get(), storage.Get(), serDataStorage.Get(), *static_cast<const Settings*>(settings));
    if (!created) return zel::eOutOfMemory;
    // Attach takes over the reference that came with the creation, so every later exit releases
    // the object without further code.
    auto machine = zel::ComPtr<IStateMachine>::Attach(created);
    // LoadState returns sFalse when the settings switch the process off. That is a success code,
    // so the object is still created, and RunProcess refuses to start later.
    result = created->LoadState();
    if (ZEL_FAILED(result)) return result; // releasing destroys the object
    *object = static_cast<zel::IObject*>(machine.Detach());
    return zel::sOk;
}

// Two views of one storage are kept: m_serDataStorage writes the records, while m_storage is
// needed for the Flush that follows each write in StoreStatus and SetState.
StateMachine::StateMachine(zel::IServiceLocator* locator, zel::ITracer* tracer,
                           zel::IPersistentStorage* storage, zel::ISerializableDataStorage* serDataStorage,
                           const Settings& settings)
    : zel::TracerProvider(tracer),
      zel::ServiceLocatorProvider(locator),
      m_storage(storage),
      m_serDataStorage(serDataStorage),
      m_settings(settings),
      m_activities(tracer),
      m_processingActivity(tracer),
      m_stopWaiter(tracer, u"StateMachine") {
    ZEL_TRACE_ENTRY(tracer, TFU_NAME "StateMachine");
}

StateMachine::~StateMachine() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "~StateMachine");
    // Stop comes first because it waits for the run and joins the continuation thread, which uses
    // this object. Only then is the status final and fit to be saved.
    static_cast<void>(Stop());
    static_cast<void>(SaveState());
}

// ---------------------------------------------------------------------------------------------
// Status and stored records

zel::result_t StateMachine::LoadState() {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "LoadState"
                                    << " IsOn=" << m_settings.isOn;
    // With the process off in the settings the stored status is not even read.
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), m_settings.isOn, "m_settings.isOn", " TFU is disable"))
        return zel::sFalse;
    std::uint32_t loaded = status::Enabled;
    // Without a record, as on the very first start, the status begins as Enabled.
    if (m_serDataStorage->HasData(TfuStatusNode) == zel::sOk) {
        StatusHolder holder;
        const zel::TypedRecord data = RecordOf(holder);
        // A record that exists but cannot be read makes the creation of the object fail, since
        // CreateStateMachine passes this error on.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_serDataStorage->GetData(TfuStatusNode, &data),
                                "m_serDataStorage->GetData(TfuStatusNode, data)");
        // Only the wait for a reboot outlives the object; the reboot has not been seen yet.
        loaded =
            holder.status == status::DisabledUntilRebootOs ? status::DisabledUntilRebootOs : status::Enabled;
    }
    // A stored DisabledPermanently comes back as Enabled here. That choice is kept elsewhere, as
    // isOn in the service settings, where SetStatus writes it.
    m_status.exchange(loaded, std::memory_order_acq_rel);
    return zel::sOk;
}

zel::result_t StateMachine::SaveState() {
    const std::uint32_t current = GetStatusImpl();
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SaveState"
                                    << " state=" << StatusName(current);
    return StoreStatus(current);
}

// Takes the value as a parameter and does not read m_status, because SetStatus stores a new status
// before it takes effect in memory.
zel::result_t StateMachine::StoreStatus(std::uint32_t value) {
    StatusHolder holder{value};
    const zel::TypedRecord data = RecordOf(holder);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_serDataStorage->SetData(TfuStatusNode, &data),
                            "m_serDataStorage->SetData(TfuStatusNode, data)");
    // The record has to reach the storage before the caller goes on, or a crash could bring back
    // the previous status.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_storage->Flush(), "m_storage->Flush()");
    return zel::sOk;
}

bool StateMachine::IsAllowToChangeStateTo(std::uint32_t status) const noexcept {
    const std::uint32_t current = GetStatusImpl();
    switch (status) {
        case status::Enabled:
            // Only a new object, which starts from LoadState, ends the wait for a restart. Enabled
            // is accepted from every other status, including the wait for a reboot.
            return current != status::DisabledUntilRestart;
        case status::DisabledPermanently:
            return true;
        case status::DisabledTemporarily:
            // A temporary stop may not replace a stronger one. Asking for it twice is refused too,
            // because the current status is then no longer Enabled.
            return current == status::Enabled;
        case status::DisabledUntilRestart:
        case status::DisabledUntilRebootOs:
            // Waiting for a restart or a reboot would be weaker than the permanent stop, so it
            // does not replace it.
            return current != status::DisabledPermanently;
        default:
            return true;
    }
}

// Changes the one field isOn in the stored service settings through the service manager. The
// modifier receives the whole settings record and leaves the other fields as they are. m_settings
// of this object is not written here.
zel::result_t StateMachine::SetPersistentServiceSettings(bool isOn) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SetPersistentServiceSettings"
                                    << " isOn:" << isOn;
    zel::ComPtr<app_core::facade::IServiceManager> serviceManager;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), zel::GetInterface(GetServiceLocator(), serviceManager.Ref()),
                            "zel::GetInterface(GetServiceLocator(), serviceManager.Ref())");
    std::uint32_t ver = 0;
    const auto modifier = app_core::facade::MakeSettingsModifier([isOn](Settings& settings) -> zel::result_t {
        settings.isOn = isOn;
        return zel::sOk;
    });
    ZEL_RETURN_IF_FAILED_AS(
        GetTracer(),
        serviceManager->UpdateServiceSettings(
            ClsidStateMachine, app_core::facade::service_request_initiator::Product, modifier.Get(), &ver),
        "serviceManager->UpdateServiceSettings( ClsidStateMachine, "
        "app_core::facade::service_request_initiator::Product, "
        "app_core::facade::MakeSettingsModifier([isOn](Settings& settings)->result_t { settings.isOn = isOn; "
        "return zel::sOk; }), ver)");
    return zel::sOk;
}

// sFalse means that nothing is stored and state was not filled in. It is a success code, so
// callers that need a filled state compare with sOk.
zel::result_t StateMachine::GetCurrentState(State& state) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "GetCurrentState");
    if (m_serDataStorage->HasData(TfuDataNode) != zel::sOk) return zel::sFalse;
    const zel::TypedRecord data = RecordOf(state);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_serDataStorage->GetData(TfuDataNode, &data),
                            "m_serDataStorage->GetData(TfuDataNode, data)");
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetCurrentState"
                                    << ": got state: " << state.index;
    return zel::sOk;
}

// A record that cannot be read is treated like a missing one: both give the initial state. Nothing
// is stored here; the first SetState of the walk does that.
zel::result_t StateMachine::GetCurrentStateOrInitial(State& state) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "GetCurrentStateOrInitial");
    if (GetCurrentState(state) == zel::sOk) return zel::sOk;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetInitialState(state), "GetInitialState(state)");
    return zel::sOk;
}

// This is the point from which a restart resumes. Changes to a State exist only in memory until
// they pass through here, so the callers decide by the place of this call what the next start will
// find.
zel::result_t StateMachine::SetState(const State& state) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SetState"
                                    << ": state: " << state.index;
    const zel::TypedRecord data = RecordOf(state);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_serDataStorage->SetData(TfuDataNode, &data),
                            "m_serDataStorage->SetData(TfuDataNode, data)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_storage->Flush(), "m_storage->Flush()");
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SetState"
                                    << ": done";
    return zel::sOk;
}

zel::result_t StateMachine::SetToRollingBack(bool rollingBack) {
    State currentState;
    // A missing record becomes a failure here, although GetCurrentState reports it as a success
    // code. Otherwise the rollback would begin without the flag that lets a restart continue it.
    if (GetCurrentState(currentState) != zel::sOk) return zel::eUnspecified;
    currentState.rollingBack = rollingBack;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(currentState), "SetState(currentState)");
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::GetStatus(std::uint32_t* status) {
    if (!status) return zel::eInvalidArgument;
    *status = GetStatusImpl();
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetStatus"
                                    << " state:" << StatusName(*status);
    return zel::sOk;
}

// The order is check, settings, stored record, memory. A failure in an earlier step returns before
// m_status changes, so the running object keeps its old status.
zel::result_t ZEL_CALL StateMachine::SetStatus(std::uint32_t status) {
    return zel::Boundary(GetTracer(), TFU_NAME "SetStatus: ", [&]() -> result_t {
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SetStatus"
                                        << " new state:" << StatusName(status);
        const std::uint32_t current = GetStatusImpl();
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), IsAllowToChangeStateTo(status), "IsAllowToChangeStateTo(status)",
                               " not ready"))
            return zel::eNotReady;
        // The setting isOn follows the direct switch between these two statuses. The waits and the
        // temporary stop leave the stored settings alone.
        if ((current == status::Enabled && status == status::DisabledPermanently) ||
            (current == status::DisabledPermanently && status == status::Enabled)) {
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetPersistentServiceSettings(status == status::Enabled),
                                    "SetPersistentServiceSettings(status == Enabled)");
        }
        // The wait for a reboot is the one status that outlives the object: it is stored as soon as
        // it begins or ends, so that a crash in between neither forgets nor keeps it.
        if (status != current &&
            (status == status::DisabledUntilRebootOs || current == status::DisabledUntilRebootOs))
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), StoreStatus(status), "StoreStatus(status)");
        // The exchange returns the value that was really replaced, and the trace shows that one
        // rather than the value read at the beginning.
        const std::uint32_t previous = m_status.exchange(status, std::memory_order_acq_rel);
        ZEL_TRACE(GetTracer(), kDetail)
            << TFU_NAME "SetStatus"
            << " state changed from: " << previous << " to: " << StatusName(status);
        return zel::sOk;
    });
}

// ---------------------------------------------------------------------------------------------
// Running, stopping, continuing

zel::result_t ZEL_CALL StateMachine::AddActivity(ActivityIndex index, IActivity* activity) {
    return zel::Boundary(GetTracer(), TFU_NAME "AddActivity: ", [&] {
        ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "AddActivity");
        return m_activities.AddActivity(index, activity);
    });
}

// sOk means that a run is under way, sFalse that none is. Both are success codes, so callers must
// compare with sOk.
zel::result_t ZEL_CALL StateMachine::IsProcessing() {
    return zel::Boundary(GetTracer(), TFU_NAME "IsProcessing: ", [&]() -> result_t {
        ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "IsProcessing");
        std::uint32_t wait = zel::system::kWaitFailed;
        {
            const std::lock_guard guard(m_eventsLock);
            // The event is created by the first Prepare or PrepareContinuation, so before that no
            // run can have begun.
            if (!m_readyEvent.IsValid()) {
                ZEL_TRACE(GetTracer(), kDetail) << "not started yet";
                return zel::sFalse;
            }
            // A zero timeout only polls, so the lock is held for a moment and a Stop or a Prepare
            // is not kept waiting.
            wait = m_readyEvent.Wait(0);
        }
        result_t result = zel::sFalse;
        if (wait == zel::system::kWaitObject0) return zel::sFalse;
        // Not signalled means that Prepare has reset the event and ReadyOnExit has not yet set it.
        if (wait == zel::system::kWaitTimeout) return zel::sOk;
        if (wait == zel::system::kWaitAbandoned0)
            result = zel::eWaitAbandoned;
        else if (wait == zel::system::kWaitFailed)
            result = zel::ResultFromWin32Error(zel::system::GetLastError());
        else
            result = zel::eUnexpected;
        // A failed wait for which the system gives no error converts to a success code. Passing
        // that on would read as "a run is under way".
        if (ZEL_SUCCEEDED(result)) return zel::sFalse;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "result");
        return result;
    });
}

zel::result_t StateMachine::Prepare() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "Prepare");
    {
        // One locked step: two callers can never both find the ready event signalled and reset it.
        const std::lock_guard guard(m_eventsLock);
        // A signalled stop event refuses the run. Nothing in this class resets the event, so once
        // Stop has signalled it, further starts end here with eNotReady.
        if (m_stopEvent.IsValid()) {
            if (!ZEL_CHECK_BOOL_AS(GetTracer(), m_stopEvent.Wait(0) == zel::system::kWaitTimeout,
                                   "m_stopEvent.Wait(0) == zel::sFalse", nullptr))
                return zel::eNotReady;
        } else if (!m_stopEvent.Create(true, false)) {
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), LastWin32Error(), "m_stopEvent.Create(false)");
        }
        // An event that is not signalled belongs to a run still in progress, and the second caller
        // is turned away with eNotReady.
        if (m_readyEvent.IsValid()) {
            if (!ZEL_CHECK_BOOL_AS(GetTracer(), m_readyEvent.Wait(0) == zel::system::kWaitObject0,
                                   "m_readyEvent.Wait(0) == zel::sOk", nullptr))
                return zel::eNotReady;
            // From here until ReadyOnExit signals it again, IsProcessing answers sOk and Stop
            // blocks.
            if (!m_readyEvent.Reset())
                ZEL_RETURN_IF_FAILED_AS(GetTracer(), LastWin32Error(), "m_readyEvent.Reset()");
        } else if (!m_readyEvent.Create(true, false)) {
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), LastWin32Error(), "m_readyEvent.Create(false)");
        }
    }
    zel::ComPtr<app_core::product::IPreconditionChecker> checker;
    static_cast<void>(zel::GetInterface(GetServiceLocator(), checker.Ref()));
    return zel::sOk;
}

// The events exist before a continuation thread starts, so a Stop that comes before the thread's
// own Prepare still finds a stop event to signal and a thread to wait for.
zel::result_t StateMachine::PrepareContinuation() {
    // Creates only what is missing. An event that a run is already using keeps its state, and the
    // real decision about starting is left to Prepare on the new thread.
    const std::lock_guard guard(m_eventsLock);
    if (!m_stopEvent.IsValid() && !m_stopEvent.Create(true, false))
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), LastWin32Error(), "m_stopEvent.Create(false)");
    // Signalled: no run is under way yet.
    if (!m_readyEvent.IsValid() && !m_readyEvent.Create(true, true))
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), LastWin32Error(), "m_readyEvent.Create(true)");
    return zel::sOk;
}

// Runs the whole process on the calling thread and returns when it has ended, been interrupted or
// failed. ContinueIfNeeded calls it from a thread of its own.
zel::result_t ZEL_CALL StateMachine::Start() {
    return zel::Boundary(GetTracer(), TFU_NAME "Start: ", [&] { return RunProcess(); });
}

zel::result_t StateMachine::RunProcess() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "Start");
    // Both refusals come before Prepare, so a start that is not allowed does not touch the events.
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), GetStatusImpl() == status::Enabled,
                           "GetStatusImpl() == status::Enabled", " disabled"))
        return zel::eNotReady;
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), m_settings.isOn, "m_settings.isOn", " disabled in settings"))
        return zel::eNotReady;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), Prepare(), "Prepare()");
    // Created only after Prepare has succeeded. If Prepare failed because another run is active,
    // signalling here would release a Stop that waits for that other run.
    const ReadyOnExit ready(m_readyEvent);

    // Three outcomes: a failure ends the start, sFalse begins a new process, and sOk continues the
    // stored one.
    const result_t resultNotCompleted = IsProcessNotCompleted();
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), resultNotCompleted, "resultNotCompleted");
    if (resultNotCompleted == zel::sFalse) {
        ZEL_TRACE(GetTracer(), kInfo) << "Begin process";
        // Overwrites whatever an earlier process left in the record. The result can be dropped
        // because StartImplBody falls back to the initial state when none can be read.
        static_cast<void>(SetToInitialState());
        TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnStart);
    } else {
        ZEL_TRACE(GetTracer(), kInfo) << "Continue process that was not completed yet";
        // Comes before the cleanup below: when a stop ends the wait in here, the stored request is
        // still intact for the next start.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), ProcessRetryAtStart(), "ProcessRetryAtStart()");
        // The restart the process was waiting for has happened.
        static_cast<void>(CleanupNodeInfo<RestartInfo>());
    }

    // Each turn is one complete walk, with its rollback if it needed one. Another turn follows
    // only when an activity has asked for the process to be tried again.
    for (;;) {
        const result_t result = StartImpl();
        // An interrupted walk is not completed: the stored state stays as it is, no statistics are
        // sent and OnComplete is not notified. The next start continues from that state.
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), !IsInterruptedCode(result), "!IsInterruptedCode(result)",
                               nullptr))
            return result;
        bool needRetry = false;
        Duration retryPeriod = 0;
        // Also the way out for a retry after a restart, which comes back as eWaitForRestart, a
        // failure that ends the run before it is completed.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), ProcessRetryActions(needRetry, retryPeriod),
                                "ProcessRetryActions(needRetry, retryPeriod)");
        if (needRetry) {
            ZEL_TRACE(GetTracer(), kInfo) << "Need retry process";
            // A Stop during the wait for the retry ends the run here with eCancelled.
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), CheckNotStopping(retryPeriod),
                                    "CheckNotStopping(retryPeriod)");
            continue;
        }
        // CompleteProcess returns the final outcome, so a failed process and a required manual
        // upgrade leave the method on this line. What follows is reached on success only.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), CompleteProcess(result), "CompleteProcess(result)");
        ZEL_TRACE(GetTracer(), kInfo) << "Finished with result: " << ResultCode{result};
        return result;
    }
}

zel::result_t StateMachine::IsProcessNotCompleted() {
    State state;
    // No record, or one that cannot be read, means that there is nothing to continue.
    if (GetCurrentState(state) != zel::sOk) return zel::sFalse;
    // A rollback cut off at the first activity is not finished either.
    if (state.rollingBack) return zel::sOk;
    ActivityIndex indexFirst = InvalidActivityIndex;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_activities.GetFirstIndex(indexFirst),
                            "m_activities.GetFirstIndex(indexFirst)");
    // Any position after the first activity proves that work was done. With keys 10 and 20, a
    // stored 20 is continued, while a stored 10 needs the further checks below because the initial
    // state looks the same.
    if (state.index != indexFirst) return zel::sOk;
    TryAgainInfo tryAgainInfo;
    static_cast<void>(GetNodeInfo(state.configuration, tryAgainInfo));
    // A stored request to try again keeps the process open even at the first activity, where index
    // alone would say that nothing has begun.
    if (tryAgainInfo.tryAgain) return zel::sOk;
    // An attempt of the first activity on record: the process stopped inside it, and beginning
    // anew would forget the attempts it has used.
    return GetRetryProcessingInfo(state) ? zel::sOk : zel::sFalse;
}

zel::result_t StateMachine::StartImpl() {
    return zel::Boundary(GetTracer(), TFU_NAME "StartImpl: ", [&] { return StartImplBody(); });
}

// Runs one walk, forward or rolling back according to the stored flag. Success means that the last
// activity was executed; eUnspecified means that the rollback phase ended without an interruption.
zel::result_t StateMachine::StartImplBody() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "StartImpl");
    State currentState;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetCurrentStateOrInitial(currentState),
                            "GetCurrentStateOrInitial(currentState)");
    if (!currentState.rollingBack) {
        const result_t result = Process();
        // Interruptions, and the code by which an activity ends the process, skip the rollback.
        // Only the remaining failures go on to it.
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), !IsInterruptedOrFinishedCode(result),
                               "!IsInterruptedOrFinishedCode(result)", nullptr))
            return result;
        if (ZEL_SUCCEEDED(result)) return zel::sOk;
        // The flag is stored before the first Rollback call. A restart during that call would
        // otherwise execute the activity forward again.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetToRollingBack(true), "SetToRollingBack(true)");
    } else {
        ZEL_TRACE(GetTracer(), kDetail) << "continue rolling back process";
    }
    // The local copy still holds the flag as it was read at the beginning: false if this walk has
    // just failed, true if the rollback was begun by an earlier run. SetToRollingBack changes the
    // stored record only.
    const result_t resultRollback = RollbackProcess(currentState.rollingBack);
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), !IsInterruptedCode(resultRollback),
                           "!IsInterruptedCode(resultRollback)", nullptr))
        return resultRollback;
    // The flag stays stored until the process completes (or runs again, ProcessRetryActions): a
    // restart before the completion finishes the rollback instead of executing the process again.
    // Whatever the rollback's own outcome, a run that needed one has failed.
    return zel::eUnspecified;
}

// Returns once the run and a continuation thread have ended. It must not be called from an
// activity or a notification on the run's own thread, because the run would then wait for itself.
zel::result_t ZEL_CALL StateMachine::Stop() {
    return zel::Boundary(GetTracer(), TFU_NAME "Stop: ", [&]() -> result_t {
        ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "Stop");
        {
            // Released before the waiting begins, since Prepare and IsProcessing need the same
            // lock.
            const std::lock_guard guard(m_eventsLock);
            if (!m_stopEvent.IsValid()) {
                ZEL_TRACE(GetTracer(), kDetail) << "StateMachine is not running";
                return zel::sFalse;
            }
            // Signalled before the activity is looked up. An activity registered just after the
            // lookup sees the event in ProcessOneAttemptForActivity and is not called, so one of
            // the two sides notices the stop in either order.
            static_cast<void>(m_stopEvent.Set());
        }
        if (const zel::ComPtr<IActivity> activity = m_processingActivity.Get())
            static_cast<void>(activity->Cancel());
        ZEL_TRACE(GetTracer(), kDetail) << "wait for stopping...";
        // Waits without a limit, so the length of Stop depends on how soon the activity answers
        // Cancel.
        static_cast<void>(m_readyEvent.Wait(zel::system::kInfinite));
        // The thread is taken out of the member under the lock and joined without it.
        zel::system::Thread thread;
        {
            const std::lock_guard guard(m_threadLock);
            thread = std::move(m_continuationThread);
        }
        // Needed in addition to the ready event: a continuation thread that has not reached
        // Prepare yet leaves that event signalled. Its Prepare then finds the stop event set and
        // returns eNotReady, so the join ends soon.
        if (thread.Joinable()) {
            ZEL_TRACE(GetTracer(), kDetail) << "waiting thread...";
            static_cast<void>(thread.Join());
        }
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "Stop"
                                        << " done";
        return zel::sOk;
    });
}

zel::result_t ZEL_CALL StateMachine::ContinueIfNeeded() {
    return zel::Boundary(GetTracer(), TFU_NAME "ContinueIfNeeded: ", [&]() -> result_t {
        ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "ContinueIfNeeded");
        // sFalse goes back to the caller when there is nothing to continue. sOk says only that a
        // process was found, not how it ended.
        const result_t result = IsProcessNotCompleted();
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "result");
        if (result == zel::sFalse) return zel::sFalse;
        ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "ContinueIfNeeded"
                                      << " the process is not completed yet, continue it";
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), PrepareContinuation(), "PrepareContinuation()");

        // Held until the new thread is stored in the member, so Stop cannot look at it between the
        // two and miss a thread that has just started.
        const std::lock_guard guard(m_threadLock);
        {
            // The previous continuation ends first; its run meets a stop request through Stop.
            zel::system::Thread previous = std::move(m_continuationThread);
            if (previous.Joinable()) static_cast<void>(previous.Join());
        }
        // The thread body uses this object without a reference of its own. That works because the
        // destructor calls Stop, which joins the thread before the members go away.
        zel::system::Thread thread;
        // A thread that cannot start leaves the continuation empty; it is not reported.
        if (thread.Start([this] {
                const result_t started = Start();
                ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "ContinueIfNeeded"
                                              << " result:" << ResultCode{started};
            }))
            m_continuationThread = std::move(thread);
        return zel::sOk;
    });
}

// ---------------------------------------------------------------------------------------------
// The activity walk

zel::result_t StateMachine::Process() {
    // Executes the activity at the stored index, stores the next index and repeats. With keys 10,
    // 20 and 30 and a stored 20, it runs 20 and 30. A restart between a finished call and the
    // storing of the next index runs that activity again, so an activity must tolerate a repeated
    // Execute.
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "Process");
    // An empty list would give no first index, and a process without activities must not be
    // reported as done.
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), !m_activities.IsEmpty(), "!m_activities.IsEmpty()", nullptr))
        return zel::eUnexpected;
    State state;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetCurrentStateOrInitial(state), "GetCurrentStateOrInitial(state)");
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "Process"
                                    << " current state: " << state;
    result_t result = ProcessActivity(Action::Execute, state);
    while (!IsInterruptedOrFinishedCode(result)) {
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "result");
        // At the last activity the state is not moved. Its stored configuration stays readable for
        // GetTryAgainInfo and GetCompletionInfo after the walk.
        if (UpdateStateForAction(Action::Execute, state) == zel::eNotFound) {
            ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "Process"
                                            << ": finished";
            return zel::sOk;
        }
        result = ProcessActivity(Action::Execute, state);
    }
    ZEL_CHECK_BOOL_AS(GetTracer(), !IsInterruptedOrFinishedCode(result),
                      "!IsInterruptedOrFinishedCode(result)", nullptr);
    return result;
}

// Takes one activity through as many attempts as it needs. An attempt is counted and stored as in
// progress, then the preconditions are checked, the activity is called, and the result decides
// between success, another attempt and giving up. Failures are returned to the walk, which tells
// interruptions from real failures.
zel::result_t StateMachine::ProcessActivity(Action action, State& state) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "ProcessActivity"
                                    << " index: " << state.index << " action: " << ActionName(action);
    // A duration of 0 only polls the stop event, so a stop between two activities takes effect
    // before the next one is touched.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CheckNotStopping(0), "CheckNotStopping()");
    zel::ComPtr<IActivity> activity;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_activities.GetActivity(state.index, activity),
                            "m_activities.GetActivity(state.index, activity)");
    if (action == Action::Rollback) {
        // One activity that cannot be rolled back ends the whole rollback, and the activities
        // before it are not rolled back either.
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), activity->CanRollback(), "activity->CanRollback()",
                               "activity is not allow rollback, whole process is going to failure"))
            return zel::eUnspecified;
    }
    // Has to come before WaitForAttempt and IncreaseAttempts. Both take processingNow as a call to
    // be continued at once, and this step clears it when the call was cut off more than once.
    const result_t settled = SettleInterruptedAttempt(action, state);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), settled, "SettleInterruptedAttempt(action, state)");
    if (settled == zel::sFalse) return eAttemptsExceeded;
    // Waits out what is left of the retry period if an earlier run stopped between two attempts.
    // Rollback calls start without waiting.
    if (action == Action::Execute)
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), WaitForAttempt(state), "WaitForAttempt(state)");

    for (;;) {
        bool exceedAttempts = false;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), IncreaseAttempts(state, exceedAttempts),
                                "IncreaseAttempts(state, exceedAttempts)");
        if (exceedAttempts) {
            // The used-up attempts stay on record: a restart before the rollback is stored finds
            // them used up again instead of counting anew (the rollback resets its own bookkeeping).
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");
            return eAttemptsExceeded;
        }
        // The stored state now says that an attempt is being processed.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");

        // Checked after the attempt has been stored. If the preconditions are not met, the count
        // is taken back below.
        const result_t preconditions = CheckPreconditions(state);
        if (ZEL_SUCCEEDED(preconditions)) {
            const result_t result = ProcessOneAttemptForActivity(action, state, activity);
            const result_t parsed = ParseActivityResult(result, action, state);
            // Returns for an interruption, for used-up attempts and for a failed rollback. A
            // success code goes on to the next line, where the activity's own result shows which
            // kind of success it is.
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), parsed, "ParseActivityResult(result, action, state)");
            if (ZEL_FAILED(result)) continue; // parsed as "try again", the wait is over
            return result;
        }

        // Preconditions not met (or not checkable): the attempt does not count.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), DecreaseAttempts(state, false),
                                "DecreaseAttempts(state, ResetLastAttempt)");
        // The next start begins this activity with fresh bookkeeping. The reset also puts back the
        // configured retry period, which CheckPreconditions may have replaced.
        if (IsInterruptedCode(preconditions)) {
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), ResetRetryData(state), "ResetRetryData(state)");
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");
            return preconditions;
        }
        // Stored before the wait, so a restart during it finds the attempt taken back and no call
        // in flight.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");
        // A checker may keep answering "retry after" less than a second (0 whole seconds), and a
        // period of 0 would turn the walk again at once, flushing the store twice a turn.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), WaitForAttempt(state, kPreconditionRetrySeconds),
                                "WaitForAttempt(state)");
    }
}

zel::result_t StateMachine::ProcessOneAttemptForActivity(Action action, State& state,
                                                         const zel::ComPtr<IActivity>& activity) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "ProcessOneAttemptForActivity");
    // Read before the call, so the notifications before and after it carry the same id whatever
    // the activity does.
    const std::uint32_t id = activity->GetId();
    // Must precede the look at the stop event below. Stop signals the event first and then reads
    // this holder, so with this order a stop either cancels the activity or is seen here.
    m_processingActivity.Set(activity);
    const ProcessingOnExit clear(m_processingActivity);
    result_t result = zel::sOk;
    if (m_stopEvent.Wait(0) == zel::system::kWaitObject0) {
        // A stop that came after the last stop check found no activity to cancel: the activity is
        // not called at all, as if it had honoured the Cancel at once.
        result = zel::eCancelled;
    } else if (action == Action::Execute) {
        // An exception from the activity becomes a failure code and is judged like any other
        // failed attempt. The notification after the block is sent in both cases. An attempt
        // refused because of a stop sends neither notification.
        try {
            OnActivityExecuting(id);
            result = activity->Execute(state.configuration);
        } catch (...) {
            result = zel::ResultFromCurrentException(
                GetTracer(), " vq::service::tfu::StateMachine::ProcessOneAttemptForActivity");
        }
        OnActivityExecuted(id, result);
    } else {
        try {
            OnActivityRollingBack(id);
            result = activity->Rollback(state.configuration);
        } catch (...) {
            result = zel::ResultFromCurrentException(
                GetTracer(), " vq::service::tfu::StateMachine::ProcessOneAttemptForActivity");
        }
        OnActivityRolledBack(id, result);
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "result");
    return zel::sOk; // every non-negative result counts as success
}

zel::result_t StateMachine::FinishProcessingActivityAttempt(State& state) {
    // The call returned: whatever cut off the calls before it is over.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), ClearInterruptedAttempt(state, false),
                            "ClearInterruptedAttempt(state, false)");
    // Only the mark of a call in flight is removed. The number of attempts and the time of the
    // last one stay for the limit and the wait that may follow.
    std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state);
    if (!info) return zel::sOk;
    info->processingNow = false;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, *info),
                            "SetNodeInfo(state.configuration, info)");
    return zel::sOk;
}

// Updates the bookkeeping according to the activity's result, stores it and decides what happens
// next. sOk has two meanings, done or try again after the wait, and ProcessActivity tells them
// apart by the original result.
zel::result_t StateMachine::ParseActivityResult(zel::result_t result, Action action, State& state) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "ParseActivityResult"
                                    << " index: " << state.index << " result: " << ResultCode{result};
    // Comes first, so that no state stored from here on claims that the activity is still being
    // called.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), FinishProcessingActivityAttempt(state),
                            "FinishProcessingActivityAttempt(state)");
    // Comes before the SetState calls below, so the mark is stored together with the activity's
    // own changes to the configuration.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), NoteTryAgainRequest(state), "NoteTryAgainRequest(state)");

    if (ZEL_SUCCEEDED(result)) {
        ZEL_TRACE(GetTracer(), kInfo) << "index: " << state.index << " done";
        // The count starts from zero again and the configured period returns, whether the activity
        // is left for good or is executed once more after a restart.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), ResetRetryData(state), "ResetRetryData(state)");
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");
        return zel::sOk;
    }

    // A stop or a wait for a restart is not the activity's failure. The attempt is not counted,
    // and its time is forgotten, so the next start calls the activity without waiting for the
    // retry period.
    if (result == zel::eCancelled || result == eWaitForRestart) {
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), DecreaseAttempts(state, true),
                                "DecreaseAttempts(state, resetLastAttempt)");
    } else if (result == eTryLater || result == eRestartRequired || result == eProcessFinished ||
               result == eWaitForRebootOs) {
        // Not counted either, but the time of the attempt is kept, so a later WaitForAttempt still
        // observes the period. With 2 attempts on record, 1 remains.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), DecreaseAttempts(state, false),
                                "DecreaseAttempts(state, resetLastAttempt)");
    }
    // Stored before the status changes below, so the corrected count is kept even if a status
    // cannot be set.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");

    if (result == eWaitForRestart) {
        ZEL_TRACE(GetTracer(), kInfo) << "waiting for restart";
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetStatus(status::DisabledUntilRestart),
                                "SetStatus(status::DisabledUntilRestart)");
    }
    if (result == eWaitForRebootOs) {
        ZEL_TRACE(GetTracer(), kInfo) << "waiting for reboot os";
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetStatus(status::DisabledUntilRebootOs),
                                "SetStatus(status::DisabledUntilRebootOs)");
    }
    // These codes go up unchanged, without a limit check or a wait.
    if (IsInterruptedOrFinishedCode(result)) {
        ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "ParseActivityResult"
                                      << " result: " << ResultCode{result};
        return result;
    }
    if (action == Action::Rollback) return result; // rollbacks are not retried

    // Checks the limit before waiting, so the last failure is reported at once. With a maximum of
    // 3, the third failed attempt leaves attempts at 3 and ends here. If the retry settings cannot
    // be read, the limit is left to IncreaseAttempts.
    if (const std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state)) {
        RetryInfo retryInfo;
        if (ZEL_CHECK_BOOL_AS(GetTracer(), ZEL_SUCCEEDED(GetNodeInfo(state.configuration, retryInfo)),
                              "ZEL_SUCCEEDED(GetNodeInfo(state.configuration, retryInfo))", nullptr) &&
            info->attempts >= retryInfo.maxAttempts) {
            ZEL_TRACE(GetTracer(), kError) << "Exceed the maximum number of attempts";
            return eAttemptsExceeded;
        }
    }
    // A stop during the wait comes back as eCancelled and ends the activity's loop.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), WaitForAttempt(state), "WaitForAttempt(state)");
    return zel::sOk; // try again
}

// Moves one step forward or backward and stores it. The caller's state is replaced only after the
// new one has been stored, so memory does not run ahead of the record.
zel::result_t StateMachine::UpdateStateForAction(Action action, State& state) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "UpdateStateForAction"
                                    << " index: " << state.index << " action: " << ActionName(action);
    ActivityIndex next = InvalidActivityIndex;
    const result_t result = action == Action::Execute ? m_activities.GetNextIndex(state.index, next)
                                                      : m_activities.GetPreviousIndex(state.index, next);
    // The normal end of a walk: nothing is stored, and the state still names the activity that was
    // handled last.
    if (result == zel::eNotFound) {
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "UpdateStateForAction"
                                        << ": There are no further activities";
        return zel::eNotFound;
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "result");
    State furtherState;
    furtherState.index = next;
    // The configuration travels with the walk. What one activity writes into it is what the
    // following ones read.
    furtherState.configuration = state.configuration;
    // Every stored step of a rollback walk keeps the flag, so a restart in the middle of the walk
    // continues the rollback instead of executing forward.
    furtherState.rollingBack = action == Action::Rollback;
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "UpdateStateForAction"
                                  << ": try to set state for " << ActionName(action) << " from "
                                  << state.index << " to " << next;
    // The next activity must not inherit the attempts of this one, nor a period set by a
    // precondition check.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), ResetRetryData(furtherState), "ResetRetryData(furtherState)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(furtherState), "SetState(furtherState)");
    state = std::move(furtherState);
    return zel::sOk;
}

// Counts a new attempt or takes up one that was cut off, and marks it as in progress. Only the
// given state changes; the caller has to store it. exceedAttempts is set but never cleared, so it
// must come in as false.
zel::result_t StateMachine::IncreaseAttempts(State& state, bool& exceedAttempts) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "IncreaseAttempts"
                                    << " index: " << state.index;
    const std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state);
    RetryInfo retryInfo;
    static_cast<void>(GetNodeInfo(state.configuration, retryInfo));
    // Kept in the unit of DateTime. WaitForAttempt converts it to a file time before it compares.
    const std::uint64_t now = zel::datetime::DateTime::Now().Value();

    RetryProcessingInfo retryProcessingInfo;
    if (info) {
        retryProcessingInfo = *info;
        retryProcessingInfo.lastAttempt = now;
        // With a maximum of 3, a record of 2 attempts becomes 3 and goes on. A record of 3 becomes
        // 4 and is refused.
        if (!retryProcessingInfo.processingNow) {
            ++retryProcessingInfo.attempts;
            if (retryProcessingInfo.attempts > retryInfo.maxAttempts) {
                ZEL_TRACE(GetTracer(), kError) << "Exceeds maximum attempts";
                // The raised number exists only in the local copy, so the state still holds the
                // maximum and a later start is refused in the same way.
                exceedAttempts = true;
                return zel::sFalse;
            }
            retryProcessingInfo.processingNow = true;
        } else {
            // The previous attempt never finished: it is continued, not counted again.
            ZEL_TRACE(GetTracer(), kDetail)
                << "Continue interrupted attempt " << retryProcessingInfo.attempts;
        }
    } else {
        // The first attempt is never refused, whatever the maximum says.
        retryProcessingInfo = {1, now, true};
    }
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "IncreaseAttempts"
                                    << ": attempt " << retryProcessingInfo.attempts << " of "
                                    << retryInfo.maxAttempts;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, retryProcessingInfo),
                            "SetNodeInfo(state.configuration, retryProcessingInfo.get())");
    return zel::sOk;
}

// Takes back an attempt that should not count. In either mode the call is no longer marked as in
// flight, so the next start does not mistake it for one that was cut off.
zel::result_t StateMachine::DecreaseAttempts(State& state, bool resetLastAttempt) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "DecreaseAttempts"
                                    << " index: " << state.index;
    std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state);
    // No attempt on record, so there is nothing to take back.
    if (!info) return zel::sOk;
    info->processingNow = false;
    // No continuation of a cut-off call runs any more; a later cut-off still counts.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), ClearInterruptedAttempt(state, true),
                            "ClearInterruptedAttempt(state, true)");
    if (resetLastAttempt) {
        // The bookkeeping now counts as absent: the next attempt is the first and waits for nothing.
        info->lastAttempt = 0;
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "DecreaseAttempts"
                                        << ": reset last attempt";
    }
    // Keeps the counter from going below zero.
    if (info->attempts > 0) {
        --info->attempts;
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "DecreaseAttempts"
                                        << ": attempts decreased to " << info->attempts;
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, *info),
                            "SetNodeInfo(state.configuration, info)");
    return zel::sOk;
}

std::optional<RetryProcessingInfo> StateMachine::GetRetryProcessingInfo(const State& state) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "GetRetryProcessingInfo");
    RetryProcessingInfo info;
    // A node whose lastAttempt is 0 counts as absent. Bookkeeping is reset by overwriting the
    // node, not by removing it, so its presence alone says nothing.
    if (GetNodeInfo(state.configuration, info) == zel::sOk && info.lastAttempt != 0) {
        ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetRetryProcessingInfo"
                                        << " got " << info;
        return info;
    }
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetRetryProcessingInfo"
                                    << " empty";
    return std::nullopt;
}

zel::result_t StateMachine::ResetRetryData(State& state) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "ResetRetryData");
    JsonSerializerPtr jsonSerializer;
    // Fails before the first node is changed if there is no serializer, so the bookkeeping is not
    // left half reset.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetJsonSerializer(jsonSerializer),
                            "GetJsonSerializer(jsonSerializer)");
    // Also undoes CheckPreconditions, which may have put the checker's delay in place of the
    // configured period.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, m_settings.retryInfo),
                            "SetNodeInfo(state.configuration, retryInfo)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, RetryProcessingInfo{}),
                            "SetNodeInfo(state.configuration, retryProcessingInfo)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), ClearInterruptedAttempt(state, false),
                            "ClearInterruptedAttempt(state, false)");
    return zel::sOk;
}

// A call found in flight at the start of a step was cut off by the end of the process. The first one
// is continued without counting it again; one cut off after that counts as a used attempt, so that an
// activity that ends the process on every call (a crashing installer, a driver that reboots the
// machine) uses up its attempts like one that fails. sFalse: the attempts are used up; a rollback
// call gets one attempt only.
zel::result_t StateMachine::SettleInterruptedAttempt(Action action, State& state) {
    // Traced with a maximum of 3. Attempt 1 is cut off: the next start marks it as continued and
    // the count stays 1. Cut off again: the continuation is counted, giving 2, and
    // IncreaseAttempts begins attempt 3. Cut off once more: that call was no continuation, so the
    // count stays 3, the limit is reached and sFalse is returned.
    std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state);
    if (!info || !info->processingNow) return zel::sOk;
    InterruptedAttemptInfo interrupted;
    static_cast<void>(GetNodeInfo(state.configuration, interrupted));
    if (!interrupted.cutOff) {
        // Changed in memory only. ProcessActivity stores it together with the attempt just before
        // the activity is called.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(),
                                SetNodeInfo(state.configuration, InterruptedAttemptInfo{true, true}),
                                "SetNodeInfo(state.configuration, interruptedAttemptInfo)");
        return zel::sOk;
    }
    // The continuation itself was not counted when it began.
    if (interrupted.continued) ++info->attempts;
    // The cut-off call is settled as used. What follows is a new attempt, which waits for its
    // period and is counted by IncreaseAttempts.
    info->processingNow = false;
    ZEL_TRACE(GetTracer(), kWarning) << TFU_NAME "SettleInterruptedAttempt"
                                     << " index: " << state.index << " action: " << ActionName(action)
                                     << ": the call was cut off again, attempt " << info->attempts
                                     << " is used";
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, *info),
                            "SetNodeInfo(state.configuration, info)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(),
                            SetNodeInfo(state.configuration, InterruptedAttemptInfo{true, false}),
                            "SetNodeInfo(state.configuration, interruptedAttemptInfo)");
    if (action == Action::Rollback) {
        // Nothing stored: should the process end before the walk is given up, the next start finds
        // the same cut-off continuation and gives it up again.
        ZEL_TRACE(GetTracer(), kError) << "Exceed the maximum number of attempts";
        return zel::sFalse;
    }
    RetryInfo retryInfo;
    static_cast<void>(GetNodeInfo(state.configuration, retryInfo));
    // The limit is reached at equality, because info->attempts already includes the call that was
    // cut off.
    if (info->attempts < retryInfo.maxAttempts) return zel::sOk;
    ZEL_TRACE(GetTracer(), kError) << "Exceed the maximum number of attempts";
    // Stored before the rollback begins, which starts from the stored state.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(state), "SetState(state)");
    return zel::sFalse;
}

// Written only when there is something to clear: a process never cut off keeps the node out.
zel::result_t StateMachine::ClearInterruptedAttempt(State& state, bool keepCutOff) {
    InterruptedAttemptInfo interrupted;
    if (GetNodeInfo(state.configuration, interrupted) != zel::sOk) return zel::sOk;
    // With keepCutOff, {true, true} becomes {true, false}: the earlier cut-off is remembered, so
    // the next one is counted at once, but no continuation is running. Without it, both marks go.
    const InterruptedAttemptInfo cleared{keepCutOff && interrupted.cutOff, false};
    if (interrupted == cleared) return zel::sOk;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, cleared),
                            "SetNodeInfo(state.configuration, interruptedAttemptInfo)");
    return zel::sOk;
}

// Waits until the retry period since the last attempt is over. Both sOk and sFalse mean that the
// attempt may start; a failure means that a stop was requested or that the wait or a conversion
// failed.
zel::result_t StateMachine::WaitForAttempt(const State& state, std::int64_t minimumPeriodSeconds) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "WaitForAttempt");
    const std::optional<RetryProcessingInfo> info = GetRetryProcessingInfo(state);
    if (!info) return zel::sOk;
    if (info->processingNow) {
        ZEL_TRACE(GetTracer(), kInfo) << "Previous attempt was interrupted unexpectedly, continue...";
        return zel::sOk; // the cut-off attempt is continued at once
    }
    const std::uint64_t now = zel::system::GetSystemTimeAsFileTime();
    std::uint64_t last = 0;
    try {
        last = zel::datetime::ToFileTime(info->lastAttempt);
    } catch (...) {
        return zel::ResultFromCurrentException(GetTracer(), TFU_NAME "WaitForAttempt: ");
    }
    // The clock was set back since the last attempt. The unsigned difference below would wrap to a
    // huge number, so the method leaves without waiting.
    if (now < last) {
        zel::trace::Record record(GetTracer(), kError);
        if (record.IsOpen()) {
            record << TFU_NAME "WaitForAttempt"
                   << " invalid last attempt. now: ";
            AppendFileTime(record, now);
            record << ", lastAttempt: ";
            AppendFileTime(record, last);
        }
        return zel::sFalse;
    }
    RetryInfo retryInfo;
    static_cast<void>(GetNodeInfo(state.configuration, retryInfo));
    // Whole seconds, with the fraction cut off: 45.9 seconds count as 45, so the wait is at most a
    // second too long and not too short.
    const std::int64_t diffSeconds = static_cast<std::int64_t>(now - last) / kIntervalsPerSecond;
    // With a period of 60 and 45 seconds gone, 15 seconds or 150,000,000 units remain. With a
    // period of 0 and a minimum of 1, an attempt made just now waits one second.
    const std::int64_t periodSeconds = std::max<std::int64_t>(retryInfo.periodSeconds, minimumPeriodSeconds);
    if (periodSeconds != 0 && diffSeconds >= 0 && diffSeconds < periodSeconds)
        return CheckNotStopping((periodSeconds - diffSeconds) * kIntervalsPerSecond);
    zel::trace::Record record(GetTracer(), kDetail);
    if (record.IsOpen()) {
        record << TFU_NAME "WaitForAttempt"
               << " time exceeds. now: ";
        AppendFileTime(record, now);
        record << ", diffSeconds: " << diffSeconds << ", periodSeconds: " << periodSeconds;
    }
    return zel::sFalse;
}

// Waits for the given time or until a stop is requested; a duration of 0 is a mere poll. sOk means
// that the time passed without a stop.
zel::result_t StateMachine::CheckNotStopping(Duration duration) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "CheckNotStopping"
                                    << " " << duration / kIntervalsPerMs << " ms";
    result_t result = m_stopWaiter.WaitStopEvent(m_stopEvent, duration);
    // The waiter's codes are turned round here: its sFalse says that no stop came and its sOk that
    // one did. Callers can then treat a stop as a failure and return it.
    if (result == zel::sFalse) return zel::sOk;
    if (result == zel::sOk) result = zel::eCancelled; // a stop was requested
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "m_stopWaiter.WaitStopEvent(m_stopEvent, duration)");
    return result;
}

// ---------------------------------------------------------------------------------------------
// Preconditions, rollback, retries of the whole process and completion

zel::result_t StateMachine::CheckPreconditions(State& state) {
    // Success means that the activity may be called. Otherwise the code tells ProcessActivity
    // whether to wait and ask again or to end the run, and the attempt is taken back in both
    // cases.
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "CheckPreconditions");
    RestartInfo restartInfo;
    if (ZEL_SUCCEEDED(GetNodeInfo(state.configuration, restartInfo)) && restartInfo.requireRestart) {
        // The flag is cleared before the run stops, so after the restart it does not stop it again.
        ZEL_TRACE(GetTracer(), kInfo) << "require restart";
        // Clears the node in the given state only. ProcessActivity stores that state before it
        // returns or waits.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), CleanupNodeInfo<RestartInfo>(state),
                                "CleanupNodeInfo<RestartInfo>(state)");
        return eRestartRequired;
    }

    zel::ComPtr<app_core::product::IPreconditionChecker> preconditionChecker;
    if (ZEL_FAILED(ZEL_CHECK_SUCCEEDED_AS(
            GetTracer(), zel::GetInterface(GetServiceLocator(), preconditionChecker.Ref()),
            "zel::GetInterface(GetServiceLocator(), preconditionChecker.Ref())")))
        return zel::eUnexpected;
    app_core::product::PreconditionInfo info;
    // An answer of 0 means that nothing stands in the way. The details in info are used only for
    // other answers.
    if (preconditionChecker->CheckPreconditions(&info) == 0) return zel::sOk;

    if (info.kind == app_core::product::precondition_kind::RetryAfterDelay) {
        JsonSerializerPtr jsonSerializer;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetJsonSerializer(jsonSerializer),
                                "GetJsonSerializer(jsonSerializer)");
        RetryInfo retryInfo;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetNodeInfo(state.configuration, retryInfo),
                                "GetNodeInfo(state.configuration, retryInfo)");
        // The checker's delay is in units of 100 ns: 450,000,000 becomes 45 seconds and 5,000,000
        // becomes 0. The value replaces the configured period in this state until ResetRetryData
        // puts it back.
        retryInfo.periodSeconds = static_cast<std::uint32_t>(info.delay / kIntervalsPerSecond);
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, retryInfo),
                                "SetNodeInfo(state.configuration, retryInfo)");
        return eTryLater;
    }
    if (info.kind == app_core::product::precondition_kind::WaitForRestart) {
        ZEL_TRACE(GetTracer(), kInfo) << "waiting for restart";
        // The status is changed before the run ends, so a start attempted in this same session is
        // refused.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetStatus(status::DisabledUntilRestart),
                                "SetStatus(status::DisabledUntilRestart)");
        return eWaitForRestart;
    }
    // Other kinds bring no delay of their own, so the period already in the configuration applies.
    return eTryLater;
}

// Walks back from the stored index, beginning with the activity that failed. With keys 10, 20 and
// 30 and a failure in 20, it calls Rollback on 20 and then on 10.
zel::result_t StateMachine::RollbackProcess(bool resumed) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "RollbackProcess");
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), !m_activities.IsEmpty(), "!m_activities.IsEmpty()", nullptr))
        return zel::eUnexpected;
    State currentState;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetCurrentState(currentState), "GetCurrentState(currentState)");
    // A rollback call that the end of the process cut off keeps its bookkeeping, so that it is
    // continued once and then counted like a cut-off attempt (SettleInterruptedAttempt).
    const std::optional<RetryProcessingInfo> stored =
        resumed ? GetRetryProcessingInfo(currentState) : std::nullopt;
    // False when the rollback has just begun: a mark left by Execute must not be taken for a
    // rollback call in flight.
    bool resumeCutOffCall = stored && stored->processingNow;
    for (;;) {
        // Without the reset, the attempts used by Execute would count against the rollback. After
        // a failure by used-up attempts, IncreaseAttempts would refuse the rollback call straight
        // away.
        if (!resumeCutOffCall)
            ZEL_RETURN_IF_FAILED_AS(GetTracer(), ResetRetryData(currentState),
                                    "ResetRetryData(currentState)");
        // The exception holds for the first activity of a resumed rollback. Those after it start
        // with fresh bookkeeping.
        resumeCutOffCall = false;
        const result_t result = ProcessActivity(Action::Rollback, currentState);
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), !IsInterruptedCode(result), "!IsInterruptedCode(result)",
                               nullptr))
            return result;
        // Activities before this one are not rolled back any more. StartImplBody then reports the
        // run as failed, just as after a full rollback.
        if (ZEL_FAILED(result)) {
            ZEL_TRACE(GetTracer(), kError) << TFU_NAME "RollbackProcess"
                                           << ": Unable to rollback. Unrecoverable error, stop processing";
            return result;
        }
        if (UpdateStateForAction(Action::Rollback, currentState) == zel::eNotFound) {
            ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "RollbackProcess"
                                            << ": finished";
            return zel::sOk;
        }
    }
}

// Looks in the stored configuration for a request to run again. The outputs are written only when
// a retry in this run is wanted, so the caller has to pass needRetry as false.
zel::result_t StateMachine::ProcessRetryActions(bool& needRetry, Duration& retryPeriod) {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "ProcessRetryActions");
    const TryAgainInfo tryAgainInfo = GetTryAgainInfo();
    ZEL_TRACE(GetTracer(), kDetail) << "tryAgainInfo:" << tryAgainInfo;
    if (!tryAgainInfo.tryAgain) return zel::sOk;
    // Taken up: what is left of the request is for the next start (after a restart) or for the
    // retry below, no longer for the end of a walk.
    static_cast<void>(CleanupNodeInfo<TryAgainRequestInfo>());
    // The whole process runs again forward: a rollback it went through is over.
    if (State stored; GetCurrentState(stored) == zel::sOk && stored.rollingBack)
        static_cast<void>(SetToRollingBack(false));
    if (tryAgainInfo.afterRestart) {
        // The node stays set: the next service start continues the process and waits there.
        ZEL_TRACE(GetTracer(), kWarning) << "Tfu process requires try again after restart";
        static_cast<void>(SetStatus(status::DisabledUntilRestart));
        // Returned as a failure, so RunProcess ends without completing the process and the stored
        // state waits for the next start.
        return eWaitForRestart;
    }
    needRetry = true;
    // Widened before the multiplication: 3600 seconds are 36,000,000,000 units, which 32 bits
    // cannot hold.
    retryPeriod = static_cast<Duration>(tryAgainInfo.periodSeconds) * kIntervalsPerSecond;
    ZEL_TRACE(GetTracer(), kWarning) << "Tfu process requires try again after period "
                                     << tryAgainInfo.periodSeconds << " seconds";
    // Left in place, the request would be found again after the next walk and repeat it without
    // end. What the finished walk noted for its completion must not decide the outcome of the new
    // one either.
    static_cast<void>(CleanupNodeInfo<TryAgainInfo>());
    static_cast<void>(CleanupNodeInfo<CompletionInfo>());
    return zel::sOk;
}

// sFalse means that there was nothing to wait for, sOk that the wait is over and the request is
// cleared. RunProcess goes on after both.
zel::result_t StateMachine::ProcessRetryAtStart() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "ProcessRetryAtStart");
    const TryAgainInfo tryAgainInfo = GetTryAgainInfo();
    if (!tryAgainInfo.tryAgain) return zel::sFalse;
    // A request that an activity made in a walk which the restart cut off belongs to the end of
    // that walk, as it would have without the restart; so does one without afterRestart, which the
    // retry handling never leaves behind.
    TryAgainRequestInfo request;
    if (State stored; GetCurrentState(stored) == zel::sOk)
        static_cast<void>(GetNodeInfo(stored.configuration, request));
    // Only a request that ProcessRetryActions has already taken up is served here: its mark is
    // gone, and afterRestart was set.
    if (request.inWalk || !tryAgainInfo.afterRestart) {
        ZEL_TRACE(GetTracer(), kInfo) << "Try again request is kept for the end of the process";
        return zel::sFalse;
    }
    ZEL_TRACE(GetTracer(), kInfo) << "Try again after period " << tryAgainInfo.periodSeconds
                                  << " seconds after start";
    const Duration period = static_cast<Duration>(tryAgainInfo.periodSeconds) * kIntervalsPerSecond;
    // The request is cleared only after the full wait. A stop in between leaves it stored, and the
    // next start waits the whole period again.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CheckNotStopping(period), "CheckNotStopping(period)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CleanupNodeInfo<TryAgainInfo>(), "CleanupNodeInfo<TryAgainInfo>()");
    return zel::sOk;
}

zel::result_t StateMachine::CompleteProcess(zel::result_t result) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "CompleteProcess"
                                    << " result:" << ResultCode{result};
    // Must be read before SetToInitialState below, which overwrites the configuration that holds
    // it.
    const CompletionInfo completionInfo = GetCompletionInfo();
    ZEL_TRACE(GetTracer(), kDetail) << "completionInfo:" << completionInfo;
    if (!completionInfo.skipSendStatistics) {
        const std::uint32_t errorCategory = ZEL_FAILED(result) ? 9 : 0;
        const result_t overallResult = result;
        // A failure to send is traced and has no influence on the outcome of the process.
        ZEL_CHECK_SUCCEEDED_AS(GetTracer(),
                               vq::service::tfu::SendStatistics(
                                   zel::ComPtr<zel::IServiceLocator>(GetServiceLocator()),
                                   zel::ComPtr<zel::ITracer>(GetTracer()),
                                   ProductUpdateEvent::EventProcessCompleted, errorCategory, overallResult),
                               "vq::service::tfu::SendStatistics(GetServiceLocator(), GetTracer(), "
                               "ProductUpdateEvent::EventProcessCompleted, errorCategory, overallResult)");
    }
    // Reset before the notification, so a receiver that ends the program does not cause the
    // finished process to be continued at the next start.
    static_cast<void>(SetToInitialState());

    result_t outcome = zel::sOk;
    // Takes precedence over the walk's own result: even a successful walk is reported as
    // eManualUpgradeRequired when an activity has asked for it.
    if (completionInfo.requireManualUpgrade) {
        ZEL_TRACE(GetTracer(), kError) << "Require manual upgrade";
        outcome = eManualUpgradeRequired;
    } else if (ZEL_FAILED(result)) {
        ZEL_TRACE(GetTracer(), kError) << "Tfu process finished with an unrecoverable error";
        outcome = result;
    } else {
        ZEL_TRACE(GetTracer(), kInfo) << "Tfu process completed successfully";
    }
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnComplete, outcome);
    return outcome;
}

// Reads the request from the stored state, not from a State in memory. If the state or the node is
// missing, a default-constructed value is returned, which the callers take as no request.
TryAgainInfo StateMachine::GetTryAgainInfo() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "GetTryAgainInfo");
    TryAgainInfo info;
    State state;
    if (GetCurrentState(state) == zel::sOk) static_cast<void>(GetNodeInfo(state.configuration, info));
    return info;
}

CompletionInfo StateMachine::GetCompletionInfo() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "GetCompletionInfo");
    CompletionInfo info;
    State state;
    if (GetCurrentState(state) == zel::sOk) static_cast<void>(GetNodeInfo(state.configuration, info));
    return info;
}

// Overwrites the node with a default-constructed value and does not remove it, so readers must
// judge by content. The change stays in memory until the caller stores the state.
template <class T>
zel::result_t StateMachine::CleanupNodeInfo(State& state) {
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, T{}),
                            "SetNodeInfo<T>(state.configuration, info)");
    return zel::sOk;
}

// Loads the stored state, clears one node and stores it again. It is meant for use between walks:
// a caller that holds its own State would bring the old node back with its next SetState, which is
// why the walk uses the form with a state parameter.
template <class T>
zel::result_t StateMachine::CleanupNodeInfo() {
    State currentState;
    const result_t read = GetCurrentState(currentState);
    if (ZEL_FAILED(ZEL_CHECK_SUCCEEDED_AS(GetTracer(), read, "GetCurrentState(currentState)")))
        return zel::sFalse;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CleanupNodeInfo<T>(currentState),
                            "CleanupNodeInfo<T>(currentState)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(currentState), "SetState(currentState)");
    return zel::sOk;
}

// Marks a request that an activity left in the configuration as made within the present walk.
// ProcessRetryActions removes the mark at the end of the walk, and ProcessRetryAtStart reads it to
// tell a walk that was cut off from one that ended.
zel::result_t StateMachine::NoteTryAgainRequest(State& state) {
    TryAgainInfo tryAgainInfo;
    if (GetNodeInfo(state.configuration, tryAgainInfo) != zel::sOk || !tryAgainInfo.tryAgain) return zel::sOk;
    TryAgainRequestInfo request;
    static_cast<void>(GetNodeInfo(state.configuration, request));
    // Already marked by an earlier activity or attempt of the same walk, so the text is not
    // written again.
    if (request.inWalk) return zel::sOk;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(state.configuration, TryAgainRequestInfo{true}),
                            "SetNodeInfo(state.configuration, tryAgainRequestInfo)");
    return zel::sOk;
}

zel::result_t StateMachine::GetInitialState(State& state) {
    // Without activities there is no first index to begin from.
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), !m_activities.IsEmpty(), "!m_activities.IsEmpty()", nullptr))
        return zel::eUnexpected;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_activities.GetFirstIndex(state.index),
                            "m_activities.GetFirstIndex(state.index)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetInitialConfiguration(state.configuration),
                            "GetInitialConfiguration(state.configuration)");
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetInitialState"
                                    << ": got initial state: " << state;
    return zel::sOk;
}

zel::result_t StateMachine::GetInitialConfiguration(StateConfiguration& configuration) {
    // Settings, environment and product information are read once per object.
    if (m_initialConfiguration) {
        configuration = *m_initialConfiguration;
        return zel::sOk;
    }
    zel::ComPtr<zel::IEnvironment> env;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), zel::GetInterface(GetServiceLocator(), env.Ref()),
                            "zel::GetInterface(GetServiceLocator(), env.Ref())");
    UpdaterInfo updaterInfo;
    ZEL_RETURN_IF_FAILED_AS(
        GetTracer(), env->ExpandEnvironmentVars(m_settings.configFilePath.c_str(), &updaterInfo.configPath),
        "env->ExpandEnvironmentVars(m_settings.configFilePath.c_str(), updaterInfo.configPath)");
    zel::ComPtr<app_core::product::IProductInfoProvider> infoProvider;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), zel::GetInterface(GetServiceLocator(), infoProvider.Ref()),
                            "zel::GetInterface(GetServiceLocator(), infoProvider.Ref())");
    app_core::product::ProductInfo productInfo;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), infoProvider->GetProductInfo(&productInfo),
                            "infoProvider->GetProductInfo(productInfo)");

    DistribInfo distribInfo;
    // The base folder comes from the product information and only the relative part from the
    // settings.
    distribInfo.distribPath = JoinPath(productInfo.distribBaseFolder, m_settings.distribRelativePath);
    MigrationInfo migrationInfo;
    // The migration file is optional. With an empty setting the node is still written below, with
    // an empty path.
    if (!m_settings.migrationFilePath.empty()) {
        ZEL_RETURN_IF_FAILED_AS(GetTracer(),
                                env->ExpandEnvironmentVars(m_settings.migrationFilePath.c_str(),
                                                           &migrationInfo.migrationFilePath),
                                "env->ExpandEnvironmentVars(m_settings.migrationFilePath.c_str(), "
                                "migrationInfo.migrationFilePath)");
    }

    // Built in a local object and published at the very end. A failure in between leaves both the
    // remembered configuration and the caller's one without half of the nodes.
    StateConfiguration result;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(result, m_settings.retryInfo),
                            "SetNodeInfo(result, retryInfo)");
    ZEL_TRACE(GetTracer(), kDetail) << "configPath: " << updaterInfo.configPath;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(result, updaterInfo),
                            "SetNodeInfo(result, updaterInfo)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(result, distribInfo),
                            "SetNodeInfo(result, distribInfo)");
    ZEL_TRACE(GetTracer(), kDetail) << "migrationFilePath: " << migrationInfo.migrationFilePath;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetNodeInfo(result, migrationInfo),
                            "SetNodeInfo(result, migrationInfo)");
    m_initialConfiguration = result;
    configuration = std::move(result);
    return zel::sOk;
}

// Replaces the whole stored record: position, rollback flag, attempts, requests and completion
// notes of the earlier process are gone afterwards.
zel::result_t StateMachine::SetToInitialState() {
    ZEL_TRACE_ENTRY(GetTracer(), TFU_NAME "SetToInitialState");
    State initialState;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetInitialState(initialState), "GetInitialState(initialState)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetState(initialState), "SetState(initialState)");
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// Nodes of the configuration text

template <class T>
zel::result_t StateMachine::GetNodeInfo(const StateConfiguration& configuration, T& info) {
    // Reads the node of type T from the configuration text. Callers that must know whether it was
    // there compare the result with sOk; the others drop the result and go on with the default
    // values of the object they passed in.
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "GetNodeInfo"
                                    << " key:" << detail::NodeKey<T>();
    JsonSerializerPtr jsonSerializer;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetJsonSerializer(jsonSerializer),
                            "GetJsonSerializer(jsonSerializer)");
    const result_t result = tfu::GetNodeInfo(jsonSerializer, configuration, info);
    ZEL_TRACE(GetTracer(), kDetail) << "got " << info;
    return result;
}

// Writes the node into the configuration text in memory. It reaches the storage only with the next
// SetState of the state that holds this configuration.
template <class T>
zel::result_t StateMachine::SetNodeInfo(StateConfiguration& configuration, const T& info) {
    ZEL_TRACE(GetTracer(), kDetail) << TFU_NAME "SetNodeInfo"
                                    << " info:" << info;
    JsonSerializerPtr jsonSerializer;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetJsonSerializer(jsonSerializer),
                            "GetJsonSerializer(jsonSerializer)");
    return tfu::SetNodeInfo(jsonSerializer, configuration, info);
}

zel::result_t StateMachine::GetJsonSerializer(JsonSerializerPtr& serializer) {
    // Guarded: ContinueIfNeeded reads nodes on a host thread while a run may be reading them too.
    const std::lock_guard guard(m_serializerLock);
    // Created on first use. After a failure the member stays empty, so the next call tries again.
    if (!m_jsonSerializer) {
        try {
            m_jsonSerializer = helpers::JsonSerializer::Create(GetServiceLocator(), GetTracer());
        } catch (...) {
            return zel::ResultFromCurrentException(GetTracer(), TFU_NAME "GetJsonSerializer ");
        }
    }
    // The pointer is copied under the lock and used by the caller after the lock is released.
    serializer = m_jsonSerializer;
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// Notification relays and power events

zel::result_t ZEL_CALL StateMachine::OnStart() {
    // Passes the event to the subscribers of the process dispatcher. RunProcess notifies them
    // directly, so this method serves callers that hold the machine through its notification
    // interface.
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnStart);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnComplete(const zel::result_t& result) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnComplete, result);
    return zel::sOk;
}

// Called by ProcessOneAttemptForActivity inside its try block, so an exception on this path is
// handled like one from the activity, and the activity is then not called.
zel::result_t ZEL_CALL StateMachine::OnActivityExecuting(std::uint32_t activityId) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnActivityExecuting, activityId);
    return zel::sOk;
}

// Unlike the notification before the call, this one is sent from outside the try block, with the
// code that the activity returned or its exception was turned into.
zel::result_t ZEL_CALL StateMachine::OnActivityExecuted(std::uint32_t activityId, zel::result_t result) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnActivityExecuted, activityId, result);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::Reserved7(std::uint32_t word1, std::uint32_t word2, std::uint32_t word3,
                                               std::uint32_t word4) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::Reserved7, word1, word2, word3, word4);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnActivityRollingBack(std::uint32_t activityId) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnActivityRollingBack, activityId);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) {
    TfuProcessDispatcher::Notify(&ITfuProcessNotification::OnActivityRolledBack, activityId, result);
    return zel::sOk;
}

// This and the next three methods relay to the install dispatcher, whose subscribers are separate
// from those of the process notifications.
zel::result_t ZEL_CALL StateMachine::Reserved3() {
    InstallDispatcher::Notify(&IInstallNotification::Reserved3);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::Reserved4() {
    InstallDispatcher::Notify(&IInstallNotification::Reserved4);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::Reserved5() {
    InstallDispatcher::Notify(&IInstallNotification::Reserved5);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::Reserved6() {
    InstallDispatcher::Notify(&IInstallNotification::Reserved6);
    return zel::sOk;
}

// Goes to a third dispatcher, the one for news about the distributive. The machine passes the
// value on and keeps nothing of it.
zel::result_t ZEL_CALL StateMachine::OnReceivedInfo(std::uint32_t info) {
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "OnReceivedInfo";
    DistribInfoDispatcher::Notify(&IDistribInfoNotification::OnReceivedInfo, info);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnDistributiveDownloaded(const zel::types::wstring_t& path) {
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "OnDistributiveDownloaded"
                                  << " path:" << path;
    DistribInfoDispatcher::Notify(&IDistribInfoNotification::OnDistributiveDownloaded, path);
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnSystemSuspending() {
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "OnSystemSuspending";
    // m_stopWaiter is the object behind CheckNotStopping, so a retry or precondition wait in
    // progress learns of the suspend, and of the wake-up through OnSystemWakedUp. Without these
    // calls the waiter would have no word from this class that the system slept.
    static_cast<void>(m_stopWaiter.OnSuspend());
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnSystemWakedUp(std::int32_t reason) {
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "OnSystemWakedUp"
                                  << " reason:" << reason;
    static_cast<void>(m_stopWaiter.OnWakeUp());
    return zel::sOk;
}

zel::result_t ZEL_CALL StateMachine::OnSystemShuttingDown() {
    // The other statuses are left alone. IsAllowToChangeStateTo accepts Enabled from the wait for
    // a reboot, so the change is not refused here.
    ZEL_TRACE(GetTracer(), kInfo) << TFU_NAME "OnSystemShuttingDown";
    // SetStatus stores the end of the wait at once: the next start finds Enabled.
    if (GetStatusImpl() == status::DisabledUntilRebootOs)
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), SetStatus(status::Enabled), "SetStatus(status::Enabled)");
    return zel::sOk;
}

} // namespace vq::service::tfu
