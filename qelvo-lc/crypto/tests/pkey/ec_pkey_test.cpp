// EC keys through the generic key layer on every built-in curve: SubjectPublicKeyInfo and
// PKCS#8 against OpenSSL's, ECDSA and ECDH checked by OpenSSL both ways, generation, curve
// parameters, control commands and the errors they report.
#include <gtest/gtest.h>

#include "../ossl_ec.hpp"
#include "../ossl_pkey.hpp"
#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/ec.hpp"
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
using testing::take_error;

// Expected figures for one curve. `field_len` is the size of an ECDH secret, the bit length
// rounded up to bytes, so 521 bits give 66. `max_sig` is the upper bound of a DER signature, a
// SEQUENCE of two INTEGERs that may each need a leading zero byte: for 32 bytes 2 + 2 * (2 + 33) =
// 72, and for 66 bytes 3 + 2 * (2 + 67) = 141, the extra header byte coming from a length above
// 127.
struct Curve {
    int nid;
    int bits;
    std::size_t field_len;
    std::size_t max_sig;
};
// Rows 415 and 714 agree in all sizes, so a mix-up between these two would show in the encodings
// and in OpenSSL's checks, not in the size checks.
const Curve kCurves[] = {{713, 224, 28, 64},
                         {415, 256, 32, 72},
                         {715, 384, 48, 104},
                         {716, 521, 66, 141},
                         {714, 256, 32, 72}};

// Derivation with own and peer; `len` is the output room. Empty on failure.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, std::size_t len = 66) {
    // The default room of 66 bytes fits the largest `field_len` in the table. Init has to come
    // before the peer and the peer before the derivation. The first step that fails ends the
    // chain, and whatever error it queued is left for the caller.
    CtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
    Bytes out(len);
    if (!ctx || !EVP_PKEY_derive_init(ctx.get()) || !EVP_PKEY_derive_set_peer(ctx.get(), peer) ||
        !EVP_PKEY_derive(ctx.get(), out.data(), &len))
        return {};
    // `len` goes in as the room and comes back as the number of bytes written, so a roomy buffer
    // is cut down to the secret: 100 in, 66 out on curve 716.
    out.resize(len);
    return out;
}

PkeyPtr generate(int nid) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    // Starting from null makes the generator allocate the key, and the PkeyPtr returned below
    // takes over that reference. A failed step gives the caller a null pointer instead.
    EVP_PKEY* key = nullptr;
    if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) ||
        !EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), nid) ||
        !EVP_PKEY_keygen(ctx.get(), &key))
        return nullptr;
    return PkeyPtr(key);
}

// Each curve is exercised in both directions. First a key made by OpenSSL is parsed, written back
// and used here, then a key made here is handed to OpenSSL as DER. An ASSERT that fails leaves the
// whole test, so later curves are not tried; the trace names the curve that stopped it.
TEST(EcKeys, EncodingsSignaturesAndAgreementWithOpenssl) {
    const Bytes msg = testing::bytes("signed under each curve");
    for (const Curve& c : kCurves) {
        SCOPED_TRACE(c.nid);
        const Bytes pkcs8 = oracle::pkey::generate_ec(c.nid);
        const Bytes spki = oracle::pkey::public_der(pkcs8);
        const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
        const PkeyPtr pub = parse(EVP_parse_public_key, spki);
        ASSERT_TRUE(key && pub);
        EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_EC);
        EXPECT_EQ(EVP_PKEY_bits(key.get()), c.bits);
        EXPECT_EQ(static_cast<std::size_t>(EVP_PKEY_size(key.get())), c.max_sig);
        EXPECT_EQ(marshal(EVP_marshal_private_key, key.get()), pkcs8);
        EXPECT_EQ(marshal(EVP_marshal_public_key, key.get()), spki);
        // One side holds just the public half, so equality here rests on the curve and the public
        // point, not on the private scalar.
        EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);
        EXPECT_EQ(EVP_PKEY_cmp_parameters(pub.get(), key.get()), 1);

        const Bytes ours = digest_sign(key.get(), EVP_sha256(), msg);
        ASSERT_FALSE(ours.empty());
        EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", msg, ours));
        // SHA-384 is longer than the order of the smaller curves, so this also covers truncation:
        // ECDSA keeps the leftmost bits of the digest, 224 of 384 on the 224-bit curve. On the
        // 521-bit curve the digest is used whole.
        const Bytes theirs = oracle::pkey::sign(pkcs8, "SHA384", msg);
        EXPECT_TRUE(digest_verify(pub.get(), EVP_sha384(), msg, theirs));
        EXPECT_FALSE(digest_verify(pub.get(), EVP_sha256(), msg, theirs));
        // The mismatch above is expected to fail and may leave errors queued; they must not leak
        // into the next curve's checks.
        ERR_clear_error();

        // A key generated here agrees with OpenSSL's from both sides.
        const PkeyPtr mine = generate(c.nid);
        ASSERT_TRUE(mine);
        const Bytes my_pkcs8 = marshal(EVP_marshal_private_key, mine.get());
        const Bytes my_spki = marshal(EVP_marshal_public_key, mine.get());
        // The peer is the parsed public key, since agreement needs no private half on that side.
        // The same secret is then computed by OpenSSL from each side's private key, which also
        // proves that the PKCS#8 and SubjectPublicKeyInfo written for the new key are readable
        // elsewhere.
        const Bytes secret = derive(mine.get(), pub.get());
        EXPECT_EQ(secret.size(), c.field_len);
        EXPECT_EQ(secret, oracle::pkey::derive(pkcs8, my_spki));
        EXPECT_EQ(secret, oracle::pkey::derive(my_pkcs8, spki));
        EXPECT_TRUE(oracle::pkey::verify(my_spki, "SHA512", msg,
                                         digest_sign(mine.get(), EVP_sha512(), msg)));
    }
}

