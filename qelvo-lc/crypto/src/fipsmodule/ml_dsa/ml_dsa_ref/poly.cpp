// ML-DSA polynomials: modular arithmetic, the NTT, bit packing and the SHAKE samplers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "constant_time_validation.hpp"
#include "ml_dsa_internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kPolyFile[] = "crypto/fipsmodule/ml_dsa/./ml_dsa_ref/poly";
constexpr uint32_t kQInv = 58728449;      // q^-1 mod 2^32
constexpr int32_t kInvNttFactor = 41978;  // 2^64 / 256 mod q

// Reverses the low eight bits, so 1 becomes 128 and 3 becomes 192.
constexpr unsigned bitrev8(unsigned i) {
    unsigned r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
    return r;
}

// 2^32 * zeta^BitRev8(i) mod q, centred; zeta = 1753.
constexpr int32_t zeta_entry(unsigned i) {
    const uint64_t q = ML_DSA_Q;
    uint64_t r = 1;
    // Plain repeated multiplication is enough because the table is built at compile time. Entry 1
    // is 1753^128, as bitrev8(1) is 128.
    for (unsigned e = 0; e < bitrev8(i); ++e) r = r * 1753 % q;
    // Storing the factor 2^32 here lets ml_dsa_fqmul, which divides by 2^32, return the plain
    // product of zeta and its other operand.
    r = r * ((uint64_t{1} << 32) % q) % q;
    // Centring keeps each entry within (q - 1) / 2 in absolute value, which keeps the products in
    // the transforms small.
    return r > (q - 1) / 2 ? static_cast<int32_t>(r) - ML_DSA_Q : static_cast<int32_t>(r);
}

struct ZetaTable {
    int32_t v[ML_DSA_N];
};
// Starts at 1, leaving entry 0 zero, because the transforms do not read it.
constexpr ZetaTable make_zetas() {
    ZetaTable t{};
    for (unsigned i = 1; i < ML_DSA_N; ++i) t.v[i] = zeta_entry(i);
    return t;
}
constexpr ZetaTable kZetas = make_zetas();
static_assert(kZetas.v[1] == 25847 && kZetas.v[2] == -2608894 && kZetas.v[3] == -518909);

