// The object the host calls when the product's service starts and stops: it decides whether the
// TFU process may run, fetches a fresh upgrade configuration, runs the state machine to its end,
// remembers a required manual upgrade across restarts and asks the user about it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "updater/product_requester.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/state_machine_starter.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/object.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"
#include "zel/system/sync.h"

namespace vq::service::tfu {

// The direct-creation function of class id 0x6C451755: `settings` points to a
// StateMachineStarterSettings record.
zel::result_t CreateStateMachineStarter(zel::IServiceLocator* locator, const void* settings,
                                        zel::IObject** object);

// A non-recursive lock that is not tied to a thread: the holder may hand it to another thread,
// which releases it. OnComplete hands it to the requester thread so no one can take it in between.
class ExecutionLock {
public:
    bool try_lock() noexcept;
    bool try_lock_for(std::chrono::milliseconds timeout);
    void lock();
    void unlock() noexcept;

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_owned = false;
};

class StateMachineStarter : public IStateMachineStarter,
                            public ITfuProcessNotification,
                            private zel::TracerProvider,
                            private zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<IStateMachineStarter, ITfuProcessNotification>;

    StateMachineStarter(zel::IServiceLocator* locator, zel::ITracer* tracer, zel::IPersistentStorage* storage,
                        zel::ISerializableDataStorageFactory* serDataStorageFactory,
                        const StateMachineStarterSettings& settings);
    ~StateMachineStarter();
    StateMachineStarter(const StateMachineStarter&) = delete;
    StateMachineStarter& operator=(const StateMachineStarter&) = delete;

    // IStateMachineStarter
    zel::result_t ZEL_CALL Start() override;
    zel::result_t ZEL_CALL Stop() override;
    zel::result_t ZEL_CALL IsRequireManualUpgrade() override;
    zel::result_t ZEL_CALL GetUpdatingThreadId(std::uint32_t* threadId) override;

    // ITfuProcessNotification
    zel::result_t ZEL_CALL OnStart() override;
    zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) override;
    zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t activityId, zel::result_t result) override;
    zel::result_t ZEL_CALL Reserved7(std::uint32_t word1, std::uint32_t word2, std::uint32_t word3,
                                     std::uint32_t word4) override;
    zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) override;

private:
    zel::ITracer* GetTracer() const noexcept { return zel::TracerProvider::GetTracer(); }
    zel::IServiceLocator* GetServiceLocator() const noexcept {
        return zel::ServiceLocatorProvider::GetServiceLocator();
    }

    zel::result_t StartImpl();
    zel::result_t StopImpl();
    zel::result_t OnCompleteImpl(zel::result_t result);

    zel::result_t CreateStopEventIfNeeded();
    void SignalStopEvent() noexcept;
    // sOk when not signalled, eCancelled when signalled, the wait's failure otherwise.
    zel::result_t CheckNotStopped();

    zel::result_t GetStateMachine(zel::ComPtr<IStateMachine>& stateMachine);
    zel::result_t CheckStateMachineReady(const zel::ComPtr<IStateMachine>& stateMachine);
    zel::result_t ParseStateMachineResult(zel::result_t stateMachineResult);

    zel::result_t GetProductRequester(zel::ComPtr<updater::IProductRequester>& requester);
    void CancelQuery() noexcept;
    // Takes the execution lock, repeating the cancel of a user question while it waits.
    void WaitForExecutionLock();
    zel::result_t WaitUserAcceptance(bool continueOperation);
    zel::result_t WaitUserAcceptanceAsync();
    void RunRequesterThread() noexcept;
    // Waits for the question thread to end, repeating the cancel of its question meanwhile.
    void JoinThreadRequester();
    void CleanupThreadRequester();

    zel::result_t LoadState(TfuStarterState& state);
    zel::result_t StoreState(const TfuStarterState& state);
    zel::result_t ResetState();
    zel::result_t OpenDataStorage(zel::ComPtr<zel::ISerializableDataStorage>& serDataStorage);

    zel::result_t RequestUpdates();
    zel::result_t GetConfigPath(zel::types::wstring_t& filePath);
    zel::result_t RemoveConfigFileIfNeeded();

    zel::ComPtr<zel::IPersistentStorage> m_storage;
    zel::ComPtr<zel::ISerializableDataStorageFactory> m_serDataStorageFactory;
    const StateMachineStarterSettings m_settings;
    TfuStarterState m_state;
    ExecutionLock m_executionLock;
    std::mutex m_stateMachineLock;
    zel::ComPtr<IStateMachine> m_stateMachine;
    // Stop signals the event from any thread while a Start may be creating it.
    std::mutex m_stopEventLock;
    zel::system::Event m_stopEvent;
    std::atomic<std::uint32_t> m_updatingThreadId{0};
    // Set by Stop and at destruction, also when the stop event does not exist yet: a question
    // thread started afterwards does not ask.
    std::atomic<bool> m_stopRequested{false};
    // Stop cancels through the requester from any thread while a question may be fetching it.
    std::mutex m_productRequesterLock;
    zel::ComPtr<updater::IProductRequester> m_productRequester;
    // The question thread. `exists`, `stopRequested` and `finished` are read and written under
    // the lock; the thread object is joined outside it while `stopRequested` keeps others away.
    // `finished` is set by the thread itself when its question is over.
    struct ThreadRequester {
        zel::system::Thread thread;
        bool exists = false;
        bool stopRequested = false;
        bool finished = false;
    };
    std::mutex m_threadLock;
    std::condition_variable m_threadEnded;
    ThreadRequester m_threadRequester;
};

} // namespace vq::service::tfu
