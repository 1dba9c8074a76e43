/*
 * Performs the raw RSA operations on byte blocks: the private transform for signing, and the
 * public one for checking signatures. A private call loads the block as a number below n, freezes
 * the key's derived values, blinds, exponentiates by CRT or with plain d, checks the result with
 * e, unblinds and writes fixed-length bytes. Threads share the Montgomery contexts, padded
 * exponents and blinding cache in the RSA object, built or changed under rsa->lock. Freezing must
 * come before blinding and exponentiation, which read those derived values without the lock.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/rsa/rsa_impl";

// I mod p for I below p*q, by one Montgomery reduction and back into Montgomery form (which
// leaves I mod p); exact because the other prime q is below p's R.
int mod_montgomery(BIGNUM* r, const BIGNUM* I, const BN_MONT_CTX* mont_p, const BIGNUM* q,
                   BN_CTX* ctx) {
    // The reduction needs I < p*R. With I < p*q, having q < R is enough to guarantee that.
    if (!bn_less_than_montgomery_R(q, mont_p)) {
        QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
        return 0;
    }
    // The first call gives I * R^-1 mod p and the second multiplies by R again. With p = 7, q = 3,
    // R = 16 and I = 20: 20 * 4 mod 7 = 3, then 3 * 16 mod 7 = 6, which is 20 mod 7.
    return BN_from_montgomery(r, I, mont_p, ctx) && BN_to_montgomery(r, r, mont_p, ctx);
}

// Hands out a blinding that no other thread holds: a free cached one, else a new slot in a grown
// cache, else a temporary one. The caller must return it with rsa_blinding_release and the same
// index. Returns nullptr on allocation failure and then leaves the cache as it was.
BN_BLINDING* rsa_blinding_get(RSA* rsa, std::size_t* index_used) {
    QELVO_LC_BN_CHECK(rsa->mont_n != nullptr);
    const uint64_t fork_generation = CRYPTO_get_fork_generation();
    CRYPTO_MUTEX_lock_write(&rsa->lock);
    if (rsa->blinding_fork_gen != fork_generation) {
        // Blinding values drawn before a fork must never be used in the child.
        for (std::size_t i = 0; i < rsa->num_blindings; i++) {
            QELVO_LC_BN_CHECK(rsa->blindings_inuse[i] == 0);
            BN_BLINDING_invalidate(rsa->blindings[i]);
        }
        rsa->blinding_fork_gen = fork_generation;
    }
    // A zero byte marks a free slot, so memchr finds the lowest one. The empty cache is handled
    // apart because memchr must not be given a null pointer.
    uint8_t* const free_inuse_flag = static_cast<uint8_t*>(
        rsa->num_blindings == 0 ? nullptr
                                : std::memchr(rsa->blindings_inuse, 0, rsa->num_blindings));
    if (free_inuse_flag != nullptr) {
        *free_inuse_flag = 1;
        *index_used = static_cast<std::size_t>(free_inuse_flag - rsa->blindings_inuse);
        BN_BLINDING* ret = rsa->blindings[*index_used];
        CRYPTO_MUTEX_unlock_write(&rsa->lock);
        return ret;
    }
    // Real slots have indices below MAX_BLINDINGS_PER_RSA, so that value as an index tells
    // rsa_blinding_release to free the blinding instead of returning it to the cache.
    if (rsa->num_blindings >= MAX_BLINDINGS_PER_RSA) {
        // Every cached blinding is busy: a temporary one for this operation only.
        CRYPTO_MUTEX_unlock_write(&rsa->lock);
        *index_used = MAX_BLINDINGS_PER_RSA;
        BN_BLINDING* ret = BN_BLINDING_new();
        if (ret == nullptr) QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
        return ret;
    }
    // The cache grows 0, 1, 2, 4 and so on up to the cap. With 2 busy slots and room to double,
    // slots 2 and 3 are created, slot 2 goes to this caller and slot 3 stays free. Since the count
    // is below the cap here, at least one slot is added.
    std::size_t new_num = rsa->num_blindings * 2;
    if (new_num == 0) new_num = 1;
    if (new_num > MAX_BLINDINGS_PER_RSA) new_num = MAX_BLINDINGS_PER_RSA;
    auto* new_blindings = static_cast<BN_BLINDING**>(OPENSSL_calloc(new_num, sizeof(BN_BLINDING*)));
    auto* new_inuse = static_cast<uint8_t*>(OPENSSL_malloc(new_num));
    bool ok = new_blindings != nullptr && new_inuse != nullptr;
    if (ok) {
        if (rsa->num_blindings > 0) {
            std::memcpy(new_blindings, rsa->blindings, sizeof(BN_BLINDING*) * rsa->num_blindings);
            std::memcpy(new_inuse, rsa->blindings_inuse, rsa->num_blindings);
        }
        for (std::size_t i = rsa->num_blindings; ok && i < new_num; i++) {
            new_blindings[i] = BN_BLINDING_new();
            if (new_blindings[i] == nullptr) {
                // Frees just the blindings made in this call; the lower entries are copied
                // pointers that still belong to rsa->blindings.
                for (std::size_t j = rsa->num_blindings; j < i; j++)
                    BN_BLINDING_free(new_blindings[j]);
                ok = false;
            }
        }
    }
    if (!ok) {
        OPENSSL_free(new_blindings);
        OPENSSL_free(new_inuse);
        CRYPTO_MUTEX_unlock_write(&rsa->lock);
        QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
        return nullptr;
    }
    std::memset(&new_inuse[rsa->num_blindings], 0, new_num - rsa->num_blindings);
    new_inuse[rsa->num_blindings] = 1;
    *index_used = rsa->num_blindings;
    BN_BLINDING* ret = new_blindings[rsa->num_blindings];
    // Frees the old pointer array but not the blindings it pointed to, so threads that hold one
    // can go on using it while the cache grows.
    OPENSSL_free(rsa->blindings);
    rsa->blindings = new_blindings;
    OPENSSL_free(rsa->blindings_inuse);
    rsa->blindings_inuse = new_inuse;
    rsa->num_blindings = new_num;
    CRYPTO_MUTEX_unlock_write(&rsa->lock);
    return ret;
}

void rsa_blinding_release(RSA* rsa, BN_BLINDING* blinding, std::size_t blinding_index) {
    if (blinding_index == MAX_BLINDINGS_PER_RSA) {
        BN_BLINDING_free(blinding);
        return;
    }
    // The lock also guards against a concurrent rsa_blinding_get replacing the blindings_inuse
    // array during this write.
    CRYPTO_MUTEX_lock_write(&rsa->lock);
    rsa->blindings_inuse[blinding_index] = 0;
    CRYPTO_MUTEX_unlock_write(&rsa->lock);
}

// Computes I^d mod n from two half-size exponentiations, joined by Garner's formula. With p = 5, q
// = 3, d = 3 and iqmp = 2, I = 7 gives m1 = 1 and r0 = 2^3 mod 5 = 3; then (3 - 1) * 2 mod 5 = 4
// and 4 * 3 + 1 = 13, which is 7^3 mod 15.
int mod_exp(BIGNUM* r0, const BIGNUM* I, RSA* rsa, BN_CTX* ctx) {
    QELVO_LC_BN_CHECK(constant_time_declassify(BN_ucmp(I, rsa->n)) < 0);
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* r1 = BN_CTX_get(ctx);
    BIGNUM* m1 = BN_CTX_get(ctx);
    BIGNUM* i_mod_p = BN_CTX_get(ctx);
    do {
        // Testing the last BIGNUM is enough, since once BN_CTX_get fails, later calls on the same
        // context fail too.
        if (i_mod_p == nullptr || !freeze_private_key(rsa, ctx)) break;
        const BIGNUM* n = rsa->n;
        const BIGNUM* p = rsa->p;
        const BIGNUM* q = rsa->q;
        // Each reduction takes the other prime as its bound: p when reducing mod q, and q when
        // reducing mod p.
        if (!mod_montgomery(r1, I, rsa->mont_q, p, ctx) ||
            !mod_montgomery(i_mod_p, I, rsa->mont_p, q, ctx))
            break;
        // m1 = (I mod q)^dmq1 mod q and r0 = (I mod p)^dmp1 mod p in one call.
        if (!BN_mod_exp_mont_consttime_x2(m1, r1, rsa->dmq1_padded, q, rsa->mont_q, r0, i_mod_p,
                                          rsa->dmp1_padded, p, rsa->mont_p, ctx))
            break;
        // r0 = ((r0 - m1) * iqmp mod p) * q + m1.
        if (!mod_montgomery(r1, m1, rsa->mont_p, q, ctx) ||
            !bn_mod_sub_consttime(r0, r0, r1, p, ctx) ||
            !BN_mod_mul_montgomery(r0, r0, rsa->iqmp_mont, rsa->mont_p, ctx) ||
            !bn_mul_consttime(r0, r0, q, ctx) || !bn_uadd_consttime(r0, r0, m1))
            break;
        // The factor before q is at most p - 1 and m1 at most q - 1, so the sum is at most p*q -
        // 1.
        QELVO_LC_BN_SECRET_CHECK(BN_cmp(r0, n) < 0);
        bn_assert_fits_in_bytes(r0, BN_num_bytes(n));
        // Fixes the width at n's word count whatever the value, as the caller checks before
        // writing the bytes.
        if (!bn_resize_words(r0, static_cast<std::size_t>(n->width))) break;
        ret = 1;
    } while (false);
    BN_CTX_end(ctx);
    return ret;
}

// The input block as a number, which must be below the modulus.
bool load_input(BIGNUM* f, const uint8_t* in, std::size_t len, const BIGNUM* n, const char* file) {
    if (BN_bin2bn(in, len, f) == nullptr) return false;
    // A block equal to n is refused as well, which gives mod_exp the range it checks for.
    if (BN_ucmp(f, n) >= 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_modulus, file);
        return false;
    }
    return true;
}

}  // namespace

// Builds the derived values once per key and does nothing on later calls. If a step fails, frozen
// stays unset, the fields already stored remain, and the next call resumes from them through the
// null checks.
int freeze_private_key(RSA* rsa, BN_CTX* ctx) {
    CRYPTO_MUTEX_lock_read(&rsa->lock);
    const bool frozen = rsa->frozen;
    CRYPTO_MUTEX_unlock_read(&rsa->lock);
    if (frozen) return 1;
    CRYPTO_MUTEX_lock_write(&rsa->lock);
    // Another thread may have frozen the key between the release of the read lock and the taking
    // of the write lock.
    if (rsa->frozen) {
        CRYPTO_MUTEX_unlock_write(&rsa->lock);
        return 1;
    }
    int ret = 0;
    do {
        // rsa_public_op may already have set mont_n under the same lock.
        if (rsa->mont_n == nullptr) {
            rsa->mont_n = BN_MONT_CTX_new_for_modulus(rsa->n, ctx);
            if (rsa->mont_n == nullptr) break;
        }
        const BIGNUM* n_fixed = &rsa->mont_n->N;
        // d is padded to the width of n so that the exponentiation does not reveal how many
        // leading zero words d has.
        if (rsa->d != nullptr && rsa->d_padded == nullptr) {
            BIGNUM* d_padded = BN_dup(rsa->d);
            if (d_padded == nullptr ||
                !bn_resize_words(d_padded, static_cast<std::size_t>(n_fixed->width))) {
                BN_free(d_padded);
                break;
            }
            rsa->d_padded = d_padded;
        }
        if (rsa->e != nullptr && rsa->p != nullptr && rsa->q != nullptr) {
            if (rsa->mont_p == nullptr) {
                // The primes are secret, so their contexts are built in constant time, unlike the
                // one for the public n.
                rsa->mont_p = BN_MONT_CTX_new_consttime(rsa->p, ctx);
                if (rsa->mont_p == nullptr) break;
            }
            const BIGNUM* p_fixed = &rsa->mont_p->N;
            if (rsa->mont_q == nullptr) {
                rsa->mont_q = BN_MONT_CTX_new_consttime(rsa->q, ctx);
                if (rsa->mont_q == nullptr) break;
            }
            const BIGNUM* q_fixed = &rsa->mont_q->N;
            if (rsa->dmp1 != nullptr && rsa->dmq1 != nullptr) {
                // iqmp is q^-1 mod p. Keys that come without it get it here, so the CRT test in
                // rsa_default_private_transform can pass.
                if (rsa->iqmp == nullptr) {
                    BIGNUM* iqmp = BN_new();
                    if (iqmp == nullptr ||
                        !bn_mod_inverse_secret_prime(iqmp, rsa->q, rsa->p, ctx, rsa->mont_p)) {
                        BN_free(iqmp);
                        break;
                    }
                    rsa->iqmp = iqmp;
                }
                BIGNUM* dmp1_fixed = BN_dup(rsa->dmp1);
                BIGNUM* dmq1_fixed = BN_dup(rsa->dmq1);
                // Holds iqmp * R mod p. The Montgomery multiplication in mod_exp divides by R
                // once, so its product comes out in ordinary form.
                BIGNUM* iqmp_mont = BN_new();
                if (dmp1_fixed == nullptr || dmq1_fixed == nullptr || iqmp_mont == nullptr ||
                    !bn_resize_words(dmp1_fixed, static_cast<std::size_t>(p_fixed->width)) ||
                    !bn_resize_words(dmq1_fixed, static_cast<std::size_t>(q_fixed->width)) ||
                    !BN_to_montgomery(iqmp_mont, rsa->iqmp, rsa->mont_p, ctx)) {
                    BN_free(dmp1_fixed);
                    BN_free(dmq1_fixed);
                    BN_free(iqmp_mont);
                    break;
                }
                // The old values are dropped only once all three replacements are complete, so a
                // failure above leaves the key's fields untouched.
                BN_free(rsa->dmp1_padded);
                BN_free(rsa->dmq1_padded);
                BN_free(rsa->iqmp_mont);
                rsa->dmp1_padded = dmp1_fixed;
                rsa->dmq1_padded = dmq1_fixed;
                rsa->iqmp_mont = iqmp_mont;
            }
        }
        // Set last: a caller that sees frozen goes on to read the derived fields without the lock.
        rsa->frozen = 1;
        ret = 1;
    } while (false);
    CRYPTO_MUTEX_unlock_write(&rsa->lock);
    return ret;
}

// Computes in^d mod n into exactly len bytes of out. n and d must be present even when the CRT
// path ends up doing the work.
int rsa_default_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
    if (rsa->n == nullptr || rsa->d == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, kFile);
        return 0;
    }
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    BN_BLINDING* blinding = nullptr;
    std::size_t blinding_index = 0;
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* f = BN_CTX_get(ctx);
    BIGNUM* result = BN_CTX_get(ctx);
    do {
        if (result == nullptr || !load_input(f, in, len, rsa->n, kFile)) break;
        if (!freeze_private_key(rsa, ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
            break;
        }
        const int do_blinding =
            (rsa->flags & (RSA_FLAG_NO_BLINDING | RSA_FLAG_NO_PUBLIC_EXPONENT)) == 0;
        // Blinding multiplies the input by a random factor raised to e, so it cannot be done
        // without e.
        if (rsa->e == nullptr && do_blinding) {
            QELVO_LC_RSA_ERROR(rsa_reason::no_public_exponent, kFile);
            break;
        }
        if (do_blinding) {
            blinding = rsa_blinding_get(rsa, &blinding_index);
            if (blinding == nullptr) {
                QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
                break;
            }
            // f becomes f * r^e mod n, so the private result carries a factor r that the later
            // invert removes. With n = 15, e = d = 3, r = 2 and f = 7: the blinded f is 56 mod 15
            // = 11, 11^3 mod 15 = 11, and 11 * 8 mod 15 = 13 = 7^3 mod 15, as 8 is the inverse of
            // 2.
            if (!BN_BLINDING_convert(f, blinding, rsa->e, rsa->mont_n, ctx)) break;
        }
        // The last two conditions are what mod_montgomery demands in each direction; primes of
        // very unequal size fail them and take the slower path with d.
        if (rsa->p != nullptr && rsa->q != nullptr && rsa->e != nullptr && rsa->dmp1 != nullptr &&
            rsa->dmq1 != nullptr && rsa->iqmp != nullptr &&
            bn_less_than_montgomery_R(rsa->q, rsa->mont_p) &&
            bn_less_than_montgomery_R(rsa->p, rsa->mont_q)) {
            if (!mod_exp(result, f, rsa, ctx)) break;
        } else if (!BN_mod_exp_mont_consttime(result, f, rsa->d_padded, rsa->n, ctx, rsa->mont_n)) {
            break;
        }
        // A fault in the private computation must not leak: check the result with e.
        if (rsa->e != nullptr) {
            // The comparison is with f, which is still blinded, so this check has to run before
            // the blinding is removed from result.
            BIGNUM* vrfy = BN_CTX_get(ctx);
            if (vrfy == nullptr ||
                !BN_mod_exp_mont(vrfy, result, rsa->e, rsa->n, ctx, rsa->mont_n) ||
                !constant_time_declassify(BN_equal_consttime(vrfy, f))) {
                QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
                break;
            }
        }
        if (do_blinding && !BN_BLINDING_invert(result, blinding, rsa->mont_n, ctx)) break;
        QELVO_LC_BN_CHECK(result->width == rsa->mont_n->N.width);
        bn_assert_fits_in_bytes(result, len);
        if (!BN_bn2bin_padded(out, len, result)) {
            QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
            break;
        }
        ret = 1;
    } while (false);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    // Reached on failure too, so a slot does not stay marked busy after an error.
    if (blinding != nullptr) rsa_blinding_release(rsa, blinding, blinding_index);
    return ret;
}

// A private_transform hook in the key's method replaces the default entirely, including its
// blinding and its check with e.
int rsa_private_transform_no_self_test(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
    if (rsa->method->private_transform != nullptr)
        return rsa->method->private_transform(rsa, out, in, len);
    return rsa_default_private_transform(rsa, out, in, len);
}

int rsa_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
    return rsa_private_transform_no_self_test(rsa, out, in, len);
}

// The caller must have made sure that n and e are set and that out holds RSA_size bytes, as
// rsa_check_public_op does. Errors are reported under file, the caller's name for its source.
int rsa_public_op(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len, const char* file) {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* f = BN_CTX_get(ctx);
    BIGNUM* result = BN_CTX_get(ctx);
    do {
        if (result == nullptr || !load_input(f, in, len, rsa->n, file)) break;
        // Creates mont_n under the lock if it is not there yet. The variable-time exponentiation
        // is acceptable because the exponent e is public.
        if (!BN_MONT_CTX_set_locked(&rsa->mont_n, &rsa->lock, rsa->n, ctx) ||
            !BN_mod_exp_mont(result, f, rsa->e, rsa->n, ctx, rsa->mont_n))
            break;
        if (!BN_bn2bin_padded(out, RSA_size(rsa), result)) {
            QELVO_LC_PUT_ERROR(err_lib::rsa, rsa_reason::internal_error, file);
            break;
        }
        ret = 1;
    } while (false);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

int rsa_check_public_op(const RSA* rsa, std::size_t max_out, const char* file) {
    if (rsa->n == nullptr || rsa->e == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, file);
        return 0;
    }
    if (!is_public_component_of_rsa_key_good(rsa)) return 0;
    if (max_out < RSA_size(rsa)) {
        QELVO_LC_RSA_ERROR(rsa_reason::output_buffer_too_small, file);
        return 0;
    }
    return 1;
}

int RSA_verify_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                   const uint8_t* in, std::size_t in_len, int padding) {
    if (rsa->method->verify_raw != nullptr)
        return rsa_method_result(
            rsa->method->verify_raw(static_cast<int>(max_out), in, out, rsa, padding), out_len);
    if (!rsa_check_public_op(rsa, max_out, kFile)) return 0;
    const std::size_t rsa_size = RSA_size(rsa);
    // Shorter input is not padded with zeros: the signature must have exactly the modulus length.
    if (in_len != rsa_size) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_len_not_equal_to_mod_len, kFile);
        return 0;
    }
    if (padding != RSA_PKCS1_PADDING && padding != RSA_NO_PADDING) {
        QELVO_LC_RSA_ERROR(rsa_reason::unknown_padding_type, kFile);
        return 0;
    }
    // Without padding the block goes straight to out. With PKCS #1 padding it goes to a scratch
    // buffer, from which the shorter message is then extracted.
    uint8_t* buf = out;
    if (padding != RSA_NO_PADDING) {
        buf = static_cast<uint8_t*>(OPENSSL_malloc(rsa_size));
        if (buf == nullptr) return 0;
    }
    int ret = 0;
    do {
        if (!rsa_public_op(rsa, buf, in, in_len, kFile)) break;
        if (padding == RSA_PKCS1_PADDING) {
            // rsa_size can serve as the output limit because max_out was checked to be at least
            // that large.
            if (!RSA_padding_check_PKCS1_type_1(out, out_len, rsa_size, buf, rsa_size)) {
                QELVO_LC_RSA_ERROR(rsa_reason::padding_check_failed, kFile);
                break;
            }
        } else {
            *out_len = rsa_size;
        }
        ret = 1;
    } while (false);
    if (buf != out) OPENSSL_free(buf);
    return ret;
}

int rsa_default_sign_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                         const uint8_t* in, std::size_t in_len, int padding) {
    const std::size_t rsa_size = RSA_size(rsa);
    if (max_out < rsa_size) {
        QELVO_LC_RSA_ERROR(rsa_reason::output_buffer_too_small, kFile);
        return 0;
    }
    // The padded block is built apart from out, which receives only the transformed result.
    auto* buf = static_cast<uint8_t*>(OPENSSL_malloc(rsa_size));
    if (buf == nullptr) return 0;
    int ret = 0;
    do {
        int i;
        switch (padding) {
            case RSA_PKCS1_PADDING:
                i = RSA_padding_add_PKCS1_type_1(buf, rsa_size, in, in_len);
                break;
            case RSA_NO_PADDING:
                i = RSA_padding_add_none(buf, rsa_size, in, in_len);
                break;
            default:
                QELVO_LC_RSA_ERROR(rsa_reason::unknown_padding_type, kFile);
                i = 0;
        }
        // The breaks inside the switch leave only the switch; this one leaves the do block. The
        // unknown padding case sets i to 0 to end up here as well.
        if (i <= 0) break;
        if (!rsa_private_transform(rsa, out, buf, rsa_size)) break;
        *out_len = rsa_size;
        ret = 1;
    } while (false);
    OPENSSL_free(buf);
    return ret;
}

int RSA_sign_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                 const uint8_t* in, std::size_t in_len, int padding) {
    if (rsa->method->sign_raw != nullptr)
        return rsa_method_result(
            rsa->method->sign_raw(static_cast<int>(max_out), in, out, rsa, padding), out_len);
    return rsa_default_sign_raw(rsa, out_len, out, max_out, in, in_len, padding);
}

}  // namespace qelvo_lc
