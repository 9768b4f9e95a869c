// MatchPatternList and the library's UpdatableSettingsFilter, created through zelCreateObject
// over the reference host's product information.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/core/standard_host.h"
#include "host/core/tfu/product_info_provider.h"
#include "source/services/tfu/updatable_settings_filter.h"
#include "vq/services/tfu/updatable_settings_filter.h"
#include "zel/module.h"

namespace {

using app_core::product::IProductInfoProvider;
using app_core::product::ProductVersion;
using vq::service::tfu::IUpdatableSettingsFilter;
using vq::service::tfu::MatchPatternList;

// SetUp hands this id to zelCreateObject, and from then on the tests reach the object only through
// the IUpdatableSettingsFilter interface.
constexpr zel::clsid_t kSettingsFilterClass = 0x16372238;
// The mismatch record quotes the checked expression itself. The test appends the result code and
// the key to this head to build the end of the record it expects.
constexpr const char* kMismatchHead = "(MatchFilter(filter)),(_result == zel::sOk) failed: result = ";

TEST(MatchPatternList, Patterns) {
    struct Case {
        std::u16string list;
        std::u16string text;
        bool expected;
    };
    // The rows fix three rules: the list matches when one piece between semicolons matches the
    // whole text, empty text never matches, not even "*", and "?" takes exactly one unit. In
    // "*abab*" against "abaabab" the try at unit 0 fails at its fourth unit, and the match is
    // found at unit 3, inside the units already read. In the first 70-letter row the text has 71
    // letters "a", so the part between the stars fits only from the second one, with "z" under the
    // "?".
    const Case cases[] = {
        {u"en-*;de-??", u"en-US", true},
        {u"en-*;de-??", u"de-DE", true},
        {u"en-*;de-??", u"fr-FR", false},
        {u"en-*;de-??", u"de-DEU", false},
        {u"", u"en-US", false},
        {u"*", u"", false},
        {u"*", u"anything", true},
        {u"en-us", u"EN-US", true},
        {u"EN-*", u"en-gb", true},
        {u"\u00e9", u"\u00c9", false}, // only ASCII letters fold
        {u"\u00e4", u"\u00e4", true},
        {u"fs;", u"kis", false}, // the empty last pattern matches no text
        {u";", u"fs", false},
        {u"x;y", u"y", true}, // the piece after the last separator counts
        {u";*", u"fs", true},
        {u"?", u"ab", false},
        {u"??", u"ab", true},
        {u"a?c", u"a*c", true}, // "?" and "*" of the text are plain units
        {u"a", u"*", false},
        {u"a*b*c", u"aXXbYYc", true},
        {u"a*b", u"ab", true},
        {u"a*b", u"abX", false},
        {u"*b", u"abab", true},
        {u"a*ab", u"aaab", true}, // the star must give back and take again
        {u"*aab", u"aaaab", true},
        {u"a*?", u"a", false},
        {u"a**", u"a", true},
        {u"a*", u"b", false},
        {u"ab*ba", u"aba", false}, // the start and the end of a pattern do not share text units
        {u"ab*ba", u"abba", true},
        {u"*b*a*", u"ab", false}, // the parts between stars keep their order
        {u"*aa*a*", u"aaa", true},
        {u"*aa*a*", u"aa", false},
        {u"*abab*", u"abaabab", true}, // found after a partial match that overlaps it
        {u"*AbAb*", u"xABAabAB", true},
        {u"*a?c*", u"xxaBcyy", true},
        {u"*a?c*", u"xxacyy", false},
        {u"*?a*", u"a", false},
        {u"x*" + std::u16string(70, u'a') + u"?b*y", u"x" + std::u16string(71, u'a') + u"zby", true},
        {u"x*" + std::u16string(70, u'a') + u"?b*y", u"x" + std::u16string(70, u'a') + u"by", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchPatternList(c.list, c.text), c.expected)
            << "list of " << c.list.size() << " units against text of " << c.text.size() << " units";
    }
}

using Conditions = std::vector<std::pair<std::u16string, std::u16string>>;

// Each test gets its own host, provider and filter. Tests change what the filter sees by editing
// m_product and pushing it to the provider, or by making the locator refuse the interface.
class SettingsFilter : public ::testing::Test {
public:
    // A failed ASSERT here keeps the test body from running, so the bodies can use m_filter
    // without a null check.
    void SetUp() override {
        m_product.productVersion = {5, 0, 0, 0};
        m_product.productType = u"fs";
        m_product.localization = u"en-US";
        m_provider = vq::host::MakeObject<vq::host::ProductInfoProvider>(m_product);
        // The locator must hand out this provider and not another one, because the tests later
        // change its configuration and read its call count through m_provider.
        m_host.locator->Replace(IProductInfoProvider::IID, m_provider.Get());

        zel::ObjectCreationParameters parameters{m_host.Locator(), nullptr};
        zel::ComPtr<zel::IObject> object;
        ASSERT_EQ(zelCreateObject(kSettingsFilterClass, &parameters, object.Ref()), zel::sOk);
        ASSERT_EQ(object.QueryInterface(m_filter.Ref()), zel::sOk);
        zel::ComPtr<zel::IWeakReference> weak;
        EXPECT_EQ(object.QueryInterface(weak.Ref()), zel::eNoInterface); // a plain counted object
        // The constructor's trace is expected once, which shows that a single object was made. The
        // records are then cleared so that a test sees only what its own calls write.
        EXPECT_EQ(
            m_host.records->Find("vq::service::tfu::UpdatableSettingsFilter::UpdatableSettingsFilter").size(),
            1u);
        m_host.records->Clear();
    }

