// ML-DSA: arithmetic and rounding edge values, encodings, and the scheme per parameter set.
// The known-answer vectors run through qelvo-wycheproof.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fipsmodule/ml_dsa/ml_dsa_ref/ml_dsa_internal.hpp"
#include "qelvo_lc/ml_dsa.hpp"
#include "qelvo_lc/sha.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::bytes;

// Returns the parameters by value, so each test owns a copy it can point to. Any set number other
// than 44 or 65 gives the 87 parameters.
ml_dsa_params params_of(int set) {
    ml_dsa_params p;
    if (set == 44)
        ml_dsa_44_params_init(&p);
    else if (set == 65)
        ml_dsa_65_params_init(&p);
    else
        ml_dsa_87_params_init(&p);
    return p;
}

// The remainder in C++ keeps the sign of its left operand, so -1 has to be lifted to q - 1.
// Comparing through this function lets results differ in representative but not in value.
int64_t mod_q(int64_t a) {
    a %= ML_DSA_Q;
    return a < 0 ? a + ML_DSA_Q : a;
}

TEST(MlDsaArithmetic, ReductionAndRoundingEdges) {
    // The largest input to which 2^22 can be added without overflowing 32 bits. Rounding gives the
    // quotient 255, and 2143289343 - 255 * 8380417 = 6283008. The negative input below has
    // quotient -255 and ends at -6283009.
    EXPECT_EQ(ml_dsa_reduce32(2147483647 - (1 << 22)), 6283008);
    EXPECT_EQ(ml_dsa_reduce32(-2143289344), -6283009);
    EXPECT_EQ(ml_dsa_caddq(-1), ML_DSA_Q - 1);
    EXPECT_EQ(ml_dsa_caddq(0), 0);

    const ml_dsa_params p44 = params_of(44), p65 = params_of(65);
    for (const ml_dsa_params* p : {&p44, &p65}) {
        int32_t a0 = 0;
        // Plain rounding would put q - 1 in the high bucket just past the last one, 44 or 16. That
        // bucket is folded to 0 and the low part becomes -1, which keeps the high part in range.
        EXPECT_EQ(ml_dsa_decompose(p, &a0, ML_DSA_Q - 1), 0);
        EXPECT_EQ(a0, -1);
        const int32_t g = p->gamma2;
        // A low part within [-gamma2, gamma2] needs no hint, and one step outside on either side
        // does. The exception is exactly -gamma2, which needs a hint unless the high part is 0.
        EXPECT_EQ(ml_dsa_make_hint(p, g + 1, 0), 1);
        EXPECT_EQ(ml_dsa_make_hint(p, -g - 1, 0), 1);
        EXPECT_EQ(ml_dsa_make_hint(p, g, 5), 0);
        EXPECT_EQ(ml_dsa_make_hint(p, -g, 0), 0);
        EXPECT_EQ(ml_dsa_make_hint(p, -g, 1), 1);
    }
    // UseHint wraps: 0..43 for gamma2 = (q-1)/88, modulo 16 for (q-1)/32; a0 = 0 rounds down.
    const int32_t top44 = 43 * 2 * p44.gamma2 + 1;  // a1 = 43, a0 = 1
    // The low part 1 is positive, so a hint moves the high part up and past the top. For set 65
    // the value is 15 * 523776 + 1 = 7856641, and the high part goes from 15 to 0.
    const int32_t top65 = 15 * 2 * p65.gamma2 + 1;  // a1 = 15, a0 = 1
    EXPECT_EQ(ml_dsa_use_hint(&p44, top44, 1), 0);
    EXPECT_EQ(ml_dsa_use_hint(&p65, top65, 1), 0);
    EXPECT_EQ(ml_dsa_use_hint(&p44, 0, 1), 43);
    EXPECT_EQ(ml_dsa_use_hint(&p65, 0, 1), 15);
    EXPECT_EQ(ml_dsa_use_hint(&p44, top44, 0), 43);

    ml_dsa_poly a{};
    // A bound above (q - 1) / 8 = 1047552 is rejected outright, even for a polynomial of zeros.
    EXPECT_EQ(ml_dsa_poly_chknorm(&a, 1047553), 1);
    a.coeffs[200] = -77;
    // The bound is strict and applies to the absolute value: -77 fails against 77 and passes
    // against 78.
    EXPECT_EQ(ml_dsa_poly_chknorm(&a, 77), 1);
    EXPECT_EQ(ml_dsa_poly_chknorm(&a, 78), 0);
}