// Boundary cases around one derivation context and one signing context. `len` is shared by the
// steps and is both input and output, so its value has to be set again before each call that reads
// it as room.
TEST(EcKeys, DerivationAndSigningEdges) {
    const Bytes pkcs8 = oracle::pkey::generate_ec(716);
    const PkeyPtr key = parse(EVP_parse_private_key, pkcs8);
    const PkeyPtr peer = generate(716);
    ASSERT_TRUE(key && peer);
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
    std::size_t len = 0;
    // Without a peer nothing, not even the length.
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::keys_not_set));
    ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    // A null output asks for the length alone, here 521 bits rounded up to 66 bytes.
    ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), nullptr, &len));
    EXPECT_EQ(len, 66u);
    const Bytes full = derive(key.get(), peer.get(), 100);
    EXPECT_EQ(full.size(), 66u);
    // A short buffer is no error for ECDH: the secret is cut to its first 16 bytes. Signing
    // behaves differently, as the 71-byte case further down shows.
    const Bytes prefix = derive(key.get(), peer.get(), 16);
    EXPECT_EQ(prefix, Bytes(full.begin(), full.begin() + 16));
    // A peer on another curve, or of another type, is refused before anything is derived.
    const PkeyPtr p384 = generate(715);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), p384.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::different_parameters));
    const PkeyPtr x25519 = [] {
        const uint8_t raw[32] = {9};
        return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw, 32));
    }();
    // The key type is compared before the curve, which is why this reports different key types and
    // not different parameters. The raw bytes serve just to get a key of another type.
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), x25519.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::different_key_types));

    // The P-256 signature buffer: 72 asked for, 71 refused.
    const PkeyPtr p256 = generate(415);
    CtxPtr sign(EVP_PKEY_CTX_new(p256.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(sign.get()));
    // With a null output the digest is not needed either, only its length. The answer is the upper
    // bound 2 + 2 * (2 + 33) = 72, not the size of a particular signature.
    ASSERT_TRUE(EVP_PKEY_sign(sign.get(), nullptr, &len, nullptr, 32));
    EXPECT_EQ(len, 72u);
    Bytes sig(72);
    const Bytes digest(32, 0x42);
    // The room is measured against that bound of 72, so 71 is refused even though many P-256
    // signatures would fit in it.
    len = 71;
    EXPECT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &len, digest.data(), digest.size()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::buffer_too_small));
    // Only the listed digests: MD5 no, SHA3-256 yes.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_md5()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_digest_type));
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha3_256()), 1);
    const Bytes msg = testing::bytes("sha3");
    const Bytes spki = marshal(EVP_marshal_public_key, p256.get());
    EXPECT_TRUE(
        oracle::pkey::verify(spki, "SHA3-256", msg, digest_sign(p256.get(), EVP_sha3_256(), msg)));
    // The digest-sign pieces: a prepared context signs again over more data.
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    ASSERT_TRUE(EVP_DigestSignInit(&md, nullptr, EVP_sha256(), nullptr, p256.get()));
    ASSERT_TRUE(EVP_DigestSignUpdate(&md, "ab", 2));
    // `len` still holds 71 from the refused call, which would be too little room here as well.
    len = sig.size();
    ASSERT_TRUE(EVP_DigestSignFinal(&md, sig.data(), &len));
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", testing::bytes("ab"),
                                     Bytes(sig.begin(), sig.begin() + std::ptrdiff_t(len))));
    // Finishing left the running hash as it was, so this adds to "ab" and the next signature
    // covers "abc".
    ASSERT_TRUE(EVP_DigestSignUpdate(&md, "c", 1));
    // The previous call replaced `len` with the actual signature length. A 70-byte signature would
    // leave 70 there, below the required 72, and the next call would be refused.
    len = sig.size();
    ASSERT_TRUE(EVP_DigestSignFinal(&md, sig.data(), &len));
    EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", testing::bytes("abc"),
                                     Bytes(sig.begin(), sig.begin() + std::ptrdiff_t(len))));
    EVP_MD_CTX_cleanup(&md);
}

