/*
 * Runs one upgrade attempt under m_executionLock: settle an earlier question, request a
 * configuration, run the state machine and, if it demands a manual upgrade, store that and ask the
 * user. The lock also guards m_state; callers that find it taken turn away, except Stop, which
 * cancels, stops the state machine and waits. When a run ends outside Start, OnComplete does the
 * last steps and hands the lock to a thread that asks. The stop event, state machine, requester
 * and thread have mutexes of their own, so Stop can reach them during a run.
 */
#include "state_machine_starter.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "config_updater.h"
#include "vq/services/tfu/result_codes.h"
#include "zel/rtl/check.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/filesystem.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/trace.h"
#include "zel/services/environment.h"
#include "zel/system/error.h"
#include "zel/system/utf.h"

// Stays a plain literal so that the compiler can join it with the one that follows: ST_NAME "Stop:
// " becomes "vq::service::tfu::StateMachineStarter::Stop: ".
#define ST_NAME "vq::service::tfu::StateMachineStarter::"

namespace vq::service::tfu {

namespace {

using zel::result_t;
using zel::trace::kDetail;
using zel::trace::kError;
using zel::trace::kInfo;
using zel::trace::kWarning;
using zel::trace::ResultCode;
using zel::types::wstring_t;
using ExecutionGuard = std::unique_lock<ExecutionLock>;

// WaitUserAcceptance continues the question asked before a restart instead of asking anew.
constexpr bool CheckContinue = true;

// How often a stop that waits for the running part or for the question thread repeats its cancel
// of the user question: a cancel that reached the requester before the question began waiting
// would otherwise be lost.
constexpr std::chrono::milliseconds kCancelRepeat{50};

// Must be called directly after the failed call, before another one changes the thread's last
// error. A last error that does not map to a failure becomes eUnexpected, so the callers' error
// path cannot end in a success code.
result_t LastWin32Error() noexcept {
    const result_t error = zel::ResultFromWin32Error(zel::system::GetLastError());
    return ZEL_FAILED(error) ? error : zel::eUnexpected;
}

// The last element of the configured path: the text after the last backslash or slash; without
// one, the whole text less a leading drive ("C:").
std::u16string_view ConfigFileName(std::u16string_view path) noexcept {
    // For "C:\dir\a.xml" the last separator is at 6 and the result is "a.xml". A path that ends in
    // a separator gives an empty name. The view points into the caller's text and must not outlive
    // it.
    const std::size_t separator = path.find_last_of(u"\\/");
    if (separator != std::u16string_view::npos) return path.substr(separator + 1);
    // Reached only without a separator: "C:a.xml" gives "a.xml", while "a.xml" falls through and
    // is returned whole.
    if (path.size() >= 2 && path[1] == u':') return path.substr(2);
    return path;
}

// The updating thread id for the duration of an update request, exceptions included.
class UpdatingThreadScope {
public:
    explicit UpdatingThreadScope(std::atomic<std::uint32_t>& id) noexcept : m_id(id) {
        m_id.exchange(static_cast<std::uint32_t>(zel::system::CurrentThreadId()));
    }
    // Zero means that no update request is running; GetUpdatingThreadId hands it out as it is.
    ~UpdatingThreadScope() { m_id.exchange(0); }
    // A copy would write the zero when it is destroyed, while the request may still be running.
    UpdatingThreadScope(const UpdatingThreadScope&) = delete;
    UpdatingThreadScope& operator=(const UpdatingThreadScope&) = delete;

private:
    std::atomic<std::uint32_t>& m_id;
};

// Serves reading and writing with one record type: StoreState has a const state, LoadState a
// mutable copy, and the record takes a non-const pointer. It refers to the object itself, so the
// object must outlive the record.
template <class T>
zel::TypedRecord RecordOf(T& record) noexcept {
    return {const_cast<std::remove_const_t<T>*>(&record),
            zel::SerObjDescriptorImpl<std::remove_const_t<T>>::GetDescriptor()};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Execution lock

bool ExecutionLock::try_lock() noexcept {
    // m_mutex is held just long enough to look at the flag. Ownership lives in m_owned because a
    // std::mutex has to be unlocked by the thread that locked it, which would rule out the
    // hand-over.
    std::lock_guard guard(m_mutex);
    if (m_owned) return false;
    m_owned = true;
    return true;
}

void ExecutionLock::lock() {
    std::unique_lock guard(m_mutex);
    // The condition is tested again after each wake-up, so a spurious one, or another waiter that
    // was quicker, does not lead to two owners.
    m_released.wait(guard, [&] { return !m_owned; });
    m_owned = true;
}

bool ExecutionLock::try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock guard(m_mutex);
    // False means the time ran out with the lock still owned by someone else; the caller then owns
    // nothing and must not unlock.
    if (!m_released.wait_for(guard, timeout, [&] { return !m_owned; })) return false;
    m_owned = true;
    return true;
}

void ExecutionLock::unlock() noexcept {
    {
        std::lock_guard guard(m_mutex);
        m_owned = false;
    }
    // Notified after the mutex is free, so that a woken waiter does not block on it again at once.
    m_released.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

result_t CreateStateMachineStarter(zel::IServiceLocator* locator, const void* settings,
                                   zel::IObject** object) {
    if (!object) return zel::eInvalidArgument;
    const zel::ComPtr<zel::IServiceLocator> holdLocator(locator);
    zel::ComPtr<zel::ITracer> tracer;
    zel::ComPtr<zel::IPersistentStorage> storage;
    zel::ComPtr<zel::ISerializableDataStorageFactory> factory;
    result_t result = zel::GetInterfaces(locator, tracer, storage, factory);
    if (ZEL_FAILED(result)) return result;
    // Without its settings record the object could not be built.
    if (!settings) return zel::eInvalidArgument;

    // The settings are taken by reference here but stored by value in m_settings, so the caller's
    // record is needed only during this call.
    StateMachineStarter* const created = zel::detail::WeakRefObject<StateMachineStarter>::TryCreate(
        locator, tracer.Get(), storage.Get(), factory.Get(),
        *static_cast<const StateMachineStarterSettings*>(settings));
    if (!created) return zel::eOutOfMemory;
    *object = static_cast<zel::IObject*>(static_cast<IStateMachineStarter*>(created));
    return zel::sOk;
}

StateMachineStarter::StateMachineStarter(zel::IServiceLocator* locator, zel::ITracer* tracer,
                                         zel::IPersistentStorage* storage,
                                         zel::ISerializableDataStorageFactory* serDataStorageFactory,
                                         const StateMachineStarterSettings& settings)
    : zel::TracerProvider(tracer),
      zel::ServiceLocatorProvider(locator),
      m_storage(storage),
      m_serDataStorageFactory(serDataStorageFactory),
      m_settings(settings) {
    ZEL_TRACE_ENTRY(tracer, ST_NAME "StateMachineStarter");
}

StateMachineStarter::~StateMachineStarter() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "~StateMachineStarter");
    // Set before the thread is looked at: a question thread that has not reached its check yet
    // will then not ask.
    m_stopRequested.store(true);
    bool hasThread = false;
    {
        std::lock_guard guard(m_threadLock);
        // False also when a cleanup has already claimed the thread, because a thread may be joined
        // only once. The flag is set in the same locked step, so no later cleanup can claim it.
        hasThread = m_threadRequester.exists && !m_threadRequester.stopRequested;
        m_threadRequester.stopRequested = true;
    }
    // An open question is cancelled so that the destruction does not wait for the user.
    if (hasThread) JoinThreadRequester();
}

// ---------------------------------------------------------------------------------------------
// IStateMachineStarter

result_t ZEL_CALL StateMachineStarter::Start() {
    return zel::Boundary(GetTracer(), ST_NAME "Start: ", [&] { return StartImpl(); });
}

// Holds the execution lock from here to the return, questions included. sFalse means there was
// nothing new to install; sOk means the state machine was run, even if that run failed, since its
// result is only traced and, where needed, stored.
result_t StateMachineStarter::StartImpl() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "Start");
    // Tried, not waited for: a second Start, or one that comes while the question thread holds the
    // lock, gets eNotReady at once.
    ExecutionGuard lock(m_executionLock, std::try_to_lock);
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), lock.owns_lock(), "lock.try_lock()", "already executing"))
        return zel::eNotReady;

    // The event has to exist before the long steps, otherwise SignalStopEvent has nothing to set
    // and CheckNotStopped below would report sOk.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CreateStopEventIfNeeded(), "CreateStopEventIfNeeded()");
    zel::ComPtr<IStateMachine> stateMachine;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetStateMachine(stateMachine), "GetStateMachine(stateMachine)");
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CheckStateMachineReady(stateMachine),
                            "CheckStateMachineReady(stateMachine)");
    // With nothing stored yet this returns sFalse, which is no failure, and m_state keeps the
    // value it has.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), LoadState(m_state), "LoadState(m_state)");
    ZEL_TRACE(GetTracer(), kInfo) << "state: "
                                  << " requireManualUpgrade: " << m_state.requireManualUpgrade;

    // The flag was stored by an earlier run, so the question may already have been put to the
    // user. A failed result ends Start before the flag is cleared, and the next Start comes back
    // to this point.
    if (m_state.requireManualUpgrade)
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), WaitUserAcceptance(CheckContinue),
                                "WaitUserAcceptance(CheckContinue)");
    // A thread left from OnComplete has released the execution lock by now, or this call could not
    // own it. The join therefore waits only for the thread's last steps and cannot deadlock.
    CleanupThreadRequester();
    // Clears the flag in memory and in the storage before the new run. Success and interruption
    // leave the flag alone in ParseStateMachineResult, so a true value after the run comes from
    // this run.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), ResetState(), "ResetState()");

    const result_t resultUpdate = RequestUpdates();
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), resultUpdate, "resultUpdate");
    if (resultUpdate == zel::sFalse) {
        ZEL_TRACE(GetTracer(), kInfo) << "There are no new updates";
        return zel::sFalse;
    }

    // The update request may have taken a while. A Stop that came meanwhile is noticed here,
    // before the state machine is started.
    const result_t notStopped = CheckNotStopped();
    if (notStopped != zel::sOk) {
        ZEL_TRACE(GetTracer(), kInfo) << "Interrupted during process, remove local config file";
        // The outcome of the removal is dropped so that the caller gets the reason for the
        // interruption.
        static_cast<void>(RemoveConfigFileIfNeeded());
        return notStopped;
    }
    // Checked a second time because the state machine may have become busy or been disabled during
    // the update request. Here the answer is eCancelled, not the eNotReady of the first check, as
    // the attempt was already under way.
    if (ZEL_FAILED(ZEL_CHECK_SUCCEEDED_AS(GetTracer(), CheckStateMachineReady(stateMachine),
                                          "CheckStateMachineReady(stateMachine)"))) {
        ZEL_TRACE(GetTracer(), kInfo) << "State machine is not ready now, remove local config file";
        static_cast<void>(RemoveConfigFileIfNeeded());
        return zel::eCancelled;
    }

    // An OnComplete that arrives during this call finds the execution lock taken and leaves the
    // result to the lines below.
    const result_t stateMachineResult = stateMachine->Start();
    static_cast<void>(ParseStateMachineResult(stateMachineResult));

    // Decided by the flag in memory, so the user is asked even when storing it failed.
    if (m_state.requireManualUpgrade) {
        const result_t accepted = WaitUserAcceptance(!CheckContinue);
        if (ZEL_FAILED(accepted)) return accepted;
    }
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "Start"
                                    << " finished with result:" << ResultCode{stateMachineResult};
    return zel::sOk;
}

