// RSA: key generation (prime search, d, the CRT values) with the random generator secret, then
// the private operation of each key form (CRT with and without blinding, n/e/d only) under every
// padding that reaches it: PKCS#1 v1.5 and PSS signing, OAEP and PKCS#1 v1.5 decryption of valid
// and of corrupted blocks, and raw decryption. Ciphertexts and signatures are public once out.
#include <cstring>
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/rsa.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

// The key as a caller would hold it: CRT, or only n, e and d.
q::RSA* key_form(const q::RSA* full, bool crt, bool blinding) {
    q::RSA* k = q::RSA_new();
    require(k != nullptr);
    k->n = q::BN_dup(full->n);
    k->e = q::BN_dup(full->e);
    k->d = q::BN_dup(full->d);
    if (crt) {
        k->p = q::BN_dup(full->p);
        k->q = q::BN_dup(full->q);
        k->dmp1 = q::BN_dup(full->dmp1);
        k->dmq1 = q::BN_dup(full->dmq1);
        k->iqmp = q::BN_dup(full->iqmp);
    }
    if (!blinding) k->flags |= q::RSA_FLAG_NO_BLINDING;
    return k;
}

void check_private_operations(q::RSA* rsa) {
    const std::size_t k = q::RSA_size(rsa);
    uint8_t digest[32], sig[512], ct[512], pt[512];
    for (std::size_t i = 0; i < sizeof digest; i++) digest[i] = static_cast<uint8_t>(i + 1);
    std::size_t n = 0;

    require(q::RSA_sign_raw(rsa, &n, sig, sizeof sig, digest, sizeof digest, q::RSA_PKCS1_PADDING));
    declassify(sig, n);
    require(q::RSA_sign_pss_mgf1(rsa, &n, sig, sizeof sig, digest, sizeof digest, q::EVP_sha256(),
                                 nullptr, q::RSA_PSS_SALTLEN_DIGEST));
    declassify(sig, n);
    require(q::RSA_verify_pss_mgf1(rsa, digest, sizeof digest, q::EVP_sha256(), nullptr,
                                   q::RSA_PSS_SALTLEN_DIGEST, sig, n));

    // The padded message is secret; a corrupted block must fail without showing where.
    const uint8_t msg[] = "a secret of sixteen";
    const int paddings[] = {q::RSA_PKCS1_OAEP_PADDING, q::RSA_PKCS1_PADDING};
    for (int padding : paddings) {
        for (int corrupt = 0; corrupt < 2; corrupt++) {
            require(q::RSA_encrypt(rsa, &n, ct, sizeof ct, msg, sizeof msg, padding));
            declassify(ct, n);
            ct[k / 2] ^= static_cast<uint8_t>(corrupt);
            std::size_t out_len = 0;
            const int ok = q::RSA_decrypt(rsa, &out_len, pt, sizeof pt, ct, k, padding);
            require(ok == !corrupt);
            declassify(pt, sizeof pt);
        }
    }
    require(q::RSA_decrypt(rsa, &n, pt, sizeof pt, ct, k, q::RSA_NO_PADDING));
    declassify(pt, n);
}

}  // namespace

void check_rsa() {
    q::BIGNUM* e = q::BN_new();
    require(q::BN_set_word(e, 65537));
    // Primes of 8 and 16 words: the sizes with their own exponentiation routines.
    for (int bits : {1024, 2048}) {
        q::RSA* full = q::RSA_new();
        require(q::RSA_generate_key_ex(full, bits, e, nullptr));
        const struct {
            bool crt, blinding;
        } forms[] = {{true, true}, {true, false}, {false, true}, {false, false}};
        for (const auto& form : forms) {
            q::RSA* rsa = key_form(full, form.crt, form.blinding);
            check_private_operations(rsa);
            q::RSA_free(rsa);
        }
        q::RSA_free(full);
    }
    q::BN_free(e);
}

}  // namespace constant_time
