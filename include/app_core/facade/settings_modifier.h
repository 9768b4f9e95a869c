// Settings modifiers for IServiceManager::UpdateServiceSettings built from a function object.
#pragma once

#include <type_traits>
#include <utility>

#include "app_core/facade/service_manager.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/object.h"

namespace app_core::facade {

namespace detail {

template <class F>
struct ModifierArgument;
template <class C, class A>
struct ModifierArgument<zel::result_t (C::*)(A&) const> {
    using type = A;
};
template <class C, class A>
struct ModifierArgument<zel::result_t (C::*)(A&)> {
    using type = A;
};

template <class F>
class SettingsModifier : public ISettingsModifier {
public:
    using Interfaces = zel::object::Ifaces<ISettingsModifier>;
    using Settings = typename ModifierArgument<decltype(&F::operator())>::type;

    explicit SettingsModifier(F change) : m_change(std::move(change)) {}

    zel::result_t ZEL_CALL Modify(zel::anyptr_t<void> settings) override {
        Settings* const record = settings.As<Settings>();
        if (!record) return eSettingsTypeMismatch;
        try {
            return m_change(*record);
        } catch (...) {
            return zel::ResultFromCurrentException();
        }
    }

private:
    F m_change;
};

} // namespace detail

// A modifier object running `change(Settings&)` on settings of Settings' type id. The object is
// reference counted, so a service manager may keep it for as long as it likes.
template <class F>
zel::ComPtr<ISettingsModifier> MakeSettingsModifier(F change) {
    return zel::CreateRefCountedObject<detail::SettingsModifier<F>>(std::move(change));
}

} // namespace app_core::facade
