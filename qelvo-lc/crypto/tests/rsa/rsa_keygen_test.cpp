// RSA key generation, directly and through the key layer: the bounds every key must hold,
// OpenSSL accepting the keys and what they sign, sizes and exponents refused, the FIPS check.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../ossl_pkey.hpp"
#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::marshal;
using testing::parse;
using testing::PkeyPtr;
using testing::Rsa;
using testing::rsa_error;
using testing::take_error;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn word(BN_ULONG w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

// The bounds of FIPS 186-4, B.3.3 on a generated key of `bits` bits.
void expect_bounds(const RSA* rsa, unsigned bits) {
    EXPECT_EQ(BN_num_bits(rsa->n), bits);
    EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
    Bn diff(BN_new()), bound(BN_new());
    ASSERT_TRUE(BN_sub(diff.get(), rsa->p, rsa->q));
    ASSERT_TRUE(BN_set_bit(bound.get(), static_cast<int>(bits / 2 - 100)));
    EXPECT_GT(BN_cmp(diff.get(), bound.get()), 0);
    Bn d_bound(BN_new());
    ASSERT_TRUE(BN_set_bit(d_bound.get(), static_cast<int>(bits / 2)));
    EXPECT_GT(BN_cmp(rsa->d, d_bound.get()), 0);
    EXPECT_EQ(BN_num_bits(rsa->p), bits / 2);
    EXPECT_EQ(BN_num_bits(rsa->q), bits / 2);
    EXPECT_TRUE(RSA_check_key(rsa));
}

PkeyPtr generate(int type, int bits, void (*setup)(EVP_PKEY_CTX*) = nullptr) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) ||
        !EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits))
        return nullptr;
    if (setup != nullptr) setup(ctx.get());
    if (!EVP_PKEY_keygen(ctx.get(), &key)) return nullptr;
    return PkeyPtr(key);
}

TEST(RsaKeygen, GeneratedKeysWorkWithOpenssl) {
    const PkeyPtr key = generate(EVP_PKEY_RSA, 2048);
    ASSERT_TRUE(key);
    const RSA* rsa = EVP_PKEY_get0_RSA(key.get());
    expect_bounds(rsa, 2048);
    EXPECT_TRUE(BN_is_word(rsa->e, 65537));
    EXPECT_TRUE(RSA_check_fips(const_cast<RSA*>(rsa)));

    const Bytes pkcs8 = marshal(EVP_marshal_private_key, key.get());
    const Bytes spki = marshal(EVP_marshal_public_key, key.get());
    EXPECT_TRUE(oracle::pkey::check_private(pkcs8));
    const Bytes msg = testing::bytes("signed with a key made here");
    for (int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING}) {
        SCOPED_TRACE(padding);
        EVP_MD_CTX md;
        EVP_MD_CTX_init(&md);
        EVP_PKEY_CTX* pctx = nullptr;
        Bytes sig(256);
        std::size_t len = sig.size();
        ASSERT_TRUE(EVP_DigestSignInit(&md, &pctx, EVP_sha256(), nullptr, key.get()));
        ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_padding(pctx, padding));
        if (padding == RSA_PKCS1_PSS_PADDING) {
            ASSERT_TRUE(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST));
        }
        ASSERT_TRUE(EVP_DigestSign(&md, sig.data(), &len, msg.data(), msg.size()));
        EVP_MD_CTX_cleanup(&md);
        EXPECT_TRUE(oracle::pkey::verify(spki, "SHA256", msg, sig, {padding, 32, ""}));
    }
    // What OpenSSL encrypts to it, it opens.
    const Bytes ct = oracle::pkey::encrypt(spki, RSA_PKCS1_OAEP_PADDING, "SHA256", {}, msg);
    CtxPtr dec(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_decrypt_init(dec.get()));
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(dec.get(), "rsa_padding_mode", "oaep"), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(dec.get(), "rsa_oaep_md", "sha256"), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(dec.get(), "rsa_mgf1_md", "sha256"), 1);
    Bytes out(256);
    std::size_t len = out.size();
    ASSERT_TRUE(EVP_PKEY_decrypt(dec.get(), out.data(), &len, ct.data(), ct.size()));
    out.resize(len);
    EXPECT_EQ(out, msg);
}

