// The SHA functions named by wrap, OAEP, PSS and HMAC parameters.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrion_core::constants::hash_algorithm {

enum class HashAlgorithm : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };

// The value name (the debug form).
std::string_view debug_name(HashAlgorithm value) noexcept;
// The HSM's hash number in OAEP and RSA-AES unwrap requests.
std::uint8_t hsm_hash_number(HashAlgorithm value) noexcept;

}  // namespace kestrion_core::constants::hash_algorithm

namespace kestrion_core {
using constants::hash_algorithm::HashAlgorithm;
}
