// Notifications of the TFU process and their subscriptions. The state machine relays each of them
// to its subscribers; activities raise them through QueryInterface on the state machine.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace vq::service::tfu {

struct ITfuProcessNotification : zel::IEvents {
    static constexpr zel::iid_t IID = 0x053A24CF;

    virtual zel::result_t ZEL_CALL OnStart() = 0;
    virtual zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) = 0;
    // The activity id is the 16-bit GetId value.
    virtual zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t activityId) = 0;
    virtual zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t activityId, zel::result_t result) = 0;
    // Raised by activities only; its meaning is theirs and their subscribers'.
    virtual zel::result_t ZEL_CALL Reserved7(std::uint32_t word1, std::uint32_t word2, std::uint32_t word3,
                                             std::uint32_t word4) = 0;
    virtual zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t activityId) = 0;
    virtual zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) = 0;
};

struct ITfuProcessNotificationSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x9AC453A1;
    virtual zel::result_t ZEL_CALL Subscribe(ITfuProcessNotification* subscriber) = 0;
    virtual zel::result_t ZEL_CALL Unsubscribe(ITfuProcessNotification* subscriber) = 0;
};

// Four installation notifications without arguments; their meaning belongs to the activities that
// raise them and to their subscribers.
struct IInstallNotification : zel::IEvents {
    static constexpr zel::iid_t IID = 0x8B98FFE4;

    virtual zel::result_t ZEL_CALL Reserved3() = 0;
    virtual zel::result_t ZEL_CALL Reserved4() = 0;
    virtual zel::result_t ZEL_CALL Reserved5() = 0;
    virtual zel::result_t ZEL_CALL Reserved6() = 0;
};

struct IInstallNotificationSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0xDC234299;
    virtual zel::result_t ZEL_CALL Subscribe(IInstallNotification* subscriber) = 0;
    virtual zel::result_t ZEL_CALL Unsubscribe(IInstallNotification* subscriber) = 0;
};

struct IDistribInfoNotification : zel::IEvents {
    static constexpr zel::iid_t IID = 0x2597B335;

    // The argument is passed through unchanged.
    virtual zel::result_t ZEL_CALL OnReceivedInfo(std::uint32_t info) = 0;
    virtual zel::result_t ZEL_CALL OnDistributiveDownloaded(const zel::types::wstring_t& path) = 0;
};

struct IDistribInfoNotificationSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x1A05B2C1;
    virtual zel::result_t ZEL_CALL Subscribe(IDistribInfoNotification* subscriber) = 0;
    virtual zel::result_t ZEL_CALL Unsubscribe(IDistribInfoNotification* subscriber) = 0;
};

} // namespace vq::service::tfu
