// Product events (a failure, the end of the initialisation) relayed to every subscribed component.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"

namespace vq::common {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kProductStatusDispatcherClassId = 0x4247285f;

struct IProductStatusChangeNotification : zel::IEvents {
    static constexpr zel::iid_t IID = 0x74c81ff3;
    // The two values mean what the sending and receiving components agree on.
    virtual zel::result_t ZEL_CALL OnProductFailed(std::uint32_t first, std::uint32_t second) = 0;
    virtual zel::result_t ZEL_CALL OnProductInitialized() = 0;
};

struct IProductStatusChangeNotificationSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x73cd6f4e;
    // A subscriber added twice is called twice.
    virtual zel::result_t ZEL_CALL Subscribe(IProductStatusChangeNotification* subscriber) = 0;
    // Removes one entry of the subscriber; zel::eNotFound when it is not subscribed.
    virtual zel::result_t ZEL_CALL Unsubscribe(IProductStatusChangeNotification* subscriber) = 0;
};

} // namespace vq::common
