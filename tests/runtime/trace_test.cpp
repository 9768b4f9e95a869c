/*
 * Checks how trace records are composed, grown and submitted, using a tracer that keeps what it
 * receives. A Record asks the tracer for a buffer when constructed, takes streamed values,
 * requests a larger buffer when text does not fit, and submits on request or when it goes out of
 * scope. Tests therefore close the record's scope before looking at the tracer. Later tests cover
 * the fixed text layouts for failed checks, property lists and call stacks, which are built on the
 * same record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "runtime/test_tracer.h"
#include "zel/rtl/call_stack.h"
#include "zel/rtl/properties.h"
#include "zel/rtl/trace.h"
#include "zel/rtl/types.h"

namespace {

using vq::test::TestTracer;
using zel::trace::Record;
namespace tr = zel::trace;

// Runs the callback on a fresh record and returns the submitted text. It also checks for exactly
// one submission and no buffer left outstanding, so the formatting tests cover buffer ownership as
// well.
std::string Compose(const std::function<void(Record&)>& compose) {
    TestTracer tracer;
    {
        // The inner block matters: the destructor submits the record, and the tracer is only worth
        // reading after that.
        Record record(&tracer, tr::kInfo);
        compose(record);
    }
    EXPECT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.Outstanding(), 0u);
    // The checks above do not stop the function, so a missing record must not be indexed.
    return tracer.records.empty() ? std::string() : tracer.records[0];
}

struct FormatCase {
    const char* name;
    std::function<void(Record&)> compose;
    std::string expected;
};

// Base, adjustment, fill and show base stay in force until changed, while a width is used up by
// the next item.
TEST(TraceRecord, FormatsValuesAndKeepsFormatState) {
    // Each case gets its own record, so no format state leaks between them. For the width case,
    // setw(5) turns 42 into three spaces and "42", then 7 follows unpadded, giving "   427".
    // Negative values in hex keep the width of their type: a 16-bit -1 is "ffff" and is not
    // extended to 32 bits.
    const FormatCase cases[] = {
        {"decimal", [](Record& r) { r << 42 << ' ' << -7 << ' ' << 0u; }, "42 -7 0"},
        {"limits",
         [](Record& r) {
             // The signed minimums have no positive counterpart in their own type, so code that
             // simply negates them before printing the digits would overflow.
             r << std::numeric_limits<std::int32_t>::min() << ' ' << std::numeric_limits<std::int64_t>::min()
               << ' ' << std::numeric_limits<std::uint64_t>::max();
         },
         "-2147483648 -9223372036854775808 18446744073709551615"},
        {"hex is the bit pattern of the width",
         [](Record& r) { r << tr::hex << -1 << ' ' << std::int64_t{-1} << ' ' << std::int16_t{-1}; },
         "ffffffff ffffffffffffffff ffff"},
        {"show base",
         [](Record& r) { r << tr::showbase << tr::hex << 255 << ' ' << tr::oct << 8 << ' ' << 0; },
         "0xff 010 0"},
        {"base stays, show base goes",
         [](Record& r) {
             // Removing the base prefix leaves the radix alone: the same 16 prints as 0x10, then
             // 10 in hex, then 16 once dec is set.
             r << tr::hex << tr::showbase << 16 << tr::noshowbase << ' ' << 16 << tr::dec << ' ' << 16;
         },
         "0x10 10 16"},
        {"width applies to the next item only",
         [](Record& r) { r << tr::setw(5) << 42 << 7 << tr::setw(3) << "ab"; }, "   427 ab"},
        {"left with fill",
         [](Record& r) {
             // Fill and adjustment are still set for "c", but the width is gone, so it gets no
             // dots.
             r << tr::left << tr::setfill('.') << tr::setw(5) << "ab"
               << "c";
         },
         "ab...c"},
        {"internal pads after sign and base",
         [](Record& r) {
             // Padding goes between the sign or base and the digits. "-42" leaves three of six
             // places for spaces; "0xbeef" leaves four of ten, filled with zeros.
             r << tr::internal << tr::setw(6) << -42 << ' ' << tr::showbase << tr::hex << tr::setfill('0')
               << tr::setw(10) << 0xbeefu;
         },
         "-   42 0x0000beef"},
        {"width narrower than the item", [](Record& r) { r << tr::setw(2) << 12345; }, "12345"},
        {"bool as a number", [](Record& r) { r << true << false; }, "10"},
        {"null texts",
         [](Record& r) {
             // The casts select the two text overloads. A null pointer must be written as a marker
             // and not read.
             r << static_cast<const char*>(nullptr) << ' ' << static_cast<const char16_t*>(nullptr);
         },
         "(null) (null)"},
        {"utf-16 with a surrogate pair", [](Record& r) { r << u"\u00e9-\U0001F600"; },
         "\xc3\xa9-\xf0\x9f\x98\x80"},
        {"framework strings",
         [](Record& r) { r << zel::types::string_t("ab") << zel::types::wstring_t(u"\u044f"); },
         "ab\xd1\x8f"},
        {"result codes",
         [](Record& r) {
             // Codes print as eight hex digits followed by their text. One without a known text
             // keeps its number and gets a fixed phrase.
             r << tr::ResultCode{zel::eNotFound} << ' ' << tr::ResultCode{zel::sOk} << ' '
               << tr::ResultCode{static_cast<zel::result_t>(0x80070005)};
         },
         "0x8000004c (Not found) 0x00000000 (No error) 0x80070005 (Unknown result code)"},
        {"ids ignore the base", [](Record& r) { r << tr::oct << tr::Id{0x9cca5603} << ' ' << tr::Id{1}; },
         "0x9cca5603 0x00000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(Compose(c.compose), c.expected) << c.name;
}

TEST(TraceRecord, ExplicitNumberFormat) {
    struct Case {
        // Carries its own radix, width, adjustment, fill and prefix along with the value.
        tr::FormattedNumber number;
        std::string expected;
    };
    using tr::Adjust;
    // Digits beyond 9 continue with letters up to z, so 1295 = 35 * 36 + 35 is "zz" in base 36.
    // The prefix counts towards the width: "0x4c" takes four of ten places and leaves six for the
    // fill, whose position depends on the adjustment.
    const Case cases[] = {
        {tr::Number(5u, {.radix = 2}), "101"},
        {tr::Number(8u, {.radix = 8}), "10"},
        {tr::Number(35u, {.radix = 36}), "z"},
        {tr::Number(0xabcdu, {.radix = 16}), "abcd"},
        {tr::Number(1295u, {.radix = 36}), "zz"},
        {tr::Number(0u, {.radix = 2}), "0"},
        {tr::Number(12u, {.radix = 1}), "12"},  // out of range: decimal
        {tr::Number(12u, {.radix = 37}), "12"}, // out of range: decimal
        {tr::Number(-1, {.radix = 16}), "ffffffff"},
        {tr::Number(std::int64_t{-2}, {.radix = 16}), "fffffffffffffffe"},
        {tr::Number(0x4cu, {.width = 10, .radix = 16, .adjust = Adjust::kRight, .fill = '*', .prefix = "0x"}),
         "******0x4c"},
        {tr::Number(0x4cu,
                    {.width = 10, .radix = 16, .adjust = Adjust::kInternal, .fill = '0', .prefix = "0x"}),
         "0x0000004c"},
        {tr::Number(0x4cu, {.width = 10, .radix = 16, .adjust = Adjust::kLeft, .fill = '-', .prefix = "0x"}),
         "0x4c------"},
        {tr::Number(123456u, {.width = 3}), "123456"},
    };
    for (const auto& c : cases) {
        // The record's own format state has no say over an explicit format.
        EXPECT_EQ(Compose([&](Record& r) { r << tr::hex << tr::setw(20) << c.number; }), c.expected)
            << c.expected;
    }
}

TEST(TraceRecord, RefusedRecordCostsOneCallAndComposesNothing) {
    int evaluated = 0;
    // Calling it has a visible side effect, which shows whether the macro evaluated its operands.
    auto value = [&evaluated] { return ++evaluated; };

    // The threshold of 300 lies below the levels used by the next two statements, so the tracer
    // refuses both.
    TestTracer refusing(300);
    ZEL_TRACE(&refusing, tr::kDetail) << "never " << value();
    ZEL_TRACE_ENTRY(&refusing, "vq::X::Y");
    EXPECT_EQ(refusing.starts, 2);
    EXPECT_TRUE(refusing.records.empty());
    EXPECT_TRUE(refusing.grows.empty());

    TestTracer nullBuffer;
    // The tracer reports success but gives no buffer, so the record has to look at the pointer as
    // well as the result.
    nullBuffer.grantNullBuffer = true;
    {
        Record record(&nullBuffer, tr::kError);
        EXPECT_FALSE(record.IsOpen());
        // Long enough to need growth if the record were open; a closed one must not ask for any.
        record << std::string(2000, 'x');
    }
    EXPECT_TRUE(nullBuffer.records.empty());
    EXPECT_TRUE(nullBuffer.grows.empty());

    ZEL_TRACE(nullptr, tr::kError) << value();
    EXPECT_EQ(evaluated, 0);

    // A granted record evaluates and submits once; the macro stands as one statement.
    TestTracer granting;
    // Left without braces deliberately: a macro expanding to a bare if could capture this else,
    // and one expanding to several statements would not compile here.
    if (evaluated == 0)
        ZEL_TRACE(&granting, tr::kDetail) << "value " << value();
    else
        ADD_FAILURE();
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(granting.records.size(), 1u);
    EXPECT_EQ(granting.records[0], "value 1");
}

TEST(TraceRecord, SubmittedExactlyOnce) {
    TestTracer tracer;
    {
        Record record(&tracer, tr::kError);
        record << "first";
        // The buffer now belongs to the tracer, which frees it on submission. Later appends, the
        // second Submit and the destructor must leave it alone.
        record.Submit();
        EXPECT_FALSE(record.IsOpen());
        record << "late";
        record.Submit();
    }
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0], "first");
    EXPECT_EQ(tracer.Outstanding(), 0u);
    // A second submission of the same buffer would be counted here, because the tracer no longer
    // knows it.
    EXPECT_EQ(tracer.foreignSubmits, 0);
}

TEST(TraceRecord, GrowsPastInitialBufferAndSubmitsWhole) {
    struct Case {
        std::vector<std::size_t> appends;
        std::vector<std::uint32_t> grows;
    };
    // The first buffer holds 512 characters and a text of exactly that size fits. Beyond it the
    // request is the larger of twice the current size and the size needed: 600 asks for 1024, and
    // 3000 asks for 3000. Three appends of 400 need 800 and then 1200, giving 1024 and 2048.
    const Case cases[] = {
        {{512}, {}}, {{600}, {1024}}, {{3000}, {3000}}, {{400, 400}, {1024}}, {{400, 400, 400}, {1024, 2048}},
    };
    for (const auto& c : cases) {
        TestTracer tracer;
        std::string expected;
        {
            Record record(&tracer, tr::kError);
            char fill = 'a';
            for (std::size_t n : c.appends) {
                // A different letter per part makes text that was lost or misplaced during growth
                // visible.
                const std::string part(n, fill++);
                record << part;
                expected += part;
            }
        }
        ASSERT_EQ(tracer.records.size(), 1u);
        EXPECT_EQ(tracer.records[0], expected);
        EXPECT_EQ(tracer.grows, c.grows) << expected.size();
        EXPECT_EQ(tracer.foreignSubmits, 0);
    }
}

TEST(TraceRecord, FailedGrowthDropsTextButStillSubmitsOnce) {
    TestTracer tracer;
    tracer.failGrow = true;
    {
        Record record(&tracer, tr::kError);
        record << std::string(500, 'a');
        // The refusal discards what was already composed as well as the new part, but the record
        // keeps its old buffer and stays open. That is why "tail" alone is submitted.
        record << std::string(100, 'b'); // needs 600: growth refused
        EXPECT_TRUE(record.IsOpen());
        record << "tail";
    }
    EXPECT_EQ(tracer.grows, std::vector<std::uint32_t>{1024});
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0], "tail");
    EXPECT_EQ(tracer.Outstanding(), 0u);
}

TEST(TraceRecord, WriteComposesValuesInOrder) {
    TestTracer tracer;
    // Takes the level and the values in one call and submits the composed record before returning.
    tr::Write(&tracer, tr::kInfo, "id ", tr::Id{0x2a}, ", count ", 3u, ", code ",
              tr::ResultCode{zel::eUnexpected});
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0], "id 0x0000002a, count 3, code 0x80000040 (Unexpected)");
}

TEST(TraceShapes, CheckFailureRecords) {
    struct Case {
        const char* file;
        std::int32_t line;
        const char* expression;
        const char* check;
        std::string expected;
    };
    // A null file, expression or check prints as "(null)" and the rest of the layout stays in
    // place. The check text is wrapped in parentheses of its own, so one that already has them
    // shows them doubled.
    const Case cases[] = {
        {"source/a.cpp", 41, "store->Flush()", "((zel::sOk) == _result)",
         "source/a.cpp:41(store->Flush()),(((zel::sOk) == _result)) failed: result = 0x80000046 (Invalid "
         "argument)"},
        {"source/a.cpp", 7, nullptr, "ZEL_SUCCEEDED(_result)",
         "source/a.cpp:7((null)),(ZEL_SUCCEEDED(_result)) failed: result = 0x80000046 (Invalid argument)"},
        {nullptr, 0, "x", nullptr, "(null):0(x),((null)) failed: result = 0x80000046 (Invalid argument)"},
    };
    for (const auto& c : cases) {
        TestTracer tracer;
        tr::TraceCheckFailure(&tracer, c.file, c.line, c.expression, c.check, zel::eInvalidArgument);
        ASSERT_EQ(tracer.records.size(), 1u);
        EXPECT_EQ(tracer.records[0], c.expected);
    }

    TestTracer tracer;
    // The message follows "false" directly; a caller who wants a separator has to put it in the
    // message.
    tr::TraceBoolCheckFailure(&tracer, "source/b.cpp", 12, "!!m_statisticsSender", "not initialized sender");
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0],
              "source/b.cpp:12(!!m_statisticsSender),(bool) failed: result = falsenot initialized sender");

    // With a threshold of 100 the failure record is refused, so check failures are traced at a
    // level above that.
    TestTracer errorsOnly(100);
    tr::TraceCheckFailure(&errorsOnly, "f", 1, "x", "bool", zel::eUnexpected);
    EXPECT_TRUE(errorsOnly.records.empty());
}

TEST(TraceShapes, PropertyList) {
    zel::PropertyList properties;
    properties.SetString("name", "value");
    // Stored as a signed value, so it prints as -2147483572, that is 0x4c - 2^31, and is not
    // turned into a result text.
    properties.SetInt32("zel.result", static_cast<std::int32_t>(0x8000004c));
    properties.SetUInt32("os.result", 0xffffffffu);
    properties.SetInt64("big", std::numeric_limits<std::int64_t>::min());
    properties.SetUInt64("ubig", std::numeric_limits<std::uint64_t>::max());
    // None of the typed setters above is used here. For a type id it cannot print, the output
    // shows the id in place of the value.
    properties.Set("odd", 9, 0);
    // Line breaks separate the entries; none follows the last one.
    EXPECT_EQ(Compose([&](Record& r) { tr::AppendProperties(r, properties); }),
              " Properties:\nname=value\nzel.result=-2147483572\nos.result=4294967295\n"
              "big=-9223372036854775808\nubig=18446744073709551615\nodd=<typeid=9>");
}

TEST(TraceShapes, CallStackFrames) {
    // With a module the frame shows the distance from its base, 0x101a0 - 0x10000 = 0x1a0. Without
    // one it shows the full address. Frame numbers are padded to two places.
    zel::StackModule vq{"libvq.so", 0x10000, 0x1000};
    EXPECT_EQ(Compose([&](Record& r) {
                  tr::AppendStackFrame(r, 7, reinterpret_cast<const void*>(0x101a0), &vq);
                  tr::AppendStackFrame(r, 12, reinterpret_cast<const void*>(0xdeadbeef), nullptr);
              }),
              " 7# libvq.so!1a0\n12# deadbeef\n");

    // Modules are searched by address; an address just past a module's end is not in it.
    zel::CallStack stack;
    // Added out of address order, and the last one repeats b.so, so the list must cope with any
    // order and drop the duplicate.
    stack.AddModule({"c.so", 0x30000, 0x100});
    stack.AddModule({"a.so", 0x10000, 0x100});
    stack.AddModule({"b.so", 0x20000, 0x100});
    stack.AddModule({"b.so", 0x20000, 0x100});
    ASSERT_EQ(stack.Modules().size(), 3u);
    // Covers the edges of the ranges: 0x10000 is the first byte of a.so, 0x300ff the last of c.so,
    // 0x10100 just past a.so and 0xffff just before it. Addresses outside the modules print in
    // full.
    for (std::uintptr_t address : {0x20010u, 0x10000u, 0x300ffu, 0x10100u, 0xffffu, 0x40000u})
        stack.AddFrame(reinterpret_cast<const void*>(address));
    EXPECT_EQ(Compose([&](Record& r) { tr::AppendCallStack(r, stack); }),
              "Call stack:\n 0# b.so!10\n 1# a.so!0\n 2# c.so!ff\n 3# 10100\n 4# ffff\n 5# 40000\n");
}

} // namespace
