/*
 * Builds requests through the Vdr2 functions and compares their bytes, lengths and return codes
 * with fixed values. The accepted cases pass a CapturedRequest, so the finished request is kept
 * for inspection, and build_ok hands it back as a Built that is read by input number and byte
 * offset. Refused calls are checked by return code alone, through build_code or with a null
 * capture pointer. Templates come from the local helpers entry and concat, and their byte counts
 * feed the expected lengths, so changing a template value also means recomputing those numbers.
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

// Encodes one attribute as a big-endian id, a big-endian length and the value bytes, so it takes 8
// bytes plus the value. entry(0, "4") is 9 bytes long: 00000000 00000001 34.
std::vector<u8> entry(u32 id, std::string_view value) {
    std::vector<u8> out;
    append_attribute(out, id, bytes(value));
    return out;
}

// Joins the parts in the order given, with no header and no padding, so the total is the plain sum
// of the entry sizes.
std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FindBuilders, FindByHandleSendsTheProviderSearchTemplate) {
    u32 count = 0;
    std::vector<u8> handles(256);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2FindKeyFromIndex3(0xC0000005, 0, 0x1234, 0xFFFFFFFF, 0xFFFFFFFF, nullptr,
                                     handles.data(), &count, c, nullptr);
    });
    EXPECT_EQ(b.opcode(), 0xBF);
    // The 64-bit index 0x1234 comes first. Session 0xC0000005 travels as 5, because its top bits
    // are dropped before sending.
    EXPECT_EQ(b.input(0), hex("0000000000001234 00000000 00000005 00000000"));
    // Two entries: the access count "1" and "m_value:" 0 (numbers as bare digits).
    const auto tmpl = hex("00000171 00000001 31  80000000 0000000C 6D5F76616C75653A 00000000");
    // The template header holds zero, the entry count and a size that includes the header itself:
    // 12 + 9 + 20 = 41, or 0x29.
    EXPECT_EQ(b.input(1), hex("00000000 00000002 00000029"));
    EXPECT_EQ(b.input(2), tmpl);
    EXPECT_EQ(b.out_lens(), (Lens{24, 256}));
    // The response length is the sum of the output buffers, 24 + 256.
    EXPECT_EQ(b.rlen(), 280);
}

TEST(FindBuilders, SearchRefusals) {
    u32 count = 0;
    FindKeyCriteria label;
    const auto text = bytes("Private");
    label.label = text.data();
    label.label_length = 7;
    // Only class, key type and criteria vary here, so each refusal below comes from one of those
    // three.
    auto find = [&](u32 cls, u32 type, const FindKeyCriteria* criteria) {
        return build_code([&](CapturedRequest* c) {
            return Vdr2FindKeyFromIndex3(1, 0, 1, cls, type, criteria, nullptr, &count, c, nullptr);
        });
    };
    // Class and type are both 0xFFFFFFFF, the value that leaves them out of the template, so the
    // label criteria alone decide this result.
    EXPECT_EQ(find(0xFFFFFFFF, 0xFFFFFFFF, &label), 0x40000231u);
    EXPECT_EQ(find(5, 0xFFFFFFFF, nullptr), 0x4000021Cu);
    // Class 2 does not go with key type 31. The template cannot be set up then, which has its own
    // code instead of the general 0x4000021C.
    EXPECT_EQ(find(2, 31, nullptr), 0x4000008Bu);
    // The class and type pair is valid here and the count pointer is null. The same call with
    // &count succeeds just below, so the pointer is what gets refused.
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2FindKeyFromIndex3(1, 0, 1, 4, 31, nullptr, nullptr, nullptr, c,
                                               nullptr);
              }),
              0x4000021Cu);
    const Built ok = build_ok([&](CapturedRequest* c) {
        return Vdr2FindKeyFromIndex3(1, 0, 1, 4, 31, nullptr, nullptr, &count, c, nullptr);
    });
    EXPECT_EQ(ok.in_be32(1, 4), 4u);  // class, key type, access, m_value
}

TEST(FindBuilders, TemplateSearchAndFindAll) {
    const auto tmpl = concat({entry(0, "4"), entry(3, "k")});
    u32 count = 3;
    const u64 op_ctx = 77;
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2FindKeyFromIndexAsCountPkcs(1, 0, 0x10, static_cast<u32>(tmpl.size()),
                                               tmpl.data(), nullptr, &count, &op_ctx, c);
    });
    EXPECT_EQ(b.opcode(), 0xCD);
    EXPECT_EQ(b.input(0), hex("00000010 00000000 00000000 00000001 00000000"));
    // The second output is sized from the count passed in: 3 handles of 8 bytes make 24.
    EXPECT_EQ(b.out_lens(), (Lens{24, 24}));
    // The value behind the op_ctx pointer ends up in handle1. The oversized call further down
    // passes null for it.
    EXPECT_EQ(b.handle1(), 77u);
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  // The single entry is 8 + 8162 = 8170 bytes long, which is refused as too big to
                  // be sent.
                  auto t = concat({entry(3, std::string(8162, 'x'))});
                  return Vdr2FindKeyFromIndexAsCountPkcs(1, 0, 0, static_cast<u32>(t.size()),
                                                         t.data(), nullptr, &count, nullptr, c);
              }),
              0x40000232u);

    // The count is both input and output: 2000 is lowered to 980, and the output buffer follows
    // the lowered value with 980 * 9 = 8820 bytes.
    u32 all = 2000;
    const Built every = build_ok(
        [&](CapturedRequest* c) { return Vdr2FindAllKeysCommon(1, 0xCE, 5, 0, &all, nullptr, c); });
    EXPECT_EQ(all, 980u);
    EXPECT_EQ(every.out_lens(), (Lens{24, 8820}));
    EXPECT_EQ(every.param1(), 0xCE);
    EXPECT_EQ(every.in_be32(0, 0), 5u);
    int record = 0;
    // A non-null sixth argument changes the outcome to 129, although the other arguments match the
    // accepted call.
    EXPECT_EQ(Vdr2FindAllKeysCommon(1, 0xCE, 5, 0, &all, &record, nullptr), 129u);
    EXPECT_EQ(Vdr2FindAllKeysCommon(1, 0xCE, 102400, 0, &all, nullptr, nullptr), 0x4000021Cu);
}

TEST(AttributeBuilders, GetAndSetAttributes) {
    u32 length = 4500;
    std::vector<u8> result(4500);
    const Built get = build_ok([&](CapturedRequest* c) {
        return Vdr2GetAttributeCommon(1, 5, 0x100, 0, result.data(), &length, nullptr, nullptr, c,
                                      0);
    });
    EXPECT_EQ(get.opcode(), 0x13);
    // The response is a 20-byte block followed by the caller's buffer: 20 + 4500.
    EXPECT_EQ(get.rlen(), 4520);
    EXPECT_EQ(get.input(0)[18], 4);
    EXPECT_EQ(get.in_be64(0, 24), 5u);
    EXPECT_EQ(get.in_be32(0, 32), 0x100u);
    EXPECT_EQ(get.handle2(), 5u);
    // A null result pointer switches the opcode from 0x13 to 0x14 and leaves just the 20-byte
    // block as output, so a caller can ask for the length first.
    const Built probe = build_ok([&](CapturedRequest* c) {
        return Vdr2GetAttributeCommon(1, 5, 0x100, 0, nullptr, &length, nullptr, nullptr, c, 0);
    });
    EXPECT_EQ(probe.opcode(), 0x14);
    EXPECT_EQ(probe.out_lens(), Lens{20});
    // The length pointer is required even when no result buffer is given. The next call keeps the
    // pointer and is refused for its last argument, 2.
    EXPECT_EQ(Vdr2GetAttributeCommon(1, 5, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              0x4000021Cu);
    EXPECT_EQ(Vdr2GetAttributeCommon(1, 5, 1, 0, nullptr, &length, nullptr, nullptr, nullptr, 2),
              0x4000021Cu);
    // The attestation form cannot be captured.
    std::vector<u8> attestation(256);
    // The attestation buffer size is checked before the capture refusal: 100 bytes gives the "too
    // small" code 0x4000020E, while 4096 gets past that check and ends in 0x4000004B.
    u32 attestation_length = 100;
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2GetAttributeCommon(1, 5, 1, 0, nullptr, &length, attestation.data(),
                                                &attestation_length, c, 0);
              }),
              0x4000020Eu);
    attestation_length = 4096;
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2GetAttributeCommon(1, 5, 1, 0, nullptr, &length, attestation.data(),
                                                &attestation_length, c, 0);
              }),
              0x4000004Bu);

    u32 all_length = 3000;
    const Built all = build_ok([&](CapturedRequest* c) {
        return Vdr2GetAllAttributesCommon(1, 9, 0, result.data(), &all_length, nullptr, nullptr, 0,
                                          c);
    });
    EXPECT_EQ(all.opcode(), 0x22);
    EXPECT_EQ(all.in_lens(), Lens{32});
    EXPECT_EQ(all.rlen(), 3020);

    const auto value = bytes("label");
    const Built set =
        build_ok([&](CapturedRequest* c) { return Vdr2SetAttribute(1, 9, 3, value.data(), 5, c); });
    EXPECT_EQ(set.opcode(), 0x15);
    // The value follows a block of 32 bytes and an 8-byte id and length pair, each passed as an
    // input of its own.
    EXPECT_EQ(set.in_lens(), (Lens{32, 8, 5}));
    EXPECT_EQ(set.input(1), hex("00000003 00000005"));
    // 32 + 8 + 8153 is 8193 bytes, one more than 8192, and the call returns the "too big to be
    // sent" code.
    const std::vector<u8> big(8153);
    EXPECT_EQ(Vdr2SetAttribute(1, 9, 3, big.data(), 8153, nullptr), 0x40000232u);
}

TEST(KeyBuilders, KeyInfoDeleteTombstoneSendLow27Bits) {
    // The handle has bits set above bit 26, so masking is visible: 0xFF12345678 & 0x07FFFFFF is
    // 0x02345678.
    constexpr u64 kKey = 0xFF12345678ULL;
    // The outputs start at 9 so that the check for zero below proves the call cleared them.
    u32 a = 9, b = 9, c2 = 9, d = 9;
    const Built info = build_ok(
        [&](CapturedRequest* c) { return Vdr2GetKeyInfoCommon(1, kKey, &a, &b, &c2, &d, 2, c); });
    EXPECT_EQ(info.opcode(), 0x10);
    EXPECT_EQ(info.in_be64(0, 24), kKey & 0x07FFFFFF);
    EXPECT_EQ(info.in_be32(0, 8), 2u);
    EXPECT_EQ(info.req_type(), 1);
    EXPECT_EQ(info.out_lens(), Lens{72});
    EXPECT_EQ(a + b + c2 + d, 0u);
    EXPECT_EQ(Vdr2GetKeyInfoCommon(1, kKey, nullptr, &b, &c2, &d, 2, nullptr), 0x4000021Cu);

    const Built del = build_ok([&](CapturedRequest* c) { return Vdr2DeleteKeyCommon(1, kKey, c); });
    EXPECT_EQ(del.opcode(), 0x11);
    EXPECT_EQ(del.in_be64(0, 24), kKey & 0x07FFFFFF);
    EXPECT_EQ(del.req_type(), 1);
    // Delete masks the handle in the request body but keeps the full value in handle2. Tombstone
    // sends the same masked body and leaves handle2 at 0.
    EXPECT_EQ(del.handle2(), kKey);
    const Built tomb =
        build_ok([&](CapturedRequest* c) { return Vdr2TombstoneKeyCommon(1, kKey, c); });
    EXPECT_EQ(tomb.opcode(), 0x2D);
    EXPECT_EQ(tomb.in_be64(0, 24), kKey & 0x07FFFFFF);
    EXPECT_EQ(tomb.handle2(), 0u);
}

TEST(KeyBuilders, ShareKeyListBuffer) {
    const u16 users[] = {7, 9};
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2ShareKeyCommon(1, 0x44, 1, nullptr, 0, users, 2, c, nullptr);
    });
    EXPECT_EQ(b.opcode(), 0x12);
    // The list is an 8-byte tag, "users:" padded with zeros, then a one-byte count and a 16-bit
    // big-endian id for each user.
    EXPECT_EQ(b.input(1), hex("75736572733A 0000 02 0007 0009"));
    // The list is the 13 bytes shown: block 32 + 13.
    EXPECT_EQ(b.dlen(), 45);
    EXPECT_EQ(b.in_be32(0, 16), 1u);
    EXPECT_EQ(b.req_type(), 1);
    const u32 sessions[] = {0xC0000003};
    const Built s = build_ok([&](CapturedRequest* c) {
        return Vdr2ShareKeyCommon(1, 0x44, 0, sessions, 1, nullptr, 0, c, nullptr);
    });
    // The session list has the same shape with the tag "sessns:" and 32-bit ids. 0xC0000003 is
    // sent as 3, masked like the session argument.
    EXPECT_EQ(s.input(1), hex("73657373 6E733A00 01 00000003"));
    // At least one list has to be given. The calls after it show that a count of 9 and a count
    // without a pointer are refused too.
    EXPECT_EQ(Vdr2ShareKeyCommon(1, 0x44, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
              0x4000021Cu);
    EXPECT_EQ(Vdr2ShareKeyCommon(1, 0x44, 0, nullptr, 0, users, 9, nullptr, nullptr), 0x4000021Cu);
    EXPECT_EQ(Vdr2ShareKeyCommon(1, 0x44, 0, nullptr, 0, nullptr, 1, nullptr, nullptr),
              0x4000021Cu);
}

TEST(KeyBuilders, HashExportAndMaskedObjects) {
    std::vector<u8> digest(32);
    const Built hash = build_ok([&](CapturedRequest* c) {
        return Vdr2GetPartnSingleKeyHandleHash(1, 0x55, 3, digest.data(), c);
    });
    EXPECT_EQ(hash.opcode(), 0x34);
    EXPECT_EQ(hash.input(0)[32], 3);
    EXPECT_EQ(hash.out_lens(), (Lens{16, 32}));
    // This session value has nothing left once its top bits are dropped, and it gets the separate
    // code 0x4000010E.
    EXPECT_EQ(Vdr2GetPartnSingleKeyHandleHash(0xC0000000, 0x55, 3, digest.data(), nullptr),
              0x4000010Eu);
    EXPECT_EQ(Vdr2GetPartnSingleKeyHandleHash(1, 0x55, 3, nullptr, nullptr), 0x4000021Cu);

    u32 length = 600;
    const Built exported = build_ok([&](CapturedRequest* c) {
        return Vdr2ExportPublicKey2(1, 0x1122334455667788, digest.data(), &length, c);
    });
    EXPECT_EQ(exported.opcode(), 0x1F);
    // Export sends all 64 bits of the handle, unlike the key info, delete and tombstone requests,
    // which cut it to 27 bits.
    EXPECT_EQ(exported.in_be64(0, 24), 0x1122334455667788u);
    EXPECT_EQ(exported.out_lens(), (Lens{16, 600, 1}));

    const Built extract = build_ok([](CapturedRequest* c) {
        return Vdr2ExtractMaskedObjectCommon(1, 0xF0, 0x66, 0x07, nullptr, nullptr, c, 0, nullptr,
                                             nullptr, 2, 0);
    });
    EXPECT_EQ(extract.rlen(), 8192);
    EXPECT_EQ(extract.input(0)[16], 7);
    EXPECT_EQ(extract.input(0)[20], 1);
    EXPECT_EQ(Vdr2ExtractMaskedObjectCommon(1, 0xF0, 0x66, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                            nullptr, 1, 1),
              129u);

    const std::vector<u8> object(40, 0xAB);
    const u64 handle = 0;
    const Built insert = build_ok([&](CapturedRequest* c) {
        return Vdr2InsertMaskedObjectCommon(1, 0xF1, &handle, object.data(), 40, 0, c);
    });
    EXPECT_EQ(insert.in_lens(), (Lens{32, 4, 40}));
    // The object length goes ahead of the object as a 32-bit big-endian word: 40 is 0x28.
    EXPECT_EQ(insert.input(1), hex("00000028"));
    EXPECT_EQ(insert.out_lens(), Lens{24});
    EXPECT_EQ(Vdr2InsertMaskedObjectCommon(1, 0xF1, &handle, object.data(), 30, 0, nullptr),
              0x4000021Cu);
    // 0x1FFFF is refused with opcode 0xF1 and a zero flag, but accepted and sent unchanged with
    // opcode 0x82 and the flag set to 1.
    const u64 far_handle = 0x1FFFF;
    EXPECT_EQ(Vdr2InsertMaskedObjectCommon(1, 0xF1, &far_handle, object.data(), 40, 0, nullptr),
              0x4000021Cu);
    const Built forced = build_ok([&](CapturedRequest* c) {
        return Vdr2InsertMaskedObjectCommon(1, 0x82, &far_handle, object.data(), 40, 1, c);
    });
    EXPECT_EQ(forced.in_be64(0, 24), far_handle);
}

TEST(KeyGenerationBuilders, SymmetricKey) {
    // Values may end in a newline or be padded with leading zeros. The entries take 10 + 11 + 39 =
    // 60 bytes, and the assertion keeps that sum in step with the literal 60 passed below.
    const auto tmpl =
        concat({entry(0, "4\n"), entry(0x100, "31\n"), entry(0x161, std::string(29, '0') + "32")});
    ASSERT_EQ(tmpl.size(), 60u);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2GenerateSymmetricKeyPkcs(0xC0000005, 0x1F, 60, tmpl.data(), nullptr, nullptr, c);
    });
    EXPECT_EQ(b.opcode(), 0x17);
    EXPECT_EQ(b.input(0), hex("00000000 0000000000000000 00000005 00000400 00001080"));
    // Three entries and 60 + 12 = 72 bytes, or 0x48. With the 24-byte first block the body is 24 +
    // 12 + 60 = 96.
    EXPECT_EQ(b.input(1), hex("00000000 00000003 00000048"));
    EXPECT_EQ(b.dlen(), 96);
    EXPECT_EQ(b.rlen(), 24);
    const Built other = build_ok([&](CapturedRequest* c) {
        return Vdr2GenerateSymmetricKeyPkcs(1, 0x13, 60, tmpl.data(), nullptr, nullptr, c);
    });
    // The word at offset 20 depends on the mechanism: 0x1080 for 0x1F above, and 0 for 0x13.
    EXPECT_EQ(other.in_be32(0, 20), 0u);
    EXPECT_EQ(Vdr2GenerateSymmetricKeyPkcs(1, 0x1F, 0, tmpl.data(), nullptr, nullptr, nullptr),
              0x4000021Cu);
}

TEST(KeyGenerationBuilders, KeyPairs) {
    // The label pads the template to a round size: 9 + 9 + 22 = 40 here and 9 + 9 + 32 = 50 for
    // the private one.
    const auto pub40 = concat({entry(0, "2"), entry(0x100, "3"), entry(3, std::string(14, 'q'))});
    ASSERT_EQ(pub40.size(), 40u);
    const auto priv50 = concat({entry(0, "3"), entry(0x100, "3"), entry(3, std::string(24, 'p'))});
    ASSERT_EQ(priv50.size(), 50u);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2GenerateKeyPairPkcs(1, 3, 40, pub40.data(), 50, priv50.data(), nullptr, nullptr,
                                       c);
    });
    EXPECT_EQ(b.opcode(), 0x19);
    EXPECT_EQ(b.dlen(), 142);
    EXPECT_EQ(b.rlen(), 984);
    EXPECT_EQ(b.timeout(), 1080u);
    EXPECT_EQ(b.in_be32(0, 20), 0x1040u);
    // Each template is preceded by its own 12-byte header, so dlen is 28 + 12 + 40 + 12 + 50 =
    // 142.
    EXPECT_EQ(b.in_lens(), (Lens{28, 12, 40, 12, 50}));
    EXPECT_EQ(Vdr2GenerateKeyPairPkcs(1, 48, 40, pub40.data(), 50, priv50.data(), nullptr, nullptr,
                                      nullptr),
              0x4000021Cu);

    // This form takes no mechanism argument, yet it sends the same 0x1040 word for these templates
    // as mechanism 3 does.
    const Built t2 = build_ok([&](CapturedRequest* c) {
        return Vdr2GenerateKeyPairTemplate2(1, pub40.data(), 40, priv50.data(), 50, nullptr, c);
    });
    EXPECT_EQ(t2.in_be32(0, 20), 0x1040u);
    // The first template has to describe a public key, class 2. A class 3 template in that place
    // is refused.
    EXPECT_EQ(build_code([&](CapturedRequest* c) {
                  return Vdr2GenerateKeyPairTemplate2(1, priv50.data(), 50, priv50.data(), 50,
                                                      nullptr, c);
              }),
              0x4000021Cu);
}

TEST(KeyGenerationBuilders, CreatePublicKey) {
    const auto tmpl = concat({entry(0, "2"), entry(0x100, "0")});
    const std::vector<u8> key_data(270, 0x30);
    u64 handle = 0;
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2CreatePublicKeyPkcs(1, key_data.data(), 270, static_cast<u32>(tmpl.size()),
                                       tmpl.data(), &handle, nullptr, nullptr, c);
    });
    EXPECT_EQ(b.opcode(), 0x0F);
    // The key data comes last, after its own length word of 4 bytes. The 36 in the dlen check is
    // 20 + 12 + 4, the fixed parts around the template and the key.
    EXPECT_EQ(b.in_lens(), (Lens{20, 12, 18, 4, 270}));
    EXPECT_EQ(b.input(3), hex("0000010E"));
    EXPECT_EQ(b.dlen(), 18 + 36 + 270);
    EXPECT_EQ(Vdr2CreatePublicKeyPkcs(1, key_data.data(), 270, static_cast<u32>(tmpl.size()),
                                      tmpl.data(), nullptr, nullptr, nullptr, nullptr),
              0x4000021Cu);
}

}  // namespace
}  // namespace orvo_api_sys
