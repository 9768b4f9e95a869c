// Files over open(2) with Windows semantics. Sharing is checked among the files this layer has
// open in the process, keyed by device and inode so that every path (and hard link) of a file
// meets the same entries.
#include "zel/system/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "../backend.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"
#include "zel/system/utf.h"

namespace zel::system {
namespace detail {
namespace {

// One entry per open descriptor. Opening a file twice gives two entries with the same device and
// inode, each with the access and sharing its opener asked for.
struct OpenFile {
    dev_t device;
    ino_t inode;
    std::uint32_t access;
    std::uint32_t share;
};

// Guards Files(). Opening, deleting and moving hold it from the sharing check to the end of the
// file operation, so no other open through this layer can slip in between.
std::mutex g_filesMutex;
std::unordered_map<int, OpenFile>& Files() {
    // Outlives static destruction; in static storage so unloading the library takes it along.
    using Files = std::unordered_map<int, OpenFile>;
    alignas(Files) static unsigned char storage[sizeof(Files)];
    // The function static makes the placement new run once even with several threads, and no
    // destructor is registered, so handles can still be closed while other statics are being
    // destroyed.
    static Files* files = new (storage) Files;
    return *files;
}

bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

// Call it straight after the failing call, before anything else can change errno. With a path,
// ENOENT is refined into a missing file or a missing folder.
bool FailErrno(const std::string* path = nullptr) {
    return Fail(Win32ErrorFromErrno(errno, path != nullptr ? path->c_str() : nullptr));
}

// UTF-8 path with '/' separators; false + last error when there is none to use.
bool ToPath(const char16_t* path, std::string& out) {
    if (path == nullptr || *path == u'\0') return Fail(kErrorPathNotFound);
    if (!AppendUtf8(path, out)) return Fail(kErrorNotEnoughMemory);
    for (char& c : out) {
        // A backslash is thus always a separator here, although POSIX would allow it in a file
        // name.
        if (c == '\\') c = '/';
    }
    return true;
}

bool ReadsData(std::uint32_t access) { return (access & kGenericRead) != 0; }
bool WritesData(std::uint32_t access) { return (access & kGenericWrite) != 0; }
bool Deletes(std::uint32_t access) { return (access & kDelete) != 0; }
// Delete access counts as data access, so an opener that only wants to delete still takes part in
// the sharing checks.
bool UsesData(std::uint32_t access) { return ReadsData(access) || WritesData(access) || Deletes(access); }

// Read-only means a regular file without a write bit for anyone: 0444 is, 0644 is not. Folders
// never are.
bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0; }

// Windows checks both ways: what the new opener wants against what earlier openers share, and
// what earlier openers hold against what the new opener shares. Opens without data access
// (attributes only) take part in neither.
bool Conflicts(const OpenFile& old, std::uint32_t access, std::uint32_t share) {
    // Example: an earlier opener writes and shares reading. A new reader that shares only reading
    // passes the first three tests, but fails because it does not share the writing already going
    // on.
    if (!UsesData(access) || !UsesData(old.access)) return false;
    if (ReadsData(access) && !(old.share & kFileShareRead)) return true;
    if (WritesData(access) && !(old.share & kFileShareWrite)) return true;
    if (Deletes(access) && !(old.share & kFileShareDelete)) return true;
    if (ReadsData(old.access) && !(share & kFileShareRead)) return true;
    if (WritesData(old.access) && !(share & kFileShareWrite)) return true;
    if (Deletes(old.access) && !(share & kFileShareDelete)) return true;
    return false;
}

// Called with g_filesMutex held.
bool AnyOpen(const struct stat& st, bool (*matches)(const OpenFile&)) {
    for (const auto& [fd, file] : Files()) {
        if (file.device == st.st_dev && file.inode == st.st_ino && matches(file)) return true;
    }
    return false;
}

bool Lookup(FileHandle handle, int& fd, std::uint32_t& access) {
    // Tested before narrowing to int; otherwise a large value could be cut down to the number of
    // some other open file.
    if (handle.value > static_cast<std::uintptr_t>(INT_MAX)) return Fail(kErrorInvalidHandle);
    // The lock covers only the lookup. The caller uses fd after it is released, so a handle must
    // not be closed while another thread still works with it.
    std::lock_guard lock(g_filesMutex);
    auto found = Files().find(static_cast<int>(handle.value));
    if (found == Files().end()) return Fail(kErrorInvalidHandle);
    fd = found->first;
    access = found->second.access;
    return true;
}

int OpenFlags(std::uint32_t access) {
    if (ReadsData(access) && WritesData(access)) return O_RDWR | O_CLOEXEC;
    if (WritesData(access)) return O_WRONLY | O_CLOEXEC;
    // open(2) needs some access mode, so requests for neither reading nor writing end up as
    // read-only.
    return O_RDONLY | O_CLOEXEC;
}

int OpenExisting(const std::string& path, std::uint32_t access) {
#ifdef O_PATH
    // Attribute-only opens need no read permission, as on Windows.
    if (!ReadsData(access) && !WritesData(access)) return ::open(path.c_str(), O_PATH | O_CLOEXEC);
#endif
    return ::open(path.c_str(), OpenFlags(access));
}

} // namespace

// Opens or creates the file, checks it against the table and only then empties and registers it. A
// refusal therefore leaves an existing file's contents alone and removes a file created here.
FileHandle CreateFileImpl(const char16_t* widePath, std::uint32_t access, std::uint32_t share,
                          std::uint32_t disposition, std::uint32_t attributes) {
    // The range test relies on the dispositions being consecutive numbers from kCreateNew to
    // kTruncateExisting.
    if (disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && !WritesData(access))) {
        SetLastError(kErrorInvalidParameter);
        return kInvalidFileHandle;
    }
    std::string path;
    if (!ToPath(widePath, path)) return kInvalidFileHandle;
    // Matters only when a file is created, and the umask reduces it further. The creating
    // descriptor can still write to a file made with 0444.
    const mode_t mode = (attributes & kFileAttributeReadonly) ? 0444 : 0666;

