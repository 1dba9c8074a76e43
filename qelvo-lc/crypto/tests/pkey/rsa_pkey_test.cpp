// RSA and RSA-PSS keys through the generic key layer: their DER forms against OpenSSL's,
// signatures, recovery and encryption checked by OpenSSL both ways, the PSS parameters of
// restricted keys, and the control commands with the errors they report.
#include <gtest/gtest.h>

#include <cstring>

#include "../ossl_pkey.hpp"
#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::digest_sign;
using testing::digest_verify;
using testing::evp_error;
using testing::from_hex;
using testing::marshal;
using testing::parse;
using testing::PkeyPtr;
using testing::Rsa;
using testing::rsa_error;
using testing::take_error;

// Generates the 2048-bit key on the first call and hands out the same bytes afterwards, so the
// tests share one slow generation. The reference is const; tests that alter the encoding work on
// their own copy.
const Bytes& pkcs8_2048() {
    static const Bytes der = oracle::pkey::generate_rsa(2048);
    return der;
}

// Compares the outer forms, SubjectPublicKeyInfo and PKCS#8, and then the PKCS#1 structures they
// wrap, byte for byte with OpenSSL's. It ends with the ownership rules of the typed accessors.
TEST(RsaKeys, EncodingsMatchOpenssl) {
    const Bytes& pkcs8 = pkcs8_2048();
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 2048);
    EXPECT_EQ(EVP_PKEY_size(key.get()), 256);
    EXPECT_EQ(marshal(EVP_marshal_private_key, key.get()), pkcs8);
    const Bytes spki = marshal(EVP_marshal_public_key, key.get());
    EXPECT_EQ(spki, oracle::pkey::public_der(pkcs8));
    const PkeyPtr pub = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);
    // A public key has nothing to write as a private one.
    EXPECT_TRUE(marshal(EVP_marshal_private_key, pub.get()).empty());
    EXPECT_EQ(take_error(), evp_error(evp_reason::encode_error));

    // The PKCS#1 forms inside.
    const Bytes traditional = oracle::pkey::traditional_der(pkcs8);
    CBS cbs;
    // The reader advances past what the parser consumed, so a length of 0 afterwards shows that
    // the structure was read to its end.
    CBS_init(&cbs, traditional.data(), traditional.size());
    Rsa rsa(RSA_parse_private_key(&cbs));
    ASSERT_TRUE(rsa);
    EXPECT_EQ(CBS_len(&cbs), 0u);
    CBB cbb;
    CBB_init(&cbb, 0);
    ASSERT_TRUE(RSA_marshal_private_key(&cbb, rsa.get()));
    EXPECT_EQ(Bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)), traditional);
    CBB_cleanup(&cbb);
    uint8_t* der = nullptr;
    std::size_t der_len = 0;
    ASSERT_TRUE(RSA_public_key_to_bytes(&der, &der_len, rsa.get()));
    // RSA_public_key_to_bytes allocates the buffer and the caller releases it, so the bytes are
    // copied before OPENSSL_free.
    Bytes public_key(der, der + der_len);
    OPENSSL_free(der);
    // The PKCS#1 public key fills the BIT STRING that closes the SubjectPublicKeyInfo, so it must
    // equal the last `der_len` bytes.
    EXPECT_EQ(Bytes(spki.end() - static_cast<std::ptrdiff_t>(der_len), spki.end()), public_key);
    Rsa back(RSA_public_key_from_bytes(public_key.data(), public_key.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(BN_cmp(back->n, rsa->n), 0);
    // The function that takes a pointer and a length insists on using all the input, so one extra
    // byte is an error. The CBS parser above leaves the rest to its caller.
    public_key.push_back(0);
    EXPECT_FALSE(Rsa(RSA_public_key_from_bytes(public_key.data(), public_key.size())));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::bad_encoding));

    // Typed access refuses other key types; assigning moves the reference.
    EXPECT_EQ(EVP_PKEY_get0_RSA(key.get()) != nullptr, true);
    PkeyPtr holder(EVP_PKEY_new());
    // The set1 call adds a reference, so `rsa` and `holder` both own the key and both release it.
    // An assignment would have passed on the single reference that `rsa` holds.
    ASSERT_TRUE(EVP_PKEY_set1_RSA(holder.get(), rsa.get()));
    EXPECT_EQ(EVP_PKEY_get0_RSA(holder.get()), rsa.get());
    EXPECT_EQ(EVP_PKEY_assign_RSA(holder.get(), nullptr), 0);
    EXPECT_EQ(EVP_PKEY_id(holder.get()), EVP_PKEY_RSA);
}

