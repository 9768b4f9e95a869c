// Host statistics services: whether statistics may be sent, the host-owned part of a record,
// and the sender a record type is to go through.
#pragma once

#include <cstdint>

#include "bl/product_update/product_update_event.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/serialization.h"

namespace bl::statistics {

// A record handed to a record sender: its address, its descriptor and an unused third word.
struct RecordRef {
    const void* record;
    const zel::SerObjDescriptor* descriptor;
    const void* reserved;
};

struct IStatisticsInfoProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0xe5cb104e;
    // 0: statistics may be sent; 1: statistics are disabled; negative: failure.
    virtual zel::result_t ZEL_CALL IsAllowed() = 0;
    // Fills the host-owned fields of the record.
    virtual zel::result_t ZEL_CALL FillInfo(bl::product_update::ProductUpdateEvent& updateEvent) = 0;
};

struct IStatisticsRecordSender : zel::IObject {
    static constexpr zel::iid_t IID = 0x51a90010; // our host's id; handed out, never asked for
    virtual zel::result_t ZEL_CALL Reserved3() = 0;
    virtual zel::result_t ZEL_CALL Send(const RecordRef& record) = 0;
};

struct IStatisticsSendChecker : zel::IObject {
    static constexpr zel::iid_t IID = 0xf0605c1a;
    // structName is the range [begin, end). On success *sender is the sender for records of
    // that type, or null when they are not to be sent.
    virtual zel::result_t ZEL_CALL NeedToSend(const char16_t* begin, const char16_t* end,
                                              IStatisticsRecordSender** sender) = 0;
};

} // namespace bl::statistics