    // Held to the end, so two threads opening the same file cannot both pass the sharing check
    // before either is registered.
    std::lock_guard lock(g_filesMutex);
    bool created = false;
    int fd = -1;
    if (disposition == kCreateNew) {
        fd = ::open(path.c_str(), OpenFlags(access) | O_CREAT | O_EXCL, mode);
        created = fd >= 0;
    } else if (disposition == kCreateAlways || disposition == kOpenAlways) {
        // Create exclusively first, so that we know whether the file is ours to remove on failure.
        for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
            fd = ::open(path.c_str(), OpenFlags(access) | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno != EEXIST) break;
            fd = OpenExisting(path, access);
            // ENOENT here means the file vanished between the two opens, so creation is tried
            // again. Three attempts bound the loop, which a dangling link would otherwise keep
            // going: it exists for O_EXCL but cannot be opened.
            if (fd < 0 && errno != ENOENT) break;
        }
    } else {
        fd = OpenExisting(path, access);
    }
    if (fd < 0) {
        FailErrno(&path);
        return kInvalidFileHandle;
    }

    // The error is computed by the caller before close and unlink can change errno. Only a file
    // created by this call is unlinked.
    auto abandon = [&](std::uint32_t error) {
        ::close(fd);
        if (created) ::unlink(path.c_str());
        SetLastError(error);
        return kInvalidFileHandle;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return abandon(Win32ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode)) return abandon(kErrorAccessDenied);
    // A file created just now is exempt, so asking for the read-only attribute together with write
    // access works. kCreateAlways is refused even without write access because it would empty the
    // file.
    if (!created && IsReadOnly(st) && (WritesData(access) || disposition == kCreateAlways))
        return abandon(kErrorAccessDenied);
    // Comes before the truncation below, so a sharing violation costs the other openers no data.
    for (const auto& [otherFd, other] : Files()) {
        if (other.device == st.st_dev && other.inode == st.st_ino && Conflicts(other, access, share))
            return abandon(kErrorSharingViolation);
    }
    if (!created && (disposition == kCreateAlways || disposition == kTruncateExisting) && st.st_size != 0) {
        // kCreateAlways may come without write access. The descriptor then cannot be truncated and
        // gives EBADF or EINVAL, so truncation goes through the path instead.
        if (::ftruncate(fd, 0) != 0 &&
            ((errno != EBADF && errno != EINVAL) || ::truncate(path.c_str(), 0) != 0))
            return abandon(Win32ErrorFromErrno(errno));
    }
    try {
        // The number cannot belong to a live entry, because CloseHandleImpl erases an entry before
        // closing its descriptor.
        Files()[fd] = OpenFile{st.st_dev, st.st_ino, access, share};
    } catch (const std::bad_alloc&) {
        return abandon(kErrorNotEnoughMemory);
    }
    const bool existed = !created && (disposition == kCreateAlways || disposition == kOpenAlways);
    // A successful open also sets the last error, which is how callers of the two "always"
    // dispositions learn whether the file was there before.
    SetLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return FileHandle{static_cast<std::uintptr_t>(fd)};
}

