// One HSM signature per call over bytes that are complete: the session's one-shot signing call
// (its opening checks and the one sign request, with no streaming task), or, with a session that
// has none, its signing stream fed the bytes as the only chunk. The calling thread waits through
// the blocking bridge.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/objects/key.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestrion_openssl_provider::signature::hsm {

using Bytes = std::vector<std::uint8_t>;

// Failures are the text for the log line ("Runtime not initialized", the session's message).
using SignResult = std::expected<Bytes, std::string>;

// PKCS#1 v1.5 over `data` as given (a DigestInfo, or raw bytes when no digest is set).
SignResult rsa_pkcs1(kestrion_core::objects::KeyRef key, Bytes data);
// RSA-PSS over a digest; MGF1 uses the same hash.
SignResult rsa_pss(kestrion_core::objects::KeyRef key, std::size_t salt_length,
                   kestrion_core::HashAlgorithm hash, Bytes digest);
// ECDSA over a digest; the result is the DER ECDSA-Sig-Value.
SignResult ecdsa(kestrion_core::objects::KeyRef key, Bytes digest);
// Pure Ed25519 over the whole message; the result is R || S (64 bytes).
SignResult ed25519(kestrion_core::objects::KeyRef key, Bytes message);

// The same three into `out` (the caller's buffer), read from where the input lies: the
// signature's length in `out`. A signature longer than `out` is refused.
using SignIntoResult = std::expected<std::size_t, std::string>;
SignIntoResult rsa_pkcs1_into(const kestrion_core::objects::KeyRef& key,
                              std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
SignIntoResult rsa_pss_into(const kestrion_core::objects::KeyRef& key, std::size_t salt_length,
                            kestrion_core::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                            std::span<std::uint8_t> out);
SignIntoResult ecdsa_into(const kestrion_core::objects::KeyRef& key,
                          std::span<const std::uint8_t> digest, std::span<std::uint8_t> out);

}  // namespace kestrion_openssl_provider::signature::hsm
