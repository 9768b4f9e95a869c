/*
 * Runs GET, PUT and HEAD requests through the host's HTTP client, either asynchronously with
 * progress reports or as blocking calls built on the asynchronous ones. Every operation ends up in
 * MakeRequest, which copies the parameters into a context, makes a progress handler when there is
 * a callback, and starts the host's call. The host reports the end to that context, and from there
 * it goes to the handler, which stops the periodic reports, calls the callback, and is then
 * dropped from the client. The client's mutex guards which handler is current, while the handler's
 * own lock guards its controller, cancel flag and samples. Calls to the request controller and to
 * the caller's callback are made with neither lock held.
 */
#include "http_client.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zel/rtl/check.h"
#include "zel/rtl/file_io.h"
#include "zel/rtl/filesystem.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/runnable.h"
#include "zel/rtl/trace.h"
#include "zel/system/error.h"
#include "zel/system/file.h"
#include "zel/system/utf.h"

namespace vq::service::http {

namespace {

namespace nshc = network_services::http_client;
using network_services::CharRange;
using network_services::HeaderRange;
using network_services::http_client::request_type;
using Lock = std::lock_guard<std::mutex>;

// Passes as a raw pointer to calls that take their own reference.
template <class T>
class Ptr : public zel::ComPtr<T> {
public:
    using zel::ComPtr<T>::ComPtr;
    Ptr(zel::ComPtr<T>&& other) noexcept : zel::ComPtr<T>(std::move(other)) {}
    // Lets a Ptr stand where a raw interface pointer is expected, which is also how the path
    // overloads below select the stream overloads. The pointer is borrowed, so it must not be used
    // after this Ptr is gone.
    operator T*() const noexcept { return this->Get(); }
};

// The range points into the text itself, so the string must outlive it and stay unchanged while
// the range is in use.
CharRange RangeOf(const zel::types::string_t& text) noexcept {
    return {text.data(), text.data() + text.size()};
}

zel::types::string_t StringOf(CharRange range) {
    // A null, empty or reversed range gives an empty string, so the unsigned length below is never
    // taken from a negative difference.
    if (range.begin == nullptr || range.end <= range.begin) return {};
    return zel::types::string_t(range.begin, static_cast<std::uint32_t>(range.end - range.begin));
}

// Keeps the headers in the order received, with repeated names as separate entries. A null or
// reversed range gives an empty list.
zel::types::vector_t<HeaderPair> HeadersOf(const HeaderRange* begin, const HeaderRange* end) {
    zel::types::vector_t<HeaderPair> headers;
    if (begin == nullptr || end <= begin) return headers;
    headers.reserve(static_cast<std::size_t>(end - begin));
    for (const HeaderRange* header = begin; header != end; ++header)
        headers.push_back({StringOf({header->nameBegin, header->nameEnd}),
                           StringOf({header->valueBegin, header->valueEnd})});
    return headers;
}

// Turns the host's pointer ranges into strings of our own types. Building these can throw, which
// is why ProgressCalculator::OnRequestFinished calls it inside a try block.
ResponseInfo ResponseInfoOf(const nshc::ResponseNative& native) {
    ResponseInfo info;
    info.headers = HeadersOf(native.headersBegin, native.headersEnd);
    info.effectiveUrl = StringOf(native.effectiveUrl);
    info.statusCode = native.statusCode;
    info.contentType = StringOf(native.contentType);
    info.statusText = StringOf(native.statusText);
    return info;
}

// What the host is told about one request. It owns the copy of the caller's request that the
// native parameters point into, for as long as the host holds this callback, and routes the
// request's end to that request's own progress handler.
class RequestContext : public nshc::IRequestCallback {
public:
    using Interfaces = zel::object::Ifaces<nshc::IRequestCallback>;

    RequestContext(Client* client, const RequestParams& request, ProgressCalculator* handler)
        : m_client(client), m_request(request), m_handler(handler) {}

    const RequestParams& Request() const noexcept { return m_request; }

