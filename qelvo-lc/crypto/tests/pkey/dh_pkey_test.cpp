// Diffie-Hellman through the generic key layer: agreement with OpenSSL on ffdhe2048, the
// public-value and parameter checks, DHParameter DER, parameter and key generation, commands.
#include <gtest/gtest.h>

#include "../ossl_pkey.hpp"
#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/dh.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::evp_error;
using testing::from_hex;
using testing::marshal;
using testing::parse;
using testing::PkeyPtr;
using testing::take_error;

// Pairs a reason with the DH library code, the form in which take_error reports are compared.
std::pair<int, int> dh_error(int reason) {
    return {err_lib::dh, reason};
}

// The cast is unchecked, so the key must be a DH key. The result is borrowed: the key still owns
// it, and a test that changes a field through it changes the key itself.
DH* dh_of(const PkeyPtr& key) {
    return static_cast<DH*>(key->pkey);
}

// Makes a new key in the group of params, which may be bare parameters or a complete key such as a
// peer's public key. Returns null on failure and leaves the error queue to the caller.
PkeyPtr keygen_from(EVP_PKEY* params) {
    CtxPtr ctx(EVP_PKEY_CTX_new(params, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) || !EVP_PKEY_keygen(ctx.get(), &key))
        return nullptr;
    return PkeyPtr(key);
}

// Asks for the length with a null output first, then derives into a buffer of that size. The final
// resize follows the length actually written, which without padding can be shorter. Any failure
// gives an empty vector.
Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, int pad) {
    CtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
    std::size_t len = 0;
    if (!ctx || !EVP_PKEY_derive_init(ctx.get()) || !EVP_PKEY_CTX_set_dh_pad(ctx.get(), pad) ||
        !EVP_PKEY_derive_set_peer(ctx.get(), peer) || !EVP_PKEY_derive(ctx.get(), nullptr, &len))
        return {};
    Bytes out(len);
    if (!EVP_PKEY_derive(ctx.get(), out.data(), &len)) return {};
    out.resize(len);
    return out;
}

// Generated at the first call and kept, so the tests in this file share one OpenSSL key pair, held
// as PKCS#8.
const Bytes& theirs() {
    static const Bytes der = oracle::pkey::generate_dh_ffdhe2048();
    return der;
}

TEST(DhKeys, AgreementWithOpenssl) {
    const Bytes their_spki = oracle::pkey::public_der(theirs());
    const PkeyPtr peer = parse(EVP_parse_public_key, their_spki);
    ASSERT_TRUE(peer);
    EXPECT_EQ(EVP_PKEY_id(peer.get()), EVP_PKEY_DH);
    EXPECT_EQ(EVP_PKEY_bits(peer.get()), 2048);
    EXPECT_EQ(EVP_PKEY_size(peer.get()), 256);
    EXPECT_EQ(marshal(EVP_marshal_public_key, peer.get()), their_spki);
    // Our key in their group, made from their key's parameters.
    const PkeyPtr ours = keygen_from(peer.get());
    ASSERT_TRUE(ours);
    // Same group but independent public values: the parameters compare equal (1) while the keys
    // compare different (0).
    EXPECT_EQ(EVP_PKEY_cmp_parameters(ours.get(), peer.get()), 1);
    EXPECT_EQ(EVP_PKEY_cmp(ours.get(), peer.get()), 0);
    const Bytes our_spki = marshal(EVP_marshal_public_key, ours.get());
    const Bytes padded = derive(ours.get(), peer.get(), 1);
    ASSERT_EQ(padded.size(), 256u);
    EXPECT_EQ(padded, oracle::pkey::derive(theirs(), our_spki));
    // Unpadded: the same number without its leading zero bytes.
    const Bytes plain = derive(ours.get(), peer.get(), 0);
    // A secret starts with a zero byte about once in 256 runs, so the expected value is worked out
    // from the padded one and not assumed to be 256 bytes long.
    std::size_t zeros = 0;
    while (zeros < padded.size() && padded[zeros] == 0) ++zeros;
    EXPECT_EQ(plain, Bytes(padded.begin() + static_cast<std::ptrdiff_t>(zeros), padded.end()));

    // No room, or no peer.
    CtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()));
    std::size_t len = 0;
    // Even the length query is refused until a peer is set.
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), nullptr, &len), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::keys_not_set));
    ASSERT_TRUE(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    // One byte short of the 256 that the prime's length requires.
    Bytes out(255);
    len = out.size();
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::buffer_too_small));
    // DH keys have no private encoding.
    EXPECT_TRUE(marshal(EVP_marshal_private_key, ours.get()).empty());
    // Drops whatever the refused encoding queued, so that it cannot be taken for an error of a
    // later test.
    ERR_clear_error();
}

