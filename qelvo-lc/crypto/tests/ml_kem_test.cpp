// ML-KEM below the key layer: the coefficient arithmetic against FIPS 203's definitions, the
// samplers, the public key check, implicit rejection and round 3 Kyber.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fipsmodule/ml_kem/ml_kem_internal.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/ml_kem.hpp"
#include "qelvo_lc/sha.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;

// Signed 64-bit arithmetic keeps negative coefficients and the unreduced products below exact,
// with no 16-bit or 32-bit wraparound in the expected values.
constexpr int64_t kQ = 3329;

// The % operator keeps the sign of its left operand, so one % could return a negative value.
// Adding kQ and reducing again gives 0..3328: -1 becomes 3328, and 5 goes through 3334 back to 5.
int64_t mod_q(int64_t x) {
    return ((x % kQ) + kQ) % kQ;
}
// Square-and-multiply over the bits of e, lowest first. The base is reduced up front, so each
// product stays below q squared. The exponent must not be negative; e = 0 yields 1.
int64_t pow_q(int64_t b, int64_t e) {
    int64_t r = 1;
    for (b = mod_q(b); e > 0; e >>= 1, b = b * b % kQ)
        if (e & 1) r = r * b % kQ;
    return r;
}
// Reverses the low seven bits, which is the order in which the transform consumes its powers of
// 17: 1 becomes 64 and 3 becomes 96. Higher bits are ignored.
int bitrev7(int i) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}
// Since q is prime, raising to q - 2 inverts. 65536 is 2285 mod q and its inverse is 169, the
// factor that a Montgomery reduction by 2^16 leaves behind.
const int64_t kInv2to16 = pow_q(65536, kQ - 2);

// FIPS 203 Algorithm 9, over canonical integers.
std::vector<int64_t> reference_ntt(const mlkem_poly& p) {
    std::vector<int64_t> f(256);
    for (int i = 0; i < 256; ++i) f[i] = mod_q(p.coeffs[i]);
    // Index 0 is skipped. The counter advances once per block, 1 + 2 + ... + 64 = 127 times, so
    // the first block uses 17^64 = 1729. The loop stops at len 2, leaving 128 pairs instead of
    // single values.
    int i = 1;
    for (int len = 128; len >= 2; len /= 2)
        for (int start = 0; start < 256; start += 2 * len) {
            const int64_t zeta = pow_q(17, bitrev7(i++));
            for (int j = start; j < start + len; ++j) {
                const int64_t t = zeta * f[j + len] % kQ;
                // The upper half must be written first, because both results need the old f[j].
                f[j + len] = mod_q(f[j] - t);
                f[j] = mod_q(f[j] + t);
            }
        }
    return f;
}

// With every coefficient equal, a test can read whichever packed position is easiest to unpack and
// still cover the value.
mlkem_poly filled(int16_t v) {
    mlkem_poly p;
    for (int16_t& c : p.coeffs) c = v;
    return p;
}

