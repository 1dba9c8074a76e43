/*
 * Runs the RSA, symmetric, elliptic curve and ML-DSA request builders and checks the frames they
 * produce. Builders that should succeed are called inside a lambda: build_ok hands it a
 * CapturedRequest and returns a Built, through which the test reads opcode, class, parameters and
 * the lengths and bytes of each input and output. Refusals are mostly checked by direct calls
 * without a capture, where only the returned code counts. Length variables are passed by pointer
 * and reused within a test, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "orvo_api_sys/builders.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using testing::build_code;
using testing::build_ok;
using testing::Built;
using testing::hex;
using Lens = std::vector<std::uint16_t>;

// The top bits do not reach the frame: tests that use this handle expect session 5.
constexpr u32 kDeviceSession = 0xC0000005;
// Eight different bytes make the byte order of the handle visible in the frame.
constexpr u64 kKey = 0x0102030405060708ULL;

// A call without data or output buffer and with a length of 0 is a probe. It still builds a valid
// frame, but asks only for the 2-byte length field as output.
TEST(RsaBuilders, Pkcs1v15SigningAndProbe) {
    u16 length = 0;
    const Built probe = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v15CrtEnc2(kDeviceSession, 0, kKey, 0, 0, nullptr, nullptr, &length,
                                   nullptr, c);
    });
    EXPECT_EQ(probe.opcode(), 0x0402);
    EXPECT_EQ(probe.cls(), 4);
    EXPECT_EQ(probe.msg_type(), 0x57);
    EXPECT_EQ(probe.timeout(), 10u);
    EXPECT_EQ(probe.session(), 5u);
    // The first input is the key handle, stored big-endian. The empty data input keeps its
    // descriptor with length 0, so dlen is just 8.
    EXPECT_EQ(probe.in_lens(), (Lens{8, 0}));
    EXPECT_EQ(probe.out_lens(), Lens{2});
    EXPECT_EQ(probe.out_len2(0), 2);
    EXPECT_EQ(probe.dlen(), 8);
    EXPECT_EQ(probe.rlen(), 2);
    EXPECT_EQ(probe.attestation(), 1);
    EXPECT_EQ(probe.input(0), hex("0102030405060708"));
    EXPECT_EQ(probe.handle2(), kKey);

    // Once a buffer and its size are given, a second output of 300 bytes joins the length field
    // and rlen becomes 2 + 300.
    length = 300;
    const std::vector<u8> digest_info(51, 0x30);
    std::vector<u8> out(300);
    const Built sign = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v15CrtEnc2(1, 0, kKey, 0, 51, digest_info.data(), out.data(), &length,
                                   nullptr, c);
    });
    EXPECT_EQ(sign.out_lens(), (Lens{2, 300}));
    EXPECT_EQ(sign.rlen(), 302);
    EXPECT_EQ(sign.param2(), 0);

    const Built enc = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v15Enc2(1, 0, kKey, 1, 51, digest_info.data(), nullptr, &length, nullptr,
                                c);
    });
    EXPECT_EQ(enc.opcode(), 0x0302);
    EXPECT_EQ(enc.param2(), 1);

    EXPECT_EQ(Vdr2Pkcs1v15CrtEnc2(1, 1, kKey, 5, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              0x40000206u);
    // A fourth argument of 2 has its own code, 0x40000185, which lets a caller tell it from the
    // missing length pointer tested next, 0x40000206.
    EXPECT_EQ(Vdr2Pkcs1v15CrtEnc2(1, 0, kKey, 2, 0, nullptr, nullptr, &length, nullptr, nullptr),
              0x40000185u);
    EXPECT_EQ(Vdr2Pkcs1v15CrtEnc2(1, 0, kKey, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              0x40000206u);
}

// The input length picks the opcode. Lengths 17 and 128 give the form ending in 04 and lengths
// 129, 256 and 512 the form ending in 02, so the switch lies between 128 and 129. The private key
// variant uses 02 as its high byte where the public one uses 01.
TEST(RsaBuilders, Pkcs1v15PublicAndPrivateDecryptionOpcodes) {
    u16 length = 256;
    const std::vector<u8> input(512, 1);  // the longest case
    struct Case {
        u16 input_length;
        bool is_private;
        u16 opcode;
    };
    const Case cases[] = {{256, false, 0x0102},
                          {128, false, 0x0104},
                          {129, false, 0x0102},
                          {17, true, 0x0204},
                          {512, true, 0x0202}};
    for (const auto& tc : cases) {
        const Built b = build_ok([&](CapturedRequest* c) {
            return tc.is_private ? Vdr2Pkcs1v15CrtDec2(1, 0, kKey, 1, tc.input_length, input.data(),
                                                       nullptr, 0, &length, nullptr, c)
                                 : Vdr2Pkcs1v15Dec2(1, 0, kKey, 0, tc.input_length, input.data(),
                                                    nullptr, 0, &length, nullptr, c);
        });
        EXPECT_EQ(b.opcode(), tc.opcode) << tc.input_length;
        // param1 carries the data length alone, while dlen also counts the 8-byte key handle.
        EXPECT_EQ(b.param1(), tc.input_length);
        EXPECT_EQ(b.dlen(), tc.input_length + 8);
    }
    // Sixteen bytes are too few for this padding scheme; the table above goes down to 17.
    EXPECT_EQ(
        Vdr2Pkcs1v15Dec2(1, 0, kKey, 0, 16, input.data(), nullptr, 0, &length, nullptr, nullptr),
        0x40000180u);
    EXPECT_EQ(
        Vdr2Pkcs1v15CrtDec2(1, 0, kKey, 0, 128, nullptr, nullptr, 0, &length, nullptr, nullptr),
        0x40000206u);
    // Setting the eighth argument moves the request from class 4 to class 7. The message type
    // stays 0x57 because both classes map to it.
    const Built class7 = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v15Dec2(1, 0, kKey, 0, 128, input.data(), nullptr, 1, &length, nullptr, c);
    });
    EXPECT_EQ(class7.cls(), 7);
    EXPECT_EQ(class7.msg_type(), 0x57);
}

// Signing, verification, OAEP and raw exponentiation share opcodes: 0x0804 for the private key
// operations and 0x0004 for the public key ones. What sets the padded operations apart is
// therefore param1 and param2, so those values matter as much as the opcode.
TEST(RsaBuilders, PssOaepAndRaw) {
    u16 length = 256;
    const std::vector<u8> digest(32, 0xD1);
    const Built pss = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v22SignWithSalt(1, 0, kKey, 3, 3, 1, 32, digest.data(), 1, 32, nullptr,
                                        &length, nullptr, c);
    });
    EXPECT_EQ(pss.opcode(), 0x0804);
    EXPECT_EQ(pss.in_lens(), (Lens{8, 8, 32}));
    EXPECT_EQ(pss.input(0), hex("0000000000000020"));
    EXPECT_EQ(pss.param1(), 0x8000);
    EXPECT_EQ(pss.param2(), 0x800F);
    // The control block, the key handle and the digest add up to 8 + 8 + 32.
    EXPECT_EQ(pss.dlen(), 48);
    EXPECT_EQ(Vdr2Pkcs1v22SignWithSalt(1, 0, kKey, 3, 3, 1, 20, digest.data(), 1, 32, nullptr,
                                       &length, nullptr, nullptr),
              0x40000206u);
    // The pair 2 and 3 is refused here with a 32-byte digest, although the OAEP builders below
    // accept it.
    EXPECT_EQ(Vdr2Pkcs1v22SignWithSalt(1, 0, kKey, 2, 3, 1, 32, digest.data(), 1, 32, nullptr,
                                       &length, nullptr, nullptr),
              0x40000206u);

    const std::vector<u8> signature(256, 0x5E);
    const Built verify = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v22VerifyWithSalt2(1, 0, kKey, 3, 3, 32, digest.data(), 1, 32,
                                           signature.data(), 256, nullptr, c);
    });
    EXPECT_EQ(verify.opcode(), 0x0004);
    // The signature comes before the digest in the frame, although the call takes the digest
    // first.
    EXPECT_EQ(verify.in_lens(), (Lens{8, 8, 256, 32}));
    EXPECT_EQ(verify.out_lens(), (Lens{2, 512}));
    EXPECT_EQ(verify.param1(), 0x8100);
    EXPECT_EQ(verify.param2(), 0x000F);
    EXPECT_EQ(Vdr2Pkcs1v22VerifyWithSalt2(1, 1, kKey, 3, 3, 32, digest.data(), 1, 32,
                                          signature.data(), 256, nullptr, nullptr),
              0x40000206u);

    const Built oaep_enc = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v22Enc2(1, 0, kKey, 2, 3, 0, 32, digest.data(), nullptr, &length, nullptr,
                                c);
    });
    EXPECT_EQ(oaep_enc.opcode(), 0x0004);
    // The top bit of param2 is set for OAEP encryption and clear for decryption. The last digit is
    // E with a fourth argument of 2, where the PSS calls above give F with 3.
    EXPECT_EQ(oaep_enc.param2(), 0x800E);
    const Built oaep_dec = build_ok([&](CapturedRequest* c) {
        return Vdr2Pkcs1v22Dec2(1, 0, kKey, 2, 3, 1, 256, signature.data(), nullptr, &length, 0,
                                nullptr, c);
    });
    EXPECT_EQ(oaep_dec.opcode(), 0x0804);
    EXPECT_EQ(oaep_dec.param1(), 256);
    EXPECT_EQ(oaep_dec.param2(), 0x000E);

    // Raw exponentiation returns exactly the modulus-sized result. There is no 2-byte length field
    // in front, so rlen is 256 and not 258, and attestation is 0.
    const Built raw = build_ok([&](CapturedRequest* c) {
        return Vdr2ModExpWithKeyOnHSM(1, 0, kKey, 1, 256, signature.data(), 256, nullptr, c);
    });
    EXPECT_EQ(raw.opcode(), 0x0804);
    EXPECT_EQ(raw.param1(), 256);
    EXPECT_EQ(raw.rlen(), 256);
    EXPECT_EQ(raw.out_lens(), Lens{256});
    EXPECT_EQ(raw.attestation(), 0);
}

// CBC sends the IV, the key handle and the data, giving 16 + 8 + 32 = 56 bytes.
TEST(SymmetricBuilders, CbcEcbCtr) {
    const std::vector<u8> data(48, 0xDA), iv(16, 0x1F);
    std::vector<u8> out(48);
    u32 length = 32;
    const Built cbc = build_ok([&](CapturedRequest* c) {
        return Vdr2EncryptAes2(1, 0, 32, data.data(), out.data(), &length, iv.data(), kKey, nullptr,
                               c);
    });
    EXPECT_EQ(cbc.opcode(), 0x060E);
    EXPECT_EQ(cbc.in_lens(), (Lens{16, 8, 32}));
    EXPECT_EQ(cbc.dlen(), 56);
    EXPECT_EQ(cbc.rlen(), 32);
    EXPECT_EQ(cbc.attestation(), 0);
    // Thirty-three bytes are not a whole number of 16-byte AES blocks.
    EXPECT_EQ(
        Vdr2DecryptAes2(1, 0, 33, data.data(), nullptr, &length, iv.data(), kKey, nullptr, nullptr),
        0x40000180u);
    // 0x7FF1 is not a multiple of 16 either, yet the code differs from the one for 33 bytes. The
    // size limit is thus checked before the block rule, and before the 48-byte buffer could be
    // read past its end.
    EXPECT_EQ(Vdr2DecryptAes2(1, 0, 0x7FF1, data.data(), nullptr, &length, iv.data(), kKey, nullptr,
                              nullptr),
              0x40000188u);
    EXPECT_EQ(Vdr2EncryptAes2(1, 0, 0x7FF1, data.data(), nullptr, &length, iv.data(), kKey, nullptr,
                              nullptr),
              0x40000188u);
    EXPECT_EQ(
        Vdr2EncryptAes2(1, 0, 32, data.data(), nullptr, nullptr, iv.data(), kKey, nullptr, nullptr),
        0x40000206u);

    const Built ecb = build_ok([&](CapturedRequest* c) {
        return Vdr2EncryptAesECB(1, 0, 48, data.data(), out.data(), kKey, nullptr, c);
    });
    EXPECT_EQ(ecb.in_lens(), (Lens{8, 48}));
    // ECB puts 16 in param1 whatever the 48 bytes of data here, whereas CTR below puts its data
    // length there.
    EXPECT_EQ(ecb.param1(), 16);
    EXPECT_EQ(ecb.out_lens(), Lens{48});
    EXPECT_EQ(Vdr2DecryptAesECB(1, 0, 48, nullptr, out.data(), kKey, nullptr, nullptr),
              0x40000206u);

    // The output buffer is rounded up to whole 8-byte blocks, 13 becoming 16, while the second
    // length keeps the 13 bytes the caller asked for.
    const Built des_ecb = build_ok([&](CapturedRequest* c) {
        return Vdr2Decrypt3DesECB(1, 0, 13, data.data(), out.data(), kKey, nullptr, c);
    });
    EXPECT_EQ(des_ecb.opcode(), 0x050E);
    EXPECT_EQ(des_ecb.out_len(0), 16);
    EXPECT_EQ(des_ecb.out_len2(0), 13);

    // Triple DES takes only the first 8 bytes of the IV, and the 17 data bytes go into the frame
    // without padding.
    const Built des = build_ok([&](CapturedRequest* c) {
        return Vdr2Encrypt3Des2(1, 0, 17, data.data(), nullptr, &length, iv.data(), kKey, nullptr,
                                c);
    });
    EXPECT_EQ(des.opcode(), 0x040E);
    EXPECT_EQ(des.in_lens(), (Lens{8, 8, 17}));

    // CTR works as a stream, so 20 bytes in give exactly 20 bytes out with no rounding.
    const Built ctr = build_ok([&](CapturedRequest* c) {
        return Vdr2DecryptAesCtr(1, 0, 20, data.data(), out.data(), iv.data(), kKey, nullptr, c);
    });
    EXPECT_EQ(ctr.opcode(), 0x0118);
    EXPECT_EQ(ctr.param1(), 20);
    EXPECT_EQ(ctr.out_lens(), Lens{20});
    EXPECT_EQ(Vdr2EncryptAesCtr(1, 0, 20, data.data(), out.data(), nullptr, kKey, nullptr, nullptr),
              0x40000206u);
}

// GCM encryption sends a control block, the padded IV, the key handle, the padded additional data
// and the plaintext, in that order. The inputs and outputs that would be empty are left out, so
// the position of a later buffer depends on what the caller supplied.
TEST(SymmetricBuilders, Gcm) {
    const std::vector<u8> iv(12, 0x11), aad(13, 0xAA), data(40, 0xDA), tag(16, 0x7A);
    std::vector<u8> out(40), tag_out(16);
    u16 length = 40;
    const Built enc = build_ok([&](CapturedRequest* c) {
        return Vdr2EncryptAesGcm2(1, 0, iv.data(), kKey, 13, aad.data(), 40, data.data(),
                                  out.data(), &length, tag_out.data(), nullptr, c);
    });
    EXPECT_EQ(enc.opcode(), 0x080E);
    EXPECT_EQ(enc.in_lens(), (Lens{8, 16, 8, 16, 40}));
    // The additional data occupies 16 bytes in the frame but its second length stays 13, so the
    // padding is not mistaken for data.
    EXPECT_EQ(enc.in_len2(3), 13);
    // The control block opens with the length of the additional data, 13 = 0x000D, big-endian.
    EXPECT_EQ(enc.input(0), hex("000D000000000000"));
    EXPECT_EQ(enc.input(1), hex("111111111111111111111111 00000000"));
    EXPECT_EQ(enc.input(3), hex("AAAAAAAAAAAAAAAAAAAAAAAAAA 000000"));
    EXPECT_EQ(enc.param1(), 40);
    EXPECT_EQ(enc.param2(), 0x0021);
    EXPECT_EQ(enc.out_lens(), (Lens{2, 16, 40, 16}));

    // With neither additional data nor plaintext, both descriptors disappear, as does the 40-byte
    // output, and param2 gains its top bit: 0x0021 becomes 0x8021.
    const Built empty = build_ok([&](CapturedRequest* c) {
        return Vdr2EncryptAesGcm2(1, 0, iv.data(), kKey, 0, nullptr, 0, nullptr, out.data(),
                                  &length, tag_out.data(), nullptr, c);
    });
    EXPECT_EQ(empty.param2(), 0x8021);
    EXPECT_EQ(empty.out_lens(), (Lens{2, 16, 16}));
    EXPECT_EQ(empty.in_lens(), (Lens{8, 16, 8}));

    // For decryption the tag moves from the outputs to the last input. The only output left is the
    // plaintext, with no length field in front of it.
    const Built dec = build_ok([&](CapturedRequest* c) {
        return Vdr2DecryptAesGcm2(1, 0, iv.data(), kKey, 13, aad.data(), 40, data.data(), 16,
                                  tag.data(), out.data(), &length, nullptr, c);
    });
    EXPECT_EQ(dec.opcode(), 0x090E);
    EXPECT_EQ(dec.param2(), 0x0038);
    EXPECT_EQ(dec.in_lens(), (Lens{8, 16, 8, 16, 40, 16}));
    EXPECT_EQ(dec.out_lens(), Lens{40});
    // A tag of 6 bytes is refused with a code of its own, distinct from the one for a missing
    // pointer.
    EXPECT_EQ(Vdr2DecryptAesGcm2(1, 0, iv.data(), kKey, 0, nullptr, 40, data.data(), 6, tag.data(),
                                 out.data(), &length, nullptr, nullptr),
              0x4000021Cu);
    EXPECT_EQ(Vdr2EncryptAesGcm2(1, 0, nullptr, kKey, 0, nullptr, 0, nullptr, nullptr, &length,
                                 tag_out.data(), nullptr, nullptr),
              0x40000206u);
}

// The third argument of Vdr2Hmac selects the hash and also the shape of the frame. Selector 4 puts
// a constant 64-byte block before the key handle, selector 6 a 32-byte one, and selector 3 sends
// none, so the index of the key handle and the data shifts with it.
TEST(SymmetricBuilders, MacAndHmac) {
    const std::vector<u8> data(100, 0xDA);
    std::vector<u8> out(64);
    const Built hmac = build_ok([&](CapturedRequest* c) {
        return Vdr2Hmac(1, 0, 4, kKey, 100, data.data(), out.data(), nullptr, c);
    });
    EXPECT_EQ(hmac.opcode(), 0x0607);
    EXPECT_EQ(hmac.in_lens(), (Lens{64, 8, 100}));
    EXPECT_EQ(hmac.input(0),
              hex("cbbb9d5dc1059ed8 629a292a367cd507 9159015a3070dd17 152fecd8f70e5939"
                  "67332667ffc00b31 8eb44a8768581511 db0c2e0d64f98fa7 47b5481dbefa4fa4"));
    EXPECT_EQ(hmac.out_lens(), Lens{48});
    // The output descriptor has room for 48 bytes, and its second length is 24.
    EXPECT_EQ(hmac.out_len2(0), 24);
    EXPECT_EQ(hmac.param1(), 8);
    EXPECT_EQ(hmac.param2(), 4);
    const Built hmac224 = build_ok([&](CapturedRequest* c) {
        return Vdr2Hmac(1, 0, 6, kKey, 100, data.data(), out.data(), nullptr, c);
    });
    EXPECT_EQ(hmac224.in_len(0), 32);
    const Built hmac256 = build_ok([&](CapturedRequest* c) {
        return Vdr2Hmac(1, 0, 3, kKey, 100, data.data(), out.data(), nullptr, c);
    });
    EXPECT_EQ(hmac256.in_lens(), (Lens{8, 100}));
    EXPECT_EQ(Vdr2Hmac(1, 0, 1, kKey, 100, data.data(), out.data(), nullptr, nullptr), 0x40000206u);

    // Without data the MAC request holds nothing but the key handle: neither a data input nor an
    // output is described.
    const Built probe = build_ok([&](CapturedRequest* c) {
        return Vdr2Mac(1, 0, 1, 7, kKey, 0, nullptr, nullptr, nullptr, c);
    });
    EXPECT_EQ(probe.param1(), 10);
    EXPECT_EQ(probe.param2(), 7);
    EXPECT_EQ(probe.in_lens(), Lens{8});
    EXPECT_EQ(probe.n_out(), 0);
    // The claimed 16001 bytes exceed the 100 that exist, so the limit has to be applied before any
    // copy.
    EXPECT_EQ(Vdr2Mac(1, 0, 1, 7, kKey, 16001, data.data(), nullptr, nullptr, nullptr),
              0x4000020Fu);
    EXPECT_EQ(Vdr2Mac(1, 0, 2, 7, kKey, 1, data.data(), nullptr, nullptr, nullptr), 0x40000206u);

    // param1 is 11 for verification and 10 for generation. The control block carries the MAC
    // length of 16, and as no MAC was passed, its input is filled with zeros.
    const Built verify_probe = build_ok([&](CapturedRequest* c) {
        return Vdr2MacVerify(1, 0, 1, 7, kKey, 0, nullptr, 16, nullptr, nullptr, c);
    });
    EXPECT_EQ(verify_probe.in_lens(), (Lens{8, 16, 8}));
    EXPECT_EQ(verify_probe.input(0), hex("0000000000000010"));
    EXPECT_EQ(verify_probe.input(1), std::vector<u8>(16, 0));
    EXPECT_EQ(verify_probe.param1(), 11);
    // A MAC length of 17 is one byte more than an AES block and is refused.
    EXPECT_EQ(Vdr2MacVerify(1, 0, 1, 7, kKey, 0, nullptr, 17, nullptr, nullptr, nullptr),
              0x40000206u);
}

// Passing no digest makes an ECDSA probe. The nonce and digest inputs keep their descriptors with
// length 0, unlike the empty GCM inputs, so the key handle is at the same index as in a real
// signing request.
TEST(EcBuilders, EcdsaSigning) {
    u16 prime = 0;
    const Built probe = build_ok([&](CapturedRequest* c) {
        return Vdr2ECDSASign2(kDeviceSession, 0, kKey, nullptr, &prime, nullptr, 0, nullptr,
                              nullptr, nullptr, c);
    });
    EXPECT_EQ(probe.opcode(), 0x601E);
    EXPECT_EQ(probe.in_lens(), (Lens{8, 0, 8, 0}));
    EXPECT_EQ(probe.input(0), std::vector<u8>(8, 0));
    EXPECT_EQ(probe.param1(), 0);
    EXPECT_EQ(probe.dlen(), 16);
    EXPECT_EQ(probe.rlen(), 2);

    // A real request needs the field size in prime, which is also the size of r and s.
    prime = 32;
    const std::vector<u8> nonce(80, 0), digest(32, 0xD1);
    std::vector<u8> r(32), s(32);
    const Built sign = build_ok([&](CapturedRequest* c) {
        return Vdr2ECDSASign2(1, 0, kKey, nonce.data(), &prime, digest.data(), 32, r.data(),
                              s.data(), nullptr, c);
    });
    // The last four bytes hold the field size and the digest length as two 16-bit values, both 32
    // = 0x0020. The field size also shows up in the high byte of param1, which was 0 in the probe.
    EXPECT_EQ(sign.input(0), hex("0000000000200020"));
    EXPECT_EQ(sign.param1(), 0x2000);
    // The length field and the two halves of the signature give 2 + 32 + 32.
    EXPECT_EQ(sign.rlen(), 66);
    EXPECT_EQ(sign.dlen(), 80);
    EXPECT_EQ(sign.attestation(), 1);
    EXPECT_EQ(sign.out_len2(1), 32);
    EXPECT_EQ(Vdr2ECDSASign2(1, 0, kKey, nonce.data(), &prime, digest.data(), 31, nullptr, nullptr,
                             nullptr, nullptr),
              0x40000188u);
    // A field size of 81 is refused with a different code from the 31-byte digest above. The nonce
    // buffer has 80 bytes, so this must happen before it is copied.
    prime = 81;
    EXPECT_EQ(Vdr2ECDSASign2(1, 0, kKey, nonce.data(), &prime, digest.data(), 32, nullptr, nullptr,
                             nullptr, nullptr),
              0x40000206u);
    prime = 66;  // P-521: fields are padded to 72 bytes
    const std::vector<u8> digest64(64, 0xD1);
    const Built p521 = build_ok([&](CapturedRequest* c) {
        return Vdr2ECDSASign2(1, 0, kKey, nonce.data(), &prime, digest64.data(), 64, r.data(),
                              s.data(), nullptr, c);
    });
    EXPECT_EQ(p521.in_lens(), (Lens{8, 72, 8, 64}));
    // The second length keeps the true 66 bytes, so the six bytes of padding can be told from the
    // value.
    EXPECT_EQ(p521.in_len2(1), 66);
}

// r and s are filled with different bytes so that a swap would fail. The caller passes r first,
// but the frame needs s first, and reordering the inputs would produce a well-formed request with
// the wrong meaning.
TEST(EcBuilders, EcdsaVerificationPutsSBeforeR) {
    const std::vector<u8> digest(32, 0xD1), r(32, 0x0A), s(32, 0x0B);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2ECDSAVerify2(1, 0, 32, kKey, digest.data(), 32, r.data(), s.data(), 0, nullptr,
                                c);
    });
    EXPECT_EQ(b.opcode(), 0x701E);
    EXPECT_EQ(b.input(0), hex("0000000000000020"));
    EXPECT_EQ(b.input(1), s);
    EXPECT_EQ(b.input(2), r);
    EXPECT_EQ(b.n_out(), 0);
    EXPECT_EQ(b.dlen(), 32 + 64 + 16);
    // Verification does not infer a probe from missing data: the ninth argument has to be 1. The
    // same empty call with 0 there is refused just below.
    const Built probe = build_ok([&](CapturedRequest* c) {
        return Vdr2ECDSAVerify2(1, 0, 0, kKey, nullptr, 0, nullptr, nullptr, 1, nullptr, c);
    });
    EXPECT_EQ(probe.in_lens(), (Lens{8, 0, 0, 8, 0}));
    EXPECT_EQ(Vdr2ECDSAVerify2(1, 0, 0, kKey, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
              0x40000206u);
    // An unsupported field size of 88 has its own code, and it is found before the 32-byte r and s
    // are read.
    EXPECT_EQ(Vdr2ECDSAVerify2(1, 0, 88, kKey, digest.data(), 32, r.data(), s.data(), 0, nullptr,
                               nullptr),
              0x44400085u);
    EXPECT_EQ(Vdr2ECDSAVerify2(1, 0, 32, kKey, digest.data(), 30, r.data(), s.data(), 0, nullptr,
                               nullptr),
              0x40000188u);
}

// The builder assembles the Ed25519 domain prefix from separate inputs: the fixed 32-byte string,
// the prehash flag, the context length, the context if there is one, and padding. The message or
// its digest follows as the last input.
TEST(EcBuilders, EdDsa) {
    u16 prime = 32;
    const std::vector<u8> digest(64, 0xD5);
    std::vector<u8> r(32), s(32);
    const Built sign = build_ok([&](CapturedRequest* c) {
        return Vdr2EdDSASign(1, 0, &prime, kKey, 1, nullptr, 0, digest.data(), 64, r.data(),
                             s.data(), nullptr, c);
    });
    EXPECT_EQ(sign.opcode(), 0x681E);
    // The prefix is 32 + 1 + 1 = 34 bytes, and an input of 6 bytes pads it to 40, a multiple of 8.
    EXPECT_EQ(sign.in_lens(), (Lens{8, 8, 120, 32, 1, 1, 6, 64}));
    // The control block holds the unpadded prefix size, 34 = 0x0022, followed by the digest
    // length, 64 = 0x0040.
    EXPECT_EQ(sign.input(0), hex("0000000000220040"));
    EXPECT_EQ(sign.input(3), testing::bytes("SigEd25519 no Ed25519 collisions"));
    EXPECT_EQ(sign.input(4), hex("01"));
    EXPECT_EQ(sign.input(5), hex("00"));
    EXPECT_EQ(sign.out_lens(), (Lens{2, 32, 32}));
    EXPECT_EQ(sign.param1(), 0x2000);
    // With the prehash flag set the data has to be a 64-byte digest, so 63 is refused. Without the
    // flag any message length is open up to a limit, which 16001 passes.
    EXPECT_EQ(Vdr2EdDSASign(1, 0, &prime, kKey, 1, nullptr, 0, digest.data(), 63, r.data(),
                            s.data(), nullptr, nullptr),
              0x40000206u);
    const std::vector<u8> big(16001);
    EXPECT_EQ(Vdr2EdDSASign(1, 0, &prime, kKey, 0, nullptr, 0, big.data(), 16001, r.data(),
                            s.data(), nullptr, nullptr),
              0x40000180u);

    // A 5-byte context raises the prefix to 39 bytes, so the padding input shrinks from 6 bytes to
    // 1 and the total is 40 again.
    const std::vector<u8> ctx(5, 0xC7);
    const Built with_context = build_ok([&](CapturedRequest* c) {
        return Vdr2EdDSASign(1, 0, &prime, kKey, 1, ctx.data(), 5, digest.data(), 64, r.data(),
                             nullptr, nullptr, c);
    });
    EXPECT_EQ(with_context.in_lens(), (Lens{8, 8, 120, 32, 1, 1, 5, 1, 64}));
    // With no pointer for s, the signature is requested as one 64-byte output in place of two of
    // 32.
    EXPECT_EQ(with_context.out_lens(), (Lens{2, 64}));

    // Verification sends both signature halves as inputs and describes no output, so the outcome
    // can only come back as a status. Each half must have the full field size: 31 bytes for r are
    // refused below.
    const Built verify = build_ok([&](CapturedRequest* c) {
        return Vdr2EdDSAVerifyWithKeyOnHSM2(1, 0, 32, kKey, 1, nullptr, 0, digest.data(), 64,
                                            r.data(), 32, s.data(), 32, nullptr, c);
    });
    EXPECT_EQ(verify.opcode(), 0x781E);
    EXPECT_EQ(verify.param1(), 0x2002);
    EXPECT_EQ(verify.in_lens(), (Lens{8, 32, 32, 8, 32, 1, 1, 6, 64}));
    EXPECT_EQ(verify.n_out(), 0);
    EXPECT_EQ(Vdr2EdDSAVerifyWithKeyOnHSM2(1, 0, 32, kKey, 1, nullptr, 0, digest.data(), 64,
                                           r.data(), 31, s.data(), 32, nullptr, nullptr),
              0x40000206u);
}

// Three 32-byte values and the 8-byte key handle make 104 bytes of input, and the two result
// coordinates make 64 bytes of output.
TEST(EcBuilders, PointMultiplication) {
    const std::vector<u8> operand(32, 1), x(32, 2), y(32, 3);
    std::vector<u8> rx(32), ry(32);
    const Built b = build_ok([&](CapturedRequest* c) {
        return Vdr2PointMulWithScalarOnHSM(1, 0, 2, operand.data(), kKey, x.data(), y.data(),
                                           rx.data(), ry.data(), nullptr, c);
    });
    EXPECT_EQ(b.opcode(), 0x201E);
    EXPECT_EQ(b.dlen(), 104);
    EXPECT_EQ(b.rlen(), 64);
    EXPECT_EQ(b.param1(), 2);
    EXPECT_EQ(b.param2(), 0);
    EXPECT_EQ(b.in_lens(), (Lens{32, 32, 8, 32}));

    // Curve 130 works with a single coordinate. A null y is accepted and only one 32-byte result
    // is described, while the same null y is refused for curve 2 further down.
    const Built montgomery = build_ok([&](CapturedRequest* c) {
        return Vdr2PointMulWithScalarOnHSM(1, 0, 130, operand.data(), kKey, x.data(), nullptr,
                                           rx.data(), nullptr, nullptr, c);
    });
    EXPECT_EQ(montgomery.opcode(), 0x241E);
    // The curve number is translated for the frame: 130 is sent as 0x42, whereas 2 was sent
    // unchanged.
    EXPECT_EQ(montgomery.param1(), 0x42);
    EXPECT_EQ(montgomery.input(1)[0], 1);
    EXPECT_EQ(montgomery.out_lens(), Lens{32});

    EXPECT_EQ(Vdr2PointMulWithScalarOnHSM(1, 0, -1, operand.data(), kKey, x.data(), y.data(),
                                          rx.data(), ry.data(), nullptr, nullptr),
              0x40000206u);
    EXPECT_EQ(Vdr2PointMulWithScalarOnHSM(1, 0, 2, operand.data(), kKey, x.data(), nullptr,
                                          rx.data(), ry.data(), nullptr, nullptr),
              0x40000206u);
}

// These builders take one argument struct instead of a parameter list, and they read the capture
// pointer from it, so the lambda has to set that field before the call. The class 0x1011 maps to
// message type 0x74, and the timeout is 120 where the RSA probe has 10.
TEST(MlDsaBuilders, SignAndVerify) {
    const std::vector<u8> data(64, 0x4D);
    std::vector<u8> signature(3309);
    _PQCSigGenerateArgs g;
    g.key_handle = 0x1122;
    g.variant = 0x31;
    g.session = kDeviceSession;
    g.data = data.data();
    g.data_length = 64;
    g.signature = signature.data();
    g.signature_length = 3309;
    g.prehash_mode = 3;
    const Built b = build_ok([&](CapturedRequest* c) {
        g.captured = c;
        return Vdr2PQCSigGenerate(&g);
    });
    EXPECT_EQ(b.opcode(), 3);
    EXPECT_EQ(b.cls(), 0x1011);
    EXPECT_EQ(b.msg_type(), 0x74);
    EXPECT_EQ(b.timeout(), 120u);
    EXPECT_EQ(b.session(), 5u);
    EXPECT_EQ(b.in_lens(), (Lens{96, 64}));
    EXPECT_EQ(b.out_lens(), (Lens{48, 3309}));
    // param1 and param2 are the input and output totals: 96 + 64 = 160, and 48 + 3309 = 3357.
    EXPECT_EQ(b.param1(), 160);
    EXPECT_EQ(b.param2(), 48 + 3309);
    const auto block = b.input(0);
    // From offset 40 the block holds the key handle, a word of 1, the data length 64 = 0x40, three
    // zero words and the prehash mode in byte 68. Unlike the handle in the RSA frames, these
    // values are little-endian.
    EXPECT_EQ(std::vector<u8>(block.begin() + 40, block.begin() + 69),
              hex("2211000000000000 01000000 40000000 00000000 00000000 00000000 03"));
    // The call resets the signature length in the caller's struct, so it has to be set again
    // before the struct is reused for a real signature.
    EXPECT_EQ(g.signature_length, 0u);

    std::vector<u8> digest(32, 1);
    // The copy also takes over the length of 0 and the capture pointer left by the call above,
    // which is why the pointer is replaced before the next call.
    _PQCSigGenerateArgs h = g;
    h.prehash_mode = 1;
    h.hash_type = 3;
    h.data = digest.data();
    h.data_length = 31;
    h.captured = nullptr;
    EXPECT_EQ(Vdr2PQCSigGenerate(&h), 0x4000021Cu);
    // Prehash mode 1 with hash type 3 needs a digest of exactly 32 bytes; 31 was refused above.
    h.data_length = 32;
    CapturedRequest captured;
    h.captured = &captured;
    EXPECT_EQ(Vdr2PQCSigGenerate(&h), 0u);
    // The same hash type and digest that passed for variant 0x31 are refused for 0x33, so the
    // variant takes part in the check.
    h.variant = 0x33;
    EXPECT_EQ(Vdr2PQCSigGenerate(&h), 0x4000021Cu);

    _PQCSigVerifyArgs v;
    v.key_handle = 0x1122;
    v.variant = 0x32;
    v.external_message = 1;
    v.data = data.data();
    v.data_length = 64;
    // 4627 bytes is the signature size of ML-DSA-87, against 3309 for ML-DSA-65 in the signing
    // request.
    const std::vector<u8> long_signature(4627, 0x5A);
    v.signature = long_signature.data();
    v.signature_length = 4627;
    const Built verify = build_ok([&](CapturedRequest* c) {
        v.captured = c;
        return Vdr2PQCSigVerify(&v);
    });
    EXPECT_EQ(verify.opcode(), 4);
    // The signature goes between the argument block and the message. As with the other
    // verification builders, no output is described.
    EXPECT_EQ(verify.in_lens(), (Lens{96, 4627, 64}));
    EXPECT_EQ(verify.n_out(), 0);
    EXPECT_EQ(verify.in_be32(0, 48), 0x04000000u);  // little-endian 4
    v.signature = nullptr;
    EXPECT_EQ(Vdr2PQCSigVerify(&v), 0x4000021Cu);
}

}  // namespace
}  // namespace orvo_api_sys
