// The host updater as the library drives it: a task factory configured with a filter text, the
// task that runs one update synchronously, the overlapper that replaces the task's download
// sources, the per-component events and their subscription, and the update target provider.
#pragma once

#include <cstdint>

#include "updater/update_info.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace updater {

// Raised by the updater on its own threads while a task runs.
struct IUpdateProcessEvents : zel::IEvents {
    static constexpr zel::iid_t IID = 0xD88596DA;

    virtual zel::result_t ZEL_CALL OnUpdateStarted() = 0;
    virtual zel::result_t ZEL_CALL OnComponentUpdated(const UpdateInfo& updateInfo) = 0;
    virtual zel::result_t ZEL_CALL OnUpdateFinished() = 0;
};

struct IUpdateProcessEventsSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x932D78D5;

    virtual zel::result_t ZEL_CALL Subscribe(IUpdateProcessEvents* sink) = 0;
    // eNotFound when the sink is not subscribed.
    virtual zel::result_t ZEL_CALL Unsubscribe(IUpdateProcessEvents* sink) = 0;
};

// What a task is created with. The flags and the list are passed as the library always passes
// them; their meaning is the updater's.
struct UpdateTaskParameters {
    zel::types::wstring_t filter;
    bool reserved1 = false;
    bool reserved2 = true;
    bool reserved3 = true;
    bool reserved4 = true;
    bool reserved5 = true;
    zel::types::vector_t<zel::types::wstring_t> reservedList;
    bool reserved6 = false;
};

// A download source that replaces the task's own.
struct UpdateSource {
    static constexpr std::uint32_t kUrl = 3;

    std::uint32_t kind = kUrl;
    zel::types::wstring_t url;
    zel::types::wstring_t reserved;
    bool reservedFlag = false;
};

struct IUpdateTask : zel::IObject {
    static constexpr zel::iid_t IID = 0x51a90d01; // our host's id; reached through the factory

    // Runs the whole update on the calling thread; the events arrive while it runs.
    virtual zel::result_t ZEL_CALL Run(std::uint32_t reserved) = 0;
};

// Asked from a task.
struct ISettingsOverlapper : zel::IObject {
    static constexpr zel::iid_t IID = 0x12199FD5;

    // The task downloads only from these sources.
    virtual zel::result_t ZEL_CALL OverlapSources(const zel::types::vector_t<UpdateSource>& sources) = 0;
};

struct IUpdateTaskFactory : zel::IObject {
    static constexpr zel::iid_t IID = 0x18BCCD13;

    virtual zel::result_t ZEL_CALL CreateUpdateTask(const UpdateTaskParameters& parameters,
                                                    IUpdateTask** task) = 0;
};

struct IUpdateTargetProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0xBE40287A;

    // The target text replaces the contents of `target`.
    virtual zel::result_t ZEL_CALL GetTarget(zel::types::wstring_t* target) = 0;
};

} // namespace updater
