/*
 * Turns Ed25519 key bytes into an OpenSSL key object and back again. Raw input passes a length
 * check, and DER input a length and header check, before OpenSSL parses it. The resulting object
 * is stored with a Kind that marks it private or public. That Kind later selects the DER structure
 * written by to_der_encoded and makes to_raw_bytes refuse private keys. Both output methods are
 * rvalue-qualified and use up the key, so one object serves one export.
 */
#include "openssl_sys_binding/ed_key_encoding.hpp"

#include <openssl_sys_binding/mem_bio.hpp>
#include <openssl_sys_binding/openssl_error.hpp>
#include <openssl_sys_binding/private_library_context.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

namespace openssl_sys_binding::ed_key_encoding {

namespace {
// Keys are made in the private library context: in an application whose only provider is this
// module, the default context would route them back into it.
constexpr std::string_view log_target = "openssl_sys_binding::ed_key_encoding";

// Private keys and public points are both 32 bytes long, so length alone cannot tell them apart.
// The caller decides by choosing try_from_bytes or try_from_point.
constexpr std::size_t raw_key_length = 32;
// Fixed bytes in front of a public key: 12 header bytes plus the 32-byte point give the 44 bytes
// that is_der_encoded expects.
constexpr std::array<std::uint8_t, 12> public_key_info_head{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                            0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
// The private counterpart: 16 header bytes plus the 32-byte key give a total of 48.
constexpr std::array<std::uint8_t, 16> private_key_info_head{
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

template <std::size_t N>
bool has_head(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& head) {
    // The size test must come first, because std::equal reads N bytes from the span without
    // checking its end.
    return bytes.size() >= N && std::equal(head.begin(), head.end(), bytes.begin());
}
}  // namespace

// Checks the length only, so any 32 bytes pass whatever they contain. Empty input gets its own
// error, while 31 or 33 bytes give InputNotUnencoded.
std::expected<void, Ed25519KeyInitError> Ed25519Key::is_unencoded(
    std::span<const std::uint8_t> bytes) {
    if (bytes.size() == raw_key_length) {
        return {};
    }
    if (bytes.empty()) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::InputDataIsEmpty));
    }
    KLOG_TRACE("Key data does not represent an unencoded Ed25519 Key.");
    return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::InputNotUnencoded));
}

std::expected<void, Ed25519KeyInitError> Ed25519Key::is_der_encoded(
    std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::InputDataIsEmpty));
    }
    // Length and header must match as a pair: a 48-byte input with the public header is rejected.
    // Both the private and the public form are accepted here, so a caller that needs one of them
    // has to test the header again. The key bytes after the header are not examined.
    if ((bytes.size() == 44 && has_head(bytes, public_key_info_head)) ||
        (bytes.size() == 48 && has_head(bytes, private_key_info_head))) {
        return {};
    }
    KLOG_TRACE("Key data does not represent a DER Encoded Ed25519 Key.");
    return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::InputNotDerEncoded));
}

std::expected<Ed25519Key, Ed25519KeyInitError> Ed25519Key::try_from_bytes(
    std::span<const std::uint8_t> bytes) {
    if (auto shape = is_unencoded(bytes); !shape) {
        return std::unexpected(std::move(shape.error()));
    }
    // The length was checked above, so a null result is a failure inside OpenSSL. Its error queue
    // is captured at once, before another call can add entries to it.
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key_ex(private_library_context(), "ED25519", nullptr,
                                                   bytes.data(), bytes.size()));
    if (!key) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::PKeyInitialization,
                                                   OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Initiated PKey object for private key");
    return Ed25519Key(Kind::Private, std::move(key));
}

std::expected<Ed25519Key, Ed25519KeyInitError> Ed25519Key::try_from_point(
    std::span<const std::uint8_t> bytes) {
    if (auto shape = is_unencoded(bytes); !shape) {
        return std::unexpected(std::move(shape.error()));
    }
    EvpPkeyPtr key(EVP_PKEY_new_raw_public_key_ex(private_library_context(), "ED25519", nullptr,
                                                  bytes.data(), bytes.size()));
    if (!key) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::PKeyInitialization,
                                                   OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Initiated PKey object for public key point");
    return Ed25519Key(Kind::Public, std::move(key));
}

