/*
 * Pins down the exact text the check macros trace, the codes they return and the exceptions they
 * throw. Tracing checks get a recording tracer and then a null one, since the result must be the
 * same with or without a record. Throwing checks are caught and their fields compared, and
 * Boundary is then shown turning exceptions back into result codes. Expected records contain the
 * source position of the check itself, so many tests take __LINE__ at a fixed distance from the
 * macro, and inserting or wrapping a line between the two breaks them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runtime/test_tracer.h"
#include "zel/rtl/check.h"

namespace {

using vq::test::TestTracer;

const std::string kThisFile = __FILE__;

// Builds the "file:line" prefix that opens a traced check failure. Boundary writes "file(line)"
// instead, so its test cannot use this helper.
std::string At(int line) { return kThisFile + ":" + std::to_string(line); }

struct ResultCheckCase {
    const char* name;
    std::function<zel::result_t(zel::ITracer*, zel::result_t)> check;
    // Taken with __LINE__ on the same row as the lambda that holds the macro, so a row must stay
    // on one line; that is why formatting is switched off around the table.
    int line;
    // The condition as the macro stringizes it, parentheses included. It tells the three checks
    // apart: sFalse passes the succeeded check but fails the ok check.
    const char* checkText;
    zel::result_t value;
    bool fails;
    const char* resultText;
};

TEST(TraceCheck, ResultChecksTraceFailuresAndYieldTheCode) {
    // clang-format off
    const ResultCheckCase cases[] = {
        {"succeeded, fails", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_SUCCEEDED(t, r); }, __LINE__, "ZEL_SUCCEEDED(_result)", zel::eNotFound, true, "0x8000004c (Not found)"},
        {"succeeded, sFalse", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_SUCCEEDED(t, r); }, __LINE__, "ZEL_SUCCEEDED(_result)", zel::sFalse, false, ""},
        {"ok, sFalse", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_OK(t, r); }, __LINE__, "((zel::sOk) == _result)", zel::sFalse, true, "0x00000001 (False)"},
        {"ok, sOk", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_OK(t, r); }, __LINE__, "((zel::sOk) == _result)", zel::sOk, false, ""},
        {"false, sOk", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_FALSE_RESULT(t, r); }, __LINE__, "((zel::sFalse) == _result)", zel::sOk, true, "0x00000000 (No error)"},
        {"false, sFalse", [](zel::ITracer* t, zel::result_t r) { return ZEL_CHECK_FALSE_RESULT(t, r); }, __LINE__, "((zel::sFalse) == _result)", zel::sFalse, false, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        TestTracer tracer;
        EXPECT_EQ(c.check(&tracer, c.value), c.value) << c.name;
        // Without a tracer the code still comes back unchanged, and this call must add nothing to
        // the single record expected below.
        EXPECT_EQ(c.check(nullptr, c.value), c.value) << c.name;
        if (!c.fails) {
            EXPECT_TRUE(tracer.records.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(tracer.records.size(), 1u) << c.name;
        EXPECT_EQ(tracer.records[0],
                  At(c.line) + "(r),(" + c.checkText + ") failed: result = " + c.resultText)
            << c.name;
    }
}

TEST(TraceCheck, BoolCheck) {
    TestTracer tracer;
    const int* sender = nullptr;
    const int line = __LINE__ + 1;
    EXPECT_FALSE(ZEL_CHECK_BOOL(&tracer, !!sender, "not initialized sender"));
    EXPECT_TRUE(ZEL_CHECK_BOOL(&tracer, !sender, "unused"));
    EXPECT_FALSE(ZEL_CHECK_BOOL(nullptr, !!sender, "no tracer"));
    ASSERT_EQ(tracer.records.size(), 1u);
    // The message follows "false" with no separator, so a caller who wants a space has to begin
    // the message with one. The passing check and the one without a tracer leave no record, hence
    // the count of one.
    EXPECT_EQ(tracer.records[0], At(line) + "(!!sender),(bool) failed: result = falsenot initialized sender");
}

// Set on each call of ReturnIfFailed to the position of its first check; the second check sits
// exactly one line below.
int g_lineOfReturn = 0;

zel::result_t ReturnIfFailed(zel::ITracer* tracer, zel::result_t first, bool* reachedEnd) {
    *reachedEnd = false;
    g_lineOfReturn = __LINE__ + 1;
    ZEL_RETURN_IF_FAILED(tracer, first);
    // sFalse counts as success, so it gets past the first check and is stopped here, returning
    // eNotReady rather than the value that was passed in.
    ZEL_RETURN_IF_FALSE(tracer, first != zel::sFalse, " no updates", zel::eNotReady);
    *reachedEnd = true;
    return zel::sOk;
}

TEST(TraceCheck, ReturningForms) {
    struct Case {
        zel::result_t first;
        zel::result_t returned;
        bool reachedEnd;
        // The record without its position, which is known only after the call; empty means that
        // nothing may be traced.
        std::string record;
    };
    const Case cases[] = {
        {zel::sOk, zel::sOk, true, ""},
        {zel::eAccessDenied, zel::eAccessDenied, false,
         "(first),(ZEL_SUCCEEDED(_result)) failed: result = 0x80000045 (Access denied)"},
        {zel::sFalse, zel::eNotReady, false,
         "(first != zel::sFalse),(bool) failed: result = false no updates"},
    };
    for (const auto& c : cases) {
        TestTracer tracer;
        bool reachedEnd = false;
        EXPECT_EQ(ReturnIfFailed(&tracer, c.first, &reachedEnd), c.returned);
        EXPECT_EQ(reachedEnd, c.reachedEnd);
        if (c.record.empty()) {
            EXPECT_TRUE(tracer.records.empty());
        } else {
            ASSERT_EQ(tracer.records.size(), 1u);
            // Picks the check that fired: sFalse fails the second one, so its record is one line
            // further down than that of eAccessDenied.
            const int line = g_lineOfReturn + (c.first == zel::sFalse ? 1 : 0);
            EXPECT_EQ(tracer.records[0], At(line) + c.record);
        }
        EXPECT_EQ(ReturnIfFailed(nullptr, c.first, &reachedEnd), c.returned);
    }
}

TEST(TraceCheck, OnlyTheCheckFailureWhenEntryLevelIsRefused) {
    // A tracer limited to kError refuses the entry and info records, so the failed check must be
    // the only one left.
    TestTracer tracer(zel::trace::kError);
    auto operation = [&tracer] {
        ZEL_TRACE_ENTRY(&tracer, "vq::X::Op");
        ZEL_TRACE(&tracer, zel::trace::kInfo) << "progress";
        return ZEL_CHECK_OK(&tracer, zel::eUnexpected);
    };
    EXPECT_EQ(operation(), zel::eUnexpected);
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_NE(tracer.records[0].find("(zel::eUnexpected),(((zel::sOk) == _result)) failed: "),
              std::string::npos);
}

TEST(ThrowingCheck, FailedResultThrowsCheckResultFailed) {
    // sFalse is a success code, so the throwing form hands it back as its value instead of
    // throwing.
    EXPECT_EQ(ZEL_THROW_IF_FAILED(zel::sFalse), zel::sFalse);
    const int line = __LINE__ + 2;
    try {
        ZEL_THROW_IF_FAILED(zel::eNotFound);
        ADD_FAILURE() << "no throw";
    } catch (const zel::CheckResultFailedException& e) {
        EXPECT_EQ(e.File(), kThisFile);
        EXPECT_EQ(e.Line(), line);
        EXPECT_STREQ(e.Message(), "Expression failed");
        EXPECT_EQ(e.Result(), zel::eNotFound);
    }
}

const void* g_checkerReturn = nullptr;
volatile int g_afterCheck = 0;

// Must keep a frame of its own: inlined into the test, its return address would no longer be the
// point just after the call to it.
[[gnu::noinline]] void FailingCheck() {
    g_checkerReturn = __builtin_return_address(0);
    ZEL_THROW_IF_FAILED(zel::eUnexpected);
    g_afterCheck = 1; // keeps the check from becoming a tail call
}

TEST(ThrowingCheck, CallStackStartsAtTheCheck) {
    try {
        FailingCheck();
        ADD_FAILURE() << "no throw";
    } catch (const zel::CheckResultFailedException& e) {
        ASSERT_NE(e.Stack(), nullptr);
        // Checked before indexing. Frame 1 must be the return address saved by FailingCheck, which
        // shows that the stack has no extra frames from the throwing machinery ahead of it.
        ASSERT_GE(e.Stack()->Frames().size(), 2u);
        EXPECT_EQ(e.Stack()->Frames()[1].address, g_checkerReturn);
    }
}

TEST(ThrowingCheck, FalseConditionThrowsCheckFailed) {
    EXPECT_NO_THROW(ZEL_THROW_IF_FALSE(1 + 1 == 2));
    struct Case {
        std::function<void()> check;
        std::string description;
    };
    const Case cases[] = {
        {[] { ZEL_THROW_IF_FALSE(false); }, ""},
        {[] { ZEL_THROW_IF_FALSE_MSG(false, " not matched version"); }, " not matched version"},
        {[] { ZEL_THROW_IF_FALSE_MSG(false, u" \u00e9t\u00e9"); }, " \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        try {
            c.check();
            ADD_FAILURE() << "no throw";
        } catch (const zel::CheckFailedException& e) {
            EXPECT_EQ(e.File(), kThisFile);
            TestTracer tracer;
            {
                // The inner block ends the record's lifetime before the tracer's records are read.
                zel::trace::Record record(&tracer, zel::trace::kError);
                record << std::u16string_view(e.GetDescription().view());
            }
            // at(0) also requires that a record exists, so an empty description still has to
            // produce one empty record.
            EXPECT_EQ(tracer.records.at(0), c.description);
            EXPECT_EQ(e.Stack(), nullptr);
        }
    }
}

TEST(Boundary, ConvertsExceptionsWithThePrefix) {
    TestTracer tracer;
    EXPECT_EQ(zel::Boundary(&tracer, "vq::X::Op: ", [] { return zel::sFalse; }), zel::sFalse);
    // A callable that returns nothing counts as sOk.
    EXPECT_EQ(zel::Boundary(&tracer, "vq::X::Op: ", [] {}), zel::sOk);
    EXPECT_TRUE(tracer.records.empty());

    const int line = __LINE__ + 2;
    const zel::result_t r = zel::Boundary(&tracer, "vq::X::Op: ", []() -> zel::result_t {
        ZEL_THROW_IF_FAILED(zel::eInvalidArgument);
        return zel::sOk;
    });
    EXPECT_EQ(r, zel::eInvalidArgument);
    ASSERT_EQ(tracer.records.size(), 1u);
    // The prefix is put in front as given, and the text ends with a space after the position.
    EXPECT_EQ(tracer.records[0],
              "vq::X::Op: CheckResultFailedException - 0x80000046 (Invalid argument). At " + kThisFile + "(" +
                  std::to_string(line) + ") ");

    zel::ComPtr<zel::ITracer> none;
    // A null ComPtr and a plain nullptr are both accepted as the tracer. The exception is still
    // converted: bad_alloc to eOutOfMemory, and a thrown int, which is no exception class, to
    // eUnknownException.
    EXPECT_EQ(zel::Boundary(none, "p", [] { throw std::bad_alloc(); }), zel::eOutOfMemory);
    EXPECT_EQ(zel::Boundary(nullptr, "p", [] { throw 1; }), zel::eUnknownException);
}

} // namespace