TEST(MlKemArithmetic, CompressionMatchesRoundingForEveryCoefficient) {
    // Compress_d(x) = round(2^d x / q) mod 2^d for every canonical x, d = 4, 5, 10, 11, and
    // Compress_d(Decompress_d(y)) = y for every d-bit y.
    struct Case {
        // d is the number of bits kept per coefficient and bytes is the packed size of 256 of
        // them, 32 * d, so d = 4 gives 128.
        int d;
        std::size_t bytes;
        void (*compress)(uint8_t*, const mlkem_poly*);
        void (*decompress)(mlkem_poly*, const uint8_t*);
    };
    const Case cases[] = {{4, 128, mlkem_poly_compress_d4, mlkem_poly_decompress_d4},
                          {5, 160, mlkem_poly_compress_d5, mlkem_poly_decompress_d5},
                          {10, 320, mlkem_poly_compress_d10, mlkem_poly_decompress_d10},
                          {11, 352, mlkem_poly_compress_d11, mlkem_poly_decompress_d11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        const uint32_t mask = (1u << c.d) - 1;
        // Fourteen polynomials cover 0..3328. The last one starts at 3328 and the % kQ wraps the
        // rest of it to 0..254, so inputs stay canonical.
        for (int base = 0; base < kQ; base += 256) {
            mlkem_poly p{}, back;
            for (int i = 0; i < 256; ++i) p.coeffs[i] = static_cast<int16_t>((base + i) % kQ);
            // Sized for the largest case, d = 11. Smaller cases leave the tail unwritten, which is
            // why the comparison below stops at c.bytes.
            uint8_t packed[352];
            c.compress(packed, &p);
            // Decompressing gives round(q y / 2^d), which must compress back to y.
            c.decompress(&back, packed);
            uint8_t again[352];
            c.compress(again, &back);
            ASSERT_EQ(0, std::memcmp(packed, again, c.bytes));
            for (int i = 0; i < 256; ++i) {
                const int64_t x = p.coeffs[i];
                // Adding q before dividing by 2q rounds to nearest in integers. For d = 4, x = 104
                // gives 6657 / 6658 = 0 and x = 105 gives 6689 / 6658 = 1. The mask turns a result
                // of 2^d into 0, as for x = 3225.
                const uint32_t want =
                    static_cast<uint32_t>(((x << (c.d + 1)) + kQ) / (2 * kQ)) & mask;
                const int64_t y = back.coeffs[i];
                // The decompressed value is round(q y / 2^d) of the packed y.
                const uint32_t packed_y =
                    static_cast<uint32_t>((y * (1 << c.d) + kQ / 2) / kQ) & mask;
                ASSERT_EQ(packed_y, want) << x;
            }
        }
    }
    // The listed boundaries.
    const struct {
        int16_t x;
        uint8_t d4;
        uint16_t d10;
    } edges[] = {{0, 0, 0},       {104, 0, 32},   {105, 1, 32},    {1664, 8, 512},
                 {3224, 15, 992}, {3225, 0, 992}, {3327, 0, 1023}, {3328, 0, 0}};
    for (const auto& e : edges) {
        mlkem_poly p = filled(e.x);
        uint8_t out4[128], out10[320];
        mlkem_poly_compress_d4(out4, &p);
        mlkem_poly_compress_d10(out10, &p);
        EXPECT_EQ(out4[0] & 15, e.d4) << e.x;
        // Coefficients are packed low bits first, so the first ten-bit value is byte 0 plus the
        // two low bits of byte 1.
        EXPECT_EQ(out10[0] | ((out10[1] & 3) << 8), e.d10) << e.x;
    }
    uint8_t all_ones[320];
    std::memset(all_ones, 0xFF, sizeof all_ones);
    mlkem_poly d;
    mlkem_poly_decompress_d10(&d, all_ones);
    // The top ten-bit value 1023 gives 3329 * 1023 / 1024 = 3325.75, rounded to 3326. With four
    // bits, 15 gives 3120.94, rounded to 3121.
    EXPECT_EQ(d.coeffs[0], 3326);
    mlkem_poly_decompress_d4(&d, all_ones);
    EXPECT_EQ(d.coeffs[255], 3121);
}

TEST(MlKemArithmetic, MessageBitsAndReduction) {
    // A message bit is round(2x / q) mod 2, so it flips around q/4 and 3q/4: 832 scales to 0.4998
    // and 833 to 0.5004, while 2497 reaches 1.5001, rounds to 2 and wraps to 0.
    for (const auto& [x, bit] : {std::pair{832, 0}, {833, 1}, {2496, 1}, {2497, 0}, {3328, 0}}) {
        mlkem_poly p = filled(static_cast<int16_t>(x));
        uint8_t msg[32];
        mlkem_poly_tomsg(msg, &p);
        // The top bit of the last byte belongs to coefficient 255, so this also checks the far end
        // of the packing.
        EXPECT_EQ(msg[31] >> 7, bit) << x;
    }
    uint8_t ones[32];
    std::memset(ones, 0xFF, sizeof ones);
    mlkem_poly mu;
    mlkem_poly_frommsg(&mu, ones);
    // A set bit decodes to q/2 = 1664.5 rounded up.
    for (int16_t c : mu.coeffs) ASSERT_EQ(c, 1665);
    // The counter is an int because an int16_t could never exceed 32767 and end the loop. The
    // result is compared without mod_q, so reduction must return the canonical value: -32768 has
    // to become 522, not merely something congruent to it.
    for (int a = -32768; a <= 32767; ++a) {
        mlkem_poly p = filled(static_cast<int16_t>(a));
        mlkem_poly_reduce(&p);
        ASSERT_EQ(p.coeffs[0], mod_q(a)) << a;
    }
}

TEST(MlKemArithmetic, TransformsAgainstDefinitionsAndBounds) {
    for (int16_t v : {int16_t{3328}, int16_t{-3328}, int16_t{0}}) {
        mlkem_poly p = filled(v);
        mlkem_poly_ntt(&p);
        const std::vector<int64_t> want = reference_ntt(filled(v));
        for (int i = 0; i < 256; ++i) {
            // The limit is 8q: an input below q plus growth of less than q in each of seven layers
            // stays under it, and it still fits int16_t. Outputs may be negative or unreduced,
            // hence mod_q in the next check.
            ASSERT_LT(std::abs(p.coeffs[i]), 26632);
            ASSERT_EQ(mod_q(p.coeffs[i]), want[i]) << v << " " << i;
        }
    }
    mlkem_poly f;
    // Spreads varied values over -3328..3328, starting at -3328, so positions hold different signs
    // and sizes.
    for (int i = 0; i < 256; ++i) f.coeffs[i] = static_cast<int16_t>((i * 97) % 6657 - 3328);
    mlkem_poly g = f;
    mlkem_poly_ntt(&g);
    mlkem_poly_invntt_tomont(&g);
    for (int i = 0; i < 256; ++i) {
        ASSERT_LT(std::abs(g.coeffs[i]), kQ);
        // The inverse transform leaves a factor of 2^16 on its result, so the round trip returns f
        // * 65536 mod q rather than f; an input of 1 comes back congruent to 2285.
        ASSERT_EQ(mod_q(g.coeffs[i]), mod_q(int64_t{f.coeffs[i]} * 65536)) << i;
    }
    // The inverse has to accept any int16_t, so the extremes are fed in directly. Just the output
    // bound is checked here, as the values are covered above.
    for (int16_t v : {int16_t{32767}, int16_t{-32768}}) {
        mlkem_poly p = filled(v);
        mlkem_poly_invntt_tomont(&p);
        for (int16_t c : p.coeffs) ASSERT_LT(std::abs(c), kQ);
    }
}

TEST(MlKemArithmetic, BaseMultiplicationAtItsBoundsForFourComponents) {
    mlkem_polyvec<4> a, b;
    mlkem_polyvec_mulcache<4> cache;
    for (int m = 0; m < 4; ++m) {
        // 4095 is the largest value twelve bits can hold, above q on purpose, and -32768 is the
        // most negative int16_t. Together they push the accumulated sum to its extreme.
        a.vec[m] = filled(4095);
        b.vec[m] = filled(-32768);
        // The cache is derived from b, so it must be filled after b and before the multiplication
        // that takes both.
        mlkem_poly_mulcache_compute(&cache.vec[m], &b.vec[m]);
    }
    mlkem_poly r;
    mlkem1024_polyvec_basemul_acc_montgomery_cached(&r, &a, &b, &cache);
    for (int i = 0; i < 128; ++i) {
        // Pair i is multiplied modulo X^2 - gamma, with gamma = 17 for i = 0 and 17^129 = -17 for
        // i = 1.
        const int64_t gamma = pow_q(17, 2 * bitrev7(i) + 1);
        const int64_t a0 = 4095, a1 = 4095, b0 = -32768, b1 = -32768;
        // The factor 4 stands for the four identical components that the routine sums.
        const int64_t c0 = 4 * mod_q(a0 * b0 + a1 * mod_q(b1 * gamma));
        const int64_t c1 = 4 * mod_q(a0 * b1 + a1 * b0);
        // Eight products of 4095 * 32768 divided by 2^16 give 16380, and a Montgomery reduction
        // adds at most q/2 = 1664.5, hence 18044.
        ASSERT_LE(std::abs(r.coeffs[2 * i]), 18044);
        ASSERT_LE(std::abs(r.coeffs[2 * i + 1]), 18044);
        ASSERT_EQ(mod_q(r.coeffs[2 * i]), mod_q(c0 * kInv2to16)) << i;
        ASSERT_EQ(mod_q(r.coeffs[2 * i + 1]), mod_q(c1 * kInv2to16)) << i;
    }
}

TEST(MlKemSampling, FourLanesMatchSingleSpongeAndMatrixLayout) {
    uint8_t rho[32];
    for (int i = 0; i < 32; ++i) rho[i] = static_cast<uint8_t>(i * 13 + 5);
    mlkem_poly normal[9], transposed[9];
    mlkem768_gen_matrix(normal, rho, 0);
    mlkem768_gen_matrix(transposed, rho, 1);
    // Swapping the indices must give byte-identical polynomials, so the flag changes just the
    // placement of entries, not how they are sampled.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            ASSERT_EQ(0,
                      std::memcmp(&normal[3 * i + j], &transposed[3 * j + i], sizeof(mlkem_poly)));
    // Lane L of the four-lane sampler equals SampleNTT of its own seed: the ninth entry (one
    // sponge) against a lane given rho, 2, 2, between lanes that finish at other times.
    uint8_t seeds[4][MLKEM_SEED_SLOT_BYTES] = {};
    for (int l = 0; l < 4; ++l) {
        std::memcpy(seeds[l], rho, 32);
        // Lane 2 gets the index bytes of matrix entry (2, 2). Both are equal, so their order
        // cannot affect the match. The other lanes use 7, 8 and 10 with 0, giving them unrelated
        // streams.
        seeds[l][32] = static_cast<uint8_t>(l == 2 ? 2 : l + 7);
        seeds[l][33] = static_cast<uint8_t>(l == 2 ? 2 : 0);
    }
    mlkem_poly lanes[4];
    mlkem_poly_rej_uniform_x4(lanes, seeds);
    EXPECT_EQ(0, std::memcmp(&lanes[2], &normal[8], sizeof(mlkem_poly)));
    for (const mlkem_poly& p : lanes)
        for (int16_t c : p.coeffs) ASSERT_TRUE(c >= 0 && c < kQ);
}