// Reads until the request is met or the file ends, and the end is not an error: asking for 100
// bytes with 60 left returns true and sets *read to 60.
bool ReadFileImpl(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    if (read != nullptr) *read = 0;
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (!ReadsData(access)) return Fail(kErrorAccessDenied);
    if (buffer == nullptr && toRead != 0) return Fail(kErrorInvalidParameter);
    std::uint32_t total = 0;
    while (total < toRead) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + total, toRead - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailErrno();
        if (n == 0) break;
        total += static_cast<std::uint32_t>(n);
        // Updated on each round, so a failure after a partial read still reports the bytes already
        // in the buffer.
        if (read != nullptr) *read = total;
    }
    return true;
}

// Repeats short writes until everything is written; after a failure *written tells how much went
// out before it.
bool WriteFileImpl(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    if (written != nullptr) *written = 0;
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (!WritesData(access)) return Fail(kErrorAccessDenied);
    if (buffer == nullptr && toWrite != 0) return Fail(kErrorInvalidParameter);
    std::uint32_t total = 0;
    while (total < toWrite) {
        const ssize_t n = ::write(fd, static_cast<const char*>(buffer) + total, toWrite - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailErrno();
        // No progress on a non-empty request is treated as a full disk; retrying could loop
        // forever.
        if (n == 0) return Fail(kErrorDiskFull);
        total += static_cast<std::uint32_t>(n);
        if (written != nullptr) *written = total;
    }
    return true;
}

bool SetFilePointerExImpl(FileHandle file, std::int64_t distance, std::uint32_t origin,
                          std::uint64_t* newPosition) {
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // Keeps the index inside kWhence, whose order requires the origins for begin, current and end
    // to be 0, 1 and 2.
    if (origin > kFileEnd) return Fail(kErrorInvalidParameter);
    if (origin == kFileBegin && distance < 0) return Fail(kErrorNegativeSeek);
    const off_t position = ::lseek(fd, static_cast<off_t>(distance), kWhence[origin]);
    // EINVAL means that the target lies before the start, as when moving by -10 from position 4.
    // Moving past the end is allowed and does not enlarge the file by itself.
    if (position < 0) return errno == EINVAL ? Fail(kErrorNegativeSeek) : FailErrno();
    if (newPosition != nullptr) *newPosition = static_cast<std::uint64_t>(position);
    return true;
}

bool GetFileSizeExImpl(FileHandle file, std::uint64_t* size) {
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (size == nullptr) return Fail(kErrorInvalidParameter);
    struct stat st;
    // Needs no particular access, because fstat also works on attribute-only descriptors.
    if (::fstat(fd, &st) != 0) return FailErrno();
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool SetEndOfFileImpl(FileHandle file) {
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (!WritesData(access)) return Fail(kErrorAccessDenied);
    // Seeking by 0 only asks for the position. ftruncate cuts there, or extends the file with
    // zeros if the position is past the end.
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ::ftruncate(fd, position) != 0) return FailErrno();
    return true;
}

bool SetFileSizeByHandleImpl(FileHandle file, std::uint64_t size) {
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (!WritesData(access)) return Fail(kErrorAccessDenied);
    // off_t is signed, so a larger value would turn negative in the cast below.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return Fail(kErrorInvalidParameter);
    // The file position is neither used nor moved, so it may lie past the new end afterwards.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return FailErrno();
    return true;
}

bool FlushFileBuffersImpl(FileHandle file) {
    int fd;
    std::uint32_t access;
    if (!Lookup(file, fd, access)) return false;
    if (!WritesData(access)) return Fail(kErrorAccessDenied);
    if (::fsync(fd) != 0) return FailErrno();
    return true;
}

bool CloseHandleImpl(FileHandle file) {
    if (file.value > static_cast<std::uintptr_t>(INT_MAX)) return Fail(kErrorInvalidHandle);
    const int fd = static_cast<int>(file.value);
    {
        std::lock_guard lock(g_filesMutex);
        // Erased before the close: once closed, the number may be reused by another open, whose
        // entry would then be removed instead. Of two threads closing the same handle, only one
        // gets past this test.
        if (Files().erase(fd) == 0) return Fail(kErrorInvalidHandle);
    }
    ::close(fd); // the descriptor is released even when close reports an error
    return true;
}

std::uint32_t GetFileAttributesImpl(const char16_t* widePath) {
    std::string path;
    if (!ToPath(widePath, path)) return kInvalidFileAttributes;
    struct stat st;
    // lstat describes a link itself. Below, a link to a folder also gets the directory bit, while
    // a dangling link gets only the reparse point bit.
    if (::lstat(path.c_str(), &st) != 0) {
        FailErrno(&path);
        return kInvalidFileAttributes;
    }
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool toDirectory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return kFileAttributeReparsePoint | (toDirectory ? kFileAttributeDirectory : 0);
    }
    if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
    return IsReadOnly(st) ? kFileAttributeReadonly : kFileAttributeNormal;
}