TEST(RsaKeygen, SizesExponentsAndRefusals) {
    // Sizes round down to a multiple of 128; below 256 nothing is made.
    struct Size {
        int asked;
        unsigned made;
    } sizes[] = {{300, 256}, {767, 640}};
    const Bn f4 = word(65537);
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.asked);
        Rsa rsa(RSA_new());
        ASSERT_TRUE(RSA_generate_key_ex(rsa.get(), s.asked, f4.get(), nullptr));
        expect_bounds(rsa.get(), s.made);
    }
    Rsa small(RSA_new());
    EXPECT_FALSE(RSA_generate_key_ex(small.get(), 255, f4.get(), nullptr));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::key_size_too_small));
    EXPECT_EQ(small->n, nullptr);

    // e = 3 is taken; 2^32 + 1, 1 and even exponents are not.
    Rsa three(RSA_new());
    const Bn e3 = word(3);
    ASSERT_TRUE(RSA_generate_key_ex(three.get(), 512, e3.get(), nullptr));
    expect_bounds(three.get(), 512);
    EXPECT_TRUE(BN_is_word(three->e, 3));
    for (BN_ULONG e : {(1ull << 32) + 1, 1ull, 65536ull}) {
        SCOPED_TRACE(e);
        Rsa rsa(RSA_new());
        const Bn bad = word(e);
        EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 512, bad.get(), nullptr));
        EXPECT_EQ(take_error(), rsa_error(rsa_reason::bad_e_value));
    }
    // A new key replaces the old one whole; a failed one leaves it.
    const Bn old_n(BN_dup(three->n));
    EXPECT_FALSE(RSA_generate_key_ex(three.get(), 100, f4.get(), nullptr));
    EXPECT_EQ(BN_cmp(three->n, old_n.get()), 0);
    ERR_clear_error();
    ASSERT_TRUE(RSA_generate_key_ex(three.get(), 512, f4.get(), nullptr));
    EXPECT_NE(BN_cmp(three->n, old_n.get()), 0);
    EXPECT_TRUE(BN_is_word(three->e, 65537));

    // The FIPS check: e = 3 is too small, and so is a modulus with a small factor.
    Rsa e3_key(RSA_new());
    ASSERT_TRUE(RSA_generate_key_ex(e3_key.get(), 512, e3.get(), nullptr));
    EXPECT_FALSE(RSA_check_fips(e3_key.get()));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::public_key_validation_failed));
    Rsa factor(RSA_new());
    factor->n = BN_dup(EVP_PKEY_get0_RSA(generate(EVP_PKEY_RSA, 512).get())->n);
    ASSERT_TRUE(BN_mul_word(factor->n, 751));
    factor->e = BN_dup(f4.get());
    EXPECT_TRUE(RSA_check_key(factor.get()));
    EXPECT_FALSE(RSA_check_fips(factor.get()));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::public_key_validation_failed));
    // A public key passes the FIPS check without a signature.
    Rsa public_only(RSA_new());
    public_only->n = BN_dup(EVP_PKEY_get0_RSA(generate(EVP_PKEY_RSA, 512).get())->n);
    public_only->e = BN_dup(f4.get());
    EXPECT_TRUE(RSA_check_fips(public_only.get()));
    // The FIPS generation: sizes from 2048 in steps of 128, e = 65537, the FIPS check passed.
    Rsa fips(RSA_new());
    EXPECT_FALSE(RSA_generate_key_fips(fips.get(), 3000, nullptr));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::bad_rsa_parameters));
    ASSERT_TRUE(RSA_generate_key_fips(fips.get(), 2048, nullptr));
    expect_bounds(fips.get(), 2048);
    EXPECT_TRUE(BN_is_word(fips->e, 65537));
}

TEST(RsaKeygen, CallbacksAndTheKeyLayer) {
    // A callback stopping at the end of a stage ends generation at once, with no new attempt.
    struct Count {
        int stage_events = 0;
    } count;
    BN_GENCB* cb = BN_GENCB_new();
    BN_GENCB_set(
        cb,
        [](int event, int, BN_GENCB* gencb) {
            auto* c = static_cast<Count*>(BN_GENCB_get_arg(gencb));
            if (event != 3) return 1;
            ++c->stage_events;
            return 0;
        },
        &count);
    Rsa rsa(RSA_new());
    const Bn f4 = word(65537);
    EXPECT_FALSE(RSA_generate_key_ex(rsa.get(), 512, f4.get(), cb));
    EXPECT_EQ(take_error(), rsa_error(rsa_reason::bn_lib));
    EXPECT_EQ(count.stage_events, 1);
    BN_GENCB_free(cb);

    // Through the key layer the context's callback hears the events.
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(ctx.get()));
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 255), 0);
    EXPECT_EQ(take_error(), std::make_pair(err_lib::evp, evp_reason::invalid_keybits));
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_bits", "768"), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_keygen_pubexp", "0x10001"), 1);
    std::vector<int> events;
    ctx->app_data = &events;
    ctx->pkey_gencb = [](EVP_PKEY_CTX* c) {
        static_cast<std::vector<int>*>(c->app_data)->push_back(c->keygen_info[0]);
        return 1;
    };
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(EVP_PKEY_keygen(ctx.get(), &key));
    const PkeyPtr owned(key);
    EXPECT_EQ(EVP_PKEY_bits(key), 768);
    EXPECT_EQ(std::count(events.begin(), events.end(), 3), 2);
    EXPECT_GT(std::count(events.begin(), events.end(), 0), 1);

    // An RSA-PSS context with a digest and a salt length makes a key restricted to them (the
    // MGF1 digest following the digest); with neither, a key without restrictions.
    const PkeyPtr pss = generate(EVP_PKEY_RSA_PSS, 1024, [](EVP_PKEY_CTX* c) {
        // The signature commands' masks leave out key generation; the plain commands do not.
        EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(EVP_sha256()));
        EVP_PKEY_CTX_ctrl(c, -1, -1, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, 32, nullptr);
    });
    ASSERT_TRUE(pss);
    EXPECT_EQ(EVP_PKEY_id(pss.get()), EVP_PKEY_RSA_PSS);
    const RSA* pss_rsa = EVP_PKEY_get0_RSA(pss.get());
    ASSERT_NE(pss_rsa->pss_params, nullptr);
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int salt = 0;
    ASSERT_TRUE(RSASSA_PSS_PARAMS_get(pss_rsa->pss_params, &md, &mgf1, &salt));
    EXPECT_EQ(md, EVP_sha256());
    EXPECT_EQ(mgf1, EVP_sha256());
    EXPECT_EQ(salt, 32);
    CtxPtr sign(EVP_PKEY_CTX_new(pss.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_sign_init(sign.get()));
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha512()), 0);
    EXPECT_EQ(take_error(), std::make_pair(err_lib::evp, evp_reason::invalid_pss_md));
    const PkeyPtr plain_pss = generate(EVP_PKEY_RSA_PSS, 1024);
    ASSERT_TRUE(plain_pss);
    EXPECT_EQ(EVP_PKEY_get0_RSA(plain_pss.get())->pss_params, nullptr);
}

}  // namespace
}  // namespace qelvo_lc
