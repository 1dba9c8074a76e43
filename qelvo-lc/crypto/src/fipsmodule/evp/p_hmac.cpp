// HMAC key objects for the generic key layer: key generation stores the key set beforehand
// (no random key is ever made), and the key-encoding table gives raw access to it.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Makes HMAC key objects out of key bytes supplied by the caller. On the context route a control
// stores the bytes in pending_key and key generation copies them into a new HMAC_KEY owned by the
// EVP_PKEY, so the key must be set before generating. On the raw route hmac_asn1_meth sets, reads
// and frees that same HMAC_KEY directly. Contexts and generated keys hold separate copies and can
// be released in either order.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_hmac";
constexpr int kMaxMacKeyLen = 32767;

// pending_key is embedded in the struct, so release frees its bytes but not the HMAC_KEY itself.
// The digest is borrowed.
struct HMAC_PKEY_CTX {
    const EVP_MD* digest;
    HMAC_CTX ctx;
    HMAC_KEY pending_key;
};

void release(HMAC_PKEY_CTX* hctx) {
    if (hctx == nullptr) return;
    OPENSSL_free(hctx->pending_key.key);
    HMAC_CTX_cleanup(&hctx->ctx);
    OPENSSL_free(hctx);
}

HMAC_PKEY_CTX* make_context() {
    auto* hctx = static_cast<HMAC_PKEY_CTX*>(OPENSSL_zalloc(sizeof(HMAC_PKEY_CTX)));
    // Prepares the embedded HMAC_CTX so that copying into it and cleaning it up are valid even if
    // it was not used in between.
    if (hctx != nullptr) HMAC_CTX_init(&hctx->ctx);
    return hctx;
}

int hmac_init(EVP_PKEY_CTX* pctx) {
    HMAC_PKEY_CTX* hctx = make_context();
    if (hctx == nullptr) return 0;
    pctx->data = hctx;
    return 1;
}

int hmac_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    HMAC_PKEY_CTX* hctx = make_context();
    if (hctx == nullptr) return 0;
    const auto* from = static_cast<const HMAC_PKEY_CTX*>(src->data);
    hctx->digest = from->digest;
    // A context may be copied before a key was set; pending_key then stays empty in the copy. With
    // a key, the copy needs bytes of its own, since each context frees its pending_key.
    if (from->pending_key.key != nullptr &&
        !HMAC_KEY_copy(&hctx->pending_key, &from->pending_key)) {
        release(hctx);
        dst->data = nullptr;
        return 0;
    }
    HMAC_CTX_copy_ex(&hctx->ctx, &from->ctx);
    dst->data = hctx;
    return 1;
}

void hmac_cleanup(EVP_PKEY_CTX* pctx) {
    release(static_cast<HMAC_PKEY_CTX*>(pctx->data));
    pctx->data = nullptr;
}

int hmac_ctrl(EVP_PKEY_CTX* pctx, int type, int p1, void* p2) {
    auto* hctx = static_cast<HMAC_PKEY_CTX*>(pctx->data);
    switch (type) {
        case EVP_PKEY_CTRL_MD_CMD:
            hctx->digest = static_cast<const EVP_MD*>(p2);
            return 1;
        case EVP_PKEY_CTRL_SET_MAC_KEY_CMD:
            // Compared unsigned, so a negative length is out of range too.
            if (static_cast<unsigned>(p1) > static_cast<unsigned>(kMaxMacKeyLen)) return -2;
            // The key bytes arrive in p2 with their length in p1. They go into the context alone;
            // no EVP_PKEY changes until hmac_keygen runs.
            return HMAC_KEY_set(&hctx->pending_key, static_cast<const uint8_t*>(p2),
                                static_cast<std::size_t>(p1));
        default:
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kFile);
            return -2;
    }
}

int hmac_ctrl_str(EVP_PKEY_CTX* pctx, const char* name, const char* value) {
    if (value == nullptr) return 0;
    if (std::strcmp(name, "key") == 0) {
        // The cap keeps the length within what the control accepts and within an int, so the cast
        // below loses nothing.
        const std::size_t len = OPENSSL_strnlen(value, kMaxMacKeyLen);
        return EVP_PKEY_CTX_ctrl(pctx, EVP_PKEY_HMAC_TYPE, evp_op::keygen,
                                 EVP_PKEY_CTRL_SET_MAC_KEY_CMD, static_cast<int>(len),
                                 const_cast<char*>(value));
    }
    if (std::strcmp(name, "hexkey") == 0) {
        // Decodes hex to raw bytes first, so "0a0b" sets a two-byte key. A decoded length of 40000
        // is passed on as -1, which hmac_ctrl reads as 4294967295 and answers with -2.
        std::size_t len = 0;
        uint8_t* bytes = OPENSSL_hexstr2buf(value, &len);
        if (bytes == nullptr) return 0;
        // A decoded length beyond an int is out of range for the control as well.
        const int p1 = len > static_cast<std::size_t>(kMaxMacKeyLen) ? -1 : static_cast<int>(len);
        const int result = EVP_PKEY_CTX_ctrl(pctx, EVP_PKEY_HMAC_TYPE, evp_op::keygen,
                                             EVP_PKEY_CTRL_SET_MAC_KEY_CMD, p1, bytes);
        // The temporary buffer is released whether or not the control succeeded.
        OPENSSL_free(bytes);
        return result;
    }
    return -2;
}

