// HKDF through the generic key layer: parameters arrive by control commands (or by name) in any
// order and survive a derivation, so one context can derive again.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Runs HKDF behind the generic derive call. Each context owns an HKDF_PKEY_CTX holding mode,
// digest, key, salt and info. The public wrappers pack bytes into a CBS and send them through the
// generic control entry to pkey_hkdf_ctrl, which stores copies; named text options are decoded and
// take the same wrappers. Derivation needs at least a digest and a non-empty key, then picks
// extract, expand or both by mode, reading the stored parameters without changing them.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_hkdf";
// Upper limit on how many characters of a plain text value are taken.
constexpr std::size_t kMaxTextLen = 32767;

// Owns key, salt and the info buffer, but borrows digest. A zero length means the field is not
// set.
struct HKDF_PKEY_CTX {
    int mode;
    const EVP_MD* digest;
    uint8_t* key;
    std::size_t key_len;
    uint8_t* salt;
    std::size_t salt_len;
    CBB info;
};

// Expects info to be initialised, which make_context ensures before handing a context out.
void release(HKDF_PKEY_CTX* hctx) {
    if (hctx == nullptr) return;
    OPENSSL_free(hctx->key);
    OPENSSL_free(hctx->salt);
    CBB_cleanup(&hctx->info);
    OPENSSL_free(hctx);
}

HKDF_PKEY_CTX* make_context() {
    auto* hctx = static_cast<HKDF_PKEY_CTX*>(OPENSSL_zalloc(sizeof(HKDF_PKEY_CTX)));
    if (hctx == nullptr) return nullptr;
    // The info buffer starts with no capacity and grows as bytes are added. On failure the struct
    // alone is freed, as it owns nothing else yet.
    if (!CBB_init(&hctx->info, 0)) {
        OPENSSL_free(hctx);
        return nullptr;
    }
    return hctx;
}

// Replaces an owned byte field with a copy of the reader's bytes; empty on any failure.
int set_bytes(uint8_t** field, std::size_t* field_len, const CBS* bytes) {
    OPENSSL_free(*field);
    *field = nullptr;
    *field_len = 0;
    return CBS_stow(bytes, field, field_len);
}

int pkey_hkdf_init(EVP_PKEY_CTX* pctx) {
    HKDF_PKEY_CTX* hctx = make_context();
    if (hctx == nullptr) return 0;
    pctx->data = hctx;
    return 1;
}

// Builds a deep copy, so source and copy can be changed and cleaned up separately.
int pkey_hkdf_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    HKDF_PKEY_CTX* hctx = make_context();
    if (hctx == nullptr) return 0;
    const auto* from = static_cast<const HKDF_PKEY_CTX*>(src->data);
    hctx->mode = from->mode;
    hctx->digest = from->digest;
    bool ok = true;
    // An empty field is skipped: duplicating zero bytes yields null, which would be mistaken for a
    // failed allocation.
    if (from->key_len > 0) {
        hctx->key = static_cast<uint8_t*>(OPENSSL_memdup(from->key, from->key_len));
        hctx->key_len = from->key_len;
        ok = hctx->key != nullptr;
    }
    if (ok && from->salt_len > 0) {
        hctx->salt = static_cast<uint8_t*>(OPENSSL_memdup(from->salt, from->salt_len));
        hctx->salt_len = from->salt_len;
        ok = hctx->salt != nullptr;
    }
    if (ok) ok = CBB_add_bytes(&hctx->info, CBB_data(&from->info), CBB_len(&from->info)) != 0;
    // The partly filled context is released as a whole; fields not reached yet are still null or
    // empty, which release accepts.
    if (!ok) {
        release(hctx);
        dst->data = nullptr;
        return 0;
    }
    dst->data = hctx;
    return 1;
}

void pkey_hkdf_cleanup(EVP_PKEY_CTX* pctx) {
    if (pctx->data == nullptr) return;
    release(static_cast<HKDF_PKEY_CTX*>(pctx->data));
    pctx->data = nullptr;
}

