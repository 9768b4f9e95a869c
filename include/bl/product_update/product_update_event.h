// The statistics record of a product update event. The host's information provider fills most
// of it; the sender sets the event type, the error category and the process result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "zel/rtl/serialization.h"
#include "zel/rtl/types.h"

namespace bl::product_update {

// A sender starts from a default record, has IStatisticsInfoProvider::FillInfo complete it by
// reference, and passes it on with its descriptor. Because the host writes straight into this
// memory, member order and types are a binary contract as well as a list of fields.
struct ProductUpdateEvent {
    // The values double as indexes into the name table of EventTypeName, so they must stay
    // contiguous from 0. A new event goes at the end, together with its name. The enum is
    // unscoped, so its values assign to the plain eventType field without a cast.
    enum EventType : std::uint32_t {
        EventUnspecified = 0,
        EventUserGotIpmMessage = 1,
        EventUserChoiceInstall = 2,
        EventUserChoiceRemindLater = 3,
        EventInstallSuccess = 4,
        EventInstallFailed = 5,
        EventUninstallSuccess = 6,
        EventUninstallFailed = 7,
        EventGotConfig = 8,
        EventProcessCompleted = 9,
        EventRebootNeeded = 10,
    };

    // Indexes the table in ErrorCategoryName under the same rule: no gaps, and both lists grow
    // together at the end.
    enum ErrorCategory : std::uint32_t {
        Success = 0,
        UserCancel = 1,
        CannotAccessDistr = 2,
        FilesCorrupted = 3,
        FilesNotSigned = 4,
        NotAdmin = 5,
        Prerequisites = 6,
        MsiError = 7,
        OutOfSpace = 8,
        UnknownError = 9,
        IncompatibleSoftware = 10,
        DotNetInstallFailed = 11,
        SubscriptionActivationError = 12,
        HttpsError = 13,
    };

    // Kept as plain numbers: values outside the tables are sent unchanged.
    std::uint32_t eventType = 0;
    // The default 0 equals Success, so a sender that reports a failure has to set this explicitly.
    std::uint32_t errorCategory = 0;
    zel::types::string_t machineId;
    // One byte wide; on 32-bit Windows three bytes of padding follow, which puts the next string
    // at 0x2C instead of 0x29.
    std::uint8_t newProductId = 0;
    zel::types::string_t newProductFullVersion;
    std::uint32_t ppcsId = 0;
    zel::types::string_t localization;
    zel::types::string_t localizationCustomization;
    zel::types::string_t licenseId;
    std::uint32_t licenseType = 0;
    zel::types::wstring_t partnerName;
    std::uint32_t osType = 0;
    std::uint32_t osMajorVer = 0;
    std::uint32_t osMinorVer = 0;
    std::uint32_t osBuildNumber = 0;
    std::uint32_t osServicePackNumber = 0;
    std::uint32_t osEdition = 0;
    std::uint32_t osProductType = 0;
    std::uint32_t osBits = 0;
    zel::types::wstring_t osAdditionalInfo;
    std::uint32_t applicationId = 0;
    std::uint32_t pcType = 0;
    zel::types::string_t bringAFriendId;
    std::uint32_t applicationIdTo = 0;
    std::uint32_t osEditionEx = 0;
    // Raw bytes with an explicit length, not text, so zero bytes are allowed inside.
    zel::types::vector_t<std::uint8_t> TFUCampaignID;
    std::uint32_t errorCode = 0;
};

// Lists every member in declaration order. A member added to the struct but not here would be left
// out of the descriptor's fields.
ZEL_SER_RECORD(ProductUpdateEvent, 0x701E6B9A, "ProductUpdateEvent", ZEL_SER_FIELD(eventType),
               ZEL_SER_FIELD(errorCategory), ZEL_SER_FIELD(machineId), ZEL_SER_FIELD(newProductId),
               ZEL_SER_FIELD(newProductFullVersion), ZEL_SER_FIELD(ppcsId), ZEL_SER_FIELD(localization),
               ZEL_SER_FIELD(localizationCustomization), ZEL_SER_FIELD(licenseId), ZEL_SER_FIELD(licenseType),
               ZEL_SER_FIELD(partnerName), ZEL_SER_FIELD(osType), ZEL_SER_FIELD(osMajorVer),
               ZEL_SER_FIELD(osMinorVer), ZEL_SER_FIELD(osBuildNumber), ZEL_SER_FIELD(osServicePackNumber),
               ZEL_SER_FIELD(osEdition), ZEL_SER_FIELD(osProductType), ZEL_SER_FIELD(osBits),
               ZEL_SER_FIELD(osAdditionalInfo), ZEL_SER_FIELD(applicationId), ZEL_SER_FIELD(pcType),
               ZEL_SER_FIELD(bringAFriendId), ZEL_SER_FIELD(applicationIdTo), ZEL_SER_FIELD(osEditionEx),
               ZEL_SER_FIELD(TFUCampaignID), ZEL_SER_FIELD(errorCode));

#if defined(_WIN32) && !defined(_WIN64)
// Checked only for 32-bit Windows, since pointer size and alignment change the offsets elsewhere.
// The size closes the chain: errorCode at 0x154 plus its 4 bytes gives 0x158.
static_assert(sizeof(ProductUpdateEvent) == 0x158);
static_assert(offsetof(ProductUpdateEvent, newProductFullVersion) == 0x2C);
// The offsets sit behind groups of members, so a mismatch narrows down where the layout moved.
static_assert(offsetof(ProductUpdateEvent, partnerName) == 0xB4);
static_assert(offsetof(ProductUpdateEvent, osAdditionalInfo) == 0xF4);
static_assert(offsetof(ProductUpdateEvent, TFUCampaignID) == 0x144);
static_assert(offsetof(ProductUpdateEvent, errorCode) == 0x154);
#endif

// Trace names of the two tables; any other value prints as "Undefined".
constexpr const char* EventTypeName(std::uint32_t eventType) noexcept {
    constexpr const char* kNames[] = {
        "EventUnspecified",           "EventUserGotIpmMessage", "EventUserChoiceInstall",
        "EventUserChoiceRemindLater", "EventInstallSuccess",    "EventInstallFailed",
        "EventUninstallSuccess",      "EventUninstallFailed",   "EventGotConfig",
        "EventProcessCompleted",      "EventRebootNeeded"};
    // The bound comes from the table itself: 10 gives "EventRebootNeeded", 11 gives "Undefined".
    // The literals have static storage, so the returned pointer outlives the local array.
    return eventType < std::size(kNames) ? kNames[eventType] : "Undefined";
}

constexpr const char* ErrorCategoryName(std::uint32_t errorCategory) noexcept {
    constexpr const char* kNames[] = {"Success",
                                      "UserCancel",
                                      "CannotAccessDistr",
                                      "FilesCorrupted",
                                      "FilesNotSigned",
                                      "NotAdmin",
                                      "Prerequisites",
                                      "MsiError",
                                      "OutOfSpace",
                                      "UnknownError",
                                      "IncompatibleSoftware",
                                      "DotNetInstallFailed",
                                      "SubscriptionActivationError",
                                      "HttpsError"};
    // 13 gives "HttpsError" and 14 "Undefined", which is distinct from the real category 9,
    // "UnknownError".
    return errorCategory < std::size(kNames) ? kNames[errorCategory] : "Undefined";
}

} // namespace bl::product_update
