// The TFU state machine as the host and the product see it: its class id, settings, status values
// and the IStateMachine interface. The notification interfaces it relays are in notifications.h.
#pragma once

#include <cstdint>

#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/state.h"
#include "zel/rtl/anyptr.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace vq::service::tfu {

// Class id of the state machine; also the service key of its persistent storage.
inline constexpr zel::clsid_t ClsidStateMachine = 0xE493D666;

namespace status {
inline constexpr std::uint32_t Enabled = 0;
inline constexpr std::uint32_t DisabledPermanently = 1;
inline constexpr std::uint32_t DisabledTemporarily = 2;
inline constexpr std::uint32_t DisabledUntilRestart = 3;
inline constexpr std::uint32_t DisabledUntilRebootOs = 4;
} // namespace status

// The host service settings of the state machine (settings type id 0x8017898E), handed over at
// creation through the creation parameter block and copied.
struct Settings {
    bool isOn = false;
    zel::types::wstring_t configFilePath;      // may contain environment variables
    zel::types::wstring_t distribRelativePath; // relative to the product's distribution folder
    zel::types::wstring_t migrationFilePath;   // may be empty; may contain environment variables
    RetryInfo retryInfo;                       // written into every fresh "retryInfo" node
};

struct IStateMachine : zel::IObject {
    static constexpr zel::iid_t IID = 0x4A12B947;

    // Runs the whole process on the calling thread.
    virtual zel::result_t ZEL_CALL Start() = 0;
    // sFalse when never prepared; otherwise sOk once the run and the continuation thread ended.
    // Must not be called on the thread that runs the process.
    virtual zel::result_t ZEL_CALL Stop() = 0;
    // sOk when a continuation thread was started, sFalse when there is nothing to continue.
    virtual zel::result_t ZEL_CALL ContinueIfNeeded() = 0;
    // Registration must be finished before the first Start.
    virtual zel::result_t ZEL_CALL AddActivity(ActivityIndex index, IActivity* activity) = 0;
    // sOk while a run is under way, sFalse when not.
    virtual zel::result_t ZEL_CALL IsProcessing() = 0;
    virtual zel::result_t ZEL_CALL GetStatus(std::uint32_t* status) = 0;
    // eNotReady when the transition is not allowed.
    virtual zel::result_t ZEL_CALL SetStatus(std::uint32_t status) = 0;
};

} // namespace vq::service::tfu

template <>
struct zel::TypeId<vq::service::tfu::Settings> {
    static constexpr std::uint32_t value = 0x8017898E;
};
