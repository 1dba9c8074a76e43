// X25519, Ed25519 and Ed25519ph keys through the generic key layer: RFC 8410 encodings (checked
// against OpenSSL's encoders), raw import and export, derivation, signing and verification,
// and the errors each step reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "ossl_oracle.hpp"
#include "ossl_oracle_curve25519.hpp"
#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::from_hex;
using testing::to_hex;

// unique_ptr calls this for non-null pointers, so a failed constructor call can be wrapped
// directly and tested as an empty Key.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

// Looks at the newest queue entry and leaves the queue as it is. Where an equal error from an
// earlier step could satisfy the check, the tests call ERR_clear_error first.
void expect_error(int lib, int reason) {
    EXPECT_EQ(ERR_peek_last_error(), err_pack(lib, reason));
}

// Takes either encoder as a function pointer, so one helper serves public keys and both private
// formats. The bytes are copied out before CBB_cleanup releases the builder's buffer, and a failed
// encoder gives an empty result, which the tests use as the sign of refusal.
Bytes marshal(int (*fn)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    CBB_init(&cbb, 0);
    Bytes out;
    if (fn(&cbb, key)) out.assign(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

// The CBS is a view into der, so der has to live until the parser returns. A null result becomes
// an empty Key. Bytes that the parser leaves unread in the CBS are not reported.
Key parse(EVP_PKEY* (*fn)(CBS*), const Bytes& der) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    return Key(fn(&cbs));
}

// len goes in as the capacity and comes back as the number of bytes written. An empty result means
// failure, which keeps it distinct from a 32-byte key.
Bytes raw(int (*fn)(const EVP_PKEY*, uint8_t*, std::size_t*), const EVP_PKEY* key) {
    Bytes out(32);
    std::size_t len = out.size();
    if (!fn(key, out.data(), &len)) return {};
    out.resize(len);
    return out;
}

// oid_hex holds the content bytes of the object identifier. The two types share the prefix 2b65,
// so the expected encodings write that part out and append oid_hex + 4, which is "6e" or "70".
struct TypeCase {
    int type;
    bool ed25519;
    const char* oid_hex;
};
const TypeCase kTypes[] = {{EVP_PKEY_X25519, false, "2b656e"}, {EVP_PKEY_ED25519, true, "2b6570"}};

TEST(Curve25519Keys, EncodingsMatchOpenSsl) {
    // A fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937_64 rng(31);
    for (const auto& t : kTypes) {
        SCOPED_TRACE(t.type);
        Bytes priv(32);
        for (auto& b : priv) b = static_cast<uint8_t>(rng());
        Key key(EVP_PKEY_new_raw_private_key(t.type, nullptr, priv.data(), priv.size()));
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_id(key.get()), t.type);
        // Both types report 253 bits, although the stored key takes 32 bytes.
        EXPECT_EQ(EVP_PKEY_bits(key.get()), 253);
        // The size is that of the largest output of an operation: a 64-byte signature or a 32-byte
        // shared secret.
        EXPECT_EQ(EVP_PKEY_size(key.get()), t.ed25519 ? 64 : 32);
        const Bytes pub = raw(EVP_PKEY_get_raw_public_key, key.get());
        ASSERT_EQ(pub, t.ed25519 ? oracle::ed25519_public(priv) : oracle::x25519_public(priv));
        EXPECT_EQ(raw(EVP_PKEY_get_raw_private_key, key.get()), priv);  // unchanged bytes

        const Bytes spki = marshal(EVP_marshal_public_key, key.get());
        // The outer length 0x2a is 42: 7 bytes of algorithm identifier, then 03 21 00 and the 32
        // key bytes, which make 35. The identifier has no parameters field.
        EXPECT_EQ(to_hex(spki),
                  "302a300506032b65" + std::string(t.oid_hex + 4) + "032100" + to_hex(pub));
        EXPECT_EQ(spki, oracle::spki_der(t.ed25519, pub));
        const Bytes v1 = marshal(EVP_marshal_private_key, key.get());
        // 48 is 2 bytes of outer header, 3 of version, 7 of algorithm identifier, 4 for the two
        // nested OCTET STRING headers and 32 of key.
        EXPECT_EQ(v1.size(), 48u);
        EXPECT_EQ(v1, oracle::pkcs8_der(t.ed25519, priv));
        const Bytes v2 = marshal(EVP_marshal_private_key_v2, key.get());
        // Version 2 carries the number 1 and appends the public key under tag 0x81. Its body is 3
        // + 7 + 36 + 35 = 81 bytes, hence the length 0x51.
        EXPECT_EQ(to_hex(v2), "3051020101300506032b65" + std::string(t.oid_hex + 4) + "04220420" +
                                  to_hex(priv) + "812100" + to_hex(pub));

        // Each decodes back to the same key.
        const Key from_spki = parse(EVP_parse_public_key, spki);
        ASSERT_TRUE(from_spki);
        EXPECT_EQ(EVP_PKEY_cmp(from_spki.get(), key.get()), 1);
        for (const Bytes& der : {v1, v2}) {
            const Key back = parse(EVP_parse_private_key, der);
            ASSERT_TRUE(back);
            EXPECT_EQ(EVP_PKEY_id(back.get()), t.type);
            EXPECT_EQ(raw(EVP_PKEY_get_raw_private_key, back.get()), priv);
            EXPECT_EQ(EVP_PKEY_cmp(back.get(), key.get()), 1);
        }
        // A public-only key has no private encodings and no private export, even for a length.
        ERR_clear_error();
        EXPECT_TRUE(marshal(EVP_marshal_private_key, from_spki.get()).empty());
        expect_error(err_lib::evp, evp_reason::not_a_private_key);
        // A null output asks for the length. The private export refuses even that on a public-only
        // key, while the public export below answers 32.
        std::size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_raw_private_key(from_spki.get(), nullptr, &len), 0);
        expect_error(err_lib::evp, evp_reason::not_a_private_key);
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(from_spki.get(), nullptr, &len), 1);
        EXPECT_EQ(len, 32u);
        // One byte short of the key: the call has to fail and not write a truncated value.
        len = 31;
        uint8_t small[32];
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(from_spki.get(), small, &len), 0);
        expect_error(err_lib::evp, evp_reason::buffer_too_small);
    }
}

