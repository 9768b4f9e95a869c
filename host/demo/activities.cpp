/*
 * Carries out a product upgrade as six steps that a state machine runs: read the offer, ask the
 * user, download and verify, install, migrate settings, clean up. The steps share no fields with
 * one another; each reads and writes typed records in the JSON text of the StateConfiguration, so
 * a later step depends on what an earlier one stored there. The base class wraps each step's Run
 * and Undo with the cancel check, the requested test faults and the conversion of exceptions into
 * result codes. A step ends the process early with eProcessFinished, and Refuse also records why.
 * Downloads complete on callbacks, which the step waits for through Completion.
 */
#include "host/demo/activities.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/core/updater/signed_metadata.h"
#include "host/demo/demo_server.h"
#include "host/demo/os_files.h"
#include "host/demo/package.h"
#include "host/demo/resumable_download.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/result_codes.h"
#include "zel/rtl/result.h"
#include "zel/system/utf.h"

namespace vq::host::demo {

namespace tfu = vq::service::tfu;
using tfu::StateConfiguration;

namespace {

std::string U8(const zel::types::wstring_t& text) { return zel::system::Utf16ToUtf8(text.view()); }
std::u16string U16(std::string_view text) { return zel::system::Utf8ToUtf16(text); }

// The error_code overload does not throw, so a path that cannot be examined reads as absent.
bool Exists(const std::filesystem::path& path) {
    std::error_code code;
    return std::filesystem::exists(path, code);
}

// Best effort: neither a missing file nor a failed removal is reported. A caller that needs to
// know has to look again with Exists.
void RemoveFile(const std::filesystem::path& path) {
    std::error_code code;
    std::filesystem::remove(path, code);
}

// Appends to the whole name instead of replacing the extension, so "setup.zip" becomes
// "setup.zip.part". It stays in the target's folder, which lets the finished file be renamed into
// place without a copy.
std::filesystem::path PartFile(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    part += ".part";
    return part;
}

// Dotted decimal versions compared part by part; texts that are not such versions compare equal
// only when they are the same text.
int CompareVersions(const std::string& a, const std::string& b) {
    // Splits at the dots and returns false at the first part that is empty or not all digits. The
    // loop condition is <= so that a trailing dot is seen: for "1." the second round starts at 2,
    // the text's size, finds an empty part and rejects the text.
    auto parts = [](const std::string& text, std::vector<unsigned long>* out) {
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t dot = text.find('.', start);
            const std::string part =
                text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
            // A number too large for unsigned long makes stoul throw std::out_of_range; Execute
            // catches it and the step fails.
            out->push_back(std::stoul(part));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return true;
    };
    std::vector<unsigned long> x, y;
    // The -1 makes an installed version that cannot be parsed count as older than the offer, so
    // the upgrade goes ahead. Identical texts still give 0 and count as up to date.
    if (!parts(a, &x) || !parts(b, &y)) return a == b ? 0 : -1;
    while (x.size() < y.size()) x.push_back(0);
    while (y.size() < x.size()) y.push_back(0);
    // The vectors compare number by number, not as text: "1.10" is above "1.9" because 10 > 9.
    // After the padding with zeros "1.2" and "1.2.0" are equal; without it the shorter one would
    // be the lesser.
    return x < y ? -1 : x > y ? 1 : 0;
}

// For messages only; every comparison of hashes uses the full text.
std::string Short(const std::string& sha256) { return sha256.substr(0, 12) + "..."; }

// Why a file cannot grow (a full disk, a size limit), found by trying; empty when it can.
std::string WriteProblem(const std::filesystem::path& file) {
    const int fd = os::Open(file, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return "; " + file.parent_path().string() + " cannot be written: " + std::strerror(errno);
    static const char kProbe[64 * 1024] = {};
    const ssize_t written = ::write(fd, kProbe, sizeof kProbe);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (written == static_cast<ssize_t>(sizeof kProbe)) return {};
    // A write that took only part of the probe sets no errno, so it gets a text of its own.
    return "; " + file.parent_path().string() +
           " cannot take more data: " + (written < 0 ? std::strerror(error) : "short write");
}

// ------------------------------------------------------------------------------------------------

class ReadConfigActivity final : public ActivityBase {
public:
    explicit ReadConfigActivity(const ActivityContext& context) : ActivityBase(context, 10, "read-config") {}

protected:
    // Returns sOk only when there is a newer offer to carry on with. An offer that is malformed,
    // meant for another product or not the signed one goes through Refuse; a missing path or
    // unreadable file goes through Fail.
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::UpdaterInfo updater;
        zel::result_t result = ReadNode(configuration, &updater);
        // The test is for sOk itself, so a success code other than sOk also counts as having no
        // path.
        if (result != zel::sOk) return Fail(zel::eUnexpected, "the process has no configuration path");
        const std::string path = U8(updater.configPath);
        std::string text, error;
        if (!ReadWholeFile(path, &text, &error)) return Fail(zel::eFileNotFound, error);
        UpgradeOffer offer;
        // The file stays as the updater fetched it: another attempt would read the same.
        if (!ParseUpgradeConfiguration(text, &offer, &error)) return Refuse(path + ": " + error);
        CrashPoint("read");
        if (offer.product != m_context.productName)
            return Refuse("the configuration is for \"" + offer.product + "\", not \"" +
                          m_context.productName + "\"");
        // Checked before the offer's version, URL or hash is used for anything, and before a
        // record is written that the later steps would act on.
        if (const std::string mismatch = SignedMismatch(offer); !mismatch.empty()) return Refuse(mismatch);
        const std::string installed = FolderVersion(m_context.folders.product);
        Note(m_context.productName + " " + offer.version + " is offered (" + SizeText(offer.size) +
             ", SHA-256 " + Short(offer.sha256) +
             "); installed: " + (installed.empty() ? "nothing" : installed));
        // Equal and newer installed versions both end the process, so an offer does not downgrade:
        // 2.1 installed against 2.0 offered gives 1, and 1 >= 0. With nothing installed the
        // comparison is skipped.
        if (!installed.empty() && CompareVersions(installed, offer.version) >= 0) {
            Note("already up to date");
            tfu::CompletionInfo completion;
            completion.skipSendStatistics = true;
            // The completion record has to be stored before the process ends; when that fails, the
            // failure is returned instead of eProcessFinished.
            result = WriteNode(configuration, completion);
            return ZEL_FAILED(result) ? result : tfu::eProcessFinished;
        }

        tfu::NewVersionInfo newVersion;
        newVersion.requireUserAcceptanceToInstall = offer.requireUserAcceptance;
        newVersion.applicationVersion.assign(U16(offer.version));
        tfu::DistribInfo distrib;
        // This record is read before it is changed because it also holds distribPath, which is not
        // set here and which the download step requires. Writing a fresh record would lose it.
        result = ReadNode(configuration, &distrib);
        if (ZEL_FAILED(result)) return result;
        distrib.downloadUrl.assign(U16(offer.url));
        UpgradeOfferNode node;
        node.productName.assign(offer.product);
        node.version.assign(offer.version);
        node.sha256.assign(offer.sha256);
        node.size = offer.size;
        node.releaseNotesUrl.assign(offer.releaseNotesUrl);
        // Noted now, while the product folder still holds the old version. After the switch the
        // folder would name the new one, and the install step's Undo needs to know what to go back
        // to. Empty means nothing was installed.
        node.installedVersion.assign(installed);
        // All three writes are made before the loop looks at the first result, since the list is
        // evaluated as a whole. The first failure in that order is the one returned.
        for (const zel::result_t written :
             {WriteNode(configuration, newVersion), WriteNode(configuration, distrib),
              WriteNode(configuration, node)})
            if (ZEL_FAILED(written)) return written;
        return zel::sOk;
    }

    // Run changes nothing outside the configuration, so there is nothing to take back.
    zel::result_t Undo(StateConfiguration&) override { return zel::sOk; }

private:
    // Why the offer is not the one the signed index names; empty when it is.
    std::string SignedMismatch(const UpgradeOffer& offer) const {
        updates::TrustState state;
        std::string problem;
        // A trust state that cannot be loaded counts as a mismatch, even when signing is not
        // required.
        if (!updates::LoadTrustState(m_context.trustFile, &state, &problem)) return problem;
        // Unsigned offers pass only when no signed index was accepted and none is required. Once
        // one has been accepted, the offer is compared with it whatever the setting.
        if (!state.accepted && !m_context.requireSigned) return {};
        // Must return false when nothing has been accepted, because the note below dereferences
        // state.accepted.
        if (!updates::OfferMatchesSigned(state, offer.product, offer.version, offer.size, offer.sha256,
                                         &problem))
            return problem;
        Note("matches the index signed by key " + updates::KeyId(state.accepted->signingKey) +
             ", valid until " + updates::FormatUtcTime(state.accepted->expires));
        return {};
    }
};

// ------------------------------------------------------------------------------------------------

// zel::IIO over a string: what a buffer download writes into.
class MemoryStream final : public HostObject<zel::IIO> {
public:
    // Reports the end of the data instead of an error. The text is taken out with Data, not
    // through this interface.
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        std::lock_guard lock(m_lock);
        // A write that would pass the limit is refused whole, with nothing appended: with 65,000
        // bytes held, 600 more would make 65,600, above 65,536, and the stream keeps its 65,000.
        if (m_data.size() + count > kLimit) return zel::eOutOfSpace;
        m_data.append(static_cast<const char*>(buffer), count);
        if (written) *written = count;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        std::lock_guard lock(m_lock);
        *position = m_data.size();
        return zel::sOk;
    }
    // Writes only append and Seek is not supported, so the position is the size.
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override { return GetPosition(size); }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotSupported; }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

