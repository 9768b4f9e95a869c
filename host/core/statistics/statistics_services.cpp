/*
 * Builds the statistics services and carries one record from the question whether to send it to a
 * line in a file. The send checker hands out a sender by record name, and that sender serializes
 * the record to JSON in memory, then appends the line to its file or parks it in an outbox. Parked
 * lines reach the file when Deliver is called, which needs the outbox to have been set first. The
 * answers a caller can configure are atomics read once per call, while names, senders, the outbox
 * and file writes are guarded by each object's own mutex. Exceptions inside the guarded steps
 * become result codes.
 */
#include "host/core/statistics/statistics_services.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "host/core/durable_file.h"
#include "host/core/storage/json_storage.h"
#include "zel/rtl/memory_io.h"

namespace vq::host {

namespace {

using bl::product_update::ProductUpdateEvent;

// Send and Deliver use this for a failed file write. Codes not listed, such as the EIO they
// substitute when errno is 0, end as ePlatformUnspecified.
zel::result_t ResultFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return zel::ePathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return zel::eAccessDenied;
        case ENOSPC:
            return zel::eOutOfSpace;
        default:
            return zel::ePlatformUnspecified;
    }
}

#ifndef _WIN32
// "6.1.0-13-amd64" -> 6, 1, 0.
void ParseRelease(const char* release, ProductUpdateEvent& info) {
    // The fields are filled in order until the text stops looking like a version. For
    // "6.1.0-13-amd64" the third number ends at '-', which stops the loop; for "6.1" the build
    // number keeps the value it had.
    std::uint32_t* parts[] = {&info.osMajorVer, &info.osMinorVer, &info.osBuildNumber};
    const char* p = release;
    for (std::uint32_t* part : parts) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        // No digits were consumed, so the field keeps its earlier value instead of becoming 0.
        if (end == p) return;
        *part = static_cast<std::uint32_t>(value);
        if (*end != '.') return;
        p = end + 1;
    }
}
#endif

} // namespace

// Every source here is optional: a missing file, a failed system call or an unset variable leaves
// the matching field at its default, and the function still returns a usable record.
ProductUpdateEvent DefaultStatisticsInfo() {
    ProductUpdateEvent info;
    std::ifstream machineId("/etc/machine-id");
    std::string id;
    // Extraction stops at white space, so the line break at the end of the file does not get into
    // the identifier.
    if (machineId >> id) info.machineId.assign(id);
#ifdef _WIN32
    // GetVersionEx answers what the manifest claims; the kernel's own call tells the truth.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll is already loaded in every Windows process, and GetModuleHandleW adds no reference, so
    // there is nothing to free afterwards.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW version{};
        // The call reads this size to learn which form of the structure it was given, so it must
        // be set first.
        version.dwOSVersionInfoSize = sizeof(version);
        if (rtlGetVersion && rtlGetVersion(&version) == 0) {
            info.osMajorVer = version.dwMajorVersion;
            info.osMinorVer = version.dwMinorVersion;
            info.osBuildNumber = version.dwBuildNumber;
        }
    }
#else
    struct utsname name {};
    if (::uname(&name) == 0) ParseRelease(name.release, info);
#endif
    // The width of this process's pointers: 8 bytes give 64, 4 bytes give 32.
    info.osBits = static_cast<std::uint32_t>(sizeof(void*) * 8);
    if (const char* lang = std::getenv("LANG")) {
        std::string text(lang);
        // Cuts the character set off: "de_DE.UTF-8" becomes "de_DE", and "C.UTF-8" becomes "C",
        // which the next line then rejects as no real language. Text without a dot is kept whole.
        text = text.substr(0, text.find('.'));
        if (!text.empty() && text != "C" && text != "POSIX") info.localization.assign(text);
    }
    return info;
}

StatisticsInfoProvider::StatisticsInfoProvider(ProductUpdateEvent info) : m_info(std::move(info)) {}

// The call is counted before the answer is read, so refused and failed questions count as well.
zel::result_t StatisticsInfoProvider::IsAllowed() {
    ++m_isAllowedCalls;
    return m_allowed;
}