result_t ZEL_CALL StateMachineStarter::Stop() {
    return zel::Boundary(GetTracer(), ST_NAME "Stop: ", [&] { return StopImpl(); });
}

// Order matters. The flag and the event come first, so that a run or thread that has not asked yet
// sees them; then an open question is cancelled, and the question thread is joined, which frees
// the execution lock it holds. What still holds the lock after that has to be stopped through the
// state machine.
result_t StateMachineStarter::StopImpl() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "Stop");
    m_stopRequested.store(true);
    SignalStopEvent();
    CancelQuery();
    CleanupThreadRequester();

    // Success means that nothing is running at this moment, and the state machine need not be
    // bothered.
    ExecutionGuard lock(m_executionLock, std::try_to_lock);
    if (lock.owns_lock()) {
        ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "Stop"
                                        << "done";
        return zel::sOk;
    }
    // A Start, an OnComplete or the requester thread runs.
    zel::ComPtr<IStateMachine> stateMachine;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetStateMachine(stateMachine), "GetStateMachine(stateMachine)");
    ZEL_TRACE(GetTracer(), kDetail) << "stopping state machine...";
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), stateMachine->Stop(), "stateMachine->Stop()");
    ZEL_TRACE(GetTracer(), kDetail) << "waiting for completion...";
    WaitForExecutionLock();
    // WaitForExecutionLock returned with the lock owned; adopting it takes no second lock and
    // releases it on return.
    const ExecutionGuard completed(m_executionLock, std::adopt_lock);
    stateMachine.Reset();
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "Stop"
                                    << "done";
    return zel::sOk;
}

