// The host's product information, asked anew on every call.
#pragma once

#include "app_core/product/product_info.h"
#include "zel/rtl/check.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/objclient.h"

namespace vq::helpers {

using app_core::product::IProductInfoProvider;
using app_core::product::ProductInfo;

// Throws CheckResultFailedException ("Expression failed") with the locator's code when the host
// has no product information provider. The provider's own result is not looked at: whatever it
// filled in is returned.
inline ProductInfo QueryProductInfo(zel::IServiceLocator* locator) {
    zel::ComPtr<IProductInfoProvider> provider;
    ZEL_THROW_IF_FAILED(zel::GetInterface(locator, provider.Ref()));
    ProductInfo info;
    static_cast<void>(provider->GetProductInfo(&info));
    return info;
}

} // namespace vq::helpers