zel::result_t StatisticsInfoProvider::FillInfo(ProductUpdateEvent& updateEvent) {
    ++m_fillInfoCalls;
    // Read once, so that the value tested and the value returned are the same even if
    // SetFillResult runs in between.
    const zel::result_t result = m_fillResult;
    if (ZEL_FAILED(result)) return result;
    try {
        std::lock_guard lock(m_lock);
        // The copy is made first because it is the step that allocates. If it throws, the caller's
        // record has not been touched yet.
        ProductUpdateEvent copy(m_info);
        updateEvent = std::move(copy);
    } catch (...) {
        return zel::eOutOfMemory;
    }
    return result;
}

void StatisticsInfoProvider::SetInfo(const ProductUpdateEvent& info) {
    std::lock_guard lock(m_lock);
    m_info = info;
}

// The name is the range from `begin` up to but not including `end`, with no terminator needed. An
// empty range is accepted as long as `begin` is not null. On success the caller owns one reference
// to the sender, or gets null when the record is not to be sent.
zel::result_t StatisticsSendChecker::NeedToSend(const char16_t* begin, const char16_t* end,
                                                bl::statistics::IStatisticsRecordSender** sender) {
    if (!sender || !begin || end < begin) return zel::eInvalidArgument;
    *sender = nullptr;
    try {
        const std::u16string name(begin, end);
        std::lock_guard lock(m_lock);
        // Noted before the configured result is looked at, so Asked also lists names whose
        // question failed.
        m_asked.push_back(name);
        const zel::result_t result = m_result;
        if (ZEL_FAILED(result)) return result;
        const auto found = m_senders.find(name);
        // An entry holding null still counts as found and so overrides the default sender; the
        // default applies just to names with no entry. The temporary ComPtr below takes a
        // reference and Detach passes it to the caller.
        const auto& chosen = found != m_senders.end() ? found->second : m_defaultSender;
        *sender = zel::ComPtr<bl::statistics::IStatisticsRecordSender>(chosen).Detach();
        return result;
    } catch (...) {
        return zel::eOutOfMemory;
    }
}

void StatisticsSendChecker::SetSender(const std::u16string& structName,
                                      bl::statistics::IStatisticsRecordSender* sender) {
    std::lock_guard lock(m_lock);
    m_senders[structName] = zel::ComPtr<bl::statistics::IStatisticsRecordSender>(sender);
}

void StatisticsSendChecker::SetDefaultSender(bl::statistics::IStatisticsRecordSender* sender) {
    std::lock_guard lock(m_lock);
    m_defaultSender = zel::ComPtr<bl::statistics::IStatisticsRecordSender>(sender);
}

std::vector<std::u16string> StatisticsSendChecker::Asked() const {
    std::lock_guard lock(m_lock);
    return m_asked;
}

namespace {

// Outbox records are named "r" + a sequence number of 10 digits, so that the first one found is
// the oldest whatever order the storage lists them in.
zel::result_t PutInOutbox(zel::IPersistentStorage* outbox, const std::string& line) {
    std::uint64_t next = 0;
    // `counter` refers to `next` itself, so GetValue writes into it and the SetValue at the end
    // stores the raised number without a new holder.
    zel::storage::TypedValue counter = zel::storage::ByRef(zel::storage::kTypeUInt64, &next);
    if (outbox->GetValue("next", &counter, 0) == zel::eNotFound) next = 0;
    char name[16];
    // Zero padding makes text order equal number order: 41 becomes "r0000000041", which sorts
    // before "r0000000100".
    std::snprintf(name, sizeof name, "r%010llu", static_cast<unsigned long long>(next));
    zel::types::string_t text(line);
    const zel::storage::TypedValue value = zel::storage::ByRef(zel::storage::kTypeString, &text);
    // The line goes in before the counter moves on, so a failure here leaves the number free for
    // the next attempt. Neither value is flushed here; that is left to the store's next Flush.
    zel::result_t result = outbox->SetValue(name, &value, 0);
    if (ZEL_FAILED(result)) return result;
    ++next;
    return outbox->SetValue("next", &counter, 0);
}

// sFalse when the outbox is empty.
zel::result_t FirstInOutbox(zel::IPersistentStorage* outbox, std::string* name, std::string* line) {
    std::uint32_t count = 0;
    zel::result_t result = outbox->GetValueCount(&count);
    if (ZEL_FAILED(result)) return result;
    std::string first;
    for (std::uint32_t i = 0; i < count; ++i) {
        char buffer[64];
        std::uint32_t size = sizeof buffer;
        if (ZEL_FAILED(outbox->GetValueNameAt(i, buffer, &size))) continue;
        const std::string candidate(buffer);
        // The length of 11 and the leading 'r' pick out records among the other values kept here:
        // "next" is too short, and an offset such as "atr0000000041" has 13 characters. The
        // smallest name is the oldest record, found by one pass over all names.
        if (candidate.size() == 11 && candidate[0] == 'r' && (first.empty() || candidate < first))
            first = candidate;
    }
    if (first.empty()) return zel::sFalse;
    zel::types::string_t text;
    zel::storage::TypedValue holder = zel::storage::ByRef(zel::storage::kTypeString, &text);
    result = outbox->GetValue(first.c_str(), &holder, 0);
    if (ZEL_FAILED(result)) return result;
    *name = first;
    *line = std::string(text.view());
    return zel::sOk;
}

} // namespace

