// Masked objects: records sealed with AES-256-GCM under the cluster's masking key, so that a
// blob made by one HSM opens on every HSM of its cluster and on no other one. The blob is an
// 8-byte nonce (the GCM nonce is these and four zero bytes), the record encrypted and the
// 16-byte tag; a record of whole 16-byte blocks gives the 8 + 16n bytes every masked object has.
// The context (additional data) names the kind of object, so a user never opens as a key.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "wire.hpp"

namespace kestrion_hsm_sim {

inline constexpr std::size_t masked_overhead = 8 + 16;

std::optional<wire::Bytes> seal_masked(OSSL_LIB_CTX* libctx,
                                       const std::array<std::uint8_t, 32>& key,
                                       std::span<const std::uint8_t> context,
                                       std::span<const std::uint8_t> record);
// The record, or nothing when the blob was not sealed under this key and context or changed.
std::optional<wire::Bytes> open_masked(OSSL_LIB_CTX* libctx,
                                       const std::array<std::uint8_t, 32>& key,
                                       std::span<const std::uint8_t> context,
                                       std::span<const std::uint8_t> blob);

}  // namespace kestrion_hsm_sim
