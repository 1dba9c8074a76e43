// Addition, shifts, products and division against OpenSSL, plus the constant-time forms and
// the edge cases whose widths, signs and errors OpenSSL cannot tell us.
#include "../ossl_bn.hpp"
#include "bn_test_util.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;

// Word counts that reach every product method: comba 8x8, schoolbook, balanced and unbalanced
// Karatsuba, and the widths just around them.
const int kSizes[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 18, 24, 31, 32, 33, 48, 64, 65};

// Runs 600 operand pairs: six widths by five, five patterns and four sign choices. Results are
// compared as hexadecimal text.
TEST(BnArith, LinearOperationsMatchOpenSsl) {
    std::mt19937_64 rng(1);
    Ctx ctx(BN_CTX_new());
    for (int wa : {0, 1, 2, 3, 5, 8}) {
        for (int wb : {0, 1, 2, 4, 8}) {
            for (int pattern = 0; pattern < 5; pattern++) {
                // Bit 0 of signs is the sign argument for a and bit 1 the one for b, so 0 to 3
                // covers every combination.
                for (int signs = 0; signs < 4; signs++) {
                    const std::string a = operand(rng, wa, pattern, signs & 1);
                    const std::string b = operand(rng, wb, pattern + signs, signs & 2);
                    Bn A = hex(a), B = hex(b), r(BN_new());
                    ASSERT_TRUE(BN_add(r.get(), A.get(), B.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::add(a, b)) << a << " + " << b;
                    ASSERT_TRUE(BN_sub(r.get(), A.get(), B.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::sub(a, b)) << a << " - " << b;
                    // BN_sub must trim leading zero words, which matters when close operands
                    // cancel.
                    EXPECT_EQ(r->width, bn_minimal_width(r.get()));
                    // In place, both sides.
                    Bn in_place(BN_dup(A.get()));
                    ASSERT_TRUE(BN_sub(in_place.get(), in_place.get(), B.get()));
                    EXPECT_EQ(text(in_place.get()), oracle::bn::sub(a, b));
                    ASSERT_TRUE(BN_add(B.get(), A.get(), B.get()));
                    EXPECT_EQ(text(B.get()), oracle::bn::add(a, b));
                    // B now holds the sum, so the comparison needs a fresh copy of b.
                    Bn B2 = hex(b);
                    const int cmp = BN_cmp(A.get(), B2.get());
                    const std::string diff = oracle::bn::sub(a, b);
                    // The expected ordering is read off the text of a - b: "0" means equal and a
                    // leading minus means a is smaller.
                    EXPECT_EQ(cmp, diff == "0" ? 0 : (diff[0] == '-' ? -1 : 1));
                    // The counts surround the 64-bit word boundary; 130 moves two whole words plus
                    // two bits.
                    for (int shift : {0, 1, 63, 64, 65, 130}) {
                        ASSERT_TRUE(BN_lshift(r.get(), A.get(), shift));
                        EXPECT_EQ(text(r.get()), oracle::bn::lshift(a, shift));
                        ASSERT_TRUE(BN_rshift(r.get(), A.get(), shift));
                        EXPECT_EQ(text(r.get()), oracle::bn::rshift(a, shift));
                    }
                    ASSERT_TRUE(BN_lshift1(r.get(), A.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::lshift(a, 1));
                    ASSERT_TRUE(BN_rshift1(r.get(), A.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::rshift(a, 1));
                    // The all-ones word makes carries and borrows likely to travel beyond the
                    // lowest word.
                    for (BN_ULONG w : {BN_ULONG{1}, BN_ULONG{3}, ~BN_ULONG{0}}) {
                        // The word operations change x in place, hence the reload before each one.
                        Bn x = hex(a);
                        const std::string ws = text(word(w).get());
                        ASSERT_TRUE(BN_add_word(x.get(), w));
                        EXPECT_EQ(text(x.get()), oracle::bn::add(a, ws)) << a << " + " << w;
                        x = hex(a);
                        ASSERT_TRUE(BN_sub_word(x.get(), w));
                        EXPECT_EQ(text(x.get()), oracle::bn::sub(a, ws)) << a << " - " << w;
                        x = hex(a);
                        ASSERT_TRUE(BN_mul_word(x.get(), w));
                        EXPECT_EQ(text(x.get()), oracle::bn::mul(a, ws)) << a << " * " << w;
                    }
                }
            }
        }
    }
}

// The expected values are written out by hand in hexadecimal: 5 - (-5) is ten, so the text is "A".
TEST(BnArith, SignAndWidthEdges) {
    Bn r(BN_new());
    const struct {
        const char* a;
        const char* b;
        const char* sum;
        const char* diff;
    } kRows[] = {
        {"5", "-5", "0", "A"}, {"-3", "-3", "-6", "0"}, {"-7", "3", "-4", "-A"},
        {"3", "7", "A", "-4"}, {"-3", "7", "4", "-A"},
    };
    for (const auto& row : kRows) {
        ASSERT_TRUE(BN_add(r.get(), hex(row.a).get(), hex(row.b).get()));
        EXPECT_EQ(text(r.get()), row.sum);
        // Checked apart from the text because zero must have a clear sign flag: 5 + (-5) gives "0"
        // with neg 0.
        EXPECT_EQ(r->neg, row.sum[0] == '-');
        ASSERT_TRUE(BN_sub(r.get(), hex(row.a).get(), hex(row.b).get()));
        EXPECT_EQ(text(r.get()), row.diff);
        EXPECT_EQ(r->neg, row.diff[0] == '-');
    }

    ERR_clear_error();
    // The unsigned subtraction cannot represent 3 - 5 and must fail rather than wrap.
    EXPECT_FALSE(BN_usub(r.get(), word(3).get(), word(5).get()));
    EXPECT_EQ(last_reason(), bn_reason::arg2_lt_arg3);
    Bn wide3 = word(3);
    // The value 3 padded to three words is wider than the 5 it is taken from. That is allowed
    // because the extra words are zero, and the result keeps the one-word width of the first
    // operand.
    ASSERT_TRUE(bn_resize_words(wide3.get(), 3));
    ASSERT_TRUE(bn_usub_consttime(r.get(), word(5).get(), wide3.get()));
    EXPECT_EQ(r->width, 1);
    EXPECT_EQ(text(r.get()), "2");
    // Here the extra words are not all zero, so the subtrahend really is larger and the call must
    // fail.
    Bn big = hex("100000000000000000000000000000000");
    EXPECT_FALSE(bn_usub_consttime(r.get(), word(5).get(), big.get()));

    // Doubling 2^64 + 1 gives 2^65 + 2, which still fits two words. The constant-time sum keeps
    // its carry word even when it is zero, hence width 3, while BN_uadd trims to 2.
    Bn two_w = hex("10000000000000001");
    ASSERT_TRUE(bn_uadd_consttime(r.get(), two_w.get(), two_w.get()));
    EXPECT_EQ(r->width, 3);
    ASSERT_TRUE(BN_uadd(r.get(), two_w.get(), two_w.get()));
    EXPECT_EQ(r->width, 2);

    // Padding with zero words must not affect a comparison.
    Bn one4 = word(1);
    ASSERT_TRUE(bn_resize_words(one4.get(), 4));
    EXPECT_EQ(BN_ucmp(word(1).get(), one4.get()), 0);
    // Two nulls compare equal, and a null sorts after any number.
    EXPECT_EQ(BN_cmp(nullptr, nullptr), 0);
    EXPECT_EQ(BN_cmp(one4.get(), nullptr), -1);
    EXPECT_EQ(BN_cmp(nullptr, one4.get()), 1);
    EXPECT_EQ(BN_cmp_word(hex("-1").get(), 0), -1);
    EXPECT_EQ(BN_cmp_word(hex("0").get(), 0), 0);
    // 2^64 is one more than the largest word, so the decision rests on the second word.
    EXPECT_EQ(BN_cmp_word(hex("10000000000000000").get(), ~BN_ULONG{0}), 1);
    EXPECT_FALSE(BN_equal_consttime(word(5).get(), hex("-5").get()));
    // Constant-time equality goes by value and sign: zero in three words equals zero in none.
    Bn zero3(BN_new());
    ASSERT_TRUE(bn_resize_words(zero3.get(), 3));
    EXPECT_TRUE(BN_equal_consttime(zero3.get(), hex("0").get()));
    EXPECT_TRUE(BN_equal_consttime(one4.get(), word(1).get()));

    // Adding to a negative number subtracts magnitudes: -1 + 1 must drop the sign, and -1 + 3 must
    // cross zero to 2.
    Bn x = hex("-1");
    ASSERT_TRUE(BN_add_word(x.get(), 1));
    EXPECT_TRUE(BN_is_zero(x.get()));
    EXPECT_EQ(x->neg, 0);
    x = hex("-1");
    ASSERT_TRUE(BN_add_word(x.get(), 3));
    EXPECT_EQ(text(x.get()), "2");
    x = hex("0");
    ASSERT_TRUE(BN_sub_word(x.get(), 7));
    EXPECT_EQ(text(x.get()), "-7");
    // 2^64 - 1 fits one word, so the width shrinks; adding 1 to that value below has to bring the
    // second word back.
    x = hex("10000000000000000");
    ASSERT_TRUE(BN_sub_word(x.get(), 1));
    EXPECT_EQ(x->width, 1);
    x = hex("FFFFFFFFFFFFFFFF");
    ASSERT_TRUE(BN_add_word(x.get(), 1));
    EXPECT_EQ(x->width, 2);

    ERR_clear_error();
    EXPECT_FALSE(BN_lshift(r.get(), word(1).get(), -1));
    EXPECT_EQ(last_reason(), bn_reason::negative_number);
    EXPECT_FALSE(BN_rshift(r.get(), word(1).get(), -1));
    // A shift by exactly one word must not create an extra word for bits that were never carried.
    ASSERT_TRUE(BN_lshift(r.get(), word(1).get(), 64));
    EXPECT_EQ(r->width, 2);
    // Shifting works on the magnitude: -1 becomes zero without a sign, and -5 becomes -2, not the
    // -3 of an arithmetic shift.
    ASSERT_TRUE(BN_rshift(r.get(), hex("-1").get(), 1));
    EXPECT_TRUE(BN_is_zero(r.get()));
    EXPECT_EQ(r->neg, 0);
    ASSERT_TRUE(BN_rshift(r.get(), hex("-5").get(), 1));
    EXPECT_EQ(text(r.get()), "-2");
    // The top bit moves into a new word here, whereas doubling 1 must not leave an empty carry
    // word behind.
    ASSERT_TRUE(BN_lshift1(r.get(), hex("8000000000000000").get()));
    EXPECT_EQ(r->width, 2);
    ASSERT_TRUE(BN_lshift1(r.get(), word(1).get()));
    EXPECT_EQ(r->width, 1);

    // The secret shift tries every power of two up to the width; its result keeps the width.
    Ctx ctx(BN_CTX_new());
    std::mt19937_64 rng(3);
    for (int w : {1, 2, 5}) {
        const std::string a = operand(rng, w, 0);
        // Takes every count up to 70, then steps of 13, which covers the first word boundary
        // closely and samples the rest.
        for (unsigned n = 0; n <= static_cast<unsigned>(64 * w); n += (n < 70 ? 1 : 13)) {
            ASSERT_TRUE(bn_rshift_secret_shift(r.get(), hex(a).get(), n, ctx.get()));
            EXPECT_EQ(r->width, w);
            EXPECT_EQ(text(r.get()), oracle::bn::rshift(a, static_cast<int>(n))) << n;
        }
    }
    // Shifting by the full width of 64 must clear everything, although a single machine shift by
    // 64 is undefined in C++.
    ASSERT_TRUE(bn_rshift_secret_shift(r.get(), word(~BN_ULONG{0}).get(), 64, ctx.get()));
    EXPECT_TRUE(BN_is_zero(r.get()));

    // |a - b| at fixed width.
    for (int wa : {1, 3}) {
        for (int wb : {1, 2, 4}) {
            const std::string a = operand(rng, wa, wa), b = operand(rng, wb, wb);
            ASSERT_TRUE(bn_abs_sub_consttime(r.get(), hex(a).get(), hex(b).get(), ctx.get()));
            // The width follows the wider operand, not the size of the difference.
            EXPECT_EQ(r->width, std::max(wa, wb));
            // The reference difference is signed, so its minus sign is removed to obtain the
            // absolute value.
            std::string d = oracle::bn::sub(a, b);
            if (d[0] == '-') d = d.substr(1);
            EXPECT_EQ(text(r.get()), d);
        }
    }
}

TEST(BnArith, ProductsMatchOpenSsl) {
    std::mt19937_64 rng(2);
    Ctx ctx(BN_CTX_new());
    for (int wa : kSizes) {
        // Pairs at most two words apart always run; others run only when the widths add up to a
        // multiple of five. So 1x4 is tested and 0x3 is skipped.
        for (int wb : kSizes) {
            // Every pairing near the method boundaries, a sample of the rest.
            if (std::abs(wa - wb) > 2 && (wa + wb) % 5 != 0) continue;
            for (int pattern = 0; pattern < 3; pattern++) {
                const std::string a = operand(rng, wa, pattern, pattern == 1);
                const std::string b = operand(rng, wb, pattern + 1, false);
                Bn A = hex(a), B = hex(b), r(BN_new());
                ASSERT_TRUE(BN_mul(r.get(), A.get(), B.get(), ctx.get()));
                EXPECT_EQ(text(r.get()), oracle::bn::mul(a, b)) << wa << "x" << wb;
                // The output is also the first factor, so the product must not overwrite words it
                // still has to read.
                ASSERT_TRUE(BN_mul(A.get(), A.get(), B.get(), ctx.get()));
                EXPECT_EQ(text(A.get()), oracle::bn::mul(a, b));
                // bn_mul_consttime refuses negative factors. A is rebuilt because the in-place
                // product above replaced it.
                if (a[0] != '-') {
                    A = hex(a);
                    ASSERT_TRUE(bn_mul_consttime(r.get(), A.get(), B.get(), ctx.get()));
                    // The width is the sum of the operand widths even if the top words are zero;
                    // an operand without words gives a result without words.
                    EXPECT_EQ(r->width, (wa == 0 || wb == 0) ? 0 : wa + wb);
                    EXPECT_EQ(text(r.get()), oracle::bn::mul(a, b));
                }
            }
        }
        for (int pattern = 0; pattern < 5; pattern++) {
            const std::string a = operand(rng, wa, pattern, pattern == 3);
            Bn A = hex(a), r(BN_new());
            ASSERT_TRUE(BN_sqr(r.get(), A.get(), ctx.get()));
            EXPECT_EQ(text(r.get()), oracle::bn::sqr(a)) << wa;
            // Squares in place and keeps the full double width, unlike the trimmed form compared
            // above.
            ASSERT_TRUE(bn_sqr_consttime(A.get(), A.get(), ctx.get()));
            EXPECT_EQ(A->width, 2 * wa);
            EXPECT_EQ(text(A.get()), oracle::bn::sqr(a));
        }
    }
}

TEST(BnArith, ProductEdges) {
    Ctx ctx(BN_CTX_new());
    Bn r(BN_new());
    Bn zero3(BN_new());
    // Zero stored in three words must be recognised by value, so that -3 times it has no sign.
    ASSERT_TRUE(bn_resize_words(zero3.get(), 3));
    ASSERT_TRUE(BN_mul(r.get(), hex("-3").get(), zero3.get(), ctx.get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    EXPECT_EQ(r->neg, 0);
    ASSERT_TRUE(BN_mul(r.get(), hex("-3").get(), hex("0").get(), ctx.get()));
    EXPECT_EQ(r->neg, 0);
    ERR_clear_error();
    // The constant-time form reports negative factors as an error instead of working out a sign.
    EXPECT_FALSE(bn_mul_consttime(r.get(), hex("-3").get(), word(2).get(), ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::negative_number);
    ASSERT_TRUE(bn_mul_consttime(r.get(), hex("0").get(), word(2).get(), ctx.get()));
    EXPECT_EQ(r->width, 0);
    // The square of -5 is 25, hexadecimal 19, without a sign.
    ASSERT_TRUE(BN_sqr(r.get(), hex("-5").get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "19");
    // The value 3 held in three words must square to 9 in six words, since the constant-time width
    // ignores leading zeros.
    Bn three = word(3);
    ASSERT_TRUE(bn_resize_words(three.get(), 3));
    ASSERT_TRUE(bn_sqr_consttime(r.get(), three.get(), ctx.get()));
    EXPECT_EQ(r->width, 6);
    EXPECT_EQ(text(r.get()), "9");

    // (2^64 - 1) * 2 is 2^65 - 2, so the carry must become a second word.
    Bn m = word(~BN_ULONG{0});
    ASSERT_TRUE(BN_mul_word(m.get(), 2));
    EXPECT_EQ(m->width, 2);
    ASSERT_TRUE(BN_mul_word(m.get(), 0));
    EXPECT_TRUE(BN_is_zero(m.get()));
    Bn z(BN_new());
    ASSERT_TRUE(BN_mul_word(z.get(), 5));
    EXPECT_EQ(z->width, 0);

    // The fixed-size forms agree with the general product.
    std::mt19937_64 rng(4);
    // Size 0 only has to run without trouble; it is skipped before the comparison because it
    // produces no words.
    for (std::size_t n = 0; n <= 9; n++) {
        BN_ULONG a[9], b[9], out[18], sq[18];
        // Setting the lowest bit of the first word keeps b odd and therefore nonzero.
        for (std::size_t i = 0; i < n; i++) a[i] = rng(), b[i] = rng() | (i == 0);
        bn_mul_small(out, 2 * n, a, n, b, n);
        bn_sqr_small(sq, 2 * n, a, n);
        if (n == 0) continue;
        Bn A(BN_new()), B(BN_new());
        ASSERT_TRUE(bn_set_words(A.get(), a, n));
        ASSERT_TRUE(bn_set_words(B.get(), b, n));
        Bn expect(BN_new()), got(BN_new());
        ASSERT_TRUE(BN_mul(expect.get(), A.get(), B.get(), ctx.get()));
        ASSERT_TRUE(bn_set_words(got.get(), out, 2 * n));
        // BN_cmp ignores leading zero words, so the fixed-size results need no trimming before the
        // comparison.
        EXPECT_EQ(BN_cmp(expect.get(), got.get()), 0) << n;
        ASSERT_TRUE(BN_sqr(expect.get(), A.get(), ctx.get()));
        ASSERT_TRUE(bn_set_words(got.get(), sq, 2 * n));
        EXPECT_EQ(BN_cmp(expect.get(), got.get()), 0) << n;
    }
}

TEST(BnArith, DivisionMatchesOpenSsl) {
    std::mt19937_64 rng(5);
    Ctx ctx(BN_CTX_new());
    for (int wn : {0, 1, 2, 3, 4, 8, 17}) {
        // Divisor widths start at one word; division by zero is covered in DivisionEdges.
        for (int wd : {1, 2, 3, 5, 9}) {
            for (int pattern = 0; pattern < 5; pattern++) {
                for (int signs = 0; signs < 4; signs++) {
                    const std::string a = operand(rng, wn, pattern, signs & 1);
                    // The pattern is offset by two so that numerator and divisor are not built
                    // from the same one.
                    const std::string d = operand(rng, wd, pattern + 2, signs & 2);
                    Bn A = hex(a), D = hex(d), q(BN_new()), r(BN_new());
                    ASSERT_TRUE(BN_div(q.get(), r.get(), A.get(), D.get(), ctx.get()));
                    EXPECT_EQ(text(q.get()), oracle::bn::div_quotient(a, d)) << a << " / " << d;
                    EXPECT_EQ(text(r.get()), oracle::bn::div_remainder(a, d)) << a << " % " << d;
                    // BN_div leaves a remainder with the numerator's sign, while BN_nnmod must
                    // bring it into the range from 0 up to the divisor's magnitude.
                    ASSERT_TRUE(BN_nnmod(r.get(), A.get(), D.get(), ctx.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::nnmod(a, d));
                    // Outputs that are the inputs.
                    Bn A2 = hex(a), D2 = hex(d);
                    // The quotient replaces the numerator and the remainder replaces the divisor,
                    // so neither may be written while still needed as input.
                    ASSERT_TRUE(BN_div(A2.get(), D2.get(), A2.get(), D2.get(), ctx.get()));
                    EXPECT_EQ(text(A2.get()), oracle::bn::div_quotient(a, d));
                    EXPECT_EQ(text(D2.get()), oracle::bn::div_remainder(a, d));
                    const std::string b = operand(rng, wd, pattern, false);
                    ASSERT_TRUE(BN_mod_mul(r.get(), A.get(), hex(b).get(), D.get(), ctx.get()));
                    EXPECT_EQ(text(r.get()), oracle::bn::mod_mul(a, b, d));
                    if (signs & 2) continue;
                    // The constant-time division on non-negative operands.
                    if (!(signs & 1)) {
                        // min_bits states how many bits the divisor is known to have at least.
                        // Understating it, as 0 and 1 do, must not change the result.
                        for (unsigned min_bits : {0u, 1u, BN_num_bits(D.get())}) {
                            ASSERT_TRUE(bn_div_consttime(q.get(), r.get(), A.get(), D.get(),
                                                         min_bits, ctx.get()));
                            // The output widths follow the numerator and the divisor, whatever the
                            // values are.
                            EXPECT_EQ(q->width, wn);
                            EXPECT_EQ(r->width, wd);
                            EXPECT_EQ(text(q.get()), oracle::bn::div_quotient(a, d));
                            EXPECT_EQ(text(r.get()), oracle::bn::div_remainder(a, d));
                        }
                    }
                }
            }
        }
    }
}

TEST(BnArith, DivisionEdges) {
    Ctx ctx(BN_CTX_new());
    Bn q(BN_new()), r(BN_new());
    const struct {
        const char *a, *d, *q, *r;
    } kRows[] = {
        {"7", "2", "3", "1"},
        {"-7", "2", "-3", "-1"},
        {"7", "-2", "-3", "1"},
        {"-7", "-2", "3", "-1"},
        {"0", "5", "0", "0"},
        {"5", "7", "0", "5"},
        {"-6", "3", "-2", "0"},
        // Divisor of exactly 64 bits, and a window whose top word equals the divisor's.
        {"FFFFFFFFFFFFFFFF0000000000000005", "FFFFFFFFFFFFFFFF", "10000000000000000", "5"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE00000000000000000000000000000001",
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "0"},
        {"8000000000000000000000000000000000000000000000000001", "80000000000000000000000000000001",
         "FFFFFFFFFFFFFFFFFFFF", "8000000000000000000000000000000000000000000000000001"},
    };
    // The reference library supplies the expected values of every row. The written q and r are
    // compared as text only when the numerator has fewer than ten characters, but their first
    // character gives the expected sign in all rows.
    for (const auto& row : kRows) {
        const std::string expect_q = oracle::bn::div_quotient(row.a, row.d);
        const std::string expect_r = oracle::bn::div_remainder(row.a, row.d);
        ASSERT_TRUE(BN_div(q.get(), r.get(), hex(row.a).get(), hex(row.d).get(), ctx.get()));
        EXPECT_EQ(text(q.get()), expect_q);
        EXPECT_EQ(text(r.get()), expect_r);
        if (std::string(row.a).size() < 10) {
            EXPECT_EQ(text(q.get()), row.q);
            EXPECT_EQ(text(r.get()), row.r);
        }
        // A zero result has width 0 and must have no sign: -6 / 3 leaves remainder 0, not minus
        // zero.
        EXPECT_EQ(q->neg, q->width > 0 && row.q[0] == '-');
        EXPECT_EQ(r->neg, r->width > 0 && row.r[0] == '-');
    }
    // Either output may be null. Hexadecimal 64 is 100 = 14 * 7 + 2, hence quotient E and
    // remainder 2.
    ASSERT_TRUE(BN_div(nullptr, r.get(), hex("64").get(), word(7).get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "2");
    ASSERT_TRUE(BN_div(q.get(), nullptr, hex("64").get(), word(7).get(), ctx.get()));
    EXPECT_EQ(text(q.get()), "E");
    ERR_clear_error();
    EXPECT_FALSE(BN_div(q.get(), r.get(), word(1).get(), hex("0").get(), ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::div_by_zero);
    EXPECT_FALSE(BN_nnmod(r.get(), word(1).get(), hex("0").get(), ctx.get()));
    EXPECT_FALSE(bn_div_consttime(q.get(), r.get(), word(1).get(), hex("0").get(), 0, ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::div_by_zero);
    // The constant-time division takes only non-negative operands.
    EXPECT_FALSE(bn_div_consttime(q.get(), r.get(), hex("-1").get(), word(3).get(), 0, ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::negative_number);

    // The truncated remainder of -7 by 5 is -2, and adding 5 gives 3. A divisor of -5 must give
    // the same, since its magnitude is what gets added.
    ASSERT_TRUE(BN_nnmod(r.get(), hex("-7").get(), word(5).get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "3");
    ASSERT_TRUE(BN_nnmod(r.get(), hex("-7").get(), hex("-5").get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "3");
    // An exact division must stay at 0 and not be moved up to 5.
    ASSERT_TRUE(BN_nnmod(r.get(), hex("A").get(), word(5).get(), ctx.get()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    // Both factors are the same object: 4 * 4 = 16, which is 1 modulo 5.
    Bn a = word(4);
    ASSERT_TRUE(BN_mod_mul(r.get(), a.get(), a.get(), word(5).get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "1");
    // The product -6 has to end up in the range 0 to 4: -6 + 10 = 4.
    ASSERT_TRUE(BN_mod_mul(r.get(), hex("-2").get(), word(3).get(), word(5).get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "4");
    ASSERT_TRUE(BN_mod_sqr(r.get(), hex("-2").get(), word(3).get(), ctx.get()));
    EXPECT_EQ(text(r.get()), "1");

    // min_bits 129 with a 3-word numerator starts with two words in the remainder.
    Bn n3 = hex("123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    // Any 128-bit value is below a divisor of at least 129 bits, so the top two numerator words
    // can start in the remainder without a subtraction; only the last word is left to work
    // through.
    Bn d3 = hex("100000000000000000000000000000001");
    ASSERT_TRUE(bn_div_consttime(q.get(), r.get(), n3.get(), d3.get(), 129, ctx.get()));
    EXPECT_EQ(text(q.get()), oracle::bn::div_quotient(text(n3.get()), text(d3.get())));
    EXPECT_EQ(text(r.get()), oracle::bn::div_remainder(text(n3.get()), text(d3.get())));
    EXPECT_EQ(q->width, 3);
}

TEST(BnArith, ModularWordRoutines) {
    Ctx ctx(BN_CTX_new());
    Bn r(BN_new());
    const std::string m = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    Bn M = hex(m);
    Bn m1 = hex(m);
    ASSERT_TRUE(BN_sub_word(m1.get(), 1));
    // (m - 1) + (m - 1) = 2m - 2 needs more than 256 bits, so the carry out of the top word must
    // be counted when reducing to m - 2.
    ASSERT_TRUE(bn_mod_add_consttime(r.get(), m1.get(), m1.get(), M.get(), ctx.get()));
    Bn m2 = hex(m);
    ASSERT_TRUE(BN_sub_word(m2.get(), 2));
    EXPECT_EQ(BN_cmp(r.get(), m2.get()), 0);
    // 0 - 1 borrows through all words, and adding m back gives m - 1.
    ASSERT_TRUE(bn_mod_sub_consttime(r.get(), hex("0").get(), word(1).get(), M.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(r.get(), m1.get()), 0);
    ASSERT_TRUE(bn_mod_add_consttime(r.get(), word(1).get(), word(2).get(), M.get(), ctx.get()));
    // The result has the modulus width of four words although the value 3 needs just one.
    EXPECT_EQ(r->width, 4);
    EXPECT_EQ(text(r.get()), "3");

    std::mt19937_64 rng(6);
    for (int i = 0; i < 50; i++) {
        // The modular routines are given operands already below m, so random values are reduced
        // first.
        const std::string a = oracle::bn::nnmod(operand(rng, 4, i), m);
        const std::string b = oracle::bn::nnmod(operand(rng, 4, i + 1), m);
        ASSERT_TRUE(bn_mod_add_consttime(r.get(), hex(a).get(), hex(b).get(), M.get(), ctx.get()));
        EXPECT_EQ(text(r.get()), oracle::bn::nnmod(oracle::bn::add(a, b), m));
        ASSERT_TRUE(bn_mod_sub_consttime(r.get(), hex(a).get(), hex(b).get(), M.get(), ctx.get()));
        EXPECT_EQ(text(r.get()), oracle::bn::nnmod(oracle::bn::sub(a, b), m));
        // The shift count cycles through 0 to 6, so the case without any doubling comes up as
        // well.
        const int n = i % 7;
        ASSERT_TRUE(bn_mod_lshift_consttime(r.get(), hex(a).get(), n, M.get(), ctx.get()));
        EXPECT_EQ(text(r.get()), oracle::bn::nnmod(oracle::bn::lshift(a, n), m));
        ASSERT_TRUE(bn_mod_lshift1_consttime(r.get(), hex(a).get(), M.get(), ctx.get()));
        EXPECT_EQ(text(r.get()), oracle::bn::nnmod(oracle::bn::lshift(a, 1), m));
    }
    // A shift by zero must still widen the one-word input to the modulus width.
    ASSERT_TRUE(bn_mod_lshift_consttime(r.get(), word(5).get(), 0, M.get(), ctx.get()));
    EXPECT_EQ(r->width, 4);
    EXPECT_EQ(text(r.get()), "5");
    ERR_clear_error();
    // 1 followed by 80 hexadecimal zeros is 2^320, which takes six words and cannot fit the
    // four-word modulus.
    EXPECT_FALSE(bn_mod_lshift_consttime(r.get(), hex("1" + std::string(80, '0')).get(), 1, M.get(),
                                         ctx.get()));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);

    // bn_reduce_once with a carry in: 2^64 + a - m.
    const BN_ULONG mw = 0xFFFFFFFFFFFFFFC5ull, aw = 5;
    BN_ULONG out;
    // With mw = 2^64 - 59, the result is 2^64 + 5 - mw = 64. The return value 0 says that the
    // subtraction was kept.
    EXPECT_EQ(bn_reduce_once(&out, &aw, 1, &mw, 1), 0u);
    EXPECT_EQ(out, aw - mw);
    // Without the carry 5 is already below the modulus, so the input comes back unchanged with an
    // all-ones mask.
    EXPECT_EQ(bn_reduce_once(&out, &aw, 0, &mw, 1), ~BN_ULONG{0});
    EXPECT_EQ(out, aw);

    // Remainders by 16-bit divisors without division instructions.
    EXPECT_EQ(bn_mod_u16_consttime(word(12345).get(), 0), 0);
    EXPECT_EQ(bn_mod_u16_consttime(word(12345).get(), 1), 0);
    EXPECT_EQ(bn_mod_u16_consttime(hex("0").get(), 7), 0);
    // 2^64 is 4^32, and 4 leaves remainder 1 on division by 3, so the result is 1.
    EXPECT_EQ(bn_mod_u16_consttime(hex("10000000000000000").get(), 3), 1);
    for (int i = 0; i < 40; i++) {
        const std::string a = operand(rng, 1 + i % 9, i);
        // Powers of two, their neighbours and the largest 16-bit value cover the extremes of the
        // divisor range.
        for (uint16_t d : {uint16_t{2}, uint16_t{3}, uint16_t{7}, uint16_t{255}, uint16_t{256},
                           uint16_t{8161}, uint16_t{32768}, uint16_t{32769}, uint16_t{65535}}) {
            const std::string expect = oracle::bn::nnmod(a, text(word(d).get()));
            EXPECT_EQ(text(word(bn_mod_u16_consttime(hex(a).get(), d)).get()), expect)
                << a << " mod " << d;
        }
    }
}

}  // namespace
}  // namespace qelvo_lc
