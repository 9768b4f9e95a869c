// Service status through the service control manager itself. A notification registers a record
// of this layer with NotifyServiceStatusChangeW; its callback (queued by Windows to the
// registering thread, run during that thread's alertable wait) copies the status into the
// caller's block and calls the caller's callback, unless the service handle was closed first.
// Services declared through `standin` (tests) are served by the stand-in manager instead.
#include "zel/system/service_control.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "../service_control_standin.h"
#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system {
namespace {

namespace w = win32;

struct Registration {
    w::ServiceNotify native{}; // first member: Windows hands its address back
    ScHandle handle = nullptr;
    ServiceNotify* notify = nullptr;
    bool cancelled = false;
    bool reported = false; // Windows has called back and will not again
};
static_assert(sizeof(ServiceStatusProcess) == sizeof(w::ServiceNotify::status));

struct Registrations {
    std::mutex mutex;
    // Blocks Windows may still write to and call back with. One that has called back goes at the
    // next registration or close (not from inside its own callback, which Windows may still be
    // returning through); one whose handle was closed first stays: Windows documents no point
    // after which it is sure not to call back.
    std::vector<std::unique_ptr<Registration>> live;
};

// Never destroyed: callbacks may still arrive during static destruction. In static storage, so
// that unloading the library takes it along.
Registrations& R() {
    alignas(Registrations) static unsigned char storage[sizeof(Registrations)];
    static Registrations* registrations = new (storage) Registrations;
    return *registrations;
}

w::HANDLE Native(ScHandle handle) { return reinterpret_cast<w::HANDLE>(handle); }

// Called with the mutex held.
void ForgetLocked(const Registration* registration) {
    auto& live = R().live;
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const auto& r) { return r.get() == registration || r->reported; }),
               live.end());
}

namespace scm = detail::standin_scm;

std::uint32_t Failure(standin::ServiceControlCall call) { return scm::Failure(call); }

void __stdcall OnStatus(void* parameter) {
    auto* registration = static_cast<Registration*>(parameter);
    ServiceNotify* notify;
    {
        std::lock_guard lock(R().mutex);
        registration->reported = true; // whether or not its handle was closed meanwhile
        if (registration->cancelled) return;
        registration->cancelled = true; // one registration reports once
        notify = registration->notify;
    }
    notify->notificationStatus = registration->native.notificationStatus;
    std::memcpy(&notify->serviceStatus, registration->native.status, sizeof notify->serviceStatus);
    notify->notificationTriggered = registration->native.notificationTriggered;
    notify->serviceNames = nullptr;
    notify->notifyCallback(notify);
}

} // namespace

ScHandle OpenSCManager(const char16_t* machine, const char16_t* database, std::uint32_t access) {
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kOpenManager)) {
        SetLastError(error);
        return nullptr;
    }
    return reinterpret_cast<ScHandle>(w::OpenSCManagerW(machine, database, access));
}

ScHandle OpenService(ScHandle manager, const char16_t* name, std::uint32_t access) {
    if (manager == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return nullptr;
    }
    if (name == nullptr || *name == u'\0') {
        SetLastError(kErrorInvalidName);
        return nullptr;
    }
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kOpenService)) {
        SetLastError(error);
        return nullptr;
    }
    if (ScHandle declared = scm::OpenDeclared(name, access)) return declared;
    return reinterpret_cast<ScHandle>(w::OpenServiceW(Native(manager), name, access));
}

bool CloseServiceHandle(ScHandle handle) {
    if (handle == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (scm::Owns(handle)) return scm::Close(handle);
    {
        std::lock_guard lock(R().mutex);
        for (auto& r : R().live)
            if (r->handle == handle) r->cancelled = true;
        ForgetLocked(nullptr);
    }
    return w::CloseServiceHandle(Native(handle)) != 0;
}

bool QueryServiceStatus(ScHandle service, ServiceStatusProcess* status) {
    if (service == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (scm::Owns(service)) return scm::Query(service, status);
    if (status == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    w::DWORD needed = 0;
    return w::QueryServiceStatusEx(Native(service), w::kScStatusProcessInfo, status, sizeof *status,
                                   &needed) != 0;
}

std::uint32_t NotifyServiceStatusChange(ScHandle service, std::uint32_t mask, ServiceNotify* notify) {
    if (service == nullptr) return kErrorInvalidHandle;
    if (scm::Owns(service)) return scm::Notify(service, mask, notify);
    if (notify == nullptr || notify->version != kServiceNotifyStatusChangeVersion ||
        notify->notifyCallback == nullptr || mask == 0)
        return kErrorInvalidParameter;
    if (const std::uint32_t error = Failure(standin::ServiceControlCall::kNotify)) return error;
    Registration* registration;
    try {
        auto owned = std::make_unique<Registration>();
        registration = owned.get();
        registration->native.version = kServiceNotifyStatusChangeVersion;
        registration->native.callback = &OnStatus;
        registration->handle = service;
        registration->notify = notify;
        std::lock_guard lock(R().mutex);
        ForgetLocked(nullptr);
        R().live.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
    const w::DWORD error = w::NotifyServiceStatusChangeW(Native(service), mask, &registration->native);
    if (error != kErrorSuccess) {
        // Not registered: Windows will never call back with this block.
        std::lock_guard lock(R().mutex);
        ForgetLocked(registration);
    }
    return error;
}

} // namespace zel::system
