// The host's manager of the product's user interface processes.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace ui {

enum class ui_show_type : std::uint32_t {
    Maximized = 2,
};

struct IUiManager : zel::IObject {
    static constexpr zel::iid_t IID = 0xc8db5dd9;
    // Ends every user interface process of the product.
    virtual zel::result_t ZEL_CALL TerminateAllGuis() = 0;
    // Starts the user interface in every user session.
    virtual zel::result_t ZEL_CALL StartUiWithTypeForAllSessions(ui_show_type showType) = 0;
};

} // namespace ui
