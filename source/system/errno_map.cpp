// errno values as Windows error numbers, for code that meets C library failures.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "zel/system/error.h"

namespace zel::system {
namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Whether the folder that would hold path exists: tells "file not found" from "path not found".
bool ParentExists(const char* path) {
    // Trailing separators go first, so "/a/b/" is treated as "/a/b"; the size check keeps a lone
    // "/" as it is.
    std::string parent(path);
    while (parent.size() > 1 && IsSeparator(parent.back())) parent.pop_back();
    std::size_t slash = parent.size();
    while (slash > 0 && !IsSeparator(parent[slash - 1])) --slash;
    // Here slash is one past the last separator, or 0 when there is none; the decrement turns it
    // into that separator's index.
    if (slash-- == 0) return true; // relative to the current folder
    // "/a/b" leaves index 2 and is cut to "/a"; "/b" leaves index 0, where one character is kept
    // so that the root itself is tested.
    parent.resize(slash == 0 ? 1 : slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// Works on the value passed in, so the stat call in ParentExists may change errno without
// affecting the result. Codes not listed become kErrorGenFailure.
std::uint32_t Win32ErrorFromErrno(int err, const char* utf8Path) noexcept {
    switch (err) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            // ParentExists builds a string and may throw; without the catch, an exception would
            // end the program because this function is noexcept.
            try {
                return utf8Path == nullptr || ParentExists(utf8Path) ? kErrorFileNotFound
                                                                     : kErrorPathNotFound;
            } catch (...) {
                return kErrorFileNotFound;
            }
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kErrorAccessDenied;
        case EEXIST:
            return kErrorFileExists;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return kErrorDiskFull;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EINVAL:
            return kErrorInvalidParameter;
        case ENAMETOOLONG:
            return kErrorFilenameExcedRange;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EROFS:
            return kErrorWriteProtect;
        case EBUSY:
        case ETXTBSY:
            return kErrorSharingViolation;
        case EXDEV:
            return kErrorNotSameDevice;
        case EIO:
            return kErrorIoDevice;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        default:
            return kErrorGenFailure;
    }
}

} // namespace zel::system
