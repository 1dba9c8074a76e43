// Representation, pool, conversions and the linear operations of the big numbers.
#include <climits>
#include <cstring>

#include "bn_test_util.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/stack.hpp"

namespace qelvo_lc {
namespace {

using namespace bntest;

// Works on stack, static and heap numbers in turn and reads the struct fields directly, because a
// wrong width or a stale sign would not show in a printed value. width counts the words in use,
// least significant first, and dmax the words allocated.
TEST(BnRepresentation, LifecycleAndGrowth) {
    BN_free(nullptr);
    BN_CTX_free(nullptr);

    BIGNUM embedded;
    BN_init(&embedded);
    ASSERT_TRUE(BN_set_word(&embedded, 5));
    BN_set_negative(&embedded, 1);
    // BN_free releases the word array and clears d, but the struct itself stays with its owner,
    // here the stack. width, dmax and neg keep their old values, so after this they no longer
    // describe any storage.
    BN_free(&embedded);
    EXPECT_EQ(embedded.d, nullptr);
    EXPECT_EQ(embedded.width, 1);
    EXPECT_EQ(embedded.dmax, 1);
    EXPECT_EQ(embedded.neg, 1);

    // Static words grow only within their capacity; the limit is checked first.
    const BN_ULONG words[2] = {1, 2};
    BIGNUM st;
    BN_init(&st);
    // The words stay in the caller's const array, so expansion can neither reallocate nor move
    // them: 2 words fit, 3 do not.
    bn_set_static_words(&st, words, 2);
    EXPECT_TRUE(bn_wexpand(&st, 2));
    ERR_clear_error();
    EXPECT_FALSE(bn_wexpand(&st, 3));
    EXPECT_EQ(last_reason(), bn_reason::expand_on_static_bignum_data);
    EXPECT_FALSE(bn_wexpand(&st, static_cast<std::size_t>(BN_MAX_WORDS) + 1));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    BN_free(&st);

    Bn b(BN_new());
    ERR_clear_error();
    // Rounding bits up to words adds 63. For this count the sum is exactly the largest size_t, so
    // the word limit must reject it. One bit more wraps the sum to 0, which would look like a
    // request for no words unless the wrap is caught.
    EXPECT_FALSE(bn_expand(b.get(), ~std::size_t{0} - 63));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    ERR_clear_error();
    EXPECT_FALSE(bn_expand(b.get(), ~std::size_t{0} - 62));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);

    // Resizing drops only zero words and zero-fills on growth.
    Bn r = hex("100000000000000000000000000000000");  // 2^128, width 3
    // 2^128 has its 1 in word 2, so cutting to one word would change the value and has to fail.
    EXPECT_FALSE(bn_resize_words(r.get(), 1));
    ASSERT_TRUE(BN_set_word(r.get(), 7));
    ASSERT_TRUE(bn_resize_words(r.get(), 3));
    r->d[1] = 0;
    // Word 2 held the 1 of 2^128 until BN_set_word cut the width to 1. Shrinking from 3 words
    // succeeds only if that old word has been cleared by now.
    ASSERT_TRUE(bn_resize_words(r.get(), 1));
    ASSERT_TRUE(bn_resize_words(r.get(), 4));
    EXPECT_EQ(r->width, 4);
    EXPECT_EQ(r->d[1] | r->d[2] | r->d[3], 0u);

    // Copy and dup keep the value, width and sign.
    Bn neg = hex("-123456789ABCDEF0123");
    Bn d(BN_dup(neg.get()));
    EXPECT_EQ(text(d.get()), "-123456789ABCDEF0123");
    // Source and destination may be the same number, and the destination is returned.
    EXPECT_EQ(BN_copy(d.get(), d.get()), d.get());
    EXPECT_EQ(BN_dup(nullptr), nullptr);
    EXPECT_TRUE(BN_is_one(BN_value_one()));
    EXPECT_EQ(BN_value_one()->flags, BN_FLAG_STATIC_WORDS);

