// A download that survives its attempt: the part file stays when a transfer ends early (a crash,
// Ctrl-C, a lost connection), and beside it `<part>.resume` says what body it is the beginning of
// (URL, announced size and SHA-256, the server's ETag or Last-Modified). The next attempt, in
// this process or another, asks for the rest with Range and If-Range; whatever does not fit
// (another body, a server that does not resume, a part longer than announced) starts over from
// byte 0. The SHA-256 of the whole file is still what decides whether it is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vq/services/http_client.h"

namespace vq::host::demo {

// What a part file is the beginning of.
struct PartIdentity {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string etag;
    std::string lastModified;

    // What If-Range sends: the ETag when the server gave one.
    const std::string& Validator() const { return etag.empty() ? lastModified : etag; }
};

std::filesystem::path IdentityFileOf(const std::filesystem::path& part);
// false when there is none or it cannot be read as one.
bool ReadPartIdentity(const std::filesystem::path& part, PartIdentity* identity);
// Written whole or not at all, and flushed: it is trusted after a restart.
bool WritePartIdentity(const std::filesystem::path& part, const PartIdentity& identity, std::string* error);
// The part file and its identity.
void DiscardPartial(const std::filesystem::path& part);

// The first value of a response header, its name matched without regard to case; empty if absent.
std::string HeaderValue(const zel::types::vector_t<vq::service::http::HeaderPair>& headers,
                        std::string_view name);

// Whether the part file (`partSize` bytes, described by `stored`) can be continued from the server
// that now describes the body as `current` (from a HEAD request). Returns the bytes kept, 0 when
// it starts over; `reason` says why a partial download is not continued.
std::uint64_t BytesToKeep(std::uint64_t partSize, const PartIdentity* stored, const PartIdentity& current,
                          bool serverTakesRanges, std::string* reason);

// True when an answer continues a part file of `offset` bytes: 206 with the range from `offset`
// to the end of a body of `size` bytes.
bool AnswerContinues(std::uint16_t status, const zel::types::vector_t<vq::service::http::HeaderPair>& headers,
                     std::uint64_t offset, std::uint64_t size);

// One attempt's download into a part file, from where an earlier attempt stopped when it can.
class ResumableDownload {
public:
    ResumableDownload(std::filesystem::path part, PartIdentity wanted)
        : m_part(std::move(part)), m_wanted(std::move(wanted)) {}

    // Asks the server for its validators, keeps what of the part file it can, records the
    // identity and opens the part file at its end. Returns the descriptor (the caller owns it)
    // or -1 with `error`. `note` says what happened to an earlier partial download, if any.
    int Begin(vq::service::http::IClient* client, std::string* note, std::string* error);
    // From byte 0 again: the part file emptied. Same return as Begin.
    int StartOver(std::string* error);

    std::uint64_t Offset() const { return m_offset; }
    // The request of the transfer: Range and If-Range when it continues the part file.
    vq::service::http::RequestParams Request() const;

private:
    int Open(std::string* error);

    const std::filesystem::path m_part;
    PartIdentity m_wanted;
    std::uint64_t m_offset = 0;
};

} // namespace vq::host::demo
