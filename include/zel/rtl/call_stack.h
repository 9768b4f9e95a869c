// A call stack captured when an exception is raised, with the modules its frames lie in.
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct StackFrame {
    const void* address;     // return address
    std::uintptr_t reserved; // always zero
};

struct StackModule {
    std::string name;
    std::uintptr_t base;
    std::size_t size;
};

class CallStack {
public:
    static constexpr std::uint32_t kMaxFrames = 62;

    // Captures the current thread's stack, dropping every frame before `origin` (the return
    // address into the code that raised the exception) so the raising machinery is not listed.
    // With no origin, or one that is not found, only the capturing function itself is dropped.
    // False when capture is unavailable; storage failure throws std::bad_alloc.
    bool Capture(const void* origin);

    void AddFrame(const void* address) { m_frames.push_back({address, 0}); }
    // Keeps the modules sorted by base; a module already known (same base) is not added twice.
    void AddModule(StackModule module);

    // The module that holds `address`, or null.
    const StackModule* FindModule(const void* address) const noexcept;

    bool empty() const noexcept { return m_frames.empty(); }
    const std::vector<StackFrame>& Frames() const noexcept { return m_frames; }
    const std::vector<StackModule>& Modules() const noexcept { return m_modules; }

private:
    std::vector<StackFrame> m_frames;
    std::vector<StackModule> m_modules;
};

} // namespace zel
