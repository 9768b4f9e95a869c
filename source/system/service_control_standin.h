// The stand-in service control manager behind the backends' service control entries.
#pragma once

#include "zel/system/service_control.h"

namespace zel::system::detail::standin_scm {

// The entries of service_control.h over the stand-in's own manager and services.
ScHandle OpenManager(const char16_t* machine, const char16_t* database, std::uint32_t access);
ScHandle OpenService(ScHandle manager, const char16_t* name, std::uint32_t access);
bool Close(ScHandle handle);
bool Query(ScHandle service, ServiceStatusProcess* status);
std::uint32_t Notify(ScHandle service, std::uint32_t mask, ServiceNotify* notify);

// Whether the handle is one of the stand-in's.
bool Owns(ScHandle handle);
// A handle of a declared service, opened without a manager handle; null when none is declared.
ScHandle OpenDeclared(const char16_t* name, std::uint32_t access);
// The error set by standin::FailServiceControl for that call, 0 when none.
std::uint32_t Failure(standin::ServiceControlCall call);

} // namespace zel::system::detail::standin_scm