result_t ZEL_CALL StateMachineStarter::IsRequireManualUpgrade() {
    return zel::Boundary(GetTracer(), ST_NAME "IsRequireManualUpgrade: ", [&]() -> result_t {
        ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "IsRequireManualUpgrade");
        // LoadState writes m_state, which belongs to the lock's owner. While a run or a question
        // is in progress the caller therefore gets eNotReady instead of an answer.
        ExecutionGuard lock(m_executionLock, std::try_to_lock);
        if (!ZEL_CHECK_BOOL_AS(GetTracer(), lock.owns_lock(), "lock.try_lock()", "already executing"))
            return zel::eNotReady;
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), LoadState(m_state), "LoadState(m_state)");
        // Both answers are success codes: sOk for yes, sFalse for no.
        return m_state.requireManualUpgrade ? zel::sOk : zel::sFalse;
    });
}

// Takes no lock, so it can be called in the middle of a Start. The id may be out of date as soon
// as it is returned.
result_t ZEL_CALL StateMachineStarter::GetUpdatingThreadId(std::uint32_t* threadId) {
    if (!threadId) return zel::eInvalidArgument;
    *threadId = m_updatingThreadId.load();
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// ITfuProcessNotification

result_t ZEL_CALL StateMachineStarter::OnStart() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "OnStart");
    return zel::sOk;
}

