/*
 * Decides how much of an earlier partial download can be kept and prepares the transfer of the
 * rest. Begin asks the server for its validators, compares them with the stored identity through
 * BytesToKeep, and sets m_offset, on which both Open and Request depend. So Begin comes first,
 * then Request, and AnswerContinues tells whether the server's reply fits that offset; if not,
 * StartOver resets it to 0. The transfer itself and the final hash check are left to the caller.
 */
#include "host/demo/resumable_download.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/core/durable_file.h"
#include "host/demo/os_files.h"
#include "host/demo/package.h"
#include "host/demo/timeline.h"

namespace vq::host::demo {

namespace http = vq::service::http;
namespace fs = std::filesystem;

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the result does not depend on the locale.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string Percent(std::uint64_t part, std::uint64_t whole) {
    return std::to_string(whole == 0 ? 0 : part * 100 / whole) + "%";
}

// A weak ETag (W/"...") never matches for a range: it may name bodies that differ byte by byte.
bool Strong(const std::string& etag) { return !etag.starts_with("W/"); }

} // namespace

fs::path IdentityFileOf(const fs::path& part) {
    fs::path file = part;
    file += ".resume";
    return file;
}

// A missing url, size or sha256, or a value of the wrong type, throws and makes the result false;
// the two validators may be absent. *identity is assigned only after everything was read, so a
// failure leaves it unchanged.
bool ReadPartIdentity(const fs::path& part, PartIdentity* identity) {
    std::ifstream in(IdentityFileOf(part), std::ios::binary);
    if (!in) return false;
    try {
        const auto json = nlohmann::json::parse(in);
        PartIdentity read;
        read.url = json.at("url").get<std::string>();
        read.size = json.at("size").get<std::uint64_t>();
        read.sha256 = json.at("sha256").get<std::string>();
        read.etag = json.value("etag", std::string());
        read.lastModified = json.value("lastModified", std::string());
        *identity = std::move(read);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool WritePartIdentity(const fs::path& part, const PartIdentity& identity, std::string* error) {
    nlohmann::ordered_json json;
    json["url"] = identity.url;
    json["size"] = identity.size;
    json["sha256"] = identity.sha256;
    json["etag"] = identity.etag;
    json["lastModified"] = identity.lastModified;
    return durable::WriteFileDurably(IdentityFileOf(part), json.dump() + "\n", error);
}

// Errors are ignored, and a file that does not exist is not one.
void DiscardPartial(const fs::path& part) {
    std::error_code code;
    fs::remove(part, code);
    fs::remove(IdentityFileOf(part), code);
}

std::string HeaderValue(const zel::types::vector_t<http::HeaderPair>& headers, std::string_view name) {
    for (const http::HeaderPair& header : headers)
        if (SameText(header.name.view(), name)) return std::string(header.value.view());
    return {};
}

// The checks run from the stored identity to the server's present state, and the first that fails
// gives the reason. The result is either 0 or the whole of partSize, never something between.
std::uint64_t BytesToKeep(std::uint64_t partSize, const PartIdentity* stored, const PartIdentity& current,
                          bool serverTakesRanges, std::string* reason) {
    reason->clear();
    if (partSize == 0) return 0;
    auto startOver = [&](std::string why) {
        *reason = "the partial download (" + SizeText(partSize) + ") is not continued: " + std::move(why);
        return std::uint64_t{0};
    };
    if (!stored) return startOver("nothing says what it is");
    if (stored->url != current.url || stored->size != current.size || stored->sha256 != current.sha256)
        return startOver("it belongs to another distribution");
    if (partSize > current.size)
        return startOver("it is longer than the " + SizeText(current.size) + " announced");
    if (stored->Validator().empty())
        return startOver("the server named no version of it (ETag, Last-Modified)");
    // An ETag on either side makes ETags decide alone, so one that appeared or vanished since
    // counts as a change. Last-Modified is compared only when neither side has an ETag.
    if (!current.etag.empty() || !stored->etag.empty()) {
        if (stored->etag != current.etag) return startOver("the server's ETag has changed");
        if (!Strong(current.etag)) return startOver("the server's ETag is weak");
    } else if (stored->lastModified != current.lastModified) {
        return startOver("the file on the server has changed (Last-Modified)");
    }
    // A complete part needs no request: only its hash is left to check.
    if (partSize < current.size && !serverTakesRanges) return startOver("the server does not send ranges");
    return partSize;
}

// Demands the exact range: for offset 300 of 1000 bytes it must read "bytes 300-999/1000". A 200
// carries the body from byte 0, and appending that to the part would corrupt it.
bool AnswerContinues(std::uint16_t status, const zel::types::vector_t<http::HeaderPair>& headers,
                     std::uint64_t offset, std::uint64_t size) {
    if (status != 206) return false;
    // "bytes <first>-<last>/<size>"
    const std::string range = HeaderValue(headers, "Content-Range");
    const std::string expected =
        "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
    return range == expected;
}

int ResumableDownload::Begin(http::IClient* client, std::string* note, std::string* error) {
    note->clear();
    // The server's validators of the body as it is now. Without an answer the download runs as
    // one that cannot be resumed; the transfer itself reports what is wrong with the server.
    http::RequestParams head;
    head.timeoutMs = 15'000;
    http::ResponseInfo response;
    bool takesRanges = false;
    // Only a 200 fills in the validators, and these then go into the identity file and into
    // If-Range.
    if (client && client->Head(zel::types::string_t(m_wanted.url), head, &response) == zel::sOk &&
        response.statusCode == 200) {
        m_wanted.etag = HeaderValue(response.headers, "ETag");
        m_wanted.lastModified = HeaderValue(response.headers, "Last-Modified");
        takesRanges = SameText(HeaderValue(response.headers, "Accept-Ranges"), "bytes");
    }

    std::error_code code;
    const std::uintmax_t partSize = fs::exists(m_part, code) ? fs::file_size(m_part, code) : 0;
    PartIdentity stored;
    const bool known = ReadPartIdentity(m_part, &stored);
    std::string reason;
    // A part whose size cannot be read is treated as empty, so the download starts at byte 0.
    m_offset = BytesToKeep(code ? 0 : partSize, known ? &stored : nullptr, m_wanted, takesRanges, &reason);
    if (m_offset > 0)
        *note = "resuming the download at " + SizeText(m_offset) + " of " + SizeText(m_wanted.size) + " (" +
                Percent(m_offset, m_wanted.size) + "), kept from an earlier attempt";
    else
        *note = reason;
    return Open(error);
}

// For when the answer does not continue the part. The descriptor from Begin is not closed here; it
// stays the caller's to close.
int ResumableDownload::StartOver(std::string* error) {
    m_offset = 0;
    return Open(error);
}

int ResumableDownload::Open(std::string* error) {
    // The identity first: a part file is never longer than what its identity describes.
    if (m_offset == 0) DiscardPartial(m_part);
    // At offset 0 the old part is already removed, so the new identity does not get to describe
    // bytes of another body. A crash right after this leaves an identity without a part, which the
    // next Begin counts as 0 bytes.
    if (!WritePartIdentity(m_part, m_wanted, error)) return -1;
    // Cut only what is too long: a truncation to 0 makes ext4 write the whole file back when it
    // is closed, which a process killed during the download then waits for.
    std::error_code code;
    const std::uintmax_t size = fs::exists(m_part, code) ? fs::file_size(m_part, code) : 0;
    // Normally the sizes agree already; this acts when the old part could not be removed or its
    // size changed since Begin measured it.
    if (!code && size != m_offset) fs::resize_file(m_part, m_offset, code);
    // Opened without O_TRUNC, which would drop the kept bytes, so the position has to be moved to
    // the offset by hand.
    const int fd = code ? -1 : os::Open(m_part, O_WRONLY | O_CREAT);
    if (fd < 0 || !os::SeekTo(fd, m_offset)) {
        *error = "cannot write " + m_part.string() + ": " + (code ? code.message() : std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

http::RequestParams ResumableDownload::Request() const {
    http::RequestParams request;
    // A complete part leaves nothing to ask for: a range starting at the body's size cannot be
    // satisfied. The plain request returned then would fetch everything, so compare Offset with
    // the size before sending it.
    if (m_offset == 0 || m_offset >= m_wanted.size) return request;
    request.headers.push_back(
        {zel::types::string_t("Range"), zel::types::string_t("bytes=" + std::to_string(m_offset) + "-")});
    // With If-Range the server sends the range only if the validator still matches, and otherwise
    // the whole new body with a 200, which AnswerContinues turns down.
    request.headers.push_back({zel::types::string_t("If-Range"), zel::types::string_t(m_wanted.Validator())});
    return request;
}

} // namespace vq::host::demo
