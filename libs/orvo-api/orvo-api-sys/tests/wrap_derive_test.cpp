/*
 * Checks the wrap, unwrap and key derivation request builders by comparing the requests they
 * produce with expected bytes and lengths. Accepted calls go through build_ok, which hands the
 * builder a capture record and returns a decoded view; refused calls pass a null record and
 * compare only the returned code. The length lists describe the whole body payload: their sums are
 * the expected dlen and rlen. Several tests reuse one argument record and change a single field
 * between calls, so the order of statements matters there.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvo_api_sys/builders.hpp"
#include "orvo_api_sys/templates.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using testing::build_code;
using testing::build_ok;
using testing::Built;
using testing::bytes;
using testing::hex;
using Lens = std::vector<std::uint16_t>;

TEST(WrapBuilders, IvByMechanism) {
    u32 length = 100;
    std::vector<u8> out(100);
    // Each row pairs a mechanism with the total input length, byte 18 of the first block and the
    // mechanism that is really sent. The last row shows a substitution: 0x1 goes out as 0x9, with
    // 0x20 in byte 18 marking the difference.
    struct Case {
        u32 mechanism;
        u16 dlen;
        u8 byte18;
        u32 sent_mechanism;
    };
    const Case cases[] = {
        {0x1090, 48, 0, 0x1090},
        {0x136, 44, 0, 0x136},
        {0x9, 40, 0, 0x9},
        {0x1, 40, 0x20, 0x9},
    };
    for (const auto& tc : cases) {
        const Built b = build_ok([&](CapturedRequest* c) {
            return Vdr2WrapKey5(0xC0000005, 0x10, 0x20, nullptr, tc.mechanism, 0x0102, out.data(),
                                &length, 1, c);
        });
        EXPECT_EQ(b.opcode(), 0xE1);
        EXPECT_EQ(b.dlen(), tc.dlen) << tc.mechanism;
        // The reply length is 20 fixed bytes plus the caller's buffer length: 20 + 100 = 120.
        EXPECT_EQ(b.rlen(), 120);
        const auto block = b.input(0);
        EXPECT_EQ(block[18], tc.byte18);
        // Just the low byte of the 0x0102 argument shows up here; byte 18 stays 0 in the first
        // three rows although the high byte is 1.
        EXPECT_EQ(block[19], 0x02);
        // The session 0xC0000005 is written to the block as 5, without its top bits.
        EXPECT_EQ(b.in_be32(0, 12), 5u);
        EXPECT_EQ(b.in_be32(0, 20), tc.sent_mechanism);
        EXPECT_EQ(b.in_be64(0, 24), 0x10u);
        EXPECT_EQ(b.in_be64(0, 32), 0x20u);
        EXPECT_EQ(b.handle2(), 0x20u);
        // The null IV is replaced by zero bytes sent as a second input. Its size is what remains
        // after the 40-byte block: 48 - 40 = 8 for 0x1090 and 44 - 40 = 4 for 0x136. The 40-byte
        // rows have no IV to compare.
        if (tc.dlen > 40) {
            EXPECT_EQ(b.input(1), std::vector<u8>(tc.dlen - 40, 0));
        }
    }
    const auto nonzero_iv = hex("0000000000000001");
    EXPECT_EQ(Vdr2WrapKey5(1, 1, 2, nonzero_iv.data(), 0x1091, 0, nullptr, &length, 1, nullptr),
              0x4000021Cu);
    EXPECT_EQ(Vdr2WrapKey5(1, 1, 2, nullptr, 0x1234, 0, nullptr, &length, 1, nullptr), 0x4000021Cu);
    EXPECT_EQ(Vdr2WrapKey5(1, 1, 2, nullptr, 0x1082, 0, nullptr, &length, 1, nullptr), 0x4000021Cu);
    // Same arguments as an accepted mechanism, but with 0 in place of the trailing 1, which has
    // its own error code, distinct from the general argument refusal.
    EXPECT_EQ(Vdr2WrapKey5(1, 1, 2, nullptr, 0x9, 0, nullptr, &length, 0, nullptr), 0x4000008Cu);
    EXPECT_EQ(Vdr2WrapKey5(1, 1, 2, nullptr, 0x9, 0, nullptr, nullptr, 1, nullptr), 0x4000021Cu);
}

TEST(WrapBuilders, AesGcmWrapAsTheFramingLayerUsesIt) {
    std::vector<u8> iv(16, 0x11), tag(16);
    const auto aad = bytes("associated");
    extendedArgs r;
    r.iv = iv.data();
    r.iv_length = 16;
    r.tag = tag.data();
    r.tag_length = 16;
    r.aad = aad.data();
    r.aad_length = static_cast<u32>(aad.size());
    r.count = -1;
    u32 length = 300;
    std::vector<u8> out(300);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2WrapWithTemplateExtended(1, 1, 0x1087, 0x10, 0x20, out.data(), &length, &r, c);
    });
    // The inputs are the 40-byte block, the 16-byte IV and the 10 bytes of "associated", which add
    // up to the 66 expected in dlen. The outputs add up the same way: 20 + 16 + 16 + 300 = 352.
    EXPECT_EQ(b.in_lens(), (Lens{40, 16, 10}));
    EXPECT_EQ(b.out_lens(), (Lens{20, 16, 16, 300}));
    EXPECT_EQ(b.dlen(), 56 + 10);
    EXPECT_EQ(b.rlen(), 52 + 300);
    // For this mechanism a null IV is refused, whereas 0x1091 in the next test accepts a record
    // whose IV was never set.
    r.iv = nullptr;
    EXPECT_EQ(
        Vdr2WrapWithTemplateExtended(1, 1, 0x1087, 0x10, 0x20, out.data(), &length, &r, nullptr),
        0x4000021Cu);
    EXPECT_EQ(Vdr2WrapWithTemplateExtended(1, 1, 0x1087, 0x10, 0x20, out.data(), &length, nullptr,
                                           nullptr),
              0x4000021Cu);
}

TEST(WrapBuilders, ExtendedWrapRecordRules) {
    u32 length = 64;
    extendedArgs zero_iv;
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2WrapWithTemplateExtended(1, 1, 0x1091, 1, 2, nullptr, &length, &zero_iv, c);
    });
    // The builder writes the IV length it chose back into the caller's record, so a record is not
    // unchanged after a call.
    EXPECT_EQ(zero_iv.iv_length, 8);
    EXPECT_EQ(b.in_lens(), (Lens{40, 8}));

    extendedArgs option;
    option.option = 2;
    const Built opt = build_ok([&](CapturedRequest* c) {
        return Vdr2WrapWithTemplateExtended(1, 1, 0x1081, 1, 2, nullptr, &length, &option, c);
    });
    EXPECT_EQ(opt.input(0)[17], 2);
    // Option 2 was accepted and copied to byte 17; 3 is refused with everything else equal.
    option.option = 3;
    EXPECT_EQ(Vdr2WrapWithTemplateExtended(1, 1, 0x1081, 1, 2, nullptr, &length, &option, nullptr),
              0x4000021Cu);

    extendedArgs hybrid;
    hybrid.kdf_type = 20;
    hybrid.count = 0;
    hybrid.hybrid_key_handle = 0x0000000200000001ULL;
    const auto second = bytes("abc");
    hybrid.second_data = second.data();
    hybrid.second_data_length = 3;
    const Built h = build_ok([&](CapturedRequest* c) {
        return Vdr2WrapWithTemplateExtended(1, 1, 0x1057, 1, 2, nullptr, &length, &hybrid, c);
    });
    // The 64-bit handle is split into two words, low word first and each big-endian:
    // 0x0000000200000001 puts 1 in byte 3 and 2 in byte 7.
    EXPECT_EQ(h.input(0)[3], 1);
    EXPECT_EQ(h.input(0)[7], 2);
    // After the block come three 4-byte words, the 3 bytes of "abc" and an input of length zero,
    // which still takes up a descriptor. The first word is the KDF type, 20 = 0x14.
    EXPECT_EQ(h.in_lens(), (Lens{40, 4, 4, 4, 3, 0}));
    EXPECT_EQ(h.input(1), hex("00000014"));
    hybrid.kdf_word = 1;
    EXPECT_EQ(Vdr2WrapWithTemplateExtended(1, 1, 0x1057, 1, 2, nullptr, &length, &hybrid, nullptr),
              0x4000021Cu);

    extendedArgs hkdf;
    hkdf.kdf_type = 9;
    hkdf.iv = nullptr;
    const auto info = bytes("info");
    hkdf.info = info.data();
    hkdf.info_length = 4;
    const Built k = build_ok([&](CapturedRequest* c) {
        return Vdr2WrapWithTemplateExtended(1, 1, 0x1090, 1, 2, nullptr, &length, &hkdf, c);
    });
    // type, word, salt length (32 zero bytes in place of a salt), info length and info, IV.
    EXPECT_EQ(k.in_lens(), (Lens{40, 4, 4, 4, 32, 4, 4, 8}));
    EXPECT_EQ(k.input(3), hex("00000020"));
    // The info pointer still refers to 4 bytes, so this length has to be refused before the buffer
    // is read.
    hkdf.info_length = 1025;
    EXPECT_EQ(Vdr2WrapWithTemplateExtended(1, 1, 0x1090, 1, 2, nullptr, &length, &hkdf, nullptr),
              0x4000021Cu);
}

TEST(WrapBuilders, AesBufferWrap) {
    const std::vector<u8> data(24, 0x5A);
    u32 length = 32;
    std::vector<u8> out(32);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2AesWrapUnwrapBufferCommon(0xC0000005, 4, data.data(), 24, 0xA6A6A6A6A6A6A6A6ULL,
                                             out.data(), &length, 0, 0x1092, c);
    });
    EXPECT_EQ(b.opcode(), 0xE3);
    // The block here is 48 bytes instead of 40, because a zero word, the data length (0x18 = 24)
    // and the 8-byte IV follow the common part: 48 + 24 = 72.
    EXPECT_EQ(b.dlen(), 72);
    EXPECT_EQ(b.out_lens(), (Lens{16, 32}));
    EXPECT_EQ(b.input(0), hex("0000000000000000 00001092 00000005 0000000000000000 0000000000000004"
                              "00000000 00000018 A6A6A6A6A6A6A6A6"));
    // 20 bytes is not a multiple of eight, unlike the 24 accepted above.
    EXPECT_EQ(Vdr2AesWrapUnwrapBufferCommon(1, 4, data.data(), 20, 0, nullptr, nullptr, 0, 0x1092,
                                            nullptr),
              0x4000021Cu);
    EXPECT_EQ(Vdr2AesWrapUnwrapBufferCommon(1, 4, data.data(), 24, 1, nullptr, nullptr, 1, 0x1091,
                                            nullptr),
              0x4000021Cu);
    EXPECT_EQ(Vdr2AesWrapUnwrapBufferCommon(1, 4, data.data(), 24, 0, nullptr, nullptr, 2, 0x1092,
                                            nullptr),
              0x4000021Cu);
}

// Each attribute takes 8 bytes plus its value, which is how the sizes in the sum below arise.
std::vector<u8> unwrap_template() {
    std::vector<u8> t;
    append_attribute(t, 0, bytes("4"));
    append_attribute(t, 0x100, bytes("31"));
    append_attribute(t, 3, bytes("k"));
    return t;  // 9 + 10 + 9 = 28
}

TEST(UnwrapBuilders, UnwrapWithTemplate) {
    std::vector<u8> t;
    append_attribute(t, 0, bytes("4"));
    append_attribute(t, 0x100, bytes("31"));
    append_attribute(t, 3, bytes("kkk"));
    // The literal 30 is passed as the template length below, so the test stops here if the
    // template has another size: 9 + 10 + 11 = 30.
    ASSERT_EQ(t.size(), 30u);
    const std::vector<u8> wrapped(40, 0xCC), iv(8, 0);
    u64 handle = 0;
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2UnWrapWithTemplate2(0xC0000005, wrapped.data(), 40, 4, iv.data(), 8, 0x1092, 0,
                                       t.data(), 30, 0, &handle, c);
    });
    EXPECT_EQ(b.opcode(), 0xE2);
    EXPECT_EQ(b.in_lens(), (Lens{40, 4, 40, 12, 30, 8}));
    EXPECT_EQ(b.dlen(), 134);
    EXPECT_EQ(b.rlen(), 24);
    EXPECT_EQ(b.input(0)[18], 0x04);
    EXPECT_EQ(b.in_be32(0, 8), 0u);
    EXPECT_EQ(b.input(1), hex("00000028"));
    // The call passes no attribute count, so the 3 is counted from the template bytes. 0x2A is 42,
    // the 30 template bytes plus the 12 of this header.
    EXPECT_EQ(b.input(3), hex("00000000 00000003 0000002A"));
    EXPECT_EQ(b.handle2(), 4u);

    EXPECT_EQ(Vdr2UnWrapWithTemplate2(1, wrapped.data(), 0, 4, iv.data(), 8, 0x1092, 0, t.data(),
                                      30, 0, &handle, nullptr),
              0x4000021Cu);
    const auto bad_iv = hex("0000000000000001");
    EXPECT_EQ(Vdr2UnWrapWithTemplate2(1, wrapped.data(), 40, 4, bad_iv.data(), 8, 0x1091, 0,
                                      t.data(), 30, 0, &handle, nullptr),
              0x4000021Cu);

    // The import entry point takes the template length before the template pointer and has no IV
    // length argument. It yields the same total of 134 bytes, but with 0xFF in byte 19.
    const Built import = build_ok([&](CapturedRequest* c) {
        return Vdr2ImportKeyPkcs(1, 1, wrapped.data(), 40, iv.data(), 0x1092, 30, t.data(), 4,
                                 &handle, nullptr, nullptr, c);
    });
    EXPECT_EQ(import.input(0)[19], 0xFF);
    EXPECT_EQ(import.dlen(), 134);
}

TEST(UnwrapBuilders, AesGcmUnwrapAsTheFramingLayerUsesIt) {
    const auto t = unwrap_template();
    const std::vector<u8> wrapped(48, 0xCC);
    std::vector<u8> iv(16, 1), tag(16, 2);
    const auto aad = bytes("aad!");
    extendedArgs r;
    r.iv = iv.data();
    r.iv_length = 16;
    r.tag = tag.data();
    r.tag_length = 16;
    r.aad = aad.data();
    r.aad_length = 4;
    r.count = -1;
    u64 handle = 0;
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2UnwrapWithTemplateExtended(1, 1, 0x1087, wrapped.data(), 48, t.data(),
                                              static_cast<u32>(t.size()), 3, 9, &handle, nullptr,
                                              nullptr, &r, c);
    });
    EXPECT_EQ(b.in_lens(), (Lens{40, 4, 48, 1, 16, 12, 28, 16, 4}));
    // The IV length travels as a single-byte input ahead of the IV: 0x10 = 16.
    EXPECT_EQ(b.input(3), hex("10"));
    // The 57 covers the fixed inputs: 40 + 4 + 1 + 12. The other terms are the wrapped key, IV,
    // template, tag and associated data.
    EXPECT_EQ(b.dlen(), 57 + 48 + 16 + 28 + 16 + 4);
    EXPECT_EQ(b.rlen(), 24);
    EXPECT_EQ(b.handle2(), 9u);
    EXPECT_EQ(Vdr2UnwrapWithTemplateExtended(1, 1, 0x1087, wrapped.data(), 48, t.data(),
                                             static_cast<u32>(t.size()), 3, 9, &handle, nullptr,
                                             nullptr, nullptr, nullptr),
              0x4000021Cu);
}

TEST(DeriveBuilders, Sp800_108WithLabelAndContext) {
    const auto label = bytes("label");
    const auto context = bytes("ctx");
    const std::vector<u8> t(40, 0);
    DeriveKeyArgs a;
    a.session = 0xC0000005;
    a.base_key = 0x99;
    a.counter_width = 32;
    a.counter_format = 1;
    a.dkm_width = 32;
    a.mechanism = 0x251;
    a.pointer_a = label.data();
    a.length_a = 5;
    a.pointer_b = context.data();
    a.length_b = 3;
    const Built b = build_ok(
        [&](CapturedRequest* c) { return Vdr2DeriveKeyHmacKdfpkcs(&a, t.data(), 40, 2, c); });
    EXPECT_EQ(b.opcode(), 0x45);
    EXPECT_EQ(b.in_lens(), (Lens{40, 56, 12, 40}));
    // A 32-byte head is followed by entries made of a type word, a length word and the unpadded
    // value. The label takes 4 + 4 + 5 = 13 bytes and the context 4 + 4 + 3 = 11, so the input is
    // 32 + 13 + 11 = 56 bytes, the 0x38 found in the first block.
    EXPECT_EQ(b.input(1),
              hex("01 00000000000000 0000000000000020 00000001 01000000 0000000000000020"
                  "00000001 00000005 6C6162656C 00000002 00000003 637478"));
    EXPECT_EQ(b.dlen(), 148);
    EXPECT_EQ(b.rlen(), 24);
    EXPECT_EQ(b.input(0), hex("000000000000000000000000 00000005 00000000 00000251 0000000000000099"
                              "00000038 00000000"));
    EXPECT_EQ(b.handle2(), 0x99u);
}

TEST(DeriveBuilders, EntriesAndRefusals) {
    const std::vector<u8> t(10, 0);
    const std::vector<u8> point(65, 4);
    DeriveKeyArgs ecdh;
    ecdh.public_key = point.data();
    ecdh.public_key_length = 65;
    const Built e = build_ok(
        [&](CapturedRequest* c) { return Vdr2DeriveKeyWithTemplate(&ecdh, t.data(), 10, 1, c); });
    // The 65-byte point is sent behind 40 bytes of other parameters: 65 + 40 = 105.
    EXPECT_EQ(e.in_len(1), 105);

    const u8 empty = 0;
    DeriveKeyArgs fixed;
    fixed.pointer_c = &empty;
    fixed.length_c = 0;
    fixed.extra_word = 7;
    const Built f = build_ok(
        [&](CapturedRequest* c) { return Vdr2DeriveKeyHmacKdfpkcs(&fixed, t.data(), 10, 1, c); });
    // The zero-length pointer_c adds no entry. What remains is the 32-byte head and one 12-byte
    // entry of type 4, length 4 and value 7, taken from extra_word.
    EXPECT_EQ(f.in_len(1), 44);
    const auto parameters = f.input(1);
    EXPECT_EQ(std::vector<u8>(parameters.begin() + 32, parameters.end()),
              hex("00000004 00000004 00000007"));

    const auto label = bytes("l");
    // The record still holds pointer_c and extra_word from the accepted call, so adding a label is
    // what turns it into a refusal.
    fixed.pointer_a = label.data();
    fixed.length_a = 1;
    EXPECT_EQ(Vdr2DeriveKeyHmacKdfpkcs(&fixed, t.data(), 10, 1, nullptr), 0x4000021Cu);
    DeriveKeyArgs wide;
    wide.counter_width = 64;
    EXPECT_EQ(Vdr2DeriveKeyHmacKdfpkcs(&wide, t.data(), 10, 1, nullptr), 0x40000206u);
    EXPECT_EQ(Vdr2DeriveKeyHmacKdfpkcs(nullptr, t.data(), 10, 1, nullptr), 0x4000021Cu);
    // The same record gave 0x40000206 for its counter width just above; with a null template it
    // gives the general code instead, so the pointer check comes before the width check.
    EXPECT_EQ(Vdr2DeriveKeyHmacKdfpkcs(&wide, nullptr, 10, 1, nullptr), 0x4000021Cu);
    // The buffer really has 8800 bytes, so the refusal concerns the size and not a mismatch
    // between pointer and length.
    const std::vector<u8> big(8800);
    DeriveKeyArgs large;
    large.pointer_a = big.data();
    large.length_a = 8800;
    EXPECT_EQ(Vdr2DeriveKeyHmacKdfpkcs(&large, t.data(), 10, 1, nullptr), 0x4000021Cu);

    EXPECT_EQ(Vdr2PQCKemValidatePubKeyLen(3, 1184), 0u);
    // This check reports a wrong length with a small code of its own, not one of the 0x4000xxxx
    // values the builders return.
    EXPECT_EQ(Vdr2PQCKemValidatePubKeyLen(3, 1568), 129u);
}

}  // namespace
}  // namespace orvo_api_sys
