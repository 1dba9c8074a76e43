// OpenSSL EVP as a black-box oracle. Only ossl_oracle.cpp includes OpenSSL's headers, so its
// macros never meet the library's names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

// Digest by OpenSSL name ("SHA256", "MD4", "SHAKE128", ...); xof_len for SHAKE.
Bytes digest(const std::string& name, std::span<const uint8_t> data, std::size_t xof_len = 0);
Bytes hmac(const std::string& digest, std::span<const uint8_t> key, std::span<const uint8_t> data);
// mode: 0 extract and expand, 1 extract only, 2 expand only.
Bytes hkdf(const std::string& digest, int mode, std::span<const uint8_t> key,
           std::span<const uint8_t> salt, std::span<const uint8_t> info, std::size_t len);
Bytes tls1_prf(const std::string& digest, std::span<const uint8_t> secret,
               std::span<const uint8_t> seed, std::size_t len);

Bytes random_bytes(std::size_t n, uint32_t seed);

}  // namespace oracle

namespace oracle {
// CTR_DRBG (AES-256, no derivation function) fed fixed entropy: instantiate with entropy and
// personalization, optionally reseed, then one generate with additional input.
Bytes ctr_drbg(std::span<const uint8_t> entropy, std::span<const uint8_t> personalization,
               std::span<const uint8_t> reseed_entropy, std::span<const uint8_t> additional,
               std::size_t len, int generates = 1);
}  // namespace oracle

namespace oracle {
// Object identifiers through OpenSSL's own encoder and table: dotted text of DER contents
// octets (empty when OpenSSL refuses them), contents octets of dotted text, and what OpenSSL
// registers under a short name (found false when it does not know the name).
std::string oid_text(std::span<const uint8_t> contents);
Bytes oid_contents(const std::string& dotted);
struct KnownObject {
    bool found = false;
    std::string long_name;
    std::string oid;  // dotted, empty when OpenSSL has none for it
};
KnownObject known_object(const std::string& short_name);
}  // namespace oracle
