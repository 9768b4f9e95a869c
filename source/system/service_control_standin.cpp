// The stand-in service control manager: services live in this process only, declared and moved
// between states by the host or a test. Notifications go to the registering thread as queued
// callbacks, so they run during that thread's alertable wait as they would on Windows. It is the
// whole manager of the POSIX backend; the Win32 backend serves the services declared here from it
// and every other one from the machine's manager.
#include "service_control_standin.h"

#include <atomic>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zel/system/error.h"
#include "zel/system/sync.h"

namespace zel::system {

namespace {

// One request to be told of a state change. Its service's pending list, the handle it was made
// through and the queued callback share it, so it outlives whichever of them goes first.
struct Registration {
    // Compared by Close to find this handle's entries in the service's pending list.
    ScHandle handle = nullptr;
    // The caller's own block, not copied: the callback's results are written into it, so it must
    // stay alive until the callback has run or the handle is closed.
    ServiceNotify* notify = nullptr;
    // Wanted states, one bit each as computed by MaskOf.
    std::uint32_t mask = 0;
    ThreadId thread = 0;
    // Set when the handle is closed, when the service is deleted, and also once the callback is
    // being delivered. In each case the registration is spent and Notify may prune it.
    bool cancelled = false; // guarded by the manager's mutex
};

// Shared by the manager's table and every handle opened on it, so a deleted service lives on until
// its last handle is closed.
struct Service {
    std::u16string name;
    std::uint32_t state = kServiceStopped;
    // Tells handles that outlive the deletion to refuse new registrations; Query still reports the
    // last state.
    bool deleted = false;
    // Holds only registrations whose mask lacks the current state: Notify queues a match at once,
    // and SetServiceState takes out those that the new state matches.
    std::vector<std::shared_ptr<Registration>> pending;
};

} // namespace

// What an ScHandle points to. The same type serves manager and service handles, told apart by the
// manager flag; for a manager handle the service pointer stays null, so the flag has to be checked
// before it is used.
struct ServiceControlObject {
    bool manager = false;
    std::uint32_t access = 0;
    std::shared_ptr<Service> service; // service handles only
    // Registrations made through this handle, pending or queued, until it is closed.
    std::vector<std::shared_ptr<Registration>> registrations;
};

namespace {

struct Manager {
    std::mutex mutex;
    std::unordered_map<std::u16string, std::shared_ptr<Service>> services;
    // Every open handle. Membership is the validity test, and the set does not own the objects:
    // Close deletes them.
    std::unordered_set<ScHandle> handles;
    // Injected errors indexed by ServiceControlCall, 0 for none. Atomic because FailServiceControl
    // writes them without taking the mutex.
    std::atomic<std::uint32_t> failures[3] = {};
};

// Never destroyed: threads may still close handles during static destruction.
Manager& M() {
    // Placed in static storage, never destroyed: unloading the library takes it with the image.
    alignas(Manager) static unsigned char storage[sizeof(Manager)];
    // A function-local static, so threads racing on the first call still construct one manager.
    static Manager* manager = new (storage) Manager;
    return *manager;
}

// Folds only A to Z, so "Spooler" and "SPOOLER" give the same key while letters outside ASCII must
// match exactly. The name must not be null.
std::u16string Key(const char16_t* name) {
    std::u16string key(name);
    for (char16_t& c : key)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return key;
}

bool Empty(const char16_t* text) { return text == nullptr || *text == 0; }

bool ValidState(std::uint32_t state) { return state >= kServiceStopped && state <= kServicePaused; }

// The notification bit of a state: state 1 gives 1, state 4 gives 1 << 3 = 8. The state must have
// passed ValidState, as a 0 would make the shift count wrap.
std::uint32_t MaskOf(std::uint32_t state) { return 1u << (state - 1); }

// Queues the callback of `registration` to its thread. Called with the manager's mutex held; the
// callback itself takes the mutex only to learn whether the handle was closed meanwhile.
void QueueLocked(const std::shared_ptr<Registration>& registration, std::uint32_t state) {
    // Captures the shared pointer and the state by value. The registration thus survives the
    // closing of its handle, and the callback reports the state that triggered it even if the
    // service has moved on since.
    auto deliver = [registration, state] {
        ServiceNotify* notify = nullptr;
        {
            // The lock ends before the callback is called, because the callback may register again
            // or close its handle, and both take this non-recursive mutex.
            std::lock_guard lock(M().mutex);
            if (registration->cancelled) return;
            registration->cancelled = true; // one registration reports once
            notify = registration->notify;
        }
        notify->notificationStatus = 0;
        notify->serviceStatus = ServiceStatusProcess{};
        notify->serviceStatus.serviceType = 0x10; // own process
        notify->serviceStatus.currentState = state;
        notify->notificationTriggered = MaskOf(state);
        notify->serviceNames = nullptr;
        notify->notifyCallback(notify);
    };
    // A thread that has ended can no longer be told; its registration just goes away.
    QueueUserApc(registration->thread, std::move(deliver));
}

// The declared service of that name (any case); null for a null or empty name.
std::shared_ptr<Service> ServiceLocked(const char16_t* name) {
    if (Empty(name)) return nullptr;
    Manager& m = M();
    auto found = m.services.find(Key(name));
    return found == m.services.end() ? nullptr : found->second;
}

// Looks the pointer up by value without dereferencing it, so a closed or foreign handle yields
// null instead of a read through a dead pointer. Needs the mutex held.
ServiceControlObject* FindLocked(ScHandle handle) {
    Manager& m = M();
    return m.handles.count(handle) != 0 ? handle : nullptr;
}

// Called with the mutex held. The object stays in its unique_ptr until the insertion has
// succeeded, so a throwing insert frees it; callers turn the bad_alloc into their own result.
ScHandle OpenLocked(const std::shared_ptr<Service>& service, std::uint32_t access) {
    auto object = std::make_unique<ServiceControlObject>();
    object->access = access;
    object->service = service;
    M().handles.insert(object.get());
    SetLastError(kErrorSuccess);
    return object.release();
}

} // namespace

namespace detail::standin_scm {

// Reading the error does not clear it: the call keeps failing until FailServiceControl stores 0.
std::uint32_t Failure(standin::ServiceControlCall call) {
    return M().failures[static_cast<std::size_t>(call)].load(std::memory_order_relaxed);
}

bool Owns(ScHandle handle) {
    std::lock_guard lock(M().mutex);
    return FindLocked(handle) != nullptr;
}

// Null without setting last error, both for an undeclared name and when memory runs out. Injected
// errors are not consulted here.
ScHandle OpenDeclared(const char16_t* name, std::uint32_t access) {
    std::lock_guard lock(M().mutex);
    try {
        auto service = ServiceLocked(name);
        return service ? OpenLocked(service, access) : nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ScHandle OpenManager(const char16_t* machine, const char16_t* database, std::uint32_t access) {
    // Only the local machine is served, given as null or an empty name.
    if (!Empty(machine)) {
        SetLastError(kErrorInvalidComputerName);
        return nullptr;
    }
    if (database != nullptr && std::u16string_view(database) != kServicesActiveDatabase) {
        SetLastError(kErrorDatabaseDoesNotExist);
        return nullptr;
    }
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    // Checked after the arguments, so an injected error never hides a bad machine or database
    // name.
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kOpenManager)) {
        SetLastError(error);
        return nullptr;
    }
    try {
        auto object = std::make_unique<ServiceControlObject>();
        object->manager = true;
        object->access = access;
        m.handles.insert(object.get());
        SetLastError(kErrorSuccess);
        return object.release();
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

ScHandle OpenService(ScHandle manager, const char16_t* name, std::uint32_t access) {
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    ServiceControlObject* owner = FindLocked(manager);
    // A service handle is refused here: services are opened through a manager handle only.
    if (owner == nullptr || !owner->manager) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (Empty(name)) {
        SetLastError(kErrorInvalidName);
        return nullptr;
    }
    // Comes before the lookup, so an injected error is reported for undeclared names too.
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kOpenService)) {
        SetLastError(error);
        return nullptr;
    }
    try {
        auto service = ServiceLocked(name);
        if (!service) {
            SetLastError(kErrorServiceDoesNotExist);
            return nullptr;
        }
        return OpenLocked(service, access);
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

// Invalidates the handle and withdraws its notifications in one locked step. Both locals are
// declared outside the locked block, so the object, its registrations and perhaps the last
// reference to a deleted service are destroyed after the mutex is released.
bool Close(ScHandle handle) {
    std::unique_ptr<ServiceControlObject> closed;
    std::vector<std::shared_ptr<Registration>> cancelled; // released after the lock
    {
        Manager& m = M();
        std::lock_guard lock(m.mutex);
        if (FindLocked(handle) == nullptr) {
            SetLastError(kErrorInvalidHandle);
            return false;
        }
        m.handles.erase(handle);
        closed.reset(handle);
        // Also those already queued: their callbacks see the flag.
        for (auto& registration : closed->registrations) registration->cancelled = true;
        // Null for a manager handle, which has no pending entries to remove.
        if (Service* service = closed->service.get()) {
            auto& pending = service->pending;
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [handle](const auto& r) { return r->handle == handle; }),
                          pending.end());
        }
        cancelled.swap(closed->registrations);
    }
    return true;
}

// Needs a service handle opened with kServiceQueryStatus. Only the type and the state are filled
// in; the other fields are value-initialized.
bool Query(ScHandle service, ServiceStatusProcess* status) {
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    ServiceControlObject* object = FindLocked(service);
    if (object == nullptr || object->manager) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if ((object->access & kServiceQueryStatus) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (status == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    *status = ServiceStatusProcess{};
    status->serviceType = 0x10;
    status->currentState = object->service->state;
    return true;
}

// Returns the error code directly and leaves last error alone. A registration serves one callback,
// so a caller that wants the next change has to call again, from the thread that is to receive it.
std::uint32_t Notify(ScHandle service, std::uint32_t mask, ServiceNotify* notify) {
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    ServiceControlObject* object = FindLocked(service);
    if (object == nullptr || object->manager) return kErrorInvalidHandle;
    if ((object->access & kServiceQueryStatus) == 0) return kErrorAccessDenied;
    if (notify == nullptr || notify->version != kServiceNotifyStatusChangeVersion ||
        notify->notifyCallback == nullptr || mask == 0)
        return kErrorInvalidParameter;
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kNotify)) return error;
    Service& target = *object->service;
    if (target.deleted) return kErrorServiceDoesNotExist;
    try {
        auto registration = std::make_shared<Registration>();
        registration->handle = service;
        registration->notify = notify;
        registration->mask = mask;
        // The callback is queued to the thread that registers, whichever thread changes the state
        // later.
        registration->thread = CurrentThreadId();
        auto& own = object->registrations;
        // Drops spent registrations first, so a handle that registers again after each callback
        // does not gather them until it is closed.
        own.erase(std::remove_if(own.begin(), own.end(), [](const auto& r) { return r->cancelled; }),
                  own.end());
        // Recorded with the handle before queueing, so that Close can cancel it even when it never
        // enters the pending list.
        own.push_back(registration);
        // Already in a wanted state: reported at once.
        if ((mask & MaskOf(target.state)) != 0)
            QueueLocked(registration, target.state);
        else
            target.pending.push_back(std::move(registration));
        return kErrorSuccess;
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
}

} // namespace detail::standin_scm

namespace standin {

// Declares a service in the given state. Names that differ only in ASCII case count as duplicates
// and are refused. Installing a name again after DeleteService makes a new service; handles on the
// old one do not move over.
bool InstallService(const char16_t* name, std::uint32_t state) {
    if (Empty(name)) {
        SetLastError(kErrorInvalidName);
        return false;
    }
    if (!ValidState(state)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    try {
        std::u16string key = Key(name);
        if (m.services.count(key) != 0) {
            SetLastError(kErrorServiceExists);
            return false;
        }
        auto service = std::make_shared<Service>();
        service->name = name;
        service->state = state;
        m.services.emplace(std::move(key), std::move(service));
        return true;
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
}

bool SetServiceState(const char16_t* name, std::uint32_t state) {
    if (!ValidState(state)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    const auto found = ServiceLocked(name);
    if (!found) {
        SetLastError(kErrorServiceDoesNotExist);
        return false;
    }
    Service& service = *found;
    service.state = state;
    auto& pending = service.pending;
    // Moves the registrations that want the new state to the back, keeping both groups in order.
    // With masks 1, 8, 9 and state 4, whose bit is 8, the first stays and the other two are queued
    // in the order they were made.
    auto reached = std::stable_partition(pending.begin(), pending.end(),
                                         [state](const auto& r) { return (r->mask & MaskOf(state)) == 0; });
    for (auto it = reached; it != pending.end(); ++it) QueueLocked(*it, state);
    pending.erase(reached, pending.end());
    return true;
}

// Takes the name out of the table. Open handles stay valid, but their pending registrations are
// dropped without a callback; those already queued are still delivered.
bool DeleteService(const char16_t* name) {
    std::shared_ptr<Service> removed; // released after the lock
    Manager& m = M();
    std::lock_guard lock(m.mutex);
    removed = ServiceLocked(name);
    if (!removed) {
        SetLastError(kErrorServiceDoesNotExist);
        return false;
    }
    removed->deleted = true;
    for (auto& registration : removed->pending) registration->cancelled = true;
    removed->pending.clear();
    m.services.erase(Key(name));
    return true;
}

void FailServiceControl(ServiceControlCall call, std::uint32_t error) {
    M().failures[static_cast<std::size_t>(call)].store(error, std::memory_order_relaxed);
}

} // namespace standin

} // namespace zel::system
