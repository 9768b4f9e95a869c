#include "updatable_settings_filter.h"

#include <cstddef>

#include "../../module/class_registry.h"
#include "vq/helpers/product_info.h"
#include "vq/loader/version.h"
#include "zel/rtl/check.h"
#include "zel/rtl/trace.h"

namespace vq::service::tfu {

namespace {

namespace trace = zel::trace;

loader::Version VersionOf(const app_core::product::ProductVersion& version) noexcept {
    return {version.major, version.minor, version.build, version.revision};
}

// Only ASCII letters fold, as toupper does in the default locale; every other unit, including
// those beyond one byte, compares as it is.
char16_t FoldCase(char16_t unit) noexcept {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// Left to right; after a mismatch the last "*" takes one more unit of the text and the rest of
// the pattern is tried again from there. No recursion, at most pattern x text steps.
bool MatchPattern(std::u16string_view pattern, std::u16string_view text) noexcept {
    constexpr std::size_t kNoStar = std::u16string_view::npos;
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = kNoStar;
    std::size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(text[t]))) {
            ++p;
            ++t;
        } else if (star != kNoStar) {
            p = star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

} // namespace

bool MatchPatternList(std::u16string_view list, std::u16string_view text) noexcept {
    if (list.empty() || text.empty()) return false;
    for (std::size_t begin = 0;;) {
        const std::size_t end = list.find(u';', begin);
        if (MatchPattern(list.substr(begin, end == std::u16string_view::npos ? end : end - begin), text))
            return true;
        if (end == std::u16string_view::npos) return false;
        begin = end + 1;
    }
}

UpdatableSettingsFilter::UpdatableSettingsFilter(const zel::module::DirectCreationContext& context)
    : TracerProvider(context.tracer), ServiceLocatorProvider(context.locator) {
    trace::FunctionEntry(GetTracer(), "vq::service::tfu::UpdatableSettingsFilter::UpdatableSettingsFilter");
    m_conditions.emplace(u"Localization", &UpdatableSettingsFilter::MatchLocalization);
    m_conditions.emplace(u"ProductVersionMin", &UpdatableSettingsFilter::MatchProductVersionMin);
    m_conditions.emplace(u"ProductVersionMax", &UpdatableSettingsFilter::MatchProductVersionMax);
    m_conditions.emplace(u"ProductType", &UpdatableSettingsFilter::MatchProductType);
}

zel::result_t ZEL_CALL UpdatableSettingsFilter::MatchFilter(const zel::types::vector_t<FilterParam>& filter) {
    return zel::Boundary(GetTracer(), "vq::service::tfu::UpdatableSettingsFilter::MatchFilter ", [&] {
        trace::FunctionEntry(GetTracer(), "vq::service::tfu::UpdatableSettingsFilter::MatchFilter");
        for (const FilterParam& param : filter) {
            const auto found = m_conditions.find(param.key.view());
            zel::result_t result = zel::sOk;
            if (found == m_conditions.end())
                result = zel::sFalse;
            else if (!(this->*found->second)(param))
                result = zel::eNotMatched;
            if (result == zel::sOk) continue;

            trace::Record record(GetTracer(), trace::kError);
            if (record.IsOpen()) {
                trace::AppendCheckFailureHead(record, __FILE__, __LINE__, "MatchFilter(filter)",
                                              "_result == zel::sOk");
                record << "result = " << trace::ResultCode{result} << " [" << param.key.view()
                       << "] is not matched";
            }
            return result;
        }
        return zel::sOk;
    });
}

bool UpdatableSettingsFilter::MatchLocalization(const FilterParam& param) const {
    const auto info = helpers::QueryProductInfo(GetServiceLocator());
    return MatchPatternList(param.value.view(), info.localization.view());
}

bool UpdatableSettingsFilter::MatchProductVersionMin(const FilterParam& param) const {
    const auto info = helpers::QueryProductInfo(GetServiceLocator());
    return VersionOf(info.productVersion) >= loader::ParseVersion(param.value.view());
}

bool UpdatableSettingsFilter::MatchProductVersionMax(const FilterParam& param) const {
    const auto info = helpers::QueryProductInfo(GetServiceLocator());
    return VersionOf(info.productVersion) <= loader::ParseVersion(param.value.view());
}

bool UpdatableSettingsFilter::MatchProductType(const FilterParam& param) const {
    const auto info = helpers::QueryProductInfo(GetServiceLocator());
    return MatchPatternList(param.value.view(), info.productType.view());
}

} // namespace vq::service::tfu