// Writes 256 values of `width` bits, least significant bit first.
void pack_bits(uint8_t* out, const uint32_t* values, unsigned width) {
    // acc carries fewer than 8 unwritten bits from one value to the next. Each value must be below
    // 2^width, or its high bits would be mixed into the next one. With width 10, values 1 and 2
    // give bytes 0x01 and 0x08 first. The total is 32 * width whole bytes, so nothing is left to
    // flush.
    uint64_t acc = 0;
    unsigned bits = 0;
    for (int i = 0; i < ML_DSA_N; ++i) {
        acc |= static_cast<uint64_t>(values[i]) << bits;
        bits += width;
        while (bits >= 8) {
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// Inverse of pack_bits. It reads exactly 32 * width bytes, fetching one more only when acc holds
// too few bits for the next value.
void unpack_bits(uint32_t* values, const uint8_t* in, unsigned width) {
    uint64_t acc = 0;
    unsigned bits = 0;
    const uint32_t mask = (uint32_t{1} << width) - 1;
    for (int i = 0; i < ML_DSA_N; ++i) {
        while (bits < width) {
            acc |= static_cast<uint64_t>(*in++) << bits;
            bits += 8;
        }
        values[i] = static_cast<uint32_t>(acc) & mask;
        acc >>= width;
        bits -= width;
    }
}

// Packs `offset - a_i` (or a_i when subtract is false).
void pack_offset(uint8_t* out, const ml_dsa_poly* a, int32_t offset, bool subtract,
                 unsigned width) {
    // Subtracting from the offset turns a signed range into a non-negative one that fits the
    // field: with offset 2, coefficients 2 to -2 become 0 to 4. The cast would make a coefficient
    // above the offset a huge value that spills over its neighbours.
    uint32_t values[ML_DSA_N];
    for (int i = 0; i < ML_DSA_N; ++i)
        values[i] = static_cast<uint32_t>(subtract ? offset - a->coeffs[i] : a->coeffs[i]);
    pack_bits(out, values, width);
    // The secret vectors also pass through this copy, so it is wiped before the stack space is
    // released.
    OPENSSL_cleanse(values, sizeof values);
}

// Undoes pack_offset with the same arguments, since offset - (offset - a) is a.
void unpack_offset(ml_dsa_poly* a, const uint8_t* in, int32_t offset, bool subtract,
                   unsigned width) {
    uint32_t values[ML_DSA_N];
    unpack_bits(values, in, width);
    for (int i = 0; i < ML_DSA_N; ++i)
        a->coeffs[i] =
            subtract ? offset - static_cast<int32_t>(values[i]) : static_cast<int32_t>(values[i]);
    OPENSSL_cleanse(values, sizeof values);
}

// Turns random bytes into coefficients in [-eta, eta], trying the low half of each byte and then
// the high half. Returns how many were stored, which is less than count when the input runs out,
// so the caller must loop.
unsigned rej_eta(const ml_dsa_params* params, int32_t* a, unsigned count, const uint8_t* buf,
                 std::size_t len) {
    QELVO_LC_ML_DSA_ASSERT((params->eta == 2) || (params->eta == 4), kPolyFile);
    unsigned ctr = 0;
    std::size_t pos = 0;
    while (ctr < count && pos < len) {
        const uint32_t t[2] = {static_cast<uint32_t>(buf[pos] & 0x0F),
                               static_cast<uint32_t>(buf[pos] >> 4)};
        ++pos;
        for (uint32_t b : t) {
            // The low half may have filled the last slot; without this check the high half would
            // be written past the end.
            if (ctr >= count) break;
            // A rejected candidate is thrown away: whether it was tells nothing of the kept.
            if (params->eta == 2) {
                if (constant_time_declassify(static_cast<int>(b < 15))) {
                    // Reduces b modulo 5 without a division: (205 * b) >> 10 equals b / 5 for b
                    // below 15. For b = 13 it is 2, leaving 3 and the coefficient -1. Having
                    // dropped 15, each of the five results comes from exactly three inputs, so the
                    // outcome is uniform.
                    b = b - ((205 * b) >> 10) * 5;
                    a[ctr++] = 2 - static_cast<int32_t>(b);
                }
            } else if (constant_time_declassify(static_cast<int>(b < 9))) {
                // Nine accepted values, 0 to 8, map one to one onto 4 down to -4.
                a[ctr++] = 4 - static_cast<int32_t>(b);
            }
        }
    }
    return ctr;
}

// Starts a fresh SHAKE stream over the seed and the nonce, low byte first. The rate selects the
// function: 168 bytes is SHAKE128 and 136 is SHAKE256. The caller goes on to squeeze from ctx.
void absorb_seed_nonce(KECCAK1600_CTX* ctx, std::size_t rate, const uint8_t* seed,
                       std::size_t seed_len, uint16_t nonce) {
    const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    SHAKE_Init(ctx, rate);
    SHAKE_Absorb(ctx, seed, seed_len);
    SHAKE_Absorb(ctx, n, sizeof n);
}

}  // namespace

// Copies the compile-time table into the array declared in the header. The macros spell out 8 and
// then 64 entries, since an array cannot be initialised from another array.
const int32_t ml_dsa_zetas[ML_DSA_N] = {
#define Z8(i)                                                                        \
    kZetas.v[i], kZetas.v[i + 1], kZetas.v[i + 2], kZetas.v[i + 3], kZetas.v[i + 4], \
        kZetas.v[i + 5], kZetas.v[i + 6], kZetas.v[i + 7]
#define Z64(i) \
    Z8(i), Z8(i + 8), Z8(i + 16), Z8(i + 24), Z8(i + 32), Z8(i + 40), Z8(i + 48), Z8(i + 56)
    Z64(0), Z64(64), Z64(128), Z64(192)
#undef Z64
#undef Z8
};

void ml_dsa_assert_fail(const char* expression, const char* file, unsigned line,
                        const char* function) {
    std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
    std::abort();
}

// Montgomery product: returns a value congruent to a * b * 2^-32 modulo q, between -q and q as
// long as the product is below 2^31 * q in absolute value. The sign may be either, so use
// ml_dsa_caddq where a non-negative value is needed.
int32_t ml_dsa_fqmul(int32_t a, int32_t b) {
    const int64_t x = static_cast<int64_t>(a) * b;
    // t is chosen so that t * q matches x in its low 32 bits, which makes the shift below exact.
    // If x is q, t is 1 and the result 0. The multiplication is unsigned because it is meant to
    // wrap.
    const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x) * kQInv));
    return static_cast<int32_t>((x - static_cast<int64_t>(t) * ML_DSA_Q) >> 32);
}

