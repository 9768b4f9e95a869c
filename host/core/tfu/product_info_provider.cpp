/*
 * Copies the configured product record into the caller's under a lock, so that a concurrent
 * SetConfig is seen either whole or not at all.
 */
#include "host/core/tfu/product_info_provider.h"

namespace vq::host {

zel::result_t ZEL_CALL ProductInfoProvider::GetProductInfo(app_core::product::ProductInfo* info) {
    // Counted before the checks, so calls with a null record or a set failure count too.
    ++m_calls;
    if (!info) return zel::eInvalidArgument;
    const zel::result_t result = m_result;
    // A set failure returns before any field of the record is written.
    if (ZEL_FAILED(result)) return result;
    std::lock_guard guard(m_lock);
    info->appName.assign(m_config.appName);
    info->productVersion = m_config.productVersion;
    info->productType.assign(m_config.productType);
    info->localization.assign(m_config.localization);
    info->os.assign(m_config.os);
    info->arch.assign(m_config.arch);
    info->sysArch.assign(m_config.sysArch);
    info->distribBaseFolder.assign(m_config.distribBaseFolder);
    info->productRegistryKey.assign(m_config.productRegistryKey);
    return zel::sOk;
}

void ProductInfoProvider::SetConfig(const ProductInfoConfig& config) {
    std::lock_guard guard(m_lock);
    m_config = config;
}

} // namespace vq::host
