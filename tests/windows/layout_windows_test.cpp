// The 32-bit records: the headers assert the documented sizes and offsets when built for 32-bit
// Windows; this file builds them into a test program too, and checks the value types' layouts
// that every record member relies on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "bl/product_update/product_update_event.h"
#include "updater/update_info.h"
#include "vq/services/tfu/state.h"
#include "zel/rtl/base.h"
#include "zel/rtl/types.h"

namespace {

static_assert(sizeof(void*) == 4, "the Windows target is 32-bit");

TEST(WindowsLayout, ValueTypesHaveTheDocumentedSizes) {
    // Characters, size, capacity, allocator, then 16 bytes of inline buffer.
    EXPECT_EQ(sizeof(zel::types::string_t), 0x20u);
    EXPECT_EQ(sizeof(zel::types::basic_string_t<char16_t>), 0x20u);
    EXPECT_EQ(zel::types::basic_string_t<char16_t>::kInlineCapacity, 7u);
    // First, last, end of capacity, allocator.
    EXPECT_EQ(sizeof(zel::types::vector_t<std::uint8_t>), 0x10u);
    EXPECT_EQ(sizeof(zel::types::vector_t<zel::types::string_t>), 0x10u);
    EXPECT_EQ(sizeof(vq::service::tfu::State), 0x28u);
    EXPECT_EQ(sizeof(bl::product_update::ProductUpdateEvent), 0x158u);
    EXPECT_EQ(sizeof(updater::UpdateInfo), 0x38u);
}

// A __stdcall operation cleans its own arguments: calling one through a pointer of the other
// convention would break the stack, so the convention is part of the function type.
zel::result_t ZEL_CALL Add(std::int32_t a, std::int32_t b) { return a + b; }
static_assert(!std::is_same_v<decltype(&Add), zel::result_t (*)(std::int32_t, std::int32_t)>,
              "ZEL_CALL is __stdcall on 32-bit Windows");

} // namespace