// Malformed inputs are made by patching valid DER. Each patch keeps the surrounding lengths
// consistent, so that parsing reaches the altered detail and the expected error is the one for
// that detail.
TEST(RsaKeys, MalformedEncodingsAreRefused) {
    const Bytes traditional = oracle::pkey::traditional_der(pkcs8_2048());
    // Version 1 (the multi-prime form).
    Bytes v1 = traditional;
    // The encoding starts 30 82 LL LL 02 01 00: a four-byte SEQUENCE header, then the version
    // INTEGER with its value at index 6. The check makes sure index 4 really is the INTEGER tag
    // before the value is changed.
    ASSERT_EQ(v1[4], 0x02);
    v1[6] = 0x01;
    CBS cbs;
    CBS_init(&cbs, v1.data(), v1.size());
    EXPECT_FALSE(Rsa(RSA_parse_private_key(&cbs)));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::bad_version));

    // n and d with zeros elsewhere: a key without public exponent.
    const Rsa full([&] {
        CBS in;
        CBS_init(&in, traditional.data(), traditional.size());
        return RSA_parse_private_key(&in);
    }());
    ASSERT_TRUE(full);
    CBB cbb, seq;
    CBB_init(&cbb, 0);
    BIGNUM* zero = BN_new();
    // The fields follow the PKCS#1 order: version, n, e, d. Here e is zero, and the loop below
    // adds five more zeros for p, q, the two CRT exponents and the coefficient.
    ASSERT_TRUE(CBB_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE) && CBB_add_asn1_uint64(&seq, 0) &&
                BN_marshal_asn1(&seq, full->n) && BN_marshal_asn1(&seq, zero) &&
                BN_marshal_asn1(&seq, full->d));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(BN_marshal_asn1(&seq, zero));
    ASSERT_TRUE(CBB_flush(&cbb));
    CBS_init(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    Rsa nd(RSA_parse_private_key(&cbs));
    ASSERT_TRUE(nd);
    // Zero stands for "absent": the parser leaves the pointers null instead of storing zero
    // numbers, and sets the flag that lets RSA_check_key accept a key without e.
    EXPECT_EQ(nd->e, nullptr);
    EXPECT_EQ(nd->p, nullptr);
    EXPECT_NE(nd->flags & RSA_FLAG_NO_PUBLIC_EXPONENT, 0);
    EXPECT_TRUE(RSA_check_key(nd.get()));
    // The reader pointed into this builder's buffer, so it is released after parsing is done.
    CBB_cleanup(&cbb);
    BN_free(zero);

    // A superfluous leading zero in the modulus, and PKCS#8 without the NULL parameters.
    const Bytes spki = oracle::pkey::public_der(pkcs8_2048());
    CBB_init(&cbb, 0);
    CBB inner;
    ASSERT_TRUE(CBB_add_asn1(&cbb, &inner, CBS_ASN1_SEQUENCE));
    uint8_t* space = nullptr;
    // The header reads INTEGER, length 0x0102 = 258, then two zero bytes, leaving 256 bytes for n.
    // A 2048-bit n has its top bit set and needs one zero to stay positive; the second is what DER
    // forbids.
    ASSERT_TRUE(CBB_add_bytes(&inner, from_hex("028201020000").data(), 6) &&
                CBB_add_space(&inner, &space, 256));
    // `space` points into the builder's buffer, which may move when it grows, so n is written
    // before the exponent is appended.
    ASSERT_EQ(BN_bn2bin_padded(space, 256, full->n), 1);
    ASSERT_TRUE(BN_marshal_asn1(&inner, full->e) && CBB_flush(&cbb));
    CBS_init(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    EXPECT_FALSE(Rsa(RSA_parse_public_key(&cbs)));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::bad_encoding));
    CBB_cleanup(&cbb);

    Bytes no_null = pkcs8_2048();
    // 30 82 LL LL 02 01 00 30 0d 06 09 <oid> 05 00 04 ...: drop the NULL, fix the lengths.
    ASSERT_EQ(no_null[7], 0x30);
    // Index 7 is the algorithm SEQUENCE, 9 and 10 the identifier's header, 11 to 19 its nine
    // bytes, so the NULL sits at 20 and 21.
    ASSERT_EQ(no_null[9 + 11], 0x05);
    no_null.erase(no_null.begin() + 20, no_null.begin() + 22);
    // The algorithm's content shrinks from 13 to 11 bytes, and the outer length, stored big-endian
    // at 2 and 3, drops by the same two.
    no_null[8] = 0x0b;
    const std::size_t outer = (std::size_t(no_null[2]) << 8 | no_null[3]) - 2;
    no_null[2] = static_cast<uint8_t>(outer >> 8);
    no_null[3] = static_cast<uint8_t>(outer);
    EXPECT_FALSE(parse(EVP_parse_private_key, no_null));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));

    // The X.500 RSA identifier names RSA keys too.
    Bytes x500 = spki;
    const Bytes rsa_alg = from_hex("300d06092a864886f70d0101010500");
    // Confirms that the usual 15-byte algorithm stands right behind the four-byte outer header
    // before it is cut out.
    ASSERT_TRUE(std::equal(rsa_alg.begin(), rsa_alg.end(), x500.begin() + 4));
    x500.erase(x500.begin() + 4, x500.begin() + 4 + static_cast<std::ptrdiff_t>(rsa_alg.size()));
    const Bytes alg = from_hex("30080604550801010500");
    x500.insert(x500.begin() + 4, alg.begin(), alg.end());
    // The replacement has 10 bytes instead of 15, so the outer length falls by 5. The BIT STRING
    // behind it keeps its own length.
    const std::size_t len = (std::size_t(x500[2]) << 8 | x500[3]) - (rsa_alg.size() - alg.size());
    x500[2] = static_cast<uint8_t>(len >> 8);
    x500[3] = static_cast<uint8_t>(len);
    const PkeyPtr old = parse(EVP_parse_public_key, x500);
    ASSERT_TRUE(old);
    EXPECT_EQ(EVP_PKEY_id(old.get()), EVP_PKEY_RSA);
    // The other identifier is accepted on reading but not kept: writing the key gives the usual
    // form again, identical to the original.
    EXPECT_EQ(marshal(EVP_marshal_public_key, old.get()), spki);
}

