// The interface of an activity of the TFU process. Activities are registered with the state machine
// under a key; the state machine calls them one attempt at a time with the process configuration.
#pragma once

#include <cstdint>

#include "vq/services/tfu/state.h"
#include "zel/rtl/iobject.h"

namespace vq::service::tfu {

// Key of an activity in the process order; 0 is never a valid key.
using ActivityIndex = std::uint32_t;
inline constexpr ActivityIndex InvalidActivityIndex = 0;

struct IActivity : zel::IObject {
    // Our own id: activities are handed over as pointers and never asked for by id.
    static constexpr zel::iid_t IID = 0x51a9e001;

    // One attempt of the activity's work; it may read and change any node of the configuration.
    virtual zel::result_t ZEL_CALL Execute(StateConfiguration& configuration) = 0;
    // Undoes the activity's work during a rollback walk.
    virtual zel::result_t ZEL_CALL Rollback(StateConfiguration& configuration) = 0;
    // Asks a running Execute or Rollback to return soon; called from another thread.
    virtual zel::result_t ZEL_CALL Cancel() = 0;
    // False stops a rollback walk with a failure when it reaches this activity.
    virtual bool ZEL_CALL CanRollback() = 0;
    // The activity kind, passed to the process notifications; need not equal the key.
    virtual std::uint16_t ZEL_CALL GetId() = 0;
};

} // namespace vq::service::tfu
