#include "host/core/durable_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vq::host::durable {

namespace {

std::string Problem(const char* what, const std::filesystem::path& path, int code) {
    return std::string(what) + " " + path.string() + ": " + std::system_category().message(code);
}

#ifdef _WIN32
int LastError() { return static_cast<int>(::GetLastError()); }
#else
int LastError() { return errno; }
#endif

bool WriteAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
#ifdef _WIN32
        const int n = ::_write(fd, data.data() + done, static_cast<unsigned>(data.size() - done));
#else
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int OpenForWriting(const std::filesystem::path& path, int flags) {
#ifdef _WIN32
    return ::_wopen(path.c_str(), flags | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
#endif
}

void Close(int fd) {
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
}

} // namespace

bool FlushDescriptor(int fd) {
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle) != 0;
#else
    return ::fsync(fd) == 0;
#endif
}

bool FlushFile(const std::filesystem::path& file) {
#ifdef _WIN32
    const HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool flushed = ::FlushFileBuffers(handle) != 0;
    ::CloseHandle(handle);
    return flushed;
#else
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
#endif
}

bool FlushFolder(const std::filesystem::path& folder) {
#ifdef _WIN32
    // NTFS journals its folder changes; MoveFileExW with MOVEFILE_WRITE_THROUGH waits for them.
    (void)folder;
    return true;
#else
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
#endif
}

bool RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
#ifdef _WIN32
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return *error = Problem("cannot rename to", to, LastError()), false;
#else
    if (::rename(from.c_str(), to.c_str()) != 0)
        return *error = Problem("cannot rename to", to, LastError()), false;
#endif
    const std::filesystem::path target = to.parent_path();
    const std::filesystem::path source = from.parent_path();
    if (!FlushFolder(target)) return *error = Problem("cannot flush", target, LastError()), false;
    if (source != target && !FlushFolder(source))
        return *error = Problem("cannot flush", source, LastError()), false;
    return true;
}

bool WriteFileDurably(const std::filesystem::path& path, std::string_view content, std::string* error) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
#ifdef _WIN32
    const int fd = OpenForWriting(temporary, _O_CREAT | _O_TRUNC);
#else
    const int fd = OpenForWriting(temporary, O_CREAT | O_TRUNC);
#endif
    if (fd < 0) return *error = Problem("cannot create", temporary, errno), false;
    const bool written = WriteAll(fd, content);
    const int writeError = errno;
    const bool flushed = written && FlushDescriptor(fd);
    Close(fd);
    std::error_code ignored;
    if (!written || !flushed) {
        std::filesystem::remove(temporary, ignored);
        return *error = Problem(written ? "cannot flush" : "cannot write", temporary,
                                written ? errno : writeError),
               false;
    }
    if (!RenameDurably(temporary, path, error)) {
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

bool AppendDurably(const std::filesystem::path& path, std::string_view text, std::string* error) {
    std::error_code code;
    const bool existed = std::filesystem::exists(path, code);
#ifdef _WIN32
    const int fd = OpenForWriting(path, _O_CREAT | _O_APPEND);
#else
    const int fd = OpenForWriting(path, O_CREAT | O_APPEND);
#endif
    if (fd < 0) return *error = Problem("cannot open", path, errno), false;
    const bool written = WriteAll(fd, text);
    const int writeError = errno;
    const bool flushed = written && FlushDescriptor(fd);
    const int flushError = errno;
    Close(fd);
    if (!written) return *error = Problem("cannot write", path, writeError), false;
    if (!flushed) return *error = Problem("cannot flush", path, flushError), false;
    if (!existed && !FlushFolder(path.parent_path()))
        return *error = Problem("cannot flush", path.parent_path(), errno), false;
    return true;
}

bool WriteAtDurably(const std::filesystem::path& path, std::uint64_t offset, std::string_view text,
                    std::string* error) {
    std::error_code code;
    const bool existed = std::filesystem::exists(path, code);
#ifdef _WIN32
    const int fd = ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd < 0) return *error = Problem("cannot open", path, errno), false;
    std::string there(text.size(), '\0');
    std::size_t got = 0;
#ifdef _WIN32
    const bool positioned = ::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
    const std::uint64_t size = static_cast<std::uint64_t>(::_filelengthi64(fd));
    if (positioned) {
        const int n = ::_read(fd, there.data(), static_cast<unsigned>(there.size()));
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
#else
    const bool positioned = true;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const std::uint64_t size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    while (got < there.size()) {
        const ssize_t n =
            ::pread(fd, there.data() + got, there.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
#endif
    bool ok = positioned;
    if (ok && !(size == offset + text.size() && got == text.size() && there == text)) {
#ifdef _WIN32
        ok = ::_chsize_s(fd, static_cast<__int64>(offset)) == 0 &&
             ::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0 && WriteAll(fd, text);
#else
        ok = ::ftruncate(fd, static_cast<off_t>(offset)) == 0 &&
             ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 && WriteAll(fd, text);
#endif
    }
    const int writeError = errno;
    ok = ok && FlushDescriptor(fd);
    Close(fd);
    if (!ok) return *error = Problem("cannot write", path, writeError), false;
    if (!existed && !FlushFolder(path.parent_path()))
        return *error = Problem("cannot flush", path.parent_path(), errno), false;
    return true;
}

} // namespace vq::host::durable
