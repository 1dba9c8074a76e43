// Ed25519ph (RFC 8032, pre-hashed Ed25519) over a message digest the caller already computed.
// libsodium only offers Ed25519ph around its own streaming SHA-512, so signing and verifying a
// given 64-byte digest is put together here from its scalar and point primitives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrion_hsm_sim::ed25519ph {

inline constexpr std::size_t prehash_size = 64;
inline constexpr std::size_t max_context = 255;

// The signature (R || S) of `prehash` (the SHA-512 digest of the message) under the key made
// from `seed`, with the optional context. Nothing on a prehash or context of the wrong size.
std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t, 32> seed,
                                                 std::span<const std::uint8_t> prehash,
                                                 std::span<const std::uint8_t> context = {});

// Whether `signature` is a valid Ed25519ph signature of `prehash` for `public_key`.
bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> prehash,
            std::span<const std::uint8_t, 64> signature,
            std::span<const std::uint8_t> context = {});

}  // namespace kestrion_hsm_sim::ed25519ph