// One signature scheme, described twice: with the digest functions used here and with the names
// passed to OpenSSL. A `salt_len` of -1 means as long as the digest. A null `mgf1` leaves the mask
// digest at its default, which follows the message digest.
struct SigCase {
    const char* name;
    const EVP_MD* (*md)();
    const char* ossl_md;
    int padding;
    int salt_len;
    const EVP_MD* (*mgf1)();
    const char* ossl_mgf1;
};
// The last row uses a mask digest that differs from the message digest and an empty salt, so an
// implementation that tied the two digests together would fail it.
const SigCase kSigCases[] = {
    {"pkcs1-sha256", EVP_sha256, "SHA256", RSA_PKCS1_PADDING, 0, nullptr, ""},
    {"pkcs1-sha512", EVP_sha512, "SHA512", RSA_PKCS1_PADDING, 0, nullptr, ""},
    {"pss-sha256-digest-salt", EVP_sha256, "SHA256", RSA_PKCS1_PSS_PADDING, -1, nullptr, ""},
    {"pss-sha384-mgf1-sha1-no-salt", EVP_sha384, "SHA384", RSA_PKCS1_PSS_PADDING, 0, EVP_sha1,
     "SHA1"},
};

// Each scheme is signed here and verified by OpenSSL, then the other way round, with one flipped
// bit as the negative case. Both sides must get the same padding, salt and mask digest, or valid
// signatures would not verify.
TEST(RsaKeys, SignaturesCheckOutWithOpenssl) {
    const Bytes& pkcs8 = pkcs8_2048();
    const Bytes spki = oracle::pkey::public_der(pkcs8);
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    const PkeyPtr pub = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(key && pub);
    const Bytes msg = testing::bytes("signed through a digest context");
    for (const SigCase& c : kSigCases) {
        SCOPED_TRACE(c.name);
        // Runs on the key context before the data is signed or verified. The padding has to be set
        // first, because the salt length and mask digest commands are refused until PSS is chosen.
        // PKCS#1 v1.5 is the default and needs no commands.
        auto prepare = [&](EVP_PKEY_CTX* pctx) {
            if (c.padding == RSA_PKCS1_PADDING) return true;
            return EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding) &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, c.salt_len) &&
                   (c.mgf1 == nullptr || EVP_RSA_PKEY_CTX_ctrl(pctx, -1, EVP_PKEY_CTRL_RSA_MGF1_MD,
                                                               0, const_cast<EVP_MD*>(c.mgf1())));
        };
        const oracle::pkey::SigOpts opts{c.padding, c.salt_len, c.ossl_mgf1};
        const Bytes ours = digest_sign(key.get(), c.md(), msg, prepare);
        ASSERT_EQ(ours.size(), 256u);
        EXPECT_TRUE(oracle::pkey::verify(spki, c.ossl_md, msg, ours, opts));
        const Bytes theirs = oracle::pkey::sign(pkcs8, c.ossl_md, msg, opts);
        EXPECT_TRUE(digest_verify(pub.get(), c.md(), msg, theirs, prepare));
        Bytes tampered = theirs;
        tampered[100] ^= 0x01;
        EXPECT_FALSE(digest_verify(pub.get(), c.md(), msg, tampered, prepare));
        ERR_clear_error();
        // PKCS#1 v1.5 is deterministic: the same bytes as OpenSSL's.
        if (c.padding == RSA_PKCS1_PADDING) {
            EXPECT_EQ(ours, theirs);
        }
    }
}

