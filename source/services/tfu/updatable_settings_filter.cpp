#include "updatable_settings_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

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

constexpr std::size_t kNowhere = std::u16string_view::npos;

bool UnitMatches(char16_t patternUnit, char16_t textUnit) noexcept {
    return patternUnit == u'?' || FoldCase(patternUnit) == FoldCase(textUnit);
}

// A piece is a part of a pattern between stars: it matches a run of exactly its own length.
// `text` is at least as long as `piece`.
bool PieceMatchesAt(std::u16string_view piece, std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (!UnitMatches(piece[i], text[i])) return false;
    return true;
}

// Tries every place: piece x text steps. Used only when memory for the faster searches runs out.
std::size_t FindPieceAtEveryPlace(std::u16string_view piece, std::u16string_view text) noexcept {
    for (std::size_t at = 0; at + piece.size() <= text.size(); ++at)
        if (PieceMatchesAt(piece, text.substr(at))) return at;
    return kNowhere;
}

// Knuth-Morris-Pratt over folded units, for a piece without "?": text + piece steps.
std::size_t FindLiteralPiece(std::u16string_view piece, std::u16string_view text) {
    // border[i]: length of the longest proper prefix of piece[0..i] that is also its suffix.
    std::vector<std::size_t> border(piece.size(), 0);
    for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
        while (k > 0 && FoldCase(piece[i]) != FoldCase(piece[k])) k = border[k - 1];
        if (FoldCase(piece[i]) == FoldCase(piece[k])) ++k;
        border[i] = k;
    }
    for (std::size_t j = 0, k = 0; j < text.size(); ++j) {
        while (k > 0 && FoldCase(text[j]) != FoldCase(piece[k])) k = border[k - 1];
        if (FoldCase(text[j]) == FoldCase(piece[k])) ++k;
        if (k == piece.size()) return j + 1 - piece.size();
    }
    return kNowhere;
}

// Shift-and, for a piece with "?": bit i of the state says that the piece's first i + 1 units
// match the text ending at the current unit. Each text unit costs one step per 64 units of piece.
std::size_t FindPieceWithAnyUnit(std::u16string_view piece, std::u16string_view text) {
    const std::size_t words = (piece.size() + 63) / 64;
    std::vector<char16_t> units;
    for (const char16_t unit : piece)
        if (unit != u'?') units.push_back(FoldCase(unit));
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    // One row of masks per distinct unit, and a last row for units the piece does not name.
    std::vector<std::uint64_t> masks((units.size() + 1) * words, 0);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        if (piece[i] == u'?') {
            for (std::size_t row = 0; row <= units.size(); ++row) masks[row * words + i / 64] |= bit;
        } else {
            const auto row = std::lower_bound(units.begin(), units.end(), FoldCase(piece[i])) - units.begin();
            masks[static_cast<std::size_t>(row) * words + i / 64] |= bit;
        }
    }
    std::vector<std::uint64_t> state(words, 0);
    const std::uint64_t last = std::uint64_t{1} << ((piece.size() - 1) % 64);
    for (std::size_t j = 0; j < text.size(); ++j) {
        const char16_t unit = FoldCase(text[j]);
        const auto found = std::lower_bound(units.begin(), units.end(), unit);
        const std::size_t row = found != units.end() && *found == unit
                                    ? static_cast<std::size_t>(found - units.begin())
                                    : units.size();
        const std::uint64_t* mask = &masks[row * words];
        std::uint64_t carry = 1; // a match may begin at every unit
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t out = state[w] >> 63;
            state[w] = ((state[w] << 1) | carry) & mask[w];
            carry = out;
        }
        if (state[words - 1] & last) return j + 1 - piece.size();
    }
    return kNowhere;
}

// The first place where the piece matches, or kNowhere.
std::size_t FindPiece(std::u16string_view piece, std::u16string_view text) noexcept {
    if (piece.size() > text.size()) return kNowhere;
    try {
        return piece.find(u'?') == kNowhere ? FindLiteralPiece(piece, text)
                                            : FindPieceWithAnyUnit(piece, text);
    } catch (const std::bad_alloc&) {
        return FindPieceAtEveryPlace(piece, text);
    }
}

// A pattern is a head, stars with pieces between them, and a tail: the head must match the start
// of the text, the tail its end, and the pieces between them must be found in order without
// overlapping. Taking each piece at its first place leaves the most text to the pieces after it,
// so one pass over the text decides, instead of giving back units to a star again and again.
bool MatchPattern(std::u16string_view pattern, std::u16string_view text) noexcept {
    const std::size_t firstStar = pattern.find(u'*');
    if (firstStar == kNowhere) return pattern.size() == text.size() && PieceMatchesAt(pattern, text);
    const std::size_t lastStar = pattern.rfind(u'*');
    const std::u16string_view head = pattern.substr(0, firstStar);
    const std::u16string_view tail = pattern.substr(lastStar + 1);
    if (head.size() + tail.size() > text.size()) return false;
    if (!PieceMatchesAt(head, text) || !PieceMatchesAt(tail, text.substr(text.size() - tail.size())))
        return false;
    std::u16string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
    for (std::size_t begin = firstStar + 1; begin < lastStar;) {
        const std::size_t end = pattern.find(u'*', begin);
        const std::u16string_view piece = pattern.substr(begin, end - begin);
        begin = end + 1;
        if (piece.empty()) continue;
        const std::size_t at = FindPiece(piece, rest);
        if (at == kNowhere) return false;
        rest.remove_prefix(at + piece.size());
    }
    return true;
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

UpdatableSettingsFilter::UpdatableSettingsFilter(const zel::DirectCreationContext& context)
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