int32_t ml_dsa_reduce32(int32_t a) {
    // Rounds a / 2^23 to the nearest integer as an estimate of a / q, which works because q is
    // just under 2^23. For a = 5000000, t is 1 and the result is -3380417. The addition needs a
    // below 2^31 - 2^22 to stay within int32_t.
    const int32_t t = (a + (1 << 22)) >> 23;
    return a - t * ML_DSA_Q;
}

int32_t ml_dsa_caddq(int32_t a) {
    // The shift gives all ones for a negative a and zero otherwise, so q is added without a branch
    // on a value that may be secret. For a = -1 the result is q - 1.
    return a + ((a >> 31) & ML_DSA_Q);
}

// Forward transform in place, from normal order to bit-reversed order. Butterflies do not reduce:
// each of the eight levels adds less than q to the magnitude, so inputs below q come out below 9q,
// well within int32_t.
void ml_dsa_ntt(int32_t a[ML_DSA_N]) {
    unsigned k = 0;
    for (unsigned len = 128; len > 0; len >>= 1) {
        for (unsigned start = 0; start < ML_DSA_N; start += 2 * len) {
            // One factor per block, taken in table order; the pre-increment skips the zero entry.
            const int32_t zeta = ml_dsa_zetas[++k];
            for (unsigned j = start; j < start + len; ++j) {
                const int32_t t = ml_dsa_fqmul(zeta, a[j + len]);
                a[j + len] = a[j] - t;
                a[j] = a[j] + t;
            }
        }
    }
}

// Inverse transform in place, from bit-reversed order back to normal. It undoes the levels of
// ml_dsa_ntt in reverse, reading the table backwards.
void ml_dsa_invntt_tomont(int32_t a[ML_DSA_N]) {
    unsigned k = 256;
    for (unsigned len = 1; len < ML_DSA_N; len <<= 1) {
        for (unsigned start = 0; start < ML_DSA_N; start += 2 * len) {
            // Since zeta^256 is -1, the negated entries read in reverse order are the inverse
            // factors, and no second table is needed.
            const int32_t zeta = -ml_dsa_zetas[--k];
            for (unsigned j = start; j < start + len; ++j) {
                const int32_t t = a[j];
                // Sums are not reduced, so the bound can double at each of eight levels. Inputs
                // must be below q in absolute value: 256 * q is 2145386752, just under 2^31.
                a[j] = t + a[j + len];
                a[j + len] = t - a[j + len];
                a[j + len] = ml_dsa_fqmul(zeta, a[j + len]);
            }
        }
    }
    // Divides by 256 and leaves a factor of 2^32: ml_dsa_fqmul removes one 2^32 from the 2^64 in
    // the constant.
    for (unsigned j = 0; j < ML_DSA_N; ++j) a[j] = ml_dsa_fqmul(kInvNttFactor, a[j]);
}