TEST(Curve25519Keys, MalformedEncodingsAreRefused) {
    for (const auto& t : kTypes) {
        SCOPED_TRACE(t.type);
        const Bytes priv(32, 0x11);
        Key key(EVP_PKEY_new_raw_private_key(t.type, nullptr, priv.data(), priv.size()));
        const Bytes pub = raw(EVP_PKEY_get_raw_public_key, key.get());
        const std::string oid = std::string("06032b65") + (t.oid_hex + 4);
        Bytes other_pub = pub;
        // One flipped bit keeps the length right, so the version 2 case below can fail only on the
        // comparison between the two halves.
        other_pub[0] ^= 1;
        // The outer lengths are adjusted to each change, so the refusal comes from the parameters
        // or the key size and not from a broken DER frame. For NULL parameters, 9 + 35 = 44 =
        // 0x2c; for the 31-byte key, 7 + 34 = 41 = 0x29.
        const std::string bad[] = {
            // SubjectPublicKeyInfo: NULL parameters, 31- and 33-byte keys.
            "302c3007" + oid + "0500032100" + to_hex(pub),
            "3029300506032b65" + std::string(t.oid_hex + 4) + "032000" + to_hex(pub).substr(2),
            "302b300506032b65" + std::string(t.oid_hex + 4) + "032200" + to_hex(pub) + "00",
        };
        for (const auto& hex : bad) {
            ERR_clear_error();
            EXPECT_FALSE(parse(EVP_parse_public_key, from_hex(hex))) << hex;
            expect_error(err_lib::evp, evp_reason::decode_error);
        }
        // These frames are consistent too. The 31-byte key has 3 + 7 + 2 + 33 = 45 = 0x2d bytes of
        // body, and the two stray bytes in the second case are counted in the 0x24 of the OCTET
        // STRING around the key.
        const std::string bad_priv[] = {
            // NULL parameters; bytes after the inner OCTET STRING; a 31-byte key; a version 2
            // public key that does not belong to the private key.
            "30300201003007" + oid + "050004220420" + to_hex(priv),
            "3030020100300506032b65" + std::string(t.oid_hex + 4) + "04240420" + to_hex(priv) +
                "0000",
            "302d020100300506032b65" + std::string(t.oid_hex + 4) + "0421041f" +
                to_hex(priv).substr(2),
            "3051020101300506032b65" + std::string(t.oid_hex + 4) + "04220420" + to_hex(priv) +
                "812100" + to_hex(other_pub),
        };
        for (const auto& hex : bad_priv) {
            ERR_clear_error();
            EXPECT_FALSE(parse(EVP_parse_private_key, from_hex(hex))) << hex;
            expect_error(err_lib::evp, evp_reason::decode_error);
        }
        // Raw imports enforce 32 bytes.
        ERR_clear_error();
        EXPECT_FALSE(Key(EVP_PKEY_new_raw_public_key(t.type, nullptr, pub.data(), 31)));
        expect_error(err_lib::evp, evp_reason::decode_error);
        EXPECT_FALSE(Key(EVP_PKEY_new_raw_private_key(t.type, nullptr, priv.data(), 33)));
        expect_error(err_lib::evp, evp_reason::decode_error);
    }
}

