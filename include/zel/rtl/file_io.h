// zel::IIO over a file of the system layer. The stream owns its handle and closes it when the
// last reference goes. Every failing system call gives the mapped Windows error.
#pragma once

#include <cstdint>

#include "zel/rtl/iobject.h"
#include "zel/rtl/object.h"
#include "zel/system/file.h"

namespace zel {

namespace detail {

class FileIO : public IIO {
public:
    using Interfaces = object::Ifaces<IIO>;

    explicit FileIO(system::FileHandle handle) noexcept : m_handle(handle) {}
    ~FileIO();
    FileIO(const FileIO&) = delete;
    FileIO& operator=(const FileIO&) = delete;

    // A null count pointer means the caller does not want the count.
    result_t ZEL_CALL Read(void* buffer, std::uint32_t count, std::uint32_t* read) override;
    result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override;
    // Origins 0, 1, 2 as in the system layer; any other origin counts as 0.
    result_t ZEL_CALL Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override;
    result_t ZEL_CALL GetPosition(std::uint64_t* position) override;
    result_t ZEL_CALL GetSize(std::uint64_t* size) override;
    // Leaves the position where it was, even past the new end.
    result_t ZEL_CALL SetSize(std::uint64_t size) override;
    result_t ZEL_CALL Flush() override;

private:
    system::FileHandle m_handle;
};

} // namespace detail

namespace file_io {

// Each of these gives a new stream in `io` (one reference) or a failure code with `io` null;
// a null `io` gives 0x80000046 and touches no file.

// Existing file, read access, others may read too.
result_t OpenForRead(const char16_t* path, IIO** io) noexcept;
// Write access, no sharing; an existing file is replaced.
result_t CreateForWrite(const char16_t* path, IIO** io) noexcept;
// As CreateForWrite, but an existing file is left alone and gives 0x80010105 ("Already exists").
result_t CreateNewForWrite(const char16_t* path, IIO** io) noexcept;

// Hands an open handle to a new stream, which owns it from then on. When the stream cannot be
// made, the handle is closed and 0x80000040 ("Unexpected") returned.
result_t WrapHandle(system::FileHandle handle, IIO** io) noexcept;

} // namespace file_io

} // namespace zel