// Shows that a digest context survives its final call: it can be asked for the length, fail for
// lack of room, sign, and then take more data and sign again.
TEST(RsaKeys, DigestContextInPiecesAndBuffers) {
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8_2048());
    ASSERT_TRUE(key);
    const Bytes spki = oracle::pkey::public_der(pkcs8_2048());
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    ASSERT_TRUE(EVP_DigestSignInit(&ctx, nullptr, EVP_sha256(), nullptr, key.get()));
    std::size_t len = 0;
    // With a null output nothing is signed and the hash is not disturbed; data added later is
    // still covered from its beginning.
    ASSERT_TRUE(EVP_DigestSignFinal(&ctx, nullptr, &len));
    EXPECT_EQ(len, 256u);
    Bytes sig(256);
    ASSERT_TRUE(EVP_DigestSignUpdate(&ctx, "first ", 6));
    // One byte less than the modulus is too little. The failure does not end the context: with the
    // full 256 restored the same data is signed just below.
    len = 255;
    EXPECT_EQ(EVP_DigestSignFinal(&ctx, sig.data(), &len), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::buffer_too_small));
    len = sig.size();
    ASSERT_TRUE(EVP_DigestSignFinal(&ctx, sig.data(), &len));
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", testing::bytes("first "), sig));
    // The final worked on a copy: the context goes on.
    ASSERT_TRUE(EVP_DigestSignUpdate(&ctx, "second", 6));
    ASSERT_TRUE(EVP_DigestSignFinal(&ctx, sig.data(), &len));
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", testing::bytes("first second"), sig));
    EVP_MD_CTX_cleanup(&ctx);

    EVP_MD_CTX_init(&ctx);
    // Verification needs just the public half, which the private key carries as well.
    ASSERT_TRUE(EVP_DigestVerifyInit(&ctx, nullptr, EVP_sha256(), nullptr, key.get()));
    ASSERT_TRUE(EVP_DigestVerifyUpdate(&ctx, "first second", 12));
    EXPECT_EQ(EVP_DigestVerifyFinal(&ctx, sig.data(), sig.size()), 1);
    // The second check gives the same answer because the final call hashes on a copy here too.
    EXPECT_EQ(EVP_DigestVerifyFinal(&ctx, sig.data(), sig.size()), 1);
    // A 255-byte signature is refused by the RSA layer itself.
    EXPECT_EQ(EVP_DigestVerifyFinal(&ctx, sig.data(), 255), 0);
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::data_len_not_equal_to_mod_len));
    EVP_MD_CTX_cleanup(&ctx);

    // Digest signers need a digest.
    EVP_MD_CTX_init(&ctx);
    // An RSA key has no digest to fall back on, so a null digest is refused at init, before any
    // data is taken.
    EXPECT_EQ(EVP_DigestSignInit(&ctx, nullptr, nullptr, nullptr, key.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::no_default_digest));
    EVP_MD_CTX_cleanup(&ctx);
}