    // Type and localization keep their values in m_product, and the whole configuration is pushed
    // again. The filter object stays the same, so a changed answer shows that the version is read
    // when matching.
    void SetProductVersion(ProductVersion version) {
        m_product.productVersion = version;
        m_provider->SetConfig(m_product);
    }

    // Conditions are passed on in the order given, and duplicates are kept. The order matters
    // because the walk ends at the first condition that does not hold.
    zel::result_t Match(const Conditions& conditions) {
        zel::types::vector_t<IUpdatableSettingsFilter::FilterParam> filter;
        for (const auto& [key, value] : conditions) {
            IUpdatableSettingsFilter::FilterParam& param = filter.emplace_back();
            param.key.assign(key);
            param.value.assign(value);
        }
        return m_filter->MatchFilter(filter);
    }

    // Mismatches and failed lookups are both expected at level 300, so this leaves out the trace
    // records of the constructor and of the method entry, the latter being at level 800.
    std::vector<vq::host::TraceRecord> Errors(const std::string& part) const {
        std::vector<vq::host::TraceRecord> errors;
        for (auto& r : m_host.records->Find(part))
            if (r.level == 300) errors.push_back(r);
        return errors;
    }

    // Members are destroyed in reverse order, so the filter and the provider are released before
    // the host whose locator and records they work with.
    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    vq::host::ProductInfoConfig m_product;
    zel::ComPtr<vq::host::ProductInfoProvider> m_provider;
    zel::ComPtr<IUpdatableSettingsFilter> m_filter;
};

TEST_F(SettingsFilter, Conditions) {
    struct Case {
        ProductVersion product;
        Conditions filter;
        zel::result_t expected;
        std::string stoppedAt; // key in the mismatch record; empty when all hold
    };
    constexpr ProductVersion k5{5, 0, 0, 0};
    const Case cases[] = {
        {k5, {}, zel::sOk, ""},
        {k5, {{u"Localization", u"en-*;de-??"}}, zel::sOk, ""},
        {k5, {{u"Localization", u"fr-*"}}, zel::eNotMatched, "Localization"},
        {k5, {{u"Localization", u"en-US;"}}, zel::sOk, ""},
        {k5, {{u"Localization", u""}}, zel::eNotMatched, "Localization"},
        {k5, {{u"localization", u"en-US"}}, zel::sFalse, "localization"},
        {k5, {{u"ProductType", u"FS"}}, zel::sOk, ""},
        {k5, {{u"ProductType", u"kis;ks"}}, zel::eNotMatched, "ProductType"},
        {k5, {{u"ProductVersionMin", u"5"}}, zel::sOk, ""},
        {k5, {{u"ProductVersionMin", u"5.0.0.1"}}, zel::eNotMatched, "ProductVersionMin"},
        {k5, {{u"ProductVersionMin", u"4294967296"}}, zel::sOk, ""}, // compares against 0.0.0.0
        {k5, {{u"ProductVersionMax", u"5.0.0.0"}}, zel::sOk, ""},
        {k5, {{u"ProductVersionMax", u"4.9"}}, zel::eNotMatched, "ProductVersionMax"},
        {k5, {{u"ProductVersionMax", u"a"}}, zel::eNotMatched, "ProductVersionMax"},
        {{0, 0, 0, 0}, {{u"ProductVersionMax", u"a"}}, zel::sOk, ""},
        {{1, 2, 3, 4},
         {{u"ProductVersionMin", u"1.2.3.4"}, {u"ProductVersionMax", u"1.2.3.4"}},
         zel::sOk,
         ""},
        {{1, 2, 3, 4}, {{u"ProductVersionMin", u"1..3"}, {u"ProductVersionMax", u"1.3"}}, zel::sOk, ""},
        {{1, 2, 3, 4}, {{u"ProductVersionMin", u"1.2.3.5"}}, zel::eNotMatched, "ProductVersionMin"},
        {{1, 2, 3, 4}, {{u"ProductVersionMax", u"1.2.3.3"}}, zel::eNotMatched, "ProductVersionMax"},
        // Components compare as unsigned numbers.
        {{3000000000u, 0, 0, 0}, {{u"ProductVersionMin", u"2999999999"}}, zel::sOk, ""},
        {{0, 0, 0, 3000000000u}, {{u"ProductVersionMax", u"0.0.0.1"}}, zel::eNotMatched, "ProductVersionMax"},
        // The first condition that does not hold ends the walk.
        {k5, {{u"Unknown", u"x"}, {u"ProductType", u"kis"}}, zel::sFalse, "Unknown"},
        {k5, {{u"ProductType", u"kis"}, {u"Unknown", u"x"}}, zel::eNotMatched, "ProductType"},
        {k5,
         {{u"ProductType", u"fs"},
          {u"Localization", u"en-US"},
          {u"ProductVersionMin", u"1.0"},
          {u"ProductVersionMax", u"5"}},
         zel::sOk,
         ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        SetProductVersion(c.product);
        // Clearing comes before the match, so that the count of errors below belongs to this case
        // alone.
        m_host.records->Clear();
        EXPECT_EQ(Match(c.filter), c.expected);
        const auto errors = Errors("");
        // When every condition holds, no error record at all may be written.
        if (c.stoppedAt.empty()) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        const std::string& text = errors[0].text;
        // The table has two ways to stop: sFalse for a key the filter does not know, and
        // eNotMatched for a known key whose value does not fit. Both are logged, because the
        // quoted check accepts sOk only.
        const std::string code =
            c.expected == zel::sFalse ? "0x00000001 (False)" : "0x8000004a (Not matched)";
        // A find from the back limited to position 0 is a "starts with" test. Only the start and
        // the end of the record are compared, so the text between them, after the file name, may
        // change without breaking the test.
        EXPECT_EQ(text.rfind("source/services/tfu/updatable_settings_filter.cpp:", 0), 0u) << text;
        const std::string tail = kMismatchHead + code + " [" + c.stoppedAt + "] is not matched";
        // Without this check a shorter text would make the unsigned subtraction below wrap round,
        // and substr would throw instead of reporting a failed comparison.
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

TEST_F(SettingsFilter, EntryTraceAndProductInformationAskedPerCondition) {
    // With the localization en-US from SetUp the second condition fails, which leaves the third
    // one unreached.
    const Conditions filter{
        {u"ProductType", u"fs"}, {u"Localization", u"fr-FR"}, {u"ProductVersionMin", u"1"}};
    EXPECT_EQ(Match(filter), zel::eNotMatched);
    EXPECT_EQ(m_provider->Calls(), 2u); // the third condition is never evaluated
    std::size_t entries = 0;
    // The entry record is compared as a whole, so longer records that merely begin with the
    // method's name are not counted.
    for (const auto& r : m_host.records->Records())
        entries += r.level == 800 && r.text == "vq::service::tfu::UpdatableSettingsFilter::MatchFilter";
    EXPECT_EQ(entries, 1u);

    m_product.localization = u"fr-FR";
    m_provider->SetConfig(m_product);
    EXPECT_EQ(Match(filter), zel::sOk); // nothing cached from the first call
    // Two calls from the first match plus one for each of the three conditions that now hold make
    // five.
    EXPECT_EQ(m_provider->Calls(), 5u);
}

TEST_F(SettingsFilter, ProductInformationUnavailable) {
    // The refusal is set after the filter was created and still takes effect, so the provider is
    // looked up during matching and not kept from construction.
    m_host.locator->FailInterface(IProductInfoProvider::IID, zel::eAccessDenied);
    const std::uint32_t lookups = m_host.locator->LookupCount(IProductInfoProvider::IID);
    EXPECT_EQ(Match({}), zel::sOk);
    // The unknown key ends the walk before Localization is reached. As with the empty filter, the
    // provider is never looked up, and the unchanged lookup count confirms it.
    EXPECT_EQ(Match({{u"Other", u"x"}, {u"Localization", u"en-US"}}), zel::sFalse);
    EXPECT_EQ(m_host.locator->LookupCount(IProductInfoProvider::IID), lookups);
    // The unknown key above has left an "is not matched" record, which would make the last check
    // of this test fail.
    m_host.records->Clear();

    // The locator's error comes back unchanged and is not turned into eNotMatched, so a caller can
    // tell a failed lookup from a condition that does not hold.
    EXPECT_EQ(Match({{u"Localization", u"en-US"}}), zel::eAccessDenied);
    const auto errors = Errors("vq::service::tfu::UpdatableSettingsFilter::MatchFilter ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("vq::service::tfu::UpdatableSettingsFilter::MatchFilter ", 0), 0u);
    EXPECT_NE(errors[0].text.find("0x80000045"), std::string::npos) << errors[0].text;
    EXPECT_NE(errors[0].text.find("include/vq/helpers/product_info.h"), std::string::npos) << errors[0].text;
    // A failed lookup is logged as an error of MatchFilter, naming the helper header, and must not
    // also be logged as a mismatch.
    EXPECT_TRUE(Errors("is not matched").empty());
}

} // namespace
