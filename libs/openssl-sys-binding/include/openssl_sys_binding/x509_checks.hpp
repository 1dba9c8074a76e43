// Checks over certificates given as PEM text: expiry and signature algorithm of a trust anchor
// chain, and the extended key usage of a client certificate.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace openssl_sys_binding::x509_checks {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(X509ChainError, CertificateParsing, NoCertificatesFound, OpensslInternal,
                     CertificateExpired, UnsupportedSignatureAlgorithm) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"CertificateParsing", "Failed to parse the provided certificate object. Reason: {inner}",
         Answer::No, Answer::No},
        {"NoCertificatesFound", "No valid certificates found in the provided object.", Answer::No,
         Answer::No},
        {"OpensslInternal", "{}. Reason: {inner}", Answer::Yes, Answer::No},
        {"CertificateExpired", "Expected valid certificate. Found expired certificate at index: {}",
         Answer::No, Answer::No},
        {"UnsupportedSignatureAlgorithm",
         "Certificate at index: {} uses unsupported signing algorithm", Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(X509ExtendedKeyUsageError, X509ChainCheckError, ParsingError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"X509ChainCheckError", "", Answer::Inner, Answer::No},
        {"ParsingError", "{}", Answer::No, Answer::No},
    };
};

// The certificates of a PEM text, in text order.
class X509Chain {
  public:
    // Parses every certificate and refuses the chain when one has expired (notAfter only).
    static std::expected<X509Chain, X509ChainError> check_chain_expiration(
        std::span<const std::uint8_t> pem);
    // Refuses MD5, SHA-1 and signature algorithms OpenSSL cannot resolve.
    std::expected<void, X509ChainError> check_signing_algorithm() const;

    const std::vector<X509Ptr>& certificates() const noexcept { return certificates_; }

  private:
    explicit X509Chain(std::vector<X509Ptr> certificates)
        : certificates_(std::move(certificates)) {}
    std::vector<X509Ptr> certificates_;
};

struct ExtendedKeyUsage {
    // X509_get_extended_key_usage flags (0x2: TLS client authentication; all bits when absent).
    std::uint32_t usage = 0;
    // Whether the extension is present and marked critical.
    bool critical = false;
};

// The extended key usage of the first certificate of the text.
std::expected<ExtendedKeyUsage, X509ExtendedKeyUsageError> get_extended_key_usage(
    std::span<const std::uint8_t> pem);

}  // namespace openssl_sys_binding::x509_checks
