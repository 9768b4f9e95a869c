// Properties and call stacks carried by exceptions.
#include <algorithm>
#include <cstring>
#include <new>

#include "zel/rtl/call_stack.h"
#include "zel/rtl/properties.h"
#include "zel/system/stack.h"

namespace zel {

// Replaces the entry of that name or adds a new one, so names stay unique. Returns false for an
// empty or too long name.
bool PropertyList::Set(std::string_view name, std::uint32_t type, std::uint64_t bits, std::string_view text) {
    if (name.empty() || name.size() > Property::kMaxName) return false;
    for (Property& p : m_items) {
        if (p.Name() != name) continue;
        std::string value(text); // may throw: the entry stays as it was
        p.type = type;
        p.bits = bits;
        // Swapping cannot throw, so type, bits and text change together or not at all.
        p.text.swap(value);
        return true;
    }
    Property p{};
    std::memcpy(p.name, name.data(), name.size());
    p.name[name.size()] = '\0';
    p.type = type;
    p.bits = bits;
    p.text.assign(text);
    // The entry is complete before it joins the list. If copying the text throws, the list is
    // unchanged.
    m_items.push_back(std::move(p));
    return true;
}

const Property* PropertyList::Find(std::string_view name) const noexcept {
    for (const Property& p : m_items)
        if (p.Name() == name) return &p;
    return nullptr;
}

// Inserts in order of base address and ignores a base already present. The binary search in
// FindModule depends on this order.
void CallStack::AddModule(StackModule module) {
    const auto at = std::lower_bound(m_modules.begin(), m_modules.end(), module.base,
                                     [](const StackModule& m, std::uintptr_t base) { return m.base < base; });
    if (at != m_modules.end() && at->base == module.base) return;
    m_modules.insert(at, std::move(module));
}

const StackModule* CallStack::FindModule(const void* address) const noexcept {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    // The last module whose base is not above the address.
    auto it = std::upper_bound(m_modules.begin(), m_modules.end(), a,
                               [](std::uintptr_t value, const StackModule& m) { return value < m.base; });
    if (it == m_modules.begin()) return nullptr;
    --it;
    // Subtracting avoids an overflow of base plus size. With base 0x1000 and size 0x200, address
    // 0x11ff is inside and 0x1200 is not.
    return a - it->base < it->size ? &*it : nullptr;
}

bool CallStack::Capture(const void* origin) {
    // Room for the machinery's own frames, which are dropped below.
    constexpr std::uint32_t kMachineryFrames = 16;
    void* frames[kMaxFrames + kMachineryFrames];
    const std::uint16_t count = system::CaptureStackBackTrace(1, kMaxFrames + kMachineryFrames, frames);
    if (count == 0) return false;
    std::uint32_t first = 0;
    if (origin) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // Everything before the origin is dropped. If it is not among the frames, first stays
            // 0 and the stack is kept from its top.
            if (frames[i] == origin) {
                first = i;
                break;
            }
        }
    }
    const std::uint32_t last = std::min<std::uint32_t>(count, first + kMaxFrames);
    m_frames.reserve(last - first);
    for (std::uint32_t i = first; i < last; ++i) {
        AddFrame(frames[i]);
        // Frames often share a module, so the system is asked only when no recorded module covers
        // the address.
        if (FindModule(frames[i])) continue;
        system::ModuleInfo info;
        if (system::FindModule(frames[i], &info)) AddModule({std::move(info.name), info.base, info.size});
    }
    return true;
}

} // namespace zel