// Covers encryption here with decryption by OpenSSL and the reverse, for OAEP with and without a
// label and for PKCS#1 v1.5, and ends with recovering the signed content from a signature.
TEST(RsaKeys, EncryptionAndRecoveryWithOpenssl) {
    const Bytes& pkcs8 = pkcs8_2048();
    const Bytes spki = oracle::pkey::public_der(pkcs8);
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    const PkeyPtr pub = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(key && pub);
    const Bytes msg = testing::bytes("a secret for the key's holder");
    const Bytes label = testing::bytes("label");
    struct Case {
        int padding;
        const EVP_MD* (*md)();
        const char* ossl_md;
        bool with_label;
    } cases[] = {{RSA_PKCS1_OAEP_PADDING, EVP_sha256, "SHA256", true},
                 {RSA_PKCS1_OAEP_PADDING, EVP_sha1, "SHA1", false},
                 {RSA_PKCS1_PADDING, nullptr, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ossl_md);
        const Bytes l = c.with_label ? label : Bytes();
        // Applies one case to an encryption or decryption context. The padding goes first because
        // the OAEP commands are refused under another padding.
        auto setup = [&](EVP_PKEY_CTX* ctx) {
            if (!EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding)) return false;
            // This return must come before `c.md()`, since the PKCS#1 v1.5 case has a null
            // function pointer there.
            if (c.padding != RSA_PKCS1_OAEP_PADDING) return true;
            const EVP_MD* md = c.md();
            // Both the OAEP digest and the mask digest are set to the same value, matching the
            // single digest name given to OpenSSL.
            if (!EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_OAEP_MD, 0,
                                       const_cast<EVP_MD*>(md)) ||
                !EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_MGF1_MD, 0,
                                       const_cast<EVP_MD*>(md)))
                return false;
            if (l.empty()) return true;
            // On success the context takes the label over and will free it, so it needs a heap
            // copy of its own. On failure ownership stays here and the copy is freed.
            auto* copy = static_cast<uint8_t*>(OPENSSL_memdup(l.data(), l.size()));
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, l.size())) return true;
            OPENSSL_free(copy);
            return false;
        };
        CtxPtr enc(EVP_PKEY_CTX_new(pub.get(), nullptr));
        ASSERT_TRUE(EVP_PKEY_encrypt_init(enc.get()) && setup(enc.get()));
        std::size_t len = 0;
        // The first call reports the room needed, and `len` then serves as the room of the second
        // call.
        ASSERT_TRUE(EVP_PKEY_encrypt(enc.get(), nullptr, &len, msg.data(), msg.size()));
        Bytes ct(len);
        ASSERT_TRUE(EVP_PKEY_encrypt(enc.get(), ct.data(), &len, msg.data(), msg.size()));
        EXPECT_EQ(oracle::pkey::decrypt(pkcs8, c.padding, c.ossl_md, l, ct), msg);

        const Bytes theirs = oracle::pkey::encrypt(spki, c.padding, c.ossl_md, l, msg);
        CtxPtr dec(EVP_PKEY_CTX_new(key.get(), nullptr));
        ASSERT_TRUE(EVP_PKEY_decrypt_init(dec.get()) && setup(dec.get()));
        // Decryption asks for a buffer as large as the modulus, 256 bytes, although the message
        // has just 29. The refusal with 255 below shows that it is the modulus that counts.
        Bytes out(256);
        len = out.size();
        ASSERT_TRUE(EVP_PKEY_decrypt(dec.get(), out.data(), &len, theirs.data(), theirs.size()));
        out.resize(len);
        EXPECT_EQ(out, msg);
        len = 255;
        EXPECT_EQ(EVP_PKEY_decrypt(dec.get(), out.data(), &len, theirs.data(), theirs.size()), 0);
        EXPECT_EQ(take_error(), evp_error(evp_reason::buffer_too_small));
        if (c.padding == RSA_PKCS1_OAEP_PADDING) {
            // Another label does not open it.
            CtxPtr other(EVP_PKEY_CTX_new(key.get(), nullptr));
            ASSERT_TRUE(EVP_PKEY_decrypt_init(other.get()) &&
                        EVP_PKEY_CTX_set_rsa_padding(other.get(), c.padding) &&
                        EVP_RSA_PKEY_CTX_ctrl(other.get(), -1, EVP_PKEY_CTRL_RSA_OAEP_MD, 0,
                                              const_cast<EVP_MD*>(c.md())));
            // As in `setup`, the context owns this copy once the call has succeeded. In the case
            // encrypted without a label, the wrong label stands against an empty one.
            auto* wrong = static_cast<uint8_t*>(OPENSSL_memdup("other", 5));
            ASSERT_TRUE(EVP_PKEY_CTX_set0_rsa_oaep_label(other.get(), wrong, 5));
            len = 256;
            // `out` was cut to the message length earlier and has to be grown again to match the
            // room given in `len`.
            out.resize(256);
            EXPECT_EQ(EVP_PKEY_decrypt(other.get(), out.data(), &len, theirs.data(), theirs.size()),
                      0);
            ERR_clear_error();
        }
    }

    // Recovery of a PKCS#1 v1.5 signature gives back the digest (with a digest set) or the
    // DigestInfo (without).
    const Bytes sig = oracle::pkey::sign(pkcs8, "SHA256", msg);
    // No digest is set at first, so recovery returns all that the padding enclosed: a 19-byte
    // DigestInfo prefix plus the 32-byte SHA-256 value, 51 bytes.
    CtxPtr rec(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_verify_recover_init(rec.get()));
    Bytes out(256);
    std::size_t len = out.size();
    ASSERT_TRUE(EVP_PKEY_verify_recover(rec.get(), out.data(), &len, sig.data(), sig.size()));
    EXPECT_EQ(len, 19u + 32u);
    // With the digest known, the prefix is checked and stripped, leaving the bare 32 bytes. The
    // room is reset below because `len` still holds 51.
    ASSERT_TRUE(EVP_PKEY_CTX_set_signature_md(rec.get(), EVP_sha256()));
    len = out.size();
    ASSERT_TRUE(EVP_PKEY_verify_recover(rec.get(), out.data(), &len, sig.data(), sig.size()));
    out.resize(len);
    uint8_t digest[32];
    EVP_Digest(msg.data(), msg.size(), digest, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(out, Bytes(digest, digest + 32));
}

