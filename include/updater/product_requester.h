// The host's product requester: asks the user whether to accept an upgrade.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace updater {

struct IProductRequester : zel::IObject {
    static constexpr zel::iid_t IID = 0x7DB2933C;

    // The request kind that asks for accepting an upgrade.
    static constexpr std::uint32_t kUpgradeAcceptance = 2;

    // Asks now and blocks until answered or cancelled. sFalse when there is nothing to ask;
    // `*accepted` is set to true when the user accepted.
    virtual zel::result_t ZEL_CALL QueryAcceptance(const std::uint32_t* kind, bool* accepted) = 0;
    // Resumes a question asked before a restart; sFalse when there is nothing to continue.
    virtual zel::result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                                   bool* accepted) = 0;
    // A blocked query returns soon.
    virtual zel::result_t ZEL_CALL CancelQuery() = 0;
};

} // namespace updater