    // Returns a copy made under the lock, so the caller's text does not change if a write arrives
    // later.
    std::string Data() const {
        std::lock_guard lock(m_lock);
        return m_data;
    }

private:
    static constexpr std::size_t kLimit = 64 * 1024; // release notes are short
    mutable std::mutex m_lock;
    std::string m_data;
};

// One completion of a download, waited for by the activity.
class Completion {
public:
    void Complete(zel::result_t result) {
        {
            // Both fields change under one lock, so a waiter that sees m_done also gets the result
            // that belongs to it.
            std::lock_guard lock(m_lock);
            m_done = true;
            m_result = result;
        }
        // Notified after the lock is released, so that a woken waiter does not at once block on
        // it.
        m_changed.notify_all();
    }
    // True once completed; false after `timeout` or when `stop` turned true.
    bool Wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
        std::unique_lock lock(m_lock);
        const auto end = std::chrono::steady_clock::now() + timeout;
        // Setting `stop` does not signal m_changed, so the wait is cut into slices of at most 20
        // ms and the flag is looked at between them. A timeout of 200 ms takes about ten slices,
        // and a cancel is noticed within about one.
        while (!m_done && !stop.load()) {
            // A slice that times out ends the loop only when the whole timeout has passed too;
            // spurious wakeups just go round again.
            if (m_changed.wait_until(
                    lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= end)
                break;
        }
        // Reports the completion even when `stop` ended the loop, so one that came first is not
        // lost. With a timeout of zero the call is a plain question whether it has completed.
        return m_done;
    }
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    // What Result gives before any completion: a failure, so an early read is not taken for
    // success.
    zel::result_t m_result = zel::eUnexpected;
};

class NotesCallback final : public HostObject<vq::services::IHttpBufferDownloaderCallback> {
public:
    // The stream argument is not needed: the activity keeps its own reference and reads the text
    // from there.
    zel::result_t ZEL_CALL OnDownloadCompleted(zel::IIO*, zel::result_t result) override {
        completion.Complete(result);
        return zel::sOk;
    }
    Completion completion;
};

