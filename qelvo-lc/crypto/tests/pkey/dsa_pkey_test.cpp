// DSA keys through the generic key layer: their DER forms against OpenSSL's, signatures checked
// by OpenSSL both ways, parameter and key generation, the control commands and the refusals.
#include <gtest/gtest.h>

#include "../ossl_pkey.hpp"
#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/dsa.hpp"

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
using testing::take_error;

// Pairs a reason with the DSA library code for comparison with take_error.
std::pair<int, int> dsa_error(int reason) {
    return {err_lib::dsa, reason};
}

// Generating DSA parameters is slow, so one OpenSSL key with a 2048-bit p and a 256-bit q is made
// at first use and shared. Tests that alter the encoding work on a copy.
const Bytes& pkcs8_2048() {
    static const Bytes der = oracle::pkey::generate_dsa(2048, 256);
    return der;
}

// Unchecked cast to the key's own DSA structure, so the key must be a DSA key. The pointer is
// borrowed and writes through it change the key.
DSA* dsa_of(const PkeyPtr& key) {
    return static_cast<DSA*>(key->pkey);
}

TEST(DsaKeys, EncodingsAndSignaturesWithOpenssl) {
    const Bytes& pkcs8 = pkcs8_2048();
    const Bytes spki = oracle::pkey::public_der(pkcs8);
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    const PkeyPtr pub = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(key && pub);
    EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_DSA);
    EXPECT_EQ(EVP_PKEY_bits(key.get()), 2048);
    // The largest DER signature for a 256-bit q: r and s each take up to 33 content bytes (32 and
    // a leading zero) and 2 of header, so 2 * 35 = 70, and the SEQUENCE header adds 2.
    EXPECT_EQ(EVP_PKEY_size(key.get()), 72);
    EXPECT_EQ(marshal(EVP_marshal_private_key, key.get()), pkcs8);
    EXPECT_EQ(marshal(EVP_marshal_public_key, key.get()), spki);
    EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_cmp_parameters(pub.get(), key.get()), 1);
    // The public half of the private key was computed from x.
    EXPECT_EQ(BN_cmp(dsa_of(key)->pub_key, dsa_of(pub)->pub_key), 0);

    const Bytes msg = testing::bytes("signed with DSA");
    // DSA signatures depend on a per-signature number and are not compared byte by byte; each side
    // verifies what the other signed.
    const Bytes ours = digest_sign(key.get(), EVP_sha256(), msg);
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", msg, ours));
    const Bytes theirs = oracle::pkey::sign(pkcs8, "SHA256", msg);
    EXPECT_TRUE(digest_verify(pub.get(), EVP_sha256(), msg, theirs));
    EXPECT_FALSE(digest_verify(pub.get(), EVP_sha256(), testing::bytes("other"), theirs));
    // A SHA-512 digest signs with its leftmost 32 bytes; OpenSSL agrees.
    EXPECT_TRUE(
        oracle::pkey::verify(spki, "SHA512", msg, digest_sign(key.get(), EVP_sha512(), msg)));
    // Clears whatever the refused verification above may have queued.
    ERR_clear_error();
}

TEST(DsaKeys, GeneratedParametersAndKeysWorkWithOpenssl) {
    // bits is what is asked for and p_bits what must come out: a request for 1000 bits is rounded
    // up to a 1024-bit p. Each digest is as long as its q, 32 bytes for 256 bits and 20 for 160.
    struct Case {
        int bits, q_bits;
        unsigned p_bits;
        const EVP_MD* (*md)();
        const char* ossl_md;
    } cases[] = {{2048, 256, 2048, EVP_sha256, "SHA256"}, {1000, 160, 1024, EVP_sha1, "SHA1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        ASSERT_TRUE(EVP_PKEY_paramgen_init(ctx.get()));
        ASSERT_TRUE(EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), c.bits));
        ASSERT_TRUE(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), c.q_bits));
        EVP_PKEY* raw = nullptr;
        ASSERT_TRUE(EVP_PKEY_paramgen(ctx.get(), &raw));
        const PkeyPtr params(raw);
        EXPECT_EQ(BN_num_bits(dsa_of(params)->p), c.p_bits);
        EXPECT_EQ(BN_num_bits(dsa_of(params)->q), static_cast<unsigned>(c.q_bits));
        EXPECT_EQ(EVP_PKEY_missing_parameters(params.get()), 0);

        // The context is made from the parameters, which is how key generation learns its group; a
        // context made from the key type alone has none.
        CtxPtr gen(EVP_PKEY_CTX_new(params.get(), nullptr));
        ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
        raw = nullptr;
        ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
        const PkeyPtr key(raw);
        EXPECT_EQ(EVP_PKEY_cmp_parameters(key.get(), params.get()), 1);
        const Bytes spki = marshal(EVP_marshal_public_key, key.get());
        // OpenSSL judges the group through the public key's encoding, then the key pair through
        // the private one, so a fault in either encoder would show here too.
        EXPECT_TRUE(oracle::pkey::check_parameters(spki));
        EXPECT_TRUE(oracle::pkey::check_private(marshal(EVP_marshal_private_key, key.get())));
        const Bytes msg = testing::bytes("parameters made here");
        EXPECT_TRUE(
            oracle::pkey::verify(spki, c.ossl_md, msg, digest_sign(key.get(), c.md(), msg)));
    }
}

