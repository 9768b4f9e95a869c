// What the tests need from the platform that POSIX and Windows spell differently: a temporary
// folder of their own and environment variables.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "zel/system/utf.h"

namespace vq_test {

// A new empty folder under the temporary directory, named `prefix` + a random suffix; empty on
// failure.
inline std::filesystem::path MakeTempFolder(std::string_view prefix) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
        const auto path = base / (std::string(prefix) + std::to_string(random() % 100000000000ull));
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) return path;
        if (ec) return {}; // create_directory reports an existing folder without an error
    }
    return {};
}

// name and value in UTF-8.
inline bool SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    const auto wide = [](const char* text) {
        const std::u16string u16 = zel::system::Utf8ToUtf16(text);
        return std::wstring(u16.begin(), u16.end());
    };
    return _wputenv_s(wide(name).c_str(), wide(value).c_str()) == 0;
#else
    return ::setenv(name, value, 1) == 0;
#endif
}

inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, ""); // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

} // namespace vq_test