class AskUserActivity final : public ActivityBase {
public:
    explicit AskUserActivity(const ActivityContext& context) : ActivityBase(context, 20, "ask-user") {}

    // The base class only sets a flag, which Run cannot look at while it is inside
    // QueryAcceptance; CancelQuery is there to end that call. The flag is set first, so Run
    // already sees it when the query returns.
    zel::result_t ZEL_CALL Cancel() override {
        ActivityBase::Cancel();
        if (m_context.requester) m_context.requester->CancelQuery();
        return zel::sOk;
    }

protected:
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::NewVersionInfo newVersion;
        UpgradeOfferNode offer;
        if (ReadNode(configuration, &newVersion) != zel::sOk || ReadNode(configuration, &offer) != zel::sOk)
            return Fail(zel::eUnexpected, "no offer to ask about");
        // Decided before the notes are shown and the requester is needed, so an upgrade that needs
        // no acceptance also works with nobody to ask.
        if (!newVersion.requireUserAcceptanceToInstall) {
            Note("the configuration needs no acceptance");
            return zel::sOk;
        }
        ShowReleaseNotes(std::string(offer.releaseNotesUrl.view()));
        if (!m_context.requester) return Fail(zel::eNotInitialized, "nobody to ask");
        const std::string installed(offer.installedVersion.view());
        // Reads like "Install Product 2.0 over 1.9?", or without the "over" part when nothing was
        // installed.
        m_context.requester->PrepareQuestion("Install " + std::string(offer.productName.view()) + " " +
                                             std::string(offer.version.view()) +
                                             (installed.empty() ? "" : " over " + installed) + "?");
        // Showing the notes can take up to ten seconds; a cancel from that time must not be
        // followed by a question.
        if (Cancelled()) return zel::eCancelled;
        CrashPoint("ask");
        const std::uint32_t kind = ::updater::IProductRequester::kUpgradeAcceptance;
        bool accepted = false;
        const zel::result_t result = m_context.requester->QueryAcceptance(&kind, &accepted);
        // Tested before the answer is used: a cancelled query can leave `accepted` false, and
        // taking that for a refusal by the user would finish the process.
        if (result == zel::eCancelled || Cancelled()) return zel::eCancelled;
        if (ZEL_FAILED(result)) return Fail(result, "the question failed");
        // Declining is a decision, not a failure, so it finishes the process and is not a reason
        // for another attempt.
        if (!accepted) {
            Note("declined: the product stays as it is");
            return tfu::eProcessFinished;
        }
        return zel::sOk;
    }

    zel::result_t Undo(StateConfiguration&) override { return zel::sOk; }

private:
    // Through the library's file downloader; the notes are optional.
    void ShowReleaseNotes(const std::string& url) {
        // Every way out of this method leaves the question to be asked: missing or failed notes
        // only cause a message at most.
        if (url.empty() || !m_context.fileDownloader) return;
        const auto stream = MakeObject<MemoryStream>();
        const auto callback = MakeObject<NotesCallback>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
        zel::types::wstring_t wideUrl(U16(url));
        const zel::result_t started = m_context.fileDownloader->DownloadBuffer(
            wideUrl, stream.Get(), callback.Get(), controller.Ref(), nullptr);
        if (ZEL_FAILED(started)) {
            Note("release notes unavailable: " + ResultText(started));
            return;
        }
        // The ten seconds bound how long a slow server can delay the question. False means either
        // that time has passed or that the step was cancelled; the message below is only for the
        // former.
        if (!callback->completion.Wait(std::chrono::seconds(10), CancelFlag())) {
            // Waited for as the download is: the transport lets go of the library's objects first.
            if (controller) {
                controller->Cancel();
                controller->Wait();
            }
            if (!Cancelled()) Note("release notes unavailable: no answer");
            return;
        }
        if (ZEL_FAILED(callback->completion.Result())) {
            Note("release notes unavailable: " + ResultText(callback->completion.Result()));
            return;
        }
        // Trailing line ends are cut so that the note closes with the text itself.
        std::string notes = stream->Data();
        while (!notes.empty() && (notes.back() == '\n' || notes.back() == '\r')) notes.pop_back();
        Note("release notes: " + notes);
    }
};

// ------------------------------------------------------------------------------------------------

