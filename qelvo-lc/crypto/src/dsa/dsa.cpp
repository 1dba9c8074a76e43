// DSA: parameter and key checks, parameter generation, key generation, signing and
// verification.
#include "qelvo_lc/dsa.hpp"

#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {

// Generates DSA parameters and keys, signs and verifies, on top of the big-number layer. Key
// generation, signing and verification start with dsa_check_key, so their later steps can rely on
// a q of 160, 224 or 256 bits, a larger odd p, and keys in range. The Montgomery contexts mont_p
// and mont_q are built when first needed, under mont_lock, and stay in the DSA object for later
// calls, which is why even const objects are written to. Signing hands the nonce work to
// sign_setup and repeats it until both halves of the signature are usable.
constexpr const char* kFile = "crypto/dsa/dsa";
// Bounds the cost of arithmetic modulo p: dsa_check_key refuses a longer p, and
// dsa_internal_paramgen a larger request.
constexpr unsigned kMaxModulusBits = 10000;
// Signing draws a new nonce when r or s comes out zero, at most this often.
constexpr int kMaxSignIterations = 32;
// Rounds of the probabilistic primality test, for q and p alike.
constexpr int kPrimeChecks = 50;
// Candidates for p tried with one q before the search starts again with a new seed and a new q.
constexpr int kMaxCounter = 4096;

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::dsa, reason, kFile);
}

bool positive(const BIGNUM* bn) {
    return !BN_is_negative(bn) && !BN_is_zero(bn);
}

// The L-byte big-endian value `buf` plus one, wrapping.
void increment(uint8_t* buf, std::size_t len) {
    // A byte that wraps to zero carries into the next more significant one: 01 ff becomes 02 00.
    for (std::size_t i = len; i-- > 0;)
        if (++buf[i] != 0) break;
}

// Marks the words of a number as public for constant-time checking. It returns true so that it can
// stand as one link in a chain of && conditions.
bool declassify(BIGNUM* bn) {
    QELVO_LC_CT_DECLASSIFY(bn->d, sizeof(BN_ULONG) * static_cast<std::size_t>(bn->width));
    return true;
}

bool hash(const EVP_MD* md, const uint8_t* in, std::size_t len, uint8_t* out) {
    return EVP_Digest(in, len, out, nullptr, md, nullptr) != 0;
}

// r = (g^k mod p) mod q with a fresh k, and kinv = k^-1 mod q.
bool sign_setup(const DSA* dsa, BN_CTX* ctx, BIGNUM* kinv, BIGNUM* r) {
    // Only the cached Montgomery contexts are written through this pointer; the key's numbers stay
    // untouched.
    auto* mutable_dsa = const_cast<DSA*>(dsa);
    BIGNUM k;
    BN_init(&k);
    // The order matters: both contexts must exist before the exponentiation and the inverse use
    // them, and DSA_do_sign relies on mont_q being set once this succeeds. The nonce lies from 1
    // to q - 1, so it has an inverse, and bn_mod_inverse_prime needs q to be prime.
    const bool ok =
        BN_rand_range_ex(&k, 1, dsa->q) &&
        BN_MONT_CTX_set_locked(&mutable_dsa->mont_p, &mutable_dsa->mont_lock, dsa->p, ctx) &&
        BN_MONT_CTX_set_locked(&mutable_dsa->mont_q, &mutable_dsa->mont_lock, dsa->q, ctx) &&
        BN_mod_exp_mont_consttime(r, dsa->g, &k, dsa->p, ctx, dsa->mont_p) &&
        // g^k mod p is all but the r of the signature, and k stays behind a discrete
        // logarithm: the variable-time reduction may see it.
        declassify(r) && BN_div(nullptr, r, r, dsa->q, ctx) &&
        bn_mod_inverse_prime(kinv, &k, dsa->q, ctx, dsa->mont_q);
    // Wiped on success and failure alike: together with a signature, the nonce gives away the
    // private key.
    BN_clear_free(&k);
    return ok;
}

}  // namespace

