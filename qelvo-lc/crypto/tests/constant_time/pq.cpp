// ML-DSA key generation and signing (messages with a context, external mu) and every ML-KEM and
// round-3 Kyber set's key generation, encapsulation and decapsulation of valid and of tampered
// ciphertexts (the implicit rejection), with the random generator's seeds secret.
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/ml_dsa.hpp"

namespace constant_time {

namespace q = qelvo_lc;

void check_ml_dsa() {
    for (auto init :
         {q::ml_dsa_44_params_init, q::ml_dsa_65_params_init, q::ml_dsa_87_params_init}) {
        q::ml_dsa_params p;
        init(&p);
        static uint8_t pk[q::ML_DSA_87_PUBLIC_KEY_BYTES], pk2[q::ML_DSA_87_PUBLIC_KEY_BYTES],
            sk[q::ML_DSA_87_SECRET_KEY_BYTES], sig[q::ML_DSA_87_SIGNATURE_BYTES];
        uint8_t seed[32];
        require(q::ml_dsa_keypair(&p, pk, sk, seed) == 0);
        declassify(pk, p.public_key_bytes);
        const uint8_t msg[] = "message", ctx[] = "context";
        uint8_t mu[64];
        for (std::size_t i = 0; i < sizeof mu; i++) mu[i] = static_cast<uint8_t>(i);
        // Two messages: the number of rejected rounds differs between them.
        for (int round = 0; round < 2; round++) {
            std::size_t len = 0;
            require(q::ml_dsa_sign(&p, sig, &len, msg, sizeof msg - round, ctx, sizeof ctx, sk) ==
                    0);
            require(q::ml_dsa_verify(&p, sig, len, msg, sizeof msg - round, ctx, sizeof ctx, pk) ==
                    0);
            require(q::ml_dsa_extmu_sign(&p, sig, &len, mu, sizeof mu, sk) == 0);
        }
        // An imported expanded key is checked against its public half.
        const int consistent = q::ml_dsa_pack_pk_from_sk(&p, pk2, sk);
        declassify(pk2, p.public_key_bytes);
        require(consistent == 0);
    }
}

void check_ml_kem() {
    for (int nid : {q::NID_MLKEM512, q::NID_MLKEM768, q::NID_MLKEM1024, q::NID_KYBER512_R3,
                    q::NID_KYBER768_R3, q::NID_KYBER1024_R3}) {
        const q::KEM* kem = q::KEM_find_kem_by_nid(nid);
        require(kem != nullptr);
        static uint8_t pk[4096], sk[4096], ct[4096];
        uint8_t ss[32], ss2[32];
        require(kem->method->keygen(pk, sk));
        declassify(pk, kem->public_key_len);
        for (int tamper = 0; tamper < 2; tamper++) {
            require(kem->method->encaps(ct, ss, pk));
            declassify(ct, kem->ciphertext_len);
            ct[kem->ciphertext_len / 3] ^= static_cast<uint8_t>(tamper);
            require(kem->method->decaps(ss2, ct, sk));
            // Equal for a valid ciphertext, the rejection key for a tampered one.
            int diff = q::CRYPTO_memcmp(ss, ss2, sizeof ss);
            declassify(&diff, sizeof diff);
            require((diff != 0) == (tamper != 0));
        }
    }
}

}  // namespace constant_time