result_t ZEL_CALL StateMachineStarter::OnComplete(const result_t& result) {
    const result_t processResult = result;
    return zel::Boundary(GetTracer(), ST_NAME "OnComplete: ", [&] { return OnCompleteImpl(processResult); });
}

result_t StateMachineStarter::OnCompleteImpl(result_t result) {
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "OnComplete"
                                    << " result:" << ResultCode{result};
    // The lock is not recursive, so the attempt fails even if the state machine calls back on the
    // very thread that is inside Start.
    ExecutionGuard lock(m_executionLock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The run belongs to Start, which handles the result itself.
        ZEL_TRACE(GetTracer(), kInfo) << ST_NAME "OnComplete"
                                      << " processing by starter";
        return zel::sFalse;
    }
    // Only an unrecoverable error changes the flag; after any other result the test below sees the
    // value held before.
    static_cast<void>(ParseStateMachineResult(result));
    if (m_state.requireManualUpgrade) {
        // On failure no thread took over, and `lock` frees the execution lock on return. On
        // success it must be let go without unlocking, or the lock would be freed while the
        // question is open.
        ZEL_RETURN_IF_FAILED_AS(GetTracer(), WaitUserAcceptanceAsync(), "WaitUserAcceptanceAsync()");
        // The requester thread owns the lock now and releases it when it ends.
        lock.release();
    }
    return zel::sOk;
}

// The activity callbacks keep no state and answer eNotImplemented.
result_t ZEL_CALL StateMachineStarter::OnActivityExecuting(std::uint32_t) { return zel::eNotImplemented; }
result_t ZEL_CALL StateMachineStarter::OnActivityExecuted(std::uint32_t, result_t) {
    return zel::eNotImplemented;
}
result_t ZEL_CALL StateMachineStarter::Reserved7(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    return zel::eNotImplemented;
}
result_t ZEL_CALL StateMachineStarter::OnActivityRollingBack(std::uint32_t) { return zel::eNotImplemented; }
result_t ZEL_CALL StateMachineStarter::OnActivityRolledBack(std::uint32_t, result_t) {
    return zel::eNotImplemented;
}

