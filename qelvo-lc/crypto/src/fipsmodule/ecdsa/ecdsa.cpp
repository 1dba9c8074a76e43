// ECDSA signing with a hedged random nonce, and verification.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {
// Signs digests and verifies signatures over the scalar arithmetic of the group. Signing derives
// extra nonce input from the key and the digest, draws k, computes r from k·G and s = (m + r·d)/k,
// and starts again with a new k if either comes out zero. Verification inverts s and checks that
// u1·G + u2·Q has an x coordinate matching r. Both sides turn the digest into a scalar in the same
// way, and the DER functions wrap the ones that work on an ECDSA_SIG.
constexpr const char* kFile = "crypto/fipsmodule/ecdsa/ecdsa";

void ecdsa_err(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::ecdsa, reason, kFile);
}

// The leftmost bits of the digest, as many as the order has, reduced once modulo n.
void digest_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const uint8_t* digest,
                      std::size_t digest_len) {
    const BIGNUM* order = EC_GROUP_get0_order(group);
    const std::size_t num_bits = BN_num_bits(order);
    const std::size_t num_bytes = (num_bits + 7) / 8;
    if (digest_len > num_bytes) digest_len = num_bytes;
    const std::size_t w = static_cast<std::size_t>(order->width);
    std::memset(out, 0, sizeof(*out));
    bn_big_endian_to_words(out->words, w, digest, digest_len);
    // Holds only for a full-length digest when the bit length of the order is not a multiple of 8.
    // For 521 bits, 66 bytes are 528 bits and the shift is 8 - 1 = 7; a 64-byte digest is left as
    // it is.
    if (8 * digest_len > num_bits) {
        bn_rshift_words(out->words, out->words, static_cast<unsigned>(8 - (num_bits & 7)), w);
    }
    BN_ULONG tmp[EC_MAX_WORDS];
    // One conditional subtraction is enough: the value is below 2^num_bits, and n is at least half
    // of that.
    bn_reduce_once_in_place(out->words, 0, order->d, tmp, w);
}

ECDSA_SIG* ecdsa_sign_impl(const EC_GROUP* group, int* out_retry, const EC_SCALAR* priv_key,
                           const EC_SCALAR* k, const uint8_t* digest, std::size_t digest_len) {
    *out_retry = 0;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // No new nonce can cure this, so out_retry stays 0 and the caller's loop ends.
    if (BN_num_bits(order) < 160) {
        ecdsa_err(ecdsa_reason::invalid_group_order);
        return nullptr;
    }
    EC_JACOBIAN tmp_point;
    EC_SCALAR r;
    if (!ec_point_mul_scalar_base(group, &tmp_point, k) ||
        !ec_get_x_coordinate_as_scalar(group, &r, &tmp_point)) {
        return nullptr;
    }
    // r is the first half of the signature: public from here on.
    QELVO_LC_CT_DECLASSIFY(&r, sizeof(r));
    // With r = 0 the private key would drop out of s, so another nonce is needed.
    if (ec_scalar_is_zero(group, &r)) {
        *out_retry = 1;
        return nullptr;
    }
    EC_SCALAR s, m, tmp;
    // With r in Montgomery form, the next product is a plain r·d, to which the plain m can be
    // added directly.
    ec_scalar_to_montgomery(group, &s, &r);
    ec_scalar_mul_montgomery(group, &s, &s, priv_key);
    digest_to_scalar(group, &m, digest, digest_len);
    ec_scalar_add(group, &s, &s, &m);
    // k is plain but read as a Montgomery value, so this gives k^-1·R^2. The conversion removes
    // one R and the product with s the other, leaving (m + r·d)/k.
    ec_scalar_inv0_montgomery(group, &tmp, k);
    ec_scalar_from_montgomery(group, &tmp, &tmp);
    ec_scalar_mul_montgomery(group, &s, &s, &tmp);
    // The inverse is as secret as k: together with a finished signature and its digest, either one
    // yields d = (s·k - m)/r.
    OPENSSL_cleanse(&tmp, sizeof(tmp));
    // And s the second.
    QELVO_LC_CT_DECLASSIFY(&s, sizeof(s));
    // A zero s has no inverse, so such a signature could not be verified.
    if (ec_scalar_is_zero(group, &s)) {
        *out_retry = 1;
        return nullptr;
    }
    ECDSA_SIG* ret = ECDSA_SIG_new();
    const std::size_t w = static_cast<std::size_t>(order->width);
    if (ret == nullptr || !bn_set_words(ret->r, r.words, w) || !bn_set_words(ret->s, s.words, w)) {
        ECDSA_SIG_free(ret);
        return nullptr;
    }
    return ret;
}
}  // namespace

