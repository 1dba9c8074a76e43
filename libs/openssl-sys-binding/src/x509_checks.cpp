/*
 * Parses PEM certificates and judges them by expiry, signature digest and extended key usage. The
 * expiry check and the usage lookup both start in read_certificates, which hands back at least one
 * certificate or an error. check_chain_expiration returns an X509Chain only when no certificate
 * has expired, and check_signing_algorithm then works on the certificates that object owns.
 * OpenSSL's error queue is shared state, so it is emptied before parsing and read right after a
 * failure.
 */
#include "openssl_sys_binding/x509_checks.hpp"

#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/private_library_context.hpp>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

namespace openssl_sys_binding::x509_checks {

namespace {

// Reads "CERTIFICATE" blocks until no further block starts; anything else that goes wrong while
// reading is a parsing failure.
std::expected<std::vector<X509Ptr>, X509ChainError> read_certificates(
    std::span<const std::uint8_t> pem) {
    using V = X509ChainError::Variant;
    // BIO_new_mem_buf takes its length as an int, so a larger size would not survive the cast
    // below.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(X509ChainError(V::CertificateParsing, OpenSslErrorStack::capture()));
    }
    if (pem.empty()) {
        return std::unexpected(X509ChainError(V::NoCertificatesFound));
    }
    // The loop decides by the newest queued error and capture() reports the queue, so entries left
    // by earlier calls must go first.
    discard_error_stack();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return std::unexpected(X509ChainError(V::CertificateParsing, OpenSslErrorStack::capture()));
    }
    std::vector<X509Ptr> certificates;
    for (;;) {
        X509Ptr certificate = read_pem_certificate(bio.get(), private_library_context());
        if (certificate) {
            certificates.push_back(std::move(certificate));
            continue;
        }
        // Peeking leaves the entry queued for capture(). With two blocks in the input, the third
        // read ends in PEM_R_NO_START_LINE, the normal finish; any other error drops the
        // certificates read so far.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            discard_error_stack();
            break;
        }
        return std::unexpected(X509ChainError(V::CertificateParsing, OpenSslErrorStack::capture()));
    }
    if (certificates.empty()) {
        return std::unexpected(X509ChainError(V::NoCertificatesFound));
    }
    return certificates;
}

}  // namespace

std::expected<X509Chain, X509ChainError> X509Chain::check_chain_expiration(
    std::span<const std::uint8_t> pem) {
    using V = X509ChainError::Variant;
    auto certificates = read_certificates(pem);
    if (!certificates) {
        return std::unexpected(std::move(certificates.error()));
    }
    Asn1TimePtr now(X509_gmtime_adj(nullptr, 0));
    if (!now) {
        return std::unexpected(X509ChainError(
            V::OpensslInternal, OpenSslErrorStack::capture(),
            {kestrion_core::plain_field("Failed to convert current time to Asn1Time format")}));
    }
    for (std::size_t index = 0; index < certificates->size(); ++index) {
        int days = 0;
        int seconds = 0;
        // The difference runs from notAfter to now. A certificate that ended 25 hours ago gives
        // days 1 and seconds 3600; one that ends at this very second gives 0 and 0 and still
        // passes.
        if (ASN1_TIME_diff(&days, &seconds, X509_get0_notAfter((*certificates)[index].get()),
                           now.get()) <= 0) {
            return std::unexpected(X509ChainError(
                V::OpensslInternal, OpenSslErrorStack::capture(),
                {kestrion_core::plain_field(
                    "Failed to compare Asn1Time from certificate with current time.")}));
        }
        // days and seconds share their sign: positive when now lies after notAfter.
        if (days > 0 || seconds > 0) {
            return std::unexpected(
                X509ChainError(V::CertificateExpired, {kestrion_core::number_field(index)}));
        }
    }
    return X509Chain(std::move(*certificates));
}

std::expected<void, X509ChainError> X509Chain::check_signing_algorithm() const {
    for (std::size_t index = 0; index < certificates_.size(); ++index) {
        const int signature_nid = X509_get_signature_nid(certificates_[index].get());
        int digest_nid = NID_undef;
        int key_nid = NID_undef;
        // A signature NID that OpenSSL cannot map is refused like MD5 and SHA-1. Schemes with no
        // separate digest, such as Ed25519, leave NID_undef in digest_nid and pass.
        if (OBJ_find_sigid_algs(signature_nid, &digest_nid, &key_nid) <= 0 ||
            digest_nid == NID_md5 || digest_nid == NID_sha1) {
            return std::unexpected(
                X509ChainError(X509ChainError::Variant::UnsupportedSignatureAlgorithm,
                               {kestrion_core::number_field(index)}));
        }
    }
    return {};
}

std::expected<ExtendedKeyUsage, X509ExtendedKeyUsageError> get_extended_key_usage(
    std::span<const std::uint8_t> pem) {
    auto certificates = read_certificates(pem);
    if (!certificates) {
        return std::unexpected(
            X509ExtendedKeyUsageError(X509ExtendedKeyUsageError::Variant::X509ChainCheckError,
                                      std::move(certificates.error())));
    }
    // front() is valid because read_certificates never returns an empty vector. The pointer is
    // borrowed from certificates; later blocks must parse but are not examined.
    X509* first = certificates->front().get();
    ExtendedKeyUsage result;
    // The -1 starts the search at the first extension. When there is none, critical keeps its
    // default.
    const int position = X509_get_ext_by_NID(first, NID_ext_key_usage, -1);
    if (position >= 0) {
        switch (X509_EXTENSION_get_critical(X509_get_ext(first, position))) {
            case 0:
                result.critical = false;
                break;
            case 1:
                result.critical = true;
                break;
            default:
                return std::unexpected(X509ExtendedKeyUsageError(
                    X509ExtendedKeyUsageError::Variant::ParsingError,
                    {kestrion_core::plain_field("Failed to get extension critical")}));
        }
    }
    // OpenSSL returns UINT32_MAX when the extension is absent, so no restriction reads as all bits
    // set.
    result.usage = X509_get_extended_key_usage(first);
    return result;
}

}  // namespace openssl_sys_binding::x509_checks