// ---------------------------------------------------------------------------------------------
// Stop event

result_t StateMachineStarter::CreateStopEventIfNeeded() {
    result_t result = zel::sOk;
    {
        std::lock_guard guard(m_stopEventLock);
        // An event that already exists is kept, together with a signal it may carry. The error is
        // read right at the failure; the trace waits until the mutex is free.
        if (!m_stopEvent.IsValid() && !m_stopEvent.Create(true, false)) result = LastWin32Error();
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result, "m_stopEvent.Create(false)");
    return zel::sOk;
}

void StateMachineStarter::SignalStopEvent() noexcept {
    std::lock_guard guard(m_stopEventLock);
    // Without an event there is nothing to set. m_stopRequested carries the stop in that case, but
    // only the question thread reads it.
    if (m_stopEvent.IsValid()) static_cast<void>(m_stopEvent.Set());
}

result_t StateMachineStarter::CheckNotStopped() {
    std::lock_guard guard(m_stopEventLock);
    if (!m_stopEvent.IsValid()) return zel::sOk;
    // A timeout of zero makes this a poll: timing out means "not signalled" and is the good case.
    switch (m_stopEvent.Wait(0)) {
        case zel::system::kWaitTimeout:
            return zel::sOk;
        case zel::system::kWaitObject0:
            return zel::eCancelled;
        case zel::system::kWaitAbandoned0:
            return zel::eWaitAbandoned;
        default:
            return LastWin32Error();
    }
}

// ---------------------------------------------------------------------------------------------
// State machine

result_t StateMachineStarter::GetStateMachine(zel::ComPtr<IStateMachine>& stateMachine) {
    result_t result = zel::sOk;
    {
        std::lock_guard guard(m_stateMachineLock);
        // Looked up on first use and kept. The caller receives a reference of its own, so it can
        // work with the state machine after the mutex is released.
        if (!m_stateMachine) result = zel::GetInterface(GetServiceLocator(), m_stateMachine.Ref());
        stateMachine = m_stateMachine;
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result,
                            "zel::GetInterface(GetServiceLocator(), m_stateMachine.Ref())");
    return zel::sOk;
}

result_t StateMachineStarter::CheckStateMachineReady(const zel::ComPtr<IStateMachine>& stateMachine) {
    // sOk means busy here, and another success code means idle, so a plain success test would not
    // tell them apart.
    const result_t processing = stateMachine->IsProcessing();
    if (ZEL_FAILED(processing)) return processing;
    if (processing == zel::sOk) {
        ZEL_TRACE(GetTracer(), kWarning) << "State machine is not ready now";
        return zel::eNotReady;
    }
    std::uint32_t status = status::Enabled;
    const result_t result = stateMachine->GetStatus(&status);
    if (ZEL_FAILED(result)) return result;
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), status == status::Enabled, "status == status::Enabled",
                           "state machine is not enabled"))
        return zel::eNotReady;
    return zel::sOk;
}

// Sorts the result into three cases: success, interruption and unrecoverable error. The last one
// alone writes m_state and the storage, so the caller must own the execution lock.
result_t StateMachineStarter::ParseStateMachineResult(result_t stateMachineResult) {
    if (ZEL_SUCCEEDED(stateMachineResult)) {
        ZEL_TRACE(GetTracer(), kInfo) << "Tfu process completed successfully";
        return zel::sOk;
    }
    if (IsInterruptedCode(stateMachineResult)) {
        ZEL_TRACE(GetTracer(), kInfo) << "Tfu process interrupted for a while";
        return stateMachineResult;
    }
    ZEL_TRACE(GetTracer(), kError) << "Tfu process ends up with an unrecoverable error";
    // Written for each unrecoverable error: eManualUpgradeRequired stores true, another one stores
    // false and so clears an older demand.
    m_state.requireManualUpgrade = stateMachineResult == eManualUpgradeRequired;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), StoreState(m_state), "StoreState(m_state)");
    return ZEL_CHECK_SUCCEEDED_AS(GetTracer(), stateMachineResult, "stateMachineResult");
}