// Indexed by k - 2, where k is the number of polynomials in the key.
int (*const kCheckPk[3])(const uint8_t*) = {mlk_check_pk512, mlk_check_pk768, mlk_check_pk1024};

TEST(MlKemPublicKeyCheck, CoefficientsMustBeBelowQ) {
    for (int k = 2; k <= 4; ++k) {
        SCOPED_TRACE(k);
        auto check = kCheckPk[k - 2];
        // Each polynomial takes 256 * 12 / 8 = 384 bytes; the 32-byte seed follows the vector.
        const std::size_t vec = 384 * static_cast<std::size_t>(k);
        Bytes pk(vec + 32, 0);
        EXPECT_EQ(check(pk.data()), 0);
        // Every coefficient 3328 (0xD00 in 12 bits), and any seed.
        for (std::size_t i = 0; i < vec; i += 3) {
            // Three bytes hold two coefficients: the first is byte 0 plus the low nibble of byte
            // 1, the second is the high nibble of byte 1 plus byte 2. 00 0D D0 therefore reads as
            // 0xD00 twice.
            pk[i] = 0x00;
            pk[i + 1] = 0x0D;
            pk[i + 2] = 0xD0;
        }
        std::memset(pk.data() + vec, 0xFF, 32);
        EXPECT_EQ(check(pk.data()), 0);
        // One coefficient 3329 (0xD01), first or last, fails.
        Bytes first = pk, last = pk;
        first[0] = 0x01;
        last[vec - 2] = 0x1D;  // high nibble of the middle byte: low bits of the last coefficient
        last[vec - 1] = 0xD0;
        EXPECT_EQ(check(first.data()), -1);
        EXPECT_EQ(check(last.data()), -1);
        Bytes all_ff(vec + 32, 0xFF);
        EXPECT_EQ(check(all_ff.data()), -1);
    }
}

