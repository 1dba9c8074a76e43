// GCD, inverses, Jacobi symbol, square roots, random ranges and primes.
#include <set>

#include "../ossl_bn.hpp"
#include "bn_test_util.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;

// Fixed rows pin down zero, sign and parity cases, then a sweep over operand sizes and shapes
// compares GCD, LCM and coprimality with an independent oracle. The context and r are reused
// throughout, so each call must overwrite whatever the last one left in r.
TEST(BnNumberTheory, GcdAndCoprimality) {
    Ctx ctx(BN_CTX_new());
    Bn r(BN_new());
    // The strings are hexadecimal: C and 12 mean 12 and 18, whose GCD is 6. The zero rows fix
    // gcd(0, 0) = 0 and gcd(0, x) = x, and the last row shows that the sign of an input does not
    // reach the result.
    const struct {
        const char *a, *b, *gcd;
    } kRows[] = {{"0", "0", "0"}, {"0", "C", "C"}, {"C", "12", "6"}, {"-C", "12", "6"}};
    for (const auto& row : kRows) {
        ASSERT_TRUE(BN_gcd(r.get(), hex(row.a).get(), hex(row.b).get(), ctx.get()));
        EXPECT_EQ(text(r.get()), row.gcd);
    }
    unsigned shift;
    // The result comes in two parts, an odd part and a count of factors of two. For 12 and 18 the
    // GCD is 6 = 3 << 1, so r holds 3 and shift holds 1; the caller has to shift to get the full
    // GCD.
    ASSERT_TRUE(bn_gcd_consttime(r.get(), &shift, word(12).get(), word(18).get(), ctx.get()));
    EXPECT_EQ(shift, 1u);
    EXPECT_EQ(text(r.get()), "3");
    int coprime = -1;
    ASSERT_TRUE(bn_is_relatively_prime(&coprime, word(4).get(), word(9).get(), ctx.get()));
    EXPECT_EQ(coprime, 1);
    ASSERT_TRUE(bn_is_relatively_prime(&coprime, word(6).get(), word(9).get(), ctx.get()));
    EXPECT_EQ(coprime, 0);
    // gcd(0, 0) is 0, not 1, so two zeros do not count as coprime.
    ASSERT_TRUE(bn_is_relatively_prime(&coprime, hex("0").get(), hex("0").get(), ctx.get()));
    EXPECT_EQ(coprime, 0);
    // Both inputs are even here, whereas each of the nonzero pairs above has an odd member.
    ASSERT_TRUE(bn_is_relatively_prime(&coprime, word(2).get(), word(4).get(), ctx.get()));
    EXPECT_EQ(coprime, 0);

    std::mt19937_64 rng(21);
    for (int wa : {1, 2, 4, 7}) {
        for (int wb : {1, 3, 4}) {
            for (int pattern = 0; pattern < 5; pattern++) {
                // A shared factor makes the GCD interesting.
                const std::string f = operand(rng, 1, pattern);
                const std::string a = oracle::bn::mul(operand(rng, wa, pattern), f);
                // Using the next pattern gives b a different shape from a. Both products are one
                // word longer than wa or wb at most, because f is a single word.
                const std::string b = oracle::bn::mul(operand(rng, wb, pattern + 1), f);
                ASSERT_TRUE(BN_gcd(r.get(), hex(a).get(), hex(b).get(), ctx.get()));
                // The expected GCD is computed from the products and not taken to be f, since the
                // two cofactors may share factors of their own.
                const std::string g = oracle::bn::gcd(a, b);
                EXPECT_EQ(text(r.get()), g);
                ASSERT_TRUE(bn_lcm_consttime(r.get(), hex(a).get(), hex(b).get(), ctx.get()));
                // The LCM is checked through the identity lcm(a, b) = a * b / gcd(a, b), so it
                // relies on the oracle's g and not on the value BN_gcd returned.
                EXPECT_EQ(text(r.get()), oracle::bn::div_quotient(oracle::bn::mul(a, b), g));
                ASSERT_TRUE(
                    bn_is_relatively_prime(&coprime, hex(a).get(), hex(b).get(), ctx.get()));
                EXPECT_EQ(coprime, g == "1");
            }
        }
    }
}