// ---------------------------------------------------------------------------------------------
// User question

result_t StateMachineStarter::GetProductRequester(zel::ComPtr<updater::IProductRequester>& requester) {
    result_t result = zel::sOk;
    {
        std::lock_guard guard(m_productRequesterLock);
        // Until the first question this pointer is empty, and CancelQuery then has nothing to
        // cancel.
        if (!m_productRequester) result = zel::GetInterface(GetServiceLocator(), m_productRequester.Ref());
        requester = m_productRequester;
    }
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), result,
                            "zel::GetInterface(GetServiceLocator(), m_productRequester.Ref())");
    return zel::sOk;
}

void StateMachineStarter::CancelQuery() noexcept {
    zel::ComPtr<updater::IProductRequester> requester;
    {
        std::lock_guard guard(m_productRequesterLock);
        requester = m_productRequester;
    }
    // Called on a copy, outside the mutex, so that a slow cancel does not block a thread that is
    // just fetching the requester.
    if (requester) static_cast<void>(requester->CancelQuery());
}

void StateMachineStarter::WaitForExecutionLock() {
    // A free lock is taken without sending a cancel. Otherwise a cancel goes out before each wait
    // of 50 ms: if the lock is freed after 120 ms, that makes three, at about 0, 50 and 100 ms.
    if (m_executionLock.try_lock()) return;
    do {
        CancelQuery();
    } while (!m_executionLock.try_lock_for(kCancelRepeat));
}

// Runs on Start's thread or on the question thread, with the execution lock owned in both cases.
// The answer is sOk for accepted, eProcessFinished for not accepted, and the requester's own code
// for sFalse or a failure.
result_t StateMachineStarter::WaitUserAcceptance(bool continueOperation) {
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "WaitUserAcceptance"
                                    << " continueOperation:" << continueOperation;
    zel::ComPtr<updater::IProductRequester> requester;
    const result_t found = GetProductRequester(requester);
    if (ZEL_FAILED(found)) return found;

    bool accepted = false;
    const std::uint32_t kind = updater::IProductRequester::kUpgradeAcceptance;
    const result_t result = continueOperation ? requester->ContinuePreviousQueryAcceptance(&kind, &accepted)
                                              : requester->QueryAcceptance(&kind, &accepted);
    if (ZEL_FAILED(result)) {
        ZEL_TRACE(GetTracer(), kError)
            << ST_NAME "WaitUserAcceptance"
            << (continueOperation ? " ContinuePreviousQueryAcceptance result: " : " QueryAcceptance result: ")
            << ResultCode{result};
        return result;
    }
    // Returned before `accepted` is looked at, so that sFalse is not mistaken for a refusal.
    if (result == zel::sFalse) return zel::sFalse;
    return accepted ? zel::sOk : eProcessFinished;
}

// Called by OnComplete with the execution lock owned. On success the new thread is responsible for
// the lock; on failure it stays with the caller.
result_t StateMachineStarter::WaitUserAcceptanceAsync() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "WaitUserAcceptanceAsync");
    bool exists = false;
    {
        std::lock_guard guard(m_threadLock);
        exists = m_threadRequester.exists;
    }
    if (!ZEL_CHECK_BOOL_AS(GetTracer(), !exists, "!m_threadRequester", nullptr)) return zel::eAlreadyExists;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), CreateStopEventIfNeeded(), "CreateStopEventIfNeeded()");

    std::lock_guard guard(m_threadLock);
    // Checked again, because the mutex was free while the stop event was being created.
    if (m_threadRequester.exists) return zel::eAlreadyExists;
    // Reset before the start, or a join could take the previous thread's end for this one's.
    m_threadRequester.finished = false;
    // The mutex is held across the start. A thread that finishes at once must wait for it before
    // setting `finished`, so `exists` is in place by then.
    if (!m_threadRequester.thread.Start([this] { RunRequesterThread(); })) return LastWin32Error();
    m_threadRequester.exists = true;
    m_threadRequester.stopRequested = false;
    return zel::sOk;
}