    // Returns success whatever the request's own result was, since that result travels to the
    // callback. A request started without a callback has a null handler, and RequestFinished then
    // does nothing.
    zel::result_t ZEL_CALL OnRequestFinished(zel::result_t result,
                                             const nshc::ResponseNative* response) override {
        m_client->RequestFinished(m_handler.Get(), result, response);
        return zel::sOk;
    }

private:
    zel::ComPtr<Client> m_client;
    const RequestParams m_request;
    // Fixed at construction, so a finish that arrives late, after a Cancel and the start of a new
    // request, still reaches the handler of the request it belongs to.
    const zel::ComPtr<ProgressCalculator> m_handler;
};

// Only text, passed to the check together with the file and line. Changing it does not change the
// call.
constexpr const char* kMakeRequestAsyncExpression =
    "m_client->MakeRequestAsync( url, requestParamsNative, requestType, dataToSet, resultData, this, "
    "requestController.Ref())";

bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }

// Touches ASCII letters only, so the outcome does not depend on the locale: u'a' (0x61) becomes
// 0x41, and other characters come back as they are.
char16_t UpperAscii(char16_t c) noexcept {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

// The second argument must already be in upper case, because only the first one is converted. A
// lower-case letter in it would never match.
bool EqualsUpper(std::u16string_view text, std::u16string_view upper) noexcept {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (UpperAscii(text[i]) != upper[i]) return false;
    return true;
}

// Windows opens a device for these, whatever the extension ("nul.txt") and with spaces before
// it ("CON .log").
bool IsDeviceName(std::u16string_view name) noexcept {
    // Cuts at the first dot, not the last, so "nul.tar.gz" is tested as "nul". Without a dot, find
    // gives npos and min turns that into the whole length.
    std::u16string_view base = name.substr(0, std::min(name.find(u'.'), name.size()));
    while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
    for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (EqualsUpper(base, device)) return true;
    // Exactly three letters and one digit: "com1" goes on to the digit test, while "COM10" has
    // five characters and is an ordinary name.
    if (base.size() != 4 ||
        !(EqualsUpper(base.substr(0, 3), u"COM") || EqualsUpper(base.substr(0, 3), u"LPT")))
        return false;
    // Windows also accepts the superscript digits one, two and three as port numbers, so they are
    // tested next to 0 to 9.
    const char16_t digit = base[3];
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00b9' || digit == u'\u00b2' || digit == u'\u00b3';
}

// A name that stays inside its folder and names the same plain file on Windows as here: not
// empty, no separator, not a device, none of : (an alternate stream) ? * < > | " or a control
// character, and no trailing dot or space (which Windows drops, so "." and ".." go too).
bool IsPlainFileName(std::u16string_view name) noexcept {
    if (name.empty() || name.back() == u'.' || name.back() == u' ' || IsDeviceName(name)) return false;
    for (const char16_t c : name)
        if (c < 0x20 || c == 0x7f || std::u16string_view(u"/\\:?*<>|\"").find(c) != std::u16string_view::npos)
            return false;
    return true;
}

// Must run straight after the failed call, because a later system call can overwrite the thread's
// last error. If the stored error maps to a success code, eUnexpected is returned, so the caller
// never sees a failure reported as success.
zel::result_t LastErrorResult() noexcept {
    const zel::result_t result = zel::ResultFromWin32Error(zel::system::GetLastError());
    return ZEL_FAILED(result) ? result : zel::eUnexpected;
}

} // namespace

// The HTTP client factory and the tracer are required, and failing to find either ends the call
// with that error. The object pointer is written only on success.
zel::result_t CreateClientFactory(zel::IServiceLocator* locator, const void* /*settings*/,
                                  zel::IObject** object) {
    if (object == nullptr) return zel::eInvalidArgument;
    zel::ComPtr<nshc::IHttpClientFactory> factory;
    zel::result_t result = zel::GetInterface(locator, factory.Ref());
    if (ZEL_FAILED(result)) return result;
    zel::ComPtr<zel::ITracer> tracer;
    result = zel::GetInterface(locator, tracer.Ref());
    if (ZEL_FAILED(result)) return result;
    zel::ComPtr<zel::IThreadPool> threadPool;
    // The result is ignored on purpose of the design below: without a thread pool requests still
    // run, and the progress handler just registers no periodic task.
    zel::GetInterface(locator, threadPool.Ref());
    auto* created =
        zel::detail::ObjectImpl<ClientFactory>::TryCreate(tracer.Get(), factory.Get(), threadPool.Get());
    if (created == nullptr) return zel::eOutOfMemory;
    *object = static_cast<IClientFactory*>(created);
    return zel::sOk;
}

ClientFactory::ClientFactory(zel::ITracer* tracer, nshc::IHttpClientFactory* factory,
                             zel::IThreadPool* threadPool)
    : zel::TracerProvider(tracer), m_factory(factory), m_threadPool(threadPool) {}

// The output is cleared before any work, so after a failure the caller finds null there and not an
// old pointer.
zel::result_t ZEL_CALL ClientFactory::CreateClient(const nshc::ClientConfig* config, IClient** client) {
    if (client == nullptr) return zel::eInvalidArgument;
    *client = nullptr;
    zel::ComPtr<nshc::IHttpClient> httpClient;
    zel::result_t result = m_factory->CreateHttpClient(config, httpClient.Ref());
    // A success code that comes without an object is turned into an error here, so no Client is
    // built around a null HTTP client.
    if (ZEL_SUCCEEDED(result) && !httpClient) result = zel::eUnexpected;
    if (ZEL_FAILED(result)) {
        zel::trace::Record record(GetTracer(), zel::trace::kError);
        if (record.IsOpen()) {
            zel::trace::AppendCheckFailureHead(record, __FILE__, __LINE__,
                                               "m_factory->CreateHttpClient(config, httpClient.Ref())",
                                               zel::check::kSucceededText);
            record << "result = " << zel::trace::ResultCode{result} << " Failed to get http client";
        }
        return result;
    }
    try {
        auto* created =
            zel::detail::ObjectImpl<Client>::TryCreate(GetTracer(), m_threadPool.Get(), httpClient.Get());
        if (created == nullptr) return zel::eOutOfMemory;
        *client = static_cast<IClient*>(created);
        return zel::sOk;
    } catch (...) {
        return zel::ResultFromCurrentException(GetTracer(),
                                               "vq::service::http::ClientFactory::CreateClient: ");
    }
}

// Keeps both streams in members, so they stay referenced for as long as the handler exists, even
// after the path overloads have let go of their own pointers. Without a callback or a thread pool
// no periodic task is made.
ProgressCalculator::ProgressCalculator(ICallback* callback, zel::IThreadPool* threadPool, zel::IIO* dataToSet,
                                       zel::IIO* resultData)
    : m_callback(callback), m_threadPool(threadPool), m_dataToSet(dataToSet), m_resultData(resultData) {
    if (!m_callback || !m_threadPool) return;
    // The task refers to this object without owning it; the destructor removes it first.
    m_task = zel::MakeRunnable([this] { Step(); });
    // Failing to register the task is not an error for the request: it only loses its periodic
    // reports. Resetting m_task keeps StopReports from removing a task that was never added.
    if (ZEL_FAILED(m_threadPool->AddPeriodicTask(m_task.Get(), 1000))) m_task.Reset();
}

ProgressCalculator::~ProgressCalculator() {
    // Dropping the last reference to the handler cancels its request. This also runs after a
    // normal finish, because m_controller is not reset when the request ends.
    if (m_controller) m_controller->Cancel();
    StopReports();
}

// Can run more than once for one handler: on cancel, on finish and in the destructor. The task is
// kept in m_task between those calls, so RemoveTask may get the same task again.
void ProgressCalculator::StopReports() noexcept {
    if (m_threadPool && m_task) m_threadPool->RemoveTask(m_task.Get());
}

// Called once the host has returned a controller. A cancel may have come before that, when there
// was nothing to cancel yet; m_cancelRequested remembers it and it is carried out here.
void ProgressCalculator::SetController(nshc::IRequestController* controller) noexcept {
    bool cancel = false;
    {
        Lock lock(m_lock);
        m_controller = zel::ComPtr<nshc::IRequestController>(controller);
        cancel = m_cancelRequested;
    }
    // Done after the lock is released, since std::mutex is not recursive and a finish reported
    // from inside Cancel would need m_lock again in Step.
    if (cancel && controller) controller->Cancel();
}

// Returns the controller's own result, or success when there is no controller yet.
zel::result_t ProgressCalculator::CancelAndWait() noexcept {
    zel::ComPtr<nshc::IRequestController> controller;
    {
        Lock lock(m_lock);
        // The flag is set and the controller read under one lock. So either the controller is
        // already stored and is cancelled below, or SetController comes later, sees the flag and
        // cancels it there.
        m_cancelRequested = true;
        controller = m_controller;
    }
    const zel::result_t result = controller ? controller->Cancel() : zel::sOk;
    StopReports();
    return result;
}

// Takes one sample and sends one report. It runs from the periodic task and once more from
// OnRequestFinished after a success.
void ProgressCalculator::Step() noexcept {
    zel::ComPtr<nshc::IRequestController> controller;
    {
        Lock lock(m_lock);
        controller = m_controller;
    }
    // The task is registered in the constructor, before the host has returned a controller, so
    // early runs can find none and leave without a report.
    if (!controller || !m_callback) return;
    std::uint64_t downloadTotal = 0, downloaded = 0, uploadTotal = 0, uploaded = 0;
    if (ZEL_FAILED(controller->GetStatistics(&downloadTotal, &downloaded, &uploadTotal, &uploaded))) return;
    // Both directions count as one amount: 300 of 1000 bytes downloaded and 200 of 200 uploaded
    // are reported as 500 of 1200.
    const std::uint64_t done = downloaded + uploaded;
    const std::uint64_t total = downloadTotal + uploadTotal;

    std::uint64_t newest = 0, oldest = 0, count = 0;
    try {
        Lock lock(m_lock);
        // The newest sample is at the front and the oldest at the back, and the window never keeps
        // more than kWindow samples.
        m_window.push_front(done);
        if (m_window.size() > kWindow) m_window.pop_back();
        newest = m_window.front();
        oldest = m_window.back();
        count = m_window.size();
    } catch (...) {
        // Adding a sample can throw, and an exception leaving this noexcept method would end the
        // process. A failed allocation costs one report instead.
        return;
    }
    // Counters that went backwards give no speed rather than a huge one.
    const std::uint64_t speed = newest >= oldest ? (newest - oldest) / ((count - 1) * 1000) : 0;
    // Stays unknown while nothing has moved, the total is zero or the speed is zero. Otherwise,
    // with a total of 10000, 4000 done and a speed of 2, the result is 6000 / 2 = 3000. Counts
    // beyond the total give 0, not a wrapped unsigned difference.
    std::uint32_t remaining = kUnknownRemaining;
    if (newest != 0 && total != 0 && speed != 0)
        remaining = static_cast<std::uint32_t>((total > newest ? total - newest : 0) / speed);
    // Last: the report may end this object's life (a Cancel from inside it).
    m_callback->OnProgress(newest, total, remaining);
}

// With a callback, every path ends in exactly one OnComplete. The order matters: periodic reports
// are stopped first, then a success gets its closing progress report, then the completion goes
// out.
zel::result_t ZEL_CALL ProgressCalculator::OnRequestFinished(zel::result_t result,
                                                             const nshc::ResponseNative* response) {
    if (!m_callback) return zel::sOk;
    // No periodic report runs alongside or after the last one.
    StopReports();
    if (ZEL_SUCCEEDED(result)) Step();
    if (response == nullptr) return m_callback->OnComplete(result, nullptr);
    ResponseInfo info;
    try {
        info = ResponseInfoOf(*response);
    } catch (...) {
        // The response could not be converted, so this error replaces the host's result, even a
        // successful one.
        return m_callback->OnComplete(zel::ResultFromCurrentException(), nullptr);
    }
    // The response details are passed along with a failed result too. They live in a local
    // variable, so the callback must copy what it wants to keep.
    return m_callback->OnComplete(result, &info);
}

Client::Client(zel::ITracer* tracer, zel::IThreadPool* threadPool, nshc::IHttpClient* client)
    : zel::TracerProvider(tracer), m_client(client), m_threadPool(threadPool) {}

// Starts one request. Only a request with a callback occupies the client, but while one does, any
// further request is refused with eNotReady, with or without a callback. On success the caller
// receives the controller if it asked for one.
zel::result_t Client::MakeRequest(const string_t& url, const RequestParams& request, request_type requestType,
                                  zel::IIO* dataToSet, zel::IIO* resultData, ICallback* callback,
                                  zel::IAsyncOperationController** controller) noexcept {
    if (controller) *controller = nullptr;
    zel::ComPtr<ProgressCalculator> handler;
    {
        Lock lock(m_mutex);
        ZEL_RETURN_IF_FALSE(GetTracer(), !m_progressHandler, "Client not complete other request",
                            zel::eNotReady);
        if (callback) {
            try {
                // Created and stored under the same lock as the idle test above, so two threads
                // cannot both find the client idle and both register a handler.
                handler = zel::CreateRefCountedObject<ProgressCalculator, ProgressCalculator>(
                    callback, m_threadPool.Get(), dataToSet, resultData);
            } catch (...) {
                return zel::ResultFromCurrentException(GetTracer(),
                                                       "vq::service::http::Client::MakeRequest: ");
            }
            m_progressHandler = handler;
        }
    }
    // The host is called without the mutex: it may finish the request before it returns.
    const zel::result_t result = zel::Boundary(GetTracer(), "vq::service::http::Client::MakeRequest: ", [&] {
        const auto context =
            zel::CreateRefCountedObject<RequestContext, RequestContext>(this, request, handler.Get());
        // The strings must come from the context's copy and not from the caller's request, which
        // may be gone before an asynchronous request ends. The array of header ranges itself lasts
        // only until this lambda returns.
        const RequestParams& stored = context->Request();
        std::vector<HeaderRange> headers;
        headers.reserve(stored.headers.size());
        for (const HeaderPair& header : stored.headers)
            headers.push_back({header.name.data(), header.name.data() + header.name.size(),
                               header.value.data(), header.value.data() + header.value.size()});
        const nshc::RequestParamsNative requestParamsNative{headers.data(),
                                                            headers.data() + headers.size(),
                                                            stored.connectTimeoutMs,
                                                            stored.timeoutMs,
                                                            stored.maxRedirects,
                                                            RangeOf(stored.proxy),
                                                            stored.flags,
                                                            RangeOf(stored.userAgent),
                                                            RangeOf(stored.proxyCredentials)};
        zel::ComPtr<nshc::IRequestController> requestController;
        const zel::result_t made = zel::check::Succeeded(
            GetTracer(),
            m_client->MakeRequestAsync(RangeOf(url), requestParamsNative, requestType, dataToSet, resultData,
                                       context.Get(), requestController.Ref()),
            __FILE__, __LINE__, kMakeRequestAsyncExpression);
        if (ZEL_FAILED(made)) return made;
        // Must come before Detach, which empties requestController. It also carries out a Cancel
        // that arrived while the host was still starting the request.
        if (handler) handler->SetController(requestController.Get());
        if (controller) *controller = requestController.Detach();
        return made;
    });
    // A request that did not start leaves the client idle again.
    if (ZEL_FAILED(result)) ClearHandler(handler.Get());
    return result;
}

// Clears only if the given handler is still the current one, so the late end of a cancelled
// request does not remove its successor.
void Client::ClearHandler(ProgressCalculator* handler) noexcept {
    if (handler == nullptr) return;
    // Declared before the lock so that it is destroyed after it. The handler's destructor may run
    // here, and its calls to the controller and the thread pool then happen without the mutex.
    zel::ComPtr<ProgressCalculator> cleared;
    Lock lock(m_mutex);
    if (m_progressHandler.Get() == handler) cleared = std::move(m_progressHandler);
}

// The handler is cleared after the callback returns, so a request started from inside OnComplete
// is normally refused with eNotReady. The caller must hold a reference to the handler throughout.
void Client::RequestFinished(ProgressCalculator* handler, zel::result_t result,
                             const nshc::ResponseNative* response) noexcept {
    if (handler == nullptr) return;
    handler->OnRequestFinished(result, response);
    ClearHandler(handler);
}

// Nothing here says which request ended, so the result goes to whichever handler is current, and
// is dropped if there is none.
zel::result_t ZEL_CALL Client::OnRequestFinished(zel::result_t result, const nshc::ResponseNative* response) {
    zel::ComPtr<ProgressCalculator> handler;
    {
        Lock lock(m_mutex);
        handler = m_progressHandler;
    }
    RequestFinished(handler.Get(), result, response);
    return zel::sOk;
}

// Opens the file a download is written to. A folder gets a file named after the last part of the
// URL, while any other path is used as given. A missing file is created and an existing one is
// extended: a file of 100 bytes receives the body from offset 100.
zel::result_t Client::CreateIO(const wstring_t& path, const string_t& url, zel::IIO** stream) noexcept {
    if (stream == nullptr) return zel::eInvalidArgument;
    *stream = nullptr;
    try {
        std::u16string target(path.view());
        if (zel::filesystem::IsDirectory(path.c_str())) {
            const std::string_view whole = url.view();
            const std::size_t cut = whole.find_last_of("/\\");
            // "files/a.bin" gives "a.bin". "files/" gives an empty name and "a.bin?x=1" keeps its
            // question mark, so IsPlainFileName refuses both.
            const std::u16string name =
                zel::system::Utf8ToUtf16(cut == whole.npos ? whole : whole.substr(cut + 1));
            // Only a name inside the folder: nothing is created elsewhere.
            ZEL_RETURN_IF_FALSE(GetTracer(), IsPlainFileName(name), " no file name in the URL",
                                zel::eInvalidArgument);
            if (target.empty() || !IsSeparator(target.back())) target += u'\\';
            target += name;
            // The body goes into the folder, never through a link to somewhere else.
            const std::uint32_t attributes = zel::system::GetFileAttributesW(target.c_str());
            // Attributes that cannot be read, as for a file that does not exist yet, pass this
            // test. The mask must not be applied to them, because the invalid value has the
            // reparse bit set.
            ZEL_RETURN_IF_FALSE(GetTracer(),
                                attributes == zel::system::kInvalidFileAttributes ||
                                    (attributes & zel::system::kFileAttributeReparsePoint) == 0,
                                " the file named by the URL is a link", zel::eInvalidArgument);
        }
        // Whether the target itself is there: under a folder a missing file is created too.
        if (zel::filesystem::IsExists(target.c_str()) != zel::sOk)
            return zel::file_io::CreateNewForWrite(target.c_str(), stream);

        // kOpenExisting neither creates nor truncates, so the earlier content is still there for
        // the seek to the end below.
        const zel::system::FileHandle handle = zel::system::CreateFileW(
            target.c_str(), zel::system::kGenericWrite, 0, zel::system::kOpenExisting, 0);
        if (handle == zel::system::kInvalidFileHandle) return LastErrorResult();
        zel::ComPtr<zel::IIO> file;
        ZEL_RETURN_IF_FAILED(GetTracer(), zel::file_io::WrapHandle(handle, file.Ref()));
        // The body goes after what the file holds.
        ZEL_RETURN_IF_FAILED(GetTracer(), file->Seek(zel::system::kFileEnd, 0, nullptr));
        *stream = file.Detach();
        return zel::sOk;
    } catch (...) {
        return zel::ResultFromCurrentException(GetTracer(), "vq::service::http::Client::CreateIO: ");
    }
}

zel::result_t Client::OpenIO(const wstring_t& path, zel::IIO** stream) noexcept {
    return zel::file_io::OpenForRead(path.c_str(), stream);
}

zel::result_t ZEL_CALL Client::DownloadAsync(const string_t& url, zel::IIO* io,
                                             const RequestParams& requestParams, ICallback* callback,
                                             zel::IAsyncOperationController** controller) {
    return ZEL_CHECK_SUCCEEDED(
        GetTracer(), MakeRequest(url, requestParams, request_type::Get, nullptr, io, callback, controller));
}

zel::result_t ZEL_CALL Client::DownloadAsync(const string_t& url, const wstring_t& path,
                                             const RequestParams& requestParams, ICallback* callback,
                                             zel::IAsyncOperationController** controller) {
    // Cleared here as well as in MakeRequest, because a failure in CreateIO returns before
    // MakeRequest is reached.
    if (controller) *controller = nullptr;
    Ptr<zel::IIO> file;
    // The file is opened, and created if missing, before MakeRequest tests whether the client is
    // idle.
    ZEL_RETURN_IF_FAILED(GetTracer(), CreateIO(path, url, file.Ref()));
    return ZEL_CHECK_SUCCEEDED(GetTracer(), DownloadAsync(url, file, requestParams, callback, controller));
}

// The streams swap roles compared with a download: io is the source of the body, and no stream is
// given for the result.
zel::result_t ZEL_CALL Client::UploadAsync(const string_t& url, zel::IIO* io,
                                           const RequestParams& requestParams, ICallback* callback,
                                           zel::IAsyncOperationController** controller) {
    return ZEL_CHECK_SUCCEEDED(
        GetTracer(), MakeRequest(url, requestParams, request_type::Put, io, nullptr, callback, controller));
}

zel::result_t ZEL_CALL Client::UploadAsync(const string_t& url, const wstring_t& path,
                                           const RequestParams& requestParams, ICallback* callback,
                                           zel::IAsyncOperationController** controller) {
    if (controller) *controller = nullptr;
    Ptr<zel::IIO> file;
    ZEL_RETURN_IF_FAILED(GetTracer(), OpenIO(path, file.Ref()));
    return ZEL_CHECK_SUCCEEDED(GetTracer(), UploadAsync(url, file, requestParams, callback, controller));
}

namespace {

// The end of a synchronous operation: the host's Wait, then the stored result.
template <class Tracer>
zel::result_t WaitForResponse(const Tracer& tracer, const Ptr<zel::IAsyncOperationController>& controller,
                              const Ptr<Response>& callback) noexcept {
    // A request that started without handing back a controller cannot be waited for, so it is
    // reported as unexpected.
    ZEL_RETURN_IF_FALSE(tracer, !!controller, " no request controller", zel::eUnexpected);
    ZEL_RETURN_IF_FAILED(tracer, controller->Wait());
    // Read only after Wait has succeeded, because the stored result is the one OnComplete puts
    // there. A transfer that failed therefore comes back as this method's own failure.
    ZEL_RETURN_IF_FAILED(tracer, callback->GetResult());
    return zel::sOk;
}

Ptr<Response> NewResponse(ResponseInfo* response) {
    return zel::CreateRefCountedObject<Response, Response>(response);
}

} // namespace

zel::result_t ZEL_CALL Client::Download(const string_t& url, zel::IIO* io, const RequestParams& request,
                                        ResponseInfo* response) {
    return zel::Boundary(GetTracer(), "vq::service::http::Client::Download: ", [&] {
        // Passing a callback makes a blocking call occupy the client like an asynchronous one, so
        // it too gets eNotReady while another request holds the client.
        const Ptr<Response> callback = NewResponse(response);
        Ptr<zel::IAsyncOperationController> controller;
        ZEL_RETURN_IF_FAILED(GetTracer(), DownloadAsync(url, io, request, callback, controller.Ref()));
        return WaitForResponse(GetTracer(), controller, callback);
    });
}

zel::result_t ZEL_CALL Client::Download(const string_t& url, const wstring_t& path,
                                        const RequestParams& request, ResponseInfo* response) {
    Ptr<zel::IIO> file;
    ZEL_RETURN_IF_FAILED(GetTracer(), CreateIO(path, url, file.Ref()));
    // Blocks until the transfer has been waited for, so the local stream pointer covers the whole
    // successful download.
    ZEL_RETURN_IF_FAILED(GetTracer(), Download(url, file, request, response));
    return zel::sOk;
}

zel::result_t ZEL_CALL Client::Upload(const string_t& url, zel::IIO* io, const RequestParams& request,
                                      ResponseInfo* response) {
    return zel::Boundary(GetTracer(), "vq::service::http::Client::Upload: ", [&] {
        const Ptr<Response> callback = NewResponse(response);
        Ptr<zel::IAsyncOperationController> controller;
        ZEL_RETURN_IF_FAILED(GetTracer(), UploadAsync(url, io, request, callback, controller.Ref()));
        return WaitForResponse(GetTracer(), controller, callback);
    });
}

zel::result_t ZEL_CALL Client::Upload(const string_t& url, const wstring_t& path,
                                      const RequestParams& request, ResponseInfo* response) {
    Ptr<zel::IIO> file;
    ZEL_RETURN_IF_FAILED(GetTracer(), OpenIO(path, file.Ref()));
    ZEL_RETURN_IF_FAILED(GetTracer(), Upload(url, file, request, response));
    return zel::sOk;
}

// Goes straight to MakeRequest with no stream in either direction, so what the caller gets is the
// status, headers and other fields of ResponseInfo.
zel::result_t ZEL_CALL Client::Head(const string_t& url, const RequestParams& request,
                                    ResponseInfo* response) {
    return zel::Boundary(GetTracer(), "vq::service::http::Client::Head: ", [&] {
        const Ptr<Response> callback = NewResponse(response);
        Ptr<zel::IAsyncOperationController> controller;
        ZEL_RETURN_IF_FAILED(GetTracer(), MakeRequest(url, request, request_type::Head, nullptr, nullptr,
                                                      callback, controller.Ref()));
        return WaitForResponse(GetTracer(), controller, callback);
    });
}

// Cancels the request that currently occupies the client and makes the client idle at once,
// without waiting for the host's finish call. With no current handler it succeeds and does
// nothing. If the controller's Cancel fails, the handler stays and the client remains busy until
// the request finishes.
zel::result_t ZEL_CALL Client::Cancel() {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "vq::service::http::Client::Cancel";
    zel::ComPtr<ProgressCalculator> handler;
    {
        Lock lock(m_mutex);
        handler = m_progressHandler;
    }
    if (!handler) return zel::sOk;
    ZEL_RETURN_IF_FAILED(GetTracer(), handler->CancelAndWait());
    ClearHandler(handler.Get());
    return zel::sOk;
}

// Keeps the result for WaitForResponse to read. The caller's ResponseInfo is filled only on
// success and only if one was given.
zel::result_t ZEL_CALL Response::OnComplete(zel::result_t result, const ResponseInfo* response) {
    m_result = result;
    if (ZEL_SUCCEEDED(result) && response && m_destination) {
        try {
            *m_destination = *response;
        } catch (...) {
            // A response that could not be copied turns the success into a failure, so the
            // blocking call does not return success with incomplete details.
            m_result = zel::ResultFromCurrentException();
        }
    }
    return zel::sOk;
}

// Blocking calls report no progress. The error code is harmless, because Step ignores what
// OnProgress returns.
zel::result_t ZEL_CALL Response::OnProgress(std::uint64_t, std::uint64_t, std::uint32_t) {
    return zel::eNotImplemented;
}

} // namespace vq::service::http