TEST(MlDsaArithmetic, NttRoundTripAndProduct) {
    ml_dsa_poly a, b, c;
    for (int i = 0; i < ML_DSA_N; ++i) {
        // Fixed formulas keep the test repeatable. The first polynomial starts near -q/2, at
        // -4190195, and the second stays within [-1000, 999] with both signs.
        a.coeffs[i] = static_cast<int32_t>((i * 7919 + 13) % ML_DSA_Q) - ML_DSA_Q / 2;
        b.coeffs[i] = static_cast<int32_t>((i * i * 31 + 5) % 2000) - 1000;
    }
    ml_dsa_poly t = a;
    ml_dsa_poly_ntt(&t);
    // Brings the coefficients back to a small range before the inverse transform, without changing
    // their values modulo q.
    ml_dsa_poly_reduce(&t);
    ml_dsa_poly_invntt_tomont(&t);
    // The inverse transform leaves an extra factor of 2^32 modulo q, which is 4193792, so the
    // input is compared after being multiplied by it.
    const int64_t mont = (int64_t{1} << 32) % ML_DSA_Q;
    for (int i = 0; i < ML_DSA_N; ++i) ASSERT_EQ(mod_q(t.coeffs[i]), mod_q(a.coeffs[i] * mont));

    // Pointwise product then inverse transform is the product modulo X^256 + 1.
    ml_dsa_poly ta = a, tb = b;
    ml_dsa_poly_ntt(&ta);
    ml_dsa_poly_ntt(&tb);
    // Montgomery multiplication divides by 2^32 and the inverse transform multiplies by it again,
    // so this product, unlike the round trip above, carries no extra factor.
    ml_dsa_poly_pointwise_montgomery(&c, &ta, &tb);
    ml_dsa_poly_invntt_tomont(&c);
    // Schoolbook product as an independent reference. X^256 equals -1, so pairs whose indices add
    // up to 256 or more wrap round with a minus sign: for k = 0 and i = 1 the partner is
    // coefficient 255, subtracted.
    for (int k = 0; k < ML_DSA_N; ++k) {
        int64_t sum = 0;
        for (int i = 0; i < ML_DSA_N; ++i) {
            const int j = k - i;
            const int64_t term = int64_t{a.coeffs[i]} * b.coeffs[j >= 0 ? j : j + ML_DSA_N];
            sum = mod_q(sum + (j >= 0 ? term : -term));
        }
        ASSERT_EQ(mod_q(c.coeffs[k]), sum) << k;
    }
}

TEST(MlDsaEncoding, PackersRoundTripAtRangeEnds) {
    // Both function pointers take the parameters first. The t0 and t1 packers have no such
    // argument, so lambdas without captures adapt them to the common shape.
    struct Case {
        const char* what;
        int set;
        int32_t lo, hi;
        void (*pack)(const ml_dsa_params*, uint8_t*, const ml_dsa_poly*);
        void (*unpack)(const ml_dsa_params*, ml_dsa_poly*, const uint8_t*);
    };
    // The t0 and z ranges are lopsided because a coefficient is stored as its upper end minus its
    // value. For t0, 4096 becomes 0 and -4095 becomes 8191, which just fills 13 bits; for z with
    // 2^17 the largest code is 2^18 - 1.
    const Case cases[] = {
        {"t0", 44, -4095, 4096,
         [](const ml_dsa_params*, uint8_t* o, const ml_dsa_poly* a) { ml_dsa_polyt0_pack(o, a); },
         [](const ml_dsa_params*, ml_dsa_poly* a, const uint8_t* i) {
             ml_dsa_polyt0_unpack(a, i);
         }},
        {"t1", 44, 0, 1023,
         [](const ml_dsa_params*, uint8_t* o, const ml_dsa_poly* a) { ml_dsa_polyt1_pack(o, a); },
         [](const ml_dsa_params*, ml_dsa_poly* a, const uint8_t* i) {
             ml_dsa_polyt1_unpack(a, i);
         }},
        {"z 2^17", 44, -(1 << 17) + 1, 1 << 17, ml_dsa_polyz_pack, ml_dsa_polyz_unpack},
        {"z 2^19", 65, -(1 << 19) + 1, 1 << 19, ml_dsa_polyz_pack, ml_dsa_polyz_unpack},
        {"eta 2", 44, -2, 2, ml_dsa_polyeta_pack, ml_dsa_polyeta_unpack},
        {"eta 4", 65, -4, 4, ml_dsa_polyeta_pack, ml_dsa_polyeta_unpack},
    };
    for (const Case& c : cases) {
        const ml_dsa_params p = params_of(c.set);
        ml_dsa_poly a, back;
        // A period of 3 shares no factor with the power-of-two groups in which coefficients are
        // packed, so low end, high end and middle each pass through every bit position of a group.
        for (int i = 0; i < ML_DSA_N; ++i)
            a.coeffs[i] = (i % 3 == 0) ? c.lo : (i % 3 == 1 ? c.hi : (c.lo + c.hi) / 2);
        // Room for the largest encoding in the table: 256 coefficients of 20 bits for z with 2^19.
        uint8_t buf[640] = {};
        c.pack(&p, buf, &a);
        c.unpack(&p, &back, buf);
        EXPECT_EQ(0, std::memcmp(a.coeffs, back.coeffs, sizeof a.coeffs)) << c.what;
    }
    // Out-of-range eta codes are decoded as they are: 7 with eta = 2 gives -5.
    const ml_dsa_params p44 = params_of(44);
    // 256 codes of 3 bits. With every bit set, each code reads as 7, and the decoder reports no
    // error for it.
    uint8_t packed[96];
    std::memset(packed, 0xFF, sizeof packed);
    ml_dsa_poly s;
    ml_dsa_polyeta_unpack(&p44, &s, packed);
    EXPECT_EQ(s.coeffs[0], -5);
    EXPECT_EQ(s.coeffs[255], -5);
}

