/*
 * Checks how a thrown exception becomes a result code and a line of trace text, and how the
 * exception classes copy, clone and describe themselves. ResultFromCurrentException is normally
 * called inside a catch block: it examines the exception being handled, returns a code and, if it
 * gets a tracer directly or through a service locator, writes one record made of the prefix and
 * the text. TestTracer collects those records, and TestLocator supplies or withholds the tracer.
 * The later tests look at the exception objects themselves: shared detail, properties, shortened
 * file names and captured call stacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "runtime/test_tracer.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/trace.h"
#include "zel/system/seam.h"

namespace {

using vq::test::TestTracer;

// Has no drive letter, so File() leaves it whole and the expected texts can spell it out.
constexpr const char* kFile = "source/x.cpp";
constexpr const char* kObjClient = "include\\zel\\rtl\\objclient";

// Cuts each UTF-16 unit down to one byte. A unit such as U+0100 would turn into a zero byte, so
// new test texts have to stay ASCII.
std::string Utf8(const zel::Exception::description_t& text) {
    std::string out;
    for (char16_t c : text.view()) out.push_back(static_cast<char>(c)); // the texts here are ASCII
    return out;
}

// raise is called twice per row, so it must throw the same thing again. code is unsigned because
// the expected failure codes have the top bit set, and results are cast before they are compared.
struct ConversionCase {
    const char* name;
    std::function<void()> raise;
    std::uint32_t code;
    std::string text; // written after the prefix
};

std::vector<ConversionCase> ConversionCases() {
    // Carries an operating system error and no zel.result. The 5 is translated to 0x80000045, the
    // code that the chain test below prints as Access denied.
    auto withOsResult = [] {
        zel::exception e(kFile, 7);
        e.SetUInt32Property(zel::kPropertyOsResult, 5);
        throw e;
    };
    // A thrown exception must not come back as success. The caller gets 0x80000152 instead of
    // sFalse, while the text still lists the stored value 1.
    auto withSuccessResult = [] {
        zel::exception e(kFile, 7);
        e.SetInt32Property(zel::kPropertyResult, zel::sFalse);
        throw e;
    };
    auto describedException = [] {
        zel::Exception e(kFile, 5);
        e.AppendDescription(u"broken");
        throw e;
    };
    // A stored failure code is returned unchanged, a stored success code becomes 0x80000152, and
    // zel exceptions without any code give 0x80000151. length_error, out_of_range and
    // invalid_argument derive from std::logic_error, so they have to be recognised before the
    // general case to keep their own codes. The bad_cast text comes from the library because
    // what() differs between implementations. An int has no text at all and gets a fixed one.
    return {
        {"ResultCodeException", [] { throw zel::ResultCodeException(kFile, 12, zel::eNotFound); }, 0x8000004c,
         "ResultCodeException - 0x8000004c (Not found). At source/x.cpp(12) "},
        {"ResultCodeException with sOk", [] { throw zel::ResultCodeException(kFile, 1, zel::sOk); },
         0x80000152, "ResultCodeException - 0x00000000 (No error). At source/x.cpp(1) "},
        {"ResultCodeException with sFalse", [] { throw zel::ResultCodeException(kFile, 1, zel::sFalse); },
         0x80000152, "ResultCodeException - 0x00000001 (False). At source/x.cpp(1) "},
        {"CheckResultFailedException",
         [] { throw zel::CheckResultFailedException(kFile, 941, zel::eNotFound); }, 0x8000004c,
         "CheckResultFailedException - 0x8000004c (Not found). At source/x.cpp(941) "},
        {"CheckFailedException", [] { throw zel::CheckFailedException(kFile, 3); }, 0x80000151,
         "CheckFailedException - . At source/x.cpp(3) "},
        {"GetInterfaceException",
         [] { throw zel::GetInterfaceException(0x9cca5603, kObjClient, 55, zel::eNotFound); }, 0x8000004c,
         "GetInterfaceException - 0x8000004c (Not found): iid:0x9cca5603. At "
         "include\\zel\\rtl\\objclient(55) "},
        {"BadQueryInterfaceException",
         [] { throw zel::BadQueryInterfaceException(0x6ef3329b, kObjClient, 92); }, 0x80000151,
         "BadQueryInterfaceException - iid:0x6ef3329b. At include\\zel\\rtl\\objclient(92) "},
        {"SystemException",
         [] { throw zel::SystemException(kFile, 2, static_cast<zel::result_t>(0x80070570)); }, 0x80070570,
         "SystemException - 0x80070570 (Unknown result code). At source/x.cpp(2) "},
        {"TimeSystemError",
         [] {
             // The message stands before the code in this text, whereas GetInterfaceException puts
             // its iid after the code.
             throw zel::datetime::TimeSystemError(kFile, 401, zel::eInvalidArgument,
                                                  "Invalid utc timestamp for windows platform");
         },
         0x80000046,
         "TimeSystemError - Invalid utc timestamp for windows platform: 0x80000046 (Invalid argument). "
         "At source/x.cpp(401) "},
        {"zel::Exception", describedException, 0x80000151, "Unknown exception - broken. At source/x.cpp(5) "},
        {"zel::exception without result", [] { throw zel::exception(kFile, 7); }, 0x80000151,
         "source/x.cpp(7): Unknown exception. "},
        {"zel::exception with os.result", withOsResult, 0x80000045,
         "source/x.cpp(7): Unknown exception. Properties:\nos.result=5"},
        {"zel::exception with a successful result", withSuccessResult, 0x80000152,
         "source/x.cpp(7): Unknown exception. Properties:\nzel.result=1"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, 0x80000041, "bad allocation"},
        {"std::bad_cast", [] { throw std::bad_cast(); }, 0x80000047, std::bad_cast().what()},
        {"std::length_error", [] { throw std::length_error("too long"); }, 0x8000005c, "too long"},
        {"std::out_of_range", [] { throw std::out_of_range("past the end"); }, 0x8000005e, "past the end"},
        {"std::invalid_argument", [] { throw std::invalid_argument("bad value"); }, 0x80000046, "bad value"},
        {"other std::logic_error", [] { throw std::logic_error("logic"); }, 0x80000151, "logic"},
        {"other std::exception", [] { throw std::runtime_error("runtime"); }, 0x80000151, "runtime"},
        {"int", [] { throw 5; }, 0x80000072, "unknown exception"},
    };
}

TEST(ResultFromCurrentException, CatchTable) {
    for (const auto& c : ConversionCases()) {
        TestTracer tracer;
        // No row expects 0, so a row that failed to throw would be noticed.
        zel::result_t traced = 0;
        zel::result_t silent = 0;
        try {
            c.raise();
        } catch (...) {
            traced = zel::ResultFromCurrentException(&tracer, "vq::X::Op: ");
        }
        try {
            c.raise();
        } catch (...) {
            // The same exception without a tracer must give the same code, so the result does not
            // depend on whether tracing is on.
            silent = zel::ResultFromCurrentException();
        }
        EXPECT_EQ(static_cast<std::uint32_t>(traced), c.code) << c.name;
        EXPECT_EQ(static_cast<std::uint32_t>(silent), c.code) << c.name;
        // Stops here if there is no record, because the next line indexes the first one.
        ASSERT_EQ(tracer.records.size(), 1u) << c.name;
        EXPECT_EQ(tracer.records[0], "vq::X::Op: " + c.text) << c.name;
        EXPECT_EQ(tracer.Outstanding(), 0u) << c.name;
    }
}

// Nothing is being handled here, and a bare rethrow would end in std::terminate. The function has
// to detect this and return 0x80000150, with a tracer or without.
TEST(ResultFromCurrentException, NoCurrentException) {
    TestTracer tracer;
    EXPECT_EQ(static_cast<std::uint32_t>(zel::ResultFromCurrentException(&tracer, "p: ")), 0x80000150u);
    EXPECT_EQ(static_cast<std::uint32_t>(zel::ResultFromCurrentException()), 0x80000150u);
    EXPECT_EQ(tracer.Outstanding(), 0u);
}

// std::throw_with_nested stores the exception being handled at that moment, so each throw has to
// sit inside the handler of the previous one. The result, from the outside in, is
// ResultCodeException, CheckResultFailedException, runtime_error and the int 7.
void RaiseChain() {
    try {
        try {
            try {
                throw 7;
            } catch (...) {
                std::throw_with_nested(std::runtime_error("middle; "));
            }
        } catch (...) {
            std::throw_with_nested(zel::CheckResultFailedException(kFile, 3, zel::eAccessDenied));
        }
    } catch (...) {
        std::throw_with_nested(zel::ResultCodeException(kFile, 9, zel::eNotFound));
    }
}

TEST(ResultFromCurrentException, NestedChainKeepsOutermostCode) {
    TestTracer tracer;
    zel::result_t r = 0;
    try {
        RaiseChain();
    } catch (...) {
        // With a null prefix the record begins directly with the outermost text.
        r = zel::ResultFromCurrentException(&tracer, nullptr);
    }
    EXPECT_EQ(r, zel::eNotFound);
    ASSERT_EQ(tracer.records.size(), 1u);
    // The texts follow one another from the outermost exception inwards with nothing inserted
    // between them. That is why the zel texts end in a space and the runtime_error brings its own
    // "; ".
    EXPECT_EQ(tracer.records[0],
              "ResultCodeException - 0x8000004c (Not found). At source/x.cpp(9) "
              "CheckResultFailedException - 0x80000045 (Access denied). At source/x.cpp(3) "
              "middle; unknown exception");

    // Without an open record only the outermost exception counts.
    TestTracer refusing(100);
    // Both elements are cast to the same pointer type so that the braces form one initializer
    // list. The code must still be the outermost eNotFound, not the eAccessDenied below it.
    for (zel::ITracer* t : {static_cast<zel::ITracer*>(nullptr), static_cast<zel::ITracer*>(&refusing)}) {
        try {
            RaiseChain();
        } catch (...) {
            r = zel::ResultFromCurrentException(t, "p: ");
        }
        EXPECT_EQ(r, zel::eNotFound);
    }
    EXPECT_TRUE(refusing.records.empty());
}

// Throws a second exception while the first is being converted, because building its description
// fails.
class UnbuildableText : public zel::ExceptionBase<UnbuildableText, zel::Exception> {
public:
    using ExceptionBase::ExceptionBase;
    description_t GetDescription() const override { throw std::bad_alloc(); }
};

TEST(ResultFromCurrentException, TextWithoutMemoryIsWrittenEmpty) {
    TestTracer tracer;
    zel::result_t r = 0;
    try {
        throw UnbuildableText(kFile, 1);
    } catch (...) {
        r = zel::ResultFromCurrentException(&tracer, "p: ");
    }
    // This is the code of the original exception. If the bad_alloc from GetDescription took its
    // place, the result would be 0x80000041.
    EXPECT_EQ(static_cast<std::uint32_t>(r), 0x80000151u);
    ASSERT_EQ(tracer.records.size(), 1u);
    EXPECT_EQ(tracer.records[0], "p: ");
}

// Lives on the stack of a test, so AddRef and Release return fixed numbers and delete nothing. The
// tracer is borrowed and must outlive the locator.
class TestLocator final : public zel::IServiceLocator {
public:
    explicit TestLocator(zel::ITracer* tracer) : m_tracer(tracer) {}
    std::int32_t ZEL_CALL AddRef() override { return 2; }
    std::int32_t ZEL_CALL Release() override { return 1; }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t, void**) override { return zel::eNoInterface; }
    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t, void** object) override {
        // Counted before any check, so refused lookups are included.
        ++lookups;
        *object = nullptr;
        if (iid != zel::ITracer::IID || !m_tracer) return zel::eNoInterface;
        // The reference added here passes to the caller, who has to release it.
        m_tracer->AddRef();
        *object = m_tracer;
        return zel::sOk;
    }
    int lookups = 0;

private:
    zel::ITracer* m_tracer;
};

TEST(ResultFromCurrentException, TracerFromLocator) {
    TestTracer tracer;
    TestLocator withTracer(&tracer);
    TestLocator withoutTracer(nullptr);
    struct Case {
        zel::IServiceLocator* locator;
        std::size_t records;
    };
    for (const Case& c : {Case{&withTracer, 1}, Case{&withoutTracer, 0}, Case{nullptr, 0}}) {
        // The rows share one tracer, so records from an earlier row must not count towards this
        // one.
        tracer.records.clear();
        zel::result_t r = 0;
        try {
            throw zel::CheckFailedException(kFile, 4);
        } catch (...) {
            r = zel::ResultFromCurrentException(c.locator, "zelCreateObject: ");
        }
        EXPECT_EQ(static_cast<std::uint32_t>(r), 0x80000151u);
        ASSERT_EQ(tracer.records.size(), c.records);
        if (c.records) {
            EXPECT_EQ(tracer.records[0], "zelCreateObject: CheckFailedException - . At source/x.cpp(4) ");
        }
    }
    // One conversion asks the locator once, even when the answer is that there is no tracer. The
    // row with a null locator still yields the code, just without a record.
    EXPECT_EQ(withTracer.lookups, 1);
    EXPECT_EQ(withoutTracer.lookups, 1);
}

TEST(Exception, CloneAndThrowKeepTheMostDerivedClass) {
    // Holding the object through its base pointer makes the test depend on virtual Clone and
    // Throw, while type names the class they should produce.
    struct Case {
        std::shared_ptr<zel::Exception> e;
        const std::type_info& type;
    };
    const Case cases[] = {
        {std::make_shared<zel::Exception>(kFile, 1), typeid(zel::Exception)},
        {std::make_shared<zel::ResultCodeException>(kFile, 2, zel::eNotFound),
         typeid(zel::ResultCodeException)},
        {std::make_shared<zel::CheckFailedException>(kFile, 3), typeid(zel::CheckFailedException)},
        {std::make_shared<zel::CheckResultFailedException>(kFile, 4, "Expression failed", zel::eUnexpected),
         typeid(zel::CheckResultFailedException)},
        {std::make_shared<zel::GetInterfaceException>(0x16fb48d6, kObjClient, 55, zel::eNoInterface),
         typeid(zel::GetInterfaceException)},
        {std::make_shared<zel::BadQueryInterfaceException>(0x2d52630a, kObjClient, 92),
         typeid(zel::BadQueryInterfaceException)},
        {std::make_shared<zel::SystemException>(kFile, 5, zel::eAccessDenied), typeid(zel::SystemException)},
        // Adds only its name: copies are made as its base.
        {std::make_shared<zel::datetime::TimeSystemError>(kFile, 6, zel::eInvalidArgument, u"bad time"),
         typeid(zel::SystemException)},
    };
    for (const auto& c : cases) {
        const std::string description = Utf8(c.e->GetDescription());
        // Clone returns a raw pointer that the caller owns.
        std::unique_ptr<zel::Exception> clone(c.e->Clone());
        EXPECT_EQ(typeid(*clone), c.type) << description;
        EXPECT_EQ(Utf8(clone->GetDescription()), description);
        EXPECT_EQ(clone->Line(), c.e->Line());
        try {
            c.e->Throw();
        } catch (const zel::Exception& thrown) {
            EXPECT_EQ(typeid(thrown), c.type) << description;
            EXPECT_EQ(Utf8(thrown.GetDescription()), description);
            EXPECT_EQ(zel::ResultOfException(thrown), zel::ResultOfException(*c.e));
        }
    }
}

// zel::exception and zel::Exception return their message, or a default text when there is none.
// TimeSystemError and CheckResultFailedException return their class name instead, and the message
// is read through Message().
TEST(Exception, WhatGivesMessageOrClassName) {
    EXPECT_STREQ(zel::exception(kFile, 1).what(), "Unknown exception");
    EXPECT_STREQ(zel::exception(kFile, 1, "boom").what(), "boom");
    EXPECT_STREQ(zel::Exception(kFile, 1, "boom").what(), "boom");
    EXPECT_STREQ(zel::datetime::TimeSystemError(kFile, 1, zel::eUnexpected, "x").what(), "TimeSystemError");
    const zel::CheckResultFailedException withMessage(kFile, 1, "Expression failed", zel::eUnexpected);
    EXPECT_STREQ(withMessage.what(), "CheckResultFailedException");
    EXPECT_STREQ(withMessage.Message(), "Expression failed");
}

TEST(Exception, ResultOfException) {
    zel::exception both(kFile, 1);
    both.SetUInt32Property(zel::kPropertyOsResult, 2);
    both.SetInt32Property(zel::kPropertyResult, zel::eNotFound);
    // With both properties present, zel.result wins over the operating system error. The 2 alone
    // is translated to eFileNotFound, as the next case shows.
    EXPECT_EQ(zel::ResultOfException(both), zel::eNotFound);

    zel::exception os(kFile, 1);
    os.SetUInt32Property(zel::kPropertyOsResult, 2);
    EXPECT_EQ(zel::ResultOfException(os), zel::eFileNotFound);

    EXPECT_EQ(static_cast<std::uint32_t>(zel::ResultOfException(zel::exception(kFile, 1))), 0x80000151u);
}

TEST(Exception, PropertiesReplaceInPlaceAndLimitNames) {
    // The constructor already stores zel.result, so it takes index 0 before any setter runs.
    zel::ResultCodeException e(kFile, 1, zel::eNotFound);
    EXPECT_TRUE(e.SetStringProperty("first", "a"));
    EXPECT_TRUE(e.SetInt32Property(zel::kPropertyResult, zel::eAccessDenied));
    EXPECT_TRUE(e.SetStringProperty(std::string(31, 'n'), "fits"));
    // Names may have 1 to 31 characters. The two refused calls add nothing, which leaves
    // zel.result, first and the 31-character name: three properties.
    EXPECT_FALSE(e.SetStringProperty(std::string(32, 'n'), "too long"));
    EXPECT_FALSE(e.SetStringProperty("", "empty"));
    const zel::PropertyList& properties = *e.Properties();
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties[0].Name(), "zel.result");
    EXPECT_EQ(properties[0].type, zel::kPropertyInt32);
    EXPECT_EQ(e.Result(), zel::eAccessDenied);
    EXPECT_EQ(properties[1].Name(), "first");
    EXPECT_EQ(properties[2].text, "fits");
}

TEST(Exception, SourceFileSkipsBuildRootOfDriveLetterPaths) {
    const std::string root = "C:\\" + std::string(14, 'r') + "\\"; // 18 characters
    const std::string full = root + "source\\x.cpp";
    // Also 18 characters (3 + 15), but with no separator at the end. The root is therefore cut off
    // by its length and not by searching for a slash.
    const std::string slashes = "d:/" + std::string(15, 'r') + "include/y.h";
    struct Case {
        const char* file;
        const char* expected;
    };
    // The entries point into full and slashes, which must outlive the table. The short path has 14
    // characters, fewer than the 18 to cut. The posix path is longer than 18 but has no drive
    // letter, so it stays whole.
    const Case cases[] = {
        {full.c_str(), "source\\x.cpp"},
        {slashes.c_str(), "include/y.h"},
        {"source/services/tfu/config_updater.cpp", "source/services/tfu/config_updater.cpp"},
        {kObjClient, kObjClient},
        {"C:\\short\\a.cpp", "C:\\short\\a.cpp"}, // not longer than the root: kept whole
        {"/home/build/a/long/posix/path.cpp", "/home/build/a/long/posix/path.cpp"},
    };
    for (const auto& c : cases) EXPECT_STREQ(zel::CheckFailedException(c.file, 1).File(), c.expected);
    EXPECT_EQ(zel::CheckFailedException(nullptr, 1).File(), nullptr);
}

TEST(Exception, CopiesShareDetailAcrossThreads) {
    auto original =
        std::make_unique<zel::CheckResultFailedException>(kFile, 1, "Expression failed", zel::eNotFound);
    std::atomic<int> matches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        zel::CheckResultFailedException copy(*original);
        // Equal pointers show that copying shares the property block instead of duplicating it.
        EXPECT_EQ(copy.Properties(), original->Properties());
        threads.emplace_back([copy, &matches] {
            for (int i = 0; i < 500; ++i) {
                // Every round makes and destroys one more copy, so four threads keep taking and
                // dropping shares of the same block at once.
                zel::CheckResultFailedException again(copy);
                if (again.Result() == zel::eNotFound && std::string(again.Message()) == "Expression failed")
                    ++matches;
            }
        });
    }
    original.reset(); // the last copy to go frees the block, on whichever thread
    for (auto& t : threads) t.join();
    EXPECT_EQ(matches, 4 * 500);
}

TEST(Exception, ChangingACopyLeavesTheOthers) {
    const zel::ResultCodeException original(kFile, 1, zel::eNotFound);
    zel::ResultCodeException copy(original);
    copy.SetInt32Property(zel::kPropertyResult, zel::eAccessDenied);
    EXPECT_EQ(original.Result(), zel::eNotFound);
    EXPECT_EQ(copy.Result(), zel::eAccessDenied);
    // Before the change both would return the same pointer. The setter has to give the copy its
    // own block first, or original would change as well.
    EXPECT_NE(copy.Properties(), original.Properties());
}

const void* g_raiserReturn = nullptr;

// Inlining would remove this function's own frame, and the recorded return address would then
// belong to the caller of the test.
[[gnu::noinline]] zel::exception RaiseWithMessage() {
    g_raiserReturn = __builtin_return_address(0);
    return zel::exception(kFile, 3, "boom");
}

TEST(Exception, CallStackStartsAtTheRaisingCode) {
    const zel::exception e = RaiseWithMessage();
    const zel::CallStack* stack = e.Stack();
    ASSERT_NE(stack, nullptr);
    ASSERT_GE(stack->Frames().size(), 2u);
    // Frame 0 lies in RaiseWithMessage, frame 1 is its return into this test.
    EXPECT_EQ(stack->Frames()[1].address, g_raiserReturn);
    EXPECT_LE(stack->Frames().size(), zel::CallStack::kMaxFrames);
    EXPECT_NE(stack->FindModule(stack->Frames()[0].address), nullptr);

    // No stack is captured when zel::exception has no message, nor for ResultCodeException.
    EXPECT_EQ(zel::exception(kFile, 3).Stack(), nullptr);
    EXPECT_EQ(zel::ResultCodeException(kFile, 3, zel::eUnexpected).Stack(), nullptr);

    zel::system::ScopedApiOverride seam;
    // Without the system's capture function the exception must still be built, just with no stack.
    seam.Table().captureStackBackTrace = nullptr;
    EXPECT_EQ(zel::exception(kFile, 3, "boom").Stack(), nullptr);
}

TEST(Exception, PlainExceptionTextListsPropertiesThenStack) {
    zel::exception e = RaiseWithMessage();
    auto text = [](const zel::exception& x) {
        TestTracer tracer;
        {
            zel::trace::Record record(&tracer, zel::trace::kError);
            zel::ExceptionTraceText(record, x);
        }
        return tracer.records.at(0);
    };
    const std::string bare = text(e);
    // rfind with position 0 tests whether the text starts this way. What follows holds addresses
    // that vary between runs, so it is not compared literally.
    EXPECT_EQ(bare.rfind("source/x.cpp(3): boom. Call stack:\n 0# ", 0), 0u) << bare;
    EXPECT_EQ(bare.back(), '\n');

    e.SetInt32Property("k", 1);
    const std::string withProperties = text(e);
    EXPECT_EQ(withProperties.rfind("source/x.cpp(3): boom. Properties:\nk=1\nCall stack:\n 0# ", 0), 0u)
        << withProperties;
    // Both texts come from the same exception, so adding a property must leave the stack part
    // identical.
    EXPECT_EQ(withProperties.substr(withProperties.find("Call stack:")),
              bare.substr(bare.find("Call stack:")));
}

} // namespace
