// Environments whose expansion looks in the product's registry key (its "Debug" subkey first)
// before asking the host's environment service.
#pragma once

#include <string>

#include "vq/common/providers/environment_provider.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/object.h"
#include "zel/services/environment.h"
#include "zel/services/registry_storage.h"
#include "zel/services/tracer.h"

namespace vq::common::providers {

class EnvironmentProvider
    : public IEnvironmentProvider,
      public zel::ServiceLocatorProvider,
      public zel::ServiceProvider<zel::IAllocator, zel::ITracer, zel::IRegistryStorageFactory> {
public:
    using Interfaces = zel::object::Ifaces<IEnvironmentProvider>;
    static constexpr zel::clsid_t ClassId = kEnvironmentProviderClassId;

    explicit EnvironmentProvider(zel::IServiceLocator* locator);

    zel::result_t ZEL_CALL GetEnvironment(zel::IEnvironment** environment) override;
};

// Values of the product's registry key: the "Debug" subkey, then the key itself.
class RegistryEnvironment : public zel::IEnvironment {
public:
    using Interfaces = zel::object::Ifaces<zel::IEnvironment>;

    // Throws when the host has no registry storage factory or no product information.
    explicit RegistryEnvironment(zel::IServiceLocator* locator);

    // zel::eNotFound when neither key holds the name; `value` is written only on success.
    zel::result_t ZEL_CALL ExpandEnvironmentVars(const char16_t* text, zel::types::wstring_t* value) override;

private:
    zel::result_t ReadValue(const std::string& keyPath, const char* name, zel::types::wstring_t* value) const;

    std::string m_productKey;
    zel::ComPtr<zel::IRegistryStorageFactory> m_registry;
};

// The registry first, the host's environment (when there is one) second.
class EnvironmentAggregator : public zel::IEnvironment {
public:
    using Interfaces = zel::object::Ifaces<zel::IEnvironment>;

    explicit EnvironmentAggregator(zel::IServiceLocator* locator);

    zel::result_t ZEL_CALL ExpandEnvironmentVars(const char16_t* text, zel::types::wstring_t* value) override;

private:
    zel::ComPtr<zel::IEnvironment> m_registry;
    zel::ComPtr<zel::IEnvironment> m_host;
};

} // namespace vq::common::providers
