#include "host/demo/package.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <sys/stat.h>
#endif

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "host/demo/os_files.h"

namespace vq::host::demo {

namespace {

constexpr std::string_view kMagic = "ZELPKG 1\n";

bool SafeRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' ||
        path.find_first_of(std::string_view("\\\n\0", 3)) != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::string ErrnoText(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Writes all of `data` to a new file and syncs it.
bool WriteAndSync(const std::filesystem::path& path, std::string_view data, std::string* error,
                  bool program = false) {
    const int fd = os::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return *error = ErrnoText("cannot create", path), false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = ErrnoText("cannot write", path);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
#if !defined(_WIN32)
    if (program && ::fchmod(fd, 0755) != 0) {
        *error = ErrnoText("cannot make a program of", path);
        ::close(fd);
        return false;
    }
#else
    static_cast<void>(program);
#endif
    if (os::Sync(fd) != 0) {
        *error = ErrnoText("cannot sync", path);
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) return *error = ErrnoText("cannot close", path), false;
    return true;
}

} // namespace

std::string BuildPackage(const std::vector<PackageFile>& files) {
    std::string data(kMagic);
    for (const PackageFile& file : files) {
        data += "F " + std::to_string(file.content.size()) + " " + file.path + "\n";
        data += file.content;
        data += "\n";
    }
    data += "E\n";
    return data;
}

bool ParsePackage(std::string_view data, std::vector<PackageFile>* files, std::string* error) {
    files->clear();
    if (data.substr(0, kMagic.size()) != kMagic) return *error = "not a distribution package", false;
    std::size_t at = kMagic.size();
    while (true) {
        const std::size_t lineEnd = data.find('\n', at);
        if (lineEnd == std::string_view::npos) return *error = "package is truncated", false;
        const std::string_view line = data.substr(at, lineEnd - at);
        if (line == "E") {
            if (lineEnd + 1 != data.size()) return *error = "data after the end of the package", false;
            return true;
        }
        if (line.size() < 2 || line.substr(0, 2) != "F ") return *error = "bad entry in the package", false;
        const std::size_t space = line.find(' ', 2);
        if (space == std::string_view::npos) return *error = "bad entry in the package", false;
        std::uint64_t size = 0;
        const auto [end, code] = std::from_chars(line.data() + 2, line.data() + space, size);
        if (code != std::errc() || end != line.data() + space)
            return *error = "bad size in the package", false;
        const std::string_view path = line.substr(space + 1);
        if (!SafeRelativePath(path))
            return *error = "unsafe path in the package: " + std::string(path), false;
        const std::size_t contentStart = lineEnd + 1;
        if (size > data.size() - contentStart || data.size() - contentStart - size < 1 ||
            data[contentStart + size] != '\n')
            return *error = "package is truncated", false;
        files->push_back({std::string(path), std::string(data.substr(contentStart, size))});
        at = contentStart + size + 1;
    }
}

bool WriteFiles(const std::vector<PackageFile>& files, const std::filesystem::path& folder,
                std::string* error, const std::function<void(std::size_t, std::size_t)>& afterFile) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return *error = "cannot create " + folder.string() + ": " + code.message(), false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::filesystem::path target = folder / files[i].path;
        std::filesystem::create_directories(target.parent_path(), code);
        if (code)
            return *error = "cannot create " + target.parent_path().string() + ": " + code.message(), false;
        // The format carries no modes: programs live in bin/.
        const bool program = files[i].path.rfind("bin/", 0) == 0;
        if (!WriteAndSync(target, files[i].content, error, program)) return false;
        if (target.parent_path() != folder) SyncFolder(target.parent_path());
        if (afterFile) afterFile(i + 1, files.size());
    }
    SyncFolder(folder);
    return true;
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[32] = {};
    unsigned int length = sizeof digest;
#if defined(_WIN32)
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
        // In pieces: the call takes a 32-bit length.
        for (std::size_t done = 0; done < data.size();) {
            const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30));
            BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), chunk, 0);
            done += chunk;
        }
        BCryptFinishHash(hash, digest, sizeof digest, 0);
        BCryptDestroyHash(hash);
    }
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
#else
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
#endif
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool Sha256OfFile(const std::filesystem::path& path, std::string* hex, std::string* error) {
    std::string content;
    if (!ReadWholeFile(path, &content, error)) return false;
    *hex = Sha256Hex(content);
    return true;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* content, std::string* error) {
    const int fd = os::Open(path, O_RDONLY);
    if (fd < 0) return *error = ErrnoText("cannot open", path), false;
    content->clear();
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = ErrnoText("cannot read", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (!WriteAndSync(temporary, content, error)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    if (!os::Replace(temporary, path)) {
        *error = ErrnoText("cannot replace", path);
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}

void SyncFolder(const std::filesystem::path& folder) {
#if defined(_WIN32)
    // No folder handle to sync: the renames that matter are written through.
    static_cast<void>(folder);
#else
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
#endif
}

} // namespace vq::host::demo
