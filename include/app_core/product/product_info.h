// The host's product information record and the provider that fills it. The library constructs the
// record empty, lets the host fill it and reads only the fields named here; the others keep the
// host's layout so the record has the size the host expects.
#pragma once

#include <compare>
#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace app_core::product {

// Compared component by component from the first to the fourth, as unsigned numbers.
struct ProductVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t revision = 0;
    friend auto operator<=>(const ProductVersion&, const ProductVersion&) = default;
};

struct ProductInfo {
    std::uint32_t reserved1 = 0;
    zel::types::wstring_t appName;
    zel::types::wstring_t reserved3;
    ProductVersion productVersion;
    // Group of eight texts.
    zel::types::wstring_t productType;
    zel::types::wstring_t reserved5b;
    zel::types::wstring_t localization;
    zel::types::wstring_t reserved5d;
    zel::types::wstring_t reserved5e;
    zel::types::wstring_t os;
    zel::types::wstring_t arch;
    zel::types::wstring_t sysArch;
    std::uint32_t reserved6[8] = {};
    zel::types::string_t reserved7[3];
    // Group of six folders; the distribution path is built on the last one.
    zel::types::wstring_t reserved8[5];
    zel::types::wstring_t distribBaseFolder;
    // Group of three 8-bit texts.
    zel::types::string_t reserved9a;
    zel::types::string_t productRegistryKey;
    zel::types::string_t reserved9c;
    zel::types::wstring_t reserved10[2];
    // Further host fields, never read by the library.
    bool reservedFlags[4] = {};
    std::uint16_t reserved12 = 0;
    zel::types::vector_t<zel::types::wstring_t> reservedList1;
    zel::types::vector_t<zel::types::wstring_t> reservedList2;
};

struct IProductInfoProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0x3CA916A6;
    virtual zel::result_t ZEL_CALL GetProductInfo(ProductInfo* info) = 0;
};

} // namespace app_core::product