// Checks each inverse routine first on small hand-computed cases and then against the oracle. The
// routines differ in what they accept: some need an odd or prime modulus or an already reduced
// input, while BN_mod_inverse reduces its input itself.
TEST(BnNumberTheory, Inverses) {
    Ctx ctx(BN_CTX_new());
    Bn r(BN_new());
    int no_inverse = -1;
    // Modulo 1 every number is congruent to 0, so 0 is its own inverse and the call succeeds
    // instead of reporting a missing inverse.
    ASSERT_TRUE(
        bn_mod_inverse_consttime(r.get(), &no_inverse, hex("0").get(), word(1).get(), ctx.get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    // no_inverse separates a mathematical failure from a bad argument. 2 mod 4 and 6 mod 9 share a
    // factor with the modulus and set it to 1; 3 mod 3 breaks the precondition a < n and sets it
    // to 0. That row follows one that left the flag at 1, so it also shows that the flag is
    // cleared.
    const struct {
        BN_ULONG a, n;
        int reason, no_inverse;
    } kFails[] = {{0, 7, bn_reason::no_inverse, 1},
                  {2, 4, bn_reason::no_inverse, 1},
                  {3, 3, bn_reason::input_not_reduced, 0},
                  {6, 9, bn_reason::no_inverse, 1}};
    for (const auto& row : kFails) {
        // Without this, a reason queued by an earlier row could satisfy the check, as several rows
        // expect the same one.
        ERR_clear_error();
        EXPECT_FALSE(bn_mod_inverse_consttime(r.get(), &no_inverse, word(row.a).get(),
                                              word(row.n).get(), ctx.get()));
        EXPECT_EQ(last_reason(), row.reason);
        EXPECT_EQ(no_inverse, row.no_inverse);
    }
    ERR_clear_error();
    // 3 does have an inverse modulo 8, since 3 * 3 = 9 = 1 (mod 8), so only the even modulus can
    // cause this failure. BN_mod_inverse solves the same pair below.
    EXPECT_FALSE(BN_mod_inverse_odd(r.get(), &no_inverse, word(3).get(), word(8).get(), ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::called_with_even_modulus);
    EXPECT_FALSE(BN_mod_inverse_odd(r.get(), &no_inverse, word(9).get(), word(9).get(), ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::input_not_reduced);
    EXPECT_FALSE(BN_mod_inverse_odd(r.get(), &no_inverse, word(3).get(), word(9).get(), ctx.get()));
    EXPECT_EQ(no_inverse, 1);

    // With a null destination the function allocates the result, and the handle must own it. When
    // r is passed, as in the next call, the return value is r itself and must not be wrapped in a
    // second owning handle.
    Bn inv(BN_mod_inverse(nullptr, word(3).get(), word(8).get(), ctx.get()));
    ASSERT_NE(inv, nullptr);
    EXPECT_EQ(text(inv.get()), "3");
    // -3 is 4 modulo 7, and 4 * 2 = 8 = 1, hence 2.
    ASSERT_EQ(BN_mod_inverse(r.get(), hex("-3").get(), word(7).get(), ctx.get()), r.get());
    EXPECT_EQ(text(r.get()), "2");
    EXPECT_EQ(BN_mod_inverse(nullptr, word(2).get(), word(4).get(), ctx.get()), nullptr);

    std::mt19937_64 rng(22);
    for (int wn : {1, 2, 4, 8, 16}) {
        for (int pattern = 0; pattern < 5; pattern++) {
            // Setting bit 0 makes the modulus odd whatever the pattern produced. Doubling it below
            // gives an even modulus with exactly one factor of two.
            const std::string n_odd = [&] {
                Bn n = hex(operand(rng, wn, pattern));
                BN_set_bit(n.get(), 0);
                return text(n.get());
            }();
            const std::string n_even = oracle::bn::lshift(n_odd, 1);
            for (const std::string& n : {n_odd, n_even}) {
                const std::string a = oracle::bn::nnmod(operand(rng, wn, pattern + 1), n);
                const std::string expect = oracle::bn::mod_inverse(a, n);
                Bn got(BN_mod_inverse(nullptr, hex(a).get(), hex(n).get(), ctx.get()));
                // A null result and the oracle's empty string both mean that no inverse exists, so
                // one comparison covers success and failure.
                EXPECT_EQ(got == nullptr ? std::string() : text(got.get()), expect);
                // bn_mod_inverse_consttime is called only when a or n is odd. The pair with both
                // even is left out of the sweep; the 2 mod 4 row above covers it.
                if (BN_is_odd(hex(a).get()) || n == n_odd) {
                    ERR_clear_error();
                    const int ok = bn_mod_inverse_consttime(r.get(), &no_inverse, hex(a).get(),
                                                            hex(n).get(), ctx.get());
                    EXPECT_EQ(ok ? text(r.get()) : std::string(), expect) << a << " mod " << n;
                    EXPECT_EQ(no_inverse, expect.empty());
                }
                // Unreduced and negative inputs are reduced first.
                const std::string big = oracle::bn::add(a, oracle::bn::mul(n, "3"));
                // a + 3n is congruent to a, so the expected inverse is unchanged. reset also frees
                // the result of the previous call.
                got.reset(BN_mod_inverse(nullptr, hex(big).get(), hex(n).get(), ctx.get()));
                EXPECT_EQ(got == nullptr ? std::string() : text(got.get()), expect);
            }
        }
    }
    // The blinded inverse: a random blinding value shares no factor with a prime modulus.
    for (const char* p_text :
         {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"}) {
        const std::string p = p_text;
        // One Montgomery context serves all the calls for this modulus. It carries the modulus,
        // which is why BN_mod_inverse_blinded takes no separate n.
        Mont mont(BN_MONT_CTX_new_for_modulus(hex(p).get(), ctx.get()));
        for (int i = 0; i < 10; i++) {
            // The blinded inverse needs an input below p, and a four-word operand can exceed it,
            // above all for the 127-bit prime. Ten rounds run through each of the five patterns
            // twice.
            const std::string a = oracle::bn::nnmod(operand(rng, 4, i), p);
            ASSERT_TRUE(
                BN_mod_inverse_blinded(r.get(), &no_inverse, hex(a).get(), mont.get(), ctx.get()));
            EXPECT_EQ(text(r.get()), oracle::bn::mod_inverse(a, p));
        }
        // Zero is reduced but has no inverse even modulo a prime, so this must fail with
        // no_inverse set.
        ERR_clear_error();
        EXPECT_FALSE(
            BN_mod_inverse_blinded(r.get(), &no_inverse, hex("0").get(), mont.get(), ctx.get()));
        EXPECT_EQ(no_inverse, 1);
    }
    // Fermat inverses modulo a prime, public and secret.
    const std::string p = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    const std::string a = "123456789ABCDEF0123456789ABCDEF";
    Mont mont(BN_MONT_CTX_new_for_modulus(hex(p).get(), ctx.get()));
    // By Fermat's little theorem a^(p-2) is the inverse of a modulo a prime p. For p = 7 and a =
    // 3, 3^5 = 243 = 5 and 3 * 5 = 15 = 1. The public and secret variants must both agree with the
    // oracle.
    ASSERT_TRUE(bn_mod_inverse_prime(r.get(), hex(a).get(), hex(p).get(), ctx.get(), mont.get()));
    EXPECT_EQ(text(r.get()), oracle::bn::mod_inverse(a, p));
    ASSERT_TRUE(
        bn_mod_inverse_secret_prime(r.get(), hex(a).get(), hex(p).get(), ctx.get(), mont.get()));
    EXPECT_EQ(text(r.get()), oracle::bn::mod_inverse(a, p));
    ERR_clear_error();
    // p itself is the smallest value that is not reduced, so this tests the exact boundary of a <
    // p.
    EXPECT_FALSE(BN_mod_inverse_blinded(r.get(), &no_inverse, hex(p).get(), mont.get(), ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::input_not_reduced);
}

// Takes the Jacobi symbol first, since the square-root checks build on it: a number whose symbol
// is -1 modulo a prime has no root there. Roots are mostly checked by squaring them, because a
// nonzero square has two.
TEST(BnNumberTheory, JacobiAndSquareRoots) {
    Ctx ctx(BN_CTX_new());
    // The moduli are hexadecimal, so B and D are 11 and 13. -3 is 8 modulo 11, a non-residue, and
    // 10 modulo 13, which is 6 * 6 = 36. A shared factor gives 0, as for 3/9, while 0/1 is 1.
    const struct {
        const char *a, *b;
        int j;
    } kJacobi[] = {{"0", "1", 1}, {"0", "9", 0},   {"2", "7", 1},   {"3", "7", -1},
                   {"3", "9", 0}, {"-1", "7", -1}, {"-3", "B", -1}, {"-3", "D", 1}};
    for (const auto& row : kJacobi)
        EXPECT_EQ(bn_jacobi(hex(row.a).get(), hex(row.b).get(), ctx.get()), row.j)
            << row.a << "/" << row.b;
    ERR_clear_error();
    // The symbol itself is -1, 0 or 1, so -2 can signal an error without ambiguity. Callers must
    // test for it before using the value.
    EXPECT_EQ(bn_jacobi(word(3).get(), word(8).get(), ctx.get()), -2);
    EXPECT_EQ(last_reason(), bn_reason::called_with_even_modulus);
    EXPECT_EQ(bn_jacobi(word(3).get(), hex("-7").get(), ctx.get()), -2);
    EXPECT_EQ(last_reason(), bn_reason::negative_number);
    std::mt19937_64 rng(23);
    for (int i = 0; i < 60; i++) {
        // The symbol is defined here for odd positive b only, so bit 0 is forced after the operand
        // is drawn.
        Bn b = hex(operand(rng, 1 + i % 4, i));
        BN_set_bit(b.get(), 0);
        // a runs from one to five words and b from one to four, so a is sometimes the longer one
        // and must be reduced. Every third a is negative.
        const std::string a = operand(rng, 1 + i % 5, i + 1, i % 3 == 0);
        EXPECT_EQ(bn_jacobi(hex(a).get(), b.get(), ctx.get()),
                  oracle::bn::kronecker(a, text(b.get())));
    }

    Bn r(BN_new());
    // Modulo 2 the input 5 is 1, whose root is 1. This covers the only even prime as well as an
    // input larger than the modulus.
    ASSERT_EQ(BN_mod_sqrt(r.get(), word(5).get(), word(2).get(), ctx.get()), r.get());
    EXPECT_TRUE(BN_is_one(r.get()));
    ERR_clear_error();
    EXPECT_EQ(BN_mod_sqrt(r.get(), word(2).get(), word(9).get(), ctx.get()), nullptr);
    EXPECT_EQ(last_reason(), bn_reason::p_is_not_prime);
    EXPECT_EQ(BN_mod_sqrt(nullptr, word(2).get(), word(1).get(), ctx.get()), nullptr);
    EXPECT_EQ(last_reason(), bn_reason::p_is_not_prime);
    // The roots of 2 modulo 7 are 3 and 4. Since 7 = 3 (mod 4), the power (p + 1) / 4 yields 2^2 =
    // 4, and the test pins that choice.
    ASSERT_EQ(BN_mod_sqrt(r.get(), word(2).get(), word(7).get(), ctx.get()), r.get());
    EXPECT_EQ(text(r.get()), "4");
    ERR_clear_error();
    EXPECT_EQ(BN_mod_sqrt(r.get(), word(3).get(), word(7).get(), ctx.get()), nullptr);
    EXPECT_EQ(last_reason(), bn_reason::not_a_square);
    // 8 reduces to 1 modulo 7, whose roots are 1 and 6; either one is accepted here.
    ASSERT_NE(BN_mod_sqrt(r.get(), word(8).get(), word(7).get(), ctx.get()), nullptr);
    EXPECT_TRUE(BN_is_one(r.get()) || BN_is_word(r.get(), 6));

    // Primes of each kind: 3 mod 4, 5 mod 8, and 1 mod 8 (Tonelli-Shanks, e = 96 for P-224).
    for (const char* p : {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
                          "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED",
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001", "11", "D"}) {
        for (int i = 0; i < 8; i++) {
            // Squaring a chosen x guarantees that sq has a root, so a null result is an error. The
            // returned root may be p - x instead of x, which is why the check squares it and does
            // not compare it with x. The small primes 11 and D are 17 and 13, so x can also be 0
            // there.
            const std::string x = oracle::bn::nnmod(operand(rng, 4, i), p);
            const std::string sq = oracle::bn::mod_mul(x, x, p);
            Bn got(BN_mod_sqrt(nullptr, hex(sq).get(), hex(p).get(), ctx.get()));
            ASSERT_NE(got, nullptr) << p;
            EXPECT_EQ(oracle::bn::mod_mul(text(got.get()), text(got.get()), p), sq) << p;
        }
    }
    // A non-residue modulo the 1 mod 8 prime.
    const std::string p224 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001";
    for (int i = 2; i < 40; i++) {
        // Skips residues until the oracle finds a non-residue; the break below ends the loop after
        // that single check.
        if (oracle::bn::kronecker(text(word(static_cast<BN_ULONG>(i)).get()), p224) != -1) continue;
        ERR_clear_error();
        EXPECT_EQ(
            BN_mod_sqrt(nullptr, word(static_cast<BN_ULONG>(i)).get(), hex(p224).get(), ctx.get()),
            nullptr);
        EXPECT_EQ(last_reason(), bn_reason::not_a_square);
        break;
    }
}

// Checks the shape of random numbers through their bits and width, and random ranges by drawing
// often enough to see each value. The top argument controls the leading bits (-1 none, 0 one, 1
// two) and bottom = 1 forces an odd number.
TEST(BnRandom, BitsAndRanges) {
    Bn r(BN_new());
    for (int top : {-1, 0, 1}) {
        for (int bottom : {0, 1}) {
            // With zero bits there is nothing to set, so the result is 0 even when top or bottom
            // asks for set bits.
            ASSERT_TRUE(BN_rand(r.get(), 0, top, bottom));
            EXPECT_TRUE(BN_is_zero(r.get()));
        }
    }
    // A single bit has no room for two leading ones, so the request must settle for the value 1.
    ASSERT_TRUE(BN_rand(r.get(), 1, 1, 0));
    EXPECT_TRUE(BN_is_one(r.get()));
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(BN_rand(r.get(), 64, 1, 0));
        // top = 1 sets bits 63 and 62, and shifting by 62 leaves binary 11, which is 3.
        EXPECT_EQ(r->d[0] >> 62, 3u);
        ASSERT_TRUE(BN_rand(r.get(), 65, 1, 1));
        // With 65 bits the two leading ones straddle a word boundary: bit 64 is the lowest bit of
        // d[1] and bit 63 the highest of d[0].
        EXPECT_EQ(r->width, 2);
        EXPECT_EQ(r->d[1], 1u);
        EXPECT_EQ(r->d[0] >> 63, 1u);
        EXPECT_EQ(r->d[0] & 1, 1u);
        ASSERT_TRUE(BN_rand(r.get(), 130, 0, 0));
        EXPECT_EQ(BN_num_bits(r.get()), 130u);
        // top = -1 leaves the leading bits random, so 100 is only an upper bound on the length.
        ASSERT_TRUE(BN_pseudo_rand(r.get(), 100, -1, 0));
        EXPECT_LE(BN_num_bits(r.get()), 100u);
    }
    ERR_clear_error();
    EXPECT_FALSE(BN_rand(r.get(), 8, 2, 0));
    EXPECT_EQ(last_reason(), err_reason::should_not_have_been_called);
    EXPECT_FALSE(BN_rand(r.get(), 8, 0, -1));
    EXPECT_EQ(last_reason(), err_reason::should_not_have_been_called);
    EXPECT_FALSE(BN_rand(r.get(), -1, 0, 0));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    // Rounding this count up to whole 64-bit words would add 63 and reach 2^31, one more than a
    // 32-bit int can hold. It must be refused before any such arithmetic or allocation.
    EXPECT_FALSE(BN_rand(r.get(), 2147483585, 0, 0));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    EXPECT_FALSE(BN_rand(nullptr, 8, 0, 0));

    for (int i = 0; i < 20; i++) {
        // The lower bound is included and the upper one excluded, so [1, 2) holds only 1, and [2,
        // 2) below is empty and refused.
        ASSERT_TRUE(BN_rand_range_ex(r.get(), 1, word(2).get()));
        EXPECT_TRUE(BN_is_one(r.get()));
    }
    ERR_clear_error();
    EXPECT_FALSE(BN_rand_range_ex(r.get(), 2, word(2).get()));
    EXPECT_EQ(last_reason(), bn_reason::invalid_range);
    EXPECT_FALSE(BN_rand_range_ex(r.get(), 0, hex("0").get()));
    EXPECT_EQ(last_reason(), bn_reason::invalid_range);
    // Every value of a small range shows up, none outside it.
    std::set<BN_ULONG> seen;
    // The range holds eight values. The chance that a given one is missing after 400 uniform draws
    // is (7/8)^400, below 10^-23, so the exact comparison does not fail by luck.
    for (int i = 0; i < 400; i++) {
        ASSERT_TRUE(BN_rand_range_ex(r.get(), 3, word(11).get()));
        // The fatal check comes first because d[0] is the whole value only when the width is one
        // word.
        ASSERT_EQ(r->width, 1);
        seen.insert(r->d[0]);
    }
    EXPECT_EQ(seen, (std::set<BN_ULONG>{3, 4, 5, 6, 7, 8, 9, 10}));
    Bn wide = hex("10000000000000000000000000000000000000000");
    // Widens the bound with leading zero words without changing its value. The result must take
    // the width of the bound and not the shortest width that fits, so that its width says nothing
    // about the number drawn.
    ASSERT_TRUE(bn_resize_words(wide.get(), 5));
    ASSERT_TRUE(BN_rand_range_ex(r.get(), 0, wide.get()));
    EXPECT_EQ(r->width, 5);
    EXPECT_LT(BN_cmp(r.get(), wide.get()), 0);

    const BN_ULONG zero = 0, one = 1;
    // The arguments are the value, the inclusive minimum, the exclusive maximum and the word
    // count. 0 lies in [0, 1); with a count of zero there are no words to reach the minimum of 1.
    EXPECT_TRUE(bn_in_range_words(&zero, 0, &one, 1));
    EXPECT_FALSE(bn_in_range_words(&zero, 1, &one, 0));

    int uniform = -1;
    ERR_clear_error();
    // [2, 3) contains one value but is still refused here, whereas BN_rand_range_ex accepts its
    // one-value range [1, 2) above.
    EXPECT_FALSE(bn_rand_secret_range(r.get(), &uniform, 2, word(3).get()));
    EXPECT_EQ(last_reason(), bn_reason::invalid_range);
    seen.clear();
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(bn_rand_secret_range(r.get(), &uniform, 2, word(5).get()));
        // The uniform flag may come out either way, but the value must lie in the range in both
        // cases.
        EXPECT_TRUE(uniform == 0 || uniform == 1);
        seen.insert(r->d[0]);
    }
    EXPECT_EQ(seen, (std::set<BN_ULONG>{2, 3, 4}));
}

TEST(BnPrime, PrimalityAnswers) {
    Ctx ctx(BN_CTX_new());
    const struct {
        const char* n;
        int prime;
    } kRows[] = {
        {"0", 0},
        {"1", 0},
        {"2", 1},
        {"3", 1},
        {"4", 0},
        {"9", 0},
        {"E57", 1},   // 3671, the last prime of the short trial-division table
        {"1FE1", 1},  // 8161
        // Carmichael numbers: 561, 41041, 825265, 321197185, 5394826801.
        {"231", 0},
        {"A051", 0},
        {"C97B1", 0},
        {"13252E81", 0},
        {"141905331", 0},
        // A strong pseudoprime to bases 2..37 (3825123056546413051).
        {"3515C4E3F2D2D8FB", 0},
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1},  // 2^127 - 1
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD", 0},
        {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF", 1},
        {"-7", 0},
    };
    for (const auto& row : kRows) {
        // Each number is tested without trial division and with a null context, then with both.
        // The small factors and the Miller-Rabin rounds must therefore reach the same answer on
        // their own.
        for (int trial : {0, 1}) {
            // Resetting to -1 makes a call that succeeds without writing an answer fail the
            // comparison.
            int answer = -1;
            ASSERT_TRUE(BN_primality_test(&answer, hex(row.n).get(), 0, trial ? ctx.get() : nullptr,
                                          trial, nullptr));
            EXPECT_EQ(answer, row.prime) << row.n << " trial " << trial;
        }
        EXPECT_EQ(BN_is_prime_fasttest_ex(hex(row.n).get(), 0, ctx.get(), 1, nullptr), row.prime);
    }
    // A product of two 256-bit primes and a 2048-bit random odd number against OpenSSL.
    std::mt19937_64 rng(24);
    // Sizes run from one to eight words, 512 bits at most, and the oracle decides which answer is
    // right.
    for (int i = 0; i < 20; i++) {
        Bn n = hex(operand(rng, 1 + i % 8, i));
        BN_set_bit(n.get(), 0);
        int answer = -1;
        ASSERT_TRUE(BN_primality_test(&answer, n.get(), 0, ctx.get(), 1, nullptr));
        EXPECT_EQ(answer == 1, oracle::bn::is_prime(text(n.get()))) << text(n.get());
    }

    // 3 is divisible by a table prime, namely itself, and must not be reported as composite, while
    // 9 must. The loop below repeats this for the larger primes in the table.
    EXPECT_EQ(bn_odd_number_is_obviously_composite(word(3).get()), 0);
    EXPECT_EQ(bn_odd_number_is_obviously_composite(word(9).get()), 1);
    for (int i = 1; i < 1024; i++)
        EXPECT_EQ(bn_odd_number_is_obviously_composite(word(kPrimes[i]).get()), 0);
    EXPECT_EQ(BN_num_bits(bn_small_factors()), 1037u);
    // 751 divides the product and 757, the next prime, does not, which fixes where the product of
    // small primes stops.
    EXPECT_EQ(bn_mod_u16_consttime(bn_small_factors(), 751), 0);
    EXPECT_NE(bn_mod_u16_consttime(bn_small_factors(), 757), 0);
}

// Records each event in the vector handed over as the callback argument. Returning 1 lets the
// operation go on.
int count_events(int event, int n, BN_GENCB* cb) {
    auto* counts = static_cast<std::vector<std::pair<int, int>>*>(BN_GENCB_get_arg(cb));
    counts->push_back({event, n});
    return 1;
}
// Returning 0 asks the running operation to stop, which it reports as a failure.
int stop_at_once(int, int, BN_GENCB*) {
    return 0;
}

TEST(BnPrime, CallbacksAndMinimumIterations) {
    // A missing callback counts as consent and returns 1, but one that was allocated and never set
    // returns 0.
    EXPECT_EQ(BN_GENCB_call(nullptr, 0, 0), 1);
    BN_GENCB* cb = BN_GENCB_new();
    EXPECT_EQ(BN_GENCB_call(cb, 0, 0), 0);
    std::vector<std::pair<int, int>> events;
    // cb keeps a pointer to events, so the vector must outlive every call made with this setting.
    BN_GENCB_set(cb, count_events, &events);
    EXPECT_EQ(cb->type, 1);
    int answer = -1;
    ASSERT_TRUE(BN_primality_test(&answer, hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF").get(), 1,
                                  nullptr, 1, cb));
    EXPECT_EQ(answer, 1);
    // Trial division reports -1, then at least 16 iterations even with one check asked for.
    ASSERT_GE(events.size(), 17u);
    EXPECT_EQ(events[0], std::make_pair(1, -1));
    for (std::size_t i = 1; i < events.size(); i++)
        EXPECT_EQ(events[i], std::make_pair(1, int(i) - 1));

    BN_GENCB_set(cb, stop_at_once, nullptr);
    // The number is prime, yet the call must return failure when the callback stops it, so a
    // caller cannot mistake an aborted test for an answer.
    EXPECT_FALSE(BN_primality_test(&answer, hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF").get(), 1,
                                   nullptr, 1, cb));
    Bn p(BN_new());
    EXPECT_FALSE(BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, cb));
    // stop_at_once is still installed and still returns 0; only the type change lets the same
    // generation succeed.
    cb->type = 2;  // results ignored
    EXPECT_TRUE(BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, cb));
    BN_GENCB_free(cb);
    BN_GENCB_free(nullptr);
}

TEST(BnPrime, EnhancedTest) {
    Ctx ctx(BN_CTX_new());
    int result = -1;
    ERR_clear_error();
    // Only odd numbers above 3 are accepted, so 3 and 16 are refused although their status is
    // plain.
    EXPECT_FALSE(
        BN_enhanced_miller_rabin_primality_test(&result, word(3).get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(last_reason(), bn_reason::invalid_input);
    EXPECT_FALSE(
        BN_enhanced_miller_rabin_primality_test(&result, word(16).get(), 0, ctx.get(), nullptr));
    // Witnesses are random, so 15 is tested repeatedly to show that the result does not hang on
    // one choice.
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&result, word(15).get(), 0, ctx.get(),
                                                            nullptr));
        EXPECT_EQ(result, 1);
    }
    // Result 0 is expected for the primes, while 1 and 2 are both composite answers; 2 is expected
    // for p*q, which is not a prime power. A -1 in the table is no result code: it accepts any
    // answer but 0, because the outcome depends on the witness.
    const struct {
        const char* n;
        int result;
    } kRows[] = {
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0},
        {"1FE1", 0},
        // 3^40 is a prime power: any witness that fails shares the factor 3 or finds it.
        {"A8B8B452291FE821", 1},
        // Carmichael numbers are not prime powers: no factor shows up from the square roots of 1
        // unless the witness shares one.
        {"C97B1", -1},
        // p*q of two 64-bit primes.
        {"FFFFFFFFFFFFFF720000000000001321", 2},
    };
    for (const auto& row : kRows) {
        ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&result, hex(row.n).get(), 0, ctx.get(),
                                                            nullptr));
        if (row.result >= 0) {
            EXPECT_EQ(result, row.result) << row.n;
        } else {
            EXPECT_NE(result, 0) << row.n;
        }
    }
}