JsonLineRecordSender::JsonLineRecordSender(std::string path, zel::ComPtr<zel::ISerializer> serializer)
    : m_path(std::move(path)), m_serializer(std::move(serializer)) {}

// The record is serialized into memory before the lock is taken, so concurrent sends wait for each
// other just while the finished line is stored. A serializer failure returns before the file or
// the outbox is touched.
zel::result_t JsonLineRecordSender::Send(const bl::statistics::RecordRef& record) {
    const zel::result_t configured = m_result;
    if (ZEL_FAILED(configured)) return configured;
    if (!record.record || !record.descriptor || !m_serializer) return zel::eInvalidArgument;

    zel::types::string_t text;
    zel::ComPtr<zel::IIO> io;
    zel::result_t result =
        zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref());
    if (ZEL_FAILED(result)) return result;
    zel::ComPtr<zel::IStorageNode> document;
    result = OpenJsonStorage(io.Get(), false, nullptr, document.Ref());
    if (ZEL_FAILED(result)) return result;
    result = m_serializer->Serialize(document.Get(), record.record, record.descriptor);
    if (ZEL_FAILED(result)) return result;
    // The JSON text is read from `text` below, so the document has to be flushed into it first.
    result = document->Flush();
    if (ZEL_FAILED(result)) return result;

    try {
        std::string line(text.view());
        line += '\n';
        std::lock_guard lock(m_lock);
        if (m_outbox) {
            // The record counts as sent once it is in the outbox, although the file gets it in a
            // later Deliver.
            result = PutInOutbox(m_outbox.Get(), line);
            if (ZEL_FAILED(result)) return result;
        } else {
            std::string error;
            if (!durable::AppendDurably(m_path, line, &error)) return ResultFromErrno(errno ? errno : EIO);
        }
    } catch (...) {
        return zel::eOutOfMemory;
    }
    // Reached by both branches, and not by any failure, so SentCount leaves out records that were
    // refused.
    ++m_sent;
    return configured;
}

void JsonLineRecordSender::UseOutbox(zel::ComPtr<zel::IPersistentStorage> outbox) {
    std::lock_guard lock(m_lock);
    m_outbox = std::move(outbox);
}