// The download's file: takes at most `limit` bytes, so a body that does not end where the
// configuration says it does fills neither the disk nor the time.
class CappedFileSink final : public HostObject<zel::IIO> {
public:
    // Takes ownership of `fd`. `limit` is what may still be added, not the final size: with 300 of
    // 1000 bytes kept from an earlier attempt it is 700.
    CappedFileSink(int fd, std::uint64_t limit) : m_fd(fd), m_limit(limit) {}
    ~CappedFileSink() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Unlike MemoryStream this is an error: the file is opened for the download to write into, and
    // is read back by path once it is closed.
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        if (written) *written = 0;
        // Written as a subtraction because m_size cannot pass m_limit, so nothing wraps, as an
        // addition might. With a limit of 700 and 650 written, 100 more is above the 50 left and
        // is refused before any byte reaches the file; exactly 50 would be taken.
        if (count > m_limit - m_size) {
            // The flag tells this case from a disk that took no more, which returns the same
            // eOutOfSpace.
            m_exceeded = true;
            return zel::eOutOfSpace;
        }
        const char* data = static_cast<const char*>(buffer);
        std::uint32_t done = 0;
        while (done < count) {
            // One call may take fewer bytes than asked, so the loop goes on from where it stopped.
            // An interrupted call is repeated; a result of zero counts as a failure, since
            // repeating it could loop without end.
            const ssize_t n = ::write(m_fd, data + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return zel::eOutOfSpace;
            done += static_cast<std::uint32_t>(n);
            // Counted per piece, so m_size matches the file even when a later piece fails and
            // `written` stays 0.
            m_size += static_cast<std::uint64_t>(n);
        }
        if (written) *written = done;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotSupported;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        if (position) *position = m_size;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override { return GetPosition(size); }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotSupported; }
    zel::result_t ZEL_CALL Flush() override {
        // Needs the descriptor, so it has to be called before Close; after that it reports
        // eAccessDenied.
        return m_fd >= 0 && os::Sync(m_fd) == 0 ? zel::sOk : zel::eAccessDenied;
    }
    // Once the transfer has ended: Windows neither renames nor removes a file that is open.
    void Close() {
        // May be called more than once. The -1 below keeps the destructor from closing the same
        // number again, which by then might belong to another file.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // Read once the transfer has ended.
    bool Exceeded() const { return m_exceeded.load(); }
    std::uint64_t Size() const { return m_size.load(); }

private:
    int m_fd;
    const std::uint64_t m_limit;
    // Atomic because the transfer's writes and the activity's reads can come from different
    // threads.
    std::atomic<std::uint64_t> m_size{0};
    std::atomic<bool> m_exceeded{false};
};

// Progress counts from `offset`, the bytes an earlier attempt kept.
class DownloadCallback final : public HostObject<vq::service::http::ICallback> {
public:
    DownloadCallback(Timeline* timeline, std::uint64_t offset) : m_timeline(timeline), m_offset(offset) {}

    zel::result_t ZEL_CALL OnComplete(zel::result_t result,
                                      const vq::service::http::ResponseInfo* response) override {
        // Zero stands for a transfer that ended without a response.
        m_status = response ? response->statusCode : 0;
        if (response) m_headers = response->headers; // read once the completion is seen
        // Has to come last: m_headers is a plain member, and the lock taken in Complete is what
        // makes it visible to the thread whose Wait returns true.
        completion.Complete(result);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnProgress(std::uint64_t done, std::uint64_t total,
                                      std::uint32_t remainingMs) override {
        // The transfer knows only the rest of the file: with 300 bytes kept, 100 of 700 is shown
        // as 400 of 1000. A total of 0 is passed on as 0, since adding the offset would show a
        // wrong total.
        if (m_timeline) m_timeline->Progress(m_offset + done, total == 0 ? 0 : m_offset + total, remainingMs);
        return zel::sOk;
    }

    std::uint16_t Status() const { return m_status; }
    // Returns a reference into the callback, so read it only after the completion and while the
    // callback is held.
    const zel::types::vector_t<vq::service::http::HeaderPair>& Headers() const { return m_headers; }
    Completion completion;

private:
    Timeline* const m_timeline;
    const std::uint64_t m_offset;
    std::atomic<std::uint16_t> m_status{0};
    zel::types::vector_t<vq::service::http::HeaderPair> m_headers;
};

// Keeps unverified bytes under the .part name. The final name is given only after the size, the
// SHA-256 and the package scan have passed, so an earlier run's result can be recognised by its
// hash alone.
class DownloadActivity final : public ActivityBase {
public:
    explicit DownloadActivity(const ActivityContext& context) : ActivityBase(context, 30, "download") {}

protected:
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::DistribInfo distrib;
        UpgradeOfferNode offer;
        if (ReadNode(configuration, &distrib) != zel::sOk || ReadNode(configuration, &offer) != zel::sOk ||
            distrib.downloadUrl.empty() || distrib.distribPath.empty())
            return Fail(zel::eUnexpected, "no distribution to download");
        const std::filesystem::path target = U8(distrib.distribPath);
        const std::filesystem::path part = PartFile(target);
        const std::string expected(offer.sha256.view());
        std::string hash, error;
        // Covers a run that ended after the rename but before the step was recorded as done: the
        // file is hashed again and nothing is fetched.
        if (Exists(target) && Sha256OfFile(target, &hash, &error) && hash == expected) {
            Note("already downloaded and verified: " + target.string());
            return zel::sOk;
        }
        // Anything else under the final name is stale. It goes before the space check so that its
        // bytes count as free.
        RemoveFile(target);

        std::error_code code;
        const auto space = std::filesystem::space(target.parent_path(), code);
        // The whole size plus 1 MiB of headroom: an offer of 10 MiB asks for 11 MiB, also when
        // part of it is already on disk.
        const std::uint64_t needed = offer.size + 1024 * 1024;
        // A failed query does not stop the download; a disk that really is full shows up when
        // writing.
        if (!code && space.available < needed)
            return Fail(zel::eOutOfSpace, "not enough free space in " + target.parent_path().string() + ": " +
                                              SizeText(needed) + " needed, " + SizeText(space.available) +
                                              " available");
        if (!m_context.httpClients) return Fail(zel::eNotInitialized, "no HTTP client");
        zel::ComPtr<vq::service::http::IClient> client;
        zel::result_t result = m_context.httpClients->CreateClient(nullptr, client.Ref());
        if (ZEL_FAILED(result)) return Fail(result, "cannot create an HTTP client");

