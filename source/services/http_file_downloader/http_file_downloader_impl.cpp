/*
 * Starts downloads of a URL into a file or a caller's stream, and reduces paths to a lexical
 * normal form. DownloadFile normalizes the path to test for a directory or an existing file, then
 * builds a request, starts it and hands out its views; DownloadBuffer does the same without the
 * path checks. Requests of both kinds share the client provider made in the constructor, which the
 * destructor closes. The path code works on the text alone: it finds the root, folds the
 * components one by one, then joins them.
 */
#include "http_file_downloader_impl.h"

#include <string>
#include <vector>

#include "http_buffer_download_request.h"
#include "http_file_download_request.h"
#include "vq/helpers/traced_url.h"
#include "zel/rtl/check.h"
#include "zel/rtl/filesystem.h"
#include "zel/system/utf.h"

namespace vq::services {

namespace {

constexpr bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }
constexpr bool IsAsciiLetter(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

std::size_t FindSeparator(std::u16string_view path, std::size_t from) noexcept {
    while (from < path.size() && !IsSeparator(path[from])) ++from;
    return from;
}

std::size_t SkipSeparators(std::u16string_view path, std::size_t from) noexcept {
    while (from < path.size() && IsSeparator(path[from])) ++from;
    return from;
}

// "server\share" of a UNC root, from `pos` on.
std::size_t AppendServerAndShare(std::u16string_view path, std::size_t pos, std::u16string& root) {
    // For \\srv\share\dir with pos 2, the server ends at 5, the share runs from 6 up to 11, and 11
    // is returned. The result is a separator or the end of the path, from which the caller sees
    // whether a root separator follows.
    std::size_t end = FindSeparator(path, pos);
    root.append(path.substr(pos, end - pos));
    if (end == path.size()) return end;
    pos = SkipSeparators(path, end);
    if (pos == path.size()) return end; // the separator after the server is the root separator
    end = FindSeparator(path, pos);
    root += u'\\';
    root.append(path.substr(pos, end - pos));
    return end;
}

bool IsUncWord(std::u16string_view text) noexcept {
    return text.size() == 3 && (text[0] == u'U' || text[0] == u'u') && (text[1] == u'N' || text[1] == u'n') &&
           (text[2] == u'C' || text[2] == u'c');
}

// "X:..." reads as a drive at the front of a path.
bool IsDriveName(std::u16string_view name) noexcept {
    return name.size() >= 2 && IsAsciiLetter(name[0]) && name[1] == u':';
}

} // namespace

zel::types::wstring_t NormalizePathLexically(std::u16string_view path) {
    std::u16string root;
    bool rooted = false;
    bool device = false; // "\\?\" or "\\.\" without a UNC share after it
    std::size_t pos = 0;
    // C:\a and C:a differ: the first has a separator at index 2 and becomes rooted below, the
    // second does not and is joined again as C:a.
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == u':') {
        root.assign(path.substr(0, 2));
        pos = 2;
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        if (path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') && IsSeparator(path[3])) {
            // Device prefix; its own separator is the root separator.
            root = u"\\\\";
            root += path[2];
            rooted = true;
            device = true;
            pos = 4;
            const std::size_t wordEnd = FindSeparator(path, pos);
            // For \\?\UNC\srv\share\x the root grows to \\?\UNC\srv\share, and rooted is cleared
            // because the separator after the share now decides it. A bare \\?\UNC has nothing
            // after the word, so UNC stays an ordinary name.
            if (IsUncWord(path.substr(pos, wordEnd - pos)) && wordEnd < path.size()) {
                root += u'\\';
                root.append(path.substr(pos, 3));
                root += u'\\';
                pos = AppendServerAndShare(path, SkipSeparators(path, wordEnd), root);
                rooted = false;
                device = false;
            }
        } else {
            root = u"\\\\";
            pos = AppendServerAndShare(path, 2, root);
        }
    }
    if (pos < path.size() && IsSeparator(path[pos])) {
        rooted = true;
        pos = SkipSeparators(path, pos);
    }
    // Decides whether a leading "." or ".." survives the loop. \a has an empty root but is rooted,
    // so it is not relative.
    const bool relative = root.empty() && !rooted;

    // Views into path or into literals; they stay valid until the join copies them.
    std::vector<std::u16string_view> kept;
    bool first = true;
    while (pos < path.size()) {
        const std::size_t end = FindSeparator(path, pos);
        const std::u16string_view component = path.substr(pos, end - pos);
        pos = SkipSeparators(path, end);
        const bool isFirst = std::exchange(first, false);
        // .\a keeps its dot, while a\.\b becomes a\b.
        if (component == u".") {
            if (relative && isFirst) kept.push_back(component);
        } else if (component == u"..") {
            // In a\b\..\..\..\c the first two ".." take away b and a, the third finds the list
            // empty and is kept, giving ..\c. In C:\..\x the list is empty too, but the path is
            // not relative, so the ".." vanishes and C:\x is left.
            if (!kept.empty() && kept.back() != u".." && kept.back() != u".")
                kept.pop_back();
            else if (!kept.empty() && kept.back() == u".")
                kept.back() = component; // "./.." is ".."
            else if (relative)
                kept.push_back(component);
            // else: nothing above the root to go to
        } else {
            kept.push_back(component);
        }
    }