// The commands depend on the state of the context, meaning the operation started and the padding
// chosen so far, so the order of the steps matters. Later steps rely on settings made by earlier
// ones.
TEST(RsaKeys, ControlCommandsAndTheirErrors) {
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8_2048());
    ASSERT_TRUE(key);
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // No operation started yet.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::no_operation_set));
    // Starting encryption is what makes padding commands acceptable. The default padding stays in
    // force until OAEP is chosen further down, and the next refusals depend on that.
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx.get()));
    // PSS belongs to signatures, salt lengths to PSS, labels to OAEP.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_padding_mode));
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), 2), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_padding_mode));
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 20), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    // The label is refused because the padding is not OAEP yet. After a refusal the caller still
    // owns it, hence the OPENSSL_free below.
    uint8_t* label = static_cast<uint8_t*>(OPENSSL_memdup("l", 1));
    EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, 1), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_oaep_parameters));
    OPENSSL_free(label);
    // Text commands: "oeap" is OAEP as well.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "oeap"), 1);
    int pad = 0;
    // Reading the padding back shows that the text command really changed the setting and did not
    // just return success.
    ASSERT_TRUE(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_GET_RSA_PADDING, 0, &pad));
    EXPECT_EQ(pad, RSA_PKCS1_OAEP_PADDING);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "x931"), -2);
    EXPECT_EQ(take_error(), evp_error(evp_reason::unknown_padding_type));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_md", "sha256"), 1);
    // A known command with a bad digest name gives 0, whereas an unknown padding name or an
    // unknown command gives -2.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_md", "nonesuch"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_digest_type));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_label", "6c61"), 1);
    CBS got;
    // The text form of the label is hexadecimal, so "6c61" becomes the two bytes "la". The getter
    // fills a CBS with a view of the label.
    ASSERT_TRUE(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL, 0, &got));
    EXPECT_TRUE(CBS_mem_equal(&got, reinterpret_cast<const uint8_t*>("la"), 2));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_label", nullptr), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::value_missing));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "no_such_command", "1"), -2);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, 12345, 0, nullptr), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::command_not_supported));

    CtxPtr sign(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(sign.get()));
    // PSS has to be selected first, since the salt length and mask digest commands that follow are
    // refused without it.
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(sign.get(), "rsa_padding_mode", "pss"), 1);
    // Digits then letters read as the number; -1 only as "digest".
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(sign.get(), "rsa_pss_saltlen", "32bytes"), 1);
    int salt = 0;
    ASSERT_TRUE(EVP_PKEY_CTX_ctrl(sign.get(), -1, -1, EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN, 0, &salt));
    EXPECT_EQ(salt, 32);
    // The numeric call uses -1 for "as long as the digest", but the text form does not let that
    // number through; the word "digest" is the way to ask for it.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(sign.get(), "rsa_pss_saltlen", "-1"), -2);
    EXPECT_EQ(take_error(), evp_error(evp_reason::no_parameters_set));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(sign.get(), "rsa_pss_saltlen", "digest"), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(sign.get(), "rsa_mgf1_md", "sha384"), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(sign.get(), -3), 0);
    // The signature on a context started for verification is not made.
    Bytes sig(256);
    std::size_t len = sig.size();
    CtxPtr verify(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_verify_init(verify.get()));
    // The context was started for verification, so the call is turned away before the buffers
    // matter. That is why `sig` can stand in for both output and digest.
    EXPECT_EQ(EVP_PKEY_sign(verify.get(), sig.data(), &len, sig.data(), 32), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::operation_not_initialized));
    // A digest with no padding is refused either way round.
    ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_NO_PADDING));
    // RSA without padding has no place to record which digest was used, so the two settings
    // exclude each other.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_oaep_parameters));
    // Copies keep the settings.
    CtxPtr copy(EVP_PKEY_CTX_dup(sign.get()));
    ASSERT_TRUE(copy);
    const EVP_MD* mgf1 = nullptr;
    // The source context had "sha384" set as its mask digest by text command; finding it in the
    // copy shows that duplication carries the settings along.
    ASSERT_TRUE(EVP_PKEY_CTX_ctrl(copy.get(), -1, -1, EVP_PKEY_CTRL_GET_RSA_MGF1_MD, 0, &mgf1));
    EXPECT_EQ(mgf1, EVP_sha384());
    // RSA commands go to RSA contexts only.
    CtxPtr hkdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF_TYPE, nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(hkdf.get(), RSA_PKCS1_PADDING), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::operation_not_supported_for_this_keytype));
}

