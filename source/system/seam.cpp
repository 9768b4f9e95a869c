#include "zel/system/seam.h"

#include "backend.h"

namespace zel::system {
namespace {

constexpr SystemApi kDefault = {
    detail::CreateEventImpl,
    detail::SetEventImpl,
    detail::ResetEventImpl,
    detail::WaitForMultipleObjectsImpl,
    detail::SleepExImpl,
    detail::GetFileAttributesImpl,
    detail::DeleteFileImpl,
    detail::CreateFileImpl,
    detail::ReadFileImpl,
    detail::WriteFileImpl,
    detail::SetFilePointerExImpl,
    detail::GetFileSizeExImpl,
    detail::SetEndOfFileImpl,
    detail::SetFileSizeByHandleImpl,
    detail::FlushFileBuffersImpl,
    detail::CloseHandleImpl,
    detail::CreateDirectoryImpl,
    detail::RemoveDirectoryImpl,
    detail::MoveFileExImpl,
#if defined(_WIN32)
    detail::Win32FileTimeToSystemTimeImpl,
#else
    detail::FileTimeToSystemTimeImpl,
#endif
    detail::CaptureStackBackTraceImpl,
    detail::FindModuleImpl,
};

SystemApi g_api = kDefault;

} // namespace

SystemApi& Api() noexcept { return g_api; }
const SystemApi& DefaultApi() noexcept { return kDefault; }

} // namespace zel::system
