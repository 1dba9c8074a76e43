// Two-prime RSA key generation (FIPS 186-4, appendix B.3.3) and the stricter FIPS key check.
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

constexpr const char* kFile = "crypto/fipsmodule/rsa/rsa_impl";
constexpr const char* kCheckFile = "crypto/fipsmodule/rsa/rsa";

constexpr int kMaxPrimeBits = 67108862;
constexpr int kAttempts = 4;

// floor(sqrt(2) * 2^2047), little-endian words: the lower bound of every prime, shifted to its
// size, so that the product of two has exactly the asked number of bits.
const BN_ULONG kSqrt2[32] = {
    0x4d7c60a5e633e3e1ull, 0x5fcf8f7bca3ea33bull, 0xc246785e92957023ull, 0xf9acce41797f2805ull,
    0xfdfe170fd3b1f780ull, 0xd24f4a763facb882ull, 0x18838a2eaff5f3b2ull, 0xc1fcbddea2f7dc33ull,
    0xdea06241f7aa81c2ull, 0xf6a1be3fca221307ull, 0x332a5e9f7bda1ebfull, 0x0104dc01fe32352full,
    0xb8cf341b6f8236c7ull, 0x4264dabcd528b651ull, 0xf4d3a02cebc93e0cull, 0x81394ab6d8fd0efdull,
    0xeaa4a0899040ca4aull, 0xf52f120f836e582eull, 0xcb2a634331f3c84dull, 0xc6d5a8a38bb7e9dcull,
    0x460abc722f7c4e33ull, 0xcab1bc911688458aull, 0x53059c6011bc337bull, 0xd2202e8742af1f4eull,
    0x780487363dfa2768ull, 0x0f74a85e439c7b4aull, 0xa8b1fe6fdc83db39ull, 0x4afc83043ab8a2c3ull,
    0xed17ac8583339915ull, 0x1d6f60ba893ba84cull, 0x597d89b3754abe9full, 0xb504f333f9de6484ull,
};

// What the enhanced Miller-Rabin test reports for a composite that is no prime power.
constexpr int kCompositeNotPrimePower = 2;

// Event numbers of the generation callback.
constexpr int kEventGenerated = 0;
constexpr int kEventRejected = 2;
constexpr int kEventStageDone = 3;

// One prime of `bits` bits above `sqrt2`, with gcd(out - 1, e) = 1, and (when `p` is given)
// more than `pow2_bits_100` away from p.
int generate_prime(BIGNUM* out, int bits, const BIGNUM* e, const BIGNUM* p, const BIGNUM* sqrt2,
                   const BIGNUM* pow2_bits_100, BN_CTX* ctx, BN_GENCB* cb) {
    if (bits > kMaxPrimeBits) {
        QELVO_LC_RSA_ERROR(rsa_reason::modulus_too_large, kFile);
        return 0;
    }
    // Small exponents make coprime candidates rarer; give them more tries.
    const int limit = BN_is_word(e, 3) ? bits * 8 : bits * 5;
    int ret = 0, tries = 0, rand_tries = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    if (tmp == nullptr) goto err;
    for (;;) {
        if (!BN_rand(out, bits, 0, 1) || !BN_GENCB_call(cb, kEventGenerated, rand_tries++))
            goto err;
        // Rejected draws leak nothing worth keeping: the candidate is thrown away. So each test
        // runs in constant time and only its verdict is public.
        if (p != nullptr) {
            if (!bn_abs_sub_consttime(tmp, out, p, ctx)) goto err;
            if (constant_time_declassify(BN_ucmp(tmp, pow2_bits_100)) <= 0) continue;
        }
        if (constant_time_declassify(BN_ucmp(out, sqrt2)) <= 0) continue;
        if (!bn_odd_number_is_obviously_composite(out)) {
            int relatively_prime = 0;
            if (!bn_usub_consttime(tmp, out, BN_value_one()) ||
                !bn_is_relatively_prime(&relatively_prime, tmp, e, ctx))
                goto err;
            if (constant_time_declassify(relatively_prime)) {
                int is_probable_prime = 0;
                if (!BN_primality_test(&is_probable_prime, out, 0, ctx, 0, cb)) goto err;
                if (constant_time_declassify(is_probable_prime)) {
                    ret = 1;
                    goto err;
                }
            }
        }
        ++tries;
        if (tries >= limit) {
            QELVO_LC_RSA_ERROR(rsa_reason::too_many_iterations, kFile);
            goto err;
        }
        if (!BN_GENCB_call(cb, kEventRejected, tries)) goto err;
    }
err:
    BN_CTX_end(ctx);
    return ret;
}

