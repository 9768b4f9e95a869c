// The TFU state machine: runs the registered activities one attempt at a time, stores its position
// and attempt bookkeeping after every step, waits between attempts, rolls a failed process back and
// reports the outcome. A run executes on the thread that calls Start; Stop, status queries, power
// events and the notification relays may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "activities.h"
#include "app_core/loader/power_events.h"
#include "vq/helpers/event_waiter.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/state.h"
#include "vq/services/tfu/state_configuration_serialization.h"
#include "vq/services/tfu/state_machine.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/dispatcher.h"
#include "zel/rtl/object.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"
#include "zel/system/sync.h"

namespace vq::service::tfu {

// Facts the engine keeps for itself in nodes of their own, which a reader of the other nodes passes
// over.

// The calls of the current activity that the end of the process cut off. The first call cut off is
// continued once without being counted (`continued` while that continuation runs); a call cut off
// after it counts as a used attempt. Cleared when a call returns and with the attempt bookkeeping.
struct InterruptedAttemptInfo {
    bool cutOff = false;
    bool continued = false;
    friend bool operator==(const InterruptedAttemptInfo&, const InterruptedAttemptInfo&) = default;
};
ZEL_SER_RECORD(InterruptedAttemptInfo, 0x2C7D41E3, "interruptedAttemptInfo", ZEL_SER_FIELD(cutOff),
               ZEL_SER_FIELD(continued));

// An activity of the walk under way asked to try the process again: the request waits for the end
// of the walk, also when a restart comes in between. Cleared when the retry handling takes it up.
struct TryAgainRequestInfo {
    bool inWalk = false;
    friend bool operator==(const TryAgainRequestInfo&, const TryAgainRequestInfo&) = default;
};
ZEL_SER_RECORD(TryAgainRequestInfo, 0x6F0B93A5, "tryAgainRequestInfo", ZEL_SER_FIELD(inWalk));

inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 InterruptedAttemptInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const InterruptedAttemptInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
inline zel::result_t GetNodeInfo(const JsonSerializerPtr& serializer, const StateConfiguration& configuration,
                                 TryAgainRequestInfo& info) noexcept {
    return detail::GetNodeInfo(serializer, configuration, info);
}
inline zel::result_t SetNodeInfo(const JsonSerializerPtr& serializer, StateConfiguration& configuration,
                                 const TryAgainRequestInfo& info) noexcept {
    return detail::SetNodeInfo(serializer, configuration, info);
}
zel::trace::Record& operator<<(zel::trace::Record& record, const InterruptedAttemptInfo& info) noexcept;
zel::trace::Record& operator<<(zel::trace::Record& record, const TryAgainRequestInfo& info) noexcept;

// The direct-creation function of class id 0xE493D666: `settings` points to a Settings record.
zel::result_t CreateStateMachine(zel::IServiceLocator* locator, const void* settings, zel::IObject** object);

enum class Action : std::uint32_t { Execute = 0, Rollback = 1 };

using TfuProcessDispatcher =
    zel::EventDispatcher<ITfuProcessNotificationSubscription, ITfuProcessNotification>;
using InstallDispatcher = zel::EventDispatcher<IInstallNotificationSubscription, IInstallNotification>;
using DistribInfoDispatcher =
    zel::EventDispatcher<IDistribInfoNotificationSubscription, IDistribInfoNotification>;

class StateMachine : public IStateMachine,
                     public ITfuProcessNotification,
                     public TfuProcessDispatcher,
                     public IInstallNotification,
                     public InstallDispatcher,
                     public IDistribInfoNotification,
                     public DistribInfoDispatcher,
                     public app_core::loader::IPowerEvents,
                     private zel::TracerProvider,
                     private zel::ServiceLocatorProvider {
public:
    using Interfaces =
        zel::object::Ifaces<IStateMachine, ITfuProcessNotification, ITfuProcessNotificationSubscription,
                            IInstallNotification, IInstallNotificationSubscription, IDistribInfoNotification,
                            IDistribInfoNotificationSubscription, app_core::loader::IPowerEvents>;

    StateMachine(zel::IServiceLocator* locator, zel::ITracer* tracer, zel::IPersistentStorage* storage,
                 zel::ISerializableDataStorage* serDataStorage, const Settings& settings);
    ~StateMachine();
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // IStateMachine
    zel::result_t ZEL_CALL Start() override;
    zel::result_t ZEL_CALL Stop() override;
    zel::result_t ZEL_CALL ContinueIfNeeded() override;
    zel::result_t ZEL_CALL AddActivity(ActivityIndex index, IActivity* activity) override;
    zel::result_t ZEL_CALL IsProcessing() override;
    zel::result_t ZEL_CALL GetStatus(std::uint32_t* status) override;
    zel::result_t ZEL_CALL SetStatus(std::uint32_t status) override;

    // ITfuProcessNotification relay
    zel::result_t ZEL_CALL OnStart() override;
    zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) override;
    zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t activityId, zel::result_t result) override;
    zel::result_t ZEL_CALL Reserved7(std::uint32_t word1, std::uint32_t word2, std::uint32_t word3,
                                     std::uint32_t word4) override;
    zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) override;

    // IInstallNotification relay
    zel::result_t ZEL_CALL Reserved3() override;
    zel::result_t ZEL_CALL Reserved4() override;
    zel::result_t ZEL_CALL Reserved5() override;
    zel::result_t ZEL_CALL Reserved6() override;

    // IDistribInfoNotification relay
    zel::result_t ZEL_CALL OnReceivedInfo(std::uint32_t info) override;
    zel::result_t ZEL_CALL OnDistributiveDownloaded(const zel::types::wstring_t& path) override;

    // app_core::loader::IPowerEvents
    zel::result_t ZEL_CALL OnSystemSuspending() override;
    zel::result_t ZEL_CALL OnSystemWakedUp(std::int32_t reason) override;
    zel::result_t ZEL_CALL OnSystemShuttingDown() override;

