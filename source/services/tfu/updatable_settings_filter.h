// The library's IUpdatableSettingsFilter: checks the conditions of updated settings against the
// host's product information, asked anew for every condition.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vq/services/tfu/updatable_settings_filter.h"
#include "zel/rtl/creation_context.h"
#include "zel/rtl/object.h"

namespace vq::service::tfu {

// True when one of the ";"-separated patterns of `list` matches the whole `text`: "*" matches any
// run of units, "?" one unit, other units compare with ASCII letters folded to upper case. An
// empty list or an empty text matches nothing.
bool MatchPatternList(std::u16string_view list, std::u16string_view text) noexcept;

class UpdatableSettingsFilter : public IUpdatableSettingsFilter,
                                public zel::TracerProvider,
                                public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<IUpdatableSettingsFilter>;

    static constexpr zel::clsid_t ClassId = ClsidUpdatableSettingsFilter;

    explicit UpdatableSettingsFilter(const zel::DirectCreationContext& context);

    zel::result_t ZEL_CALL MatchFilter(const zel::types::vector_t<FilterParam>& filter) override;

private:
    using Predicate = bool (UpdatableSettingsFilter::*)(const FilterParam& param) const;

    bool MatchLocalization(const FilterParam& param) const;
    bool MatchProductVersionMin(const FilterParam& param) const;
    bool MatchProductVersionMax(const FilterParam& param) const;
    bool MatchProductType(const FilterParam& param) const;

    // Filled once by the constructor; read-only afterwards, so MatchFilter may run concurrently.
    std::map<std::u16string, Predicate, std::less<>> m_conditions;
};

} // namespace vq::service::tfu