        const std::string url = U8(distrib.downloadUrl);
        Note("downloading " + url);
        // A partial file of an earlier attempt is continued where the server allows it.
        ResumableDownload download(part, {url, offer.size, expected, {}, {}});
        std::string note;
        int fd = download.Begin(client.Get(), &note, &error);
        if (!note.empty()) Note(note);
        // At most two rounds. `resumed` is true only in the first, and only when bytes were kept;
        // the one `continue` below requires it, and the loop then sets it to false.
        for (bool resumed = download.Offset() > 0;; resumed = false) {
            // Catches a failed Begin and, in the second round, a failed StartOver.
            if (fd < 0) return Fail(zel::eAccessDenied, error);
            const std::uint64_t offset = download.Offset();
            // There is no rest to ask the server for. The sink that would own the descriptor does
            // not exist yet, so it is closed by hand here.
            if (offset == offer.size) {
                ::close(fd);
                break; // complete already: only the checks are left
            }
            // From here the sink owns the descriptor, so the returns below need no close of their
            // own for it.
            const auto file = MakeObject<CappedFileSink>(fd, offer.size - offset);
            const auto callback = MakeObject<DownloadCallback>(m_context.timeline, offset);
            // Shows the kept bytes at once instead of starting the display at zero until data
            // arrives.
            if (m_context.timeline && offset > 0)
                m_context.timeline->Progress(offset, offer.size, 0xFFFFFFFFu);
            zel::ComPtr<zel::IAsyncOperationController> controller;
            result = client->DownloadAsync(zel::types::string_t(url), file.Get(), download.Request(),
                                           callback.Get(), controller.Ref());
            if (ZEL_FAILED(result)) return Fail(result, "the download did not start");
            // With a crash requested, the loop below wakes every 10 ms instead of 200, so as not
            // to miss the middle of a quick download.
            const bool crashHere = WillCrash("half");
            while (
                !callback->completion.Wait(std::chrono::milliseconds(crashHere ? 10 : 200), CancelFlag())) {
                // There is no overall time limit here: only a completion or a cancel ends this
                // loop.
                if (Cancelled()) break;
                if (crashHere) {
                    // The size on disk includes the kept bytes, so half means half of the whole
                    // file: 500 for an offer of 1000, wherever this attempt began.
                    std::uintmax_t size = std::filesystem::file_size(part, code);
                    if (!code && size >= offer.size / 2) CrashPoint("half");
                }
            }
            // Cancel and completion can arrive together. A download that has already completed is
            // carried on to the checks; only an unfinished one is abandoned.
            if (Cancelled() && !callback->completion.Wait(std::chrono::milliseconds(0), CancelFlag())) {
                client->Cancel();
                // Until the transport has let go of the request, it holds the library's stream and
                // callback: a stopped run that returned earlier could leave the library loaded.
                if (controller) controller->Wait();
                // Closed only after the wait above, because until then the transfer may still
                // write through this descriptor.
                file->Close();
                return zel::eCancelled; // the partial download stays for the next run
            }
            // A download that finished between two looks at the file still crashes as asked.
            CrashPoint("half");
            result = callback->completion.Result();
            // Synced while the file is open, but judged only further down, so that a wrong answer
            // from the server is reported in preference to a failed sync.
            const bool flushed = ZEL_SUCCEEDED(file->Flush());
            file->Close(); // Windows neither renames nor removes a file that is open
            // A server that answers a range with the whole body (or with anything but the rest) has
            // put the wrong bytes behind the kept ones: once more from byte 0.
            if (resumed && (file->Exceeded() || (ZEL_SUCCEEDED(result) &&
                                                 !AnswerContinues(callback->Status(), callback->Headers(),
                                                                  offset, offer.size)))) {
                // For example, 300 of 1000 bytes are kept and the server answers with all 1000:
                // the sink takes at most 700 and then sets Exceeded.
                Note(std::string("the server did not send the rest (") +
                     (file->Exceeded() ? "it sends more" : "HTTP " + std::to_string(callback->Status())) +
                     "): downloading it whole");
                if (controller) controller->Wait(); // the client takes one request at a time
                fd = download.StartOver(&error);
                continue;
            }
            // Looked at before `result`, because the sink's refusal can itself make the transfer
            // fail, and that branch keeps the partial file.
            if (file->Exceeded()) {
                DiscardPartial(part);
                return Fail(zel::eOutOfSpace, "the server sends more than the " + SizeText(offer.size) +
                                                  " the configuration announces; the download is discarded");
            }
            if (ZEL_FAILED(result)) {
                // What arrived stays for the next attempt.
                return Fail(result, "the download failed: " + ResultText(result) + WriteProblem(part));
            }
            // A continued download must be answered with 206 and a whole one with 200. Anything
            // else, even another success status, means the bytes in the file are not the
            // distribution, so they are not kept for resuming.
            if (callback->Status() != (offset > 0 ? 206 : 200)) {
                DiscardPartial(part);
                return Fail(callback->Status() == 404 ? zel::eNotFound : zel::eUnspecified,
                            "the server answered HTTP " + std::to_string(callback->Status()));
            }
            // The bytes may not have reached the disk, so a later attempt must not build on them.
            if (!flushed) {
                DiscardPartial(part);
                return Fail(zel::eAccessDenied, "cannot write " + part.string() + WriteProblem(part));
            }
            break;
        }
        // Read a piece at a time: a 32-bit process may not have room for the whole distribution.
        if (!Sha256OfFile(part, &hash, &error)) {
            DiscardPartial(part);
            return Fail(zel::eFileNotFound, error);
        }
        // The file has to go: at its full size the next attempt would find nothing left to fetch
        // and fail on the same hash again. This is Fail and not Refuse because another download
        // may bring the right bytes.
        if (hash != expected) {
            DiscardPartial(part);
            return Fail(zel::eNotMatched, "SHA-256 mismatch: the configuration says " + Short(expected) +
                                              ", the download has " + Short(hash) +
                                              "; the download is discarded");
        }
        // The body the configuration's hash names, so every attempt would fetch the same.
        const std::uintmax_t size = std::filesystem::file_size(part, code);
        if (code || size != offer.size) {
            DiscardPartial(part);
            return Refuse("the download has " + SizeText(code ? 0 : size) + ", the configuration announces " +
                          SizeText(offer.size) + "; the download is discarded");
        }
        std::vector<PackageEntry> entries;
        // Done before the old product is touched, so a package that cannot be installed is turned
        // down while nothing has changed yet.
        if (!ScanPackageFile(part, &entries, &error)) {
            DiscardPartial(part);
            return Refuse("the distribution cannot be installed: " + error + "; the download is discarded");
        }
        // Within one folder, so the target appears complete under its name or not at all.
        std::filesystem::rename(part, target, code);
        if (code) {
            DiscardPartial(part);
            return Fail(zel::eAccessDenied, "cannot keep the download: " + code.message());
        }
        // Only after the rename, when there is no partial file left for it to describe.
        RemoveFile(IdentityFileOf(part));
        // Makes the rename durable before the step reports success, since the install step relies
        // on the file being there.
        SyncFolder(target.parent_path());
        Note("SHA-256 verified: " + Short(hash) + ", " + target.string());
        return zel::sOk;
    }