// Follows a curve from a text command to a parameters-only key and on to a full key, then looks at
// refused commands and at how parameters are copied and compared between keys.
TEST(EcKeys, GenerationParametersAndCommands) {
    // The curve by NIST name or object name.
    for (const char* name : {"P-384", "secp384r1"}) {
        SCOPED_TRACE(name);
        CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        ASSERT_TRUE(EVP_PKEY_paramgen_init(ctx.get()));
        ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_paramgen_curve", name), 1);
        EVP_PKEY* params = nullptr;
        ASSERT_TRUE(EVP_PKEY_paramgen(ctx.get(), &params));
        const PkeyPtr owned(params);
        EXPECT_EQ(EVP_PKEY_bits(params), 384);
        EXPECT_EQ(EVP_PKEY_missing_parameters(params), 0);
        // Key generation from a key that carries only the curve.
        CtxPtr gen(EVP_PKEY_CTX_new(params, nullptr));
        ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
        EVP_PKEY* key = nullptr;
        // This context was never given a curve; it takes it from `params`, the key it was created
        // with.
        ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &key));
        const PkeyPtr owned_key(key);
        EXPECT_EQ(EVP_PKEY_cmp_parameters(key, params), 1);
        EXPECT_TRUE(EC_KEY_check_key(EVP_PKEY_get0_EC_KEY(key)));
    }
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()));
    // A refused name sets no curve. The generation attempt further down depends on that: it has to
    // find the context still without parameters.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_paramgen_curve", "P-192"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_curve));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_param_enc", "named_curve"), 1);
    // The text command answers an unsupported value with -2, while the numeric call below returns
    // 0 and queues an error. Callers that test for plain falsehood would take -2 for success.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "ec_param_enc", "explicit"), -2);
    EXPECT_EQ(EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), 0), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_parameters_encoding));
    // Neither a curve nor a key: nothing to generate on, and the address ends up empty.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::no_parameters_set));
    EXPECT_EQ(key, nullptr);

    // Parameters between keys.
    const PkeyPtr p256 = generate(415);
    const PkeyPtr p384 = generate(715);
    PkeyPtr empty(EVP_PKEY_new());
    // The destination has no type yet, so copying gives it both the EC type and the curve. It gets
    // no public point, as the check below confirms.
    ASSERT_TRUE(EVP_PKEY_copy_parameters(empty.get(), p256.get()));
    EXPECT_EQ(EVP_PKEY_id(empty.get()), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_cmp_parameters(empty.get(), p256.get()), 1);
    EXPECT_EQ(EVP_PKEY_get0_EC_KEY(empty.get()) != nullptr &&
                  EC_KEY_get0_public_key(EVP_PKEY_get0_EC_KEY(empty.get())) == nullptr,
              true);
    // A curve once present is not overwritten: `empty` now holds P-256, so P-384 is refused.
    EXPECT_EQ(EVP_PKEY_copy_parameters(empty.get(), p384.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::different_parameters));
    EXPECT_EQ(EVP_PKEY_cmp_parameters(p256.get(), p384.get()), 0);
    PkeyPtr bare(EVP_PKEY_new());
    // EC_KEY_new gives a key without a curve, and the assignment hands its ownership to `bare`.
    // Comparing it yields -2, "cannot tell", as opposed to 0 for two curves that differ.
    ASSERT_TRUE(EVP_PKEY_assign_EC_KEY(bare.get(), EC_KEY_new()));
    EXPECT_EQ(EVP_PKEY_missing_parameters(bare.get()), 1);
    EXPECT_EQ(EVP_PKEY_cmp_parameters(bare.get(), p256.get()), -2);
    EXPECT_EQ(EVP_PKEY_bits(bare.get()), 0);
    PkeyPtr other(EVP_PKEY_new());
    EXPECT_EQ(EVP_PKEY_copy_parameters(other.get(), bare.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::missing_parameters));
    PkeyPtr rsa_key(EVP_PKEY_new());
    ASSERT_TRUE(EVP_PKEY_assign_RSA(rsa_key.get(), RSA_new()));
    EXPECT_EQ(EVP_PKEY_copy_parameters(rsa_key.get(), p256.get()), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::different_key_types));
    EXPECT_EQ(EVP_PKEY_get0_EC_KEY(rsa_key.get()), nullptr);
    EXPECT_EQ(take_error(), evp_error(evp_reason::expecting_an_ec_key_key));
    PkeyPtr null_key(EVP_PKEY_new());
    // Assigning null reports failure but still sets the type, leaving a key typed EC with nothing
    // inside.
    EXPECT_EQ(EVP_PKEY_assign_EC_KEY(null_key.get(), nullptr), 0);
    EXPECT_EQ(EVP_PKEY_id(null_key.get()), EVP_PKEY_EC);
}

