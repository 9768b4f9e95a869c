// A recording tracer for runtime tests: grants levels up to a threshold, grows buffers (or refuses
// to), keeps every submitted record and counts the calls it gets.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zel/services/tracer.h"

namespace vq::test {

class TestTracer final : public zel::ITracer {
public:
    explicit TestTracer(std::int32_t maxLevel = 800) : maxLevel(maxLevel) {}
    ~TestTracer() {
        for (auto& [buffer, size] : m_buffers) delete[] buffer;
    }

    std::int32_t ZEL_CALL AddRef() override { return 2; }
    std::int32_t ZEL_CALL Release() override { return 1; }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override {
        if (!object) return zel::eInvalidArgument;
        *object = nullptr;
        if (iid != zel::IObject::IID && iid != zel::ITracer::IID) return zel::eNoInterface;
        *object = static_cast<zel::ITracer*>(this);
        return zel::sOk;
    }

    zel::result_t ZEL_CALL GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) override {
        std::lock_guard lock(m_mutex);
        if (level == kGrowLevel) {
            grows.push_back(size);
            if (failGrow) return zel::eOutOfMemory;
            auto it = m_buffers.find(*buffer);
            if (it == m_buffers.end() || size < it->second) return zel::eInvalidArgument;
            char* grown = new char[size];
            std::memcpy(grown, it->first, it->second);
            delete[] it->first;
            m_buffers.erase(it);
            m_buffers[grown] = size;
            *buffer = grown;
            return zel::sOk;
        }
        ++starts;
        if (level > maxLevel) return static_cast<zel::result_t>(0x8000007a);
        if (grantNullBuffer) return zel::sOk;
        *buffer = new char[size];
        m_buffers[*buffer] = size;
        return zel::sOk;
    }

    zel::result_t ZEL_CALL SubmitRecord(char* buffer, std::uint32_t length) override {
        std::lock_guard lock(m_mutex);
        auto it = m_buffers.find(buffer);
        if (it == m_buffers.end()) {
            ++foreignSubmits;
            return zel::eInvalidArgument;
        }
        if (length > it->second) ++foreignSubmits;
        records.emplace_back(buffer, length);
        delete[] it->first;
        m_buffers.erase(it);
        return zel::sOk;
    }

    // Buffers handed out and not yet given back.
    std::size_t Outstanding() const {
        std::lock_guard lock(m_mutex);
        return m_buffers.size();
    }

    std::int32_t maxLevel;
    bool failGrow = false;
    bool grantNullBuffer = false;

    int starts = 0;                   // record starts asked for, granted or not
    std::vector<std::uint32_t> grows; // sizes asked for by grow calls
    int foreignSubmits = 0;           // submits of unknown buffers or past their size
    std::vector<std::string> records;

private:
    mutable std::mutex m_mutex;
    std::map<char*, std::uint32_t> m_buffers;
};

} // namespace vq::test
