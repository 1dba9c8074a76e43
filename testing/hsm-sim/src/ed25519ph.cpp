/*
 * Signs and verifies a 64-byte digest with Ed25519ph, using libsodium's scalar and point
 * arithmetic. Both directions derive their challenge through hash_to_scalar(), which puts the
 * domain prefix and context before the data, so sign() and verify() must pass R, the public key
 * and the digest in the same order. Signing derives its nonce from the seed and digest, so equal
 * inputs give equal signatures.
 */
#include "ed25519ph.hpp"

#include <sodium.h>

#include <cstring>

namespace kestrion_hsm_sim::ed25519ph {

namespace {

// The text is 32 characters long; the array also holds a terminating zero, which must stay out of
// the hash.
constexpr char dom2_prefix[] = "SigEd25519 no Ed25519 collisions";

// SHA-512(dom2(1, context) || parts...) reduced modulo the group order.
template <typename... Parts>
std::array<std::uint8_t, 32> hash_to_scalar(std::span<const std::uint8_t> context,
                                            const Parts&... parts) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(dom2_prefix), 32);
    // The 1 marks the pre-hashed variant. The context length has to fit the second byte, which is
    // why callers refuse more than 255 bytes.
    const unsigned char flags[2] = {1, static_cast<unsigned char>(context.size())};
    crypto_hash_sha512_update(&st, flags, 2);
    crypto_hash_sha512_update(&st, context.data(), context.size());
    (crypto_hash_sha512_update(&st, parts.data(), parts.size()), ...);
    std::array<std::uint8_t, 64> wide{};
    crypto_hash_sha512_final(&st, wide.data());
    std::array<std::uint8_t, 32> out{};
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    return out;
}

bool ready() {
    // sodium_init() returns 0 the first time, 1 if already initialised and -1 on failure, so only
    // a negative result counts as failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t, 32> seed,
                                                 std::span<const std::uint8_t> prehash,
                                                 std::span<const std::uint8_t> context) {
    if (!ready() || prehash.size() != prehash_size || context.size() > max_context)
        return std::nullopt;
    std::array<std::uint8_t, 64> expanded{};
    crypto_hash_sha512(expanded.data(), seed.data(), seed.size());
    // Clamping clears the low three bits, making the scalar a multiple of 8, then clears the top
    // bit and sets the one below it.
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    // The clamped secret scalar, reduced so the scalar arithmetic takes it as it is.
    std::array<std::uint8_t, 64> wide_a{};
    std::memcpy(wide_a.data(), expanded.data(), 32);
    std::array<std::uint8_t, 32> a{};
    crypto_core_ed25519_scalar_reduce(a.data(), wide_a.data());
    std::array<std::uint8_t, 32> public_key{};
    // The reduced scalar no longer has the clamped bit pattern, and clamping it again would give
    // another key, hence the noclamp call. Reduction keeps the public key the same because the
    // base point has the group order.
    bool ok = crypto_scalarmult_ed25519_base_noclamp(public_key.data(), a.data()) == 0;

    // The half of the seed's hash not used for the scalar keys the nonce, which keeps r secret and
    // tied to this digest and context.
    std::span<const std::uint8_t> prefix(expanded.data() + 32, 32);
    auto r = hash_to_scalar(context, prefix, prehash);
    std::array<std::uint8_t, 64> sig{};
    ok = ok && crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) == 0;
    auto k = hash_to_scalar(context, std::span<const std::uint8_t>(sig.data(), 32),
                            std::span<const std::uint8_t>(public_key), prehash);
    std::array<std::uint8_t, 32> ka{};
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    // The second half of the signature is S = r + k * a modulo the group order.
    crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka.data());

    // Secrets are wiped before ok is tested, so the failure path clears them too.
    sodium_memzero(expanded.data(), expanded.size());
    sodium_memzero(wide_a.data(), wide_a.size());
    sodium_memzero(a.data(), a.size());
    sodium_memzero(r.data(), r.size());
    sodium_memzero(ka.data(), ka.size());
    if (!ok) return std::nullopt;
    return sig;
}

bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> prehash,
            std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> context) {
    if (!ready() || prehash.size() != prehash_size || context.size() > max_context) return false;
    const std::uint8_t* big_r = signature.data();
    const std::uint8_t* s = signature.data() + 32;
    // S must be canonical (below the group order), R and A valid points of the main group.
    std::array<std::uint8_t, 64> wide_s{};
    std::memcpy(wide_s.data(), s, 32);
    std::array<std::uint8_t, 32> reduced_s{};
    crypto_core_ed25519_scalar_reduce(reduced_s.data(), wide_s.data());
    // S plus the group order would satisfy the same equation, so without this test one signature
    // could be rewritten as a second valid one.
    if (std::memcmp(reduced_s.data(), s, 32) != 0) return false;
    if (!crypto_core_ed25519_is_valid_point(big_r) ||
        !crypto_core_ed25519_is_valid_point(public_key.data()))
        return false;
    auto k = hash_to_scalar(context, std::span<const std::uint8_t>(big_r, 32),
                            std::span<const std::uint8_t>(public_key.data(), 32), prehash);
    // [S]B == R + [k]A
    std::array<std::uint8_t, 32> sb{}, ka{}, sum{};
    // libsodium also reports failure for a zero scalar, so a signature with S of zero is refused
    // here.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), public_key.data()) != 0)
        return false;
    if (crypto_core_ed25519_add(sum.data(), big_r, ka.data()) != 0) return false;
    return sodium_memcmp(sum.data(), sb.data(), 32) == 0;
}

}  // namespace kestrion_hsm_sim::ed25519ph