TEST(MlDsaEncoding, MalformedHintsAreRefused) {
    const ml_dsa_params p = params_of(44);
    // A signature is the challenge hash, then l packed z polynomials, then the hints. For set 44
    // the hints start at 32 + 4 * 576 = 2336.
    const std::size_t hint_at = p.c_tilde_bytes + p.l * p.poly_z_packed_bytes;
    struct Case {
        const char* what;
        void (*edit)(uint8_t* hints, const ml_dsa_params& p);
        int expected;
    };
    // The hint block holds omega position bytes followed by k running totals, where total i says
    // how far row i's positions reach. Totals may not fall or exceed omega, positions must rise
    // strictly within a row, and unused position bytes must be 0. These rules leave one encoding
    // per hint set, so a signature cannot be rewritten into another valid form.
    const Case cases[] = {
        {"all zero", [](uint8_t*, const ml_dsa_params&) {}, 0},
        {"count above omega",
         [](uint8_t* y, const ml_dsa_params& p) { y[p.omega] = static_cast<uint8_t>(p.omega + 1); },
         1},
        {"repeated position",
         [](uint8_t* y, const ml_dsa_params& p) {
             y[0] = 5, y[1] = 5;
             // Every running total is 2, so row 0 owns both positions and the other rows are
             // empty. That leaves the repeated position as the only broken rule.
             for (unsigned i = 0; i < p.k; ++i) y[p.omega + i] = 2;
         },
         1},
        {"decreasing position",
         [](uint8_t* y, const ml_dsa_params& p) {
             y[0] = 7, y[1] = 3;
             for (unsigned i = 0; i < p.k; ++i) y[p.omega + i] = 2;
         },
         1},
        {"byte after last position", [](uint8_t* y, const ml_dsa_params&) { y[3] = 1; }, 1},
        {"counts going down",
         [](uint8_t* y, const ml_dsa_params& p) {
             y[0] = 1, y[1] = 2;
             // Row 0 ends at 2 while the total for row 1 is still 0, so the totals fall.
             y[p.omega] = 2;
         },
         1},
        {"two rows",
         [](uint8_t* y, const ml_dsa_params& p) {
             // Row 0 owns positions 1 and 9, and row 1 owns position 0. The order starts afresh in
             // each row, so 0 after 9 is valid, and this zero is a real position rather than
             // padding.
             y[0] = 1, y[1] = 9, y[2] = 0;
             y[p.omega] = 2;
             for (unsigned i = 1; i < p.k; ++i) y[p.omega + i] = 3;
         },
         0},
    };
    for (const Case& c : cases) {
        // The rest of the signature stays zero, which decodes without complaint, so only the hint
        // block decides the result.
        Bytes sig(p.signature_bytes, 0);
        c.edit(sig.data() + hint_at, p);
        uint8_t c_tilde[64];
        ml_dsa_polyvecl z;
        ml_dsa_polyveck h;
        EXPECT_EQ(ml_dsa_unpack_sig(&p, c_tilde, &z, &h, sig.data()), c.expected) << c.what;
    }
}