    // Removes both names, because the process may be undone after a finished download or after one
    // that stopped halfway.
    zel::result_t Undo(StateConfiguration& configuration) override {
        tfu::DistribInfo distrib;
        if (ReadNode(configuration, &distrib) == zel::sOk && !distrib.distribPath.empty()) {
            const std::filesystem::path target = U8(distrib.distribPath);
            DiscardPartial(PartFile(target));
            RemoveFile(target);
            Note("removed the download");
        }
        return zel::sOk;
    }

private:
    // The same test as in CrashPoint but without crashing, so the two have to be changed together.
    bool WillCrash(const char* point) const {
        const FaultPlan& faults = m_context.faults;
        return faults.crashActivity == Name() && (faults.crashPoint.empty() || faults.crashPoint == point);
    }
};

// ------------------------------------------------------------------------------------------------

class InstallActivity final : public ActivityBase {
public:
    explicit InstallActivity(const ActivityContext& context) : ActivityBase(context, 40, "install") {}

protected:
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::DistribInfo distrib;
        UpgradeOfferNode offer;
        if (ReadNode(configuration, &distrib) != zel::sOk || ReadNode(configuration, &offer) != zel::sOk)
            return Fail(zel::eUnexpected, "nothing to install");
        const std::string version(offer.version.view());
        const std::string previous = FolderVersion(m_context.folders.product);
        // Both conditions are needed: the right version in place, and no staging folder. If that
        // folder is still there, the installation runs again even though the version already
        // matches.
        if (previous == version && !Exists(m_context.folders.Staging())) {
            Note(m_context.folders.product.string() + " already holds " + version);
            return zel::sOk;
        }
        const std::filesystem::path source = U8(distrib.distribPath);
        std::string error, hash;
        std::error_code code;
        // The size is compared first because it costs no reading; the hash reads the entire file.
        const std::uintmax_t size = std::filesystem::file_size(source, code);
        if (code) return Fail(zel::eFileNotFound, "cannot read " + source.string() + ": " + code.message());
        // Never install what was not verified, whatever happened since the download.
        if (size != offer.size)
            return Fail(zel::eNotMatched, "the distribution has " + SizeText(size) + ", not the " +
                                              SizeText(offer.size) + " announced; not installed");
        if (!Sha256OfFile(source, &hash, &error)) return Fail(zel::eFileNotFound, error);
        if (hash != std::string(offer.sha256.view()))
            return Fail(zel::eNotMatched, "the distribution no longer matches its SHA-256; not installed");
        // The entries found by the download step are not stored in the configuration, so the file
        // is scanned again.
        std::vector<PackageEntry> entries;
        if (!ScanPackageFile(source, &entries, &error)) return Fail(zel::eBasesCorrupted, error);
        // The hook returns nothing, so throwing is how it stops InstallProduct. The type does not
        // derive from std::exception, so Execute would not catch it: the handler below must stay.
        struct Stopped {};
        InstallHooks hooks;
        // Runs after each file. The crash point is reached from the middle on: with 10 files, at
        // the fifth, since 5 * 2 >= 10.
        hooks.afterFile = [this](std::size_t written, std::size_t count) {
            if (written * 2 >= count) CrashPoint("extract");
            // Only <p>.new is written so far: the next run writes it again.
            if (Cancelled()) throw Stopped{};
        };
        // Has no cancel check, unlike the hook above: once the product is switched, the step goes
        // on to report it.
        hooks.afterSwitch = [this] { CrashPoint("switch"); };
        try {
            if (!InstallProduct(m_context.folders, source, entries, version, &error, hooks))
                return Fail(zel::eAccessDenied, error);
        } catch (const Stopped&) {
            return zel::eCancelled;
        }
        Note("switched " + m_context.folders.product.string() + " to " + version +
             (previous.empty() || previous == version
                  ? ""
                  : " (" + previous + " kept until the upgrade finishes)"));
        return zel::sOk;
    }

    zel::result_t Undo(StateConfiguration& configuration) override {
        UpgradeOfferNode offer;
        // Without a stored offer Run cannot have got as far as installing.
        if (ReadNode(configuration, &offer) != zel::sOk) return zel::sOk;
        std::string error;
        // Taken from the record and not from the product folder, which may already hold the new
        // version.
        const std::string previous(offer.installedVersion.view());
        if (!RollbackProduct(m_context.folders, std::string(offer.version.view()), previous, &error))
            return Fail(zel::eAccessDenied, error);
        Note(previous.empty() ? "removed the new version"
                              : "the product folder holds " + previous + " again");
        return zel::sOk;
    }
};

// ------------------------------------------------------------------------------------------------