// The key carries PSS parameters, SHA-256 with a salt of 32, and these limit what a context on it
// will accept. The refused settings are tried first, then a signature made without any settings.
TEST(RsaPssKeys, ParametersRestrictTheKey) {
    const Bytes pkcs8 = oracle::pkey::generate_rsa_pss(2048, "SHA256", 32);
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_RSA_PSS);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 2048);
    // Read, never written.
    EXPECT_TRUE(marshal(EVP_marshal_private_key, key.get()).empty());
    EXPECT_TRUE(marshal(EVP_marshal_public_key, key.get()).empty());
    ERR_clear_error();
    const Bytes spki = oracle::pkey::public_der(pkcs8);
    const PkeyPtr pub = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_id(pub.get()), EVP_PKEY_RSA_PSS);
    EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);

    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(ctx.get()));
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha384()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_pss_md));
    // The key's salt length is a minimum: with 32 in the key, 16 is refused and 40 is accepted.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 16), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_pss_saltlen));
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 40), 1);
    // The padding of such a key is fixed to PSS, so even the ordinary RSA default is refused.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_padding_mode));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_RSA_MGF1_MD, 0,
                                const_cast<EVP_MD*>(EVP_sha1())),
              0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_mgf1_md));
    // No encryption for PSS keys.
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::operation_not_supported_for_this_keytype));

    // Signed here with the key's own rules, checked by OpenSSL with its key, and back.
    const Bytes msg = testing::bytes("restricted");
    // Sets nothing, so digest, mask digest and salt length come from the key. OpenSSL is told to
    // expect a salt of 32, which shows that the key's minimum is also the default.
    auto none = [](EVP_PKEY_CTX*) { return true; };
    const Bytes sig = digest_sign(key.get(), EVP_sha256(), msg, none);
    ASSERT_EQ(sig.size(), 256u);
    const oracle::pkey::SigOpts pss{RSA_PKCS1_PSS_PADDING, 32, "SHA256"};
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", msg, sig, pss));
    EXPECT_TRUE(digest_verify(pub.get(), EVP_sha256(), msg,
                              oracle::pkey::sign(pkcs8, "SHA256", msg, pss), none));
}