TEST(DhKeys, PublicValueAndParameterChecks) {
    const PkeyPtr peer = parse(EVP_parse_public_key, oracle::pkey::public_der(theirs()));
    ASSERT_TRUE(peer);
    const PkeyPtr ours = keygen_from(peer.get());
    // own points into ours and is changed below, so the checks that follow see the altered key.
    DH* own = dh_of(ours);
    // Acceptable public values run from 2 to p - 2. The cases sit on both sides of that range: 0
    // and 1 below it, p - 1 and p above it. 1 and p - 1 generate subgroups of order 1 and 2, which
    // would leave almost no choice of shared secret.
    BIGNUM* p_minus_1 = BN_dup(own->p);
    BN_sub_word(p_minus_1, 1);
    BIGNUM* zero = BN_new();
    BIGNUM* one = BN_new();
    BN_one(one);
    struct Case {
        const BIGNUM* y;
        int flags;
    } cases[] = {{zero, DH_CHECK_PUBKEY_TOO_SMALL},
                 {one, DH_CHECK_PUBKEY_TOO_SMALL},
                 {p_minus_1, DH_CHECK_PUBKEY_TOO_LARGE},
                 {own->p, DH_CHECK_PUBKEY_TOO_LARGE}};
    uint8_t secret[256];
    for (const Case& c : cases) {
        int flags = 0;
        // A bad value is no failure of the check itself: the call returns success and the verdict
        // is in flags. Deriving with the same value does fail, with -1 and an error.
        ASSERT_TRUE(DH_check_pub_key(own, c.y, &flags));
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(DH_compute_key(secret, c.y, own), -1);
        EXPECT_EQ(take_error(), dh_error(dh_reason::invalid_pubkey));
    }
    // With q = (p - 1) / 2 (ffdhe2048 is a safe prime) a value outside the subgroup is found.
    BIGNUM* q = BN_new();
    ASSERT_TRUE(BN_rshift1(q, own->p));
    // The key takes over q, which is why q is not among the numbers freed below.
    own->q = q;
    BIGNUM* h = BN_new();
    BN_set_word(h, 3);
    // In a safe-prime group half of the values are squares and lie in the subgroup of order q, so
    // counting up from 3 meets an outsider after a few steps. Each value passed on the way must
    // check out with no flags at all.
    for (int flags = 0;; BN_add_word(h, 1)) {
        ASSERT_TRUE(DH_check_pub_key(own, h, &flags));
        if (flags == DH_CHECK_PUBKEY_INVALID) break;
        ASSERT_EQ(flags, 0);
    }
    EXPECT_EQ(DH_compute_key_padded(secret, h, own), -1);
    EXPECT_EQ(take_error(), dh_error(dh_reason::invalid_pubkey));
    // The key's own public value lies in the subgroup.
    int flags = 0;
    ASSERT_TRUE(DH_check_pub_key(own, dh_of(peer)->pub_key, &flags));
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(DH_compute_key_padded(secret, dh_of(peer)->pub_key, own), 256);
    for (BIGNUM* b : {p_minus_1, zero, one, h}) BN_free(b);

    // A public key of 1 is refused when decoded.
    const Bytes params = [&] {
        CBB cbb;
        CBB_init(&cbb, 0);
        DH_marshal_parameters(&cbb, own);
        // The bytes are copied out first, because the cleanup releases the buffer they live in.
        Bytes der(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
        CBB_cleanup(&cbb);
        return der;
    }();
    // Builds SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING } by hand, since the public value
    // 1 has to reach the decoder inside an otherwise well-formed key.
    CBB cbb, spki, alg, oid, bits;
    CBB_init(&cbb, 0);
    CBB_add_asn1(&cbb, &spki, CBS_ASN1_SEQUENCE);
    CBB_add_asn1(&spki, &alg, CBS_ASN1_SEQUENCE);
    CBB_add_asn1(&alg, &oid, CBS_ASN1_OBJECT);
    CBB_add_bytes(&oid, dh_asn1_meth.oid, dh_asn1_meth.oid_len);
    CBB_add_bytes(&alg, params.data(), params.size());
    CBB_add_asn1(&spki, &bits, 0x3);
    // A BIT STRING starts with its count of unused bits, here 0; the INTEGER 1 (02 01 01) follows.
    CBB_add_u8(&bits, 0);
    CBB_add_bytes(&bits, from_hex("020101").data(), 3);
    // Closes the nested elements and fills in their lengths; until then the outer buffer is not
    // complete DER.
    CBB_flush(&cbb);
    const Bytes y_one(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    EXPECT_FALSE(parse(EVP_parse_public_key, y_one));
    EXPECT_EQ(take_error(), evp_error(evp_reason::decode_error));

    // A shared value without a private one.
    DH* bare = DH_new();
    // Without p nothing is taken: the generator stays the caller's.
    BIGNUM* g = BN_new();
    EXPECT_EQ(DH_set0_pqg(bare, nullptr, nullptr, g), 0);
    EXPECT_EQ(bare->g, nullptr);
    BN_free(g);
    EXPECT_EQ(DH_generate_key(bare), 0);
    EXPECT_EQ(take_error(), dh_error(dh_reason::invalid_parameters));
    // On success the numbers pass to bare, so it gets copies; p and g of own stay with their key.
    ASSERT_TRUE(DH_set0_pqg(bare, BN_dup(own->p), nullptr, BN_dup(own->g)));
    EXPECT_EQ(DH_compute_key(secret, dh_of(peer)->pub_key, bare), -1);
    EXPECT_EQ(take_error(), dh_error(dh_reason::no_private_value));
    // Private values: below 2^160 when asked for 160 bits, below p/2 otherwise.
    bare->priv_length = 160;
    ASSERT_TRUE(DH_generate_key(bare));
    EXPECT_LE(BN_num_bits(bare->priv_key), 160u);
    // Cleared so that the next call has to draw a private value anew under the changed length.
    BN_free(bare->priv_key);
    bare->priv_key = nullptr;
    bare->priv_length = 2047;
    ASSERT_TRUE(DH_generate_key(bare));
    BIGNUM* half = BN_new();
    BN_rshift1(half, bare->p);
    EXPECT_LT(BN_cmp(bare->priv_key, half), 0);
    // The lower bound shows that the value is not a short one: a number drawn evenly below p / 2
    // has next to no chance of fitting in 1000 bits.
    EXPECT_GT(BN_num_bits(bare->priv_key), 1000u);
    BN_free(half);
    DH_free(bare);
}

TEST(DhKeys, ParameterEncodingsAndGeneration) {
    // The expected priv_length is 0 where the optional third INTEGER is absent. 2^32 - 1 is the
    // largest value accepted, and its encoding takes five bytes because a leading 00 keeps it
    // positive; 2^32 is one too many and must be refused, not truncated to 0.
    struct Case {
        const char* der;
        bool ok;
        unsigned priv_length;
    } cases[] = {
        // p = 23, g = 5; then privateValueLength 2^32 - 1, 2^32, negative; an even prime, a
        // zero generator, a fourth element.
        {"3006020117020105", true, 0},
        {"300d020117020105020500ffffffff", true, 0xffffffffu},
        {"300d0201170201050205010000000000", false, 0},
        {"30090201170201050201ff", false, 0},
        {"3006020116020105", false, 0},
        {"3006020117020100", false, 0},
        {"300c020117020105020101020101", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        const Bytes der = from_hex(c.der);
        CBS cbs;
        CBS_init(&cbs, der.data(), der.size());
        DH* dh = DH_parse_parameters(&cbs);
        EXPECT_EQ(dh != nullptr, c.ok);
        if (dh != nullptr) {
            EXPECT_EQ(dh->priv_length, c.priv_length);
            CBB cbb;
            CBB_init(&cbb, 0);
            ASSERT_TRUE(DH_marshal_parameters(&cbb, dh));
            // Writing the accepted parameters back has to give the same bytes, so an absent length
            // is left out again and not written as 0.
            EXPECT_EQ(Bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)), der);
            CBB_cleanup(&cbb);
        } else {
            EXPECT_EQ(take_error(), dh_error(dh_reason::decode_error));
        }
        // Refused rows come here with a null pointer, which is accepted.
        DH_free(dh);
    }

    DH* dh = DH_new();
    // A size of zero reports the same reason as one that is too large.
    EXPECT_EQ(DH_generate_parameters_ex(dh, 0, 2, nullptr), 0);
    EXPECT_EQ(take_error(), dh_error(dh_reason::modulus_too_large));
    EXPECT_EQ(DH_generate_parameters_ex(dh, 10001, 2, nullptr), 0);
    EXPECT_EQ(take_error(), dh_error(dh_reason::modulus_too_large));
    EXPECT_EQ(DH_generate_parameters_ex(dh, 256, 1, nullptr), 0);
    // Peeks at the oldest entry and then clears the queue, so further entries queued behind it do
    // not matter.
    EXPECT_EQ(ERR_peek_error(), err_pack(err_lib::dh, dh_reason::bad_generator));
    ERR_clear_error();
    DH_free(dh);

    // Through the key layer: a 256-bit safe prime with generator 2 (p = 11 mod 24).
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr));
    ASSERT_TRUE(EVP_PKEY_paramgen_init(ctx.get()));
    // Two kinds of refusal: a number outside the accepted range returns -2, while text that is no
    // number, or a command of another operation such as dh_pad, returns 0 with an error queued.
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_paramgen_prime_len", "255"), -2);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_paramgen_prime_len", "256"), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_paramgen_generator", "1"), -2);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_paramgen_generator", "x"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "dh_pad", "1"), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::invalid_operation));
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(EVP_PKEY_paramgen(ctx.get(), &raw));
    const PkeyPtr params(raw);
    const DH* made = dh_of(params);
    EXPECT_EQ(BN_num_bits(made->p), 256u);
    // The refused generator settings above have left the generator at 2.
    EXPECT_TRUE(BN_is_word(made->g, 2));
    uint16_t mod24 = 0;
    {
        BIGNUM* t = BN_dup(made->p);
        BIGNUM* r = BN_new();
        BIGNUM* d = BN_new();
        BN_set_word(d, 24);
        BN_CTX* bn_ctx = BN_CTX_new();
        BN_div(nullptr, r, t, d, bn_ctx);
        // A zero remainder has width 0 and no word to read, hence the test before d[0].
        mod24 = static_cast<uint16_t>(r->width == 0 ? 0 : r->d[0]);
        // p is odd, so shifting it right by one gives (p - 1) / 2, which has to be prime as well
        // for a safe prime.
        BN_rshift1(t, made->p);
        EXPECT_EQ(BN_is_prime_fasttest_ex(t, 0, bn_ctx, 1, nullptr), 1);
        BN_CTX_free(bn_ctx);
        BN_free(t);
        BN_free(r);
        BN_free(d);
    }
    // p = 24k + 11 is 3 mod 8, which makes 2 a generator of the whole group, and (p - 1) / 2 = 12k
    // + 5 is then not divisible by 3. The smallest case is p = 11: its half is 5, and 2 has order
    // 10.
    EXPECT_EQ(mod24, 11);
    // Two keys on them agree.
    const PkeyPtr a = keygen_from(params.get());
    const PkeyPtr b = keygen_from(params.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(derive(a.get(), b.get(), 1), derive(b.get(), a.get(), 1));
    // Parameter comparison: another generator differs; missing ones cannot be compared.
    const PkeyPtr other = keygen_from(params.get());
    // Changes g of this key in place and leaves p alone, so the generator by itself has to make
    // the comparison fail.
    BN_set_word(dh_of(other)->g, 5);
    EXPECT_EQ(EVP_PKEY_cmp_parameters(a.get(), other.get()), 0);
    PkeyPtr empty(EVP_PKEY_new());
    // The key takes ownership of the new DH, which has neither p nor g. The comparison then
    // answers -2, distinct from the 0 for parameters that differ.
    ASSERT_TRUE(EVP_PKEY_assign_DH(empty.get(), DH_new()));
    EXPECT_EQ(EVP_PKEY_cmp_parameters(a.get(), empty.get()), -2);
    EXPECT_EQ(EVP_PKEY_missing_parameters(empty.get()), 1);
    // Key generation without a key to take parameters from is refused.
    CtxPtr gen(EVP_PKEY_CTX_new_id(EVP_PKEY_DH, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
    // raw still holds the address of the key that params owns, so it is reset before being passed
    // as an output again.
    raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(gen.get(), &raw), 0);
    EXPECT_EQ(take_error(), evp_error(evp_reason::no_parameters_set));
}

}  // namespace
}  // namespace qelvo_lc
