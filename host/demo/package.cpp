/*
 * Reads, writes and hashes the product's distribution archive, by two routes. In memory,
 * BuildPackage makes the archive, ParsePackage splits it into contents, and WriteFiles puts those
 * on disk. For large packages, ScanPackageFile records only where each content lies, and
 * WritePackageFiles copies those ranges in pieces. Paths are checked while an archive is read, and
 * the writers join them to the target folder as they are, so a list must come from a successful
 * parse or scan. Failures return false with a text in *error, which must not be null.
 */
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

#include "host/core/durable_file.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "host/demo/os_files.h"

namespace vq::host::demo {

namespace {

constexpr std::string_view kMagic = "ZELPKG 1\n";

// Walks the path component by component: "bin/app" gives "bin" and then "app". One bad component
// anywhere refuses the whole path, so "a/../b" fails even though it would resolve inside the
// folder.
bool SafeRelativePath(std::string_view path) {
    // The explicit length 3 keeps the NUL in the set; built from a plain C string, the view would
    // end before it. A newline has to be refused because it ends the entry line.
    if (path.empty() || path.front() == '/' ||
        path.find_first_of(std::string_view("\\\n\0", 3)) != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts
    // at the end of the path, finds an empty component and refuses it.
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

// Reads errno, so it has to run before any call that may change it. That is why the error paths
// below build the text first and close the descriptor afterwards.
std::string ErrnoText(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// One piece of a file written in pieces: the first creates it, the last syncs it.
bool WritePiece(const std::filesystem::path& path, std::string_view data, bool first, bool last,
                std::string* error, bool program) {
    // Each piece opens the file anew: the first empties whatever was there, later ones append.
    // Pieces must therefore come in order, and a file cut off halfway has to be begun again with
    // `first`.
    const int fd = os::Open(path, O_WRONLY | O_CREAT | (first ? O_TRUNC : O_APPEND));
    if (fd < 0) return *error = ErrnoText("cannot create", path), false;
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than it was given, so the loop carries on from `done` until
        // all are written.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too; retrying it could loop forever without progress.
        if (n <= 0) {
            *error = ErrnoText("cannot write", path);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Earlier pieces are closed without a sync; the flush after the last one covers the whole
    // file, at the cost of one sync instead of one per piece.
    if (!last) {
        if (::close(fd) != 0) return *error = ErrnoText("cannot close", path), false;
        return true;
    }
#if !defined(_WIN32)
    // fchmod sets exactly 0755, whereas the mode given to open is reduced by the umask. It comes
    // before the flush so that the new mode is flushed along with the content.
    if (program && ::fchmod(fd, 0755) != 0) {
        *error = ErrnoText("cannot make a program of", path);
        ::close(fd);
        return false;
    }
#else
    static_cast<void>(program);
#endif
    if (!durable::FlushDescriptor(fd)) {
        *error = ErrnoText("cannot sync", path);
        ::close(fd);
        return false;
    }
    // A delayed write error may surface only at close, so its result decides success as well.
    if (::close(fd) != 0) return *error = ErrnoText("cannot close", path), false;
    return true;
}

// Writes all of `data` to a new file and syncs it.
bool WriteAndSync(const std::filesystem::path& path, std::string_view data, std::string* error,
                  bool program = false) {
    // A single piece is both first and last. Empty data skips the write loop but still creates and
    // syncs an empty file.
    return WritePiece(path, data, true, true, error, program);
}

} // namespace

// The size in front lets the content hold any bytes, newlines included. A file "a" with content
// "hi" becomes "F 2 a", a newline, "hi" and a newline.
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

// Entries are appended as they are parsed, so after a failure *files may hold those before the bad
// one; use it only when the result is true.
bool ParsePackage(std::string_view data, std::vector<PackageFile>* files, std::string* error) {
    files->clear();
    if (data.substr(0, kMagic.size()) != kMagic) return *error = "not a distribution package", false;
    std::size_t at = kMagic.size();
    while (true) {
        const std::size_t lineEnd = data.find('\n', at);
        if (lineEnd == std::string_view::npos) return *error = "package is truncated", false;
        const std::string_view line = data.substr(at, lineEnd - at);
        if (line == "E") {
            // The end line must be the last thing in the data: this refuses trailing bytes, just
            // as a missing end line is refused as truncation.
            if (lineEnd + 1 != data.size()) return *error = "data after the end of the package", false;
            return true;
        }
        if (line.size() < 2 || line.substr(0, 2) != "F ") return *error = "bad entry in the package", false;
        // The size ends at the first space after "F ", so the path itself may contain spaces: "F 5
        // my file" gives size 5 and path "my file".
        const std::size_t space = line.find(' ', 2);
        if (space == std::string_view::npos) return *error = "bad entry in the package", false;
        std::uint64_t size = 0;
        // from_chars accepts no sign or leading space and reports overflow. Comparing `end` with
        // the space also refuses a number followed by other characters, such as "12x".
        const auto [end, code] = std::from_chars(line.data() + 2, line.data() + space, size);
        if (code != std::errc() || end != line.data() + space)
            return *error = "bad size in the package", false;
        const std::string_view path = line.substr(space + 1);
        if (!SafeRelativePath(path))
            return *error = "unsafe path in the package: " + std::string(path), false;
        const std::size_t contentStart = lineEnd + 1;
        // Compared by subtraction because adding a huge size to the start could wrap around. With
        // 10 bytes left, size 9 leaves one for the closing newline and passes this far; size 10
        // leaves none and is refused.
        if (size > data.size() - contentStart || data.size() - contentStart - size < 1 ||
            data[contentStart + size] != '\n')
            return *error = "package is truncated", false;
        files->push_back({std::string(path), std::string(data.substr(contentStart, size))});
        at = contentStart + size + 1;
    }
}

// Stops at the first failure and leaves the files already written in place, so the folder is
// complete only when this returns true.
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
        // Syncing a file does not necessarily make its name in the directory durable, hence the
        // sync of the parent. Files directly under `folder` are covered by the one sync after the
        // loop.
        if (target.parent_path() != folder) SyncFolder(target.parent_path());
        // Runs after the file is synced, with a count starting at 1, so the last call has both
        // numbers equal.
        if (afterFile) afterFile(i + 1, files.size());
    }
    SyncFolder(folder);
    return true;
}

namespace {

// SHA-256 fed in pieces: a distribution is hashed from its file without being held in memory.
class Sha256 {
public:
    Sha256() {
#if defined(_WIN32)
        if (BCryptOpenAlgorithmProvider(&m_algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
            BCryptCreateHash(m_algorithm, &m_hash, nullptr, 0, nullptr, 0, 0) != 0)
            throw std::bad_alloc();
#else
        // The context is created by the member's initializer, before this body runs, so a failed
        // allocation shows up here as null.
        if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
#endif
    }
    ~Sha256() {
#if defined(_WIN32)
        if (m_hash) BCryptDestroyHash(m_hash);
        if (m_algorithm) BCryptCloseAlgorithmProvider(m_algorithm, 0);
#else
        EVP_MD_CTX_free(m_context);
#endif
    }
    // A copy would hold the same handles, and both destructors would release them.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Add(std::string_view data) {
#if defined(_WIN32)
        // In pieces: the call takes a 32-bit length.
        for (std::size_t done = 0; done < data.size();) {
            const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30));
            BCryptHashData(m_hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + done)), chunk, 0);
            done += chunk;
        }
#else
        EVP_DigestUpdate(m_context, data.data(), data.size());
#endif
    }