// Builds encodings by hand from one OpenSSL key, changing one detail at a time, so that a refusal
// can be put down to that detail. The accepted forms are written back to see what is normalised.
TEST(EcKeys, EncodedFormsTheLayerRefusesOrKeeps) {
    const int p256 = 415;
    const oracle::ec::Key k = oracle::ec::generate(p256);
    const Bytes pkcs8 = oracle::pkey::generate_ec(p256);
    const Bytes spki = oracle::pkey::public_der(pkcs8);
    // Explicit parameters: refused in a SubjectPublicKeyInfo, accepted in PKCS#8.
    const Bytes explicit_params = oracle::ec::explicit_parameters(p256, 4);
    // SubjectPublicKeyInfo (version < 0) or PKCS#8 of `version`, with a [1] public key when
    // `pub` is not empty.
    auto wrap = [](const Bytes& algorithm_params, const Bytes& body, int version,
                   const Bytes& pub = {}) {
        // The sign of `version` picks the format. SubjectPublicKeyInfo has no version and a BIT
        // STRING body, tag 0x3, whose first byte counts unused bits; PKCS#8 starts with the
        // version and uses an OCTET STRING.
        const bool priv = version >= 0;
        CBB cbb, outer, alg, oid, field, pub_field;
        CBB_init(&cbb, 0);
        CBB_add_asn1(&cbb, &outer, CBS_ASN1_SEQUENCE);
        if (priv) CBB_add_asn1_uint64(&outer, static_cast<uint64_t>(version));
        CBB_add_asn1(&outer, &alg, CBS_ASN1_SEQUENCE);
        CBB_add_asn1(&alg, &oid, CBS_ASN1_OBJECT);
        CBB_add_bytes(&oid, ec_asn1_meth.oid, ec_asn1_meth.oid_len);
        // The parameters go in verbatim, so the caller passes whole DER elements and may pass more
        // than one, as the `trailing` case does.
        CBB_add_bytes(&alg, algorithm_params.data(), algorithm_params.size());
        CBB_add_asn1(&outer, &field, priv ? CBS_ASN1_OCTETSTRING : 0x3);
        if (!priv) CBB_add_u8(&field, 0);
        CBB_add_bytes(&field, body.data(), body.size());
        if (!pub.empty()) {
            CBB_add_asn1(&outer, &pub_field, CBS_ASN1_CONTEXT_SPECIFIC | 1);
            CBB_add_u8(&pub_field, 0);
            CBB_add_bytes(&pub_field, pub.data(), pub.size());
        }
        // Child lengths are filled in when the parent is flushed. The bytes are then copied out,
        // because cleanup releases the buffer.
        CBB_flush(&cbb);
        Bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
        CBB_cleanup(&cbb);
        return out;
    };
    const Bytes curve_oid = from_hex("06082a8648ce3d030107");
    // The plain form has to parse first; otherwise the refusals that follow could come from a
    // mistake in `wrap`.
    EXPECT_TRUE(parse(EVP_parse_public_key, wrap(curve_oid, k.pub, -1)));
    EXPECT_FALSE(parse(EVP_parse_public_key, wrap(explicit_params, k.pub, -1)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
    Bytes trailing = curve_oid;
    // 05 00 is a well-formed NULL after the curve identifier. It is refused because nothing may
    // follow the curve inside the algorithm.
    trailing.push_back(0x05);
    trailing.push_back(0x00);
    EXPECT_FALSE(parse(EVP_parse_public_key, wrap(trailing, k.pub, -1)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
    const Bytes ec_private = oracle::ec::private_key_der(p256, k.priv, 4);
    const PkeyPtr from_explicit =
        parse(EVP_parse_private_key, wrap(explicit_params, ec_private, 0));
    ASSERT_TRUE(from_explicit);
    // Written back with the named curve, and without [0] inside: OpenSSL's form.
    const PkeyPtr from_named = parse(EVP_parse_private_key, wrap(curve_oid, ec_private, 0));
    ASSERT_TRUE(from_named);
    const Bytes named_pkcs8 = marshal(EVP_marshal_private_key, from_named.get());
    EXPECT_EQ(marshal(EVP_marshal_private_key, from_explicit.get()), named_pkcs8);
    EXPECT_EQ(oracle::pkey::public_der(named_pkcs8),
              marshal(EVP_marshal_public_key, from_named.get()));
    Bytes with_tail = ec_private;
    // The extra byte lies inside the OCTET STRING, after the private key structure, and is refused
    // there. A byte after the outer SEQUENCE is treated differently at the end of this test.
    with_tail.push_back(0);
    EXPECT_FALSE(parse(EVP_parse_private_key, wrap(curve_oid, with_tail, 0)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));

    // A compressed public key stays compressed in PKCS#8 and is written uncompressed in the
    // SubjectPublicKeyInfo; a key without one gets it computed but not written.
    const Bytes compressed_point = oracle::ec::encode(p256, k.pub, 2);
    const PkeyPtr compressed = parse(
        EVP_parse_private_key, wrap(curve_oid, oracle::ec::private_key_der(p256, k.priv, 2), 0));
    ASSERT_TRUE(compressed);
    const Bytes compressed_pkcs8 = marshal(EVP_marshal_private_key, compressed.get());
    // The public key is the last element of the PKCS#8 form, so the point is its tail: 1 + 32 = 33
    // bytes compressed. The SubjectPublicKeyInfo ends in 1 + 2 * 32 = 65 bytes uncompressed.
    EXPECT_EQ(Bytes(compressed_pkcs8.end() - 33, compressed_pkcs8.end()), compressed_point);
    const Bytes compressed_spki = marshal(EVP_marshal_public_key, compressed.get());
    EXPECT_EQ(Bytes(compressed_spki.end() - 65, compressed_spki.end()), k.pub);
    const PkeyPtr no_public = parse(
        EVP_parse_private_key, wrap(curve_oid, oracle::ec::private_key_der(p256, k.priv, 0), 0));
    ASSERT_TRUE(no_public);
    const Bytes no_public_spki = marshal(EVP_marshal_public_key, no_public.get());
    EXPECT_EQ(Bytes(no_public_spki.end() - 65, no_public_spki.end()), k.pub);
    const Bytes no_public_pkcs8 = marshal(EVP_marshal_private_key, no_public.get());
    // 138 bytes with the [1] field, 67 without.
    EXPECT_EQ(named_pkcs8.size(), 138u);
    // The difference is 71 bytes: the [1] element takes 5 bytes of headers plus the 65-byte point,
    // and the outer content grows to 135, which needs one more length byte.
    EXPECT_EQ(no_public_pkcs8.size(), 67u);
    const PkeyPtr again = parse(EVP_parse_private_key, no_public_pkcs8);
    ASSERT_TRUE(again);
    EXPECT_EQ(EVP_PKEY_cmp(again.get(), from_named.get()), 1);

    // PKCS#8 version 2 with a public key is not an EC form; version 0 with one and version 2
    // are no PKCS#8 at all.
    EXPECT_FALSE(parse(EVP_parse_private_key, wrap(curve_oid, ec_private, 1, k.pub)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
    EXPECT_FALSE(parse(EVP_parse_private_key, wrap(curve_oid, ec_private, 0, k.pub)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
    EXPECT_FALSE(parse(EVP_parse_private_key, wrap(curve_oid, ec_private, 2)));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));
    // The argument is the raw INTEGER, and PKCS#8 writes version 2 as the value 1. That value is
    // accepted as long as no outer public key comes with it.
    EXPECT_TRUE(parse(EVP_parse_private_key, wrap(curve_oid, ec_private, 1)));
    // Bytes after the outer SEQUENCE stay in the reader.
    Bytes spki_tail = spki;
    spki_tail.push_back(0xAA);
    CBS cbs;
    CBS_init(&cbs, spki_tail.data(), spki_tail.size());
    const PkeyPtr with_rest(EVP_parse_public_key(&cbs));
    ASSERT_TRUE(with_rest);
    EXPECT_EQ(CBS_len(&cbs), 1u);
}

}  // namespace
}  // namespace qelvo_lc
