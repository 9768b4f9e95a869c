// Service status through the service control manager: open the manager and a service, and ask to
// be told, on the asking thread, when the service reaches one of a set of states.
//
// The POSIX backend has no services of its own: it keeps a stand-in control manager inside the
// process, whose services the host or a test declares and moves between states (see `standin`).
// The Win32 backend asks the machine's manager, except for services declared to the stand-in,
// which are served by it (so the same tests run on both).
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel::system {

struct ServiceControlObject;
using ScHandle = ServiceControlObject*;

// Access rights.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;

// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Notification mask: the bit of a state is 1 << (state - 1).
inline constexpr std::uint32_t kServiceNotifyStopped = 0x01;
inline constexpr std::uint32_t kServiceNotifyStartPending = 0x02;
inline constexpr std::uint32_t kServiceNotifyStopPending = 0x04;
inline constexpr std::uint32_t kServiceNotifyRunning = 0x08;
inline constexpr std::uint32_t kServiceNotifyContinuePending = 0x10;
inline constexpr std::uint32_t kServiceNotifyPausePending = 0x20;
inline constexpr std::uint32_t kServiceNotifyPaused = 0x40;

inline constexpr std::uint32_t kServiceNotifyStatusChangeVersion = 2;

inline constexpr const char16_t* kServicesActiveDatabase = u"ServicesActive";

// Errors of this facility beside those of error.h.
inline constexpr std::uint32_t kErrorDatabaseDoesNotExist = 1065;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorInvalidComputerName = 1210;

struct ServiceStatusProcess {
    std::uint32_t serviceType;
    std::uint32_t currentState;
    std::uint32_t controlsAccepted;
    std::uint32_t win32ExitCode;
    std::uint32_t serviceSpecificExitCode;
    std::uint32_t checkPoint;
    std::uint32_t waitHint;
    std::uint32_t processId;
    std::uint32_t serviceFlags;
};

struct ServiceNotify;
using ServiceNotifyCallback = void (*)(ServiceNotify* notify);

// The caller's notification block; it must stay valid until the callback has run or the service
// handle is closed.
struct ServiceNotify {
    std::uint32_t version; // kServiceNotifyStatusChangeVersion
    ServiceNotifyCallback notifyCallback;
    void* context;
    // Filled before the callback runs.
    std::uint32_t notificationStatus; // 0
    ServiceStatusProcess serviceStatus;
    std::uint32_t notificationTriggered; // the mask bit of the state reached
    char16_t* serviceNames;              // always null here
};

// The manager of this machine: `machine` null or empty, `database` null or kServicesActiveDatabase.
// Null with last error 1210 for another machine, 1065 for another database.
ScHandle OpenSCManager(const char16_t* machine, const char16_t* database, std::uint32_t access);

// Null with last error 6 when `manager` is not an open manager handle, 123 for a null or empty
// name, 1060 when no such service exists. Service names compare without regard to ASCII case.
ScHandle OpenService(ScHandle manager, const char16_t* name, std::uint32_t access);

// False with last error 6 for a handle that is not open. Closing a service handle cancels the
// notifications registered through it that have not yet called back.
bool CloseServiceHandle(ScHandle handle);

// False with last error 6 for a handle that is not an open service handle, 5 without query access.
bool QueryServiceStatus(ScHandle service, ServiceStatusProcess* status);

// Registers for one notification: when the service is, now or later, in a state whose bit is in
// `mask`, the block is filled and its callback is queued to the calling thread, which runs it
// during its next alertable wait. Returns 0, or a Windows error: 6 for a handle that is not an
// open service handle, 5 without query access, 87 for a null block, another version, no callback
// or an empty mask, 1060 when the service has been deleted.
std::uint32_t NotifyServiceStatusChange(ScHandle service, std::uint32_t mask, ServiceNotify* notify);

// The stand-in control manager (all of it on POSIX; the declared services on Windows).
namespace standin {

// Declares a service in `state`. False with last error 1073 when the name exists, 123 for a null
// or empty name, 87 for a state outside 1..7.
bool InstallService(const char16_t* name, std::uint32_t state = kServiceStopped);
// Moves a service to `state` and queues the notifications waiting for it. False with last error
// 1060 for an unknown service, 87 for a state outside 1..7.
bool SetServiceState(const char16_t* name, std::uint32_t state);
// Removes a service; handles open on it stay valid but never call back. False with 1060 when unknown.
bool DeleteService(const char16_t* name);

enum class ServiceControlCall : std::uint8_t { kOpenManager, kOpenService, kNotify };
// Makes every later call of that kind fail with `error` (0 ends it).
void FailServiceControl(ServiceControlCall call, std::uint32_t error);

} // namespace standin

} // namespace zel::system
