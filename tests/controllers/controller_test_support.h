// Shared pieces of the controller tests: objects made the way a host makes them (factory from
// zelGetObjectFactory, then CreateInstance) and lookups in the recorded trace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/core/standard_host.h"
#include "zel/module.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/module_lock.h"

namespace controller_test {

// The factory's result when the factory cannot be had, else CreateInstance's.
template <class I>
zel::result_t CreateThroughFactory(zel::IServiceLocator* locator, zel::clsid_t clsid,
                                   zel::ComPtr<I>& object) {
    zel::ComPtr<zel::IObjectFactory> factory;
    const zel::result_t found = zelGetObjectFactory(locator, clsid, factory.Ref());
    if (ZEL_FAILED(found)) return found;
    return factory->CreateInstance(locator, I::IID, object.RefVoid());
}

inline std::vector<std::string> Texts(const vq::host::MemoryTraceSink& records, std::int32_t level) {
    std::vector<std::string> texts;
    for (const auto& record : records.Records())
        if (record.level == level) texts.push_back(record.text);
    return texts;
}

// The check-failure records (level 300) that quote `expression` as their checked expression.
inline std::vector<std::string> CheckFailures(const vq::host::MemoryTraceSink& records,
                                              std::string_view expression) {
    std::vector<std::string> found;
    const std::string quoted = "(" + std::string(expression) + "),(";
    for (const auto& record : records.Records())
        if (record.level == 300 && record.text.find(quoted) != std::string::npos)
            found.push_back(record.text);
    return found;
}

// Every object and factory made during a test is gone by its end.
class ModuleLockGuard {
public:
    ModuleLockGuard() : m_before(zel::module::GetModuleLockCount()) {}
    void ExpectBalanced() const { EXPECT_EQ(zel::module::GetModuleLockCount(), m_before); }
    // For objects that a pool thread releases after the test has seen their last trace: the
    // unit comes back once the destructor has returned.
    bool WaitBalanced(std::chrono::milliseconds patience = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (zel::module::GetModuleLockCount() != m_before) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::int32_t m_before;
};

} // namespace controller_test