int pkey_hkdf_ctrl(EVP_PKEY_CTX* pctx, int type, int p1, void* p2) {
    auto* hctx = static_cast<HKDF_PKEY_CTX*>(pctx->data);
    switch (type) {
        case EVP_PKEY_CTRL_HKDF_MODE_CMD:
            // The unsigned comparison rejects negative modes as well: -1 becomes 4294967295, far
            // above the last mode.
            if (static_cast<unsigned>(p1) > static_cast<unsigned>(hkdf_mode::expand_only)) {
                QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_operation, kFile);
                return 0;
            }
            hctx->mode = p1;
            return 1;
        case EVP_PKEY_CTRL_HKDF_MD_CMD:
            hctx->digest = static_cast<const EVP_MD*>(p2);
            return 1;
        case EVP_PKEY_CTRL_HKDF_KEY_CMD:
            // Key and salt replace what was stored before. An empty key is stored with length 0,
            // which derivation later reports as no key set.
            return set_bytes(&hctx->key, &hctx->key_len, static_cast<const CBS*>(p2));
        case EVP_PKEY_CTRL_HKDF_SALT_CMD:
            return set_bytes(&hctx->salt, &hctx->salt_len, static_cast<const CBS*>(p2));
        case EVP_PKEY_CTRL_HKDF_INFO_CMD: {
            const auto* info = static_cast<const CBS*>(p2);
            // Info is appended, not replaced: adding "ab" and then "cd" derives with "abcd".
            return CBB_add_bytes(&hctx->info, CBS_data(info), CBS_len(info));
        }
        default:
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kFile);
            return 0;
    }
}

// Sends a text's bytes (or a hex text decoded) to one of the byte-setting wrappers.
int send_text(EVP_PKEY_CTX* pctx, const char* value, bool hex,
              int (*setter)(EVP_PKEY_CTX*, const uint8_t*, std::size_t)) {
    // The text's terminator is not part of the length, so "abc" sends three bytes.
    if (!hex)
        return setter(pctx, reinterpret_cast<const uint8_t*>(value),
                      OPENSSL_strnlen(value, kMaxTextLen));
    std::size_t len = 0;
    // Two hex digits make one byte, so "0a0b" becomes the bytes 0x0a and 0x0b with len 2. Text
    // that is not valid hex gives null.
    uint8_t* bytes = OPENSSL_hexstr2buf(value, &len);
    if (bytes == nullptr) return 0;
    const int result = setter(pctx, bytes, len);
    // Freeing straight after the call is fine because the control has made its own copy.
    OPENSSL_free(bytes);
    return result;
}

// Maps option names to the same wrappers that callers can use directly. The hex-prefixed names
// differ from the plain ones in decoding alone, so "salt" and "hexsalt" overwrite each other,
// while "info" and "hexinfo" add to one buffer. An unknown mode value returns 0; an unknown option
// name returns -2.
int pkey_hkdf_ctrl_str(EVP_PKEY_CTX* pctx, const char* name, const char* value) {
    if (value == nullptr) return 0;
    if (std::strcmp(name, "mode") == 0) {
        int mode;
        if (std::strcmp(value, "EXTRACT_AND_EXPAND") == 0)
            mode = hkdf_mode::extract_and_expand;
        else if (std::strcmp(value, "EXTRACT_ONLY") == 0)
            mode = hkdf_mode::extract_only;
        else if (std::strcmp(value, "EXPAND_ONLY") == 0)
            mode = hkdf_mode::expand_only;
        else
            return 0;
        return EVP_PKEY_CTX_hkdf_mode(pctx, mode);
    }
    if (std::strcmp(name, "md") == 0)
        return EVP_PKEY_CTX_md(pctx, evp_op::derive, EVP_PKEY_CTRL_HKDF_MD_CMD, value);
    if (std::strcmp(name, "salt") == 0)
        return send_text(pctx, value, false, EVP_PKEY_CTX_set1_hkdf_salt);
    if (std::strcmp(name, "hexsalt") == 0)
        return send_text(pctx, value, true, EVP_PKEY_CTX_set1_hkdf_salt);
    if (std::strcmp(name, "key") == 0)
        return send_text(pctx, value, false, EVP_PKEY_CTX_set1_hkdf_key);
    if (std::strcmp(name, "hexkey") == 0)
        return send_text(pctx, value, true, EVP_PKEY_CTX_set1_hkdf_key);
    if (std::strcmp(name, "info") == 0)
        return send_text(pctx, value, false, EVP_PKEY_CTX_add1_hkdf_info);
    if (std::strcmp(name, "hexinfo") == 0)
        return send_text(pctx, value, true, EVP_PKEY_CTX_add1_hkdf_info);
    return -2;
}