// One parameter set's sizes and entry points, so that a single test body runs for all three.
// Outputs come first in each signature, and these functions return 0 on success and -1 on refusal.
struct SetFns {
    const char* name;
    std::size_t pk_len, sk_len, ct_len;
    int (*keypair_det)(uint8_t*, uint8_t*, const uint8_t*);
    int (*encaps_det)(uint8_t*, uint8_t*, const uint8_t*, const uint8_t*);
    int (*encaps)(uint8_t*, uint8_t*, const uint8_t*);
    int (*decaps)(uint8_t*, const uint8_t*, const uint8_t*);
};

const SetFns kSets[] = {
    {"ML-KEM-512", 800, 1632, 768, ml_kem_512_keypair_deterministic,
     ml_kem_512_encapsulate_deterministic, ml_kem_512_encapsulate, ml_kem_512_decapsulate},
    {"ML-KEM-768", 1184, 2400, 1088, ml_kem_768_keypair_deterministic,
     ml_kem_768_encapsulate_deterministic, ml_kem_768_encapsulate, ml_kem_768_decapsulate},
    {"ML-KEM-1024", 1568, 3168, 1568, ml_kem_1024_keypair_deterministic,
     ml_kem_1024_encapsulate_deterministic, ml_kem_1024_encapsulate, ml_kem_1024_decapsulate},
};