DSA* DSA_new() {
    // Zeroed memory makes the numbers and both contexts null, which dsa_check_key reads as missing
    // parameters or absent keys.
    auto* dsa = static_cast<DSA*>(OPENSSL_zalloc(sizeof(DSA)));
    if (dsa == nullptr) return nullptr;
    dsa->references = 1;
    CRYPTO_MUTEX_init(&dsa->mont_lock);
    return dsa;
}

void DSA_free(DSA* dsa) {
    // Only the call that drops the last reference goes on to release the members, so an object
    // shared through DSA_up_ref stays usable for its other holders.
    if (dsa == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dsa->references)) return;
    BN_clear_free(dsa->p);
    BN_clear_free(dsa->q);
    BN_clear_free(dsa->g);
    BN_clear_free(dsa->pub_key);
    BN_clear_free(dsa->priv_key);
    BN_MONT_CTX_free(dsa->mont_p);
    BN_MONT_CTX_free(dsa->mont_q);
    CRYPTO_MUTEX_cleanup(&dsa->mont_lock);
    OPENSSL_free(dsa);
}

int DSA_up_ref(DSA* dsa) {
    CRYPTO_refcount_inc(&dsa->references);
    return 1;
}

// Checks presence, sizes and ranges; it tests neither primality nor whether the two key halves
// belong together. Absent keys are accepted, so callers that need one test for it themselves.
int dsa_check_key(const DSA* dsa) {
    if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) {
        put(dsa_reason::missing_parameters);
        return 0;
    }
    // Montgomery arithmetic works only with an odd modulus, hence the parity tests on both p and
    // q.
    if (!positive(dsa->p) || !positive(dsa->q) || !BN_is_odd(dsa->p) || !BN_is_odd(dsa->q) ||
        BN_cmp(dsa->q, dsa->p) >= 0 || !positive(dsa->g) || BN_cmp(dsa->g, dsa->p) >= 0) {
        put(dsa_reason::invalid_parameters);
        return 0;
    }
    // These sizes are whole bytes, so signing and verification can cut a digest to the length of q
    // without shifting bits.
    const unsigned q_bits = BN_num_bits(dsa->q);
    if (q_bits != 160 && q_bits != 224 && q_bits != 256) {
        put(dsa_reason::bad_q_value);
        return 0;
    }
    if (BN_num_bits(dsa->p) > kMaxModulusBits) {
        put(dsa_reason::modulus_too_large);
        return 0;
    }
    // A key half is checked only if present: the public key must lie from 1 to p - 1, the private
    // key from 1 to q - 1. The two private key tests are joined with & instead of &&, so both run
    // whatever the first one gives, and only their joint result is declassified.
    if ((dsa->pub_key != nullptr &&
         (!positive(dsa->pub_key) || BN_cmp(dsa->pub_key, dsa->p) >= 0)) ||
        (dsa->priv_key != nullptr &&
         // Whether the private key is in range is the check's public answer.
         !constant_time_declassify(static_cast<int>(positive(dsa->priv_key)) &
                                   static_cast<int>(BN_cmp(dsa->priv_key, dsa->q) < 0)))) {
        put(dsa_reason::invalid_parameters);
        return 0;
    }
    return 1;
}