class MigrateActivity final : public ActivityBase {
public:
    explicit MigrateActivity(const ActivityContext& context) : ActivityBase(context, 50, "migrate") {}

protected:
    // A version without migration rules and a user without old settings are both normal and
    // succeed with nothing written. settings.conf is only read.
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::MigrationInfo migration;
        const zel::result_t read = ReadNode(configuration, &migration);
        if (ZEL_FAILED(read)) return read;
        const std::filesystem::path rules = U8(migration.migrationFilePath);
        if (rules.empty() || !Exists(rules)) {
            Note("the new version has no migration file: settings kept as they are");
            return zel::sOk;
        }
        const std::filesystem::path oldSettings = m_context.dataFolder / "settings.conf";
        if (!Exists(oldSettings)) {
            Note("no settings to migrate");
            return zel::sOk;
        }
        std::string rulesText, settingsText, error;
        SettingsMigration plan;
        // Stops at the first failure, so `error` is from the one that failed. An unreadable file
        // and a bad rule both end as eSyntaxError.
        if (!ReadWholeFile(rules, &rulesText, &error) || !ParseSettingsMigration(rulesText, &plan, &error) ||
            !ReadWholeFile(oldSettings, &settingsText, &error))
            return Fail(zel::eSyntaxError, error);
        // The new text is complete in memory before anything is written, so a failure up to here
        // leaves the data folder as it was.
        const std::string migrated = MigrateSettings(ParseSettingsV1(settingsText), plan);
        CrashPoint("write");
        if (!WriteFileAtomically(NewSettings(), migrated, &error)) return Fail(zel::eAccessDenied, error);
        Note("settings.conf (format " + std::to_string(plan.from) + ") -> settings.json (format " +
             std::to_string(plan.to) + ")");
        return zel::sOk;
    }

    // Works after a write at any stage: it clears a temporary file left behind, then settings.json
    // if it was created. Nothing needs restoring because the old file was left alone.
    zel::result_t Undo(StateConfiguration&) override {
        std::filesystem::path temporary = NewSettings();
        temporary += ".tmp";
        RemoveFile(temporary);
        if (Exists(NewSettings())) {
            RemoveFile(NewSettings());
            // Durable before the undo is stored: a power cut must not bring settings.json back.
            SyncFolder(m_context.dataFolder);
            Note("removed settings.json; settings.conf was never changed");
        }
        return zel::sOk;
    }

private:
    std::filesystem::path NewSettings() const { return m_context.dataFolder / "settings.json"; }
};

// ------------------------------------------------------------------------------------------------

class FinishActivity final : public ActivityBase {
public:
    explicit FinishActivity(const ActivityContext& context) : ActivityBase(context, 60, "finish") {}

protected:
    zel::result_t Run(StateConfiguration& configuration) override {
        tfu::DistribInfo distrib;
        // Without a stored path there is no download to remove, and the step goes on to the other
        // leftovers.
        if (ReadNode(configuration, &distrib) == zel::sOk && !distrib.distribPath.empty())
            RemoveFile(U8(distrib.distribPath));
        // Falls between the two removals. A repeated run finds the download already gone, which
        // RemoveFile ignores.
        CrashPoint("cleanup");
        RemoveLeftovers(m_context.folders);
        // Nothing left to fail on: what could not be removed stays, and says so.
        if (Exists(m_context.folders.Backup()))
            Note("removed the download; the previous version stays in " +
                 m_context.folders.Backup().string());
        else
            Note("removed the previous version and the download");
        return zel::sOk;
    }

    // What Run removed cannot be brought back.
    zel::result_t Undo(StateConfiguration&) override { return zel::sOk; }
    // Makes Execute apply a requested failure before Run instead of after it, when the previous
    // version would already be gone.
    bool WorkIsFinal() const override { return true; }
};

} // namespace

// ------------------------------------------------------------------------------------------------

const std::vector<ActivityDescription>& ActivityDescriptions() {
    // The names must match those given to the constructors and to CrashPoint. The first point
    // listed is the default: plain "install" means "install:switch", although "extract" is reached
    // earlier.
    static const std::vector<ActivityDescription> descriptions = {
        {"read-config", {"read"}},          {"ask-user", {"ask"}},  {"download", {"half"}},
        {"install", {"switch", "extract"}}, {"migrate", {"write"}}, {"finish", {"cleanup"}},
    };
    return descriptions;
}

// Takes "activity" or "activity:point". On success `point` is filled in, by default if need be. On
// failure both outputs still hold what was typed, and `error` lists the known names.
bool ParseFaultTarget(const std::string& text, std::string* activity, std::string* point,
                      std::string* error) {
    // Without a colon this is npos and the substr below takes the whole text. "install:" leaves
    // the point empty, just like "install".
    const std::size_t colon = text.find(':');
    *activity = text.substr(0, colon);
    *point = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    std::string names;
    for (const ActivityDescription& description : ActivityDescriptions()) {
        // Collected along the way for the last message, which is reached only when the loop has
        // seen every name.
        names += (names.empty() ? "" : ", ") + std::string(description.name);
        if (*activity != description.name) continue;
        if (point->empty()) {
            *point = description.crashPoints.front();
            return true;
        }
        std::string points;
        for (const char* known : description.crashPoints) {
            if (*point == known) return true;
            points += (points.empty() ? "" : ", ") + std::string(known);
        }
        *error = "activity " + *activity + " has no point '" + *point + "' (known: " + points + ")";
        return false;
    }
    *error = "no activity named '" + *activity + "' (known: " + names + ")";
    return false;
}

zel::result_t RegisterActivities(tfu::IStateMachine* stateMachine, const ActivityContext& context) {
    const zel::ComPtr<ActivityBase> activities[] = {
        MakeObject<ReadConfigActivity>(context), MakeObject<AskUserActivity>(context),
        MakeObject<DownloadActivity>(context),   MakeObject<InstallActivity>(context),
        MakeObject<MigrateActivity>(context),    MakeObject<FinishActivity>(context),
    };
    for (const auto& activity : activities) {
        // The name is set before the activity is added, so the timeline knows it before the state
        // machine can run the step.
        if (context.timeline) context.timeline->SetActivityName(activity->GetId(), activity->Name());
        const zel::result_t result = stateMachine->AddActivity(activity->GetId(), activity.Get());
        // Stops at the first failure; activities added before it are not taken out again.
        if (ZEL_FAILED(result)) return result;
    }
    return zel::sOk;
}