ECDSA_SIG* ECDSA_do_sign(const uint8_t* digest, std::size_t digest_len, const EC_KEY* key) {
    // A key with its own sign_sig bypasses everything below, including the check for a private
    // scalar.
    if (key->eckey_method != nullptr && key->eckey_method->sign_sig != nullptr) {
        return key->eckey_method->sign_sig(digest, static_cast<int>(digest_len), nullptr, nullptr,
                                           const_cast<EC_KEY*>(key));
    }
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (group == nullptr || key->priv_key == nullptr) {
        ecdsa_err(err_reason::passed_null_parameter);
        return nullptr;
    }
    const EC_SCALAR* priv_key = &key->priv_key->scalar;
    // Hedge the nonce with the key and the message, so a weak random source alone does not
    // reveal the key.
    SHA512_CTX sha;
    uint8_t additional_data[SHA512_DIGEST_LEN];
    SHA512_Init(&sha);
    SHA512_Update(&sha, priv_key->words,
                  static_cast<std::size_t>(group->order.N.width) * sizeof(BN_ULONG));
    SHA512_Update(&sha, digest, digest_len);
    SHA512_Final(additional_data, &sha);
    OPENSSL_cleanse(&sha, sizeof(sha));

    EC_SCALAR k;
    ECDSA_SIG* ret = nullptr;
    for (int attempt = 0; attempt < 33; attempt++) {
        // Uses the first 32 of the 64 hash bytes. They stay the same across attempts, so a
        // different k has to come from the random source.
        if (!ec_random_nonzero_scalar(group, &k, additional_data)) break;
        int retry;
        ret = ecdsa_sign_impl(group, &retry, priv_key, &k, digest, digest_len);
        // A null result without retry is a hard error and ends the loop at once; zero r or s is so
        // rare that 33 tries amount to a stop against endless looping.
        if (ret != nullptr || !retry) break;
        if (attempt == 32) ecdsa_err(ecdsa_reason::need_new_setup_values);
    }
    OPENSSL_cleanse(&k, sizeof(k));
    OPENSSL_cleanse(additional_data, sizeof(additional_data));
    return ret;
}

int ECDSA_sign(int type, const uint8_t* digest, std::size_t digest_len, uint8_t* sig,
               unsigned* sig_len, const EC_KEY* key) {
    if (key->eckey_method != nullptr && key->eckey_method->sign != nullptr) {
        return key->eckey_method->sign(type, digest, static_cast<int>(digest_len), sig, sig_len,
                                       nullptr, nullptr, const_cast<EC_KEY*>(key));
    }
    ECDSA_SIG* s = ECDSA_do_sign(digest, digest_len, key);
    if (s == nullptr) {
        *sig_len = 0;
        return 0;
    }
    CBB cbb;
    std::size_t len;
    int ret = 0;
    // The capacity is ECDSA_size(key) and not a figure from the caller, so sig must have at least
    // that much room. DER integers vary in length, so len can be smaller.
    if (!CBB_init_fixed(&cbb, sig, ECDSA_size(key)) || !ECDSA_SIG_marshal(&cbb, s) ||
        !CBB_finish(&cbb, nullptr, &len)) {
        ecdsa_err(ecdsa_reason::encode_error);
        *sig_len = 0;
    } else {
        *sig_len = static_cast<unsigned>(len);
        ret = 1;
    }
    ECDSA_SIG_free(s);
    return ret;
}

int ecdsa_do_verify_no_self_test(const uint8_t* digest, std::size_t digest_len,
                                 const ECDSA_SIG* sig, const EC_KEY* key) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub_key = EC_KEY_get0_public_key(key);
    if (group == nullptr || pub_key == nullptr || sig == nullptr) {
        ecdsa_err(ecdsa_reason::missing_parameters);
        return 0;
    }
    EC_SCALAR r, s, u1, u2, s_inv_mont, m;
    // Zero is tested separately because it would convert to a scalar without complaint, yet s
    // needs an inverse and signing never issues a zero r.
    if (BN_is_zero(sig->r) || !ec_bignum_to_scalar(group, &r, sig->r) || BN_is_zero(sig->s) ||
        !ec_bignum_to_scalar(group, &s, sig->s)) {
        ecdsa_err(ecdsa_reason::bad_signature);
        return 0;
    }
    if (!ec_scalar_to_montgomery_inv_vartime(group, &s_inv_mont, &s)) {
        ecdsa_err(err_reason::internal_error);
        return 0;
    }
    digest_to_scalar(group, &m, digest, digest_len);
    // s_inv_mont carries one factor R, so both products come out plain. With n = 19, d = 3, k = 2,
    // r = 5 and m = 6, signing gives s = (6 + 15)/2 = 1; here u1 = 6 and u2 = 5, and 6 + 5·3 = 21
    // = 2 is k again.
    ec_scalar_mul_montgomery(group, &u1, &m, &s_inv_mont);
    ec_scalar_mul_montgomery(group, &u2, &r, &s_inv_mont);
    EC_JACOBIAN point;
    if (!ec_point_mul_scalar_public(group, &point, &u1, &pub_key->raw, &u2)) {
        ecdsa_err(ec_reason::mul_failure);
        return 0;
    }
    // Also fails for infinity, which has no x coordinate to compare.
    if (!ec_cmp_x_coordinate(group, &point, &r)) {
        ecdsa_err(ecdsa_reason::mismatched_signature);
        return 0;
    }
    return 1;
}

int ECDSA_do_verify(const uint8_t* digest, std::size_t digest_len, const ECDSA_SIG* sig,
                    const EC_KEY* key) {
    return ecdsa_do_verify_no_self_test(digest, digest_len, sig, key);
}

int ECDSA_verify(int, const uint8_t* digest, std::size_t digest_len, const uint8_t* sig,
                 std::size_t sig_len, const EC_KEY* key) {
    ECDSA_SIG* s = ECDSA_SIG_from_bytes(sig, sig_len);
    if (s == nullptr) return 0;
    uint8_t* der = nullptr;
    std::size_t der_len = 0;
    int ret = 0;
    // Only the one canonical DER encoding of (r, s) is accepted.
    if (!ECDSA_SIG_to_bytes(&der, &der_len, s) || der_len != sig_len ||
        (sig_len != 0 && std::memcmp(der, sig, sig_len) != 0)) {
        ecdsa_err(err_reason::internal_error);
    } else {
        ret = ECDSA_do_verify(digest, digest_len, s, key);
    }
    // der is still null if encoding failed before allocating, so the cleanup serves all paths.
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return ret;
}

}  // namespace qelvo_lc
