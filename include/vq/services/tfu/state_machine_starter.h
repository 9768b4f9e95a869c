// The state machine starter as the host sees it: its class id, settings, the flag it keeps under
// "TfuStarterDataNode" and the IStateMachineStarter interface. The host calls Start when the
// product's service starts and Stop when it stops.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/types.h"

namespace vq::service::tfu {

inline constexpr zel::clsid_t ClsidStateMachineStarter = 0x6C451755;

// Handed over at creation through the creation parameter block and copied.
struct StateMachineStarterSettings {
    zel::types::string_t componentId;       // updater component to fetch (UTF-8)
    zel::types::wstring_t overlapSourceUrl; // replaces the updater's sources when not empty
    zel::types::wstring_t configFilePath;   // local upgrade configuration; may contain %VARIABLES%
};

inline constexpr const char16_t* TfuStarterDataNode = u"TfuStarterDataNode";

struct TfuStarterState {
    // The last run ended with the manual-upgrade result and the user has not accepted an upgrade yet.
    bool requireManualUpgrade = false;
    friend bool operator==(const TfuStarterState&, const TfuStarterState&) = default;
};
ZEL_SER_RECORD(TfuStarterState, 0x56D32E57, "TfuStarterState", ZEL_SER_FIELD(requireManualUpgrade));
static_assert(sizeof(TfuStarterState) == 1);

struct IStateMachineStarter : zel::IObject {
    static constexpr zel::iid_t IID = 0xDD1F6FE6;

    // Fetches the configuration and runs the whole process on the calling thread.
    virtual zel::result_t ZEL_CALL Start() = 0;
    // Interrupts whatever runs and waits for it. Must not be called from inside Start.
    virtual zel::result_t ZEL_CALL Stop() = 0;
    // sOk when a manual upgrade is required, sFalse when not, eNotReady while Start runs.
    virtual zel::result_t ZEL_CALL IsRequireManualUpgrade() = 0;
    // The thread fetching the configuration, 0 when none.
    virtual zel::result_t ZEL_CALL GetUpdatingThreadId(std::uint32_t* threadId) = 0;
};

} // namespace vq::service::tfu
