/*
 * Keeps a first-launch mark in the host's persistent storage: the constructor loads it into a
 * member, IsFirstStart reports that member, and the destructor stores false. The answer therefore
 * stays the same for the object's whole life, while an instance created later reads the cleared
 * mark.
 */
#include "first_start_controller_impl.h"

#include "persistent_value_names.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"
#include "zel/services/storage.h"
#include "zel/storage/values.h"

namespace vq::common::controllers {

FirstStartController::FirstStartController(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::controllers::FirstStartController::FirstStartController");
    zel::ComPtr<zel::IPersistentStorage> storage;
    if (ZEL_SUCCEEDED(zel::GetInterface(GetServiceLocator(), storage.Ref())))
        static_cast<void>(
            zel::storage::GetValue(storage.Get(), constants::FirstLaunchValueName, m_firstStart));
}

FirstStartController::~FirstStartController() {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::controllers::FirstStartController::~FirstStartController");
    zel::ComPtr<zel::IPersistentStorage> storage;
    // Written whether or not IsFirstStart was ever called. A failed lookup or write is ignored,
    // since a destructor has no result to return.
    if (ZEL_SUCCEEDED(zel::GetInterface(GetServiceLocator(), storage.Ref())))
        static_cast<void>(zel::storage::SetValue(storage.Get(), constants::FirstLaunchValueName, false));
}

zel::result_t ZEL_CALL FirstStartController::IsFirstStart(bool* flag) {
    zel::trace::Write(GetTracer(), zel::trace::kDetail,
                      "vq::common::controllers::FirstStartController::IsFirstStart", " flag=", m_firstStart);
    if (!flag) return zel::eInvalidArgument;
    *flag = m_firstStart;
    return zel::sOk;
}

} // namespace vq::common::controllers