    // Finishes the hash, so it can be called once per object and no Add may follow. The result is
    // 64 characters, two for each of the 32 digest bytes.
    std::string Hex() {
        unsigned char digest[32] = {};
#if defined(_WIN32)
        BCryptFinishHash(m_hash, digest, sizeof digest, 0);
#else
        unsigned int length = sizeof digest;
        EVP_DigestFinal_ex(m_context, digest, &length);
#endif
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (const unsigned char byte : digest) {
            // High half first: the byte 0xAF becomes "a" and then "f".
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        return hex;
    }

private:
#if defined(_WIN32)
    BCRYPT_ALG_HANDLE m_algorithm = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
#else
    EVP_MD_CTX* m_context = EVP_MD_CTX_new();
#endif
};

constexpr std::size_t kPiece = 1 << 20;

} // namespace

std::string Sha256Hex(std::string_view data) {
    Sha256 hash;
    hash.Add(data);
    return hash.Hex();
}

bool Sha256OfFile(const std::filesystem::path& path, std::string* hex, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return *error = ErrnoText("cannot open", path), false;
    Sha256 hash;
    std::string piece(kPiece, '\0');
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how many bytes arrived. A file of 1 MiB plus 5 bytes is hashed as one full piece and
    // one of 5.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        hash.Add(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    // The loop ends on a read error as well as at the end of the file; only the latter gives a
    // hash, and *hex is left untouched otherwise.
    if (!in.eof()) return *error = ErrnoText("cannot read", path), false;
    *hex = hash.Hex();
    return true;
}