TEST(DsaKeys, CommandsAndRefusals) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    ASSERT_TRUE(EVP_PKEY_paramgen_init(ctx.get()));
    // Digits then anything set the number; no digits or a negative number do not; a number
    // the command refuses makes the text command fail without an error of its own.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dsa_paramgen_bits", "1024x"), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dsa_paramgen_bits", "x"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dsa_paramgen_bits", "-5"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dsa_paramgen_bits", "100"), 0);
    EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), 192), 0);
    EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_md(ctx.get(), EVP_sha512()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_digest_type));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dsa_paramgen_md", "nonesuch"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_digest_type));
    // An unknown command gives -2, unlike the 0 for a known command with a value it refuses.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "something_else", "1"), -2);
    // The parameter commands belong to parameter generation.
    CtxPtr keygen(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(keygen.get()));
    EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(keygen.get(), 2048), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    // Key generation needs a key with the parameters.
    EVP_PKEY* none = nullptr;
    // The init above succeeds without parameters; the refusal comes here, as a null parameter
    // reported by the general library and not by the key layer.
    EXPECT_EQ(EVP_PKEY_keygen(keygen.get(), &none), 0);
    EXPECT_EQ(take_error(), std::make_pair(err_lib::crypto, err_reason::passed_null_parameter));

    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8_2048());
    ASSERT_TRUE(key);
    CtxPtr sign(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(sign.get()));
    std::size_t len = 0;
    // A null output asks for the size: the answer is the 72-byte maximum, and no digest is read.
    ASSERT_TRUE(EVP_PKEY_sign(sign.get(), nullptr, &len, nullptr, 32));
    EXPECT_EQ(len, 72u);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_md5()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_digest_type));
    ASSERT_TRUE(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256()));
    Bytes sig(72);
    // Once SHA-256 is set, signing expects a 32-byte digest, so these 20 bytes are refused.
    const Bytes digest(20, 7);
    EXPECT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &len, digest.data(), digest.size()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_parameters_encoding));
    CtxPtr derive(EVP_PKEY_CTX_new(key.get(), nullptr));
    // DSA keys sign but do not agree on secrets, so derivation is turned down at init.
    EXPECT_EQ(EVP_PKEY_derive_init(derive.get()), 0);
    ERR_clear_error();

    // A 192-bit q is no DSA group, wherever it shows up.
    DSA* dsa = dsa_of(key);
    // The key's own q is kept aside while a substitute takes its place. It has to go back before
    // key is destroyed, or the key would free the substitute and the original would leak.
    BIGNUM* q = dsa->q;
    BIGNUM* q192 = BN_new();
    // Setting bits 191 and 0 gives an odd number of exactly 192 bits, so the length is what the
    // checks object to.
    ASSERT_TRUE(BN_set_bit(q192, 191) && BN_set_bit(q192, 0));
    dsa->q = q192;
    EXPECT_EQ(dsa_check_key(dsa), 0);
    EXPECT_EQ(take_error(), dsa_error(dsa_reason::bad_q_value));
    EXPECT_EQ(DSA_do_sign(digest.data(), digest.size(), dsa), nullptr);
    EXPECT_EQ(take_error(), dsa_error(dsa_reason::bad_q_value));
    CBB cbb;
    CBB_init(&cbb, 0);
    // Encoding does not check the size of q, which is what makes it possible to produce DER for
    // the parser to refuse.
    ASSERT_TRUE(DSA_marshal_parameters(&cbb, dsa));
    CBS cbs;
    CBS_init(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    EXPECT_EQ(DSA_parse_parameters(&cbs), nullptr);
    EXPECT_EQ(take_error(), dsa_error(dsa_reason::bad_q_value));
    CBB_cleanup(&cbb);
    dsa->q = q;
    BN_free(q192);

    // Out-of-range signatures are answered "invalid" without an error.
    DSA_SIG* bad = DSA_SIG_new();
    // Both values must lie in 1 to q - 1. A new BIGNUM is 0, just below that range, and s = q is
    // just above it.
    bad->r = BN_new();
    bad->s = BN_dup(dsa->q);
    // Starts at 1, so the 0 expected afterwards shows that the call wrote its verdict. Its return
    // value of 1 says that the check was carried out, not that the signature holds.
    int valid = 1;
    EXPECT_EQ(DSA_do_check_signature(&valid, digest.data(), digest.size(), bad, dsa), 1);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), bad, dsa), 0);
    DSA_SIG_free(bad);
    // Signature DER: a third INTEGER, a negative one, a non-minimal one.
    for (const char* der : {"3009020101020101020101", "3006020101020181", "300702020001020101"}) {
        SCOPED_TRACE(der);
        // In the second encoding the content byte 81 has its top bit set and so reads as negative;
        // in the third, the 00 before 01 is redundant, which DER forbids.
        const Bytes b = from_hex(der);
        CBS_init(&cbs, b.data(), b.size());
        EXPECT_EQ(DSA_SIG_parse(&cbs), nullptr);
        EXPECT_EQ(take_error(), dsa_error(dsa_reason::decode_error));
    }
    DSA* empty = DSA_new();
    // With no q there is nothing to derive a signature size from, and the answer is 0.
    EXPECT_EQ(DSA_size(empty), 0);
    DSA_free(empty);

    // A public key without parameters, and a private key with an embedded public one.
    const Bytes y_only = [&] {
        // The algorithm SEQUENCE holds the OID alone, and the BIT STRING carries the public value
        // as an INTEGER after its unused-bits byte.
        CBB out, spki, alg, oid, bits;
        CBB_init(&out, 0);
        CBB_add_asn1(&out, &spki, CBS_ASN1_SEQUENCE);
        CBB_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE);
        CBB_add_asn1(&alg, &oid, CBS_ASN1_OBJECT);
        CBB_add_bytes(&oid, dsa_asn1_meth.oid, dsa_asn1_meth.oid_len);
        CBB_add_asn1(&spki, &bits, 0x3);
        CBB_add_u8(&bits, 0);
        BN_marshal_asn1(&bits, dsa->pub_key);
        CBB_flush(&out);
        Bytes der(CBB_data(&out), CBB_data(&out) + CBB_len(&out));
        CBB_cleanup(&out);
        return der;
    }();
    const PkeyPtr bare = parse(EVP_parse_public_key, y_only);
    ASSERT_TRUE(bare);
    EXPECT_EQ(EVP_PKEY_missing_parameters(bare.get()), 1);
    // The key without parameters must encode back to the same bytes, with no parameters field made
    // up for it.
    EXPECT_EQ(marshal(EVP_marshal_public_key, bare.get()), y_only);
    Bytes with_public = pkcs8_2048();
    // Version 1 and a [1] public key appended inside the outer SEQUENCE (long-form length).
    ASSERT_EQ(with_public[1], 0x82);
    with_public[6] = 0x01;
    const Bytes field = from_hex("810200aa");
    with_public.insert(with_public.end(), field.begin(), field.end());
    // The outer length must grow by the 4 bytes appended, or they would be trailing data outside
    // the SEQUENCE and be refused for that instead. A length of 0x02fe would become 0x0302, so
    // both bytes are rewritten, high byte first.
    const std::size_t outer = (std::size_t(with_public[2]) << 8 | with_public[3]) + field.size();
    with_public[2] = static_cast<uint8_t>(outer >> 8);
    with_public[3] = static_cast<uint8_t>(outer);
    EXPECT_FALSE(parse(EVP_parse_private_key, with_public));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
}

}  // namespace
}  // namespace qelvo_lc
