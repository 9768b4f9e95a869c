// Tells the host whether settings delivered by updates apply to this product and version.
#pragma once

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace vq::service::tfu {

// Class id of the settings filter (zelCreateObject, no settings).
inline constexpr zel::clsid_t ClsidUpdatableSettingsFilter = 0x16372238;

struct IUpdatableSettingsFilter : zel::IObject {
    static constexpr zel::iid_t IID = 0xBF20CC60;

    // One condition: its name ("Localization", "ProductVersionMin", "ProductVersionMax",
    // "ProductType") and its value.
    struct FilterParam {
        zel::types::wstring_t key;
        zel::types::wstring_t value;
    };

    // Conditions evaluated in order: sOk when every one holds (also for none), eNotMatched when
    // one does not, sFalse for a name this product does not know, a failure code when the
    // product information cannot be obtained.
    virtual zel::result_t ZEL_CALL MatchFilter(const zel::types::vector_t<FilterParam>& filter) = 0;
};

} // namespace vq::service::tfu
