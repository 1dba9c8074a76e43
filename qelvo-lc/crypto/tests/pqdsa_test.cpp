// ML-DSA keys through the generic key layer: generation, message and external-mu signing, the
// SubjectPublicKeyInfo and PKCS#8 forms (seed and expanded), raw export and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "pkey_test_util.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/ml_dsa.hpp"
#include "qelvo_lc/pqdsa.hpp"
#include "qelvo_lc/sha.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::CtxPtr;
using testing::from_hex;
using testing::PkeyPtr;
using testing::take_error;

// The parameter set travels on a key without key material, and the keygen context is built from
// that key. Failures are reported with EXPECT because ASSERT needs a function returning void. If
// generation fails, `out` stays null and the caller receives an empty pointer.
PkeyPtr generate(int nid) {
    PkeyPtr params(EVP_PKEY_new());
    EXPECT_EQ(EVP_PKEY_pqdsa_set_params(params.get(), nid), 1);
    CtxPtr ctx(EVP_PKEY_CTX_new(params.get(), nullptr));
    EXPECT_TRUE(ctx);
    // A null `out` makes keygen allocate the key. Ownership then passes to the returned PkeyPtr.
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &out), 1);
    return PkeyPtr(out);
}

// The bytes are copied out before the cleanup frees the builder's buffer. A failed marshal gives
// an empty vector, which the tests use as the sign of a refusal.
Bytes der_of(int (*marshal)(CBB*, const EVP_PKEY*), const EVP_PKEY* pkey) {
    CBB cbb;
    CBB_init(&cbb, 64);
    Bytes out;
    if (marshal(&cbb, pkey)) out.assign(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

// The CBS borrows `der`, so the bytes need to live only until the parser returns. Bytes left after
// the key are not looked at here, so tests that care compare a fresh encoding with the input.
PkeyPtr parse(EVP_PKEY* (*parser)(CBS*), const Bytes& der) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    return PkeyPtr(parser(&cbs));
}

bool digest_sign(EVP_PKEY* pkey, const Bytes& message, Bytes* sig) {
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    std::size_t len = 0;
    // No digest is named, because ML-DSA hashes the message itself. The first EVP_DigestSign has a
    // null output and only stores the needed size in `len`.
    bool ok = EVP_DigestSignInit(&md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(&md, nullptr, &len, message.data(), message.size()) == 1;
    // If the set-up failed, `len` is still 0 and the caller's vector ends up empty. Otherwise it
    // gets its full size before the second call writes through data().
    sig->assign(len, 0);
    ok = ok && EVP_DigestSign(&md, sig->data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_cleanup(&md);
    return ok;
}

// Returns the library's own result, so a test can compare it with 1 or 0. The context is cleaned
// up on both paths.
int digest_verify(EVP_PKEY* pkey, const Bytes& sig, const Bytes& message) {
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    int ok = EVP_DigestVerifyInit(&md, nullptr, nullptr, nullptr, pkey);
    if (ok) ok = EVP_DigestVerify(&md, sig.data(), sig.size(), message.data(), message.size());
    EVP_MD_CTX_cleanup(&md);
    return ok;
}

TEST(Pqdsa, RecordsAndParameterSets) {
    // The queue has to start empty, because the check after the two lookups expects that a failed
    // lookup leaves no error behind.
    ERR_clear_error();
    EXPECT_EQ(PQDSA_find_dsa_by_nid(EVP_PKEY_PQDSA_TYPE), nullptr);
    EXPECT_EQ(PQDSA_find_dsa_by_nid(0), nullptr);
    EXPECT_EQ(ERR_peek_last_error(), 0u);
    PkeyPtr pkey(EVP_PKEY_new());
    // The key type's own id names no parameter set. Unlike the plain lookup above, setting it on a
    // key also queues an error.
    EXPECT_EQ(EVP_PKEY_pqdsa_set_params(pkey.get(), EVP_PKEY_PQDSA_TYPE), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 128));

    // Lengths are in bytes. `bits` is the public key length in bits, for example 1312 * 8 = 10496,
    // and not a security strength.
    struct Set {
        int nid;
        const char* name;
        std::size_t public_len, private_len, signature_len;
        int bits;
    };
    for (const Set& set : {Set{NID_MLDSA44, "MLDSA44", 1312, 2560, 2420, 10496},
                           Set{NID_MLDSA65, "MLDSA65", 1952, 4032, 3309, 15616},
                           Set{NID_MLDSA87, "MLDSA87", 2592, 4896, 4627, 20736}}) {
        SCOPED_TRACE(set.name);
        const PQDSA* dsa = PQDSA_find_dsa_by_nid(set.nid);
        ASSERT_NE(dsa, nullptr);
        EXPECT_STREQ(dsa->display_name, set.name);
        EXPECT_EQ(dsa->public_key_len, set.public_len);
        EXPECT_EQ(dsa->private_key_len, set.private_len);
        EXPECT_EQ(dsa->signature_len, set.signature_len);
        PkeyPtr key = generate(set.nid);
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_id(key.get()), EVP_PKEY_PQDSA_TYPE);
        EXPECT_EQ(EVP_PKEY_bits(key.get()), set.bits);
        EXPECT_EQ(EVP_PKEY_size(key.get()), static_cast<int>(set.signature_len));

        // Message signing and verification through the one-shot calls.
        const Bytes message = bytes("through the generic layer");
        Bytes sig;
        ASSERT_TRUE(digest_sign(key.get(), message, &sig));
        EXPECT_EQ(sig.size(), set.signature_len);
        EXPECT_EQ(digest_verify(key.get(), sig, message), 1);
        // take_error clears the queue after reading it, so each refusal has to be followed by its
        // own check before the next one is provoked.
        EXPECT_EQ(digest_verify(key.get(), sig, bytes("another message")), 0);
        EXPECT_EQ(take_error(), std::make_pair(6, 131));

        // Raw private export is the expanded key, never the seed.
        std::size_t len = 0;
        // A null buffer asks for the length. On the second call `len` goes in as the room
        // available, so it must hold the buffer size by then.
        ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len), 1);
        EXPECT_EQ(len, set.private_len);
        Bytes raw(len);
        ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), raw.data(), &len), 1);
        Bytes pk(set.public_len);
        len = pk.size();
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len), 1);
        Bytes derived(set.public_len);
        // The public key is recomputed from the exported private key and compared with the
        // exported public key. This shows that both exports belong to the same key pair.
        EXPECT_EQ(dsa->method->pack_pk_from_sk(derived.data(), raw.data()), 1);
        EXPECT_EQ(derived, pk);
        // One byte too little room, 1311 for ML-DSA-44, must give an error rather than a cut-off
        // key.
        len = set.public_len - 1;
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len), 0);
        EXPECT_EQ(take_error(), std::make_pair(6, 100));
    }
}

