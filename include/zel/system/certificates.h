// The machine's root certificate store: enumerate its DER certificates and check the chain of
// one of them at a given time.
//
// POSIX: the store is the system CA bundle (/etc/ssl/certs/ca-certificates.crt) unless a source
// is set: SetRootCertificateSource, else the environment variable VQ_ROOT_CERTIFICATES. A source
// is a file of PEM certificates or one DER certificate, or a directory whose regular files are
// read in name order (other files are skipped). Duplicates count once.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace zel::system {

struct CertificateStore;
using CertificateStoreHandle = CertificateStore*;

// One certificate of an open store; valid until the store is closed.
struct CertificateContext {
    const std::uint8_t* encoded; // DER
    std::uint32_t encodedSize;
    CertificateStore* store;
};

// Trust problems reported by CertGetCertificateChain (bits of the error status).
inline constexpr std::uint32_t kCertTrustNoError = 0;
inline constexpr std::uint32_t kCertTrustIsNotTimeValid = 0x00000001;
inline constexpr std::uint32_t kCertTrustIsNotSignatureValid = 0x00000008;
inline constexpr std::uint32_t kCertTrustIsUntrustedRoot = 0x00000020;
inline constexpr std::uint32_t kCertTrustIsPartialChain = 0x00010000;
// Chain flags.
inline constexpr std::uint32_t kCertChainRevocationCheckChain = 0x20000000;

// Last error when an enumeration reaches the end.
inline constexpr std::uint32_t kCryptErrorNotFound = 0x80092004;

// Where the POSIX store reads from; null or empty goes back to the default. Takes effect at the
// next open.
void SetRootCertificateSource(const char* path);

// Opens a snapshot of the named store; only "ROOT" exists. Files holding no certificate are
// skipped, so a store may be empty. nullptr + last error on failure: 87 for another name, 2 or 3
// when the source is missing, 5 when it cannot be read.
CertificateStoreHandle CertOpenSystemStoreW(const char16_t* storeName);
bool CertCloseStore(CertificateStoreHandle store);

// The certificate after `previous` (nullptr: the first); nullptr at the end with last error
// kCryptErrorNotFound.
const CertificateContext* CertEnumCertificatesInStore(CertificateStoreHandle store,
                                                      const CertificateContext* previous);
// Contexts belong to their store; freeing one before the store is closed is allowed and does
// nothing else.
bool CertFreeCertificateContext(const CertificateContext* context);

// Builds the chain from `certificate` to a self-signed root of its store, every certificate
// checked for its signature and for validity at `fileTime` (100 ns units since 1601-01-01 UTC).
// *errorStatus receives kCertTrust* bits, kCertTrustNoError for a sound chain. flags: 0 or
// kCertChainRevocationCheckChain (the POSIX store has no revocation data; no bit is set for it).
// false + last error only when the chain cannot be built at all (87 for null arguments).
bool CertGetCertificateChain(const CertificateContext* certificate, std::uint64_t fileTime,
                             std::uint32_t flags, std::uint32_t* errorStatus);

} // namespace zel::system
