// X25519 key agreement (RFC 7748) and Ed25519 / Ed25519ph signatures (RFC 8032).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

inline constexpr std::size_t X25519_PRIVATE_KEY_LEN = 32;
inline constexpr std::size_t X25519_PUBLIC_VALUE_LEN = 32;
inline constexpr std::size_t X25519_SHARED_KEY_LEN = 32;
inline constexpr std::size_t ED25519_PRIVATE_KEY_LEN = 64;
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
inline constexpr std::size_t ED25519_SEED_LEN = 32;
inline constexpr std::size_t MAX_DOM2_CONTEXT_SIZE = 255;

// Error reason of library 14 for a context the variant does not allow.
inline constexpr int ERR_R_INVALID_CONTEXT = 14;

// 1, or 0 when the shared secret is all zero (written either way). Private keys are used
// unclamped by the caller; every operation clamps its own copy.
int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32],
           const uint8_t peer_public_value[32]);
void X25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]);
void X25519_keypair(uint8_t out_public_value[32], uint8_t out_private_key[32]);

// Ed25519 private keys are the seed followed by the public key.
void ED25519_keypair_from_seed(uint8_t out_public_key[32], uint8_t out_private_key[64],
                               const uint8_t seed[32]);
int ED25519_keypair_internal(uint8_t out_public_key[32], uint8_t out_private_key[64]);
int ED25519_sign(uint8_t out_sig[64], const uint8_t* message, std::size_t message_len,
                 const uint8_t private_key[64]);
int ED25519_verify(const uint8_t* message, std::size_t message_len, const uint8_t signature[64],
                   const uint8_t public_key[32]);
int ED25519ph_sign_digest(uint8_t out_sig[64], const uint8_t digest[64],
                          const uint8_t private_key[64], const uint8_t* context,
                          std::size_t context_len);
int ED25519ph_verify_digest(const uint8_t digest[64], const uint8_t signature[64],
                            const uint8_t public_key[32], const uint8_t* context,
                            std::size_t context_len);

int ED25519_sign_no_self_test(uint8_t out_sig[64], const uint8_t* message, std::size_t message_len,
                              const uint8_t private_key[64]);
int ED25519_verify_no_self_test(const uint8_t* message, std::size_t message_len,
                                const uint8_t signature[64], const uint8_t public_key[32]);
int ED25519ph_sign_digest_no_self_test(uint8_t out_sig[64], const uint8_t digest[64],
                                       const uint8_t private_key[64], const uint8_t* context,
                                       std::size_t context_len);
int ED25519ph_verify_digest_no_self_test(const uint8_t digest[64], const uint8_t signature[64],
                                         const uint8_t public_key[32], const uint8_t* context,
                                         std::size_t context_len);

// The internal forms; variant 0 Ed25519, 1 Ed25519ctx, 2 Ed25519ph (others abort).
enum ed25519_algorithm_t { ED25519_ALG = 0, ED25519CTX_ALG = 1, ED25519PH_ALG = 2 };
int ed25519_sign_internal(int alg, uint8_t out_sig[64], const uint8_t* message,
                          std::size_t message_len, const uint8_t private_key[64],
                          const uint8_t* context, std::size_t context_len);
int ed25519_verify_internal(int alg, const uint8_t* message, std::size_t message_len,
                            const uint8_t signature[64], const uint8_t public_key[32],
                            const uint8_t* context, std::size_t context_len);

}  // namespace qelvo_lc