TEST(Pqdsa, SigningBuffersAndExternalMu) {
    PkeyPtr key = generate(NID_MLDSA44);
    ASSERT_TRUE(key);
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    std::size_t len = 0;
    uint8_t mu[64];
    // EVP_PKEY_sign takes a finished 64-byte mu here, not a message. Any 64 bytes will do, since
    // the verify calls below get the same ones.
    std::memset(mu, 0x4D, sizeof mu);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, mu, sizeof mu), 1);
    EXPECT_EQ(len, 2420u);
    // One byte more than the signature needs. The call refuses a `len` of 2421 as well, so a
    // caller cannot just pass a roomy buffer.
    Bytes sig(2421);
    len = sig.size();
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, sizeof mu), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 100));
    // `len` is both input and output, so it is set again before the next signing call.
    len = 2420;
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, sizeof mu), 1);
    // Drops the spare byte. Verification takes sig.size() as the signature length and would refuse
    // 2421 bytes.
    sig.resize(2420);

    CtxPtr vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), mu, sizeof mu), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size() - 1, mu, sizeof mu), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 131));
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), longer.data(), longer.size(), mu, sizeof mu), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 131));
    // An absent signature has its own reason, 118, while signatures of 2419 and 2421 bytes give
    // 131.
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), nullptr, 0, mu, sizeof mu), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 118));
    // A mu of another length is refused, not read past.
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), mu, 63), 0);
    len = 2420;
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, mu, 63), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 68));

    // The message form is mu = SHAKE256(SHAKE256(pk) || 0 || 0 || M): a message signature
    // verifies as an external mu.
    const Bytes message = bytes("m");
    Bytes message_sig;
    ASSERT_TRUE(digest_sign(key.get(), message, &message_sig));
    Bytes pk(1312);
    len = pk.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pk.data(), &len), 1);
    // The first 64 bytes receive the hash of the public key. Two zero bytes and the message
    // follow, so for "m" the second hash reads 64 + 2 + 1 = 67 bytes.
    Bytes input(64);
    SHAKE256(pk.data(), pk.size(), input.data(), 64);
    input.push_back(0);
    input.push_back(0);
    input.insert(input.end(), message.begin(), message.end());
    uint8_t message_mu[64];
    SHAKE256(input.data(), input.size(), message_mu, sizeof message_mu);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), message_sig.data(), message_sig.size(), message_mu, 64),
              1);

    // A public key alone verifies but cannot sign.
    PkeyPtr public_only = parse(EVP_parse_public_key, der_of(EVP_marshal_public_key, key.get()));
    ASSERT_TRUE(public_only);
    EXPECT_EQ(EVP_PKEY_cmp(public_only.get(), key.get()), 1);
    EXPECT_EQ(digest_verify(public_only.get(), message_sig, message), 1);
    CtxPtr pctx(EVP_PKEY_CTX_new(public_only.get(), nullptr));
    // Setting up for signing succeeds even without a private key. The refusal comes from
    // EVP_PKEY_sign once it is given an output buffer.
    ASSERT_EQ(EVP_PKEY_sign_init(pctx.get()), 1);
    len = 2420;
    EXPECT_EQ(EVP_PKEY_sign(pctx.get(), sig.data(), &len, mu, sizeof mu), 0);
    EXPECT_EQ(take_error(), std::make_pair(6, 120));
    // A length query needs no private key.
    EXPECT_EQ(EVP_PKEY_sign(pctx.get(), nullptr, &len, mu, sizeof mu), 1);
    // Keys of different sets are not equal.
    PkeyPtr other = generate(NID_MLDSA65);
    EXPECT_EQ(EVP_PKEY_cmp(other.get(), key.get()), 0);
}

