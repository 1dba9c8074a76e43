/*
 * Checks a DER builder (CBB), the matching reader (CBS), a pointer stack and the ex-data free
 * callbacks against hand-written bytes and counts. Builder tests fill a CBB, often through child
 * builders, and hand the top-level one to finish or finish_bytes, which take over and release its
 * heap buffer. Reader tests run the other way: hex is decoded into a Bytes that has to outlive the
 * CBS pointing into it. Where a failure must leave a certain error, the queue is cleared first, so
 * that the last error belongs to the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/ex_data.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/stack.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// Takes the heap buffer out of a successful CBB_finish, copies it and frees it, so callers own
// just the vector. The null and zero starting values give an empty result if a failed finish
// leaves them untouched, since EXPECT_EQ does not stop the function.
Bytes finish_bytes(CBB* cbb) {
    uint8_t* out = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(CBB_finish(cbb, &out, &len), 1);
    Bytes b(out, out + len);
    OPENSSL_free(out);
    return b;
}
std::string finish(CBB* cbb) {
    return to_hex(finish_bytes(cbb));
}

// Walks the points where a DER length grows by a byte: 127 still fits the short form 7f, 128 needs
// 81 80, 256 needs 82 0100, and so on up to four length bytes for 1 << 24.
TEST(Cbb, SequenceLengthPrefixes) {
    struct Case {
        std::size_t content;
        const char* prefix;
    } cases[] = {
        {0, "3000"},       {127, "307f"},         {128, "308180"},          {255, "3081ff"},
        {256, "30820100"}, {65536, "3083010000"}, {1 << 24, "308401000000"}};
    for (const auto& c : cases) {
        CBB cbb, seq;
        ASSERT_EQ(CBB_init(&cbb, 0), 1);
        ASSERT_EQ(CBB_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE), 1);
        const Bytes content(c.content, 0xAB);
        ASSERT_EQ(CBB_add_bytes(&seq, content.data(), content.size()), 1);
        const Bytes out = finish_bytes(&cbb);
        // Two hex digits stand for one byte, so "30820100" is a prefix of 4 bytes.
        const std::size_t prefix_len = std::strlen(c.prefix) / 2;
        // Has to stop the test on a mismatch, because the two checks below read from out by these
        // sizes.
        ASSERT_EQ(out.size(), prefix_len + c.content);
        EXPECT_EQ(to_hex(out.data(), prefix_len), c.prefix) << c.content;
        EXPECT_TRUE(std::equal(content.begin(), content.end(), out.begin() + prefix_len));
    }
}

TEST(Cbb, NestedAndIntegers) {
    CBB cbb, outer, inner;
    // The capacity of 4 is far below the 28 bytes written, so the buffer must grow while child
    // builders are open.
    ASSERT_EQ(CBB_init(&cbb, 4), 1);
    ASSERT_EQ(CBB_add_asn1(&cbb, &outer, CBS_ASN1_SEQUENCE), 1);
    // Context-specific, constructed, number 0 encodes as the single tag byte a0.
    ASSERT_EQ(CBB_add_asn1(&outer, &inner, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0),
              1);
    // DER has one encoding for true, so the value 7 must come out as ff.
    ASSERT_EQ(CBB_add_asn1_bool(&inner, 7), 1);
    // Writing to outer again closes inner and fixes its length at 3. 128 becomes 00 80, as a lone
    // 80 would read as negative; the largest uint64_t needs nine content bytes for the same
    // reason.
    for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, ~uint64_t{0}})
        ASSERT_EQ(CBB_add_asn1_uint64(&outer, v), 1);
    EXPECT_EQ(finish(&cbb),
              "301aa003"
              "0101ff"
              "020100"
              "02017f"
              "02020080"
              "020900ffffffffffffffff");

    // High tag numbers.
    ASSERT_EQ(CBB_init(&cbb, 0), 1);
    // Number 31 is the first that cannot sit in the low five bits of the tag byte, so it follows
    // as 1f.
    ASSERT_EQ(CBB_add_asn1(&cbb, &outer, CBS_ASN1_CONTEXT_SPECIFIC | 31), 1);
    // 200 is 1 * 128 + 72, written in base 128 as 81 48 with the top bit marking continuation.
    // Adding this element also closes the previous, empty one.
    ASSERT_EQ(CBB_add_asn1(&cbb, &outer, CBS_ASN1_CONTEXT_SPECIFIC | 200), 1);
    EXPECT_EQ(finish(&cbb),
              "9f1f00"
              "9f814800");
}

TEST(Cbb, FixedBufferAndFinishRules) {
    ERR_clear_error();
    uint8_t buf[4];
    CBB cbb;
    // Four bytes fill the caller's buffer exactly; a fixed builder cannot grow, so the fifth byte
    // fails with overflow.
    ASSERT_EQ(CBB_init_fixed(&cbb, buf, sizeof buf), 1);
    ASSERT_EQ(CBB_add_bytes(&cbb, reinterpret_cast<const uint8_t*>("abcd"), 4), 1);
    EXPECT_EQ(CBB_add_u8(&cbb, 'e'), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, err_reason::overflow));
    uint8_t* out;
    std::size_t len;
    EXPECT_EQ(CBB_finish(&cbb, &out, &len), 0);  // failed persists
    CBB_cleanup(&cbb);

    ASSERT_EQ(CBB_init(&cbb, 0), 1);
    ASSERT_EQ(CBB_add_u8(&cbb, 1), 1);
    EXPECT_EQ(CBB_finish(&cbb, &out, nullptr), 0);  // the buffer stays with the builder
    CBB_cleanup(&cbb);

    // A child writes into its parent's buffer and cannot be finished itself. Cleanup therefore
    // goes to cbb, the owner.
    CBB child;
    ASSERT_EQ(CBB_init(&cbb, 0), 1);
    ASSERT_EQ(CBB_add_asn1(&cbb, &child, CBS_ASN1_SEQUENCE), 1);
    ERR_clear_error();
    EXPECT_EQ(CBB_finish(&child, &out, &len), 0);
    EXPECT_EQ(ERR_peek_last_error(), err_pack(err_lib::crypto, 66));
    CBB_cleanup(&cbb);
    ERR_clear_error();
}

// The refused inputs include a long form for length 5, a length with a leading zero byte, the
// indefinite form 80, five length bytes, tag 30 in the high-number form, a tag number starting
// with 80, tag number 0, and truncated elements.
TEST(Cbs, StrictDerElements) {
    struct Case {
        const char* der;
        bool ok;
    } cases[] = {
        {"0400", true},
        {"04050102030405", true},
        {"0481050102030405", false},
        {"048200800102", false},
        {"0480", false},
        {"0485000000000000", false},
        {"04ff", false},
        {"1f1e00", false},
        {"1f1f00", true},
        {"1f8001", false},
        {"0000", false},
        {"2000", false},
        {"0403aabb", false},
        {"04", false},
    };
    for (const auto& c : cases) {
        const Bytes der = from_hex(c.der);
        CBS cbs, element;
        CBS_init(&cbs, der.data(), der.size());
        CBS_ASN1_TAG tag;
        std::size_t header;
        EXPECT_EQ(CBS_get_any_asn1_element(&cbs, &element, &tag, &header) == 1, c.ok) << c.der;
        if (!c.ok) {
            EXPECT_EQ(CBS_len(&cbs), der.size()) << c.der;  // nothing consumed
        }
    }
    // 0x81 0x80: a long form for a length that needs it is fine.
    Bytes long_form = from_hex("048180");
    // Three header bytes plus 128 zero bytes of content make the element complete.
    long_form.resize(3 + 128, 0);
    CBS cbs, contents;
    CBS_init(&cbs, long_form.data(), long_form.size());
    ASSERT_EQ(CBS_get_asn1(&cbs, &contents, CBS_ASN1_OCTETSTRING), 1);
    EXPECT_EQ(CBS_len(&contents), 128u);
}

// The input holds INTEGER 5 and then BOOLEAN true, three bytes each, so the remaining length shows
// which calls moved the reader.
TEST(Cbs, TagsAreConsumedOrPeeked) {
    const Bytes der = from_hex("0201050101ff");
    CBS cbs, contents;
    CBS_init(&cbs, der.data(), der.size());
    EXPECT_EQ(CBS_peek_asn1_tag(&cbs, CBS_ASN1_BOOLEAN), 0);
    EXPECT_EQ(CBS_peek_asn1_tag(&cbs, CBS_ASN1_INTEGER), 1);
    // Starts at -1 so that the 0 checked below must have been written by the call. An absent
    // optional element counts as success and leaves the INTEGER in place.
    int present = -1;
    ASSERT_EQ(CBS_get_optional_asn1(&cbs, &contents, &present, CBS_ASN1_BOOLEAN), 1);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(CBS_get_asn1(&cbs, &contents, CBS_ASN1_BOOLEAN), 0);  // wrong tag: consumed anyway
    EXPECT_EQ(CBS_len(&cbs), 3u);
    int b = 0;
    EXPECT_EQ(CBS_get_asn1_bool(&cbs, &b), 1);
    EXPECT_EQ(b, 1);
    // A content byte of 01 is true in BER, but DER accepts just 00 and ff.
    const Bytes bad_bool = from_hex("010101");
    CBS_init(&cbs, bad_bool.data(), bad_bool.size());
    EXPECT_EQ(CBS_get_asn1_bool(&cbs, &b), 0);
}

// An integer needs at least one byte and no redundant sign byte: 007f and ff80 could be shorter,
// while 0080 and ff7f need their first byte to keep the sign.
TEST(Cbs, Integers) {
    struct Case {
        const char* contents;
        bool valid;
    } validity[] = {{"", false},    {"007f", false}, {"ff80", false}, {"0080", true},
                    {"ff7f", true}, {"00", true},    {"80", true}};
    for (const auto& c : validity) {
        const Bytes b = from_hex(c.contents);
        CBS cbs;
        CBS_init(&cbs, b.data(), b.size());
        EXPECT_EQ(CBS_is_valid_asn1_integer(&cbs, nullptr) == 1, c.valid) << c.contents;
    }
    struct U64 {
        const char* der;
        bool ok;
        uint64_t value;
    } u64[] = {{"020900ffffffffffffffff", true, ~uint64_t{0}},
               {"02090100000000000000000", false, 0},
               {"020101", true, 1},
               {"0201ff", false, 0}};
    for (const auto& c : u64) {
        const Bytes b = from_hex(c.der);
        CBS cbs;
        CBS_init(&cbs, b.data(), b.size());
        uint64_t v = 0;
        EXPECT_EQ(CBS_get_asn1_uint64(&cbs, &v) == 1, c.ok) << c.der;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The limits of the signed range: eight bytes starting with 80 are INT64_MIN, while 00
    // followed by the same bytes is 2^63, one more than int64_t can hold.
    struct I64 {
        const char* der;
        bool ok;
        int64_t value;
    } i64[] = {{"0201ff", true, -1},
               {"02088000000000000000", true, INT64_MIN},
               {"0209008000000000000000", false, 0}};
    for (const auto& c : i64) {
        const Bytes b = from_hex(c.der);
        CBS cbs;
        CBS_init(&cbs, b.data(), b.size());
        int64_t v = 0;
        EXPECT_EQ(CBS_get_asn1_int64(&cbs, &v) == 1, c.ok) << c.der;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Cbs, StowAndCompare) {
    const Bytes data = from_hex("010203");
    CBS cbs;
    CBS_init(&cbs, data.data(), data.size());
    EXPECT_EQ(CBS_mem_equal(&cbs, data.data(), 3), 1);
    EXPECT_EQ(CBS_mem_equal(&cbs, data.data(), 2), 0);
    // CBS_stow releases the block that out already holds before storing its own copy, so out must
    // be null or a heap pointer. That is why the test frees nothing itself.
    uint8_t* out = static_cast<uint8_t*>(OPENSSL_malloc(5));
    std::size_t len = 5;
    ASSERT_EQ(CBS_stow(&cbs, &out, &len), 1);
    EXPECT_EQ(to_hex(out, len), "010203");
    // Stowing an empty string releases the earlier copy and leaves null with length 0.
    CBS empty;
    CBS_init(&empty, nullptr, 0);
    ASSERT_EQ(CBS_stow(&empty, &out, &len), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Stack, GrowthInsertAndDup) {
    OPENSSL_STACK* sk = OPENSSL_sk_new_null();
    ASSERT_NE(sk, nullptr);
    int items[6];
    // Push returns the new element count, not an index.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OPENSSL_sk_push(sk, &items[i]), std::size_t(i + 1));
    EXPECT_EQ(sk->num_alloc, 4u);
    // The array doubles from 4 to 8 on this push, although the fourth slot was still free.
    EXPECT_EQ(OPENSSL_sk_push(sk, &items[3]), 4u);
    EXPECT_EQ(sk->num_alloc, 8u);
    // Inserting at 0 shifts the others up: the order is now items[4], items[0] to items[3], and
    // index 5 lies past the end.
    EXPECT_EQ(OPENSSL_sk_insert(sk, &items[4], 0), 5u);
    EXPECT_EQ(OPENSSL_sk_value(sk, 0), &items[4]);
    EXPECT_EQ(OPENSSL_sk_value(sk, 1), &items[0]);
    EXPECT_EQ(OPENSSL_sk_value(sk, 5), nullptr);
    // The copy has its own array holding the same element pointers, so both stacks have to be
    // freed.
    OPENSSL_STACK* copy = OPENSSL_sk_dup(sk);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(OPENSSL_sk_num(copy), 5u);
    EXPECT_EQ(OPENSSL_sk_value(copy, 4), &items[3]);
    // Static, so that the captureless lambda can reach it; it is reset by hand because a static
    // keeps its value when the test is repeated. The callback just counts, as the elements live in
    // a local array.
    static int freed;
    freed = 0;
    OPENSSL_sk_pop_free_ex(
        copy, [](OPENSSL_sk_free_func, void*) { ++freed; }, nullptr);
    EXPECT_EQ(freed, 5);
    OPENSSL_sk_free(sk);
    EXPECT_EQ(OPENSSL_sk_num(nullptr), 0u);
}

TEST(ExData, EmptySlotsAndFreeCallbacks) {
    CRYPTO_EX_DATA ad;
    CRYPTO_new_ex_data(&ad);
    EXPECT_EQ(CRYPTO_get_ex_data(&ad, 0), nullptr);
    EXPECT_EQ(CRYPTO_get_ex_data(&ad, -1), nullptr);
    static CRYPTO_EX_DATA_CLASS cls;
    static int calls;
    calls = 0;
    // The 7 is the argl value that must arrive in the callback unchanged.
    CRYPTO_EX_DATA_FUNCS funcs{7, nullptr,
                               [](void*, void* ptr, CRYPTO_EX_DATA*, int index, long argl, void*) {
                                   ++calls;
                                   EXPECT_EQ(index, 0);
                                   EXPECT_EQ(argl, 7);
                                   EXPECT_EQ(*static_cast<int*>(ptr), 42);
                               }};
    // The entry is pushed straight onto the class's list, so its position there, 0, is the index
    // the callback expects.
    cls.meth = OPENSSL_sk_new_null();
    OPENSSL_sk_push(cls.meth, &funcs);
    CRYPTO_free_ex_data(&cls, nullptr, &ad);  // empty slot: no callback
    EXPECT_EQ(calls, 0);
    int value = 42;
    // Fills slot 0 by hand with a pointer to value, so the second free has something to pass to
    // the callback.
    ad.sk = OPENSSL_sk_new_null();
    OPENSSL_sk_push(ad.sk, &value);
    EXPECT_EQ(CRYPTO_get_ex_data(&ad, 0), &value);
    CRYPTO_free_ex_data(&cls, nullptr, &ad);
    EXPECT_EQ(calls, 1);
    // Freeing the data also drops its slot stack, while the class's callback list stays and is
    // freed by the test.
    EXPECT_EQ(ad.sk, nullptr);
    OPENSSL_sk_free(cls.meth);
}

}  // namespace
}  // namespace qelvo_lc
