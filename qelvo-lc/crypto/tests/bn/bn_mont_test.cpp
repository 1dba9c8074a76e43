// Montgomery arithmetic and modular exponentiation against OpenSSL.
#include <thread>

#include "../ossl_bn.hpp"
#include "../test_util.hpp"
#include "bn_test_util.hpp"
#include "qelvo_lc/cpu.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;

// Montgomery reduction needs an odd modulus, so bit 0 is forced on; an operand that is already odd
// stays as it is. The result is hex text, which serves both the library, through hex(), and the
// OpenSSL oracle.
std::string odd_modulus(std::mt19937_64& rng, int words, int pattern) {
    std::string m = operand(rng, words, pattern);
    Bn M = hex(m);
    BN_set_bit(M.get(), 0);
    return text(M.get());
}

// Takes the context constructors through rejected moduli, the size limit and the smallest modulus,
// then compares the stored constants with each other and with the oracle. R stands for 2^(64 *
// width of N).
TEST(BnMontgomery, ModulusChecksAndConstants) {
    Ctx ctx(BN_CTX_new());
    const struct {
        const char* m;
        int reason;
    } kBad[] = {{"0", bn_reason::div_by_zero},
                {"4", bn_reason::called_with_even_modulus},
                {"-5", bn_reason::negative_number}};
    for (const auto& row : kBad) {
        ERR_clear_error();
        EXPECT_EQ(BN_MONT_CTX_new_for_modulus(hex(row.m).get(), ctx.get()), nullptr);
        EXPECT_EQ(last_reason(), row.reason) << row.m;
        EXPECT_EQ(BN_MONT_CTX_new_consttime(hex(row.m).get(), ctx.get()), nullptr);
        EXPECT_EQ(last_reason(), row.reason) << row.m;
    }
    Bn huge(BN_new());
    // Bit 65536 makes 65537 bits, or 1025 words, one word over the limit. Bit 0 is set so that
    // parity cannot be the reason. The number below, with top bit 65535, fills exactly 1024 words
    // and is accepted.
    ASSERT_TRUE(BN_set_bit(huge.get(), 1024 * 64));
    ASSERT_TRUE(BN_set_bit(huge.get(), 0));
    ERR_clear_error();
    EXPECT_EQ(BN_MONT_CTX_new_for_modulus(huge.get(), ctx.get()), nullptr);
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    Bn max(BN_new());
    ASSERT_TRUE(BN_set_bit(max.get(), 1024 * 64 - 1));
    ASSERT_TRUE(BN_set_bit(max.get(), 0));
    Mont max_mont(BN_MONT_CTX_new_for_modulus(max.get(), ctx.get()));
    EXPECT_NE(max_mont, nullptr);

    // n0 is -1/N modulo 2^64. For N = 1 that is -1, all bits set. For N = 3 it is
    // 0x5555555555555555, since three times that is all ones, which is -1.
    EXPECT_EQ(bn_mont_n0(word(1).get()), ~BN_ULONG{0});
    EXPECT_EQ(bn_mont_n0(word(3).get()), 0x5555555555555555ull);

    // N = 1: everything is zero.
    Mont one(BN_MONT_CTX_new_consttime(word(1).get(), ctx.get()));
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(BN_is_zero(&one->RR));
    Bn r(BN_new());
    ASSERT_TRUE(
        BN_mod_mul_montgomery(r.get(), hex("0").get(), hex("0").get(), one.get(), ctx.get()));
    EXPECT_TRUE(BN_is_zero(r.get()));

    // Both ways of computing R^2 agree, and R mod N agrees with its shortcut.
    std::mt19937_64 rng(11);
    for (int words : {1, 2, 3, 4, 8, 9, 16, 17, 32}) {
        for (int pattern = 0; pattern < 5; pattern++) {
            const std::string m = odd_modulus(rng, words, pattern);
            Bn M = hex(m);
            Mont a(BN_MONT_CTX_new_for_modulus(M.get(), ctx.get()));
            Mont b(BN_MONT_CTX_new_consttime(M.get(), ctx.get()));
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            // RR is kept at the full width of the modulus even when its value is shorter, so that
            // its width tells nothing about the value.
            EXPECT_EQ(a->RR.width, M->width);
            EXPECT_TRUE(BN_equal_consttime(&a->RR, &b->RR)) << m;
            Bn r_mod(BN_new()), via_rr(BN_new());
            ASSERT_TRUE(bn_one_to_montgomery(r_mod.get(), a.get(), ctx.get()));
            // Leaving Montgomery form multiplies by R^-1, so R^2 turns into R mod N, the same
            // value that bn_one_to_montgomery gives.
            ASSERT_TRUE(BN_from_montgomery(via_rr.get(), &a->RR, a.get(), ctx.get()));
            EXPECT_EQ(r_mod->width, M->width);
            EXPECT_TRUE(BN_equal_consttime(r_mod.get(), via_rr.get())) << m;
            Bn R(BN_new());
            // Builds R itself, so that the oracle can reduce it without relying on any Montgomery
            // code.
            ASSERT_TRUE(BN_set_bit(R.get(), 64 * M->width));
            EXPECT_EQ(text(r_mod.get()), oracle::bn::nnmod(text(R.get()), m));
            Mont copy(BN_MONT_CTX_new());
            // The copy must carry RR and n0 along with the modulus, since multiplication and
            // conversion need them.
            ASSERT_EQ(BN_MONT_CTX_copy(copy.get(), a.get()), copy.get());
            EXPECT_TRUE(BN_equal_consttime(&copy->RR, &a->RR));
            EXPECT_EQ(copy->n0[0], a->n0[0]);
        }
    }
}

