// The publisher's keys on Linux: OpenSSL, with the PEM key files zelhost keygen writes and
// zelhost publish reads.
#include "host/core/updater/metadata_signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {

// EVP_PKEY_free accepts null, so a Key whose generation or parsing failed can simply be dropped.
struct MetadataSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// OpenSSL reports the group as prime256v1, although Generate asks for it as "P-256", so this is
// the name to compare. The base id is tested first, so an RSA key stops there.
bool IsP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
           EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
           std::string_view(group, length) == "prime256v1";
}

// Creates the file or fails, and removes it again when a later write, flush or close fails. When
// the open itself fails nothing is unlinked, since the file found there may be an existing key.
bool WriteNewFile(const std::filesystem::path& file, const std::string& content, mode_t mode,
                  std::string* error) {
    // O_EXCL makes the existence check and the creation one step, so two runs at once cannot both
    // create the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return *error = "cannot create " + file.string() + ": " + std::strerror(errno) +
                        (errno == EEXIST ? " (an existing key is never replaced)" : ""),
               false;
    // The mode asked for, whatever the umask left of it.
    bool written = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    // write may take fewer bytes than it was given, so the loop goes on from done. A return of 0
    // counts as a failure, otherwise the loop might never end.
    while (written && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            written = false;
        else
            done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    written = ::close(fd) == 0 && written;
    if (!written) {
        ::unlink(file.c_str());
        return *error = "cannot write " + file.string(), false;
    }
    return true;
}

} // namespace

MetadataSigner::MetadataSigner(std::unique_ptr<Key> key) : m_key(std::move(key)) {}
MetadataSigner::~MetadataSigner() = default;

std::unique_ptr<MetadataSigner> MetadataSigner::Generate(std::string* error) {
    auto key = std::make_unique<Key>();
    key->pkey = EVP_EC_gen("P-256");
    if (!key->pkey) return *error = "cannot generate a P-256 key", nullptr;
    return std::unique_ptr<MetadataSigner>(new MetadataSigner(std::move(key)));
}

std::unique_ptr<MetadataSigner> MetadataSigner::FromPrivateKeyPem(std::string_view pem, std::string* error) {
    // The BIO reads the caller's bytes in place without copying them, so pem must stay alive until
    // the parse is done.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    auto key = std::make_unique<Key>();
    if (bio) key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    // A failed parse leaves entries in the thread's OpenSSL error queue, where later code could
    // mistake them for its own.
    ERR_clear_error();
    if (!key->pkey) return *error = "not a PEM private key", nullptr;
    if (!IsP256(key->pkey)) return *error = "not a P-256 private key", nullptr;
    return std::unique_ptr<MetadataSigner>(new MetadataSigner(std::move(key)));
}

std::unique_ptr<MetadataSigner> MetadataSigner::FromPrivateKeyFile(const std::filesystem::path& file,
                                                                   std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return *error = "cannot read " + file.string(), nullptr;
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto signer = FromPrivateKeyPem(pem, error);
    // The BIO that read this text is gone by now, so it can be wiped, whether or not it held a
    // usable key.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!signer) *error = file.string() + ": " + *error;
    return signer;
}

std::string MetadataSigner::PublicKey() const {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(m_key->pkey, &der);
    if (length <= 0) return {};
    std::string text = Base64Encode(std::string_view(reinterpret_cast<const char*>(der), length));
    OPENSSL_free(der);
    return text;
}

std::string MetadataSigner::Sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string der(128, '\0');
    // Going in, this is the room in der; coming out, the bytes used. A P-256 signature in DER
    // needs at most 72: 2 for the sequence header and 2 + 33 for each integer.
    std::size_t length = der.size();
    const bool signedOk =
        context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, m_key->pkey) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!signedOk) return {};
    // DER (r, s) to the fixed-width form the metadata carries.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    if (!sig) return {};
    std::string raw(64, '\0');
    // DER drops leading zero bytes, so r or s can be shorter than 32 bytes; the padded conversion
    // puts the zeros back. An r of 31 bytes becomes one zero byte and those 31, which keeps s at
    // offset 32.
    const bool converted =
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    return converted ? raw : std::string();
}

bool MetadataSigner::WriteKeyFiles(const std::filesystem::path& privateFile,
                                   const std::filesystem::path& publicFile, std::string* error) const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return *error = "cannot encode the private key", false;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<std::size_t>(length));
    std::error_code code;
    // Checked before the private key is written, so a leftover public file fails the call with
    // nothing created. WriteNewFile still refuses a file that appears after this check.
    if (std::filesystem::exists(publicFile, code))
        return *error =
                   "cannot create " + publicFile.string() + ": it exists (an existing key is never replaced)",
               false;
    const bool written = WriteNewFile(privateFile, pem, 0600, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!written) return false;
    // A private key left without its public file would block the next run, because WriteNewFile
    // does not replace it, so the first file is removed again.
    if (!WriteNewFile(publicFile, PublicKey() + "\n", 0644, error)) {
        ::unlink(privateFile.c_str());
        return false;
    }
    return true;
}

} // namespace vq::host::updates
