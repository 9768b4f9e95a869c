// The reference host's product information, taken from a host configuration.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "app_core/product/product_info.h"
#include "host/core/host_object.h"

namespace vq::host {

struct ProductInfoConfig {
    std::u16string appName = u"Product";
    app_core::product::ProductVersion productVersion{1, 0, 0, 0};
    std::u16string productType = u"fs";
    std::u16string localization = u"en-US";
    std::u16string os = u"linux";
    std::u16string arch = u"x64";
    std::u16string sysArch = u"x64";
    std::u16string distribBaseFolder = u"C:\\ProgramData\\Product";
    std::string productRegistryKey = "SOFTWARE\\Product";
};

class ProductInfoProvider final : public HostObject<app_core::product::IProductInfoProvider> {
public:
    explicit ProductInfoProvider(ProductInfoConfig config = {}) : m_config(std::move(config)) {}

    // Fills the record from the configuration, or only returns the failure set with SetResult.
    zel::result_t ZEL_CALL GetProductInfo(app_core::product::ProductInfo* info) override;

    void SetConfig(const ProductInfoConfig& config);
    void SetResult(zel::result_t result) { m_result = result; }
    std::uint32_t Calls() const { return m_calls; }

private:
    std::mutex m_lock;
    ProductInfoConfig m_config;
    std::atomic<zel::result_t> m_result{zel::sOk};
    std::atomic<std::uint32_t> m_calls{0};
};

} // namespace vq::host