void ml_dsa_poly_add(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b) {
    for (int i = 0; i < ML_DSA_N; ++i) c->coeffs[i] = a->coeffs[i] + b->coeffs[i];
}

void ml_dsa_poly_sub(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b) {
    for (int i = 0; i < ML_DSA_N; ++i) c->coeffs[i] = a->coeffs[i] - b->coeffs[i];
}

void ml_dsa_poly_shiftl(ml_dsa_poly* a) {
    // Shifts as unsigned so that a negative coefficient is not shifted as a signed value. The
    // largest 10-bit t1 value, 1023, becomes 8380416, which is q - 1, so t1 needs no reduction
    // afterwards.
    for (int i = 0; i < ML_DSA_N; ++i)
        a->coeffs[i] = static_cast<int32_t>(static_cast<uint32_t>(a->coeffs[i]) << ML_DSA_D);
}

void ml_dsa_poly_ntt(ml_dsa_poly* a) {
    ml_dsa_ntt(a->coeffs);
}

void ml_dsa_poly_invntt_tomont(ml_dsa_poly* a) {
    ml_dsa_invntt_tomont(a->coeffs);
}

// Multiplies in the transform domain, entry by entry. Each result carries a factor 2^-32, which
// ml_dsa_poly_invntt_tomont later cancels.
void ml_dsa_poly_pointwise_montgomery(ml_dsa_poly* c, const ml_dsa_poly* a, const ml_dsa_poly* b) {
    for (int i = 0; i < ML_DSA_N; ++i) c->coeffs[i] = ml_dsa_fqmul(a->coeffs[i], b->coeffs[i]);
}

void ml_dsa_poly_reduce(ml_dsa_poly* a) {
    for (int i = 0; i < ML_DSA_N; ++i) a->coeffs[i] = ml_dsa_reduce32(a->coeffs[i]);
}

void ml_dsa_poly_caddq(ml_dsa_poly* a) {
    for (int i = 0; i < ML_DSA_N; ++i) a->coeffs[i] = ml_dsa_caddq(a->coeffs[i]);
}

void ml_dsa_poly_power2round(ml_dsa_poly* a1, ml_dsa_poly* a0, const ml_dsa_poly* a) {
    for (int i = 0; i < ML_DSA_N; ++i)
        a1->coeffs[i] = ml_dsa_power2round(&a0->coeffs[i], a->coeffs[i]);
}

void ml_dsa_poly_decompose(const ml_dsa_params* params, ml_dsa_poly* a1, ml_dsa_poly* a0,
                           const ml_dsa_poly* a) {
    for (int i = 0; i < ML_DSA_N; ++i)
        a1->coeffs[i] = ml_dsa_decompose(params, &a0->coeffs[i], a->coeffs[i]);
}

unsigned ml_dsa_poly_make_hint(const ml_dsa_params* params, ml_dsa_poly* h, const ml_dsa_poly* a0,
                               const ml_dsa_poly* a1) {
    unsigned s = 0;
    for (int i = 0; i < ML_DSA_N; ++i) {
        h->coeffs[i] = ml_dsa_make_hint(params, a0->coeffs[i], a1->coeffs[i]);
        // The cast relies on each hint being 0 or 1; the sum is then the number of ones.
        s += static_cast<unsigned>(h->coeffs[i]);
    }
    return s;
}

void ml_dsa_poly_use_hint(const ml_dsa_params* params, ml_dsa_poly* b, const ml_dsa_poly* a,
                          const ml_dsa_poly* h) {
    for (int i = 0; i < ML_DSA_N; ++i)
        b->coeffs[i] = ml_dsa_use_hint(params, a->coeffs[i], h->coeffs[i]);
}