// Enters Montgomery form, multiplies, leaves it again and compares with a plain modular product
// from the oracle. The second half calls the word-level routine directly to see which
// implementation is chosen.
TEST(BnMontgomery, ProductsOnEveryPath) {
    Ctx ctx(BN_CTX_new());
    std::mt19937_64 rng(12);
    // 6 words: word-serial; 12: four-way; 8 with a == b: the squaring routine.
    for (int words : {1, 2, 3, 5, 6, 8, 12, 16, 17, 24, 32}) {
        for (int pattern = 0; pattern < 5; pattern++) {
            const std::string m = odd_modulus(rng, words, pattern);
            Bn M = hex(m);
            Mont mont(BN_MONT_CTX_new_for_modulus(M.get(), ctx.get()));
            ASSERT_NE(mont, nullptr);
            // Operands are reduced first, because the Montgomery routines take inputs below the
            // modulus.
            const std::string a = oracle::bn::nnmod(operand(rng, words, pattern + 1), m);
            const std::string b = oracle::bn::nnmod(operand(rng, words, pattern + 2), m);
            Bn A = hex(a), B = hex(b), am(BN_new()), bm(BN_new()), r(BN_new());
            ASSERT_TRUE(BN_to_montgomery(am.get(), A.get(), mont.get(), ctx.get()));
            ASSERT_TRUE(BN_to_montgomery(bm.get(), B.get(), mont.get(), ctx.get()));
            // The inputs are aR and bR. The product routine returns aR * bR * R^-1 = abR, so one
            // conversion back leaves ab mod m.
            ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), am.get(), bm.get(), mont.get(), ctx.get()));
            EXPECT_EQ(r->width, M->width);
            // Input and output are the same number here, so the conversion has to allow aliasing.
            ASSERT_TRUE(BN_from_montgomery(r.get(), r.get(), mont.get(), ctx.get()));
            EXPECT_EQ(text(r.get()), oracle::bn::mod_mul(a, b, m)) << words;
            // Squaring through the same object.
            ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), am.get(), am.get(), mont.get(), ctx.get()));
            ASSERT_TRUE(BN_from_montgomery(r.get(), r.get(), mont.get(), ctx.get()));
            EXPECT_EQ(text(r.get()), oracle::bn::mod_mul(a, a, m)) << words;
            // A narrower operand takes the portable path and agrees.
            if (words >= 2) {
                Bn narrow(BN_dup(bm.get()));
                // Clearing the top word can only make the value smaller, so it stays below the
                // modulus and remains a valid operand.
                narrow->d[words - 1] = 0;
                const std::string nv = text(narrow.get());
                bn_set_minimal_width(narrow.get());
                Bn wide = hex(nv);
                // The same value at full width, for comparison with the trimmed one: width may
                // change the path taken but not the result.
                ASSERT_TRUE(bn_resize_words(wide.get(), static_cast<std::size_t>(words)));
                Bn r1(BN_new()), r2(BN_new());
                ASSERT_TRUE(
                    BN_mod_mul_montgomery(r1.get(), am.get(), narrow.get(), mont.get(), ctx.get()));
                ASSERT_TRUE(
                    BN_mod_mul_montgomery(r2.get(), am.get(), wide.get(), mont.get(), ctx.get()));
                EXPECT_TRUE(BN_equal_consttime(r1.get(), r2.get()));
            }
        }
    }

    // The word-level dispatch, with and without BMI2 and ADX.
    for (int round = 0; round < 2; round++) {
        // The first round clears no capability bits. The second hides bits 8 and 19 of capability
        // word 2, BMI2 and ADX, for as long as caps lives, which is one round.
        testing::ScopedCapsCleared caps(2, round == 0 ? 0u : (1u << 8) | (1u << 19));
        // The table is built inside the loop because its expected paths ask for the capabilities
        // after the mask has been applied. Squaring is expected for equal inputs at 8 and 16
        // words; 12 words with equal inputs still go through a multiply path, as 12 is not a
        // multiple of 8. The sizes 6 and 10 are not multiples of 4 and use the portable code.
        const struct {
            int words;
            bool same;
            bn_mul_mont_path path;
        } kPaths[] = {
            {8, true, bn_mul_mont_path::sqr8x},
            {16, true, bn_mul_mont_path::sqr8x},
            {12, false,
             cap::has_bmi2() && cap::has_adx() ? bn_mul_mont_path::mulx4x
                                               : bn_mul_mont_path::mul4x},
            {12, true,
             cap::has_bmi2() && cap::has_adx() ? bn_mul_mont_path::mulx4x
                                               : bn_mul_mont_path::mul4x},
            {8, false,
             cap::has_bmi2() && cap::has_adx() ? bn_mul_mont_path::mulx4x
                                               : bn_mul_mont_path::mul4x},
            {6, false, bn_mul_mont_path::nohw},
            {10, false, bn_mul_mont_path::nohw},
        };
        for (const auto& row : kPaths) {
            const std::string m = odd_modulus(rng, row.words, 0);
            // The temporary from hex() is gone after this statement, yet mont->N is read further
            // down, so the context must hold its own copy of the modulus.
            Mont mont(BN_MONT_CTX_new_for_modulus(hex(m).get(), ctx.get()));
            const std::string a = oracle::bn::nnmod(operand(rng, row.words, 0), m);
            const std::string b = row.same ? a : oracle::bn::nnmod(operand(rng, row.words, 1), m);
            Bn A = hex(a), B = hex(b);
            // hex() may give fewer words when the value is short, while the raw routine reads
            // exactly row.words words from each input.
            ASSERT_TRUE(bn_resize_words(A.get(), static_cast<std::size_t>(row.words)));
            ASSERT_TRUE(bn_resize_words(B.get(), static_cast<std::size_t>(row.words)));
            std::vector<BN_ULONG> out(static_cast<std::size_t>(row.words));
            // For the squaring rows A->d is passed twice, so both inputs are one array and not two
            // arrays with equal contents.
            bn_mul_mont(out.data(), A->d, row.same ? A->d : B->d, mont->N.d, mont->n0,
                        static_cast<std::size_t>(row.words));
            // The path is read right after the call, before another multiplication can change it.
            EXPECT_EQ(bn_mul_mont_last_path(), row.path) << row.words;
            Bn got(BN_new());
            ASSERT_TRUE(bn_set_words(got.get(), out.data(), out.size()));
            // a*b*R^-1: multiply back by R to compare.
            Bn R(BN_new());
            BN_set_bit(R.get(), 64 * row.words);
            EXPECT_EQ(oracle::bn::mod_mul(text(got.get()), text(R.get()), m),
                      oracle::bn::mod_mul(a, b, m));
        }
    }
}

