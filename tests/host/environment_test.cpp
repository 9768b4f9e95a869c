/*
 * Checks how Environment::ExpandEnvironmentVars replaces %NAME% references in UTF-16 text with the
 * values of environment variables. The fixture sets a fixed group of variables before each test
 * and removes them afterwards, and the expected texts depend on those values. A table covers
 * well-formed, unknown and broken references; the other tests cover an empty value, null
 * arguments, and input that lives in the output string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/core/environment.h"
#include "portable.h"
#include "zel/system/utf.h"

namespace {

using vq::host::Environment;
using vq::host::MakeObject;

// ASSERT_TRUE needs a void function, and a failure leaves just this helper: SetUp still goes on to
// the next variable.
void SetVariable(const char* name, const char* value) { ASSERT_TRUE(vq_test::SetEnv(name, value)); }

// The result is not checked, because TearDown also names VQ_ENV_EMPTY, which most tests never set.
void UnsetVariable(const char* name) { vq_test::UnsetEnv(name); }

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetVariable("VQ_ENV_A", "alpha");
        SetVariable("VQ_ENV_B", "beta");
        SetVariable("VQ_ENV_REF", "%VQ_ENV_A%");
        SetVariable("VQ_ENV_EQ", "x=y");
        SetVariable("VQ_ENV_WIDE", "\xCE\xA9mega"); // "Ωmega" in UTF-8
        // Removed in case the environment the tests were started from defines it.
        UnsetVariable("VQ_ENV_UNSET");
    }
    void TearDown() override {
        for (const char* name :
             {"VQ_ENV_A", "VQ_ENV_B", "VQ_ENV_REF", "VQ_ENV_EQ", "VQ_ENV_WIDE", "VQ_ENV_EMPTY"})
            UnsetVariable(name);
    }

    zel::ComPtr<Environment> m_environment = MakeObject<Environment>();
};

TEST_F(EnvironmentTest, ExpandsKnownReferencesAndKeepsEverythingElse) {
    // In "%%VQ_ENV_A%" the first two signs enclose an empty name, so the first stays as text and
    // the second opens the reference, which gives "%alpha".
    struct Case {
        const char16_t* text;
        const char16_t* expanded;
    } cases[] = {
        {u"", u""},
        {u"no references", u"no references"},
        {u"%VQ_ENV_A%", u"alpha"},
        {u"x%VQ_ENV_A%y%VQ_ENV_B%z", u"xalphaybetaz"},
        {u"%VQ_ENV_A%%VQ_ENV_B%", u"alphabeta"},
        {u"%VQ_ENV_UNSET%", u"%VQ_ENV_UNSET%"},
        {u"%VQ_ENV_UNSET%VQ_ENV_B%", u"%VQ_ENV_UNSETbeta"}, // the unknown name's closing % opens the next
        {u"%%", u"%%"},
        {u"%%VQ_ENV_A%", u"%alpha"},
        {u"100%", u"100%"},
        {u"%VQ_ENV_A", u"%VQ_ENV_A"},
        {u"%VQ_ENV_A%%", u"alpha%"},
        {u"%VQ_ENV_REF%", u"%VQ_ENV_A%"},     // values are not expanded again
        {u"%VQ_ENV_EQ=x%", u"%VQ_ENV_EQ=x%"}, // '=' never belongs to a name
        {u"%VQ_ENV_WIDE%!", u"\u03A9mega!"},
#if defined(_WIN32)
        {u"%vq_env_a%", u"alpha"},
#else
        {u"%vq_env_a%", u"%vq_env_a%"}, // POSIX names are case-sensitive
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(zel::system::Utf16ToUtf8(c.text));
        // Starts non-empty so that a call which appends, or leaves the output untouched for empty
        // text, fails the comparison.
        zel::types::wstring_t value(u"previous contents");
        ASSERT_EQ(m_environment->ExpandEnvironmentVars(c.text, &value), zel::sOk);
        EXPECT_EQ(value, c.expanded);
    }
}

#if !defined(_WIN32) // Windows has no empty environment variables
TEST_F(EnvironmentTest, DefinedEmptyVariableExpandsToNothing) {
    SetVariable("VQ_ENV_EMPTY", "");
    zel::types::wstring_t value;
    // A defined but empty variable differs from an unset one, whose reference would stay in the
    // text.
    ASSERT_EQ(m_environment->ExpandEnvironmentVars(u"[%VQ_ENV_EMPTY%]", &value), zel::sOk);
    EXPECT_EQ(value, u"[]");
}
#endif

TEST_F(EnvironmentTest, NullArgumentsAndTextInsideTheResultString) {
    zel::types::wstring_t value(u"kept");
    EXPECT_EQ(m_environment->ExpandEnvironmentVars(nullptr, &value), zel::eInvalidArgument);
    EXPECT_EQ(value, u"kept");
    EXPECT_EQ(m_environment->ExpandEnvironmentVars(u"%VQ_ENV_A%", nullptr), zel::eInvalidArgument);

    // The text may be the very string that receives the result.
    value = u"<%VQ_ENV_A%>";
    // The result is shorter than the text, 7 characters against 12, and replaces the storage being
    // read, so the input must not be overwritten while it is still needed.
    ASSERT_EQ(m_environment->ExpandEnvironmentVars(value.c_str(), &value), zel::sOk);
    EXPECT_EQ(value, u"<alpha>");
}

} // namespace