// Turns the pending key into a key object; the digest chosen on the context is not carried over.
// The context keeps its pending key, so it can generate the same key again.
int hmac_keygen(EVP_PKEY_CTX* pctx, EVP_PKEY* pkey) {
    if (pkey == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    const auto* hctx = static_cast<const HMAC_PKEY_CTX*>(pctx->data);
    if (hctx == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kFile);
        return 0;
    }
    HMAC_KEY* key = HMAC_KEY_new();
    if (key == nullptr) return 0;
    // Until EVP_PKEY_assign succeeds the new key belongs to this function, so both failures free
    // its bytes and then the struct. After success pkey owns it and hmac_key_free releases it.
    if (!HMAC_KEY_copy(key, &hctx->pending_key) ||
        !EVP_PKEY_assign(pkey, EVP_PKEY_HMAC_TYPE, key)) {
        OPENSSL_free(key->key);
        OPENSSL_free(key);
        return 0;
    }
    return 1;
}

EVP_PKEY_METHOD hmac_pkey_meth;
CRYPTO_once_t hmac_pkey_meth_once = QELVO_LC_ONCE_INIT;

// Sign and verify stay null in this table, as it covers key generation and its controls.
void EVP_PKEY_hmac_pkey_meth_init() {
    std::memset(&hmac_pkey_meth, 0, sizeof hmac_pkey_meth);
    hmac_pkey_meth.pkey_id = EVP_PKEY_HMAC_TYPE;
    hmac_pkey_meth.init = hmac_init;
    hmac_pkey_meth.copy = hmac_copy;
    hmac_pkey_meth.cleanup = hmac_cleanup;
    hmac_pkey_meth.keygen = hmac_keygen;
    hmac_pkey_meth.ctrl = hmac_ctrl;
    hmac_pkey_meth.ctrl_str = hmac_ctrl_str;
}

int hmac_set_key(EVP_PKEY* pkey, const uint8_t* priv, std::size_t len, const uint8_t*,
                 std::size_t) {
    // A key object that already holds a key is refused, so existing bytes are neither overwritten
    // nor leaked.
    if (pkey->pkey != nullptr) return 0;
    HMAC_KEY* key = HMAC_KEY_new();
    if (key == nullptr) return 0;
    if (!HMAC_KEY_set(key, priv, len)) {
        OPENSSL_free(key);
        return 0;
    }
    pkey->pkey = key;
    return 1;
}

// Follows the two-call pattern: a null out reports the key length, and a second call copies the
// key. *out_len is the capacity going in and the length coming out, so a 16-byte key read into a
// 32-byte buffer sets it to 16.
int hmac_get_key(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    const auto* key = static_cast<const HMAC_KEY*>(pkey->pkey);
    if (key == nullptr || out_len == nullptr) return 0;
    if (out == nullptr) {
        *out_len = key->key_len;
        return 1;
    }
    if (*out_len < key->key_len) return 0;
    *out_len = key->key_len;
    // An empty key may have no byte pointer, and memcpy must not be given null even for zero
    // bytes.
    if (key->key_len != 0) std::memcpy(out, key->key, key->key_len);
    return 1;
}

// The largest output of any digest HMAC accepts, whatever the key.
int hmac_size(const EVP_PKEY*) {
    return 64;
}

void hmac_key_free(EVP_PKEY* pkey) {
    auto* key = static_cast<HMAC_KEY*>(pkey->pkey);
    if (key == nullptr) return;
    // The bytes go first because the struct holds the one pointer to them. Clearing pkey->pkey
    // makes a repeated call return early.
    OPENSSL_free(key->key);
    OPENSSL_free(key);
    pkey->pkey = nullptr;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_hmac_pkey_meth() {
    CRYPTO_once(&hmac_pkey_meth_once, EVP_PKEY_hmac_pkey_meth_init);
    return &hmac_pkey_meth;
}

// Built by a lambda that runs once at initialisation. The empty braces zero the slots not named,
// so the table offers raw access to the private key but none to a public one.
const EVP_PKEY_ASN1_METHOD hmac_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = EVP_PKEY_HMAC_TYPE;
    m.oid_len = 0;
    m.pem_str = "HMAC";
    m.info = "OpenSSL HMAC method";
    m.set_priv_raw = hmac_set_key;
    m.get_priv_raw = hmac_get_key;
    m.pkey_size = hmac_size;
    m.pkey_free = hmac_key_free;
    return m;
}();

}  // namespace qelvo_lc
