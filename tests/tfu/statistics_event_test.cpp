/*
 * Checks the serialization descriptor of ProductUpdateEvent and the names printed for its event
 * types and error categories. The field table is compared entry by entry with a list whose names,
 * offsets and sizes are derived from the struct itself, while type codes and flags are literals.
 * The campaign id, the one field with a helper, is then exercised through that helper, and the
 * name functions are probed at and beyond the ends of their tables.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "bl/product_update/product_update_event.h"
#include "zel/rtl/serialization.h"

namespace {

using bl::product_update::ProductUpdateEvent;

struct FieldExpect {
    const char* name;
    std::uint32_t type;
    std::uint32_t flags;
    std::size_t offset;
    std::uint32_t size;
};

// Takes name, offset and size from one member token, so the three can't disagree. Renaming a
// member also changes the expected name, and the test then fails unless the descriptor follows.
#define FIELD(member, type, flags) \
    { #member, type, flags, offsetof(ProductUpdateEvent, member), sizeof(ProductUpdateEvent::member) }

TEST(ProductUpdateEventDescriptor, ListsEveryFieldInRecordOrder) {
    const zel::SerObjDescriptor* d = zel::SerObjDescriptorImpl<ProductUpdateEvent>::GetDescriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 0x701E6B9Au);
    // The id is available both from the descriptor and as a compile-time constant; the two must
    // agree.
    EXPECT_EQ(zel::SerObjId_Unqualified<ProductUpdateEvent>::eIID, 0x701E6B9Au);
    EXPECT_STREQ(d->name, "ProductUpdateEvent");
    EXPECT_EQ(d->size, sizeof(ProductUpdateEvent));

    const FieldExpect expected[] = {
        FIELD(eventType, 0x12, 0),
        FIELD(errorCategory, 0x12, 0),
        FIELD(machineId, 0x21, 0),
        FIELD(newProductId, 0x0F, 0),
        FIELD(newProductFullVersion, 0x21, 0),
        FIELD(ppcsId, 0x12, 0),
        FIELD(localization, 0x21, 0),
        FIELD(localizationCustomization, 0x21, 0),
        FIELD(licenseId, 0x21, 0),
        FIELD(licenseType, 0x12, 0),
        FIELD(partnerName, 0x40, 0),
        FIELD(osType, 0x12, 0),
        FIELD(osMajorVer, 0x12, 0),
        FIELD(osMinorVer, 0x12, 0),
        FIELD(osBuildNumber, 0x12, 0),
        FIELD(osServicePackNumber, 0x12, 0),
        FIELD(osEdition, 0x12, 0),
        FIELD(osProductType, 0x12, 0),
        FIELD(osBits, 0x12, 0),
        FIELD(osAdditionalInfo, 0x40, 0),
        FIELD(applicationId, 0x12, 0),
        FIELD(pcType, 0x12, 0),
        FIELD(bringAFriendId, 0x21, 0),
        FIELD(applicationIdTo, 0x12, 0),
        FIELD(osEditionEx, 0x12, 0),
        FIELD(TFUCampaignID, 0x0F, 0x2000),
        FIELD(errorCode, 0x12, 0),
    };
    const zel::SerFieldDescriptor* field = d->fields;
    for (const FieldExpect& e : expected) {
        SCOPED_TRACE(e.name);
        // Keeps the walk inside the table if it ends early.
        ASSERT_FALSE(field->IsTableEnd());
        EXPECT_STREQ(field->name, e.name);
        EXPECT_EQ(field->type, e.type);
        EXPECT_EQ(field->flags, e.flags);
        EXPECT_EQ(field->offset, e.offset);
        EXPECT_EQ(field->size, e.size);
        // Only TFUCampaignID has the flags 0x2000, so it alone must carry a helper.
        EXPECT_EQ(field->helper != nullptr, e.flags == 0x2000);
        ++field;
    }
    EXPECT_TRUE(field->IsTableEnd()) << "more fields than expected";
}

TEST(ProductUpdateEventDescriptor, CampaignIdIsAVectorOfBytes) {
    const zel::SerObjDescriptor* d = zel::SerObjDescriptorImpl<ProductUpdateEvent>::GetDescriptor();
    // Index 25 is TFUCampaignID, the last field but one; inserting a field before it shifts this
    // index.
    const zel::SerVectorHelper* bytes = d->fields[25].VectorHelper();
    ASSERT_NE(bytes, nullptr);
    const zel::SerObjDescriptor* element = d;
    // A plain byte has no descriptor of its own, so this call answers an error code and the
    // element is described by its size alone.
    EXPECT_EQ(bytes->GetElementDescriptor(&element), static_cast<zel::result_t>(0x8000004c));
    std::uint32_t size = 0;
    EXPECT_EQ(bytes->GetElementSize(&size), zel::sOk);
    EXPECT_EQ(size, 1u);

    ProductUpdateEvent event;
    // The helper gets the address of the vector and resizes the real member, as the size below
    // confirms.
    ASSERT_EQ(bytes->Resize(&event.TFUCampaignID, 3), zel::sOk);
    EXPECT_EQ(event.TFUCampaignID.size(), 3u);
}

TEST(ProductUpdateEventNames, PrintTheTablesAndUndefinedBeyond) {
    struct Case {
        std::uint32_t value;
        const char* eventType;
        const char* category;
    };
    // One value is passed to both functions, whose tables end at different points: event types at
    // 10, categories at 13. So 11 is undefined only as an event type, 14 for both, and 0xffffffff
    // shows that a huge value is not used as an index.
    const Case cases[] = {
        {0, "EventUnspecified", "Success"},
        {1, "EventUserGotIpmMessage", "UserCancel"},
        {5, "EventInstallFailed", "NotAdmin"},
        {9, "EventProcessCompleted", "UnknownError"},
        {10, "EventRebootNeeded", "IncompatibleSoftware"},
        {11, "Undefined", "DotNetInstallFailed"},
        {13, "Undefined", "HttpsError"},
        {14, "Undefined", "Undefined"},
        {0xffffffff, "Undefined", "Undefined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(bl::product_update::EventTypeName(c.value), c.eventType);
        EXPECT_STREQ(bl::product_update::ErrorCategoryName(c.value), c.category);
    }
}

} // namespace