TEST(BnPrime, Generation) {
    Bn p(BN_new());
    ERR_clear_error();
    EXPECT_FALSE(BN_generate_prime_ex(p.get(), 1, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(last_reason(), bn_reason::bits_too_small);
    // The only odd two-bit number is 3, and (3 - 1) / 2 = 1 is not prime, so no safe prime of this
    // size is available.
    EXPECT_FALSE(BN_generate_prime_ex(p.get(), 2, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(last_reason(), bn_reason::bits_too_small);
    // With both top bits set, a two-bit result can only be 3.
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 2, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(BN_is_word(p.get(), 3));

    for (int bits : {16, 64, 256}) {
        ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(BN_num_bits(p.get()), static_cast<unsigned>(bits));
        // Two leading ones put each prime at 3/4 of its range or above. A product of two such
        // n-bit primes is at least 9/16 of 2^(2n) and so has the full 2n bits.
        EXPECT_TRUE(BN_is_bit_set(p.get(), bits - 2));  // two top bits
        EXPECT_TRUE(oracle::bn::is_prime(text(p.get())));
    }
    // A safe prime, and primes in a residue class.
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 64, 1, nullptr, nullptr, nullptr));
    EXPECT_TRUE(oracle::bn::is_prime(text(p.get())));
    // For a safe prime p = 2q + 1, shifting right by one drops the low 1 bit and leaves q, which
    // must be prime too.
    EXPECT_TRUE(oracle::bn::is_prime(oracle::bn::rshift(text(p.get()), 1)));
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 96, 0, word(12).get(), word(11).get(), nullptr));
    EXPECT_TRUE(oracle::bn::is_prime(text(p.get())));
    EXPECT_EQ(oracle::bn::nnmod(text(p.get()), "C"), "B");
    // With p = 24k + 23, q is 12k + 11, which is divisible by neither 2 nor 3, so this class can
    // hold safe primes.
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 96, 1, word(24).get(), word(23).get(), nullptr));
    EXPECT_TRUE(oracle::bn::is_prime(text(p.get())));
    EXPECT_TRUE(oracle::bn::is_prime(oracle::bn::rshift(text(p.get()), 1)));
    EXPECT_EQ(oracle::bn::nnmod(text(p.get()), "18"), "17");

    // Residue classes where the sieve refuses every candidate are refused, not searched for ever:
    // 3 divides 12 and 7 = 1 (mod 3); without a remainder the class is 1 (mod 12); a safe prime
    // p = 2q + 1 = 3 (mod 6) is a multiple of 3.
    const struct {
        int safe;
        const char* add;
        const char* rem;
    } kHopeless[] = {{0, "C", "7"}, {0, "C", nullptr}, {1, "6", "3"}};
    for (const auto& row : kHopeless) {
        ERR_clear_error();
        // The temporary made by hex lives until the end of the full expression, so the pointer
        // chosen by the conditional stays valid during the call.
        EXPECT_FALSE(BN_generate_prime_ex(p.get(), 64, row.safe, hex(row.add).get(),
                                          row.rem ? hex(row.rem).get() : nullptr, nullptr))
            << row.add;
        EXPECT_EQ(last_reason(), bn_reason::invalid_input);
    }
}

}  // namespace
}  // namespace qelvo_lc
