// POSIX has no service control manager: the stand-in is the whole of it.
#include "../service_control_standin.h"

namespace zel::system {

namespace scm = detail::standin_scm;

ScHandle OpenSCManager(const char16_t* machine, const char16_t* database, std::uint32_t access) {
    return scm::OpenManager(machine, database, access);
}

ScHandle OpenService(ScHandle manager, const char16_t* name, std::uint32_t access) {
    return scm::OpenService(manager, name, access);
}

bool CloseServiceHandle(ScHandle handle) { return scm::Close(handle); }

bool QueryServiceStatus(ScHandle service, ServiceStatusProcess* status) {
    return scm::Query(service, status);
}

std::uint32_t NotifyServiceStatusChange(ScHandle service, std::uint32_t mask, ServiceNotify* notify) {
    return scm::Notify(service, mask, notify);
}

} // namespace zel::system