// The lock is held for the whole run. A Send on another thread waits, so it cannot change the file
// between measuring its size and writing the line at that offset.
zel::result_t JsonLineRecordSender::Deliver() {
    std::lock_guard lock(m_lock);
    if (!m_outbox) return zel::sOk;
    try {
        while (true) {
            std::string name, line;
            zel::result_t result = FirstInOutbox(m_outbox.Get(), &name, &line);
            // sFalse is not a failure code, so it needs a test of its own; without it the loop
            // would go on with an empty name.
            if (result == zel::sFalse) return zel::sOk;
            if (ZEL_FAILED(result)) return result;
            // Where the line goes is stored before it is written: a rerun after a cut finds it
            // there whole and does not write it again, or finds less and writes it over.
            const std::string at = "at" + name;
            std::uint64_t offset = 0;
            zel::storage::TypedValue holder = zel::storage::ByRef(zel::storage::kTypeUInt64, &offset);
            // No stored offset means this record is being tried for the first time, and the line
            // goes to the present end of the file. With a file of 500 bytes, 500 is stored under
            // "at" plus the record name; a rerun reads 500 back instead of measuring a file that
            // may already hold the line.
            if (ZEL_FAILED(m_outbox->GetValue(at.c_str(), &holder, 0))) {
                std::error_code code;
                const std::uintmax_t size = std::filesystem::file_size(m_path, code);
                // A file that does not exist yet gives an error code, and its first line starts at
                // 0.
                offset = code ? 0 : static_cast<std::uint64_t>(size);
                result = m_outbox->SetValue(at.c_str(), &holder, 0);
                // The offset must be in the store before the file changes, or a rerun after a cut
                // would measure the grown file and add the line twice.
                if (ZEL_SUCCEEDED(result)) result = m_outbox->Flush();
                if (ZEL_FAILED(result)) return result;
            }
            std::string error;
            if (!durable::WriteAtDurably(m_path, offset, line, &error))
                return ResultFromErrno(errno ? errno : EIO);
            // Both removals come before one Flush, so the record and its offset leave the store
            // together. They follow the durable write, since removing the record earlier could
            // lose the line.
            result = m_outbox->RemoveValue(name.c_str());
            if (ZEL_SUCCEEDED(result)) result = m_outbox->RemoveValue(at.c_str());
            if (ZEL_SUCCEEDED(result)) result = m_outbox->Flush();
            if (ZEL_FAILED(result)) return result;
        }
    } catch (...) {
        return zel::eOutOfMemory;
    }
}

// A null registry is replaced by an empty one, so `m_descriptors` is set from here on and
// Descriptors can dereference it.
MetaInfoProvider::MetaInfoProvider(std::shared_ptr<DescriptorRegistry> descriptors)
    : m_descriptors(descriptors ? std::move(descriptors) : std::make_shared<DescriptorRegistry>()) {}

zel::result_t MetaInfoProvider::GetMetaInfo(zel::types::serid_t serid,
                                            const zel::SerObjDescriptor** descriptor) {
    if (!descriptor) return zel::eInvalidArgument;
    *descriptor = m_descriptors->Find(serid);
    return *descriptor ? zel::sOk : zel::eMetaInfoNotFound;
}

StatisticsServices RegisterStatisticsServices(ServiceLocator& locator,
                                              const StatisticsServicesOptions& options) {
    zel::ComPtr<zel::ISerializer> serializer;
    // A lookup that succeeds but yields null is treated like a failed one.
    if (ZEL_FAILED(locator.GetInterface(zel::ISerializer::IID, 0, serializer.RefVoid())) || !serializer)
        serializer = MakeObject<Serializer>();

    StatisticsServices services;
    services.infoProvider = MakeObject<StatisticsInfoProvider>(options.info);
    services.sendChecker = MakeObject<StatisticsSendChecker>();
    services.recordSender = MakeObject<JsonLineRecordSender>(options.recordFile, serializer);
    // Null gives the provider an empty registry of its own; the caller can reach it through
    // Descriptors on the returned object.
    services.metaInfoProvider = MakeObject<MetaInfoProvider>(nullptr);
    // The record sender is not registered with the locator. Callers reach it through the checker,
    // or through the returned structure, which also keeps the concrete types for later
    // configuration.
    services.sendChecker->SetDefaultSender(services.recordSender.Get());

    locator.Replace(bl::statistics::IStatisticsInfoProvider::IID,
                    static_cast<bl::statistics::IStatisticsInfoProvider*>(services.infoProvider.Get()));
    locator.Replace(bl::statistics::IStatisticsSendChecker::IID,
                    static_cast<bl::statistics::IStatisticsSendChecker*>(services.sendChecker.Get()));
    locator.Replace(zel::IMetaInfoProvider::IID,
                    static_cast<zel::IMetaInfoProvider*>(services.metaInfoProvider.Get()));
    return services;
}

} // namespace vq::host
