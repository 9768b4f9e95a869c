// Files that must survive a power cut, not only a killed process: data is durable once its file
// is flushed, a new name (creation, rename) once its folder is flushed too. Whatever the host
// trusts after a restart goes through these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vq::host::durable {

// Flushes an open descriptor's data to the disk (fsync; FlushFileBuffers on Windows).
bool FlushDescriptor(int fd);
// Flushes a file's data to the disk.
bool FlushFile(const std::filesystem::path& file);
// Makes creations, renames and removals inside `folder` durable. On Windows a folder cannot be
// flushed on its own: there renames are written through instead (RenameDurably).
bool FlushFolder(const std::filesystem::path& folder);
// Renames and flushes the folders on both sides, so that the new name is durable and the old one
// gone when it returns true.
bool RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error);
// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`: a
// power cut leaves the old content or the new one, never a part.
bool WriteFileDurably(const std::filesystem::path& path, std::string_view content, std::string* error);
// Appends `text` in one write and flushes the file (created when missing, its folder flushed then).
bool AppendDurably(const std::filesystem::path& path, std::string_view text, std::string* error);

// Makes the file hold `text` at `offset` and end there, and flushes it: what a cut append left
// there is written over, and a text already there whole is left as it is.
bool WriteAtDurably(const std::filesystem::path& path, std::uint64_t offset, std::string_view text,
                    std::string* error);

} // namespace vq::host::durable