// PKCS#8 of the seed 2a...2a for ML-DSA-44, in its seed form.
const char kSeedPkcs8[] =
    "3034020100300b0609608648016503040311042280202a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a"
    "2a2a2a2a2a2a2a2a";

// PKCS#8 of an ML-DSA-44 key: the private key field holds `key` under `tag`, optionally after
// NULL algorithm parameters.
Bytes ml_dsa44_pkcs8(bool null_params, CBS_ASN1_TAG tag, const uint8_t* key, std::size_t n) {
    // Every child lives as long as the builder: flushing reads them all.
    CBB cbb, info, alg, oid, octets, inner, null_value;
    CBB_init(&cbb, 0);
    // Only the content bytes of the identifier, since CBB_add_asn1 supplies tag and length. The
    // same nine bytes follow 0609 in kSeedPkcs8.
    const uint8_t oid44[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
    CBB_add_asn1(&cbb, &info, CBS_ASN1_SEQUENCE);
    CBB_add_asn1_uint64(&info, 0);
    CBB_add_asn1(&info, &alg, CBS_ASN1_SEQUENCE);
    CBB_add_asn1(&alg, &oid, CBS_ASN1_OBJECT);
    CBB_add_bytes(&oid, oid44, sizeof oid44);
    // The child is opened and left empty, which encodes as 05 00.
    if (null_params) CBB_add_asn1(&alg, &null_value, 0x05);
    CBB_add_asn1(&info, &octets, CBS_ASN1_OCTETSTRING);
    // The key sits in an element of its own inside the OCTET STRING. A 32-byte seed under tag 0x80
    // gives 80 20 and the seed, 34 bytes in all, hence the outer 04 22.
    CBB_add_asn1(&octets, &inner, tag);
    CBB_add_bytes(&inner, key, n);
    // Lengths of open children are filled in by the flush, so it must come before the data and
    // size are read.
    CBB_flush(&cbb);
    Bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

TEST(Pqdsa, Pkcs8SeedAndExpandedForms) {
    const Bytes der = from_hex(kSeedPkcs8);
    PkeyPtr full = parse(EVP_parse_private_key, der);
    ASSERT_TRUE(full);
    // Getting the same bytes back shows that the parsed key kept its seed and did not reduce it to
    // the expanded key.
    EXPECT_EQ(der_of(EVP_marshal_private_key, full.get()), der);
    uint8_t pk[1312], sk[2560];
    // The same 32 bytes as in kSeedPkcs8. Expanding them directly gives a reference public key for
    // the parser and an `sk` for the expanded form below.
    const Bytes seed(32, 0x2a);
    ASSERT_EQ(ml_dsa_44_keypair_internal(pk, sk, seed.data()), 1);
    Bytes raw(1312);
    std::size_t len = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(full.get(), raw.data(), &len), 1);
    EXPECT_EQ(0, std::memcmp(raw.data(), pk, sizeof pk));

    // The expanded form: OCTET STRING of the 2560-byte key.
    auto expanded_der = [](const uint8_t* key, std::size_t n) {
        return ml_dsa44_pkcs8(false, CBS_ASN1_OCTETSTRING, key, n);
    };
    PkeyPtr expanded = parse(EVP_parse_private_key, expanded_der(sk, sizeof sk));
    ASSERT_TRUE(expanded);
    // The expanded form holds no separate public key, yet the parsed key compares equal to the one
    // made from the seed.
    EXPECT_EQ(EVP_PKEY_cmp(expanded.get(), full.get()), 1);
    Bytes sig;
    ASSERT_TRUE(digest_sign(expanded.get(), bytes("x"), &sig));
    EXPECT_EQ(digest_verify(full.get(), sig, bytes("x")), 1);
    // Writing PKCS#8 uses the seed form, and a seed cannot be recovered from an expanded key. Such
    // a key can therefore sign but not be marshalled.
    EXPECT_TRUE(der_of(EVP_marshal_private_key, expanded.get()).empty());
    EXPECT_EQ(take_error(), std::make_pair(6, 130));

    // A private key whose tr does not belong to its other parts.
    uint8_t bad_tr[2560];
    std::memcpy(bad_tr, sk, sizeof sk);
    // The private key starts with two 32-byte fields, so byte 64 is the first byte of tr. One
    // flipped bit leaves the length right and must still be noticed.
    bad_tr[64] ^= 1;
    EXPECT_FALSE(parse(EVP_parse_private_key, expanded_der(bad_tr, sizeof bad_tr)));
    EXPECT_EQ(take_error(), std::make_pair(6, 102));
    // With 2559 bytes the reason is 137, the one for a wrong length, and not the 102 given for
    // inconsistent content.
    EXPECT_FALSE(parse(EVP_parse_private_key, expanded_der(sk, sizeof sk - 1)));
    EXPECT_EQ(take_error(), std::make_pair(6, 137));

    // Seeds of 31 and 33 bytes, other element tags, a NULL parameter.
    auto pkcs8 = [](bool null_params, CBS_ASN1_TAG tag, std::size_t n) {
        const Bytes content(n, 0x2a);
        return ml_dsa44_pkcs8(null_params, tag, content.data(), n);
    };
    // Context-specific tag 0 in primitive form, encoded as 0x80. Adding the constructed bit turns
    // it into 0xA0, which is one of the refused cases.
    const CBS_ASN1_TAG seed_tag = CBS_ASN1_CONTEXT_SPECIFIC | 0;
    // With valid arguments the builder reproduces the known encoding byte for byte. Each refusal
    // below is then due to the one thing its case changes.
    EXPECT_EQ(pkcs8(false, seed_tag, 32), der);
    struct Case {
        const char* what;
        Bytes der;
        int reason;
    };
    const Case cases[] = {
        {"seed of 31 bytes", pkcs8(false, seed_tag, 31), 137},
        {"seed of 33 bytes", pkcs8(false, seed_tag, 33), 137},
        {"tag 0xA0", pkcs8(false, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0, 32), 102},
        {"tag 0x30", pkcs8(false, CBS_ASN1_SEQUENCE, 32), 102},
        {"NULL parameters", pkcs8(true, seed_tag, 32), 102},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parse(EVP_parse_private_key, c.der)) << c.what;
        EXPECT_EQ(take_error(), std::make_pair(6, c.reason)) << c.what;
    }
}

