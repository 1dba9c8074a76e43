// ML-KEM (FIPS 203) for the parameter sets ML-KEM-512, ML-KEM-768 and ML-KEM-1024.
// The library-level routines return 0 for success and -1 for failure; the short per-set entries
// (keygen, encaps, decaps) that the KEM records hold return 1 or 0. Every buffer has exactly the
// size of its parameter set; nothing is allocated and nothing is pushed on the error queue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Declares key generation, encapsulation and decapsulation for three ML-KEM sizes, plus a check of
// public keys. A key pair is made first, the public key then yields a ciphertext and a shared
// secret, and the secret key recovers that same secret from the ciphertext. The deterministic
// forms take their randomness from the caller as a seed. The short entries match the function
// pointers of KEM_METHOD, so the generic key layer can call any set through its record.
inline constexpr std::size_t MLKEM_SHARED_SECRET_BYTES = 32;
// Two 32-byte halves: the first expands into the key pair, the second is stored in the secret key
// for rejecting bad ciphertexts.
inline constexpr std::size_t MLKEM_KEYGEN_SEED_BYTES = 64;
inline constexpr std::size_t MLKEM_ENCAPS_SEED_BYTES = 32;

// 384 bytes for each of the k polynomials (256 coefficients of 12 bits) plus a 32-byte seed: 2 *
// 384 + 32 = 800.
inline constexpr std::size_t MLKEM512_PUBLIC_KEY_BYTES = 800;
// Holds the secret vector, the whole public key, its hash and the rejection value: 768 + 800 + 32
// + 32 = 1632.
inline constexpr std::size_t MLKEM512_SECRET_KEY_BYTES = 1632;
inline constexpr std::size_t MLKEM512_CIPHERTEXT_BYTES = 768;
inline constexpr std::size_t MLKEM768_PUBLIC_KEY_BYTES = 1184;
inline constexpr std::size_t MLKEM768_SECRET_KEY_BYTES = 2400;
inline constexpr std::size_t MLKEM768_CIPHERTEXT_BYTES = 1088;
inline constexpr std::size_t MLKEM1024_PUBLIC_KEY_BYTES = 1568;
inline constexpr std::size_t MLKEM1024_SECRET_KEY_BYTES = 3168;
// Compressed to 4 * 352 + 160 = 1568, the same as the public key length of this set, so a length
// test cannot tell the two apart.
inline constexpr std::size_t MLKEM1024_CIPHERTEXT_BYTES = 1568;

// ML-KEM-512.
int ml_kem_512_keypair(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_512_keypair_deterministic(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
int ml_kem_512_keypair_deterministic_no_self_test(uint8_t* public_key, uint8_t* secret_key,
                                                  const uint8_t* seed);
int ml_kem_512_encapsulate(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
// The same public key and seed give the same ciphertext and secret, so a seed must be fresh and
// secret outside of tests.
int ml_kem_512_encapsulate_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                         const uint8_t* public_key, const uint8_t* seed);
int ml_kem_512_encapsulate_deterministic_no_self_test(uint8_t* ciphertext, uint8_t* shared_secret,
                                                      const uint8_t* public_key,
                                                      const uint8_t* seed);
// Under FIPS 203 an altered ciphertext of the right size is not reported: the result is a
// pseudorandom secret that will not match the sender's. Callers find the mismatch only when they
// use the secret.
int ml_kem_512_decapsulate(uint8_t* shared_secret, const uint8_t* ciphertext,
                           const uint8_t* secret_key);
int ml_kem_512_decapsulate_no_self_test(uint8_t* shared_secret, const uint8_t* ciphertext,
                                        const uint8_t* secret_key);
// Has the same signature as ml_kem_512_keypair but the opposite status convention. Putting the
// keypair routine in a KEM_METHOD would compile, yet its 0 would read as failure and its -1 as a
// true value.
int ml_kem_512_keygen(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_512_keygen_deterministic(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
int ml_kem_512_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
int ml_kem_512_encaps_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                    const uint8_t* public_key, const uint8_t* seed);
int ml_kem_512_decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

// ML-KEM-768.
int ml_kem_768_keypair(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_768_keypair_deterministic(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
int ml_kem_768_encapsulate(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
int ml_kem_768_encapsulate_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                         const uint8_t* public_key, const uint8_t* seed);
int ml_kem_768_decapsulate(uint8_t* shared_secret, const uint8_t* ciphertext,
                           const uint8_t* secret_key);
// The pointers carry no length, so buffers sized for ML-KEM-512 would compile here and be overrun:
// this set writes 1184 and 2400 bytes.
int ml_kem_768_keygen(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_768_keygen_deterministic(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
int ml_kem_768_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
int ml_kem_768_encaps_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                    const uint8_t* public_key, const uint8_t* seed);
int ml_kem_768_decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

// ML-KEM-1024.
int ml_kem_1024_keypair(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_1024_keypair_deterministic(uint8_t* public_key, uint8_t* secret_key,
                                      const uint8_t* seed);
int ml_kem_1024_encapsulate(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
int ml_kem_1024_encapsulate_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                          const uint8_t* public_key, const uint8_t* seed);
int ml_kem_1024_decapsulate(uint8_t* shared_secret, const uint8_t* ciphertext,
                            const uint8_t* secret_key);
int ml_kem_1024_keygen(uint8_t* public_key, uint8_t* secret_key);
int ml_kem_1024_keygen_deterministic(uint8_t* public_key, uint8_t* secret_key, const uint8_t* seed);
int ml_kem_1024_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
int ml_kem_1024_encaps_deterministic(uint8_t* ciphertext, uint8_t* shared_secret,
                                     const uint8_t* public_key, const uint8_t* seed);
int ml_kem_1024_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                       const uint8_t* secret_key);

// The FIPS 203 modulus check of an encapsulation key: 0 when every 12-bit coefficient of its
// vector part is below q, else -1.
int mlk_check_pk512(const uint8_t* pk);
// Twelve bits reach 4095 while q is 3329, so values from 3329 to 4095 can be encoded but are
// refused. The vector part is the first 3 * 384 = 1152 bytes.
int mlk_check_pk768(const uint8_t* pk);
// Covers the first 1536 bytes; the last 32 are a seed, for which any value is valid.
int mlk_check_pk1024(const uint8_t* pk);

}  // namespace qelvo_lc