// Checks the parameter structure apart from keys: parsing with its defaults and errors, then
// building it for key generation.
TEST(RsaPssKeys, ParameterEncodings) {
    // `md`, `mgf1` and `salt` count for the accepted encodings, `error` for the refused ones. An
    // `error` of {0, 0} means that parsing fails without queueing anything.
    struct Case {
        const char* der;
        bool ok;
        std::pair<int, int> error;
        const EVP_MD* (*md)();
        const EVP_MD* (*mgf1)();
        int salt;
    } cases[] = {
        // An empty SEQUENCE: SHA-1, MGF1 with SHA-1, salt 20.
        {"3000", true, {}, EVP_sha1, EVP_sha1, 20},
        // SHA-256, MGF1-SHA-256, salt 32, trailer 1.
        {"3039a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503"
         "0402010500a203020120a303020101",
         true,
         {},
         EVP_sha256,
         EVP_sha256,
         32},
        // [2] before [0]: the [0] left over fails the SEQUENCE.
        {"3016a203020120a00f300d06096086480165030402010500", false, {0, 0}, nullptr, nullptr, 0},
        // SHA-512/256 is not a PSS digest here.
        {"3011a00f300d06096086480165030402060500",
         false,
         {err_lib::rsa, rsa_reason::decode_error},
         nullptr,
         nullptr,
         0},
        // Negative salt, trailer 2.
        {"3005a2030201ff",
         false,
         {err_lib::rsa, rsa_reason::invalid_pss_salt_len},
         nullptr,
         nullptr,
         0},
        {"3005a303020102",
         false,
         {err_lib::rsa, rsa_reason::invalid_pss_trailer},
         nullptr,
         nullptr,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        const Bytes der = from_hex(c.der);
        CBS cbs;
        CBS_init(&cbs, der.data(), der.size());
        RSASSA_PSS_PARAMS* params = nullptr;
        // Clearing first ensures that the error compared below comes from this encoding, which
        // matters for the case that expects none.
        ERR_clear_error();
        ASSERT_EQ(RSASSA_PSS_parse_params(&cbs, &params), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(take_error(), c.error);
            continue;
        }
        const EVP_MD* md = nullptr;
        const EVP_MD* mgf1 = nullptr;
        int salt = 0;
        // The getter fills in the defaults for fields missing from the encoding, so the empty
        // SEQUENCE reads as SHA-1, SHA-1 and 20.
        ASSERT_TRUE(RSASSA_PSS_PARAMS_get(params, &md, &mgf1, &salt));
        EXPECT_EQ(md, c.md());
        EXPECT_EQ(mgf1, c.mgf1());
        EXPECT_EQ(salt, c.salt);
        RSASSA_PSS_PARAMS_free(params);
    }
    // The unknown hash is reported under the decoding error.
    const Bytes sha512_256 = from_hex("3011a00f300d06096086480165030402060500");
    CBS cbs;
    CBS_init(&cbs, sha512_256.data(), sha512_256.size());
    RSASSA_PSS_PARAMS* params = nullptr;
    // These are the same bytes as in the table, where `take_error` gave the decoding error.
    // ERR_peek_error looks at the oldest entry instead, and so finds the cause that was queued
    // first.
    ASSERT_EQ(RSASSA_PSS_parse_params(&cbs, &params), 0);
    EXPECT_EQ(ERR_peek_error(), err_pack(err_lib::rsa, rsa_reason::unknown_algorithm));
    ERR_clear_error();

    // Built for key generation: defaults make nothing; SHA-1 and salt 20 are left implicit.
    RSASSA_PSS_PARAMS* made = nullptr;
    // Success with a null result means "no restrictions", so callers have to check the pointer as
    // well as the return value.
    ASSERT_TRUE(RSASSA_PSS_PARAMS_create(nullptr, nullptr, RSA_PSS_SALTLEN_AUTO, &made));
    EXPECT_EQ(made, nullptr);
    // Here a structure does exist, but its fields stay null because DER leaves default values out.
    // It is therefore different from the unrestricted case above.
    ASSERT_TRUE(RSASSA_PSS_PARAMS_create(EVP_sha1(), EVP_sha1(), 20, &made));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->hash_alg, nullptr);
    EXPECT_EQ(made->mask_gen_alg, nullptr);
    EXPECT_EQ(made->salt_length, nullptr);
    RSASSA_PSS_PARAMS_free(made);
    // The freed pointer is reset before it is passed on as an output again.
    made = nullptr;
    ASSERT_TRUE(RSASSA_PSS_PARAMS_create(EVP_sha384(), EVP_sha256(), 48, &made));
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int salt = 0;
    ASSERT_TRUE(RSASSA_PSS_PARAMS_get(made, &md, &mgf1, &salt));
    EXPECT_EQ(md, EVP_sha384());
    EXPECT_EQ(mgf1, EVP_sha256());
    EXPECT_EQ(salt, 48);
    RSASSA_PSS_PARAMS_free(made);
    made = nullptr;
    EXPECT_EQ(RSASSA_PSS_PARAMS_create(EVP_md5(), nullptr, 20, &made), 0);
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::unknown_algorithm));
    // A salt of -1 has no meaning in key parameters, which store a real length. After both
    // failures `made` is still the null set above, so there is nothing to free.
    EXPECT_EQ(RSASSA_PSS_PARAMS_create(EVP_sha256(), nullptr, -1, &made), 0);
    EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace qelvo_lc