bool ScanPackageFile(const std::filesystem::path& package, std::vector<PackageEntry>* entries,
                     std::string* error) {
    entries->clear();
    std::ifstream in(package, std::ios::binary);
    if (!in) return *error = ErrnoText("cannot open", package), false;
    std::error_code code;
    const std::uint64_t total = std::filesystem::file_size(package, code);
    if (code) return *error = "cannot read " + package.string() + ": " + code.message(), false;
    std::string magic(kMagic.size(), '\0');
    if (!in.read(magic.data(), static_cast<std::streamsize>(magic.size())) || magic != kMagic)
        return *error = "not a distribution package", false;
    // Entry lines are short; a longer one is not a package's.
    std::string line(64 * 1024, '\0');
    while (true) {
        // getline fails when the buffer fills without a newline, or when nothing is left to read;
        // eof tells the two apart.
        if (!in.getline(line.data(), static_cast<std::streamsize>(line.size()))) {
            return *error = in.eof() ? "package is truncated" : "bad entry in the package", false;
        }
        // getline stops at the end of the file without a newline too.
        const std::uint64_t after = static_cast<std::uint64_t>(in.tellg());
        // gcount includes the newline that getline consumed but did not store, hence the minus
        // one.
        const std::string_view text(line.data(), static_cast<std::size_t>(in.gcount()) - 1);
        if (in.eof() || after == 0) return *error = "package is truncated", false;
        if (text == "E") {
            if (after != total) return *error = "data after the end of the package", false;
            return true;
        }
        if (text.size() < 2 || text.substr(0, 2) != "F ") return *error = "bad entry in the package", false;
        const std::size_t space = text.find(' ', 2);
        if (space == std::string_view::npos) return *error = "bad entry in the package", false;
        std::uint64_t size = 0;
        const auto [end, parsed] = std::from_chars(text.data() + 2, text.data() + space, size);
        if (parsed != std::errc() || end != text.data() + space)
            return *error = "bad size in the package", false;
        const std::string_view path = text.substr(space + 1);
        if (!SafeRelativePath(path))
            return *error = "unsafe path in the package: " + std::string(path), false;
        // The same wrap-free check as in ParsePackage, made against the file size because a seek
        // past the end would not by itself report truncation.
        if (size > total - after || total - after - size < 1) return *error = "package is truncated", false;
        // Jumps over the content and reads just the newline behind it, which also leaves the
        // stream at the next entry line.
        in.seekg(static_cast<std::streamoff>(after + size));
        if (in.get() != '\n') return *error = "package is truncated", false;
        entries->push_back({std::string(path), after, size});
    }
}

// The offsets hold only for the package as it was scanned, so the file must not change between the
// scan and this copy.
bool WritePackageFiles(const std::filesystem::path& package, const std::vector<PackageEntry>& entries,
                       const std::filesystem::path& folder, std::string* error,
                       const std::function<void(std::size_t, std::size_t)>& afterFile) {
    std::ifstream in(package, std::ios::binary);
    if (!in) return *error = ErrnoText("cannot open", package), false;
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) return *error = "cannot create " + folder.string() + ": " + code.message(), false;
    std::string piece(kPiece, '\0');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PackageEntry& entry = entries[i];
        const std::filesystem::path target = folder / entry.path;
        std::filesystem::create_directories(target.parent_path(), code);
        if (code)
            return *error = "cannot create " + target.parent_path().string() + ": " + code.message(), false;
        in.seekg(static_cast<std::streamoff>(entry.offset));
        bool first = true;
        // `first` forces one round for an empty entry, which creates and syncs the empty file. An
        // entry of 2.5 MiB takes three rounds, and `left == size` marks the third as the last.
        for (std::uint64_t left = entry.size; first || left > 0; first = false) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            if (!in.read(piece.data(), static_cast<std::streamsize>(size)))
                return *error = "cannot read " + package.string(), false;
            const bool program = entry.path.rfind("bin/", 0) == 0;
            if (!WritePiece(target, std::string_view(piece.data(), size), first, left == size, error,
                            program))
                return false;
            left -= size;
        }
        if (target.parent_path() != folder) SyncFolder(target.parent_path());
        if (afterFile) afterFile(i + 1, entries.size());
    }
    SyncFolder(folder);
    return true;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* content, std::string* error) {
    const int fd = os::Open(path, O_RDONLY);
    if (fd < 0) return *error = ErrnoText("cannot open", path), false;
    // Cleared only once the file is open, so a failed open leaves the caller's string alone, while
    // a failed read leaves what had arrived.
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
    // The temporary sits beside the target so that the rename stays within one file system. Its
    // name is fixed, so a path may have only one writer at a time.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (!WriteAndSync(temporary, content, error)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    if (!durable::RenameDurably(temporary, path, error)) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

void SyncFolder(const std::filesystem::path& folder) { durable::FlushFolder(folder); }

} // namespace vq::host::demo
