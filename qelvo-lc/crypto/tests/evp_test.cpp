/*
 * Drives HKDF derivation and HMAC key generation through key contexts, checking results, return
 * values and queued error codes. A context is created by type, initialised for one operation,
 * given parameters by text or numeric commands, and then run. Helpers build contexts and turn
 * outputs into hex, which is compared with fixed vectors or with a second HKDF implementation.
 * Parameters stay in the context between calls, so the order of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ossl_oracle.hpp"
#include "pkey_test_util.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/hmac.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::from_hex;
using testing::PkeyPtr;
using testing::to_hex;

// Reads the newest entry without removing it, so a check placed right after a failing call sees
// that call's code even when older errors are still queued.
uint32_t last_error() {
    return ERR_peek_last_error();
}

// RFC 5869, test case 1.
constexpr char kIkm[] = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
constexpr char kSalt[] = "000102030405060708090a0b0c";
constexpr char kInfo[] = "f0f1f2f3f4f5f6f7f8f9";
// Both the expected output of extract-only mode and the key fed to expand-only mode, which skips
// the extract step.
constexpr char kPrk[] = "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5";
constexpr char kOkm[] =
    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";

// Derivation has to be initialised before any parameter is set; commands sent earlier are refused
// with reason 123.
CtxPtr hkdf_ctx(const char* mode, const char* key_hex) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF_TYPE, nullptr));
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
    const EVP_PKEY_METHOD* m = ctx->pmeth;
    EXPECT_EQ(m->ctrl_str(ctx.get(), "md", "SHA256"), 1);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "mode", mode), 1);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "hexkey", key_hex), 1);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "hexsalt", kSalt), 1);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "hexinfo", kInfo), 1);
    return ctx;
}

// Encodes the length the call reports, not the one asked for. "failed" has letters outside hex, so
// it can't be mistaken for an output.
std::string derive(EVP_PKEY_CTX* ctx, std::size_t len) {
    Bytes out(len);
    std::size_t out_len = len;
    if (EVP_PKEY_derive(ctx, out.data(), &out_len) != 1) return "failed";
    return to_hex(out.data(), out_len);
}

TEST(HkdfMethod, EachModeThroughTheGenericLayer) {
    EXPECT_EQ(derive(hkdf_ctx("EXTRACT_AND_EXPAND", kIkm).get(), 42), kOkm);
    auto extract = hkdf_ctx("EXTRACT_ONLY", kIkm);
    // With a null output the call just reports the size, 32 bytes for SHA-256.
    std::size_t size = 0;
    EXPECT_EQ(EVP_PKEY_derive(extract.get(), nullptr, &size), 1);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(derive(extract.get(), 64), kPrk);  // a larger buffer gets the digest size
    EXPECT_EQ(derive(hkdf_ctx("EXPAND_ONLY", kPrk).get(), 42), kOkm);

    // A derivation changes no parameter; a duplicate carries them all and derives the same.
    auto ctx = hkdf_ctx("EXTRACT_AND_EXPAND", kIkm);
    EXPECT_EQ(derive(ctx.get(), 42), kOkm);
    CtxPtr copy(EVP_PKEY_CTX_dup(ctx.get()));
    ASSERT_NE(copy, nullptr);
    // The source goes first, so a duplicate that merely pointed into it would be caught by the
    // next derivation.
    ctx.reset();
    EXPECT_EQ(derive(copy.get(), 42), kOkm);

    // Info given twice is the two joined (OpenSSL as the oracle); text values are bytes.
    EXPECT_EQ(copy->pmeth->ctrl_str(copy.get(), "info", "more"), 1);
    // Unlike info, a second key replaces the first, so the expected value uses "text key" alone.
    EXPECT_EQ(copy->pmeth->ctrl_str(copy.get(), "key", "text key"), 1);
    Bytes info = from_hex(kInfo);
    info.insert(info.end(), {'m', 'o', 'r', 'e'});
    const Bytes key = testing::bytes("text key");
    // 50 bytes is more than one 32-byte SHA-256 block, so expansion has to chain a second one.
    EXPECT_EQ(derive(copy.get(), 50),
              to_hex(oracle::hkdf("SHA256", 0, key, from_hex(kSalt), info, 50)));
}

TEST(HkdfMethod, RefusalsAndErrorCodes) {
    auto ctx = hkdf_ctx("EXTRACT_AND_EXPAND", kIkm);
    EVP_PKEY_CTX* c = ctx.get();
    const EVP_PKEY_METHOD* m = c->pmeth;
    ERR_clear_error();
    // A bad value gives 0 and an unknown command name gives -2. "abc" is refused because three hex
    // digits don't make whole bytes.
    EXPECT_EQ(m->ctrl_str(c, "mode", "EXPAND"), 0);
    EXPECT_EQ(last_error(), 0u);
    EXPECT_EQ(m->ctrl_str(c, "key", nullptr), 0);
    EXPECT_EQ(m->ctrl_str(c, "hexkey", "abc"), 0);
    EXPECT_EQ(m->ctrl_str(c, "colour", "red"), -2);
    for (int mode : {3, -1}) {
        EXPECT_EQ(EVP_PKEY_CTX_hkdf_mode(c, mode), 0);
        EXPECT_EQ(last_error(), err_pack(err_lib::evp, 114));
    }
    EXPECT_EQ(EVP_PKEY_CTX_ctrl(c, -1, -1, 4242, 0, nullptr), 0);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 101));
    EXPECT_EQ(m->ctrl_str(c, "md", "no-such-digest"), 0);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 111));

    // Mode 1 with room for one byte less than the digest.
    EXPECT_EQ(EVP_PKEY_CTX_hkdf_mode(c, 1), 1);
    EXPECT_EQ(derive(c, 31), "failed");
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 100));
    // An empty key never reaches HKDF.
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(c, nullptr, 0), 1);
    // Mode 1 is still set and 32 bytes is enough room, so the cause is now the key: reason 120
    // instead of 100.
    EXPECT_EQ(derive(c, 32), "failed");
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 120));

    // No digest yet; commands before derivation has started; a context of another type.
    CtxPtr fresh(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF_TYPE, nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_hkdf_mode(fresh.get(), 0), 0);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 123));
    ASSERT_EQ(EVP_PKEY_derive_init(fresh.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(fresh.get(), from_hex(kIkm).data(), 22), 1);
    // The key is set but no digest is, which gives reason 118.
    EXPECT_EQ(derive(fresh.get(), 32), "failed");
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 118));
    CtxPtr hmac(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC_TYPE, nullptr));
    // With an operation already started, the refusal comes from the context's type, not from
    // missing initialisation.
    ASSERT_EQ(EVP_PKEY_keygen_init(hmac.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_hkdf_mode(hmac.get(), 0), 0);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 125));
    EXPECT_EQ(EVP_PKEY_derive_init(hmac.get()), 0);
}

// Key generation through the HMAC method hands over exactly the key set beforehand.
PkeyPtr hmac_keygen(const char* name, const char* value) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC_TYPE, nullptr));
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    if (name != nullptr) {
        EXPECT_EQ(ctx->pmeth->ctrl_str(ctx.get(), name, value), 1);
    }
    // Starts as null so that key generation allocates the object; the returned pointer then owns
    // it.
    EVP_PKEY* pkey = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &pkey), 1);
    return PkeyPtr(pkey);
}

// The first call, with no buffer, yields the length; the second takes that length as capacity and
// fills the buffer. For an empty key both report 0.
std::string raw_key(const EVP_PKEY* pkey) {
    std::size_t len = 0;
    EXPECT_EQ(pkey->ameth->get_priv_raw(pkey, nullptr, &len), 1);
    Bytes out(len);
    EXPECT_EQ(pkey->ameth->get_priv_raw(pkey, out.data(), &len), 1);
    return to_hex(out.data(), len);
}

TEST(HmacMethod, KeyGenerationAndRawAccess) {
    // The leading zero byte shows that the key is kept by length, not as a terminated string.
    auto hex = hmac_keygen("hexkey", "00ff10");
    ASSERT_NE(hex, nullptr);
    EXPECT_EQ(EVP_PKEY_id(hex.get()), EVP_PKEY_HMAC_TYPE);
    EXPECT_EQ(raw_key(hex.get()), "00ff10");
    EXPECT_EQ(EVP_PKEY_size(hex.get()), 64);
    EXPECT_EQ(raw_key(hmac_keygen("key", "abc").get()), "616263");
    EXPECT_EQ(raw_key(hmac_keygen(nullptr, nullptr).get()), "");  // the empty key

    // One byte too little room: refused, capacity unchanged.
    std::size_t capacity = 2;
    uint8_t buf[2];
    EXPECT_EQ(hex->ameth->get_priv_raw(hex.get(), buf, &capacity), 0);
    EXPECT_EQ(capacity, 2u);
    // A key object that holds a key takes no other.
    EXPECT_EQ(hex->ameth->set_priv_raw(hex.get(), buf, 2, nullptr, 0), 0);
    PkeyPtr empty(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_set_type(empty.get(), EVP_PKEY_HMAC_TYPE), 1);
    EXPECT_EQ(empty->ameth->set_priv_raw(empty.get(), buf, 2, nullptr, 0), 1);
    // The size is 64 for this two-byte key as for the three-byte one above, so it doesn't follow
    // the key's length.
    EXPECT_EQ(EVP_PKEY_size(empty.get()), 64);
}

TEST(HmacMethod, ControlsAndCopies) {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC_TYPE, nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    const EVP_PKEY_METHOD* m = ctx->pmeth;
    ERR_clear_error();
    const uint8_t byte = 1;
    // 32768 is one above the largest signed 16-bit value. Only one byte stands behind the pointer,
    // so the length must be refused before any data is read.
    for (int len : {32768, -1})
        EXPECT_EQ(m->ctrl(ctx.get(), EVP_PKEY_CTRL_SET_MAC_KEY_CMD, len, (void*)&byte), -2);
    EXPECT_EQ(last_error(), 0u);
    EXPECT_EQ(m->ctrl(ctx.get(), 4242, 0, nullptr), -2);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 101));
    EXPECT_EQ(m->ctrl_str(ctx.get(), "key", nullptr), 0);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "colour", "red"), -2);
    EXPECT_EQ(m->ctrl_str(ctx.get(), "hexkey", "abc"), 0);
    EXPECT_EQ(m->keygen(ctx.get(), nullptr), 0);
    EXPECT_EQ(last_error(), err_pack(err_lib::crypto, 67));

    // A copy owns its pending key: it survives the source, and the source's key survives it.
    ASSERT_EQ(m->ctrl_str(ctx.get(), "hexkey", "a1b2c3"), 1);
    CtxPtr copy(EVP_PKEY_CTX_dup(ctx.get()));
    ASSERT_NE(copy, nullptr);
    // Two copies are taken so that the second can be used after both the source and the first copy
    // are gone.
    CtxPtr second(EVP_PKEY_CTX_dup(ctx.get()));
    ctx.reset();
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(copy.get(), &pkey), 1);
    PkeyPtr owned(pkey);
    EXPECT_EQ(raw_key(pkey), "a1b2c3");
    copy.reset();
    // Reset so that the second generation makes its own object instead of being handed the one
    // already owned above.
    pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(second.get(), &pkey), 1);
    PkeyPtr owned2(pkey);
    EXPECT_EQ(raw_key(pkey), "a1b2c3");
}

TEST(KeyLayer, UnknownTypes) {
    ERR_clear_error();
    EXPECT_EQ(EVP_PKEY_CTX_new_id(12345, nullptr), nullptr);
    EXPECT_EQ(last_error(), err_pack(err_lib::evp, 128));
    ASSERT_NE(err_peek_last_data(), nullptr);
    EXPECT_STREQ(err_peek_last_data(), "algorithm 12345");
    // Without a key object the call just tells whether the type is known: 1 for HMAC, 0 for 12345.
    EXPECT_EQ(EVP_PKEY_set_type(nullptr, EVP_PKEY_HMAC_TYPE), 1);
    EXPECT_EQ(EVP_PKEY_set_type(nullptr, 12345), 0);
    EXPECT_EQ(EVP_PKEY_CTX_new(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace qelvo_lc