int pkey_hkdf_derive(EVP_PKEY_CTX* pctx, uint8_t* out, std::size_t* out_len) {
    const auto* hctx = static_cast<const HKDF_PKEY_CTX*>(pctx->data);
    // Digest and key are checked before the size query, so asking for a length also needs both
    // set.
    if (hctx->digest == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::missing_parameters, kFile);
        return 0;
    }
    if (hctx->key_len == 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kFile);
        return 0;
    }
    if (out == nullptr) {
        // Extraction yields one digest length, for example 32 bytes with SHA-256. In the other
        // modes the caller chooses the output length, so *out_len is left as it was.
        if (hctx->mode == hkdf_mode::extract_only) *out_len = EVP_MD_size(hctx->digest);
        return 1;
    }
    switch (hctx->mode) {
        case hkdf_mode::extract_and_expand:
            // Fills exactly *out_len bytes. HKDF can expand to at most 255 digest lengths, which
            // is 8160 bytes with SHA-256; a longer request fails.
            return HKDF(out, *out_len, hctx->digest, hctx->key, hctx->key_len, hctx->salt,
                        hctx->salt_len, CBB_data(&hctx->info), CBB_len(&hctx->info));
        case hkdf_mode::extract_only:
            // HKDF_extract writes a full digest and takes no capacity limit, so the room is
            // checked here. It sets *out_len to the written length and makes no use of info.
            if (*out_len < EVP_MD_size(hctx->digest)) {
                QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
                return 0;
            }
            return HKDF_extract(out, out_len, hctx->digest, hctx->key, hctx->key_len, hctx->salt,
                                hctx->salt_len);
        case hkdf_mode::expand_only:
            // The stored key is taken as the pseudorandom key from an earlier extraction, and the
            // salt is not used.
            return HKDF_expand(out, *out_len, hctx->digest, hctx->key, hctx->key_len,
                               CBB_data(&hctx->info), CBB_len(&hctx->info));
        default:
            QELVO_LC_PUT_ERROR(err_lib::evp, err_reason::internal_error, kFile);
            return 0;
    }
}

EVP_PKEY_METHOD hkdf_pkey_meth;
CRYPTO_once_t hkdf_pkey_meth_once = QELVO_LC_ONCE_INIT;

// Without a keygen entry or a sign entry, this table serves derivation alone.
void EVP_PKEY_hkdf_pkey_meth_init() {
    std::memset(&hkdf_pkey_meth, 0, sizeof hkdf_pkey_meth);
    hkdf_pkey_meth.pkey_id = EVP_PKEY_HKDF_TYPE;
    hkdf_pkey_meth.init = pkey_hkdf_init;
    hkdf_pkey_meth.copy = pkey_hkdf_copy;
    hkdf_pkey_meth.cleanup = pkey_hkdf_cleanup;
    hkdf_pkey_meth.derive = pkey_hkdf_derive;
    hkdf_pkey_meth.ctrl = pkey_hkdf_ctrl;
    hkdf_pkey_meth.ctrl_str = pkey_hkdf_ctrl_str;
}

// The CBS lives on this stack frame and merely points at the caller's bytes. That works because
// the control handlers copy them before returning.
int send_bytes(EVP_PKEY_CTX* pctx, int command, const uint8_t* bytes, std::size_t len) {
    CBS cbs;
    CBS_init(&cbs, bytes, len);
    return EVP_PKEY_CTX_ctrl(pctx, EVP_PKEY_HKDF_TYPE, evp_op::derive, command, 0, &cbs);
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_hkdf_pkey_meth() {
    CRYPTO_once(&hkdf_pkey_meth_once, EVP_PKEY_hkdf_pkey_meth_init);
    return &hkdf_pkey_meth;
}

int EVP_PKEY_CTX_hkdf_mode(EVP_PKEY_CTX* pctx, int mode) {
    return EVP_PKEY_CTX_ctrl(pctx, EVP_PKEY_HKDF_TYPE, evp_op::derive, EVP_PKEY_CTRL_HKDF_MODE_CMD,
                             mode, nullptr);
}

int EVP_PKEY_CTX_set1_hkdf_key(EVP_PKEY_CTX* pctx, const uint8_t* key, std::size_t key_len) {
    return send_bytes(pctx, EVP_PKEY_CTRL_HKDF_KEY_CMD, key, key_len);
}

int EVP_PKEY_CTX_set1_hkdf_salt(EVP_PKEY_CTX* pctx, const uint8_t* salt, std::size_t salt_len) {
    return send_bytes(pctx, EVP_PKEY_CTRL_HKDF_SALT_CMD, salt, salt_len);
}

int EVP_PKEY_CTX_add1_hkdf_info(EVP_PKEY_CTX* pctx, const uint8_t* info, std::size_t info_len) {
    return send_bytes(pctx, EVP_PKEY_CTRL_HKDF_INFO_CMD, info, info_len);
}

}  // namespace qelvo_lc
