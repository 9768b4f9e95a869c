// The dlopen family over LoadLibraryW, and the names a DLL exports, for tests that load the
// library as a Windows host does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "zel/system/utf.h"

extern "C" {
using ProcAddress = void (*)();
__declspec(dllimport) void* __stdcall LoadLibraryW(const char16_t* path);
__declspec(dllimport) ProcAddress __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) unsigned long __stdcall GetLastError();
}

namespace vq::test {

// Both can be zero because dlopen below ignores its flags.
inline constexpr int RTLD_NOW = 0, RTLD_LOCAL = 0;

inline void* dlopen(const char* path, int) { return LoadLibraryW(zel::system::Utf8ToUtf16(path).c_str()); }
inline void* dlsym(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
// FreeLibrary returns nonzero on success and dlclose zero, so the result is turned round.
inline int dlclose(void* module) { return FreeLibrary(module) ? 0 : -1; }
// Reads the calling thread's last error, so call it right after the failure; the text sits in one
// static buffer that the next call overwrites.
inline const char* dlerror() {
    static char text[32];
    std::snprintf(text, sizeof text, "Windows error %lu", GetLastError());
    return text;
}

// The names of a DLL's export table, read from the file (empty when it is no PE image).
inline std::set<std::string> DynamicExports(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(file)), {});
    std::set<std::string> names;
    auto read32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        if (at + 4 <= image.size()) std::memcpy(&v, image.data() + at, 4);
        return v;
    };
    auto read16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        if (at + 2 <= image.size()) std::memcpy(&v, image.data() + at, 2);
        return v;
    };
    // A DOS header takes 0x40 bytes, and its last field, at 0x3C, holds the offset of the PE
    // signature.
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return names;
    const std::size_t nt = read32(0x3C);
    if (read32(nt) != 0x00004550) return names; // "PE\0\0"
    const std::size_t fileHeader = nt + 4;
    const std::uint16_t sectionCount = read16(fileHeader + 2);
    const std::uint16_t optionalSize = read16(fileHeader + 16);
    const std::size_t optional = fileHeader + 20;
    // The 64-bit optional header has wider fields, so its data directories start 16 bytes later;
    // the first directory is the export table.
    const bool pe32plus = read16(optional) == 0x20B;
    const std::size_t directories = optional + (pe32plus ? 112 : 96);
    const std::uint32_t exportRva = read32(directories);
    // The section table follows the optional header, whose size is taken from the file because it
    // can vary.
    const std::size_t sections = optional + optionalSize;
    // A virtual address as a file offset, through the section that holds it.
    auto offsetOf = [&](std::uint32_t rva) -> std::size_t {
        // With a section at address 0x1000, size 0x500 and file offset 0x400, address 0x1234
        // becomes 0x400 + 0x234 = 0x634.
        for (std::uint16_t i = 0; i < sectionCount; ++i) {
            const std::size_t s = sections + i * 40u;
            const std::uint32_t va = read32(s + 12), size = read32(s + 8), raw = read32(s + 20);
            if (rva >= va && rva < va + size) return raw + (rva - va);
        }
        // No section holds the address: the file size is the mark that ends the name loop below.
        return image.size();
    };
    if (exportRva == 0) return names;
    const std::size_t table = offsetOf(exportRva);
    const std::uint32_t nameCount = read32(table + 24);
    // Each entry is the 4-byte address of a name; functions exported by ordinal alone have none
    // and do not appear.
    const std::size_t namePointers = offsetOf(read32(table + 32));
    for (std::uint32_t i = 0; i < nameCount; ++i) {
        const std::size_t at = offsetOf(read32(namePointers + 4u * i));
        if (at >= image.size()) break;
        names.insert(std::string(image.data() + at, strnlen(image.data() + at, image.size() - at)));
    }
    return names;
}

} // namespace vq::test