    // Fixed-width word copies.
    BN_ULONG out[3];
    ERR_clear_error();
    // The value takes 73 bits and would fit in 3 words, so the sign alone causes this failure: a
    // plain word array cannot carry it.
    EXPECT_FALSE(bn_copy_words(out, 3, neg.get()));
    EXPECT_EQ(last_reason(), bn_reason::negative_number);
    Bn big = hex("10000000000000000");
    EXPECT_FALSE(bn_copy_words(out, 1, big.get()));
    EXPECT_EQ(last_reason(), bn_reason::bignum_too_long);
    // 2^64 is the words {0, 1}. The third output word must be written as zero, since out starts
    // uninitialised.
    ASSERT_TRUE(bn_copy_words(out, 3, big.get()));
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
    EXPECT_EQ(out[2], 0u);
}

TEST(BnRepresentation, PredicatesAndBits) {
    Bn zero(BN_new());
    // Zero takes no sign: the request is ignored and neg stays 0.
    BN_set_negative(zero.get(), 1);
    EXPECT_EQ(zero->neg, 0);
    EXPECT_TRUE(BN_is_word(zero.get(), 0));
    EXPECT_FALSE(BN_is_one(hex("-1").get()));
    EXPECT_TRUE(BN_abs_is_word(hex("-5").get(), 5));
    EXPECT_FALSE(BN_is_word(hex("-5").get(), 5));

    // The bit length is the index of the highest set bit plus one. 0x1234 has its top bit at index
    // 12, which gives 13, and zero gives 0.
    const struct {
        BN_ULONG w;
        unsigned bits;
    } kBits[] = {{0, 0}, {1, 1}, {2, 2}, {uint64_t{1} << 63, 64}, {~uint64_t{0}, 64}, {0x1234, 13}};
    for (const auto& row : kBits) EXPECT_EQ(BN_num_bits_word(row.w), row.bits) << row.w;

    // A non-minimal width counts like the minimal one.
    Bn wide = hex("1FFFF");
    // Three zero words now lie above 0x1FFFF. Its 17 bits still round up to (17 + 7) / 8 = 3
    // bytes.
    ASSERT_TRUE(bn_resize_words(wide.get(), 4));
    EXPECT_EQ(BN_num_bits(wide.get()), 17u);
    EXPECT_EQ(BN_num_bytes(wide.get()), 3u);
    EXPECT_TRUE(BN_is_zero(zero.get()));
    ASSERT_TRUE(bn_resize_words(zero.get(), 3));
    EXPECT_TRUE(BN_is_zero(zero.get()));

    EXPECT_TRUE(BN_is_pow2(hex("1").get()));
    // This is 2^80, whose single bit lies in word 1, so the answer depends on both words.
    EXPECT_TRUE(BN_is_pow2(hex("100000000000000000000").get()));
    EXPECT_FALSE(BN_is_pow2(hex("0").get()));
    // The magnitude 4 is a power of two; the sign is what makes this false.
    EXPECT_FALSE(BN_is_pow2(hex("-4").get()));
    EXPECT_FALSE(BN_is_pow2(hex("6").get()));

    // Zero has no set bit and gives 0, the same answer as an odd number, so a caller has to test
    // for zero separately.
    EXPECT_EQ(BN_count_low_zero_bits(hex("0").get()), 0);
    EXPECT_EQ(BN_count_low_zero_bits(hex("6").get()), 1);
    Bn p100(BN_new());
    ASSERT_TRUE(BN_set_bit(p100.get(), 100));
    EXPECT_EQ(BN_count_low_zero_bits(p100.get()), 100);
    // The positions lie on both sides of half-word and word boundaries. Bit 250 is above them all,
    // so the count must stop at the lowest set bit.
    for (int bit : {0, 1, 31, 32, 63, 64, 127, 200}) {
        Bn b(BN_new());
        ASSERT_TRUE(BN_set_bit(b.get(), bit));
        ASSERT_TRUE(BN_set_bit(b.get(), 250));
        EXPECT_EQ(BN_count_low_zero_bits(b.get()), bit);
    }

    Bn s(BN_new());
    // 130 = 2 * 64 + 2, so the number grows to 3 words and word 2 becomes 1 << 2 = 4, with the
    // words below filled with zeros.
    ASSERT_TRUE(BN_set_bit(s.get(), 130));
    EXPECT_EQ(s->width, 3);
    EXPECT_EQ(s->d[2], 4u);
    EXPECT_EQ(s->d[0] | s->d[1], 0u);
    EXPECT_TRUE(BN_is_bit_set(s.get(), 130));
    EXPECT_FALSE(BN_is_bit_set(s.get(), 129));
    // An index past the width reads as a clear bit. A negative index reads as clear too, but
    // setting it is an error.
    EXPECT_FALSE(BN_is_bit_set(s.get(), 1000));
    EXPECT_FALSE(BN_is_bit_set(s.get(), -1));
    EXPECT_FALSE(BN_set_bit(s.get(), -1));

    Bn m = hex("-FFFFFFFFFFFFFFFFFF");
    EXPECT_FALSE(BN_mask_bits(m.get(), -1));
    // The magnitude has 72 bits, so a 128-bit mask changes nothing and a 68-bit mask removes one
    // hex digit. The sign survives until masking to 0 bits leaves zero, which must not stay
    // negative.
    ASSERT_TRUE(BN_mask_bits(m.get(), 128));
    EXPECT_EQ(text(m.get()), "-FFFFFFFFFFFFFFFFFF");
    ASSERT_TRUE(BN_mask_bits(m.get(), 68));
    EXPECT_EQ(text(m.get()), "-FFFFFFFFFFFFFFFFF");
    ASSERT_TRUE(BN_mask_bits(m.get(), 0));
    EXPECT_TRUE(BN_is_zero(m.get()));
    EXPECT_EQ(m->neg, 0);
}

// BN_CTX_start opens a frame, BN_CTX_get hands out numbers from the pool, and BN_CTX_end takes the
// frame's numbers back without freeing them. A pointer from a closed frame can therefore be handed
// out again.
TEST(BnPool, FramesReuseAndLatch) {
    Ctx ctx(BN_CTX_new());
    // 33 nested frames grow the frame stack from 32 to 48 entries.
    for (int i = 0; i < 33; i++) BN_CTX_start(ctx.get());
    EXPECT_EQ(ctx->stack.capacity, 48u);
    for (int i = 0; i < 33; i++) BN_CTX_end(ctx.get());

    BN_CTX_start(ctx.get());
    BIGNUM* first[40];
    for (auto& b : first) {
        b = BN_CTX_get(ctx.get());
        ASSERT_NE(b, nullptr);
        // Leaves a nonzero value behind, so that the zero read in the next frame shows that
        // BN_CTX_get resets what it reuses.
        ASSERT_TRUE(BN_set_word(b, 99));
    }
    BN_CTX_end(ctx.get());
    EXPECT_EQ(OPENSSL_sk_num(ctx->pool), 40u);
    BN_CTX_start(ctx.get());
    // Reuse follows the original order, so the same 40 pointers come back and the pool does not
    // grow.
    for (BIGNUM* b : first) {
        BIGNUM* again = BN_CTX_get(ctx.get());
        EXPECT_EQ(again, b);
        EXPECT_TRUE(BN_is_zero(again));
    }
    BN_CTX_end(ctx.get());
    EXPECT_EQ(OPENSSL_sk_num(ctx->pool), 40u);

    // A frame stack that cannot grow latches the pool: one report, then silence.
    Ctx latched(BN_CTX_new());
    BN_CTX_start(latched.get());
    const std::size_t saved_capacity = latched->stack.capacity;
    // With depth equal to a huge capacity, the next start has to grow the frame stack to a size
    // that cannot be allocated. That forces the failure without exhausting memory.
    latched->stack.depth = latched->stack.capacity = ~std::size_t{0} / 2;
    BN_CTX_start(latched.get());
    // The true capacity and depth go back before anything else uses the stack; the one real frame
    // is the one opened before the change.
    latched->stack.capacity = saved_capacity;
    latched->stack.depth = 1;
    EXPECT_TRUE(latched->error);
    ERR_clear_error();
    EXPECT_EQ(BN_CTX_get(latched.get()), nullptr);
    EXPECT_EQ(last_reason(), bn_reason::too_many_temporary_variables);
    ERR_clear_error();
    EXPECT_EQ(BN_CTX_get(latched.get()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The failed start pushed no frame, so its matching end must not pop the real one: depth stays
    // 1.
    BN_CTX_end(latched.get());
    EXPECT_EQ(latched->stack.depth, 1u);

    // A narrower number is widened in a temporary; a wide-enough one is returned as is.
    BN_CTX_start(ctx.get());
    Bn five = word(5);
    EXPECT_EQ(bn_resized_from_ctx(five.get(), 1, ctx.get()), five.get());
    // The temporary belongs to the frame opened above and may be used until BN_CTX_end.
    const BIGNUM* wide = bn_resized_from_ctx(five.get(), 4, ctx.get());
    ASSERT_NE(wide, nullptr);
    EXPECT_NE(wide, five.get());
    EXPECT_EQ(wide->width, 4);
    EXPECT_EQ(text(wide), "5");
    BN_CTX_end(ctx.get());
}

TEST(BnConvert, Bytes) {
    const uint8_t nine[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The width follows the input length, not the value: 9 bytes give 2 words although the top one
    // is zero.
    Bn b(BN_bin2bn(nine, 9, nullptr));
    EXPECT_EQ(b->width, 2);
    EXPECT_TRUE(BN_is_one(b.get()));
    Bn n = hex("-7");
    // Empty input is valid. It turns the reused -7 into zero and must clear the sign as well.
    ASSERT_TRUE(BN_bin2bn(nine, 0, n.get()));
    EXPECT_EQ(n->width, 0);
    EXPECT_EQ(n->neg, 0);

    uint8_t out[16] = {0xAA, 0xAA};
    // Zero has no bytes in minimal form, so nothing is written and the 0xAA stays.
    EXPECT_EQ(BN_bn2bin(n.get(), out), 0u);
    EXPECT_EQ(out[0], 0xAA);
    Bn v = hex("100");
    ASSERT_EQ(BN_bn2bin(v.get(), out), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);

    Bn v2 = hex("102");
    ASSERT_TRUE(BN_bn2bin_padded(out, 4, v2.get()));
    EXPECT_EQ(std::memcmp(out, "\x00\x00\x01\x02", 4), 0);
    std::memset(out, 0xCC, sizeof out);
    // 0x102 needs two bytes. The failure is found before writing, so the buffer keeps its fill.
    EXPECT_FALSE(BN_bn2bin_padded(out, 1, v2.get()));
    EXPECT_EQ(out[0], 0xCC);
    // Two words span 16 bytes, yet 8 bytes of output are enough because the upper word is zero.
    ASSERT_TRUE(bn_resize_words(v2.get(), 2));
    EXPECT_TRUE(BN_bn2bin_padded(out, 8, v2.get()));
    EXPECT_EQ(out[7], 2);

    // Round trips at every length around word boundaries.
    std::mt19937_64 rng(7);
    for (std::size_t len = 1; len <= 40; len++) {
        std::vector<uint8_t> in(len);
        for (auto& c : in) c = static_cast<uint8_t>(rng());
        // A nonzero first byte keeps the minimal encoding at exactly len bytes.
        in[0] |= 1;
        Bn x(BN_bin2bn(in.data(), len, nullptr));
        // The width rounds up to whole words: 8 bytes give 1 and 9 bytes give 2.
        EXPECT_EQ(x->width, static_cast<int>((len + 7) / 8));
        std::vector<uint8_t> back(len + 3);
        ASSERT_EQ(BN_bn2bin(x.get(), back.data()), len);
        EXPECT_EQ(std::memcmp(back.data(), in.data(), len), 0);
        ASSERT_TRUE(BN_bn2bin_padded(back.data(), len + 3, x.get()));
        EXPECT_EQ(std::memcmp(back.data() + 3, in.data(), len), 0);
        EXPECT_EQ(back[0] | back[1] | back[2], 0);
    }
}

TEST(BnConvert, Text) {
    // Hexadecimal parsing.
    const struct {
        const char* in;
        int ret;
        const char* value;
        int reason;
    } kHex[] = {
        {"-0", 2, "0", 0},
        {"1g", 1, "1", 0},
        {"x1", 0, nullptr, bn_reason::invalid_input},
        {"-", 0, nullptr, bn_reason::invalid_input},
        {"", 0, nullptr, 0},
        {"12345678901234567", 17, "12345678901234567", 0},
        {"-abcDEF", 7, "-ABCDEF", 0},
        {"0000000000000000000000001", 25, "1", 0},
    };
    for (const auto& row : kHex) {
        ERR_clear_error();
        BIGNUM* b = nullptr;
        EXPECT_EQ(BN_hex2bn(&b, row.in), row.ret) << row.in;
        Bn owned(b);
        if (row.value != nullptr) {
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(text(b), row.value);
        } else {
            EXPECT_EQ(b, nullptr);
            EXPECT_EQ(row.reason == 0 ? 0 : last_reason(), row.reason) << row.in;
        }
    }
    // Without an output pointer the digits are just counted.
    EXPECT_EQ(BN_hex2bn(nullptr, "ff-"), 2);
    EXPECT_EQ(BN_hex2bn(nullptr, nullptr), 0);
    BIGNUM* seventeen = nullptr;
    ASSERT_TRUE(BN_hex2bn(&seventeen, "12345678901234567"));
    EXPECT_EQ(seventeen->width, 2);
    // The last 16 digits fill word 0, which leaves the leading 1 for word 1.
    EXPECT_EQ(seventeen->d[1], 1u);
    // A reused number is zeroed first.
    ASSERT_EQ(BN_hex2bn(&seventeen, "5"), 1);
    EXPECT_EQ(text(seventeen), "5");
    BN_free(seventeen);

    // Decimal parsing in 19-digit chunks.
    const struct {
        const char* in;
        int ret;
        const char* value;
    } kDec[] = {
        {"18446744073709551616", 20, "10000000000000000"},  // 2^64
        {"12345678901234567890", 20, "AB54A98CEB1F0AD2"},
        {"-10", 3, "-A"},
        {"-0", 2, "0"},
        {"99999999999999999999999999999999999999", 38, "4B3B4CA85A86C47A098A223FFFFFFFFF"},
        {"7z", 1, "7"},
    };
    for (const auto& row : kDec) {
        BIGNUM* b = nullptr;
        EXPECT_EQ(BN_dec2bn(&b, row.in), row.ret) << row.in;
        Bn owned(b);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(text(b), row.value) << row.in;
    }
    BIGNUM* two64 = nullptr;
    ASSERT_TRUE(BN_dec2bn(&two64, "18446744073709551616"));
    EXPECT_EQ(two64->width, 2);
    BN_free(two64);

    // The result here is success or failure, not a length. A 0x prefix after the optional sign
    // selects hexadecimal, otherwise the text is decimal: "16" becomes hex 10, and "12abc" stops
    // after 12, hex C.
    const struct {
        const char* in;
        int ok;
        const char* value;
        int reason;
    } kAsc[] = {
        {"-0x1F", 1, "-1F", 0}, {"0X10", 1, "10", 0}, {"16", 1, "10", 0},
        {"0x", 0, nullptr, 0},  {"-", 0, nullptr, 0}, {"0xg", 0, nullptr, bn_reason::invalid_input},
        {"-0", 1, "0", 0},      {"12abc", 1, "C", 0},
    };
    for (const auto& row : kAsc) {
        ERR_clear_error();
        BIGNUM* b = nullptr;
        EXPECT_EQ(BN_asc2bn(&b, row.in), row.ok) << row.in;
        Bn owned(b);
        if (row.ok) {
            EXPECT_EQ(text(b), row.value) << row.in;
        } else {
            EXPECT_EQ(row.reason == 0 ? 0u : static_cast<uint32_t>(last_reason()),
                      static_cast<uint32_t>(row.reason))
                << row.in;
        }
    }
}

TEST(BnConvert, Der) {
    // The bytes are tag 2 (INTEGER), length and big-endian content. DER integers are signed, so a
    // value with its top bit set gets a leading zero byte: 80 becomes 00 80. Zero still takes one
    // content byte.
    const struct {
        const char* value;
        std::vector<uint8_t> der;
    } kMarshal[] = {
        {"0", {2, 1, 0}},
        {"7F", {2, 1, 0x7F}},
        {"80", {2, 2, 0, 0x80}},
        {"100", {2, 2, 1, 0}},
        {"FFFFFFFFFFFFFFFF", {2, 9, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : kMarshal) {
        CBB cbb;
        ASSERT_TRUE(CBB_init(&cbb, 0));
        Bn v = hex(row.value);
        ASSERT_TRUE(bn_resize_words(v.get(), 3));  // a non-minimal width encodes the same
        ASSERT_TRUE(BN_marshal_asn1(&cbb, v.get()));
        uint8_t* out;
        std::size_t len;
        ASSERT_TRUE(CBB_finish(&cbb, &out, &len));
        EXPECT_EQ(std::vector<uint8_t>(out, out + len), row.der) << row.value;
        // CBB_finish passes ownership of the buffer to the caller.
        OPENSSL_free(out);

        CBS cbs;
        CBS_init(&cbs, row.der.data(), row.der.size());
        Bn back(BN_new());
        ASSERT_TRUE(BN_parse_asn1_unsigned(&cbs, back.get()));
        EXPECT_EQ(text(back.get()), row.value);
        EXPECT_EQ(CBS_len(&cbs), 0u);
    }
    {
        CBB cbb;
        ASSERT_TRUE(CBB_init(&cbb, 0));
        ERR_clear_error();
        EXPECT_FALSE(BN_marshal_asn1(&cbb, hex("-1").get()));
        EXPECT_EQ(last_reason(), bn_reason::negative_number);
        uint8_t fixed[2];
        CBB small;
        ASSERT_TRUE(CBB_init_fixed(&small, fixed, sizeof fixed));
        // The encoding 02 02 01 00 needs 4 bytes and the fixed buffer holds 2.
        EXPECT_FALSE(BN_marshal_asn1(&small, hex("100").get()));
        EXPECT_EQ(last_reason(), bn_reason::encode_error);
        CBB_cleanup(&cbb);
    }
    // In order: a needless leading zero, a top bit that means negative, empty content, the tag of
    // an OCTET STRING, and a length that runs past the input.
    const struct {
        std::vector<uint8_t> der;
        int reason;
    } kBad[] = {
        {{2, 2, 0, 0x7F}, bn_reason::bad_encoding}, {{2, 1, 0x80}, bn_reason::negative_number},
        {{2, 0}, bn_reason::bad_encoding},          {{4, 1, 1}, bn_reason::bad_encoding},
        {{2, 2, 1}, bn_reason::bad_encoding},
    };
    for (const auto& row : kBad) {
        CBS cbs;
        CBS_init(&cbs, row.der.data(), row.der.size());
        Bn out(BN_new());
        ERR_clear_error();
        EXPECT_FALSE(BN_parse_asn1_unsigned(&cbs, out.get()));
        EXPECT_EQ(last_reason(), row.reason);
    }
}

}  // namespace
}  // namespace qelvo_lc