ActivityBase::ActivityBase(const ActivityContext& context, std::uint16_t id, std::string name)
    : m_context(context), m_id(id), m_name(std::move(name)) {}

// The engine sees only result codes: whatever derives from std::exception and leaves Run, such as
// a filesystem or number error, becomes a noted eUnexpected.
zel::result_t ActivityBase::Execute(StateConfiguration& configuration) {
    if (Cancelled()) return zel::eCancelled;
    if (m_context.timeline) {
        // The engine has stored this attempt before calling: its count is the one to show.
        tfu::RetryInfo rule;
        tfu::RetryProcessingInfo attempts;
        const bool read =
            ReadNode(configuration, &rule) == zel::sOk && ReadNode(configuration, &attempts) == zel::sOk;
        // Counts as attempt 1 when the records cannot be read or hold no attempts yet.
        m_context.timeline->AttemptStarted(m_id, read && attempts.attempts > 0 ? attempts.attempts : 1,
                                           rule.maxAttempts, rule.periodSeconds);
    }
    try {
        // An ordinary step is failed after Run has succeeded, so its work is really there for a
        // retry or Undo to deal with. A failure of Run itself is passed on unchanged.
        const bool failHere = m_context.faults.failActivity == m_name;
        if (failHere && WorkIsFinal())
            return Fail(zel::eUnspecified,
                        "failing as asked (--fail " + m_name + "), before removing anything");
        const zel::result_t result = Run(configuration);
        if (ZEL_SUCCEEDED(result) && failHere)
            return Fail(zel::eUnspecified, "failing as asked (--fail " + m_name + ")");
        return result;
    } catch (const std::exception& failure) {
        return Fail(zel::eUnexpected, failure.what());
    }
}

// Has the same guard as Execute: after Cancel the undo is not begun, and eCancelled tells the
// caller that it was not done.
zel::result_t ActivityBase::Rollback(StateConfiguration& configuration) {
    if (Cancelled()) return zel::eCancelled;
    try {
        return Undo(configuration);
    } catch (const std::exception& failure) {
        return Fail(zel::eUnexpected, failure.what());
    }
}

// Only raises a flag; the work ends when Run next looks at it. A step that blocks in a call has to
// override this, as AskUserActivity does.
zel::result_t ActivityBase::Cancel() {
    m_cancelled = true;
    return zel::sOk;
}

void ActivityBase::Note(const std::string& text) const {
    if (m_context.timeline) m_context.timeline->Note(m_id, text);
}

// Returns the code it was given so that a caller can note the reason and leave in one statement.
// Unlike Refuse it records no refusal.
zel::result_t ActivityBase::Fail(zel::result_t code, const std::string& text) const {
    Note(text);
    return code;
}

// For problems that another attempt would meet again. The result is the same eProcessFinished as
// for an up-to-date or declined product, so the recorded refusal is what tells them apart.
zel::result_t ActivityBase::Refuse(const std::string& text) const {
    Note(text + "; no further attempt");
    if (m_context.refusal) m_context.refusal->Set(m_name, text);
    return tfu::eProcessFinished;
}

// Both texts change under one lock; a later refusal replaces an earlier one.
void ProcessRefusal::Set(const std::string& activity, const std::string& reason) {
    std::lock_guard lock(m_lock);
    m_activity = activity;
    m_reason = reason;
}

// An empty activity name stands for no refusal, so Set must be given a non-empty one.
bool ProcessRefusal::Refused() const {
    std::lock_guard lock(m_lock);
    return !m_activity.empty();
}

std::string ProcessRefusal::Activity() const {
    std::lock_guard lock(m_lock);
    return m_activity;
}

std::string ProcessRefusal::Reason() const {
    std::lock_guard lock(m_lock);
    return m_reason;
}

void ActivityBase::CrashPoint(const std::string& point) const {
    const FaultPlan& faults = m_context.faults;
    // An empty crashPoint matches every point, so the first one the activity reaches is where it
    // ends.
    if (faults.crashActivity != m_name || (!faults.crashPoint.empty() && faults.crashPoint != point)) return;
    Note("crashing here as asked (--crash-at " + m_name + ":" + point + ")");
    // A killed process does not flush its stdio buffers, so without this the note just made could
    // be lost.
    std::fflush(nullptr);
    os::Kill();
}

// Finds the record by the name in its type's descriptor, so each type stands for one node and
// reader and writer need no shared key. Exceptions from the serializer become eUnexpected, which
// callers treat like a missing record.
template <class T>
zel::result_t ActivityBase::ReadNode(const StateConfiguration& configuration, T* record) const {
    try {
        const auto serializer =
            vq::helpers::JsonSerializer::Create(m_context.locator.Get(), m_context.tracer.Get());
        zel::types::string_t text(configuration.jsonData);
        return serializer->DeserializeNode(text, zel::SerObjDescriptorImpl<T>::GetDescriptor()->name, record);
    } catch (const std::exception&) {
        return zel::eUnexpected;
    }
}

// Opens the existing text as storage and serializes the one node into it, because the other steps'
// records live in the same text. It uses the same descriptor name as ReadNode, so what is written
// here is found there.
template <class T>
zel::result_t ActivityBase::WriteNode(StateConfiguration& configuration, const T& record) const {
    try {
        const auto serializer =
            vq::helpers::JsonSerializer::Create(m_context.locator.Get(), m_context.tracer.Get());
        vq::helpers::JsonSerializer::StoragePtr storage;
        zel::result_t result = serializer->OpenStorage(configuration.jsonData, storage);
        if (ZEL_SUCCEEDED(result))
            result = serializer->SerializeNode(&record, storage,
                                               zel::SerObjDescriptorImpl<T>::GetDescriptor()->name);
        return result;
    } catch (const std::exception&) {
        return zel::eUnexpected;
    }
}

} // namespace vq::host::demo