TEST(MlKemScheme, RoundTripRejectionAndKeyChecks) {
    for (const SetFns& set : kSets) {
        SCOPED_TRACE(set.name);
        Bytes seed(64), pk(set.pk_len), sk(set.sk_len), ct(set.ct_len), ss(32), ss2(32);
        for (int i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(i);
        const Bytes seed_before = seed;
        ASSERT_EQ(set.keypair_det(pk.data(), sk.data(), seed.data()), 0);
        EXPECT_EQ(seed, seed_before);
        // dk = s || ek || H(ek) || z.
        const std::size_t vec = set.pk_len - 32;
        EXPECT_EQ(0, std::memcmp(sk.data() + vec, pk.data(), set.pk_len));
        uint8_t h[32];
        SHA3_256(pk.data(), pk.size(), h);
        EXPECT_EQ(0, std::memcmp(sk.data() + 2 * vec + 32, h, 32));
        EXPECT_EQ(0, std::memcmp(sk.data() + 2 * vec + 64, seed.data() + 32, 32));

        ASSERT_EQ(set.encaps(ct.data(), ss.data(), pk.data()), 0);
        ASSERT_EQ(set.decaps(ss2.data(), ct.data(), sk.data()), 0);
        EXPECT_EQ(ss, ss2);

        // A flipped ciphertext bit, or an all-0xFF ciphertext, gives SHAKE256(z || c')[0..32].
        for (bool all_ff : {false, true}) {
            Bytes bad = ct;
            if (all_ff)
                std::fill(bad.begin(), bad.end(), 0xFF);
            else
                bad[bad.size() / 2] ^= 0x10;
            Bytes zc(32 + bad.size());
            std::memcpy(zc.data(), sk.data() + sk.size() - 32, 32);
            std::memcpy(zc.data() + 32, bad.data(), bad.size());
            Bytes want(32);
            SHAKE256(zc.data(), zc.size(), want.data(), want.size());
            // Decapsulation still returns 0 for a bad ciphertext. The caller cannot tell from the
            // status, and the secret must equal the hash computed here from z and the altered
            // ciphertext.
            ASSERT_EQ(set.decaps(ss2.data(), bad.data(), sk.data()), 0);
            EXPECT_EQ(ss2, want);
        }
        // A changed z alters only the rejection secret.
        Bytes other_z = sk;
        other_z.back() ^= 1;
        ASSERT_EQ(set.decaps(ss2.data(), ct.data(), other_z.data()), 0);
        EXPECT_EQ(ss2, ss);
        // A flipped bit of the stored H(ek) fails and leaves the output alone.
        Bytes bad_hash = sk;
        bad_hash[2 * vec + 40] ^= 4;
        // The fill pattern makes a write to the output visible when the call is refused.
        std::fill(ss2.begin(), ss2.end(), 0xA5);
        EXPECT_EQ(set.decaps(ss2.data(), ct.data(), bad_hash.data()), -1);
        EXPECT_EQ(ss2, Bytes(32, 0xA5));

        // A key with coefficient 4095 is refused by both encapsulations, outputs untouched.
        Bytes bad_pk = pk;
        bad_pk[0] = 0xFF;
        // OR keeps the high nibble, which belongs to the second coefficient, so the first one
        // alone becomes 0xFFF.
        bad_pk[1] |= 0x0F;
        Bytes ct2(set.ct_len, 0x5A), ss3(32, 0x5A), m(32, 7);
        EXPECT_EQ(set.encaps(ct2.data(), ss3.data(), bad_pk.data()), -1);
        EXPECT_EQ(set.encaps_det(ct2.data(), ss3.data(), bad_pk.data(), m.data()), -1);
        EXPECT_EQ(ct2, Bytes(set.ct_len, 0x5A));
        EXPECT_EQ(ss3, Bytes(32, 0x5A));
    }
}

TEST(KyberRound3, RoundTripAndImplicitRejection) {
    for (int nid : {NID_KYBER512_R3, NID_KYBER768_R3, NID_KYBER1024_R3}) {
        const KEM* kem = KEM_find_kem_by_nid(nid);
        ASSERT_NE(kem, nullptr);
        SCOPED_TRACE(kem->display_name);
        Bytes pk(kem->public_key_len), sk(kem->secret_key_len), ct(kem->ciphertext_len), ss(32),
            ss2(32), ct_det(kem->ciphertext_len), ss_det(32), seed(32, 3);
        // The KEM method table reports success as 1, unlike the direct functions above, which
        // return 0.
        ASSERT_EQ(kem->method->keygen(pk.data(), sk.data()), 1);
        ASSERT_EQ(kem->method->encaps(ct.data(), ss.data(), pk.data()), 1);
        ASSERT_EQ(kem->method->decaps(ss2.data(), ct.data(), sk.data()), 1);
        EXPECT_EQ(ss, ss2);
        ASSERT_EQ(
            kem->method->encaps_deterministic(ct_det.data(), ss_det.data(), pk.data(), seed.data()),
            1);
        ASSERT_EQ(kem->method->decaps(ss2.data(), ct_det.data(), sk.data()), 1);
        EXPECT_EQ(ss_det, ss2);
        ct_det[0] ^= 1;
        // The altered ciphertext still decapsulates with status 1; the damage shows just as a
        // different secret.
        ASSERT_EQ(kem->method->decaps(ss2.data(), ct_det.data(), sk.data()), 1);
        EXPECT_NE(ss_det, ss2);
        // Round 3 derives its matrix seed without the k byte: not the ML-KEM key.
        Bytes seed64(64, 9), pk_r3(kem->public_key_len), pk_ml(kem->public_key_len),
            sk2(kem->secret_key_len);
        kem->method->keygen_deterministic(pk_r3.data(), sk2.data(), seed64.data());
        const KEM* ml = KEM_find_kem_by_nid(nid == NID_KYBER512_R3   ? NID_MLKEM512
                                            : nid == NID_KYBER768_R3 ? NID_MLKEM768
                                                                     : NID_MLKEM1024);
        ml->method->keygen_deterministic(pk_ml.data(), sk2.data(), seed64.data());
        EXPECT_NE(pk_r3, pk_ml);
    }
}

}  // namespace
}  // namespace qelvo_lc