// Coefficients should come from ml_dsa_poly_reduce, since the test looks at the stored
// representative and not at the value modulo q.
int ml_dsa_poly_chknorm(const ml_dsa_poly* a, int32_t bound) {
    // A bound this large is reported as a failure without looking at the coefficients.
    if (bound > (ML_DSA_Q - 1) / 8) return 1;
    for (int i = 0; i < ML_DSA_N; ++i) {
        // Absolute value without branching on the sign: for -5 the mask is all ones, so -10 is
        // subtracted and 5 remains.
        int32_t t = a->coeffs[i] >> 31;
        t = a->coeffs[i] - (t & 2 * a->coeffs[i]);
        // Which coefficient ends a rejected round may be known, not its value or sign.
        if (constant_time_declassify(static_cast<int>(t >= bound))) return 1;
    }
    return 0;
}

// Expects coefficients in 0 to 1023, as no offset is applied before the 10-bit packing.
void ml_dsa_polyt1_pack(uint8_t* out, const ml_dsa_poly* a) {
    pack_offset(out, a, 0, false, 10);
}

void ml_dsa_polyt1_unpack(ml_dsa_poly* a, const uint8_t* in) {
    unpack_offset(a, in, 0, false, 10);
}

// Stores 4096 - a, so the range -4095 to 4096 becomes 8191 to 0 and just fits 13 bits.
void ml_dsa_polyt0_pack(uint8_t* out, const ml_dsa_poly* a) {
    pack_offset(out, a, 1 << (ML_DSA_D - 1), true, 13);
}

void ml_dsa_polyt0_unpack(ml_dsa_poly* a, const uint8_t* in) {
    unpack_offset(a, in, 1 << (ML_DSA_D - 1), true, 13);
}

void ml_dsa_polyeta_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a) {
    QELVO_LC_ML_DSA_ASSERT((params->eta == 2) || (params->eta == 4), kPolyFile);
    // With eta 2 the five values need 3 bits, or 96 bytes a polynomial; with eta 4 the nine values
    // need 4 bits, or 128 bytes.
    pack_offset(out, a, static_cast<int32_t>(params->eta), true, params->eta == 2 ? 3 : 4);
}

void ml_dsa_polyeta_unpack(const ml_dsa_params* params, ml_dsa_poly* a, const uint8_t* in) {
    QELVO_LC_ML_DSA_ASSERT((params->eta == 2) || (params->eta == 4), kPolyFile);
    unpack_offset(a, in, static_cast<int32_t>(params->eta), true, params->eta == 2 ? 3 : 4);
}

void ml_dsa_polyz_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a) {
    QELVO_LC_ML_DSA_ASSERT((params->gamma1 == (1 << 17)) || (params->gamma1 == (1 << 19)),
                           kPolyFile);
    // Coefficients from -gamma1 + 1 to gamma1 fill the field exactly. That takes 18 bits and 576
    // bytes for 2^17, or 20 bits and 640 bytes for 2^19.
    pack_offset(out, a, static_cast<int32_t>(params->gamma1), true,
                params->gamma1 == (1 << 17) ? 18 : 20);
}

void ml_dsa_polyz_unpack(const ml_dsa_params* params, ml_dsa_poly* a, const uint8_t* in) {
    QELVO_LC_ML_DSA_ASSERT((params->gamma1 == (1 << 17)) || (params->gamma1 == (1 << 19)),
                           kPolyFile);
    unpack_offset(a, in, static_cast<int32_t>(params->gamma1), true,
                  params->gamma1 == (1 << 17) ? 18 : 20);
}

void ml_dsa_polyw1_pack(const ml_dsa_params* params, uint8_t* out, const ml_dsa_poly* a) {
    // The high parts are already non-negative. With gamma2 = (q - 1) / 88 they run from 0 to 43
    // and need 6 bits; the other case packs 4 bits, so values must be below 16.
    pack_offset(out, a, 0, false, params->gamma2 == (ML_DSA_Q - 1) / 88 ? 6 : 4);
}

