/*
 * Turns a textual key path into a storage object by stepping down from the hive's root storage one
 * component at a time. Opening and creating share this descent and differ in the call made at each
 * step. Writing a text value goes through the creating descent, so it can bring new keys into
 * being.
 */
#include "host/core/controllers/registry_storage.h"

#include <vector>

#include "zel/rtl/types.h"

namespace vq::host {

namespace {

// The components of the path; false for an empty component.
bool SplitKeyPath(std::string_view path, std::vector<std::string>& components) {
    components.clear();
    // "a/b/" splits into a and b, and "/" alone becomes the empty path. "a//" still fails, because
    // one separator remains and an empty component follows it.
    if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    if (path.empty()) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find_first_of("\\/", start);
        const std::string_view component =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (component.empty()) return false;
        components.emplace_back(component);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

} // namespace

zel::result_t RegistryStorageFactory::Walk(std::string_view keyPath, bool create,
                                           zel::IPersistentStorage** storage) {
    if (!storage) return zel::eInvalidArgument;
    *storage = nullptr;
    std::vector<std::string> components;
    // A malformed path is refused before the store is touched, so it creates no keys.
    if (!SplitKeyPath(keyPath, components)) return zel::eInvalidArgument;
    zel::ComPtr<zel::IPersistentStorage> key;
    zel::result_t result = m_store->GetStorage(m_serviceKey, key.Ref());
    if (ZEL_FAILED(result)) return result;
    // With create set, a failure part way leaves the parents made so far in place, while *storage
    // stays null. For the empty path the loop does not run and the root itself is returned.
    for (const std::string& component : components) {
        zel::ComPtr<zel::IPersistentStorage> child;
        result = create ? key->CreateStorage(component.c_str(), child.Ref())
                        : key->OpenStorage(component.c_str(), child.Ref());
        if (ZEL_FAILED(result)) return result;
        key = std::move(child);
    }
    *storage = key.Detach();
    return zel::sOk;
}

zel::result_t ZEL_CALL RegistryStorageFactory::OpenRegistryStorage(const char* keyPath,
                                                                   zel::IPersistentStorage** storage) {
    // Counted before any check, so failed opens are included.
    ++m_openCalls;
    // Must come before Walk, since a string_view cannot be built from a null pointer.
    if (!keyPath) return zel::eInvalidArgument;
    return Walk(keyPath, false, storage);
}

zel::result_t RegistryStorageFactory::CreateKey(std::string_view keyPath, zel::IPersistentStorage** storage) {
    return Walk(keyPath, true, storage);
}

zel::result_t RegistryStorageFactory::SetString(std::string_view keyPath, const std::string& name,
                                                std::u16string_view value) {
    zel::ComPtr<zel::IPersistentStorage> key;
    const zel::result_t result = CreateKey(keyPath, key.Ref());
    if (ZEL_FAILED(result)) return result;
    // The holder refers to this string by address, so it has to live until SetValue returns.
    zel::types::wstring_t text(value);
    const zel::storage::TypedValue holder = zel::storage::ByRef(zel::storage::kTypeWString, &text);
    return key->SetValue(name.c_str(), &holder, 0);
}

} // namespace vq::host
