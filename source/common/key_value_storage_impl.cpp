/*
 * Stores UTF-16 text in the host's byte storage as UTF-8 and converts it back on reading. SetValue
 * checks the UTF-16 before converting and GetValue checks the bytes before decoding, so ill-formed
 * text is refused in both directions instead of being altered. DeleteValue and Flush pass straight
 * to the storage that FinalConstruct obtained, so FinalConstruct must have succeeded before any of
 * these methods runs.
 */
#include "key_value_storage_impl.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"
#include "zel/system/utf.h"

namespace vq::common {

namespace {

bool IsHighSurrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether every surrogate is one half of a pair: only then does the text have a UTF-8 form.
bool IsWellFormedUtf16(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsLowSurrogate(text[i])) return false;
        if (!IsHighSurrogate(text[i])) continue;
        // A high half needs a low half right behind it: D83D DE00 passes as one pair, while D83D
        // at the end of the text or before 0041 fails. The size test comes first so that text[i +
        // 1] is not read past the end.
        if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return false;
        ++i;
    }
    return true;
}

// Shortest-form UTF-8 of code points up to U+10FFFF without surrogates.
bool IsWellFormedUtf8(std::string_view bytes) noexcept {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // comparisons below.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The range of the first continuation byte narrows where a sequence would be overlong,
        // a surrogate or beyond U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // C0 and C1 could only start overlong forms of values below 0x80, so they fall to the
        // rejecting branch together with stray continuation bytes and leads above F4.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // For example, E0 80 AF is refused because 80 is below A0, and ED A0 80, which would
            // be the surrogate D800, because A0 is above 9F.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Catches a sequence cut off at the end before its bytes are read. Since i is below the
        // size here, the subtraction cannot wrap.
        if (bytes.size() - i < length) return false;
        if (at(i + 1) < low || at(i + 1) > high) return false;
        for (std::size_t k = 2; k < length; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
        i += length;
    }
    return true;
}

} // namespace

KeyValueStorageImpl::KeyValueStorageImpl(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {}

zel::result_t KeyValueStorageImpl::FinalConstruct() noexcept {
    return ZEL_CHECK_SUCCEEDED(GetTracer(), zel::GetInterface(GetServiceLocator(), m_storage.Ref()));
}

zel::result_t ZEL_CALL KeyValueStorageImpl::GetValue(const zel::types::string_t& key,
                                                     zel::types::wstring_t* value) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::GetValue",
                      " key = ", key);
    if (!value) return zel::eInvalidArgument;
    // Shared by the ill-formed case and the catch block, so both leave the same trace and the same
    // result code.
    const auto failed = [&] {
        zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::GetValue",
                          " failed to get value");
        return zel::eUnspecified;
    };
    try {
        zel::types::vector_t<std::uint8_t> bytes(GetAllocator());
        const zel::result_t result = m_storage->GetValue(key.data(), key.data() + key.size(), &bytes);
        // An absent key is no error: the caller keeps what it had.
        if (result == zel::eNotFound) return zel::sOk;
        if (ZEL_FAILED(result)) return result;
        const std::string_view utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Bytes that do not decode are no text of ours: the caller keeps its value rather than
        // receiving replacement characters.
        if (!IsWellFormedUtf8(utf8)) return failed();
        value->assign(zel::system::Utf8ToUtf16(utf8));
        return result;
    } catch (...) {
        return failed();
    }
}

zel::result_t ZEL_CALL KeyValueStorageImpl::SetValue(const zel::types::string_t& key,
                                                     const zel::types::wstring_t& value) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::SetValue",
                      " key = ", key, " value = ", value);
    const auto failed = [&] {
        zel::trace::Write(GetTracer(), zel::trace::kError, "vq::common::KeyValueStorageImpl::SetValue",
                          " failed to set value");
        return zel::eUnspecified;
    };
    // An unpaired surrogate would be stored as a replacement character: nothing is stored.
    if (!IsWellFormedUtf16(value.view())) return failed();
    try {
        const std::string bytes = zel::system::Utf16ToUtf8(value.view());
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        // The bytes go in without a terminator, which matches GetValue taking the whole stored
        // range as text.
        return m_storage->SetValue(key.data(), key.data() + key.size(), first, first + bytes.size());
    } catch (...) {
        return failed();
    }
}

zel::result_t ZEL_CALL KeyValueStorageImpl::DeleteValue(const zel::types::string_t& key) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo, "vq::common::KeyValueStorageImpl::DeleteValue",
                      " key = ", key);
    return m_storage->DeleteValue(key.data(), key.data() + key.size());
}

zel::result_t ZEL_CALL KeyValueStorageImpl::Flush() {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "vq::common::KeyValueStorageImpl::Flush";
    return m_storage->Flush();
}

} // namespace vq::common