// The small forms work on plain word arrays of a given length and take no BN_CTX. Sizes 1 to 9
// match the 9-word local arrays, so a larger size here needs larger arrays too.
TEST(BnMontgomery, FixedSizeForms) {
    Ctx ctx(BN_CTX_new());
    std::mt19937_64 rng(13);
    for (std::size_t words = 1; words <= 9; words++) {
        const std::string m = odd_modulus(rng, static_cast<int>(words), static_cast<int>(words));
        Mont mont(BN_MONT_CTX_new_for_modulus(hex(m).get(), ctx.get()));
        const std::string a = oracle::bn::nnmod(operand(rng, static_cast<int>(words), 0), m);
        const std::string b = oracle::bn::nnmod(operand(rng, static_cast<int>(words), 1), m);
        BN_ULONG aw[9], bw[9], am[9], bm[9], r[9];
        // Pads the value with zero words up to the size of the modulus, which the array forms
        // expect for their inputs.
        ASSERT_TRUE(bn_copy_words(aw, words, hex(a).get()));
        ASSERT_TRUE(bn_copy_words(bw, words, hex(b).get()));
        bn_to_montgomery_small(am, aw, words, mont.get());
        bn_to_montgomery_small(bm, bw, words, mont.get());
        bn_mod_mul_montgomery_small(r, am, bm, words, mont.get());
        // The array form also allows the result to replace its input.
        bn_from_montgomery_small(r, words, r, words, mont.get());
        Bn got(BN_new());
        ASSERT_TRUE(bn_set_words(got.get(), r, words));
        EXPECT_EQ(text(got.get()), oracle::bn::mod_mul(a, b, m)) << words;
        bn_mod_mul_montgomery_small(r, am, am, words, mont.get());
        bn_from_montgomery_small(r, words, r, words, mont.get());
        ASSERT_TRUE(bn_set_words(got.get(), r, words));
        EXPECT_EQ(text(got.get()), oracle::bn::mod_mul(a, a, m)) << words;

        // Exponentiation with a public exponent, and the zero exponent giving one.
        const std::string p = operand(rng, 2, static_cast<int>(words));
        BN_ULONG pw[2];
        ASSERT_TRUE(bn_copy_words(pw, 2, hex(p).get()));
        // The base goes in as aR and the power comes out as a^p * R, so the exponent stays an
        // ordinary integer while the result still needs converting.
        bn_mod_exp_mont_small(r, am, words, pw, 2, mont.get());
        bn_from_montgomery_small(r, words, r, words, mont.get());
        ASSERT_TRUE(bn_set_words(got.get(), r, words));
        EXPECT_EQ(text(got.get()), oracle::bn::mod_exp(a, p, m)) << words;
        const BN_ULONG zeros[3] = {0, 0, 0};
        // A zero exponent three words long still gives R mod m, the Montgomery form of one.
        bn_mod_exp_mont_small(r, am, words, zeros, 3, mont.get());
        bn_from_montgomery_small(r, words, r, words, mont.get());
        ASSERT_TRUE(bn_set_words(got.get(), r, words));
        // Modulo 1 every value is 0, one included.
        EXPECT_EQ(text(got.get()), m == "1" ? "0" : "1");
    }
    // Fermat inversion modulo primes, including one whose lowest word is 1 (2^64 + 1 is not
    // prime, so use the prime 2^127 - 1 and the P-256 field prime).
    for (const char* p_text :
         {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", "D"}) {
        const std::string p = p_text;
        Bn P = hex(p);
        Mont mont(BN_MONT_CTX_new_for_modulus(P.get(), ctx.get()));
        const std::size_t words = static_cast<std::size_t>(P->width);
        for (const std::string& a : {std::string("0"), std::string("2"),
                                     oracle::bn::nnmod("123456789ABCDEF123456789", p)}) {
            BN_ULONG aw[9], am[9], r[9];
            ASSERT_TRUE(bn_copy_words(aw, words, hex(a).get()));
            bn_to_montgomery_small(am, aw, words, mont.get());
            bn_mod_inverse0_prime_mont_small(r, am, words, mont.get());
            bn_from_montgomery_small(r, words, r, words, mont.get());
            Bn got(BN_new());
            ASSERT_TRUE(bn_set_words(got.get(), r, words));
            // Zero has no inverse and the routine answers 0 for it, so the oracle is asked for
            // nonzero inputs only.
            const std::string expect = a == "0" ? "0" : oracle::bn::mod_inverse(a, p);
            EXPECT_EQ(text(got.get()), expect) << a << " mod " << p;
        }
    }
}

// Two threads race to fill one shared pointer under the lock. Whichever call finds it empty
// creates the context, and later calls must leave it in place.
TEST(BnMontgomery, SharedContextIsMadeOnce) {
    CRYPTO_MUTEX lock;
    CRYPTO_MUTEX_init(&lock);
    BN_MONT_CTX* shared = nullptr;
    Bn m = hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1");
    BN_MONT_CTX* seen[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int i = 0; i < 2; i++) {
        threads[i] = std::thread([&, i] {
            // Each thread has its own BN_CTX, because the pool changes with every temporary and is
            // not covered by the lock.
            Ctx ctx(BN_CTX_new());
            for (int k = 0; k < 100; k++)
                EXPECT_TRUE(BN_MONT_CTX_set_locked(&shared, &lock, m.get(), ctx.get()));
            // Read after this thread's own successful calls, when the pointer is set and must not
            // change again. A replaced context would make the two recorded pointers differ.
            seen[i] = shared;
        });
    }
    // Both threads must be finished before shared and seen are read without the lock.
    for (auto& t : threads) t.join();
    EXPECT_NE(shared, nullptr);
    EXPECT_EQ(seen[0], shared);
    EXPECT_EQ(seen[1], shared);
    // The shared context belongs to the holder of the pointer, which frees it once after its last
    // user is done.
    BN_MONT_CTX_free(shared);
    CRYPTO_MUTEX_cleanup(&lock);
}

// Computes each power once with the oracle, then expects the same answer from the variable-time
// and constant-time functions, with a prepared context and with none.
TEST(BnExp, MatchesOpenSsl) {
    Ctx ctx(BN_CTX_new());
    std::mt19937_64 rng(14);
    // 1 word: portable path; 8: fused power path; 9: word-serial gather; 16: the 1024-bit
    // class; 19 and 20: stack area and heap buffer.
    for (int words : {1, 2, 3, 4, 5, 8, 9, 16, 19, 20, 32}) {
        for (int pattern = 0; pattern < 3; pattern++) {
            const std::string m = odd_modulus(rng, words, pattern);
            Bn M = hex(m);
            Mont mont(BN_MONT_CTX_new_for_modulus(M.get(), ctx.get()));
            const std::string a = oracle::bn::nnmod(operand(rng, words, pattern + 1), m);
            // Exponent widths 1 to 5 words give every first-window length.
            for (int pw : {1, 2, 3, 4, 5, words}) {
                const std::string p = operand(rng, pw, pattern, pattern == 2);
                const std::string expect = oracle::bn::mod_exp(a, p, m);
                Bn A = hex(a), P = hex(p), r(BN_new());
                ASSERT_TRUE(
                    BN_mod_exp_mont(r.get(), A.get(), P.get(), M.get(), ctx.get(), mont.get()));
                EXPECT_EQ(text(r.get()), expect) << "vartime " << words << " " << pw;
                ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), A.get(), P.get(), M.get(), ctx.get(),
                                                      mont.get()));
                EXPECT_EQ(text(r.get()), expect) << "consttime " << words << " " << pw;
                // With a null context the function has to derive one from the modulus itself.
                ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), A.get(), P.get(), M.get(), ctx.get(),
                                                      nullptr));
                EXPECT_EQ(text(r.get()), expect);
                // Leading zero words in the exponent change nothing.
                ASSERT_TRUE(bn_resize_words(P.get(), static_cast<std::size_t>(pw + 2)));
                ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), A.get(), P.get(), M.get(), ctx.get(),
                                                      mont.get()));
                EXPECT_EQ(text(r.get()), expect);
                // The result may be the base.
                ASSERT_TRUE(
                    BN_mod_exp_mont(A.get(), A.get(), P.get(), M.get(), ctx.get(), nullptr));
                EXPECT_EQ(text(A.get()), expect);
            }
            const std::string a2 = oracle::bn::nnmod(operand(rng, words, pattern + 3), m);
            const std::string p1 = operand(rng, 2, 0), p2 = operand(rng, 3, 1);
            Bn r(BN_new());
            // Computes a^p1 * a2^p2 mod m in one call. The exponents have different lengths, 2 and
            // 3 words, so the shorter one has to be treated as having zero bits on top.
            ASSERT_TRUE(BN_mod_exp2_mont(r.get(), hex(a).get(), hex(p1).get(), hex(a2).get(),
                                         hex(p2).get(), M.get(), ctx.get(), nullptr));
            EXPECT_EQ(text(r.get()), oracle::bn::mod_mul(oracle::bn::mod_exp(a, p1, m),
                                                         oracle::bn::mod_exp(a2, p2, m), m));
        }
    }
}

