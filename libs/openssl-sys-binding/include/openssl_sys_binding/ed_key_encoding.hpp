// Ed25519 keys between the HSM's raw 32-byte forms and their RFC 8410 DER forms
// (SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo), through an OpenSSL key object.
#pragma once

#include <openssl_sys_binding/ossl_ptr.hpp>

#include <kestrion_core/error_table.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace openssl_sys_binding::ed_key_encoding {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

KESTRION_TABLE_ERROR(Ed25519KeyInitError, PKeyInitialization, InputNotDerEncoded, InputNotUnencoded,
                     InputDataIsEmpty, KeyValidationFailed, InvalidKeyType) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PKeyInitialization", "Failed to initialize PKey object: {inner}", Answer::Yes,
         Answer::No},
        {"InputNotDerEncoded", "Input data provided doesn't represent a DER encoded Ed25519 key.",
         Answer::No, Answer::No},
        {"InputNotUnencoded", "Input data provided doesn't represent a raw Ed25519 key.",
         Answer::No, Answer::No},
        {"InputDataIsEmpty", "Input data provided is empty.", Answer::No, Answer::No},
        {"KeyValidationFailed", "", Answer::Inner, Answer::Inner},
        {"InvalidKeyType", "Input data doesn't represent a Ed25519 key.", Answer::No, Answer::No},
    };
};

// MemBioInit holds the OpenSSL error snapshot of the failed buffer creation; ReadBioError holds
// the memory buffer's read error, whose own row decides cause and retry.
KESTRION_TABLE_ERROR(Ed25519KeyEncodingError, MemBioInit, ReadBioError, NullPKeyPointer, Encoding) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"MemBioInit", "Failed to initialize memory buffer for DER encoding. Error: {inner}.",
         Answer::Yes, Answer::Yes},
        {"ReadBioError", "", Answer::Inner, Answer::Inner},
        {"NullPKeyPointer", "Null pkey provided for encoding operation not permitted.", Answer::No,
         Answer::No},
        {"Encoding", "Encoding of PKey failed: {inner}", Answer::Yes, Answer::No},
    };
};

// The import converts it into its own error.
KESTRION_TABLE_ERROR(Ed25519KeyExtractionError, PrivateKeyNotExtractable, PointExtraction, NullPKey,
                     PointValidation) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"PrivateKeyNotExtractable", "Key provided for extraction operation not permitted.",
         Answer::No, Answer::No},
        {"PointExtraction", "Extraction of decoded point failed: {inner}", Answer::No, Answer::No},
        {"NullPKey", "Null pkey provided extracting operation not permitted.", Answer::No,
         Answer::No},
        {"PointValidation", "Extracted point format validation failed: {inner}", Answer::No,
         Answer::No},
    };
};

class Ed25519Key {
  public:
    enum class Kind : std::uint8_t { Private, Public };

    // 32 raw private key bytes.
    static std::expected<Ed25519Key, Ed25519KeyInitError> try_from_bytes(
        std::span<const std::uint8_t> bytes);
    // The 32-byte public point.
    static std::expected<Ed25519Key, Ed25519KeyInitError> try_from_point(
        std::span<const std::uint8_t> bytes);
    // A 44-byte SubjectPublicKeyInfo.
    static std::expected<Ed25519Key, Ed25519KeyInitError> try_from_der_encoded_point(
        std::span<const std::uint8_t> bytes);

    // Only the length counts: 32 bytes.
    static std::expected<void, Ed25519KeyInitError> is_unencoded(
        std::span<const std::uint8_t> bytes);
    // The SubjectPublicKeyInfo head at 44 bytes or the PrivateKeyInfo head at 48 bytes.
    static std::expected<void, Ed25519KeyInitError> is_der_encoded(
        std::span<const std::uint8_t> bytes);

    // SubjectPublicKeyInfo for a public key, PrivateKeyInfo for a private key.
    std::expected<std::vector<std::uint8_t>, Ed25519KeyEncodingError> to_der_encoded() &&;
    // The public point; a private key is never handed out raw.
    std::expected<std::vector<std::uint8_t>, Ed25519KeyExtractionError> to_raw_bytes() &&;

    Kind kind() const noexcept { return kind_; }

  private:
    Ed25519Key(Kind kind, EvpPkeyPtr key) : kind_(kind), key_(std::move(key)) {}
    Kind kind_;
    EvpPkeyPtr key_;
};

}  // namespace openssl_sys_binding::ed_key_encoding
