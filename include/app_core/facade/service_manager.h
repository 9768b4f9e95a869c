// The host service manager: the persistent settings of each service, read and changed by class id.
#pragma once

#include <cstdint>

#include "zel/rtl/anyptr.h"
#include "zel/rtl/iobject.h"

namespace app_core::facade {

namespace service_request_initiator {
inline constexpr std::uint32_t User = 1;
inline constexpr std::uint32_t Product = 2;
} // namespace service_request_initiator

// The result of a modifier handed settings of another type than it changes.
inline constexpr zel::result_t eSettingsTypeMismatch = zel::MakeResult(0xA6440006);

// Changes the settings of a service in place.
struct ISettingsModifier : zel::IObject {
    static constexpr zel::iid_t IID = 0x439F2E16;
    virtual zel::result_t ZEL_CALL Modify(zel::anyptr_t<void> settings) = 0;
};

struct IServiceManager : zel::IObject {
    static constexpr zel::iid_t IID = 0x36D8AA31;

    // Fills the record with the service's current settings.
    virtual zel::result_t ZEL_CALL GetServiceSettings2(zel::clsid_t service, zel::anyptr_t<void> settings,
                                                       std::uint32_t* revision) = 0;
    // Calls the modifier once on the service's settings and stores the result.
    virtual zel::result_t ZEL_CALL UpdateServiceSettings(zel::clsid_t service, std::uint32_t initiator,
                                                         ISettingsModifier* modifier,
                                                         std::uint32_t* revision) = 0;
};

} // namespace app_core::facade