TEST(BnExp, Edges) {
    Ctx ctx(BN_CTX_new());
    Bn r(BN_new());
    using ExpFn =
        int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*, const BN_MONT_CTX*);
    // Both functions share one signature and must agree on every edge below, error reasons
    // included.
    for (ExpFn fn :
         {static_cast<ExpFn>(BN_mod_exp_mont), static_cast<ExpFn>(BN_mod_exp_mont_consttime)}) {
        ASSERT_TRUE(fn(r.get(), word(5).get(), hex("0").get(), word(7).get(), ctx.get(), nullptr));
        EXPECT_TRUE(BN_is_one(r.get()));
        // An exponent of zero gives one even for base zero, but one modulo 1 is 0.
        ASSERT_TRUE(fn(r.get(), hex("0").get(), hex("0").get(), word(1).get(), ctx.get(), nullptr));
        EXPECT_TRUE(BN_is_zero(r.get()));
        ASSERT_TRUE(fn(r.get(), hex("0").get(), word(9).get(), word(1).get(), ctx.get(), nullptr));
        EXPECT_TRUE(BN_is_zero(r.get()));
        ASSERT_TRUE(fn(r.get(), hex("0").get(), word(9).get(), word(7).get(), ctx.get(), nullptr));
        EXPECT_TRUE(BN_is_zero(r.get()));
        // The sign of the exponent is ignored and no inverse is taken: 3^2 = 9, which is 2 mod 7.
        ASSERT_TRUE(fn(r.get(), word(3).get(), hex("-2").get(), word(7).get(), ctx.get(), nullptr));
        EXPECT_EQ(text(r.get()), "2");
        ERR_clear_error();
        // -7 is odd, so the sign is what fails, and it does so even though the exponent is zero.
        EXPECT_FALSE(
            fn(r.get(), word(1).get(), hex("0").get(), hex("-7").get(), ctx.get(), nullptr));
        EXPECT_EQ(last_reason(), bn_reason::negative_number);
        EXPECT_FALSE(fn(r.get(), word(1).get(), word(1).get(), word(8).get(), ctx.get(), nullptr));
        EXPECT_EQ(last_reason(), bn_reason::called_with_even_modulus);
        // A zero modulus counts as even here, whereas the context constructors report a division
        // by zero for it.
        EXPECT_FALSE(
            fn(r.get(), hex("0").get(), word(1).get(), hex("0").get(), ctx.get(), nullptr));
        EXPECT_EQ(last_reason(), bn_reason::called_with_even_modulus);
        // The base must lie in [0, N). Equal to N is already too large, and -1 is too small;
        // neither is reduced on the caller's behalf.
        EXPECT_FALSE(fn(r.get(), word(7).get(), word(1).get(), word(7).get(), ctx.get(), nullptr));
        EXPECT_EQ(last_reason(), bn_reason::input_not_reduced);
        EXPECT_FALSE(
            fn(r.get(), hex("-1").get(), word(1).get(), word(7).get(), ctx.get(), nullptr));
        EXPECT_EQ(last_reason(), bn_reason::input_not_reduced);
    }

    // The pair form runs both halves, here of different sizes.
    std::mt19937_64 rng(15);
    // The halves have 16 and 32 words, each with its own context, so neither can borrow the size
    // or the constants of the other.
    const std::string m1 = odd_modulus(rng, 16, 2), m2 = odd_modulus(rng, 32, 2);
    const std::string a1 = oracle::bn::nnmod(operand(rng, 16, 0), m1);
    const std::string a2 = oracle::bn::nnmod(operand(rng, 32, 0), m2);
    const std::string p1 = operand(rng, 16, 0), p2 = operand(rng, 32, 0);
    Mont mont1(BN_MONT_CTX_new_for_modulus(hex(m1).get(), ctx.get()));
    Mont mont2(BN_MONT_CTX_new_for_modulus(hex(m2).get(), ctx.get()));
    Bn r1(BN_new()), r2(BN_new());
    // The hex() temporaries live until the end of the full statement, so the pointers stay valid
    // throughout the call.
    ASSERT_TRUE(BN_mod_exp_mont_consttime_x2(r1.get(), hex(a1).get(), hex(p1).get(), hex(m1).get(),
                                             mont1.get(), r2.get(), hex(a2).get(), hex(p2).get(),
                                             hex(m2).get(), mont2.get(), ctx.get()));
    EXPECT_EQ(text(r1.get()), oracle::bn::mod_exp(a1, p1, m1));
    EXPECT_EQ(text(r2.get()), oracle::bn::mod_exp(a2, p2, m2));
    // The second base equals its modulus and is not reduced. One bad half fails the whole call,
    // although the first half is valid.
    EXPECT_FALSE(BN_mod_exp_mont_consttime_x2(r1.get(), hex(a1).get(), hex(p1).get(), hex(m1).get(),
                                              mont1.get(), r2.get(), hex(m2).get(), hex(p2).get(),
                                              hex(m2).get(), mont2.get(), ctx.get()));

    // Scatter and gather through the interleaved table.
    BN_ULONG table[32 * 3] = {};
    for (std::size_t k = 0; k < 32; k++) {
        // The words differ by entry and by position, so a mix-up of either shows: entry 2 holds 2,
        // 2000 and ~2.
        const BN_ULONG in[3] = {k, k * 1000, ~k};
        bn_scatter5(in, 3, table, k);
    }
    // Reading starts after the whole table is filled, so an entry that overwrote part of another
    // would be noticed.
    for (std::size_t k = 0; k < 32; k++) {
        BN_ULONG out[3];
        bn_gather5(out, 3, table, k);
        EXPECT_EQ(out[0], k);
        EXPECT_EQ(out[1], k * 1000);
        EXPECT_EQ(out[2], ~k);
    }
}

}  // namespace
}  // namespace qelvo_lc
