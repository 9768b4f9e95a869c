#include "key_value_storage_impl.h"

#include <cstdint>
#include <string>

#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"
#include "zel/system/utf.h"

namespace vq::common {

KeyValueStorageImpl::KeyValueStorageImpl(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {}

zel::result_t KeyValueStorageImpl::FinalConstruct() noexcept {
    return ZEL_CHECK_SUCCEEDED(GetTracer(), zel::GetInterface(GetServiceLocator(), m_storage.Ref()));
}

zel::result_t ZEL_CALL KeyValueStorageImpl::GetValue(const zel::types::string_t& key,
                                                     zel::types::wstring_t* value) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::GetValue",
                      " key = ", key);
    if (!value) return zel::eInvalidArgument;
    try {
        zel::types::vector_t<std::uint8_t> bytes(GetAllocator());
        const zel::result_t result = m_storage->GetValue(key.data(), key.data() + key.size(), &bytes);
        // An absent key is no error: the caller keeps what it had.
        if (result == zel::eNotFound) return zel::sOk;
        if (ZEL_FAILED(result)) return result;
        const std::u16string text = zel::system::Utf8ToUtf16(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        value->assign(text);
        return result;
    } catch (...) {
        zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::GetValue",
                          " failed to get value");
        return zel::eUnspecified;
    }
}

zel::result_t ZEL_CALL KeyValueStorageImpl::SetValue(const zel::types::string_t& key,
                                                     const zel::types::wstring_t& value) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::SetValue",
                      " key = ", key, " value = ", value);
    try {
        const std::string bytes = zel::system::Utf16ToUtf8(value.view());
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        return m_storage->SetValue(key.data(), key.data() + key.size(), first, first + bytes.size());
    } catch (...) {
        zel::trace::Write(GetTracer(), zel::trace::kError, "vq::common::KeyValueStorageImpl::SetValue",
                          " failed to set value");
        return zel::eUnspecified;
    }
}

zel::result_t ZEL_CALL KeyValueStorageImpl::DeleteValue(const zel::types::string_t& key) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::DeleteValue",
                      " key = ", key);
    return m_storage->DeleteValue(key.data(), key.data() + key.size());
}

zel::result_t ZEL_CALL KeyValueStorageImpl::Flush() {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "vq::common::KeyValueStorageImpl::Flush";
    return m_storage->Flush();
}

} // namespace vq::common