// One generation attempt into the fresh key `rsa`.
int generate_key_impl(RSA* rsa, int bits, const BIGNUM* e_value, BN_GENCB* cb) {
    if (bits < 256) {
        QELVO_LC_RSA_ERROR(rsa_reason::key_size_too_small, kFile);
        return 0;
    }
    // e must be odd and at least 3: with e = 1 every pair of primes gives d = 1, which the
    // search below would never accept.
    if (e_value == nullptr || BN_num_bits(e_value) > 32 || !BN_is_odd(e_value) ||
        BN_is_negative(e_value) || BN_num_bits(e_value) < 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_e_value, kFile);
        return 0;
    }
    int ret = 0;
    const int prime_bits = bits / 2;
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
        return 0;
    }
    BN_CTX_start(ctx);
    BIGNUM* totient = BN_CTX_get(ctx);
    BIGNUM* pm1 = BN_CTX_get(ctx);
    BIGNUM* qm1 = BN_CTX_get(ctx);
    BIGNUM* sqrt2 = BN_CTX_get(ctx);
    BIGNUM* pow2_prime_bits_100 = BN_CTX_get(ctx);
    BIGNUM* pow2_prime_bits = BN_CTX_get(ctx);
    do {
        if (pow2_prime_bits == nullptr || !BN_set_bit(pow2_prime_bits_100, prime_bits - 100) ||
            !BN_set_bit(pow2_prime_bits, prime_bits)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        BIGNUM** const fields[] = {&rsa->n, &rsa->d,    &rsa->e,   &rsa->p,
                                   &rsa->q, &rsa->dmp1, &rsa->dmq1};
        bool made = true;
        for (BIGNUM** field : fields) made = made && (*field = BN_new()) != nullptr;
        if (!made || !BN_copy(rsa->e, e_value)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        // The bound at prime_bits bits.
        if (!bn_set_words(sqrt2, kSqrt2, 32)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        const int sqrt2_bits = 2048;
        if (prime_bits < sqrt2_bits) {
            if (!BN_rshift(sqrt2, sqrt2, sqrt2_bits - prime_bits)) {
                QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
                break;
            }
        } else if (prime_bits > sqrt2_bits) {
            // Rounded up: a few primes just above the exact bound are lost, never one below.
            if (!BN_add_word(sqrt2, 1) || !BN_lshift(sqrt2, sqrt2, prime_bits - sqrt2_bits)) {
                QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
                break;
            }
        }
        QELVO_LC_BN_CHECK(BN_num_bits(sqrt2) == static_cast<unsigned>(prime_bits));

        bool found = false;
        for (;;) {
            if (!generate_prime(rsa->p, prime_bits, rsa->e, nullptr, sqrt2, pow2_prime_bits_100,
                                ctx, cb) ||
                !BN_GENCB_call(cb, kEventStageDone, 0) ||
                !generate_prime(rsa->q, prime_bits, rsa->e, rsa->p, sqrt2, pow2_prime_bits_100, ctx,
                                cb) ||
                !BN_GENCB_call(cb, kEventStageDone, 1))
                break;
            // Which of the two is larger tells nothing of either.
            if (constant_time_declassify(BN_ucmp(rsa->p, rsa->q)) < 0) {
                BIGNUM* t = rsa->p;
                rsa->p = rsa->q;
                rsa->q = t;
            }
            // d = e^-1 mod lcm(p-1, q-1), all in constant time.
            int no_inverse = 0;
            if (!bn_usub_consttime(pm1, rsa->p, BN_value_one()) ||
                !bn_usub_consttime(qm1, rsa->q, BN_value_one()) ||
                !bn_lcm_consttime(totient, pm1, qm1, ctx) ||
                !bn_mod_inverse_consttime(rsa->d, &no_inverse, rsa->e, totient, ctx))
                break;
            // A small d is refused (FIPS 186-4, B.3.1, step 3.a); draw two new primes.
            if (constant_time_declassify(BN_ucmp(rsa->d, pow2_prime_bits)) > 0) {
                found = true;
                break;
            }
        }
        if (!found) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        QELVO_LC_BN_CHECK(bn_num_bits_declassified(pm1) == static_cast<unsigned>(prime_bits));
        QELVO_LC_BN_CHECK(bn_num_bits_declassified(qm1) == static_cast<unsigned>(prime_bits));
        if (!bn_mul_consttime(rsa->n, rsa->p, rsa->q, ctx) ||
            !bn_div_consttime(nullptr, rsa->dmp1, rsa->d, pm1, static_cast<unsigned>(prime_bits),
                              ctx) ||
            !bn_div_consttime(nullptr, rsa->dmq1, rsa->d, qm1, static_cast<unsigned>(prime_bits),
                              ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        // The modulus is the public key.
        QELVO_LC_CT_DECLASSIFY(rsa->n->d,
                               sizeof(BN_ULONG) * static_cast<std::size_t>(rsa->n->width));
        bn_set_minimal_width(rsa->n);
        if (BN_num_bits(rsa->n) != static_cast<unsigned>(bits)) {
            QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
            break;
        }
        // Also computes iqmp.
        if (!freeze_private_key(rsa, ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        if (!RSA_check_key(rsa)) {
            QELVO_LC_RSA_ERROR(rsa_reason::key_generation_error, kFile);
            break;
        }
        ret = 1;
    } while (false);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

template <class T>
void replace(T** dst, T** src, void (*free_fn)(T*)) {
    free_fn(*dst);
    *dst = *src;
    *src = nullptr;
}

// Moves the generated components into the caller's key, which keeps its method, flags, PSS
// parameters and references.
void move_key(RSA* dst, RSA* src) {
    rsa_invalidate_key(dst);
    replace(&dst->n, &src->n, BN_free);
    replace(&dst->e, &src->e, BN_free);
    replace(&dst->d, &src->d, BN_free);
    replace(&dst->p, &src->p, BN_free);
    replace(&dst->q, &src->q, BN_free);
    replace(&dst->dmp1, &src->dmp1, BN_free);
    replace(&dst->dmq1, &src->dmq1, BN_free);
    replace(&dst->iqmp, &src->iqmp, BN_free);
    replace(&dst->mont_n, &src->mont_n, BN_MONT_CTX_free);
    replace(&dst->mont_p, &src->mont_p, BN_MONT_CTX_free);
    replace(&dst->mont_q, &src->mont_q, BN_MONT_CTX_free);
    replace(&dst->d_padded, &src->d_padded, BN_free);
    replace(&dst->dmp1_padded, &src->dmp1_padded, BN_free);
    replace(&dst->dmq1_padded, &src->dmq1_padded, BN_free);
    replace(&dst->iqmp_mont, &src->iqmp_mont, BN_free);
    dst->frozen = src->frozen;
    src->frozen = 0;
}

int generate_key_ex_maybe_fips(RSA* rsa, int bits, const BIGNUM* e_value, BN_GENCB* cb,
                               bool check_fips) {
    bits -= bits % 128;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ERR_clear_error();
        RSA* tmp = RSA_new_method(nullptr);
        if (tmp == nullptr) return 0;
        if (generate_key_impl(tmp, bits, e_value, cb)) {
            if (check_fips && !RSA_check_fips(tmp)) {
                RSA_free(tmp);
                return 0;
            }
            move_key(rsa, tmp);
            RSA_free(tmp);
            return 1;
        }
        RSA_free(tmp);
        // Only a prime search that gave up is worth another attempt.
        const uint32_t err = ERR_peek_error();
        if (err_get_lib(err) != err_lib::rsa ||
            err_get_reason(err) != rsa_reason::too_many_iterations)
            return 0;
    }
    return 0;
}

}  // namespace

int RSA_generate_key_ex(RSA* rsa, int bits, const BIGNUM* e_value, BN_GENCB* cb) {
    return generate_key_ex_maybe_fips(rsa, bits, e_value, cb, false);
}

int RSA_generate_key_fips(RSA* rsa, int bits, BN_GENCB* cb) {
    if (bits < 2048 || bits % 128 != 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
        return 0;
    }
    BIGNUM* e = BN_new();
    const int ret =
        e != nullptr && BN_set_word(e, 65537) && generate_key_ex_maybe_fips(rsa, bits, e, cb, true);
    BN_free(e);
    return ret;
}

int RSA_check_fips(RSA* key) {
    const bool has_d = key->d != nullptr;
    const bool shape_ok = key->n != nullptr && key->e != nullptr &&
                          ((!has_d && key->p == nullptr && key->q == nullptr &&
                            key->dmp1 == nullptr && key->dmq1 == nullptr && key->iqmp == nullptr) ||
                           (has_d && ((key->p == nullptr) == (key->q == nullptr))));
    if (!shape_ok) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kCheckFile);
        return 0;
    }
    if (!RSA_check_key(key)) return 0;
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    BIGNUM small_gcd;
    BN_init(&small_gcd);
    int primality_result = 0;
    // FIPS 186-4, B.3.1 and SP 800-89, 5.3.3: a public exponent of 17 to 256 bits, an odd
    // modulus with no small factor that is composite and no prime power.
    const unsigned e_bits = BN_num_bits(key->e);
    const bool public_ok =
        e_bits > 16 && e_bits <= 256 && BN_is_odd(key->n) && BN_is_odd(key->e) &&
        BN_gcd(&small_gcd, key->n, bn_small_factors(), ctx) && BN_is_one(&small_gcd) &&
        BN_enhanced_miller_rabin_primality_test(&primality_result, key->n, 0, ctx, nullptr) &&
        primality_result == kCompositeNotPrimePower;
    BN_free(&small_gcd);
    BN_CTX_free(ctx);
    if (!public_ok) {
        QELVO_LC_RSA_ERROR(rsa_reason::public_key_validation_failed, kCheckFile);
        return 0;
    }
    if (!has_d) return 1;

    // Pairwise test: sign the byte 0x00 with SHA-256 and verify it.
    const uint8_t data = 0;
    EVP_PKEY* pkey = EVP_PKEY_new();
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    uint8_t* sig = nullptr;
    std::size_t sig_len = 0;
    bool ok = pkey != nullptr && EVP_PKEY_set1_RSA(pkey, key) &&
              EVP_DigestSignInit(&md, nullptr, EVP_sha256(), nullptr, pkey) &&
              EVP_DigestSign(&md, nullptr, &sig_len, &data, 1) &&
              (sig = static_cast<uint8_t*>(OPENSSL_malloc(sig_len))) != nullptr &&
              EVP_DigestSign(&md, sig, &sig_len, &data, 1);
    if (!ok) QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kCheckFile);
    ok = ok && EVP_DigestVerifyInit(&md, nullptr, EVP_sha256(), nullptr, pkey) &&
         EVP_DigestVerify(&md, sig, sig_len, &data, 1) == 1;
    if (!ok) QELVO_LC_RSA_ERROR(rsa_reason::public_key_validation_failed, kCheckFile);
    OPENSSL_free(sig);
    EVP_MD_CTX_cleanse(&md);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace qelvo_lc
