// The pure rules of the signature operations: digest names, padding names, PSS salt lengths, the
// DER DigestInfo prefix and the DER AlgorithmIdentifier of each signature kind, and the largest
// signature of a key. No OpenSSL object and no session is involved.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/session/crypto_errors.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrion_openssl_provider::signature {

using DigestMechanism = kestrion_core::session::digest::DigestMechanism;
using kestrion_core::session::digest::digest_length;
using Bytes = std::vector<std::uint8_t>;

enum class PadMode : std::uint8_t { Pkcs1v15, Pss, NoPadding };

// OpenSSL's names and aliases of SHA-1 and SHA-2 (224 to 512), without regard to case; every
// other digest (SHA-512/256, SHA-3, ...) is unsupported.
std::optional<DigestMechanism> parse_digest_name(std::string_view name) noexcept;
// "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512": OpenSSL's canonical names.
std::string_view digest_name(DigestMechanism digest) noexcept;
kestrion_core::HashAlgorithm hash_algorithm(DigestMechanism digest) noexcept;

// "pkcs1"/"pkcs1_padding" and "pss"/"rsa_pss_padding", without regard to case.
std::optional<PadMode> parse_pad_mode(std::string_view text) noexcept;
// RSA_PKCS1_PADDING (1) and RSA_PKCS1_PSS_PADDING (6).
std::optional<PadMode> pad_mode_from_int(int value) noexcept;
int pad_mode_to_int(PadMode mode) noexcept;
std::string_view pad_mode_name(PadMode mode) noexcept;

// "digest" -1, "auto" -2, "max" -3, "auto-digestmax" -4; otherwise a decimal 32-bit integer;
// text that is none of these reads as 0.
int parse_salt_length(std::string_view text) noexcept;
std::string salt_length_text(int value);

// The salt length in bytes the HSM is asked for: requested -1..-4 or a byte count, at most the
// digest length (the HSM's limit). Errors are messages.
std::expected<std::size_t, std::string> compute_pss_salt_length(int requested,
                                                                DigestMechanism digest,
                                                                std::uint32_t key_bits);

// The DER DigestInfo of RFC 8017 for `digest` wrapped around `hash` (PKCS#1 v1.5 signing).
Bytes digest_info(DigestMechanism digest, std::span<const std::uint8_t> hash);
// The same into `out`: its length there, nothing when it does not fit. A DigestInfo is at most
// kMaxDigestInfo bytes longer than its hash.
inline constexpr std::size_t kMaxDigestInfo = 24;
std::optional<std::size_t> digest_info_into(DigestMechanism digest,
                                            std::span<const std::uint8_t> hash,
                                            std::span<std::uint8_t> out);

// The DER AlgorithmIdentifier of a signature: sha*WithRSAEncryption (NULL parameters),
// RSASSA-PSS with its parameters (MGF1 with the same digest), ecdsa-with-SHA* (no parameters).
Bytes rsa_pkcs1_algorithm_id(DigestMechanism digest);
Bytes rsa_pss_algorithm_id(DigestMechanism digest, DigestMechanism mgf1_digest,
                           std::size_t salt_length);
Bytes ecdsa_algorithm_id(DigestMechanism digest);

// The largest DER ECDSA-Sig-Value for a group order of `order_bits` bits (OpenSSL's "max-size").
std::size_t ecdsa_max_signature_size(std::uint32_t order_bits) noexcept;

}  // namespace kestrion_openssl_provider::signature
