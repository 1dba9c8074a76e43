// Linked into qelvo_lc_constant_time: runs ML-KEM encapsulation with the message secret and
// decapsulation with the secret vector and z secret (valid and tampered ciphertexts), for
// ML-KEM and round 3 Kyber, before main. Key generation is left out: its public matrix seed comes
// out of the secret seed, and the rejection sampling on it may branch.
#include <valgrind/memcheck.h>

#include <cstring>

#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/ml_kem.hpp"

namespace {

namespace q = qelvo_lc;

struct Set {
    std::size_t k, pk_len, sk_len, ct_len;
    int (*keypair)(uint8_t*, uint8_t*, const uint8_t*);
    int (*encaps)(uint8_t*, uint8_t*, const uint8_t*, const uint8_t*);
    int (*decaps)(uint8_t*, const uint8_t*, const uint8_t*);
};

struct RunBeforeMain {
    RunBeforeMain() {
        const Set sets[] = {{2, q::MLKEM512_PUBLIC_KEY_BYTES, q::MLKEM512_SECRET_KEY_BYTES,
                             q::MLKEM512_CIPHERTEXT_BYTES, q::ml_kem_512_keypair_deterministic,
                             q::ml_kem_512_encapsulate_deterministic, q::ml_kem_512_decapsulate},
                            {3, q::MLKEM768_PUBLIC_KEY_BYTES, q::MLKEM768_SECRET_KEY_BYTES,
                             q::MLKEM768_CIPHERTEXT_BYTES, q::ml_kem_768_keypair_deterministic,
                             q::ml_kem_768_encapsulate_deterministic, q::ml_kem_768_decapsulate},
                            {4, q::MLKEM1024_PUBLIC_KEY_BYTES, q::MLKEM1024_SECRET_KEY_BYTES,
                             q::MLKEM1024_CIPHERTEXT_BYTES, q::ml_kem_1024_keypair_deterministic,
                             q::ml_kem_1024_encapsulate_deterministic, q::ml_kem_1024_decapsulate}};
        for (const Set& s : sets) {
            static uint8_t pk[q::MLKEM1024_PUBLIC_KEY_BYTES], sk[q::MLKEM1024_SECRET_KEY_BYTES],
                ct[q::MLKEM1024_CIPHERTEXT_BYTES];
            uint8_t seed[64] = {5}, m[32] = {9}, ss[32];
            s.keypair(pk, sk, seed);

            VALGRIND_MAKE_MEM_UNDEFINED(m, sizeof m);
            s.encaps(ct, ss, pk, m);
            VALGRIND_MAKE_MEM_DEFINED(ct, s.ct_len);

            // The secret vector and z are secret; the embedded key and its hash are public.
            const std::size_t vec = 384 * s.k;
            for (int tamper = 0; tamper < 2; ++tamper) {
                ct[3] ^= static_cast<uint8_t>(tamper);
                VALGRIND_MAKE_MEM_UNDEFINED(sk, vec);
                VALGRIND_MAKE_MEM_UNDEFINED(sk + s.sk_len - 32, 32);
                s.decaps(ss, ct, sk);
                VALGRIND_MAKE_MEM_DEFINED(sk, s.sk_len);
                VALGRIND_MAKE_MEM_DEFINED(ss, sizeof ss);
            }
        }
        const q::KEM* kyber = q::KEM_find_kem_by_nid(q::NID_KYBER768_R3);
        static uint8_t pk[q::MLKEM768_PUBLIC_KEY_BYTES], sk[q::MLKEM768_SECRET_KEY_BYTES],
            ct[q::MLKEM768_CIPHERTEXT_BYTES];
        uint8_t seed[64] = {6}, m[32] = {8}, ss[32];
        kyber->method->keygen_deterministic(pk, sk, seed);
        VALGRIND_MAKE_MEM_UNDEFINED(m, sizeof m);
        kyber->method->encaps_deterministic(ct, ss, pk, m);
        VALGRIND_MAKE_MEM_DEFINED(ct, sizeof ct);
        ct[0] ^= 1;
        VALGRIND_MAKE_MEM_UNDEFINED(sk, 384 * 3);
        VALGRIND_MAKE_MEM_UNDEFINED(sk + sizeof sk - 32, 32);
        kyber->method->decaps(ss, ct, sk);
        VALGRIND_MAKE_MEM_DEFINED(sk, sizeof sk);
    }
} run_before_main;

}  // namespace