// The parameter is the set number handed to params_of().
class MlDsaScheme : public ::testing::TestWithParam<int> {};

TEST_P(MlDsaScheme, SignVerifyContextsAndTampering) {
    const ml_dsa_params p = params_of(GetParam());
    Bytes pk(p.public_key_bytes), sk(p.secret_key_bytes), seed(32), sig(p.signature_bytes),
        sig2(p.signature_bytes);
    ASSERT_EQ(ml_dsa_keypair(&p, pk.data(), sk.data(), seed.data()), 0);
    // The seed alone gives the same pair again.
    Bytes pk_again(pk.size()), sk_again(sk.size());
    ml_dsa_keypair_internal(&p, pk_again.data(), sk_again.data(), seed.data());
    EXPECT_EQ(pk, pk_again);
    EXPECT_EQ(sk, sk_again);

    const Bytes msg = bytes("a message to sign");
    // The context length is stored in one byte, so 255 is the longest accepted and 256 is refused
    // by both signing and verifying.
    const Bytes ctx255(255, 0x5A), ctx256(256, 0x5A);
    std::size_t len = 0;
    ASSERT_EQ(
        ml_dsa_sign(&p, sig.data(), &len, msg.data(), msg.size(), ctx255.data(), 255, sk.data()),
        0);
    EXPECT_EQ(len, p.signature_bytes);
    EXPECT_EQ(
        ml_dsa_verify(&p, sig.data(), len, msg.data(), msg.size(), ctx255.data(), 255, pk.data()),
        0);
    EXPECT_EQ(ml_dsa_verify(&p, sig.data(), len, msg.data(), msg.size(), nullptr, 0, pk.data()),
              -1);
    // The same context cut by one byte must fail, since its length and contents are both part of
    // what was signed.
    EXPECT_EQ(
        ml_dsa_verify(&p, sig.data(), len, msg.data(), msg.size(), ctx255.data(), 254, pk.data()),
        -1);
    EXPECT_EQ(
        ml_dsa_sign(&p, sig2.data(), &len, msg.data(), msg.size(), ctx256.data(), 256, sk.data()),
        -1);
    EXPECT_EQ(
        ml_dsa_verify(&p, sig.data(), len, msg.data(), msg.size(), ctx256.data(), 256, pk.data()),
        -1);

    // Hedged: a second signature differs and verifies too.
    ASSERT_EQ(
        ml_dsa_sign(&p, sig2.data(), &len, msg.data(), msg.size(), ctx255.data(), 255, sk.data()),
        0);
    EXPECT_NE(sig, sig2);
    EXPECT_EQ(
        ml_dsa_verify(&p, sig2.data(), len, msg.data(), msg.size(), ctx255.data(), 255, pk.data()),
        0);

    // External mu = SHAKE256(SHAKE256(pk) || 0 || |ctx| || ctx || M) accepts the pure signature.
    uint8_t tr[64], mu[64];
    SHAKE256(pk.data(), pk.size(), tr, sizeof tr);
    Bytes input(tr, tr + 64);
    // The 0 marks pure signing as opposed to signing a pre-hashed message, and the 255 is the
    // context length in its single byte.
    input.push_back(0);
    input.push_back(255);
    input.insert(input.end(), ctx255.begin(), ctx255.end());
    input.insert(input.end(), msg.begin(), msg.end());
    SHAKE256(input.data(), input.size(), mu, sizeof mu);
    // The final 1 says that the message argument is already mu, so no context prefix is passed.
    // Its length must then be exactly 64, and 63 is refused.
    EXPECT_EQ(ml_dsa_verify_internal(&p, sig.data(), len, mu, 64, nullptr, 0, pk.data(), 1), 0);
    EXPECT_EQ(ml_dsa_verify_internal(&p, sig.data(), len, mu, 63, nullptr, 0, pk.data(), 1), -1);
    // Signing mu directly must agree with the ordinary route, so the result is checked by the
    // normal verifier with the full message and context.
    ASSERT_EQ(ml_dsa_extmu_sign(&p, sig2.data(), &len, mu, 64, sk.data()), 0);
    EXPECT_EQ(
        ml_dsa_verify(&p, sig2.data(), len, msg.data(), msg.size(), ctx255.data(), 255, pk.data()),
        0);
    EXPECT_EQ(ml_dsa_extmu_sign(&p, sig2.data(), &len, mu, 63, sk.data()), -1);

    // One flipped bit in c~, z or the hints, or a byte less, is refused.
    EXPECT_EQ(ml_dsa_verify(&p, sig.data(), len - 1, msg.data(), msg.size(), ctx255.data(), 255,
                            pk.data()),
              -1);
    // One offset in each part of the signature: the first byte of the hash, a byte within z, and
    // the last running total of the hints. Every pass starts from a fresh copy, so only one bit is
    // wrong at a time.
    for (std::size_t at : {std::size_t{0}, p.c_tilde_bytes + 17, p.signature_bytes - 1}) {
        Bytes bad = sig;
        bad[at] ^= 0x01;
        EXPECT_EQ(ml_dsa_verify(&p, bad.data(), len, msg.data(), msg.size(), ctx255.data(), 255,
                                pk.data()),
                  -1)
            << at;
    }

    // The public key from the secret key; a changed tr is caught.
    Bytes derived(pk.size());
    EXPECT_EQ(ml_dsa_pack_pk_from_sk(&p, derived.data(), sk.data()), 0);
    EXPECT_EQ(derived, pk);
    // The secret key starts with two 32-byte seeds, so offset 64 is the first byte of tr, the
    // stored hash of the public key. The rebuilt public key no longer matches it. The secret key
    // is spoiled from here on.
    sk[64] ^= 1;
    EXPECT_NE(ml_dsa_pack_pk_from_sk(&p, derived.data(), sk.data()), 0);

    // SampleInBall sets exactly tau coefficients to +-1.
    ml_dsa_poly c;
    // The challenge hash opens the signature, so the signature pointer can serve as the seed.
    ml_dsa_poly_challenge(&p, &c, sig.data());
    std::size_t nonzero = 0;
    for (int32_t v : c.coeffs) {
        EXPECT_TRUE(v == 0 || v == 1 || v == -1);
        nonzero += v != 0;
    }
    EXPECT_EQ(nonzero, p.tau);
}

