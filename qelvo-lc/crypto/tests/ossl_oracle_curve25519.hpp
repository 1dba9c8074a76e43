// OpenSSL's X25519 and Ed25519 as a black-box oracle (ossl_oracle_curve25519.cpp alone
// includes OpenSSL).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

Bytes x25519_public(std::span<const uint8_t> priv);
// Empty when OpenSSL refuses the derivation (an all-zero secret).
Bytes x25519_derive(std::span<const uint8_t> priv, std::span<const uint8_t> peer);
Bytes ed25519_public(std::span<const uint8_t> seed);
Bytes ed25519_sign(std::span<const uint8_t> seed, std::span<const uint8_t> msg);
bool ed25519_verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig);
// DER encodings through OpenSSL's encoders: SubjectPublicKeyInfo and PKCS#8 of a raw key.
Bytes spki_der(bool ed25519, std::span<const uint8_t> pub);
Bytes pkcs8_der(bool ed25519, std::span<const uint8_t> priv);

}  // namespace oracle