private:
    using Duration = helpers::EventWaiter::Duration;

    friend zel::result_t CreateStateMachine(zel::IServiceLocator*, const void*, zel::IObject**);

    zel::ITracer* GetTracer() const noexcept { return zel::TracerProvider::GetTracer(); }
    zel::IServiceLocator* GetServiceLocator() const noexcept {
        return zel::ServiceLocatorProvider::GetServiceLocator();
    }

    // Status and stored records.
    zel::result_t LoadState();
    zel::result_t SaveState();
    zel::result_t StoreStatus(std::uint32_t value);
    std::uint32_t GetStatusImpl() const noexcept { return m_status.load(std::memory_order_acquire); }
    bool IsAllowToChangeStateTo(std::uint32_t status) const noexcept;
    zel::result_t SetPersistentServiceSettings(bool isOn);
    zel::result_t GetCurrentState(State& state);
    zel::result_t GetCurrentStateOrInitial(State& state);
    zel::result_t SetState(const State& state);
    zel::result_t SetToRollingBack(bool rollingBack);

    // The top level of a run.
    zel::result_t RunProcess();
    zel::result_t Prepare();
    zel::result_t PrepareContinuation();
    zel::result_t IsProcessNotCompleted();
    zel::result_t StartImpl();
    zel::result_t StartImplBody();

    // The activity walk.
    zel::result_t Process();
    zel::result_t ProcessActivity(Action action, State& state);
    zel::result_t ProcessOneAttemptForActivity(Action action, State& state,
                                               const zel::ComPtr<IActivity>& activity);
    zel::result_t ParseActivityResult(zel::result_t result, Action action, State& state);
    zel::result_t FinishProcessingActivityAttempt(State& state);
    zel::result_t UpdateStateForAction(Action action, State& state);
    zel::result_t IncreaseAttempts(State& state, bool& exceedAttempts);
    zel::result_t DecreaseAttempts(State& state, bool resetLastAttempt);
    std::optional<RetryProcessingInfo> GetRetryProcessingInfo(const State& state);
    zel::result_t ResetRetryData(State& state);
    zel::result_t SettleInterruptedAttempt(Action action, State& state);
    zel::result_t ClearInterruptedAttempt(State& state, bool keepCutOff);
    // Waits until the retry period, and at least minimumPeriodSeconds, has passed since the last
    // attempt began.
    zel::result_t WaitForAttempt(const State& state, std::int64_t minimumPeriodSeconds = 0);
    zel::result_t CheckNotStopping(Duration duration);

    // Retry, rollback and completion.
    zel::result_t CheckPreconditions(State& state);
    // `resumed`: the walk continues a rollback that a stored state shows under way.
    zel::result_t RollbackProcess(bool resumed);
    zel::result_t ProcessRetryActions(bool& needRetry, Duration& retryPeriod);
    zel::result_t ProcessRetryAtStart();
    zel::result_t CompleteProcess(zel::result_t result);
    TryAgainInfo GetTryAgainInfo();
    CompletionInfo GetCompletionInfo();
    template <class T>
    zel::result_t CleanupNodeInfo(State& state);
    template <class T>
    zel::result_t CleanupNodeInfo();
    zel::result_t NoteTryAgainRequest(State& state);
    zel::result_t GetInitialState(State& state);
    zel::result_t GetInitialConfiguration(StateConfiguration& configuration);
    zel::result_t SetToInitialState();

    // Nodes of the configuration text.
    template <class T>
    zel::result_t GetNodeInfo(const StateConfiguration& configuration, T& info);
    template <class T>
    zel::result_t SetNodeInfo(StateConfiguration& configuration, const T& info);
    zel::result_t GetJsonSerializer(JsonSerializerPtr& serializer);

    // Destroyed in the reverse order: the waiter first, the persistent storage last (the tracer and
    // the locator live in the bases and go after it).
    zel::ComPtr<zel::IPersistentStorage> m_storage;
    zel::ComPtr<zel::ISerializableDataStorage> m_serDataStorage;
    const Settings m_settings;
    std::atomic<std::uint32_t> m_status{status::DisabledPermanently};
    Activities m_activities;
    std::optional<StateConfiguration> m_initialConfiguration;
    // Guards the existence of the two events and makes the test and reset of Prepare one step.
    std::mutex m_eventsLock;
    zel::system::Event m_stopEvent;
    zel::system::Event m_readyEvent;
    std::mutex m_threadLock;
    zel::system::Thread m_continuationThread;
    std::mutex m_serializerLock;
    JsonSerializerPtr m_jsonSerializer;
    ProcessingActivity m_processingActivity;
    helpers::EventWaiter m_stopWaiter;
};

} // namespace vq::service::tfu
