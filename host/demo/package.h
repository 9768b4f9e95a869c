// The distribution format of the demo product: a flat archive of files with relative paths.
//
//   ZELPKG 1\n
//   F <size> <relative/path>\n<size bytes>\n     (one per file)
//   E\n
//
// Paths use '/' and stay inside the target folder: no root, no empty, "." or ".." component.
// The format carries no file modes; files under bin/ are made executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::host::demo {

struct PackageFile {
    std::string path;
    std::string content;
};

std::string BuildPackage(const std::vector<PackageFile>& files);

// The files of a package; false with a reason when it is not a well-formed package.
bool ParsePackage(std::string_view data, std::vector<PackageFile>* files, std::string* error);

// Where a file's bytes lie in a package file.
struct PackageEntry {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The entries of a package file, with the checks of ParsePackage, reading the entry lines only:
// a distribution larger than the memory a 32-bit process can spare is never held whole.
bool ScanPackageFile(const std::filesystem::path& package, std::vector<PackageEntry>* entries,
                     std::string* error);
// Copies every entry's bytes from the package into a file under `folder`, a piece at a time, and
// syncs each; `afterFile` as for WriteFiles.
bool WritePackageFiles(const std::filesystem::path& package, const std::vector<PackageEntry>& entries,
                       const std::filesystem::path& folder, std::string* error,
                       const std::function<void(std::size_t, std::size_t)>& afterFile = {});

// Writes every file under `folder` (created when missing) and syncs each one to disk.
// `afterFile(written, count)` runs after each file (the demo's crash point uses it).
bool WriteFiles(const std::vector<PackageFile>& files, const std::filesystem::path& folder,
                std::string* error, const std::function<void(std::size_t, std::size_t)>& afterFile = {});

// Lower-case hex SHA-256.
std::string Sha256Hex(std::string_view data);
// Of a file's content, read a piece at a time; false with a reason when it cannot be read.
bool Sha256OfFile(const std::filesystem::path& path, std::string* hex, std::string* error);

bool ReadWholeFile(const std::filesystem::path& path, std::string* content, std::string* error);
// Writes through a temporary file that is synced and renamed over `path`, so a crash leaves the
// old content or the new one.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* error);
// Makes renames and creations inside `folder` durable.
void SyncFolder(const std::filesystem::path& folder);

} // namespace vq::host::demo