// Derives q from hashes of the seed, p from hashes of the values that follow the seed, and then g.
// A given seed is used for one attempt; if it yields no prime q, or no p for that q, random seeds
// follow. The counter and h are handed out so that a caller can retrace the derivation.
int dsa_internal_paramgen(DSA* dsa, std::size_t bits, const EVP_MD* evpmd, const uint8_t* seed_in,
                          std::size_t seed_len, int* out_counter, unsigned long* out_h,
                          BN_GENCB* cb) {
    if (bits > kMaxModulusBits) {
        put(dsa_reason::invalid_parameters);
        return 0;
    }
    const std::size_t qsize = EVP_MD_size(evpmd);
    // The seed buffers hold the longest digest used here (SHA-256).
    if (qsize != 20 && qsize != 28 && qsize != 32) {
        put(dsa_reason::invalid_parameters);
        return 0;
    }
    // A longer seed is cut to its first qsize bytes; a shorter one could not fill the hash input.
    if (seed_in != nullptr && seed_len < qsize) return 0;
    uint8_t seed[32], buf[32], buf2[32], md[32];
    bool seed_given = seed_in != nullptr;
    if (seed_given) std::memcpy(seed, seed_in, qsize);
    if (bits < 512) bits = 512;
    // Rounds up to a multiple of 64: 1000 gives 1063 / 64 = 16, and 16 * 64 = 1024.
    bits = (bits + 63) / 64 * 64;

    int ok = 0, counter = 0;
    unsigned long h = 2;
    BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = nullptr;
    if (ctx == nullptr) return 0;
    BN_CTX_start(ctx);
    BIGNUM* r0 = BN_CTX_get(ctx);
    BIGNUM* g = BN_CTX_get(ctx);
    BIGNUM* W = BN_CTX_get(ctx);
    BIGNUM* q = BN_CTX_get(ctx);
    BIGNUM* X = BN_CTX_get(ctx);
    BIGNUM* c = BN_CTX_get(ctx);
    BIGNUM* p = BN_CTX_get(ctx);
    BIGNUM* test = BN_CTX_get(ctx);
    // Once BN_CTX_get has failed, later calls fail too, so testing the last number covers those
    // before it. test becomes 2^(bits - 1), the smallest number of the wanted length.
    if (test == nullptr || !BN_lshift(test, BN_value_one(), static_cast<int>(bits) - 1)) goto err;

    for (;;) {
        // Find q.
        for (int m = 0;; ++m) {
            if (!BN_GENCB_call(cb, 0, m)) goto err;
            const bool use_random_seed = !seed_given;
            if (use_random_seed && !RAND_bytes(seed, qsize)) goto err;
            // From the next round on seeds are random, also when the outer loop comes back for a
            // new q.
            seed_given = false;
            std::memcpy(buf, seed, qsize);
            std::memcpy(buf2, seed, qsize);
            increment(buf, qsize);
            // U = H(seed) xor H(seed + 1), with the top and bottom bits set.
            if (!hash(evpmd, seed, qsize, md) || !hash(evpmd, buf, qsize, buf2)) goto err;
            for (std::size_t i = 0; i < qsize; ++i) md[i] ^= buf2[i];
            // The top bit gives q its full length of qsize * 8 bits, and the bottom bit makes it
            // odd.
            md[0] |= 0x80;
            md[qsize - 1] |= 0x01;
            if (!BN_bin2bn(md, qsize, q)) goto err;
            // Trial division comes first only for random seeds. A negative result is an error,
            // while zero means composite and leads to another round.
            const int r = BN_is_prime_fasttest_ex(q, kPrimeChecks, ctx, use_random_seed, cb);
            if (r < 0) goto err;
            if (r > 0) break;
        }
        if (!BN_GENCB_call(cb, 2, 0) || !BN_GENCB_call(cb, 3, 0)) goto err;

        // Find p, from V = seed + 1 onwards.
        const int n = static_cast<int>((bits - 1) / 160);
        std::memcpy(buf, seed, qsize);
        increment(buf, qsize);
        bool found = false;
        for (counter = 0; counter < kMaxCounter;) {
            BN_zero(W);
            for (int k = 0; k <= n; ++k) {
                // buf runs on from one candidate to the next, so no hash input repeats: with n = 6
                // the first candidate uses seed + 2 to seed + 8, the second starts at seed + 9.
                // Digest k is placed qsize * 8 * k bits up.
                increment(buf, qsize);
                if (!hash(evpmd, buf, qsize, md) || !BN_bin2bn(md, qsize, r0) ||
                    !BN_lshift(r0, r0, static_cast<int>(qsize * 8) * k) || !BN_add(W, W, r0))
                    goto err;
            }
            // X is W with bit bits - 1 set, so it has the full length. With c = X mod 2q, p = X -
            // (c - 1) leaves 1 modulo 2q, which makes p odd and p - 1 a multiple of q. For example
            // q = 11 and X = 100 give c = 12 and p = 89, and 88 = 4 * 22.
            if (!BN_mask_bits(W, static_cast<int>(bits) - 1) || !BN_copy(X, W) ||
                !BN_add(X, X, test) || !BN_lshift1(r0, q) || !BN_div(nullptr, c, X, r0, ctx) ||
                !BN_sub(r0, c, BN_value_one()) || !BN_sub(p, X, r0))
                goto err;
            // Taking off c - 1 can push p below 2^(bits - 1); such a candidate is too short and
            // merely counts as a try.
            if (BN_cmp(p, test) >= 0) {
                const int r = BN_is_prime_fasttest_ex(p, kPrimeChecks, ctx, 1, cb);
                if (r < 0) goto err;
                if (r > 0) {
                    found = true;
                    break;
                }
            }
            // The break above skips this, so counter ends as the index of the successful
            // candidate, counted from 0.
            ++counter;
            if (counter < kMaxCounter && !BN_GENCB_call(cb, 0, counter)) goto err;
        }
        if (found) break;
        // Too many tries for this q: a new random seed.
    }
    if (!BN_GENCB_call(cb, 2, 1)) goto err;

    // g = h^((p - 1) / q) mod p for the first h from 2 that does not give 1.
    if (!BN_sub(test, p, BN_value_one()) || !BN_div(r0, nullptr, test, q, ctx)) goto err;
    mont = BN_MONT_CTX_new_for_modulus(p, ctx);
    // test now changes from p - 1 to h, while r0 keeps the exponent (p - 1) / q. With p = 23 and q
    // = 11 the exponent is 2, and h = 2 gives g = 4.
    if (mont == nullptr || !BN_set_word(test, h)) goto err;
    for (;;) {
        if (!BN_mod_exp_mont(g, test, r0, p, ctx, mont)) goto err;
        // A result other than 1 has order q, because q is prime and g^q = h^(p - 1) = 1 mod p.
        if (!BN_is_one(g)) break;
        if (!BN_add_word(test, 1)) goto err;
        ++h;
    }
    if (!BN_GENCB_call(cb, 3, 1)) goto err;

    // The old parameters are released only now, so a search that fails leaves them in place. The
    // new ones must be copied because p, q and g belong to ctx.
    BN_free(dsa->p);
    BN_free(dsa->q);
    BN_free(dsa->g);
    dsa->p = BN_dup(p);
    dsa->q = BN_dup(q);
    dsa->g = BN_dup(g);
    if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) goto err;
    if (out_counter != nullptr) *out_counter = counter;
    if (out_h != nullptr) *out_h = h;
    ok = 1;