TEST(Pqdsa, SubjectPublicKeyInfoRefusals) {
    PkeyPtr key = generate(NID_MLDSA44);
    const Bytes spki = der_of(EVP_marshal_public_key, key.get());
    // 4 bytes of outer header, 13 of algorithm, 4 of BIT STRING header, 1 for the unused-bit count
    // and 1312 of key make 1334.
    ASSERT_EQ(spki.size(), 1334u);
    // Header: 30 82 05 32, 30 0b 06 09 <oid>, 03 82 05 21 00.
    EXPECT_EQ(testing::to_hex(Bytes(spki.begin(), spki.begin() + 22)),
              "30820532300b06096086480165030403110382052100");
    PkeyPtr back = parse(EVP_parse_public_key, spki);
    ASSERT_TRUE(back);
    EXPECT_EQ(der_of(EVP_marshal_public_key, back.get()), spki);

    // A NULL parameter in the AlgorithmIdentifier.
    Bytes with_null(spki.begin(), spki.end());
    with_null.erase(with_null.begin(), with_null.begin() + 17);  // up to the BIT STRING
    // The two bytes 05 00 raise the algorithm length from 0b to 0d and the outer length from 0532
    // to 0534. Both are adjusted so that the parameter itself is what gets refused.
    Bytes null_der = from_hex("30820534300d06096086480165030403110500");
    null_der.insert(null_der.end(), with_null.begin(), with_null.end());
    EXPECT_FALSE(parse(EVP_parse_public_key, null_der));
    EXPECT_EQ(take_error(), std::make_pair(6, 102));

    // A public key of 1311 bytes.
    Bytes short_der = from_hex("30820531300b060960864801650304031103820520");
    // Copying starts at offset 21, the unused-bit count, and stops one byte early. That gives 1 +
    // 1311 = 1312 bytes, matching the 0520 in the new header, so the DER is well formed and just
    // the key length is wrong.
    short_der.insert(short_der.end(), spki.begin() + 21, spki.end() - 1);
    EXPECT_FALSE(parse(EVP_parse_public_key, short_der));
    EXPECT_EQ(take_error(), std::make_pair(6, 137));
}

}  // namespace
}  // namespace qelvo_lc