TEST(Curve25519Keys, FailedImportKeepsPreviousMaterial) {
    const Bytes priv(32, 0x22);
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
    const Bytes pub = raw(EVP_PKEY_get_raw_public_key, key.get());
    Bytes wrong = pub;
    wrong[3] ^= 0x40;
    const Bytes other(32, 0x33);
    // Calls the method table directly to pass a private key together with a public key that does
    // not belong to it. The mismatch must be found before the stored key is replaced, or the next
    // two checks would see 0x33 bytes or a half-changed key.
    EXPECT_EQ(key->ameth->set_priv_raw(key.get(), other.data(), 32, wrong.data(), 32), 0);
    EXPECT_EQ(raw(EVP_PKEY_get_raw_private_key, key.get()), priv);
    EXPECT_EQ(raw(EVP_PKEY_get_raw_public_key, key.get()), pub);
}

// Generation needs its init call first. The new key is handed to the caller, so it outlives the
// context that made it, and a failure at any step gives an empty Key.
Key generate(int type) {
    Ctx ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* out = nullptr;
    if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_keygen(ctx.get(), &out)) return Key();
    return Key(out);
}

TEST(Curve25519Keys, X25519GenerateAndDerive) {
    Key a = generate(EVP_PKEY_X25519), b = generate(EVP_PKEY_X25519);
    ASSERT_TRUE(a && b);
    const Bytes a_priv = raw(EVP_PKEY_get_raw_private_key, a.get());
    // The stored bytes are the opposite of the clamped form in the five bits that clamping fixes:
    // low three bits set, bit 255 set, bit 254 clear. The scalar therefore has to be clamped when
    // it is used, which the comparison with OpenSSL below confirms.
    EXPECT_EQ(a_priv[0] & 7, 7);
    EXPECT_EQ(a_priv[31] & 0xC0, 0x80);
    EXPECT_EQ(raw(EVP_PKEY_get_raw_public_key, a.get()), oracle::x25519_public(a_priv));

    // Follows the usual order of calls: init, peer, length query, then the real derivation. It
    // returns 0 at the first step that fails.
    auto derive = [](EVP_PKEY* own, EVP_PKEY* peer, Bytes* out) {
        Ctx ctx(EVP_PKEY_CTX_new(own, nullptr));
        if (!EVP_PKEY_derive_init(ctx.get()) || !EVP_PKEY_derive_set_peer(ctx.get(), peer))
            return 0;
        std::size_t len = 0;
        if (!EVP_PKEY_derive(ctx.get(), nullptr, &len) || len != 32) return 0;
        // A non-zero filler, so bytes that the derivation left alone would show up in the
        // comparison with OpenSSL.
        out->assign(len, 0xEE);
        return EVP_PKEY_derive(ctx.get(), out->data(), &len);
    };
    Bytes ab, ba;
    ASSERT_EQ(derive(a.get(), b.get(), &ab), 1);
    ASSERT_EQ(derive(b.get(), a.get(), &ba), 1);
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab, oracle::x25519_derive(a_priv, raw(EVP_PKEY_get_raw_public_key, b.get())));

    // A zero peer value: refused, 32 zero bytes left in the output, the length untouched.
    const Bytes zero(32, 0);
    // The import accepts 32 zero bytes, since a public key is not checked for small order at that
    // point. The refusal comes from the derivation.
    Key zero_peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, zero.data(), 32));
    Ctx ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
    ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), zero_peer.get()));
    // A buffer larger than needed tells an untouched length, 40, from one that was set to 32 on
    // the way to the failure.
    Bytes out(40, 0xEE);
    std::size_t len = out.size();
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 0);
    expect_error(err_lib::evp, evp_reason::invalid_peer_key);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(to_hex(out.data(), 32), std::string(64, '0'));
    len = 31;
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 0);
    expect_error(err_lib::evp, evp_reason::buffer_too_small);

    // A public-only own key cannot derive; a context without a peer has no keys.
    Key pub_only(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                             raw(EVP_PKEY_get_raw_public_key, a.get()).data(), 32));
    Ctx pctx(EVP_PKEY_CTX_new(pub_only.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(pctx.get()));
    // Setting the peer succeeds although the own key has no private half. The error appears at the
    // derivation, and even a length query with a null output runs into it.
    ASSERT_TRUE(EVP_PKEY_derive_set_peer(pctx.get(), b.get()));
    EXPECT_EQ(EVP_PKEY_derive(pctx.get(), nullptr, &len), 0);
    expect_error(err_lib::evp, evp_reason::not_a_private_key);
    Ctx lone(EVP_PKEY_CTX_new(a.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(lone.get()));
    EXPECT_EQ(EVP_PKEY_derive(lone.get(), nullptr, &len), 0);
    expect_error(err_lib::evp, evp_reason::keys_not_set);
    // Unknown control commands are refused; copies always succeed.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(lone.get(), -1, -1, 99, 0, nullptr), 0);
    expect_error(err_lib::evp, evp_reason::command_not_supported);
    Ctx copy(EVP_PKEY_CTX_dup(ctx.get()));
    EXPECT_TRUE(copy);
}

// Ed25519 through a digest context, as a host verifying a peer's signature would.
TEST(Curve25519Keys, Ed25519DigestSignAndVerify) {
    Key key = generate(EVP_PKEY_ED25519);
    ASSERT_TRUE(key);
    const Bytes seed = raw(EVP_PKEY_get_raw_private_key, key.get());
    const Bytes pub = raw(EVP_PKEY_get_raw_public_key, key.get());
    ASSERT_EQ(pub, oracle::ed25519_public(seed));
    const Bytes msg = testing::bytes("message signed in one call");

    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    // No digest is named because Ed25519 hashes the message itself. That is also why the message
    // goes in by one EVP_DigestSign call and not in pieces.
    ASSERT_TRUE(EVP_DigestSignInit(&md, nullptr, nullptr, nullptr, key.get()));
    std::size_t len = 0;
    ASSERT_TRUE(EVP_DigestSign(&md, nullptr, &len, msg.data(), msg.size()));
    ASSERT_EQ(len, 64u);
    Bytes sig(64);
    ASSERT_TRUE(EVP_DigestSign(&md, sig.data(), &len, msg.data(), msg.size()));
    // Ed25519 signatures are deterministic, so the bytes can be compared with OpenSSL's instead of
    // just being verified.
    EXPECT_EQ(sig, oracle::ed25519_sign(seed, msg));
    len = 63;
    EXPECT_EQ(EVP_DigestSign(&md, sig.data(), &len, msg.data(), msg.size()), 0);
    expect_error(err_lib::evp, evp_reason::buffer_too_small);
    EVP_MD_CTX_cleanup(&md);

    // The verifier is built from OpenSSL's encoding of the public key, so it holds no private half
    // and serves the failing signer below as well.
    Key verifier = parse(EVP_parse_public_key, oracle::spki_der(true, pub));
    ASSERT_TRUE(verifier);
    EVP_MD_CTX_init(&md);
    ASSERT_TRUE(EVP_DigestVerifyInit(&md, nullptr, nullptr, nullptr, verifier.get()));
    EXPECT_EQ(EVP_DigestVerify(&md, sig.data(), 64, msg.data(), msg.size()), 1);
    sig[0] ^= 1;
    ERR_clear_error();
    EXPECT_EQ(EVP_DigestVerify(&md, sig.data(), 64, msg.data(), msg.size()), 0);
    expect_error(err_lib::evp, evp_reason::invalid_signature);
    // A wrong signature length counts as an invalid signature when verifying, whereas a short
    // output buffer when signing is buffer_too_small.
    EXPECT_EQ(EVP_DigestVerify(&md, sig.data(), 63, msg.data(), msg.size()), 0);
    expect_error(err_lib::evp, evp_reason::invalid_signature);
    // A public-only key cannot sign.
    EVP_MD_CTX sign_md;
    EVP_MD_CTX_init(&sign_md);
    // Starting a signing operation does not look for the private half, so this succeeds and the
    // refusal comes with EVP_DigestSign.
    ASSERT_TRUE(EVP_DigestSignInit(&sign_md, nullptr, nullptr, nullptr, verifier.get()));
    EXPECT_EQ(EVP_DigestSign(&sign_md, sig.data(), &len, msg.data(), msg.size()), 0);
    expect_error(err_lib::evp, evp_reason::not_a_private_key);
    EVP_MD_CTX_cleanup(&sign_md);
    // No key-operation context at all.
    EVP_MD_CTX bare;
    EVP_MD_CTX_init(&bare);
    // The context was initialised but no key was attached, so the call has to report a null
    // parameter and not follow an unset pointer.
    EXPECT_EQ(EVP_DigestVerify(&bare, sig.data(), 64, msg.data(), msg.size()), 0);
    expect_error(err_lib::crypto, err_reason::passed_null_parameter);
    Ctx copy(EVP_PKEY_CTX_dup(md.pctx));
    EXPECT_TRUE(copy);
    EVP_MD_CTX_cleanup(&md);
}

TEST(Curve25519Keys, Ed25519phThroughTheLayer) {
    const Bytes seed(32, 0x5C);
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519PH, nullptr, seed.data(), 32));
    ASSERT_TRUE(key);
    uint8_t pub[32], priv[64];
    // The direct signing function takes a 64-byte private key, seed followed by public key, while
    // the key layer imports the 32-byte seed. This call builds the long form for the reference
    // signature.
    ED25519_keypair_from_seed(pub, priv, seed.data());
    const Bytes msg = testing::bytes("abc");
    const Bytes digest = oracle::digest("SHA512", msg);
    const uint8_t context[] = {'c', 't', 'x'};

    // The digest context hashes with SHA-512 and signs the digest with the context set.
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx receives a pointer into the digest context. The test does not free it and does not use
    // it after EVP_MD_CTX_cleanup.
    ASSERT_TRUE(EVP_DigestSignInit(&md, &pctx, EVP_sha512(), nullptr, key.get()));
    // The context string has to be set between the init call and the signature, because it is
    // mixed into what gets signed.
    ASSERT_TRUE(EVP_PKEY_CTX_set_signature_context(pctx, context, sizeof context));
    Bytes sig(64);
    std::size_t len = sig.size();
    ASSERT_TRUE(EVP_DigestSign(&md, sig.data(), &len, msg.data(), msg.size()));
    uint8_t expected[64];
    ASSERT_TRUE(ED25519ph_sign_digest(expected, digest.data(), priv, context, sizeof context));
    EXPECT_EQ(to_hex(sig), to_hex(expected, 64));

    // A 256-byte context is refused without an error and keeps the previous one.
    const Bytes long_ctx(256, 'x');
    // Emptying the queue first makes the zero from ERR_peek_error below mean that this refusal
    // added nothing.
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_context(pctx, long_ctx.data(), long_ctx.size()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    const uint8_t* got = nullptr;
    std::size_t got_len = 0;
    ASSERT_EQ(EVP_PKEY_CTX_get0_signature_context(pctx, &got, &got_len), 1);
    EXPECT_EQ(Bytes(got, got + got_len), Bytes(context, context + sizeof context));
    // A null pointer with length zero removes the context, and reading it back gives a null
    // pointer and not an empty buffer.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_context(pctx, nullptr, 0), 1);
    ASSERT_EQ(EVP_PKEY_CTX_get0_signature_context(pctx, &got, &got_len), 1);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(got_len, 0u);
    // Only SHA-512 is a signature digest here.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha256()), 0);
    expect_error(err_lib::evp, evp_reason::command_not_supported);
    EVP_MD_CTX_cleanup(&md);

    // The short-input entries directly: 65 bytes sign their first 64, 63 are too few.
    Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(ctx.get()));
    Bytes longer = digest;
    longer.push_back(0x99);
    len = 64;
    ASSERT_TRUE(EVP_PKEY_sign(ctx.get(), sig.data(), &len, longer.data(), longer.size()));
    // This operation context is new and has no signature context, so the reference is made with a
    // null one.
    ASSERT_TRUE(ED25519ph_sign_digest(expected, digest.data(), priv, nullptr, 0));
    EXPECT_EQ(to_hex(sig), to_hex(expected, 64));
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), 63), 0);
    expect_error(err_lib::evp, evp_reason::buffer_too_small);
    Ctx copy(EVP_PKEY_CTX_dup(ctx.get()));
    ASSERT_TRUE(copy);

    Key verifier(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519PH, nullptr, pub, 32));
    Ctx vctx(EVP_PKEY_CTX_new(verifier.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_verify_init(vctx.get()));
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), expected, 64, digest.data(), 64), 1);
    // A 63-byte digest is reported as an invalid signature here, while the signing call above
    // reports buffer_too_small for the same length.
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), expected, 64, digest.data(), 63), 0);
    expect_error(err_lib::evp, evp_reason::invalid_signature);
    expected[10] ^= 1;
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), expected, 64, digest.data(), 64), 0);
    expect_error(err_lib::evp, evp_reason::invalid_signature);
    // Without its per-operation data a context cannot be copied, sign or take a context.
    Ctx bare(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(bare.get()));
    // Runs the method's own cleanup early to drop the per-operation data while the context itself
    // stays alive.
    bare->pmeth->cleanup(bare.get());
    ERR_clear_error();
    EXPECT_FALSE(Ctx(EVP_PKEY_CTX_dup(bare.get())));
    // ERR_peek_error reads the oldest entry, so the null parameter must be the first error that
    // the copy reports.
    EXPECT_EQ(ERR_peek_error(), err_pack(err_lib::crypto, err_reason::passed_null_parameter));
    len = 64;
    EXPECT_EQ(EVP_PKEY_sign(bare.get(), sig.data(), &len, digest.data(), 64), 0);
    expect_error(err_lib::crypto, err_reason::passed_null_parameter);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_context(bare.get(), context, sizeof context), 0);
    // Ed25519ph keys have no generation of their own.
    Ctx gen(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519PH, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(gen.get()), 0);
}

}  // namespace
}  // namespace qelvo_lc