// These per-set functions return 1 for success and 0 for failure, the reverse of the parameterised
// ones above, which give 0 and -1. The literal sizes are also checked against the parameter
// structure, so the two cannot drift apart.
TEST(MlDsaPerSet, EntriesAndSizes) {
    struct Case {
        int set;
        std::size_t pk, sk, sig;
        int (*keypair)(uint8_t*, uint8_t*, uint8_t*);
        int (*sign)(const uint8_t*, uint8_t*, std::size_t*, const uint8_t*, std::size_t,
                    const uint8_t*, std::size_t);
        int (*verify)(const uint8_t*, const uint8_t*, std::size_t, const uint8_t*, std::size_t,
                      const uint8_t*, std::size_t);
    };
    const Case cases[] = {
        {44, 1312, 2560, 2420, ml_dsa_44_keypair, ml_dsa_44_sign, ml_dsa_44_verify},
        {65, 1952, 4032, 3309, ml_dsa_65_keypair, ml_dsa_65_sign, ml_dsa_65_verify},
        {87, 2592, 4896, 4627, ml_dsa_87_keypair, ml_dsa_87_sign, ml_dsa_87_verify},
    };
    for (const Case& c : cases) {
        const ml_dsa_params p = params_of(c.set);
        EXPECT_EQ(p.public_key_bytes, c.pk);
        EXPECT_EQ(p.secret_key_bytes, c.sk);
        EXPECT_EQ(p.signature_bytes, c.sig);
        Bytes pk(c.pk), sk(c.sk), seed(32), sig(c.sig);
        ASSERT_EQ(c.keypair(pk.data(), sk.data(), seed.data()), 1);
        std::size_t len = 0;
        const Bytes msg = bytes("m");
        ASSERT_EQ(c.sign(sk.data(), sig.data(), &len, msg.data(), msg.size(), nullptr, 0), 1);
        EXPECT_EQ(c.verify(pk.data(), sig.data(), len, msg.data(), msg.size(), nullptr, 0), 1);
        // The same message pointer with length 0 is a different, empty message, so the signature
        // must not verify.
        EXPECT_EQ(c.verify(pk.data(), sig.data(), len, msg.data(), 0, nullptr, 0), 0);
        const Bytes ctx(256, 1);
        EXPECT_EQ(c.sign(sk.data(), sig.data(), &len, msg.data(), msg.size(), ctx.data(), 256), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, MlDsaScheme, ::testing::Values(44, 65, 87),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so the set number is appended directly, as in MlDsa44.
                             return "MlDsa" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace qelvo_lc
