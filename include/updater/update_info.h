// Records the host updater reports per component: the component's files with their update status.
// The library reads only `component`, `files` and each file's `filename` and `status`; the other
// members keep the host's layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zel/rtl/serialization.h"
#include "zel/rtl/types.h"
#include "zel/system/datetime/datetime.h"

namespace updater {

struct FileInfo {
    zel::types::wstring_t filename;
    zel::types::wstring_t path;
    std::uint32_t status = 0; // 0: unchanged by this update; any other value: updated
    zel::types::wstring_t apply_reaction;
    zel::datetime::DateTime apply_period;
    std::uint32_t file_type = 0;
    zel::types::wstring_t fix_name;
};
ZEL_SER_RECORD(FileInfo, 0x224BC44F, "FileInfo", ZEL_SER_FIELD(filename), ZEL_SER_FIELD(path),
               ZEL_SER_FIELD(status), ZEL_SER_FIELD(apply_reaction), ZEL_SER_FIELD(apply_period),
               ZEL_SER_FIELD(file_type), ZEL_SER_FIELD(fix_name));

struct UpdateInfo {
    zel::types::vector_t<FileInfo> files;
    zel::types::wstring_t component;
    zel::datetime::DateTime release_date;
};
ZEL_SER_RECORD(UpdateInfo, 0x996CD465, "UpdateInfo", ZEL_SER_FIELD(files), ZEL_SER_FIELD(component),
               ZEL_SER_FIELD(release_date));

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(FileInfo) == 0x98 && offsetof(FileInfo, path) == 0x20 &&
              offsetof(FileInfo, status) == 0x40 && offsetof(FileInfo, apply_reaction) == 0x44 &&
              offsetof(FileInfo, apply_period) == 0x68 && offsetof(FileInfo, file_type) == 0x70 &&
              offsetof(FileInfo, fix_name) == 0x74);
static_assert(sizeof(UpdateInfo) == 0x38 && offsetof(UpdateInfo, component) == 0x10 &&
              offsetof(UpdateInfo, release_date) == 0x30);
#endif

} // namespace updater