// Success falls through to here as well; mont is still null when the search stopped early.
err:
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(buf2, sizeof buf2);
    BN_MONT_CTX_free(mont);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

// Sets a random private key from 1 to q - 1 and the public key g^priv mod p, for parameters
// already present. Existing key numbers are reused and overwritten in place.
int DSA_generate_key(DSA* dsa) {
    if (!dsa_check_key(dsa)) return 0;
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    BIGNUM* priv = dsa->priv_key != nullptr ? dsa->priv_key : BN_new();
    BIGNUM* pub = dsa->pub_key != nullptr ? dsa->pub_key : BN_new();
    const bool ok = priv != nullptr && pub != nullptr && BN_rand_range_ex(priv, 1, dsa->q) &&
                    BN_MONT_CTX_set_locked(&dsa->mont_p, &dsa->mont_lock, dsa->p, ctx) &&
                    BN_mod_exp_mont_consttime(pub, dsa->g, priv, dsa->p, ctx, dsa->mont_p) &&
                    declassify(pub);  // the public key
    // New numbers are attached only when both values are complete. On failure the pointer
    // comparison frees just what was allocated here, since dsa still owns the rest.
    if (ok) {
        dsa->priv_key = priv;
        dsa->pub_key = pub;
    } else {
        if (priv != dsa->priv_key) BN_free(priv);
        if (pub != dsa->pub_key) BN_free(pub);
    }
    BN_CTX_free(ctx);
    return ok;
}

DSA_SIG* DSA_SIG_new() {
    return static_cast<DSA_SIG*>(OPENSSL_zalloc(sizeof(DSA_SIG)));
}