void StateMachineStarter::RunRequesterThread() noexcept {
    {
        // Handed over by OnComplete.
        ExecutionGuard lock(m_executionLock, std::adopt_lock);
        const result_t result =
            zel::Boundary(GetTracer(), ST_NAME "WaitUserAcceptanceAsync: ", [&]() -> result_t {
                // A stop that came before the question would not reach it.
                if (m_stopRequested.load()) {
                    ZEL_TRACE(GetTracer(), kInfo) << ST_NAME "WaitUserAcceptanceAsync"
                                                  << " stopped, not asking";
                    return zel::eCancelled;
                }
                return WaitUserAcceptance(!CheckContinue);
            });
        // Nobody waits for the answer on this path. The stored flag is left as it is, and the next
        // Start loads it and continues the question.
        static_cast<void>(result);
    }
    // By now the inner block has freed the execution lock, so whoever sees `finished` does not
    // find it still held by this thread.
    std::lock_guard guard(m_threadLock);
    m_threadRequester.finished = true;
    m_threadEnded.notify_all();
}

// The caller must have set `stopRequested` first, which makes it the only one to join. Never to be
// called on the question thread, which would wait for itself.
void StateMachineStarter::JoinThreadRequester() {
    std::unique_lock guard(m_threadLock);
    // The thread may have passed its stop check and not wait for the user yet: the cancel is
    // repeated until the question ends.
    while (!m_threadEnded.wait_for(guard, kCancelRepeat, [&] { return m_threadRequester.finished; })) {
        // Released for the cancel, because the thread needs this mutex to report its end.
        guard.unlock();
        CancelQuery();
        guard.lock();
    }
    guard.unlock();
    m_threadRequester.thread.Join();
}

void StateMachineStarter::CleanupThreadRequester() {
    {
        std::lock_guard guard(m_threadLock);
        // No thread, or another caller is already joining it. In the second case this returns
        // without waiting for that join.
        if (!m_threadRequester.exists || m_threadRequester.stopRequested) return;
        m_threadRequester.stopRequested = true;
    }
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "CleanupThreadRequester"
                                    << " waiting thread...";
    JoinThreadRequester();
    std::lock_guard guard(m_threadLock);
    // The slot is emptied only after the join; until then WaitUserAcceptanceAsync refuses a new
    // thread with eAlreadyExists.
    m_threadRequester.thread = zel::system::Thread();
    m_threadRequester.exists = false;
    m_threadRequester.stopRequested = false;
}

// ---------------------------------------------------------------------------------------------
// Stored flag

result_t StateMachineStarter::LoadState(TfuStarterState& state) {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "LoadState");
    zel::ComPtr<zel::ISerializableDataStorage> serDataStorage;
    ZEL_RETURN_IF_FAILED_AS(
        GetTracer(), OpenDataStorage(serDataStorage),
        "m_serDataStorageFactory->CreateSerializableDataStorage(m_storage, serDataStorage.Ref())");
    // A failed query counts as "no data" too; `state` is left alone and the result is sFalse.
    if (serDataStorage->HasData(TfuStarterDataNode) != zel::sOk) return zel::sFalse;

    // Read aside: a failed read leaves the caller's state as it was.
    TfuStarterState data = state;
    const zel::TypedRecord record = RecordOf(data);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), serDataStorage->GetData(TfuStarterDataNode, &record),
                            "serDataStorage->GetData(TfuStarterDataNode, data)");
    state = data;
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "LoadState"
                                    << ": got state: "
                                    << " requireManualUpgrade: " << state.requireManualUpgrade;
    return zel::sOk;
}

