// zel::IIO over memory. The external form works on the caller's 8-bit string in place: what
// is written through the stream lands in the string itself. The caller keeps the string alive
// while the stream exists; a stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

#include "zel/rtl/exception.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/object.h"
#include "zel/rtl/types.h"

namespace zel::memory_io {

namespace detail {

inline constexpr std::uint64_t kLimit32 = std::uint64_t{1} << 32;

// Storage over a growable string of bytes, referred to by pointer (not owned).
template <class StringPointer>
class MemoryIOStorageSizeable {
public:
    explicit MemoryIOStorageSizeable(StringPointer string) noexcept : m_string(string) {}

    std::uint64_t Size() const noexcept { return m_string->size(); }
    char* Data() noexcept { return m_string->data(); }

    // Grows with zero bytes or cuts; the terminating zero stays. 4 GiB or more is refused.
    result_t Resize(std::uint64_t size) noexcept {
        if (size >= kLimit32) return eOutOfMemory;
        try {
            m_string->resize(static_cast<std::uint32_t>(size), '\0');
            return sOk;
        } catch (...) {
            return ResultFromCurrentException();
        }
    }

private:
    StringPointer m_string;
};

// The stream over a storage with Size(), Data() and Resize(size) -> result_t (a storage that
// cannot grow answers Resize with 0x80000042).
template <class Storage>
class MemoryIO : public IIO {
public:
    using Interfaces = object::Ifaces<IIO>;

    explicit MemoryIO(Storage storage) noexcept : m_storage(storage) {}

    // Null count pointers mean the caller does not want the count.
    result_t ZEL_CALL Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
        if (read != nullptr) *read = 0;
        const std::uint64_t size = m_storage.Size();
        if (m_position >= kLimit32 || m_position >= size) return sOk;
        const std::uint64_t left = size - m_position;
        const auto n = static_cast<std::uint32_t>(count < left ? count : left);
        if (n != 0) {
            if (buffer == nullptr) return eInvalidArgument;
            std::memcpy(buffer, m_storage.Data() + m_position, n);
        }
        m_position += n;
        if (read != nullptr) *read = n;
        return sOk;
    }

    result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        if (written != nullptr) *written = 0;
        if (buffer == nullptr && count != 0) return eInvalidArgument;
        try {
            const std::uint64_t size = m_storage.Size();
            if (m_position > size || count > size - m_position) {
                // Past the 64-bit range the sum saturates, which the storage refuses anyway.
                const std::uint64_t end = m_position > UINT64_MAX - count ? UINT64_MAX : m_position + count;
                const result_t grown = m_storage.Resize(end);
                if (ZEL_FAILED(grown)) {
                    if (grown != eNotSupported || (m_position >> 32) != 0 || m_position >= size) return grown;
                    count = static_cast<std::uint32_t>(size - m_position); // what fits before the end
                }
            }
            if (count != 0) std::memcpy(m_storage.Data() + m_position, buffer, count);
            m_position += count;
            if (written != nullptr) *written = count;
            return sOk;
        } catch (...) {
            return ResultFromCurrentException();
        }
    }

    result_t ZEL_CALL Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override {
        switch (origin) {
            case 0:
                m_position = static_cast<std::uint64_t>(offset);
                break;
            case 1:
            case 2: {
                const std::uint64_t base = origin == 1 ? m_position : m_storage.Size();
                if (offset < 0) {
                    const std::uint64_t back = std::uint64_t{0} - static_cast<std::uint64_t>(offset);
                    if (back > base) return eInvalidArgument;
                    m_position = base - back;
                } else {
                    const auto forward = static_cast<std::uint64_t>(offset);
                    if (forward > UINT64_MAX - base) return eInvalidArgument;
                    m_position = base + forward;
                }
                break;
            }
            default:
                m_position = 0;
                break;
        }
        if (position != nullptr) *position = m_position;
        return sOk;
    }

    result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        if (position == nullptr) return eInvalidArgument;
        *position = m_position;
        return sOk;
    }

    result_t ZEL_CALL GetSize(std::uint64_t* size) override {
        if (size == nullptr) return eInvalidArgument;
        *size = m_storage.Size();
        return sOk;
    }

    result_t ZEL_CALL SetSize(std::uint64_t size) override { return m_storage.Resize(size); }

    result_t ZEL_CALL Flush() override { return sOk; }

private:
    Storage m_storage;
    std::uint64_t m_position = 0;
};

} // namespace detail

// The caller's string, worked on in place.
struct ExternalStorageTraits {
    using Data = types::basic_string_t<char>&;
    using Storage = detail::MemoryIOStorageSizeable<types::basic_string_t<char>*>;
    static Storage MakeStorage(Data data) noexcept { return Storage(&data); }
};

// A new read-write stream (a simple object) over `data`, position 0, into `io`.
// 0x80000046 for a null `io`; a failure to make the object gives its converted code.
template <class Traits>
result_t CreateReadWriteIo(typename Traits::Data data, IIO** io) noexcept {
    if (io == nullptr) return eInvalidArgument;
    *io = nullptr;
    try {
        *io = CreateSimpleObject<detail::MemoryIO<typename Traits::Storage>>(Traits::MakeStorage(data))
                  .Detach();
        return sOk;
    } catch (...) {
        return ResultFromCurrentException();
    }
}

} // namespace zel::memory_io