void DSA_SIG_free(DSA_SIG* sig) {
    if (sig == nullptr) return;
    BN_free(sig->r);
    BN_free(sig->s);
    OPENSSL_free(sig);
}

// Returns a signature for the caller to free with DSA_SIG_free, or null. Each round takes a fresh
// nonce from sign_setup and computes s with it; one round normally does, as r or s is zero only by
// rare chance.
DSA_SIG* DSA_do_sign(const uint8_t* digest, std::size_t digest_len, const DSA* dsa) {
    if (!dsa_check_key(dsa)) return nullptr;
    if (dsa->priv_key == nullptr) {
        put(dsa_reason::missing_parameters);
        return nullptr;
    }
    BIGNUM m, xr;
    BN_init(&m);
    BN_init(&xr);
    BIGNUM* r = BN_new();
    BIGNUM* s = BN_new();
    BIGNUM* kinv = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    DSA_SIG* ret = nullptr;
    bool failed = r == nullptr || s == nullptr || kinv == nullptr || ctx == nullptr;
    const std::size_t q_width = static_cast<std::size_t>(dsa->q->width);
    for (int iteration = 0; !failed; ++iteration) {
        if (!sign_setup(dsa, ctx, kinv, r)) {
            failed = true;
            break;
        }
        // The leftmost bytes of the digest, reduced once below q.
        if (digest_len > BN_num_bytes(dsa->q)) digest_len = BN_num_bytes(dsa->q);
        BN_ULONG tmp[BN_MONTGOMERY_MAX_WORDS];
        if (!BN_bin2bn(digest, digest_len, &m) || !bn_resize_words(&m, q_width) ||
            q_width > BN_MONTGOMERY_MAX_WORDS) {
            failed = true;
            break;
        }
        // One reduction is enough: the cut digest has no more bits than q, whose top bit is set,
        // so it is below 2q. In the steps that follow, x is put into Montgomery form and the
        // multiplication by r takes the extra factor off again, leaving plain x r; the sum and
        // kinv are combined the same way.
        bn_reduce_once_in_place(m.d, 0, dsa->q->d, tmp, q_width);
        // s = kinv (m + x r) mod q, in Montgomery form where a secret is multiplied.
        if (!BN_to_montgomery(&xr, dsa->priv_key, dsa->mont_q, ctx) ||
            !BN_mod_mul_montgomery(&xr, &xr, r, dsa->mont_q, ctx) ||
            !bn_mod_add_consttime(s, &xr, &m, dsa->q, ctx) ||
            !BN_to_montgomery(s, s, dsa->mont_q, ctx) ||
            !BN_mod_mul_montgomery(s, s, kinv, dsa->mont_q, ctx)) {
            failed = true;
            break;
        }
        // s completes the signature: public from here on.
        declassify(s);
        if (!BN_is_zero(r) && !BN_is_zero(s)) break;
        // iteration starts at 0, so this is reached after 33 rounds, that is 32 redraws. With r
        // null, the code after the loop returns null without adding a second error.
        if (iteration >= kMaxSignIterations) {
            put(dsa_reason::too_many_iterations);
            BN_free(r);
            BN_free(s);
            r = s = nullptr;
            break;
        }
    }
    if (failed) {
        put(dsa_reason::bn_lib);
    } else if (r != nullptr && (ret = DSA_SIG_new()) != nullptr) {
        // The signature now owns both numbers, and nulling the locals keeps the frees below off
        // them. If DSA_SIG_new failed, they are released there instead.
        ret->r = r;
        ret->s = s;
        r = s = nullptr;
    }
    BN_free(r);
    BN_free(s);
    // kinv and xr would reveal the nonce or the private key, so they are wiped before their memory
    // is released.
    BN_clear_free(kinv);
    BN_clear_free(&m);
    BN_clear_free(&xr);
    BN_CTX_free(ctx);
    return ret;
}

