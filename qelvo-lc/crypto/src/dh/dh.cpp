// Diffie-Hellman: checks, keys, the shared secret, parameter generation and DHParameter DER.
#include "qelvo_lc/dh.hpp"

#include <cstring>

#include "constant_time_validation.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

namespace {

constexpr const char* kFile = "crypto/fipsmodule/dh/dh";
constexpr const char* kAsn1File = "crypto/dh_extra/dh_asn1";
constexpr const char* kParamsFile = "crypto/dh_extra/params";
// Bounds the cost of the modular exponentiations, which grows steeply with the modulus size.
constexpr unsigned kMaxModulusBits = 10000;

void put(int reason, const char* file = kFile) {
    QELVO_LC_PUT_ERROR(err_lib::dh, reason, file);
}

// Takes ownership of value and wipes the old number; a null value keeps the field as it is.
void replace(BIGNUM** field, BIGNUM* value) {
    if (value == nullptr) return;
    BN_clear_free(*field);
    *field = value;
}

// shared = peer^x mod p, checked on both ends.
int compute(DH* dh, BIGNUM* shared, const BIGNUM* peers_key, BN_CTX* ctx) {
    // Montgomery arithmetic below needs an odd modulus, and the fields may have been set without a
    // check.
    if (!dh_check_params_fast(dh)) return 0;
    if (dh->priv_key == nullptr) {
        put(dh_reason::no_private_value);
        return 0;
    }
    // DH_check_pub_key returns 1 even for a bad key, as long as the check itself ran, so the flags
    // must be tested as well.
    int flags = 0;
    if (!DH_check_pub_key(dh, peers_key, &flags) || flags != 0) {
        put(dh_reason::invalid_pubkey);
        return 0;
    }
    BN_CTX_start(ctx);
    BIGNUM* p_minus_1 = BN_CTX_get(ctx);
    int ok = 0;
    if (p_minus_1 == nullptr || !BN_MONT_CTX_set_locked(&dh->mont_p, &dh->mont_lock, dh->p, ctx) ||
        !BN_mod_exp_mont_consttime(shared, peers_key, dh->priv_key, dh->p, ctx, dh->mont_p) ||
        !BN_copy(p_minus_1, dh->p) || !BN_sub_word(p_minus_1, 1)) {
        put(dh_reason::bn_lib);
    } else if (constant_time_declassify(static_cast<int>(BN_cmp_word(shared, 1) <= 0) |
                                        BN_equal_consttime(shared, p_minus_1))) {
        // A peer value of small order gives no secret at all. The shared value is compared
        // without a branch; only the verdict is public.
        put(dh_reason::invalid_pubkey);
    } else {
        // The secret lies between 2 and p - 2 here. The peer check alone cannot ensure that when q
        // is absent: with p = 31, the peer value 5 passes, yet private key 3 gives 5^3 = 125 = 1
        // mod 31.
        ok = 1;
    }
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace

DH* DH_new() {
    // Zeroed memory makes the number fields null and priv_length 0, which the other functions read
    // as not set.
    auto* dh = static_cast<DH*>(OPENSSL_zalloc(sizeof(DH)));
    if (dh == nullptr) return nullptr;
    dh->references = 1;
    CRYPTO_MUTEX_init(&dh->mont_lock);
    return dh;
}

void DH_free(DH* dh) {
    // Drops one reference; the fields are wiped and freed when the last one goes.
    if (dh == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dh->references)) return;
    BN_MONT_CTX_free(dh->mont_p);
    BN_clear_free(dh->p);
    BN_clear_free(dh->g);
    BN_clear_free(dh->q);
    BN_clear_free(dh->pub_key);
    BN_clear_free(dh->priv_key);
    CRYPTO_MUTEX_cleanup(&dh->mont_lock);
    OPENSSL_free(dh);
}

int DH_up_ref(DH* dh) {
    CRYPTO_refcount_inc(&dh->references);
    return 1;
}

unsigned DH_bits(const DH* dh) {
    return dh->p != nullptr ? BN_num_bits(dh->p) : 0;
}

int DH_size(const DH* dh) {
    return dh->p != nullptr ? static_cast<int>(BN_num_bytes(dh->p)) : 0;
}

// The get0 functions lend their pointer: it stays owned by dh, may be null, and dies when the
// field is replaced or dh is freed.
const BIGNUM* DH_get0_pub_key(const DH* dh) {
    return dh->pub_key;
}
const BIGNUM* DH_get0_p(const DH* dh) {
    return dh->p;
}
const BIGNUM* DH_get0_q(const DH* dh) {
    return dh->q;
}
const BIGNUM* DH_get0_g(const DH* dh) {
    return dh->g;
}

int DH_set0_pqg(DH* dh, BIGNUM* p, BIGNUM* q, BIGNUM* g) {
    // p and g must each be present already or supplied now. This test runs before anything is
    // taken over, so after a 0 the caller still owns its numbers; after a 1 they belong to dh.
    if ((dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) return 0;
    replace(&dh->p, p);
    replace(&dh->q, q);
    replace(&dh->g, g);
    // The cached Montgomery context belongs to the old p and would give wrong results with a new
    // one; the next use rebuilds it.
    BN_MONT_CTX_free(dh->mont_p);
    dh->mont_p = nullptr;
    return 1;
}

// Checks form and ranges, not primality: p is odd and bounded in size, q is at most p, and g lies
// in 1 to p - 1. BN_ucmp ignores signs, which is why negative values are ruled out separately.
int dh_check_params_fast(const DH* dh) {
    // Without p and g there is nothing to check against.
    if (dh->p == nullptr || dh->g == nullptr || BN_is_negative(dh->p) || !BN_is_odd(dh->p) ||
        BN_num_bits(dh->p) > kMaxModulusBits ||
        (dh->q != nullptr && (BN_is_negative(dh->q) || BN_ucmp(dh->q, dh->p) > 0)) ||
        BN_is_negative(dh->g) || BN_is_zero(dh->g) || BN_ucmp(dh->g, dh->p) >= 0) {
        put(dh_reason::invalid_parameters);
        return 0;
    }
    return 1;
}

int DH_check_pub_key(const DH* dh, const BIGNUM* pub_key, int* out_flags) {
    *out_flags = 0;
    // A failure from here on can return 0 with no flag set, so clear flags mean a good key only
    // together with a return of 1.
    if (!dh_check_params_fast(dh)) return 0;
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp = BN_CTX_get(ctx);
    int ok = 0;
    do {
        if (tmp == nullptr) break;
        if (BN_cmp_word(pub_key, 1) <= 0) *out_flags |= DH_CHECK_PUBKEY_TOO_SMALL;
        if (!BN_copy(tmp, dh->p) || !BN_sub_word(tmp, 1)) break;
        // With the test above this leaves 2 to p - 2, so for p = 23 the values 2 to 21 pass. The
        // excluded 1 and p - 1 have orders 1 and 2.
        if (BN_cmp(pub_key, tmp) >= 0) *out_flags |= DH_CHECK_PUBKEY_TOO_LARGE;
        // In the group of order q, y^q = 1; public data, so variable time is fine.
        if (dh->q != nullptr) {
            // For p = 23 and q = 11, 2^11 = 2048 = 1 mod 23 passes, while 5^11 = 22 is flagged.
            if (!BN_mod_exp_mont(tmp, pub_key, dh->q, dh->p, ctx, nullptr)) break;
            if (!BN_is_one(tmp)) *out_flags |= DH_CHECK_PUBKEY_INVALID;
        }
        ok = 1;
    } while (false);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

int DH_generate_key(DH* dh) {
    if (!dh_check_params_fast(dh)) return 0;
    BN_CTX* ctx = BN_CTX_new();
    // An existing private key is kept and just its public value is recomputed; a new one is drawn
    // when the field is null.
    BIGNUM* priv = dh->priv_key;
    BIGNUM* pub = dh->pub_key != nullptr ? dh->pub_key : BN_new();
    bool ok = ctx != nullptr && pub != nullptr;
    if (ok && priv == nullptr) {
        priv = BN_new();
        BIGNUM* limit = BN_new();
        const unsigned p_bits = BN_num_bits(dh->p);
        ok = priv != nullptr && limit != nullptr;
        if (ok && dh->q != nullptr) {
            ok = BN_rand_range_ex(priv, 1, dh->q);
        } else if (ok) {
            // Short exponents when asked for and shorter than the modulus; else up to p/2.
            ok = dh->priv_length != 0 && dh->priv_length < p_bits - 1
                     ? BN_set_bit(limit, static_cast<int>(dh->priv_length))
                     : BN_rshift1(limit, dh->p);
            // The upper bound is exclusive. A priv_length of 256 with a 2048-bit p draws from 1 to
            // 2^256 - 1; with priv_length 0 and p = 23 the limit is 11, so the range is 1 to 10.
            ok = ok && BN_rand_range_ex(priv, 1, limit);
        }
        BN_free(limit);
    }
    ok = ok && BN_MONT_CTX_set_locked(&dh->mont_p, &dh->mont_lock, dh->p, ctx) &&
         BN_mod_exp_mont_consttime(pub, dh->g, priv, dh->p, ctx, dh->mont_p);
    if (ok) {
        // The public value is public.
        QELVO_LC_CT_DECLASSIFY(pub->d, sizeof(BN_ULONG) * static_cast<std::size_t>(pub->width));
        // New numbers are handed to dh after everything has succeeded; the failure branch frees
        // those that dh does not already own.
        dh->priv_key = priv;
        dh->pub_key = pub;
    } else {
        put(dh_reason::bn_lib);
        if (priv != dh->priv_key) BN_free(priv);
        if (pub != dh->pub_key) BN_free(pub);
    }
    BN_CTX_free(ctx);
    return ok;
}

int dh_compute_key(DH* dh, BIGNUM* out_shared_key, const BIGNUM* peers_key, BN_CTX* ctx) {
    return compute(dh, out_shared_key, peers_key, ctx);
}

namespace {

// Returns the number of secret bytes, or -1 on failure. out needs room for DH_size(dh) bytes in
// both modes, because the padded form is written first.
int compute_bytes(uint8_t* out, const BIGNUM* peers_key, DH* dh, bool padded) {
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return -1;
    BN_CTX_start(ctx);
    BIGNUM* shared = BN_CTX_get(ctx);
    int ret = -1;
    if (shared != nullptr && compute(dh, shared, peers_key, ctx)) {
        const std::size_t size = static_cast<std::size_t>(DH_size(dh));
        if (BN_bn2bin_padded(out, size, shared)) {
            ret = static_cast<int>(size);
            if (!padded) {
                // Without padding the length of the result is public, its bytes are not: count
                // the leading zeros over every byte, then move the rest up.
                crypto_word_t zeros = 0, leading = ~crypto_word_t{0};
                // leading stays all ones until the first nonzero byte and is zero from then on;
                // subtracting all ones adds 1. Bytes 00 00 7f 00 give zeros = 2, as the last 00 no
                // longer counts.
                for (std::size_t i = 0; i < size; i++) {
                    leading &= constant_time_is_zero_w(out[i]);
                    zeros -= leading;
                }
                const std::size_t skip = constant_time_declassify(zeros);
                // Source and target overlap, hence memmove. Bytes of out past the returned length
                // are leftovers and not part of the result.
                std::memmove(out, out + skip, size - skip);
                ret = static_cast<int>(size - skip);
            }
        }
    }
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ret;
}

}  // namespace

// The length varies with the secret: with a 256-byte modulus, a secret whose first byte alone is
// zero yields 255 bytes here and 256 from the padded form. Both peers must use the same form
// before hashing or comparing.
int DH_compute_key(uint8_t* out, const BIGNUM* peers_key, DH* dh) {
    return compute_bytes(out, peers_key, dh, false);
}

int dh_compute_key_padded_no_self_test(uint8_t* out, const BIGNUM* peers_key, DH* dh) {
    return compute_bytes(out, peers_key, dh, true);
}

int DH_compute_key_padded(uint8_t* out, const BIGNUM* peers_key, DH* dh) {
    return dh_compute_key_padded_no_self_test(out, peers_key, dh);
}

int DH_generate_parameters_ex(DH* dh, int prime_bits, int generator, BN_GENCB* cb) {
    if (prime_bits < 1 || prime_bits > static_cast<int>(kMaxModulusBits)) {
        put(dh_reason::modulus_too_large, kParamsFile);
        return 0;
    }
    BN_CTX* ctx = BN_CTX_new();
    bool ok = ctx != nullptr;
    if (ok && dh->p == nullptr) ok = (dh->p = BN_new()) != nullptr;
    if (ok && dh->g == nullptr) ok = (dh->g = BN_new()) != nullptr;
    // 0 and 1 generate nothing useful, and negative values are refused too. The general bn_lib
    // entry below is added after this one.
    if (ok && generator < 2) {
        put(dh_reason::bad_generator, kParamsFile);
        ok = false;
    }
    BIGNUM* add = BN_new();
    BIGNUM* rem = BN_new();
    if (ok) {
        // A safe prime on which the generator has a large order: 2 needs p = 11 mod 24, 5 needs
        // p = 3 mod 10 (the classic choices).
        BN_ULONG a = 2, r = 1;
        // p = 11 mod 24 implies p = 3 mod 8, where 2 is not a square, so 2 generates the whole
        // group of a safe prime. An example is 83 = 3 * 24 + 11, with 41 also prime.
        if (generator == 2) {
            a = 24;
            r = 11;
        } else if (generator == 5) {
            // p = 3 mod 10 means p = 3 mod 5, which makes 5 a non-square; 23 is such a safe prime.
            a = 10;
            r = 3;
        }
        ok = add != nullptr && rem != nullptr && BN_set_word(add, a) && BN_set_word(rem, r) &&
             BN_generate_prime_ex(dh->p, prime_bits, 1, add, rem, cb) && BN_GENCB_call(cb, 3, 0) &&
             BN_set_word(dh->g, static_cast<BN_ULONG>(generator));
    }
    if (!ok) put(dh_reason::bn_lib, kParamsFile);
    BN_free(add);
    BN_free(rem);
    BN_CTX_free(ctx);
    // p may have been overwritten even on failure, so the cached context goes in both cases.
    BN_MONT_CTX_free(dh->mont_p);
    dh->mont_p = nullptr;
    return ok;
}

DH* DH_parse_parameters(CBS* cbs) {
    DH* dh = DH_new();
    if (dh == nullptr) return nullptr;
    CBS child;
    bool ok = CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) && (dh->p = BN_new()) != nullptr &&
              BN_parse_asn1_unsigned(&child, dh->p) && (dh->g = BN_new()) != nullptr &&
              BN_parse_asn1_unsigned(&child, dh->g);
    // The optional third integer is the private key length in bits. The cap keeps the cast to
    // unsigned from cutting it short.
    if (ok && CBS_len(&child) != 0) {
        uint64_t priv_length = 0;
        ok = CBS_get_asn1_uint64(&child, &priv_length) && priv_length <= 0xffffffffu;
        dh->priv_length = static_cast<unsigned>(priv_length);
    }
    // Leftover elements inside the sequence are an error, while bytes after it stay in cbs for the
    // caller.
    ok = ok && CBS_len(&child) == 0 && dh_check_params_fast(dh);
    if (!ok) {
        put(dh_reason::decode_error, kAsn1File);
        DH_free(dh);
        return nullptr;
    }
    return dh;
}

// q has no place in this encoding, so it is lost on a round trip. A priv_length of 0 is left out,
// and the parser reads its absence back as 0.
int DH_marshal_parameters(CBB* cbb, const DH* dh) {
    if (dh->p == nullptr || dh->g == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::dh, err_reason::passed_null_parameter, kAsn1File);
        put(dh_reason::encode_error, kAsn1File);
        return 0;
    }
    CBB child;
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !BN_marshal_asn1(&child, dh->p) ||
        !BN_marshal_asn1(&child, dh->g) ||
        (dh->priv_length != 0 && !CBB_add_asn1_uint64(&child, dh->priv_length)) ||
        !CBB_flush(cbb)) {
        put(dh_reason::encode_error, kAsn1File);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