    // A name that ".." or a dropped "." brought to the front must not read as a root the next
    // time: "a\..\C:x" is ".\C:x", not the drive-relative "C:x"; "\\?\a\..\UNC\s\t" keeps
    // "UNC" a name. The "." in front of it stays on every later pass.
    if (!kept.empty() && kept.front() != u"." &&
        ((relative && IsDriveName(kept.front())) || (device && kept.size() > 1 && IsUncWord(kept.front()))))
        kept.insert(kept.begin(), u".");

    std::u16string joined = root;
    if (rooted) joined += u'\\';
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != 0) joined += u'\\';
        joined.append(kept[i]);
    }
    // a\.. leaves neither root nor component, and an empty string would not name the current
    // directory.
    if (joined.empty()) joined = u".";
    return zel::types::wstring_t(std::u16string_view(joined));
}

HttpFileDownloader::HttpFileDownloader(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator),
      ServiceProvider(locator),
      m_provider(zel::CreateLocatorObject<HttpClientProvider, HttpClientProvider>(locator)) {}

// Downloads already started go on; those whose client can no longer come end here.
HttpFileDownloader::~HttpFileDownloader() { m_provider->Close(); }

namespace {

// Both views of one download into the optional out parameters.
template <class Request>
void GiveViews(const zel::ComPtr<Request>& request, zel::IAsyncOperationController** controller,
               network_services::IHttpRedirectInformation** redirectInformation) {
    // Each view takes its own reference, and Detach passes it to the caller, who must release it.
    if (controller) *controller = zel::ComPtr<zel::IAsyncOperationController>(request.Get()).Detach();
    if (redirectInformation)
        *redirectInformation =
            zel::ComPtr<network_services::IHttpRedirectInformation>(request.Get()).Detach();
}

} // namespace

zel::result_t ZEL_CALL HttpFileDownloader::DownloadFile(
    const zel::types::wstring_t& url, const zel::types::wstring_t& path,
    IHttpFileDownloaderCallback* callback, zel::IAsyncOperationController** controller,
    network_services::IHttpRedirectInformation** redirectInformation) {
    // Cleared before anything can fail, so a failed call leaves null and not a stale pointer.
    if (controller) *controller = nullptr;
    if (redirectInformation) *redirectInformation = nullptr;
    return zel::Boundary(GetTracer(), "vq::services::HttpFileDownloader::DownloadFile: ", [&] {
        zel::types::wstring_t normalized = NormalizePathLexically(path.view());
        // The checks and the trace use forward slashes: C:\dl\.\a.bin is tested as C:/dl/a.bin.
        for (char16_t& c : normalized)
            if (c == u'\\') c = u'/';
        const char16_t* const normalizedPath = normalized.c_str();

        ZEL_THROW_IF_FALSE_MSG(!zel::filesystem::IsDirectory(normalizedPath),
                               std::u16string(normalized.view()) + u" is a directory");
        // This answer comes before any request exists, so the callback is not called and the
        // existing file is not touched.
        if (zel::filesystem::IsExists(normalizedPath) == zel::sOk) {
            const std::string explanation = zel::system::Utf16ToUtf8(normalized.view()) + " already exists";
            zel::trace::TraceBoolCheckFailure(GetTracer(), __FILE__, __LINE__,
                                              "zel::filesystem::IsExists(normalizedPath) != zel::sOk",
                                              explanation.c_str());
            return zel::eAlreadyExists;
        }

        ZEL_TRACE(GetTracer(), zel::trace::kInfo)
            << "Starting download of URL " << helpers::UrlWithoutUserInfo(url.view()) << " to file "
            << normalized;
        // The request gets the path as it was passed, not the normalized text, and reports that
        // same form to the callback.
        const auto request = zel::CreateLocatorObject<HttpFileDownloadRequest, HttpFileDownloadRequest>(
            GetServiceLocator(), url, path, callback, m_provider.Get());
        request->Start();
        // Start can already report a failure to the callback, so the callback may run before the
        // caller has its controller. The local reference keeps the request alive until the views
        // are taken.
        GiveViews(request, controller, redirectInformation);
        return zel::sOk;
    });
}

zel::result_t ZEL_CALL HttpFileDownloader::DownloadBuffer(
    const zel::types::wstring_t& url, zel::IIO* stream, IHttpBufferDownloaderCallback* callback,
    zel::IAsyncOperationController** controller,
    network_services::IHttpRedirectInformation** redirectInformation) {
    if (controller) *controller = nullptr;
    if (redirectInformation) *redirectInformation = nullptr;
    return zel::Boundary(GetTracer(), "vq::services::HttpFileDownloader::DownloadBuffer: ", [&] {
        ZEL_TRACE(GetTracer(), zel::trace::kInfo)
            << "Starting download of URL " << helpers::UrlWithoutUserInfo(url.view()) << " to buffer "
            << static_cast<const void*>(stream);
        // The caller's stream and callback go in as they are, without the closable wrapper and the
        // adapter that a file download puts between.
        const auto request = zel::CreateLocatorObject<HttpBufferDownloadRequest, HttpBufferDownloadRequest>(
            GetServiceLocator(), url, stream, callback, m_provider.Get());
        request->Start();
        GiveViews(request, controller, redirectInformation);
        return zel::sOk;
    });
}

} // namespace vq::services