// The return value says whether the check could be carried out, out_valid whether the signature
// holds. A wrong signature thus returns 1 with out_valid at 0.
int DSA_do_check_signature(int* out_valid, const uint8_t* digest, std::size_t digest_len,
                           const DSA_SIG* sig, const DSA* dsa) {
    *out_valid = 0;
    if (!dsa_check_key(dsa)) return 0;
    if (dsa->pub_key == nullptr) {
        put(dsa_reason::missing_parameters);
        return 0;
    }
    // Out-of-range values are no signature; not an error.
    if (BN_is_zero(sig->r) || BN_is_negative(sig->r) || BN_ucmp(sig->r, dsa->q) >= 0 ||
        BN_is_zero(sig->s) || BN_is_negative(sig->s) || BN_ucmp(sig->s, dsa->q) >= 0)
        return 1;
    BN_CTX* ctx = BN_CTX_new();
    if (ctx == nullptr) return 0;
    BN_CTX_start(ctx);
    BIGNUM* u1 = BN_CTX_get(ctx);
    BIGNUM* u2 = BN_CTX_get(ctx);
    BIGNUM* t1 = BN_CTX_get(ctx);
    auto* mutable_dsa = const_cast<DSA*>(dsa);
    // Divides exactly, given the sizes dsa_check_key admits. For a 160-bit q a 32-byte digest is
    // cut to 20 bytes, as in DSA_do_sign.
    const std::size_t q_bytes = BN_num_bits(dsa->q) / 8;
    if (digest_len > q_bytes) digest_len = q_bytes;
    // u2 first holds the inverse of s, so u1 = digest / s must be formed before u2 becomes r / s.
    // Then t1 = g^u1 * pub_key^u2 mod p, which equals g^k for a genuine signature, and reducing it
    // modulo q gives r. Variable-time routines will do, as nothing secret takes part.
    const bool ok =
        t1 != nullptr && BN_mod_inverse(u2, sig->s, dsa->q, ctx) != nullptr &&
        BN_bin2bn(digest, digest_len, u1) && BN_mod_mul(u1, u1, u2, dsa->q, ctx) &&
        BN_mod_mul(u2, sig->r, u2, dsa->q, ctx) &&
        BN_MONT_CTX_set_locked(&mutable_dsa->mont_p, &mutable_dsa->mont_lock, dsa->p, ctx) &&
        BN_mod_exp2_mont(t1, dsa->g, u1, dsa->pub_key, u2, dsa->p, ctx, dsa->mont_p) &&
        BN_div(nullptr, u1, t1, dsa->q, ctx);
    if (ok) {
        *out_valid = BN_ucmp(u1, sig->r) == 0;
    } else {
        put(dsa_reason::bn_lib);
    }
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    return ok;
}

// Folds both results into one: 1 for valid, 0 for not valid, -1 if the check could not be done.
// Callers must compare with 1, because -1 also counts as true.
int DSA_do_verify(const uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig,
                  const DSA* dsa) {
    int valid = 0;
    if (!DSA_do_check_signature(&valid, digest, digest_len, sig, dsa)) return -1;
    return valid;
}

namespace {

// Bytes of a DER length field for `v` content bytes, 0 on overflow.
std::size_t der_len_len(std::size_t v) {
    // A short length is its own single byte; a longer one has a leading byte that counts the
    // length bytes, so 200 takes 2 and 300 takes 3.
    if (v <= 127) return 1;
    std::size_t n = 1;
    while (v != 0) {
        ++n;
        v >>= 8;
    }
    return n;
}

}  // namespace

// Gives an upper bound for the DER form of a signature, or 0 without q. For a 32-byte q each
// INTEGER takes at most 35 bytes, the pair 70, and tag and length bring it to 72.
int DSA_size(const DSA* dsa) {
    if (dsa->q == nullptr) return 0;
    const std::size_t order_len = BN_num_bytes(dsa->q);
    // The 2 covers the tag and a leading zero byte, which DER needs when the top bit of the number
    // is set.
    const std::size_t integer_len = 2 + der_len_len(order_len + 1) + order_len;
    if (integer_len < order_len) return 0;
    const std::size_t value_len = 2 * integer_len;
    if (value_len < integer_len) return 0;
    const std::size_t ret = 1 + der_len_len(value_len) + value_len;
    if (ret < value_len || ret > 0x7fffffff) return 0;
    return static_cast<int>(ret);
}

}  // namespace qelvo_lc
