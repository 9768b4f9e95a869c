/*
 * Gives result codes their message texts and maps Windows error numbers to result codes. The
 * facility of a code selects one of two message tables, and a third table serves the error
 * numbers. The three share one binary search, so each must be sorted by its key, which is checked
 * at compile time. A value without an entry still gets an answer: a fallback text, or a code built
 * from the number.
 */
#include "zel/rtl/result.h"

#include <algorithm>
#include <iterator>

namespace zel {
namespace {

// The code is kept unsigned, so that failure codes with the top bit set sort after the small
// success codes.
struct Entry {
    std::uint32_t code;
    std::string_view text;
};

// Sorted by code within each table: looked up by binary search.
constexpr Entry kFrameworkMessages[] = {
    {0x00000000, "No error"},
    {0x00000001, "False"},
    {0x80000001, "Interface not supported"},
    {0x80000040, "Unexpected"},
    {0x80000041, "Out of memory"},
    {0x80000042, "Not supported"},
    {0x80000043, "Not implemented"},
    {0x80000044, "Buffer too small"},
    {0x80000045, "Access denied"},
    {0x80000046, "Invalid argument"},
    {0x80000047, "Bad cast"},
    {0x8000004a, "Not matched"},
    {0x8000004b, "Unspecified error"},
    {0x8000004c, "Not found"},
    {0x8000004d, "Found"},
    {0x8000004f, "Locked"},
    {0x80000050, "Not locked"},
    {0x80000051, "Operation cancelled"},
    {0x80000057, "Method not found"},
    {0x80000058, "Stack is empty"},
    {0x80000059, "Media error"},
    {0x8000005a, "Invalid signature"},
    {0x8000005b, "Invalid version"},
    {0x8000005c, "Invalid size"},
    {0x8000005d, "Invalid type"},
    {0x8000005e, "Out of range"},
    {0x80000062, "Out of space"},
    {0x80000063, "Not ready"},
    {0x80000064, "Less than"},
    {0x80000065, "More than"},
    {0x80000066, "Prohibited"},
    {0x80000067, "Already done"},
    {0x80000068, "Need reboot"},
    {0x80000069, "Bases corrupted"},
    {0x8000006a, "Invalid state"},
    {0x8000006b, "Not initialized"},
    {0x8000006c, "Insufficient resources"},
    {0x80000071, "Invalid result"},
    {0x80000072, "Unknown exception"},
    {0x80000076, "Meta information not found"},
    {0x80000077, "Numerical type overflow"},
    {0x80000078, "File is too big"},
    {0x80000079, "Trace level ok"},
    {0x8000007a, "Trace level prohibited"},
    {0x80000100, "Class not found"},
    {0x80000101, "Settings are required"},
    {0x80000102, "Unexpected settings"},
    {0x80000103, "Wrong settings type"},
    {0x80000104, "Wrong settings revision"},
    {0x80000105, "Settings not found"},
    {0x80000106, "Object is untrusted"},
    {0x80000150, "No current exception"},
    {0x80000151, "Exception has no result code"},
    {0x80000152, "Exception with successful result code"},
    {0x80000180, "Property not found"},
    {0x80000221, "Operation timeout"},
    {0x80000300, "Invalid symbol"},
    {0x80000301, "Non dec symbol"},
    {0x80000302, "Non hex symbol"},
    {0x80000303, "Non base64 symbol"},
    {0x80000310, "Syntax error"},
    {0x80000311, "GUID syntax error"},
    {0x80000312, "OID syntax error"},
    {0x80000313, "DateTime syntax error"},
};

// Holds the codes of facility 1. A new entry must go into the table of its facility, because
// ResultCodeMessage searches no other.
constexpr Entry kPlatformMessages[] = {
    {0x80010100, "Unspecified platform error"},
    {0x80010101, "Invalid handle"},
    {0x80010102, "File not found"},
    {0x80010103, "Path not found"},
    {0x80010104, "Sharing violation"},
    {0x80010105, "Already exists"},
    {0x80010106, "Wait abandoned"},
    {0x80010107, "Symbol not found"},
    {0x80010108, "Sxs is incorrect"},
    {0x80010109, "Invalid path name"},
    {0x80010110, "Cannot open an anonymous level security token"},
    {0x80010111, "Password is invalid"},
    {0x80010112, "Module not found"},
    {0x80010113, "System image bad signature"},
    {0x80010114, "Cloud file request aborted"},
    {0x80010115, "Memory mapping failed"},
    {0x80010116, "Network error"},
    {0x80010117, "System image bad format"},
};

// Pairs a Windows error number, the search key, with the result code it becomes.
struct Win32Entry {
    std::uint32_t error;
    std::uint32_t code;
};

// Sorted by error number; the codes are in no order and may repeat. Errors 32 and 33, for example,
// both become 0x80010104.
constexpr Win32Entry kWin32Map[] = {
    {0, 0x00000000},     {1, 0x80000042},     {2, 0x80010102},     {3, 0x80010103},
    {5, 0x80000045},     {6, 0x80010101},     {8, 0x80000041},     {21, 0x80000063},
    {24, 0x8000005c},    {31, 0x8000004b},    {32, 0x80010104},    {33, 0x80010104},
    {50, 0x80000042},    {53, 0x80010103},    {80, 0x80010105},    {87, 0x80000046},
    {111, 0x80000044},   {112, 0x80000062},   {122, 0x80000044},   {123, 0x80010109},
    {126, 0x80010112},   {127, 0x80010107},   {160, 0x80000046},   {183, 0x80010105},
    {193, 0x80010117},   {234, 0x80000044},   {267, 0x80010103},   {393, 0x80010114},
    {637, 0x80010113},   {995, 0x80000051},   {1168, 0x8000004c},  {1247, 0x80000067},
    {1347, 0x80010110},  {1413, 0x8000005e},  {1450, 0x8000006c},  {1460, 0x80000221},
    {1630, 0x8000005d},  {14001, 0x80010108},
};

// Serves tables of different entry types: proj picks the key out of an entry. Returns null when
// the key is absent.
template <class T, std::size_t N, class Proj>
const T* Lookup(const T (&table)[N], std::uint32_t key, Proj proj) noexcept {
    const T* it = std::lower_bound(std::begin(table), std::end(table), key,
                                   [&](const T& e, std::uint32_t k) { return proj(e) < k; });
    // lower_bound stops at the first key not below the wanted one, which need not be equal. Error
    // 7 lands on the entry for 8 and is rejected here.
    return (it != std::end(table) && proj(*it) == key) ? it : nullptr;
}

// Demands strictly rising keys, so a duplicate fails as well as a wrong order.
constexpr bool IsSorted(const auto& table, auto proj) {
    for (std::size_t i = 1; i < std::size(table); ++i)
        if (!(proj(table[i - 1]) < proj(table[i]))) return false;
    return true;
}
// An entry in the wrong place stops the build here; otherwise the binary search could miss entries
// without notice.
static_assert(IsSorted(kFrameworkMessages, [](const Entry& e) { return e.code; }));
static_assert(IsSorted(kPlatformMessages, [](const Entry& e) { return e.code; }));
static_assert(IsSorted(kWin32Map, [](const Win32Entry& e) { return e.error; }));

// Expects a number below 0x10000, which both callers ensure, so that the sum below stays within
// the lower 16 bits.
result_t MapWin32Number(std::uint32_t number) noexcept {
    if (const Win32Entry* e = Lookup(kWin32Map, number, [](const Win32Entry& x) { return x.error; }))
        return static_cast<result_t>(e->code);
    // An unlisted number is kept in the form of a Windows HRESULT: 1000, or 0x3e8, becomes
    // 0x800703e8.
    return static_cast<result_t>(0x80070000u + number);
}

} // namespace

// Returns a pointer and length into string literals, so the message needs no release and stays
// valid for the whole run.
ResultMessage ResultCodeMessage(result_t code) noexcept {
    constexpr std::string_view kUnknown = "Unknown result code";
    const auto key = static_cast<std::uint32_t>(code);
    const Entry* e = nullptr;
    auto proj = [](const Entry& x) { return x.code; };
    switch (ResultFacility(code)) {
    case 0:
        e = Lookup(kFrameworkMessages, key, proj);
        break;
    case 1:
        e = Lookup(kPlatformMessages, key, proj);
        break;
    default:
        break;
    }
    // Covers an unknown facility and a missing entry alike. Codes built from unlisted Windows
    // errors are in neither table and end here.
    const std::string_view text = e ? e->text : kUnknown;
    return {text.data(), static_cast<std::uint32_t>(text.size())};
}

// Accepts both plain error numbers and HRESULT values and tells them apart by size. The order of
// the tests matters: each one relies on the ranges ruled out before it.
result_t ResultFromWin32Error(std::uint32_t error) noexcept {
    if (error < 0x10000) return MapWin32Number(error);
    // From here on the value is read as an HRESULT, in which a clear top bit means success.
    if (error <= 0x7fffffff) return sOk;
    // Facility 7 wraps a plain Windows error, so 0x80070005 gives the same code as 5, namely
    // 0x80000045.
    if (((error >> 16) & 0xfff) == 7) return MapWin32Number(error & 0xffff);
    // Failures of other facilities lose their detail: 0x80004005 ends here.
    return ePlatformUnspecified;
}

} // namespace zel