bool DeleteFileImpl(const char16_t* widePath) {
    std::string path;
    if (!ToPath(widePath, path)) return false;
    std::lock_guard lock(g_filesMutex);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(&path);
    if (S_ISDIR(st.st_mode)) return Fail(kErrorAccessDenied);
    // Each opener that uses data must have shared deletion; attribute-only openers do not stand in
    // the way.
    if (AnyOpen(st, [](const OpenFile& f) { return UsesData(f.access) && !(f.share & kFileShareDelete); }))
        return Fail(kErrorSharingViolation);
    // Needed because unlink looks at the folder's permissions and would remove a read-only file.
    if (IsReadOnly(st)) return Fail(kErrorAccessDenied);
    if (::unlink(path.c_str()) != 0) return FailErrno(&path);
    return true;
}

bool CreateDirectoryImpl(const char16_t* widePath) {
    std::string path;
    if (!ToPath(widePath, path)) return false;
    // When the parent is missing, ENOENT with the path becomes kErrorPathNotFound.
    if (::mkdir(path.c_str(), 0777) != 0)
        return errno == EEXIST ? Fail(kErrorAlreadyExists) : FailErrno(&path);
    return true;
}

bool RemoveDirectoryImpl(const char16_t* widePath) {
    std::string path;
    if (!ToPath(widePath, path)) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(&path);
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder is removed as a folder, the link alone.
        struct stat target;
        if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Fail(kErrorDirectory);
        if (::unlink(path.c_str()) != 0) return FailErrno(&path);
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(kErrorDirectory);
    // POSIX lets rmdir report a folder that is not empty with either code.
    if (::rmdir(path.c_str()) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? Fail(kErrorDirNotEmpty) : FailErrno(&path);
    return true;
}

bool MoveFileExImpl(const char16_t* wideExisting, const char16_t* wideTarget, std::uint32_t flags) {
    std::string existing, target;
    if (!ToPath(wideExisting, existing) || !ToPath(wideTarget, target)) return false;
    std::lock_guard lock(g_filesMutex);
    struct stat source;
    if (::lstat(existing.c_str(), &source) != 0) return FailErrno(&existing);
    // Renaming a link does not touch the file it leads to, so that file's openers do not matter.
    if (!S_ISLNK(source.st_mode) && AnyOpen(source, [](const OpenFile& f) {
            return UsesData(f.access) && !(f.share & kFileShareDelete);
        }))
        return Fail(kErrorSharingViolation);
    struct stat existingTarget;
    const bool targetExists = ::lstat(target.c_str(), &existingTarget) == 0;
    // Two names of one file are not a replacement, so the tests on the target are skipped for
    // them.
    const bool sameFile =
        targetExists && existingTarget.st_dev == source.st_dev && existingTarget.st_ino == source.st_ino;
    if (targetExists && !sameFile) {
        if (!(flags & kMoveFileReplaceExisting)) return Fail(kErrorAlreadyExists);
        // Stricter than for the source: any open handle on the target, even an attribute-only one,
        // prevents its replacement.
        if (S_ISDIR(existingTarget.st_mode) || S_ISDIR(source.st_mode) || IsReadOnly(existingTarget) ||
            AnyOpen(existingTarget, [](const OpenFile&) { return true; }))
            return Fail(kErrorAccessDenied);
    }
    int result;
    if (!(flags & kMoveFileReplaceExisting)) {
        // No window in which a file appearing at the target would be overwritten.
        result = ::renameat2(AT_FDCWD, existing.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        // A file system that does not support the flag answers EINVAL; the plain rename then
        // relies on the target check made above.
        if (result != 0 && errno == EINVAL) result = ::rename(existing.c_str(), target.c_str());
    } else {
        result = ::rename(existing.c_str(), target.c_str());
    }
    // The source was found by lstat above, so ENOENT is judged by the target path, whose folder
    // may be missing.
    if (result != 0) return errno == EEXIST ? Fail(kErrorAlreadyExists) : FailErrno(&target);
    if (flags & kMoveFileWriteThrough) {
        // Syncing the target's folder makes the new name durable: "/a/b" syncs "/a", "/b" syncs
        // "/" and "b" syncs ".". The move has already happened, so a failure here does not change
        // the result.
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : target.substr(0, slash);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return true;
}

} // namespace detail

} // namespace zel::system