result_t StateMachineStarter::StoreState(const TfuStarterState& state) {
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "StoreState"
                                    << ": state: "
                                    << " requireManualUpgrade: " << state.requireManualUpgrade;
    zel::ComPtr<zel::ISerializableDataStorage> serDataStorage;
    ZEL_RETURN_IF_FAILED_AS(
        GetTracer(), OpenDataStorage(serDataStorage),
        "m_serDataStorageFactory->CreateSerializableDataStorage(m_storage, serDataStorage.Ref())");
    const zel::TypedRecord record = RecordOf(state);
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), serDataStorage->SetData(TfuStarterDataNode, &record),
                            "serDataStorage->SetData(TfuStarterDataNode, data)");
    // Success is reported only after the flush, since the flag has to be there for the next start
    // of the service.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), m_storage->Flush(), "m_storage->Flush()");
    ZEL_TRACE(GetTracer(), kDetail) << ST_NAME "StoreState"
                                    << ": done";
    return zel::sOk;
}

result_t StateMachineStarter::ResetState() {
    // Changed in memory first; if storing fails, the memory already says false while the storage
    // may still say true.
    m_state.requireManualUpgrade = false;
    return StoreState(m_state);
}

// Opened anew for each load and store, so no view of the storage is held between them.
result_t StateMachineStarter::OpenDataStorage(zel::ComPtr<zel::ISerializableDataStorage>& serDataStorage) {
    const result_t result =
        m_serDataStorageFactory->CreateSerializableDataStorage(m_storage.Get(), serDataStorage.Ref());
    if (ZEL_FAILED(result)) return result;
    // A factory that reports success without a storage gives nothing to read or write.
    return serDataStorage ? zel::sOk : zel::eUnexpected;
}

// ---------------------------------------------------------------------------------------------
// Configuration

result_t StateMachineStarter::RequestUpdates() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "RequestUpdates");
    // Declared outside the boundary so that the id is cleared only after an exception has been
    // turned into a result.
    const UpdatingThreadScope updating(m_updatingThreadId);
    return zel::Boundary(GetTracer(), ST_NAME "RequestUpdates ", [&] {
        // The updater gets the bare file name, without its folder; GetConfigPath works with the
        // full path.
        const wstring_t fileName(ConfigFileName(m_settings.configFilePath.view()));
        // Attach takes over the new object's first reference without adding one, so the updater
        // goes away when the lambda ends.
        const auto configUpdater = zel::ComPtr<ConfigUpdater>::Attach(
            new zel::detail::ObjectImpl<ConfigUpdater>(GetServiceLocator(), GetTracer()));
        const wstring_t componentId(zel::system::Utf8ToUtf16(m_settings.componentId.view()));
        const result_t result = configUpdater->Update(componentId, fileName, m_settings.overlapSourceUrl);
        ZEL_TRACE(GetTracer(), kInfo) << "update result: " << ResultCode{result};
        return result;
    });
}

result_t StateMachineStarter::GetConfigPath(wstring_t& filePath) {
    zel::ComPtr<zel::IEnvironment> env;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), zel::GetInterface(GetServiceLocator(), env.Ref()),
                            "zel::GetInterface(GetServiceLocator(), env.Ref())");
    // The configured path may contain environment variables, so the file can be looked for only
    // after they are expanded.
    ZEL_RETURN_IF_FAILED_AS(GetTracer(),
                            env->ExpandEnvironmentVars(m_settings.configFilePath.c_str(), &filePath),
                            "env->ExpandEnvironmentVars(m_settings.configFilePath.c_str(), filePath)");
    return zel::sOk;
}

result_t StateMachineStarter::RemoveConfigFileIfNeeded() {
    ZEL_TRACE_ENTRY(GetTracer(), ST_NAME "RemoveConfigFileIfNeeded");
    wstring_t filePath;
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), GetConfigPath(filePath), "GetConfigPath(filePath)");
    // A missing file is a success, which lets Start call this without knowing whether the update
    // wrote one.
    if (zel::filesystem::IsExists(filePath.c_str()) != zel::sOk) return zel::sOk;
    ZEL_TRACE(GetTracer(), kInfo) << ST_NAME "RemoveConfigFileIfNeeded"
                                  << " File '" << filePath << "' exists, remove it";
    ZEL_RETURN_IF_FAILED_AS(GetTracer(), zel::filesystem::RemoveFile(filePath.c_str()),
                            "zel::filesystem::RemoveFile(filePath)");
    return zel::sOk;
}

} // namespace vq::service::tfu