namespace qelvo_lc {
namespace {

// The openssl command line as the other side: its key files parse here, and what is signed
// and derived here checks out there.
class OpensslCli : public ::testing::Test {
  protected:
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal. Each test gets its own directory and cannot meet files from another run.
    void SetUp() override {
        char tmpl[] = "/tmp/qelvo-c25519-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Google Test also calls this after a failed assertion in the test body, so the key files are
    // removed either way.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The result is pasted unquoted into shell commands. This works because the directory name and
    // the file names used here contain no spaces or shell characters.
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Success means exit status 0. All output is discarded, and a missing openssl program looks
    // the same as a failed command.
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A file that cannot be opened gives an empty result, which then fails the parse or comparison
    // that follows.
    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // next command reads it. An existing file is truncated, which lets a test replace a signature.
    static void write(const std::string& file, const Bytes& data) {
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::string dir_;
};

TEST_F(OpensslCli, Ed25519KeyFromOpensslSignsForIt) {
    ASSERT_TRUE(run("openssl genpkey -algorithm ed25519 -outform DER -out " + path("key.der")));
    ASSERT_TRUE(run("openssl pkey -inform DER -in " + path("key.der") + " -pubout -out " +
                    path("pub.pem")));
    const Key key = parse(EVP_parse_private_key, read(path("key.der")));
    ASSERT_TRUE(key);
    const Bytes msg = testing::bytes("signed here, checked by openssl");
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    ASSERT_TRUE(EVP_DigestSignInit(&md, nullptr, nullptr, nullptr, key.get()));
    Bytes sig(64);
    std::size_t len = sig.size();
    ASSERT_TRUE(EVP_DigestSign(&md, sig.data(), &len, msg.data(), msg.size()));
    EVP_MD_CTX_cleanup(&md);
    write(path("msg"), msg);
    write(path("sig"), sig);
    // With -rawin, pkeyutl treats the input file as the message and not as a finished digest,
    // which matches the one-call signature above.
    const std::string verify = "openssl pkeyutl -verify -rawin -pubin -inkey " + path("pub.pem") +
                               " -in " + path("msg") + " -sigfile " + path("sig");
    EXPECT_TRUE(run(verify));
    // The same command has to fail after one flipped bit, which shows that its earlier success
    // depended on the signature.
    sig[7] ^= 1;
    write(path("sig"), sig);
    EXPECT_FALSE(run(verify));
}

TEST_F(OpensslCli, X25519AgreesWithOpenssl) {
    ASSERT_TRUE(run("openssl genpkey -algorithm x25519 -out " + path("theirs.pem")));
    ASSERT_TRUE(run("openssl pkey -in " + path("theirs.pem") + " -pubout -outform DER -out " +
                    path("theirs_pub.der")));
    const Key ours = generate(EVP_PKEY_X25519);
    ASSERT_TRUE(ours);
    write(path("ours_pub.der"), marshal(EVP_marshal_public_key, ours.get()));
    write(path("ours.der"), marshal(EVP_marshal_private_key, ours.get()));
    // The same secret is computed in three ways: openssl with its private key and our public key,
    // openssl with our private key and its public key, and this library. Both files must match the
    // local result, so an error in either exported encoding shows.
    ASSERT_TRUE(run("openssl pkeyutl -derive -inkey " + path("theirs.pem") +
                    " -peerform DER -peerkey " + path("ours_pub.der") + " -out " +
                    path("secret_theirs")));
    // Our PKCS#8 is read by openssl as well (OpenSSL 3.0 reads version 1 only).
    ASSERT_TRUE(run("openssl pkeyutl -derive -keyform DER -inkey " + path("ours.der") +
                    " -peerform DER -peerkey " + path("theirs_pub.der") + " -out " +
                    path("secret_ours_cli")));
    const Key peer = parse(EVP_parse_public_key, read(path("theirs_pub.der")));
    ASSERT_TRUE(peer);
    Ctx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
    ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    Bytes secret(32);
    std::size_t len = secret.size();
    ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), secret.data(), &len));
    EXPECT_EQ(secret, read(path("secret_theirs")));
    EXPECT_EQ(secret, read(path("secret_ours_cli")));
}

}  // namespace
}  // namespace qelvo_lc
