/*
 * Implements the IIO stream over a system file handle, and the functions that open files and wrap
 * handles into it. System calls run through Checked or a local try block, which turn a failure or
 * an exception into a result code. The open functions go through Open to WrapHandle, which owns
 * the handle from the moment it is called. After that the FileIO object owns it and closes it in
 * its destructor.
 */
#include "zel/rtl/file_io.h"

#include "zel/rtl/exception.h"
#include "zel/rtl/object.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"

namespace zel {

namespace {

// Must follow the failed call directly, because another system call may replace the last error.
result_t LastError() noexcept { return ResultFromWin32Error(system::GetLastError()); }

// Runs one system call; a failure is the mapped last error, an exception its converted code.
template <class Call>
result_t Checked(Call&& call) noexcept {
    // LastError runs only after call() has returned false, so the error it reads belongs to that
    // call.
    try {
        return call() ? sOk : LastError();
    } catch (...) {
        return ResultFromCurrentException();
    }
}

// A null io is refused before it is written to. It is then cleared ahead of the other checks, so a
// later failure leaves the caller with null and not an old pointer.
result_t Open(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
              std::uint32_t attributes, IIO** io) noexcept {
    if (io == nullptr) return eInvalidArgument;
    *io = nullptr;
    if (path == nullptr) return eInvalidArgument;
    system::FileHandle handle = system::kInvalidFileHandle;
    const result_t opened = Checked([&] {
        handle = system::CreateFileW(path, access, share, disposition, attributes);
        // Failure shows as the invalid handle value and is turned into the false that Checked
        // expects.
        return handle != system::kInvalidFileHandle;
    });
    if (ZEL_FAILED(opened)) return opened;
    // WrapHandle closes the handle when it fails, so there is nothing to release here.
    return file_io::WrapHandle(handle, io);
}

} // namespace

namespace detail {

FileIO::~FileIO() {
    // A failing close cannot be reported to anyone.
    if (m_handle != system::kInvalidFileHandle) Checked([&] { return system::CloseHandle(m_handle); });
}

result_t ZEL_CALL FileIO::Read(void* buffer, std::uint32_t count, std::uint32_t* read) {
    // A null buffer is accepted for a count of zero. This early return leaves *read untouched.
    if (buffer == nullptr && count != 0) return eInvalidArgument;
    std::uint32_t done = 0;
    const result_t result = Checked([&] { return system::ReadFile(m_handle, buffer, count, &done); });
    // After a failed call the count is reported as 0, whatever the system call stored in done.
    if (read != nullptr) *read = ZEL_SUCCEEDED(result) ? done : 0;
    return result;
}

result_t ZEL_CALL FileIO::Write(const void* buffer, std::uint32_t count, std::uint32_t* written) {
    if (buffer == nullptr && count != 0) return eInvalidArgument;
    std::uint32_t done = 0;
    const result_t result = Checked([&] { return system::WriteFile(m_handle, buffer, count, &done); });
    if (written != nullptr) *written = ZEL_SUCCEEDED(result) ? done : 0;
    return result;
}

result_t ZEL_CALL FileIO::Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) {
    // An unknown origin is treated as the start of the file and not refused.
    if (origin != system::kFileCurrent && origin != system::kFileEnd) origin = system::kFileBegin;
    std::uint64_t moved = 0;
    const result_t result =
        Checked([&] { return system::SetFilePointerEx(m_handle, offset, origin, &moved); });
    // The caller's position is written only on success, unlike the counts of Read and Write.
    if (ZEL_SUCCEEDED(result) && position != nullptr) *position = moved;
    return result;
}

result_t ZEL_CALL FileIO::GetPosition(std::uint64_t* position) {
    if (position == nullptr) return eInvalidArgument;
    // Moving by zero from the current place changes nothing and yields the position.
    return Checked([&] { return system::SetFilePointerEx(m_handle, 0, system::kFileCurrent, position); });
}

result_t ZEL_CALL FileIO::GetSize(std::uint64_t* size) {
    if (size == nullptr) return eInvalidArgument;
    return Checked([&] { return system::GetFileSizeEx(m_handle, size); });
}

// Sets the size by handle where the system offers it, otherwise by moving the file position. With
// position 100 and size 40 the second way moves to 40, cuts there and returns to 100, which then
// lies past the end.
result_t ZEL_CALL FileIO::SetSize(std::uint64_t size) {
    try {
        if (system::SetFileSizeByHandle(m_handle, size)) return sOk;
        // Only a call that is not implemented leads to the second way; other errors are final.
        if (system::GetLastError() != system::kErrorCallNotImplemented) return LastError();
    } catch (...) {
        return ResultFromCurrentException();
    }

    // The end-of-file information call is not offered: move there, cut, and move back.
    std::uint64_t saved = 0;
    const result_t remembered =
        Checked([&] { return system::SetFilePointerEx(m_handle, 0, system::kFileCurrent, &saved); });
    if (ZEL_FAILED(remembered)) return remembered;
    result_t result = Checked([&] {
        return system::SetFilePointerEx(m_handle, static_cast<std::int64_t>(size), system::kFileBegin,
                                        nullptr);
    });
    // The cut happens at the current position, so it must be skipped if the move failed: the file
    // would be cut at the old position.
    if (ZEL_SUCCEEDED(result)) result = Checked([&] { return system::SetEndOfFile(m_handle); });
    // The position is restored whatever happened above.
    const result_t restored = Checked([&] {
        return system::SetFilePointerEx(m_handle, static_cast<std::int64_t>(saved), system::kFileBegin,
                                        nullptr);
    });
    // The first failure wins; a failed restore is reported only when the size was set.
    return ZEL_FAILED(result) ? result : restored;
}

result_t ZEL_CALL FileIO::Flush() {
    return Checked([&] { return system::FlushFileBuffers(m_handle); });
}

} // namespace detail

namespace file_io {

// Other readers may open the file at the same time, but writers may not.
result_t OpenForRead(const char16_t* path, IIO** io) noexcept {
    return Open(path, system::kGenericRead, system::kFileShareRead, system::kOpenExisting,
                system::kFileAttributeReadonly, io);
}

// Empties an existing file. The share mode of 0 keeps others from opening it meanwhile.
result_t CreateForWrite(const char16_t* path, IIO** io) noexcept {
    return Open(path, system::kGenericWrite, 0, system::kCreateAlways, 0, io);
}

// Fails when the file exists, where CreateForWrite would empty it.
result_t CreateNewForWrite(const char16_t* path, IIO** io) noexcept {
    return Open(path, system::kGenericWrite, 0, system::kCreateNew, 0, io);
}

// Takes over the handle even when it fails, so the caller must not close it afterwards. That is
// why a null io still closes a valid handle.
result_t WrapHandle(system::FileHandle handle, IIO** io) noexcept {
    if (io == nullptr) {
        if (handle != system::kInvalidFileHandle) Checked([&] { return system::CloseHandle(handle); });
        return eInvalidArgument;
    }
    *io = nullptr;
    if (handle == system::kInvalidFileHandle) return eInvalidArgument;
    try {
        *io = CreateRefCountedObject<detail::FileIO>(handle).Detach();
        return sOk;
    } catch (...) {
        // No object was handed out to own the handle, so it is closed here.
        Checked([&] { return system::CloseHandle(handle); });
        return eUnexpected;
    }
}

} // namespace file_io

} // namespace zel