std::expected<Ed25519Key, Ed25519KeyInitError> Ed25519Key::try_from_der_encoded_point(
    std::span<const std::uint8_t> bytes) {
    if (auto shape = is_der_encoded(bytes); !shape) {
        return std::unexpected(std::move(shape.error()));
    }
    // is_der_encoded also lets the 48-byte private form through. This second test keeps it out,
    // and such input is reported as InputNotDerEncoded.
    if (!has_head(bytes, public_key_info_head)) {
        return std::unexpected(
            Ed25519KeyInitError(Ed25519KeyInitError::Variant::InputNotDerEncoded));
    }
    // The decoder advances the pointer it is given, so it works on a local copy.
    const unsigned char* cursor = bytes.data();
    EvpPkeyPtr key(d2i_PUBKEY_ex(nullptr, &cursor, static_cast<long>(bytes.size()),
                                 private_library_context(), nullptr));
    if (!key) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::PKeyInitialization,
                                                   OpenSslErrorStack::capture()));
    }
    // The decoder accepts public keys of many algorithms and picks the type from the data, so the
    // result is confirmed to be Ed25519 before it is labelled as such.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return std::unexpected(Ed25519KeyInitError(Ed25519KeyInitError::Variant::InvalidKeyType));
    }
    KLOG_TRACE("Initiated PKey object for DER encoded public key.");
    return Ed25519Key(Kind::Public, std::move(key));
}

std::expected<std::vector<std::uint8_t>, Ed25519KeyEncodingError> Ed25519Key::to_der_encoded() && {
    using E = Ed25519KeyEncodingError;
    // Moving into a local ties the key's lifetime to this call, so it is released on every return
    // path, errors included.
    Ed25519Key consumed(std::move(*this));
    KLOG_TRACE("Starting DER encoding of PKEY.");
    if (!consumed.key_) {
        return std::unexpected(E(E::Variant::NullPKeyPointer));
    }
    const bool is_public = consumed.kind_ == Kind::Public;
    if (is_public) {
        KLOG_TRACE("Creating memory bio for DER encoding of point.");
    } else {
        KLOG_TRACE("Creating memory bio for DER encoding of PKEY.");
    }
    auto bio = mem_bio::MemBio::new_bio();
    if (!bio) {
        return std::unexpected(E(E::Variant::MemBioInit, std::move(bio.error())));
    }
    if (is_public) {
        KLOG_TRACE("Starting DER encoding of point.");
    } else {
        KLOG_TRACE("Starting DER encoding of PKEY.");
    }
    // Public keys are written as SubjectPublicKeyInfo and private keys as unencrypted PKCS#8, the
    // same two forms that is_der_encoded recognises.
    const int written = is_public ? i2d_PUBKEY_bio(bio->get(), consumed.key_.get())
                                  : i2d_PKCS8PrivateKeyInfo_bio(bio->get(), consumed.key_.get());
    if (written <= 0) {
        return std::unexpected(E(E::Variant::Encoding, OpenSslErrorStack::capture()));
    }
    KLOG_TRACE("Successfully created DER encoding. Reading result from BIO.");
    // The BIO is handed over here and cannot be used afterwards; get_buf returns a copy of its
    // contents.
    auto bytes = mem_bio::MemBio::get_buf(std::move(*bio));
    if (!bytes) {
        return std::unexpected(E(E::Variant::ReadBioError, std::move(bytes.error())));
    }
    KLOG_TRACE("Successfully DER encoded value");
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, Ed25519KeyExtractionError> Ed25519Key::to_raw_bytes() && {
    using E = Ed25519KeyExtractionError;
    Ed25519Key consumed(std::move(*this));
    // Tested before the null check, so a private key without a key object still reports
    // PrivateKeyNotExtractable.
    if (consumed.kind_ == Kind::Private) {
        return std::unexpected(E(E::Variant::PrivateKeyNotExtractable));
    }
    if (!consumed.key_) {
        return std::unexpected(E(E::Variant::NullPKey));
    }
    KLOG_TRACE("Allocating buffer for Ed25519 public key point");
    std::vector<std::uint8_t> point(raw_key_length);
    // On entry this holds the buffer capacity, and OpenSSL overwrites it with the number of bytes
    // written.
    std::size_t length = point.size();
    if (EVP_PKEY_get_raw_public_key(consumed.key_.get(), point.data(), &length) <= 0) {
        return std::unexpected(E(E::Variant::PointExtraction, OpenSslErrorStack::capture()));
    }
    // Checks the reported length, not the buffer size, which is 32 in any case. The min keeps
    // first() inside the vector, and a shorter result, say 31, fails as PointValidation.
    auto shape = is_unencoded(std::span(point).first(std::min(length, raw_key_length)));
    if (!shape) {
        return std::unexpected(E(E::Variant::PointValidation, std::move(shape.error())));
    }
    KLOG_TRACE("Successfully extracted the public key point");
    return point;
}

}  // namespace openssl_sys_binding::ed_key_encoding
