/*
 * Manages RSA key objects and provides signing and verification over digests. Work goes to the
 * RSA_METHOD hook of the key when that hook is set, otherwise to the default code. PKCS #1 signing
 * puts a DigestInfo prefix before the digest, and verification rebuilds the same bytes and
 * compares them with what the signature yields; the PSS pair wraps the raw operation around the
 * padding functions. RSA objects are reference counted, and the values cached in them are dropped
 * separately from the key numbers.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/rsa/rsa";

// All hooks stay null, which is what makes RSA_size and RSA_sign use their built-in paths.
RSA_METHOD g_default_method;
CRYPTO_once_t g_default_method_once = QELVO_LC_ONCE_INIT;
void RSA_get_default_method_init() {
    std::memset(&g_default_method, 0, sizeof(g_default_method));
}

// One table row: hash_len is the required digest length, len the number of bytes used in the
// 19-byte array, which fits the longest header. A nid of 0 ends the table.
struct pkcs1_sig_prefix {
    int nid;
    uint8_t hash_len;
    uint8_t len;
    uint8_t bytes[19];
};

// DigestInfo headers of RFC 8017 (9.2, note 1), SHA-3 by the same rule.
const pkcs1_sig_prefix kPKCS1SigPrefixes[] = {
    {4,
     16,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {64,
     20,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {675,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1c}},
    {672,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {673,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {674,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {978,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05,
      0x05, 0x00, 0x04, 0x1c}},
    {962,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06,
      0x05, 0x00, 0x04, 0x20}},
    {965,
     28,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07,
      0x05, 0x00, 0x04, 0x1c}},
    {966,
     32,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08,
      0x05, 0x00, 0x04, 0x20}},
    {967,
     48,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09,
      0x05, 0x00, 0x04, 0x30}},
    {968,
     64,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a,
      0x05, 0x00, 0x04, 0x40}},
    {0, 0, 0, {0}},
};

// The digest length the hash id asks for; 0 with an error when the pair is not acceptable.
int check_digest_for_nid(int hash_nid, std::size_t digest_len, const pkcs1_sig_prefix** row) {
    *row = nullptr;
    // The combined digest is 16 + 20 = 36 bytes and has no header: success with a null row tells
    // the caller to add no prefix.
    if (hash_nid == NID_md5_sha1) {
        if (digest_len != 36) {
            QELVO_LC_RSA_ERROR(rsa_reason::invalid_message_length, kFile);
            return 0;
        }
        return 1;
    }
    for (const pkcs1_sig_prefix* p = kPKCS1SigPrefixes; p->nid != 0; p++) {
        if (p->nid != hash_nid) continue;
        // A digest of the wrong length is refused here, because the fixed header states the length
        // and would not match it.
        if (digest_len != p->hash_len) {
            QELVO_LC_RSA_ERROR(rsa_reason::invalid_message_length, kFile);
            return 0;
        }
        *row = p;
        return 1;
    }
    QELVO_LC_RSA_ERROR(rsa_reason::unknown_algorithm_type, kFile);
    return 0;
}

}  // namespace

// The result may be null, for a null engine or one without an RSA method; RSA_new_method then uses
// the default.
RSA_METHOD* ENGINE_get_RSA(const ENGINE* engine) {
    return engine == nullptr ? nullptr : engine->rsa_method;
}

const RSA_METHOD* RSA_get_default_method() {
    CRYPTO_once(&g_default_method_once, RSA_get_default_method_init);
    return &g_default_method;
}

RSA* RSA_new() {
    return RSA_new_method(nullptr);
}

// The object starts zeroed with one reference, so key numbers and cached values begin as null.
// Flags are copied from the method before its init hook runs, so the hook can see or change them.
RSA* RSA_new_method(const ENGINE* engine) {
    auto* rsa = static_cast<RSA*>(OPENSSL_zalloc(sizeof(RSA)));
    if (rsa == nullptr) return nullptr;
    rsa->method = ENGINE_get_RSA(engine);
    if (rsa->method == nullptr) rsa->method = RSA_get_default_method();
    rsa->refcount = 1;
    rsa->flags = rsa->method->flags;
    CRYPTO_MUTEX_init(&rsa->lock);
    // If init fails, only the lock and the memory are undone; the finish hook is not called for an
    // object whose init did not succeed.
    if (rsa->method->init != nullptr && !rsa->method->init(rsa)) {
        CRYPTO_MUTEX_cleanup(&rsa->lock);
        OPENSSL_free(rsa);
        return nullptr;
    }
    return rsa;
}

int RSA_up_ref(RSA* rsa) {
    CRYPTO_refcount_inc(&rsa->refcount);
    return 1;
}

// Drops what was derived from the key: Montgomery contexts, padded exponents, blindings. The key
// numbers themselves stay. Pointers are set to null and counts to 0, so a second call finds
// nothing left to release. It takes no lock itself.
void rsa_invalidate_key(RSA* rsa) {
    rsa->frozen = 0;
    BN_MONT_CTX_free(rsa->mont_n);
    rsa->mont_n = nullptr;
    BN_MONT_CTX_free(rsa->mont_p);
    rsa->mont_p = nullptr;
    BN_MONT_CTX_free(rsa->mont_q);
    rsa->mont_q = nullptr;
    BN_free(rsa->d_padded);
    rsa->d_padded = nullptr;
    BN_free(rsa->dmp1_padded);
    rsa->dmp1_padded = nullptr;
    BN_free(rsa->dmq1_padded);
    rsa->dmq1_padded = nullptr;
    BN_free(rsa->iqmp_mont);
    rsa->iqmp_mont = nullptr;
    // The entries go before the array that holds them, and num_blindings is reset only after this
    // loop has used it.
    for (std::size_t i = 0; i < rsa->num_blindings; i++) BN_BLINDING_free(rsa->blindings[i]);
    OPENSSL_free(rsa->blindings);
    rsa->blindings = nullptr;
    rsa->num_blindings = 0;
    OPENSSL_free(rsa->blindings_inuse);
    rsa->blindings_inuse = nullptr;
    rsa->blinding_fork_gen = 0;
}

// Drops one reference; only the last one releases the object.
void RSA_free(RSA* rsa) {
    if (rsa == nullptr) return;
    if (!CRYPTO_refcount_dec_and_test_zero(&rsa->refcount)) return;
    // Runs first, while the key numbers and cached values still exist for the hook to use.
    if (rsa->method->finish != nullptr) rsa->method->finish(rsa);
    BN_free(rsa->n);
    BN_free(rsa->e);
    BN_free(rsa->d);
    BN_free(rsa->p);
    BN_free(rsa->q);
    BN_free(rsa->dmp1);
    BN_free(rsa->dmq1);
    BN_free(rsa->iqmp);
    RSASSA_PSS_PARAMS_free(rsa->pss_params);
    // Needs rsa itself, so it comes before the lock and the object are released.
    rsa_invalidate_key(rsa);
    CRYPTO_MUTEX_cleanup(&rsa->lock);
    OPENSSL_free(rsa);
}

unsigned RSA_bits(const RSA* rsa) {
    return BN_num_bits(rsa->n);
}

unsigned rsa_default_size(const RSA* rsa) {
    return BN_num_bytes(rsa->n);
}

// Length in bytes of the modulus, and so of a signature or padded block; the PSS and signing code
// sizes its buffers by it. A method may supply its own value, for a key whose n is held elsewhere.
unsigned RSA_size(const RSA* rsa) {
    std::size_t ret = rsa->method->size != nullptr ? rsa->method->size(rsa) : rsa_default_size(rsa);
    QELVO_LC_BN_CHECK(ret < 0xFFFFFFFFu);
    return static_cast<unsigned>(ret);
}

int RSA_is_opaque(const RSA* rsa) {
    return (rsa->method->flags & RSA_FLAG_OPAQUE) != 0;
}

// Checks n and e only, cheapest tests first. A null e is accepted only when the key carries
// RSA_FLAG_NO_PUBLIC_EXPONENT.
int is_public_component_of_rsa_key_good(const RSA* key) {
    if (key->n == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, kFile);
        return 0;
    }
    const unsigned n_bits = BN_num_bits(key->n);
    // The upper limit bounds the cost of an operation with a key from outside.
    if (n_bits > OPENSSL_RSA_MAX_MODULUS_BITS) {
        QELVO_LC_RSA_ERROR(rsa_reason::modulus_too_large, kFile);
        return 0;
    }
    // Montgomery arithmetic needs an odd modulus; zero is even, so it fails here as well.
    if (!BN_is_odd(key->n) || BN_is_negative(key->n)) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
        return 0;
    }
    if (key->e == nullptr) {
        if (key->flags & RSA_FLAG_NO_PUBLIC_EXPONENT) return 1;
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, kFile);
        return 0;
    }
    const unsigned e_bits = BN_num_bits(key->e);
    // Rules out 0 as even and 1 as too short, so 3 is the smallest exponent accepted.
    if (!BN_is_odd(key->e) || BN_is_negative(key->e) || e_bits < 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_e_value, kFile);
        return 0;
    }
    // With the flag set, e may have any size below n. Otherwise it is limited to 33 bits, which
    // leaves ample room for the common 65537 with its 17 bits.
    if (key->flags & RSA_FLAG_LARGE_PUBLIC_EXPONENT) {
        if (BN_ucmp(key->n, key->e) <= 0) {
            QELVO_LC_RSA_ERROR(rsa_reason::bad_e_value, kFile);
            return 0;
        }
    } else if (e_bits > 33) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_e_value, kFile);
        return 0;
    }
    return 1;
}

// Accepts three shapes: n with e, d or both and no primes; n, e, d, p and q; or those with all
// three CRT values. A partial set is an error. Returns 1 for a consistent key and 0 with an error
// queued otherwise.
int RSA_check_key(const RSA* key) {
    if (key->n == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
        return 0;
    }
    const bool has_e = key->e != nullptr, has_d = key->d != nullptr, has_p = key->p != nullptr,
               has_q = key->q != nullptr, has_dmp1 = key->dmp1 != nullptr,
               has_dmq1 = key->dmq1 != nullptr, has_iqmp = key->iqmp != nullptr;
    const bool no_crt = !has_dmp1 && !has_dmq1 && !has_iqmp;
    const bool all_crt = has_dmp1 && has_dmq1 && has_iqmp;
    const bool no_primes = !has_p && !has_q && no_crt;
    // Without the primes there is no p-1 or q-1 to test d against, so only the public half is
    // checked.
    if ((has_e && !has_d && no_primes) || (!has_e && has_d && no_primes) ||
        (has_e && has_d && no_primes))
        return is_public_component_of_rsa_key_good(key);
    if (!(has_e && has_d && has_p && has_q && (no_crt || all_crt))) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
        return 0;
    }
    if (!is_public_component_of_rsa_key_good(key)) return 0;

    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
        return 0;
    }
    int ok = 0;
    // All are initialised before the block below, so any break can go to the shared cleanup, even
    // for values not computed yet.
    BIGNUM tmp, de, pm1, qm1, dmp1, dmq1;
    BN_init(&tmp);
    BN_init(&de);
    BN_init(&pm1);
    BN_init(&qm1);
    BN_init(&dmp1);
    BN_init(&dmq1);
    // Every comparison below is on secret values; only its verdict, the check's answer, is
    // public.
    const auto differ = [](const BIGNUM* a, const BIGNUM* b) {
        return constant_time_declassify(BN_ucmp(a, b)) != 0;
    };
    const auto not_one = [](const BIGNUM* a) { return !constant_time_declassify(BN_is_one(a)); };
    do {
        // BN_ucmp ignores the sign, hence the separate negative tests. Together with p * q = n,
        // the upper bounds also rule out a factor of 1: if p were 1, q would equal n.
        if (BN_is_negative(key->p) || constant_time_declassify(BN_ucmp(key->p, key->n)) >= 0 ||
            BN_is_negative(key->q) || constant_time_declassify(BN_ucmp(key->q, key->n)) >= 0) {
            QELVO_LC_RSA_ERROR(rsa_reason::bad_rsa_parameters, kFile);
            break;
        }
        if (!bn_mul_consttime(&tmp, key->p, key->q, ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        if (differ(&tmp, key->n)) {
            QELVO_LC_RSA_ERROR(rsa_reason::n_not_equal_p_q, kFile);
            break;
        }
        // d*e = 1 mod p-1 and mod q-1; the divisions are told the public bit lengths.
        if (!bn_usub_consttime(&pm1, key->p, BN_value_one()) ||
            !bn_usub_consttime(&qm1, key->q, BN_value_one())) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        const unsigned pm1_bits = bn_num_bits_declassified(&pm1);
        const unsigned qm1_bits = bn_num_bits_declassified(&qm1);
        // For p = 11, q = 5, e = 3, d = 27 the product is 81, which leaves 1 modulo both 10 and 4.
        // The reduction by p-1 goes to tmp first, because the second one overwrites de.
        if (!bn_mul_consttime(&de, key->d, key->e, ctx) ||
            !bn_div_consttime(nullptr, &tmp, &de, &pm1, pm1_bits, ctx) ||
            !bn_div_consttime(nullptr, &de, &de, &qm1, qm1_bits, ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        if (not_one(&tmp) || not_one(&de)) {
            QELVO_LC_RSA_ERROR(rsa_reason::d_e_not_congruent_to_1, kFile);
            break;
        }
        // Earlier checks allow all CRT values or none, so one missing means there are none to
        // check.
        if (!has_dmp1) {
            ok = 1;
            break;
        }
        // The CRT exponents must be d reduced: in the example, 27 mod 10 = 7 and 27 mod 4 = 3.
        if (!bn_div_consttime(nullptr, &dmp1, key->d, &pm1, pm1_bits, ctx) ||
            !bn_div_consttime(nullptr, &dmq1, key->d, &qm1, qm1_bits, ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        if (key->dmp1->neg || key->dmq1->neg || differ(&dmp1, key->dmp1) ||
            differ(&dmq1, key->dmq1)) {
            QELVO_LC_RSA_ERROR(rsa_reason::crt_values_incorrect, kFile);
            break;
        }
        if (!key->iqmp->neg && constant_time_declassify(BN_ucmp(key->iqmp, key->p)) >= 0) {
            QELVO_LC_RSA_ERROR(rsa_reason::crt_values_incorrect, kFile);
            break;
        }
        // iqmp must be the inverse of q modulo p: for q = 5 and p = 11 it is 9, since 45 mod 11 =
        // 1.
        if (!bn_mul_consttime(&tmp, key->q, key->iqmp, ctx) ||
            !bn_div_consttime(nullptr, &tmp, &tmp, key->p, bn_num_bits_declassified(key->p), ctx)) {
            QELVO_LC_RSA_ERROR(rsa_reason::bn_lib, kFile);
            break;
        }
        if (not_one(&tmp)) {
            QELVO_LC_RSA_ERROR(rsa_reason::crt_values_incorrect, kFile);
            break;
        }
        ok = 1;
    } while (false);
    BN_free(&tmp);
    BN_free(&de);
    BN_free(&pm1);
    BN_free(&qm1);
    BN_free(&dmp1);
    BN_free(&dmq1);
    BN_CTX_free(ctx);
    return ok;
}

// Gives the bytes that PKCS #1 signing pads. When *is_alloced is 1 the caller must free *out_msg;
// when it is 0 the pointer is the caller's own digest, which must be neither freed nor written to
// and must outlive its use. On failure the outputs are not set.
int RSA_add_pkcs1_prefix(uint8_t** out_msg, std::size_t* out_msg_len, int* is_alloced, int hash_nid,
                         const uint8_t* digest, std::size_t digest_len) {
    const pkcs1_sig_prefix* row;
    if (!check_digest_for_nid(hash_nid, digest_len, &row)) return 0;
    if (row == nullptr) {
        // MD5 and SHA-1 together: the digest itself, without a prefix.
        *out_msg = const_cast<uint8_t*>(digest);
        *out_msg_len = digest_len;
        *is_alloced = 0;
        return 1;
    }
    // For a 32-byte digest with a 19-byte header this is 51 bytes.
    const std::size_t len = row->len + digest_len;
    auto* msg = static_cast<uint8_t*>(OPENSSL_malloc(len));
    if (msg == nullptr) return 0;
    std::memcpy(msg, row->bytes, row->len);
    std::memcpy(msg + row->len, digest, digest_len);
    *out_msg = msg;
    *out_msg_len = len;
    *is_alloced = 1;
    return 1;
}

// Tries three routes in order: the sign hook, which gets the bare digest and its id; the sign_raw
// hook, which gets the prefixed message; the default code. out must have room for RSA_size bytes,
// and *out_len is set here only on success.
int RSA_sign(int hash_nid, const uint8_t* digest, std::size_t digest_len, uint8_t* out,
             unsigned* out_len, RSA* rsa) {
    if (rsa->method->sign != nullptr) {
        const pkcs1_sig_prefix* row;
        // Checked here because this route skips RSA_add_pkcs1_prefix, which does the same check
        // for the others. The row itself is not needed.
        if (!check_digest_for_nid(hash_nid, digest_len, &row)) return 0;
        QELVO_LC_BN_CHECK(digest_len <= EVP_MAX_MD_SIZE_BYTES);
        return rsa->method->sign(hash_nid, digest, static_cast<unsigned>(digest_len), out, out_len,
                                 rsa);
    }
    const unsigned rsa_size = RSA_size(rsa);
    uint8_t* signed_msg = nullptr;
    std::size_t signed_msg_len = 0;
    // Starts at 0 and is set by RSA_add_pkcs1_prefix; it decides whether the message is freed at
    // the end.
    int signed_msg_is_alloced = 0;
    int ret = 0;
    if (!RSA_add_pkcs1_prefix(&signed_msg, &signed_msg_len, &signed_msg_is_alloced, hash_nid,
                              digest, digest_len))
        return 0;
    if (rsa->method->sign_raw != nullptr) {
        const int r = rsa->method->sign_raw(static_cast<int>(rsa_size), signed_msg, out, rsa,
                                            RSA_PKCS1_PADDING);
        // A hook reports failure with a negative number; zero or more is the signature length.
        if (r >= 0) {
            *out_len = static_cast<unsigned>(r);
            ret = 1;
        }
    } else {
        std::size_t size_t_out_len;
        if (rsa_default_sign_raw(rsa, &size_t_out_len, out, rsa_size, signed_msg, signed_msg_len,
                                 RSA_PKCS1_PADDING)) {
            if (size_t_out_len > 0xFFFFFFFFu) {
                QELVO_LC_RSA_ERROR(rsa_reason::overflow, kFile);
            } else {
                *out_len = static_cast<unsigned>(size_t_out_len);
                ret = 1;
            }
        }
    }
    if (signed_msg_is_alloced) OPENSSL_free(signed_msg);
    return ret;
}

// Pads the digest into a temporary block of RSA_size bytes and signs that. A null mgf1_md means
// the same hash as md.
int RSA_sign_pss_mgf1(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                      const uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                      const EVP_MD* mgf1_md, int salt_len) {
    // The padding code reads EVP_MD_size(md) bytes from digest without being given its length, so
    // this check keeps it inside the buffer.
    if (digest_len != EVP_MD_size(md)) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_message_length, kFile);
        return 0;
    }
    const std::size_t padded_len = RSA_size(rsa);
    auto* padded = static_cast<uint8_t*>(OPENSSL_malloc(padded_len));
    if (padded == nullptr) return 0;
    // The block is already complete, so the raw operation is asked for no padding. It runs only if
    // the padding succeeded.
    const int ret = RSA_padding_add_PKCS1_PSS_mgf1(rsa, padded, digest, md, mgf1_md, salt_len) &&
                    RSA_sign_raw(rsa, out_len, out, max_out, padded, padded_len, RSA_NO_PADDING);
    OPENSSL_free(padded);
    return ret;
}

// Builds the expected message and compares whole byte strings instead of parsing the recovered
// DigestInfo, so no variant encoding is accepted. Needs both n and e.
int RSA_verify(int hash_nid, const uint8_t* digest, std::size_t digest_len, const uint8_t* sig,
               std::size_t sig_len, RSA* rsa) {
    if (rsa->n == nullptr || rsa->e == nullptr) {
        QELVO_LC_RSA_ERROR(rsa_reason::value_missing, kFile);
        return 0;
    }
    const std::size_t rsa_size = RSA_size(rsa);
    // Refuses a wrong combined length before the costly public operation; for other hashes
    // RSA_add_pkcs1_prefix checks the length afterwards.
    if (hash_nid == NID_md5_sha1 && digest_len != 36) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_message_length, kFile);
        return 0;
    }
    auto* buf = static_cast<uint8_t*>(OPENSSL_malloc(rsa_size));
    if (buf == nullptr) return 0;
    int ret = 0;
    uint8_t* signed_msg = nullptr;
    std::size_t signed_msg_len = 0, len = 0;
    int signed_msg_is_alloced = 0;
    do {
        // buf receives the message with its padding removed, so len is normally well below
        // rsa_size: 51 for a 32-byte digest with a 19-byte header.
        if (!RSA_verify_raw(rsa, &len, buf, rsa_size, sig, sig_len, RSA_PKCS1_PADDING)) break;
        if (!RSA_add_pkcs1_prefix(&signed_msg, &signed_msg_len, &signed_msg_is_alloced, hash_nid,
                                  digest, digest_len))
            break;
        // Equal lengths are required first, which keeps the memcmp below inside both buffers.
        if (len != signed_msg_len) {
            QELVO_LC_RSA_ERROR(rsa_reason::bad_signature, kFile);
            break;
        }
        if (std::memcmp(buf, signed_msg, len) != 0) {
            QELVO_LC_RSA_ERROR(rsa_reason::mismatched_signature, kFile);
            break;
        }
        ret = 1;
    } while (false);
    OPENSSL_free(buf);
    if (signed_msg_is_alloced) OPENSSL_free(signed_msg);
    return ret;
}

// Recovers the padded block with the public key and leaves the PSS checks to
// RSA_verify_PKCS1_PSS_mgf1; salt_len and a null mgf1_md have the meaning given there.
int RSA_verify_pss_mgf1(RSA* rsa, const uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                        const EVP_MD* mgf1_md, int salt_len, const uint8_t* sig,
                        std::size_t sig_len) {
    // As in signing, the PSS check compares and hashes by EVP_MD_size(md), not by digest_len.
    if (digest_len != EVP_MD_size(md)) {
        QELVO_LC_RSA_ERROR(rsa_reason::invalid_message_length, kFile);
        return 0;
    }
    const std::size_t em_len = RSA_size(rsa);
    auto* em = static_cast<uint8_t*>(OPENSSL_malloc(em_len));
    if (em == nullptr) return 0;
    int ret = 0;
    std::size_t len = 0;
    do {
        if (!RSA_verify_raw(rsa, &len, em, em_len, sig, sig_len, RSA_NO_PADDING)) break;
        // The PSS check reads RSA_size bytes from em without being told a length, so a shorter
        // result must not reach it.
        if (len != em_len) {
            QELVO_LC_RSA_ERROR(rsa_reason::internal_error, kFile);
            break;
        }
        ret = RSA_verify_PKCS1_PSS_mgf1(rsa, digest, md, mgf1_md, em, salt_len);
    } while (false);
    OPENSSL_free(em);
    return ret;
}

}  // namespace qelvo_lc
