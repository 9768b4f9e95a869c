// Text values over the host's key-value storage, which keeps them as UTF-8 bytes.
#pragma once

#include "app_core/component/key_value_storage.h"
#include "vq/common/key_value_storage.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace vq::common {

class KeyValueStorageImpl : public IKeyValueStorage,
                            public zel::ServiceLocatorProvider,
                            public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<IKeyValueStorage>;
    static constexpr zel::clsid_t ClassId = kKeyValueStorageClassId;

    explicit KeyValueStorageImpl(zel::IServiceLocator* locator);
    // Takes the host's key-value storage; without it the object is not created.
    zel::result_t FinalConstruct() noexcept;

    zel::result_t ZEL_CALL GetValue(const zel::types::string_t& key, zel::types::wstring_t* value) override;
    zel::result_t ZEL_CALL SetValue(const zel::types::string_t& key,
                                    const zel::types::wstring_t& value) override;
    zel::result_t ZEL_CALL DeleteValue(const zel::types::string_t& key) override;
    zel::result_t ZEL_CALL Flush() override;

private:
    zel::ComPtr<app_core::component::IKeyValueStorage> m_storage;
};

} // namespace vq::common