// Samples 256 coefficients uniform in [0, q) by rejection. The same rho and nonce give the same
// polynomial, so the order in which bytes are used must not change.
void ml_dsa_poly_uniform(ml_dsa_poly* a, const uint8_t rho[ML_DSA_RHO_BYTES], uint16_t nonce) {
    constexpr std::size_t kRate = 168;
    uint8_t buf[5 * kRate + 2];
    KECCAK1600_CTX ctx;
    absorb_seed_nonce(&ctx, kRate, rho, ML_DSA_RHO_BYTES, nonce);
    // Five blocks are 840 bytes, or 280 candidates for 256 places; few are rejected, so a refill
    // is rare.
    SHAKE_Squeeze(buf, &ctx, 5 * kRate);
    std::size_t len = 5 * kRate, pos = 0;
    int ctr = 0;
    for (;;) {
        while (ctr < ML_DSA_N && pos + 3 <= len) {
            // Clearing the top bit leaves 23 bits. Only 8191 of the 2^23 possible values are q or
            // more and get rejected.
            const uint32_t t =
                (buf[pos] | (uint32_t{buf[pos + 1]} << 8) | (uint32_t{buf[pos + 2]} << 16)) &
                0x7FFFFF;
            pos += 3;
            if (t < static_cast<uint32_t>(ML_DSA_Q)) a->coeffs[ctr++] = static_cast<int32_t>(t);
        }
        if (ctr >= ML_DSA_N) break;
        // The stream is read three bytes at a time across block boundaries.
        const std::size_t left = len - pos;
        std::memmove(buf, buf + pos, left);
        SHAKE_Squeeze(buf + left, &ctx, kRate);
        len = left + kRate;
        pos = 0;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

void ml_dsa_polyvec_matrix_expand(const ml_dsa_params* params, ml_dsa_polyvecl mat[ML_DSA_K_MAX],
                                  const uint8_t rho[ML_DSA_RHO_BYTES]) {
    // Row and column form the nonce, so each entry has its own stream: row 2, column 3 gives
    // 0x0203. The entries are used as sampled, with no forward transform here.
    for (unsigned i = 0; i < params->k; ++i)
        for (unsigned j = 0; j < params->l; ++j)
            ml_dsa_poly_uniform(&mat[i].vec[j], rho, static_cast<uint16_t>((i << 8) + j));
}

void ml_dsa_poly_uniform_eta(const ml_dsa_params* params, ml_dsa_poly* a,
                             const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce) {
    constexpr std::size_t kRate = 136;
    uint8_t buf[2 * kRate];
    KECCAK1600_CTX ctx;
    absorb_seed_nonce(&ctx, kRate, rho_prime, ML_DSA_RHO_PRIME_BYTES, nonce);
    SHAKE_Squeeze(buf, &ctx, 2 * kRate);
    // 272 bytes give 544 candidates. When too many are rejected, the loop adds one block at a time
    // and carries on from the first unfilled coefficient.
    unsigned ctr = rej_eta(params, a->coeffs, ML_DSA_N, buf, 2 * kRate);
    while (ctr < ML_DSA_N) {
        SHAKE_Squeeze(buf, &ctx, kRate);
        ctr += rej_eta(params, a->coeffs + ctr, ML_DSA_N - ctr, buf, kRate);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

void ml_dsa_polyvecl_uniform_eta(const ml_dsa_params* params, ml_dsa_polyvecl* v,
                                 const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce) {
    // Each polynomial takes its own nonce, because the same seed and nonce would give the same
    // coefficients twice.
    for (unsigned i = 0; i < params->l; ++i)
        ml_dsa_poly_uniform_eta(params, &v->vec[i], rho_prime, static_cast<uint16_t>(nonce + i));
}

void ml_dsa_polyveck_uniform_eta(const ml_dsa_params* params, ml_dsa_polyveck* v,
                                 const uint8_t rho_prime[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce) {
    for (unsigned i = 0; i < params->k; ++i)
        ml_dsa_poly_uniform_eta(params, &v->vec[i], rho_prime, static_cast<uint16_t>(nonce + i));
}

void ml_dsa_poly_uniform_gamma1(const ml_dsa_params* params, ml_dsa_poly* a,
                                const uint8_t rho_second[ML_DSA_RHO_PRIME_BYTES], uint16_t nonce) {
    constexpr std::size_t kRate = 136;
    uint8_t buf[5 * kRate];
    KECCAK1600_CTX ctx;
    absorb_seed_nonce(&ctx, kRate, rho_second, ML_DSA_RHO_PRIME_BYTES, nonce);
    // No rejection is needed, because every 18-bit or 20-bit pattern decodes to a valid
    // coefficient. The 680 bytes cover the larger packed size of 640, and the rest goes unused.
    SHAKE_Final(buf, &ctx, sizeof buf);
    ml_dsa_polyz_unpack(params, a, buf);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

void ml_dsa_polyvecl_uniform_gamma1(const ml_dsa_params* params, ml_dsa_polyvecl* y,
                                    const uint8_t rho_second[ML_DSA_RHO_PRIME_BYTES],
                                    uint16_t kappa) {
    // Stepping kappa by one moves to a fresh set of nonces: with l = 5, kappa = 2 uses 10 to 14
    // and kappa = 3 uses 15 to 19. The cast wraps at 2^16, so kappa has to stay small enough to
    // avoid repeats.
    for (unsigned i = 0; i < params->l; ++i)
        ml_dsa_poly_uniform_gamma1(params, &y->vec[i], rho_second,
                                   static_cast<uint16_t>(params->l * kappa + i));
}

// Builds the challenge by an in-place shuffle that places tau signs among zeros. Signing and
// verifying must both get this polynomial from the same c_tilde, so it depends on nothing else but
// params.
void ml_dsa_poly_challenge(const ml_dsa_params* params, ml_dsa_poly* c, const uint8_t* c_tilde) {
    constexpr std::size_t kRate = 136;
    uint8_t buf[kRate];
    KECCAK1600_CTX ctx;
    SHAKE_Init(&ctx, kRate);
    SHAKE_Absorb(&ctx, c_tilde, params->c_tilde_bytes);
    SHAKE_Squeeze(buf, &ctx, kRate);
    // The first eight bytes supply one sign bit per nonzero coefficient, so tau can be at most 64;
    // positions are drawn from byte 8 onwards.
    uint64_t signs = 0;
    for (unsigned i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
    std::size_t pos = 8;
    std::memset(c->coeffs, 0, sizeof c->coeffs);
    // Starting at 256 - tau gives exactly tau rounds, each adding one nonzero coefficient; with
    // tau = 39, i runs from 217 to 255.
    for (std::size_t i = ML_DSA_N - params->tau; i < ML_DSA_N; ++i) {
        std::size_t b;
        // Bytes above i are thrown away instead of reduced, which keeps the position uniform over
        // 0 to i. A used-up block is replaced by a whole new one, all of it positions.
        do {
            if (pos >= kRate) {
                SHAKE_Squeeze(buf, &ctx, kRate);
                pos = 0;
            }
            b = buf[pos++];
        } while (b > i);
        // Whatever stood at b moves to i, which is still zero at this point, so no earlier sign is
        // lost. The order matters: when b equals i, the copy changes nothing and the sign is then
        // written there.
        c->coeffs[i] = c->coeffs[b];
        // A sign bit of 0 gives 1 and a bit of 1 gives -1.
        c->coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
        signs >>= 1;
    }
    OPENSSL_cleanse(&signs, sizeof signs);
    OPENSSL_cleanse(buf, sizeof buf);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace qelvo_lc
