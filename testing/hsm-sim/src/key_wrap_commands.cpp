// Key wrap (0xE1), unwrap into a new key (0xE2) and AES key wrap of plain buffers (0xE3).
// Plaintext key material enters an HSM only wrapped: a client first has a buffer wrapped under
// the HSM's import key (handle 4, the same AES-256 key on every HSM of a cluster), then unwraps
// the result into a key with its template. Layouts are in PROTOCOL.md.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>

#include "hsm.hpp"
#include "hsm_crypto.hpp"
#include "key_templates.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint64_t import_key_handle = 4;

constexpr std::uint32_t mech_rsa_pkcs = 0x0001;
constexpr std::uint32_t mech_rsa_oaep = 0x0009;
constexpr std::uint32_t mech_rsa_aes = 0x1054;
constexpr std::uint32_t mech_aes_cbc = 0x1082;
constexpr std::uint32_t mech_aes_gcm = 0x1087;
constexpr std::uint32_t mech_aes_kw = 0x1090;
constexpr std::uint32_t mech_aes_kwp = 0x1091;
constexpr std::uint32_t mech_aes_kw_pkcs5 = 0x1092;
// Byte 18 of the wrap block: RSA PKCS#1 v1.5 travels as the OAEP mechanism with this bit.
constexpr std::uint8_t flag_rsa_pkcs = 0x20;

constexpr std::size_t max_buffer = 8192;
constexpr std::size_t gcm_iv_block = 16;
constexpr std::size_t gcm_iv = 12;
constexpr std::size_t gcm_tag = 16;
constexpr std::size_t cbc_iv = 16;
constexpr std::size_t rsa_aes_key = 32;
constexpr std::uint8_t default_iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

bool is_aes_mechanism(std::uint32_t m) {
    return m == mech_aes_kw || m == mech_aes_kwp || m == mech_aes_kw_pkcs5 || m == mech_aes_gcm;
}

std::string aes_name(std::size_t key_bytes, const char* mode) {
    return "AES-" + std::to_string(key_bytes * 8) + "-" + mode;
}

// One EVP pass (no padding); nothing when OpenSSL refuses, which for the key-wrap modes
// includes an integrity check that fails on unwrap.
std::optional<Bytes> evp_pass(OSSL_LIB_CTX* libctx, const std::string& name, const Bytes& key,
                              const std::uint8_t* iv, std::span<const std::uint8_t> in,
                              bool encrypt) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cp(EVP_CIPHER_fetch(libctx, name.c_str(), nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cp || !ctx) return std::nullopt;
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(in.size() + 16);
    int n = 0;
    int tail = 0;
    if (EVP_CipherInit_ex2(ctx.get(), cp.get(), key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// RFC 3394 key wrap with an 8-byte initial value; a single block (8 bytes to wrap) is the
// initial value and the block encrypted once, as RFC 5649 does for short inputs.
std::optional<Bytes> aes_kw(OSSL_LIB_CTX* libctx, const Bytes& key, const std::uint8_t* iv,
                            std::span<const std::uint8_t> in, bool wrap) {
    std::size_t block = wrap ? 8 : 16;
    if (in.size() % 8 != 0 || in.size() < block) return std::nullopt;
    if (in.size() > block) return evp_pass(libctx, aes_name(key.size(), "WRAP"), key, iv, in, wrap);
    if (wrap) {
        Bytes b(iv, iv + 8);
        b.insert(b.end(), in.begin(), in.end());
        return evp_pass(libctx, aes_name(key.size(), "ECB"), key, nullptr, b, true);
    }
    auto b = evp_pass(libctx, aes_name(key.size(), "ECB"), key, nullptr, in, false);
    if (!b || CRYPTO_memcmp(b->data(), iv, 8) != 0) return std::nullopt;
    return Bytes(b->begin() + 8, b->end());
}

// AES key wrap by mechanism: without padding (RFC 3394), with padding (RFC 5649), or PKCS#5
// padding then RFC 3394. An all-zero initial value stands for the default one.
std::optional<Bytes> aes_key_wrap(OSSL_LIB_CTX* libctx, std::uint32_t mechanism, const Bytes& key,
                                  std::span<const std::uint8_t> iv,
                                  std::span<const std::uint8_t> in, bool wrap) {
    const std::uint8_t* use_iv = default_iv;
    if (iv.size() == 8 && std::any_of(iv.begin(), iv.end(), [](std::uint8_t b) { return b; }))
        use_iv = iv.data();
    if (mechanism == mech_aes_kwp) {
        if (use_iv != default_iv) return std::nullopt;
        return evp_pass(libctx, aes_name(key.size(), "WRAP-PAD"), key, nullptr, in, wrap);
    }
    if (mechanism == mech_aes_kw) return aes_kw(libctx, key, use_iv, in, wrap);
    if (wrap) {
        Bytes padded(in.begin(), in.end());
        std::size_t n = 8 - in.size() % 8;
        padded.insert(padded.end(), n, static_cast<std::uint8_t>(n));
        auto out = aes_kw(libctx, key, use_iv, padded, true);
        OPENSSL_cleanse(padded.data(), padded.size());
        return out;
    }
    auto out = aes_kw(libctx, key, use_iv, in, false);
    if (!out || out->empty()) return std::nullopt;
    std::uint8_t n = out->back();
    if (n < 1 || n > 8 || n > out->size() ||
        !std::all_of(out->end() - n, out->end(), [n](std::uint8_t b) { return b == n; })) {
        OPENSSL_cleanse(out->data(), out->size());
        return std::nullopt;
    }
    out->resize(out->size() - n);
    return out;
}

// AES-GCM with a 12-byte IV; the ciphertext and tag, or on decryption the plaintext.
std::optional<Bytes> aes_gcm(OSSL_LIB_CTX* libctx, const Bytes& key,
                             std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> tag,
                             bool encrypt) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cp(
        EVP_CIPHER_fetch(libctx, aes_name(key.size(), "GCM").c_str(), nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 16);
    int n = 0;
    int tail = 0;
    if (!cp || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cp.get(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
            1)
        return std::nullopt;
    if (!aad.empty() &&
        EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return std::nullopt;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                        static_cast<int>(tag.size()), tag.data()) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                                       static_cast<int>(tag.size()), tag.data()) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// RSA decryption of a wrapped key: PKCS#1 v1.5, or OAEP with one hash for label and MGF1.
std::optional<Bytes> rsa_decrypt(EVP_PKEY* key, OSSL_LIB_CTX* libctx, bool oaep, const char* digest,
                                 std::span<const std::uint8_t> in) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                     oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    if (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr) != 1 ||
                 EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digest, nullptr) != 1))
        return std::nullopt;
    std::size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(n);
    return out;
}

// RSA encryption of a key to wrap: PKCS#1 v1.5, or OAEP with one hash for label and MGF1.
std::optional<Bytes> rsa_encrypt(EVP_PKEY* key, OSSL_LIB_CTX* libctx, bool oaep, const char* digest,
                                 std::span<const std::uint8_t> in) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                     oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    if (oaep && (EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr) != 1 ||
                 EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), digest, nullptr) != 1))
        return std::nullopt;
    std::size_t n = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(n);
    return out;
}

// What wrapping a key carries: a secret key's value, a private key's PKCS#8 PrivateKeyInfo.
std::optional<Bytes> wrappable_material(const KeyObject& key) {
    if (key.object_class == key_class::secret_key) return key.secret;
    if (key.object_class != key_class::private_key || !key.pkey) return std::nullopt;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.pkey.get()));
    if (!p8) return std::nullopt;
    unsigned char* der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    if (n <= 0) return std::nullopt;
    Bytes out(der, der + n);
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return out;
}

bool aes_key(const KeyObject& key) {
    return key.object_class == key_class::secret_key && key.algorithm == KeyAlgorithm::aes;
}

}  // namespace

Bytes Hsm::import_key_value() const {
    // Derived from the cluster's masking key, so every HSM of the cluster holds the same one.
    std::array<std::uint8_t, 32> masking{};
    {
        std::lock_guard lock(mutex_);
        masking = masking_key_;
    }
    static constexpr char label[] = "kestrion-hsm-sim import key";
    Bytes input(label, label + sizeof label - 1);
    input.insert(input.end(), masking.begin(), masking.end());
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(masking.data(), masking.size());
    return out;
}

Hsm::Reply Hsm::wrap_buffer(const Caller& c, const InnerRequest& r) {
    // 48-byte block: mechanism u32 BE at 8, key u64 BE at 24, direction u32 BE at 32 (1 wrap,
    // 0 unwrap), data length u32 BE at 36, initial value at 40; then the data (under 0x1092 a
    // multiple of 8, already padded). Reply: the result, its length in the response header.
    const Bytes& d = r.data;
    if (d.size() < 48) return {rc::invalid_input, {}};
    std::uint32_t mechanism = get_be32(&d[8]);
    std::uint64_t handle = get_be64(&d[24]);
    std::uint32_t direction = get_be32(&d[32]);
    std::size_t length = get_be32(&d[36]);
    if (direction > 1 || length < 1 || length > max_buffer || d.size() - 48 < length)
        return {rc::invalid_input, {}};
    if (mechanism != mech_aes_kw && mechanism != mech_aes_kwp && mechanism != mech_aes_kw_pkcs5)
        return {rc::invalid_mechanism, {}};
    bool wrap = direction == 1;
    Bytes key;
    if (handle == import_key_handle) {
        key = import_key_value();
    } else {
        auto k = key_for_use(c, handle, wrap ? attr::wrap : attr::unwrap);
        if (!k) return {k.error(), {}};
        if (!aes_key(**k)) return {rc::key_type_inconsistent, {}};
        key = (*k)->secret;
    }
    // On a buffer, PKCS#5 padding is the client's: it pads before a wrap and unpads after an
    // unwrap, so 0x1092 is RFC 3394 over the bytes as sent (and gives them back still padded).
    auto out = aes_key_wrap(libctx_, mechanism == mech_aes_kw_pkcs5 ? mech_aes_kw : mechanism, key,
                            std::span(d).subspan(40, 8), std::span(d).subspan(48, length), wrap);
    OPENSSL_cleanse(key.data(), key.size());
    if (!out) return {wrap ? rc::invalid_input : rc::wrapped_key_data_invalid, {}};
    if (r.rlen < 16 + out->size()) {
        OPENSSL_cleanse(out->data(), out->size());
        return {rc::result_size,
                headed_reply(rc::result_size, static_cast<std::uint32_t>(out->size()), {}), true};
    }
    return {rc::ok, std::move(*out)};
}

Hsm::Reply Hsm::wrap_key(const Caller& c, const InnerRequest& r) {
    // 40-byte block: mechanism u32 BE at 20, wrapping key u64 BE at 24, key to wrap u64 BE at
    // 32; then the initial value (8 bytes for the AES key wraps; AES-GCM: a 16-byte IV block,
    // then the additional data). Reply: length u32 BE, the wrapped key; AES-GCM: ciphertext
    // length, the IV block the HSM chose, the tag, the ciphertext.
    const Bytes& d = r.data;
    if (d.size() < 40) return {rc::invalid_input, {}};
    std::uint32_t mechanism = get_be32(&d[20]);
    if (mechanism == mech_rsa_oaep && (d[18] & flag_rsa_pkcs)) mechanism = mech_rsa_pkcs;
    bool rsa =
        mechanism == mech_rsa_pkcs || mechanism == mech_rsa_oaep || mechanism == mech_rsa_aes;
    if (!rsa && !is_aes_mechanism(mechanism)) return {rc::invalid_mechanism, {}};
    std::uint64_t wrapping = get_be64(&d[24]);
    auto target = key_for_use(c, get_be64(&d[32]));
    if (!target) return {target.error(), {}};
    if (rsa) return wrap_key_rsa(c, r, mechanism, wrapping, **target);
    Bytes key;
    if (wrapping == import_key_handle) {
        key = import_key_value();
    } else {
        auto k = key_for_use(c, wrapping, attr::wrap);
        if (!k) return {k.error(), {}};
        if (!aes_key(**k)) return {rc::key_type_inconsistent, {}};
        if ((*target)->allows(attr::wrap_with_trusted) && !(*k)->allows(attr::trusted))
            return {rc::function_not_permitted, {}};
        key = (*k)->secret;
    }
    if ((*target)->object_class == key_class::public_key) return {rc::key_not_wrappable, {}};
    if (!(*target)->allows(attr::extractable)) return {rc::key_unextractable, {}};
    auto material = wrappable_material(**target);
    if (!material) return {rc::key_not_wrappable, {}};
    std::span<const std::uint8_t> rest = std::span(d).subspan(40);
    Bytes out(4);
    if (mechanism == mech_aes_gcm) {
        if (rest.size() < gcm_iv_block) return {rc::invalid_input, {}};
        Bytes iv_block(gcm_iv_block, 0);
        Bytes tag(gcm_tag);
        RAND_bytes_ex(libctx_, iv_block.data(), gcm_iv, 0);
        auto ct = aes_gcm(libctx_, key, std::span(iv_block).first(gcm_iv),
                          rest.subspan(gcm_iv_block), *material, tag, true);
        if (!ct) return {rc::invalid_input, {}};
        put_be32(out.data(), static_cast<std::uint32_t>(ct->size()));
        out.insert(out.end(), iv_block.begin(), iv_block.end());
        out.insert(out.end(), tag.begin(), tag.end());
        out.insert(out.end(), ct->begin(), ct->end());
    } else {
        auto wrapped =
            aes_key_wrap(libctx_, mechanism, key, rest.first(std::min<std::size_t>(rest.size(), 8)),
                         *material, true);
        if (!wrapped) return {rc::key_not_wrappable, {}};
        put_be32(out.data(), static_cast<std::uint32_t>(wrapped->size()));
        out.insert(out.end(), wrapped->begin(), wrapped->end());
    }
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(material->data(), material->size());
    if (r.rlen < 16 + out.size())
        return {rc::result_size,
                headed_reply(rc::result_size, static_cast<std::uint32_t>(out.size()), {}), true};
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::wrap_key_rsa(const Caller& c, const InnerRequest& r, std::uint32_t mechanism,
                             std::uint64_t wrapping, const KeyObject& target) {
    // Under an RSA key: PKCS#1 v1.5 and OAEP take a secret key only; RSA-AES wraps an ephemeral
    // AES-256 key under RSA-OAEP, then the key under it with RFC 5649.
    auto k = key_for_use(c, wrapping, attr::wrap);
    if (!k) return {k.error(), {}};
    const KeyObject& w = **k;
    if (!w.pkey || (w.algorithm != KeyAlgorithm::rsa && w.algorithm != KeyAlgorithm::rsa_pss))
        return {rc::key_type_inconsistent, {}};
    if (target.allows(attr::wrap_with_trusted) && !w.allows(attr::trusted))
        return {rc::function_not_permitted, {}};
    if (target.object_class == key_class::public_key) return {rc::key_not_wrappable, {}};
    if (!target.allows(attr::extractable)) return {rc::key_unextractable, {}};
    if (mechanism != mech_rsa_aes && target.object_class != key_class::secret_key)
        return {rc::key_type_inconsistent, {}};
    const char* digest = crypto::digest_name(r.data[19]);
    if (mechanism != mech_rsa_pkcs && !digest) return {rc::invalid_input, {}};
    auto material = wrappable_material(target);
    if (!material) return {rc::key_not_wrappable, {}};
    std::optional<Bytes> wrapped;
    if (mechanism == mech_rsa_aes) {
        Bytes temp(rsa_aes_key);
        RAND_bytes_ex(libctx_, temp.data(), temp.size(), 0);
        auto head = rsa_encrypt(w.pkey.get(), libctx_, true, digest, temp);
        auto body = aes_key_wrap(libctx_, mech_aes_kwp, temp, {}, *material, true);
        OPENSSL_cleanse(temp.data(), temp.size());
        if (head && body) {
            head->insert(head->end(), body->begin(), body->end());
            wrapped = std::move(head);
        }
    } else {
        wrapped = rsa_encrypt(w.pkey.get(), libctx_, mechanism == mech_rsa_oaep, digest, *material);
    }
    OPENSSL_cleanse(material->data(), material->size());
    if (!wrapped) return {rc::key_not_wrappable, {}};
    Bytes out(4);
    put_be32(out.data(), static_cast<std::uint32_t>(wrapped->size()));
    out.insert(out.end(), wrapped->begin(), wrapped->end());
    if (r.rlen < 16 + out.size())
        return {rc::result_size,
                headed_reply(rc::result_size, static_cast<std::uint32_t>(out.size()), {}), true};
    return {rc::ok, std::move(out)};
}

Hsm::Reply Hsm::unwrap_key(const Caller& c, const InnerRequest& r) {
    // 40-byte block: byte 18 flags (0x20: RSA PKCS#1 v1.5 sent as OAEP), hash byte at 19,
    // mechanism u32 BE at 20, unwrapping key u64 BE at 24; wrapped length u32 BE and the
    // wrapped key; AES-GCM: tag length byte and the tag; the template; the initial value
    // (AES-GCM: the 16-byte IV block, then the additional data). Reply: the new key's handle.
    const Bytes& d = r.data;
    if (d.size() < 44) return {rc::invalid_input, {}};
    std::uint32_t mechanism = get_be32(&d[20]);
    if (mechanism == mech_rsa_oaep && (d[18] & flag_rsa_pkcs)) mechanism = mech_rsa_pkcs;
    bool rsa =
        mechanism == mech_rsa_pkcs || mechanism == mech_rsa_oaep || mechanism == mech_rsa_aes;
    if (!rsa && !is_aes_mechanism(mechanism) && mechanism != mech_aes_cbc)
        return {rc::invalid_mechanism, {}};
    std::size_t length = get_be32(&d[40]);
    if (length < 1 || length > max_buffer || d.size() - 44 < length) return {rc::invalid_input, {}};
    std::span<const std::uint8_t> wrapped = std::span(d).subspan(44, length);
    std::size_t at = 44 + length;
    Bytes tag;
    if (mechanism == mech_aes_gcm) {
        if (at >= d.size() || d[at] < 1 || d[at] > gcm_tag || d.size() - at - 1 < d[at])
            return {rc::invalid_input, {}};
        tag.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   d.begin() + static_cast<std::ptrdiff_t>(at + 1 + d[at]));
        at += 1 + d[at];
    }
    auto t = read_template_block(d, at);
    if (!t) return {rc::invalid_input, {}};
    std::span<const std::uint8_t> tail = std::span(d).subspan(t->end);

    std::optional<Bytes> plain;
    if (get_be64(&d[24]) == import_key_handle && !rsa) {
        Bytes key = import_key_value();
        if (mechanism == mech_aes_gcm) return {rc::unwrapping_key_type_inconsistent, {}};
        plain = aes_key_wrap(libctx_, mechanism, key,
                             tail.first(std::min<std::size_t>(tail.size(), 8)), wrapped, false);
        OPENSSL_cleanse(key.data(), key.size());
    } else {
        auto k = key_for_use(c, get_be64(&d[24]), attr::unwrap);
        if (!k) return {k.error(), {}};
        const KeyObject& u = **k;
        if (rsa) {
            if (u.object_class != key_class::private_key ||
                (u.algorithm != KeyAlgorithm::rsa && u.algorithm != KeyAlgorithm::rsa_pss))
                return {rc::unwrapping_key_type_inconsistent, {}};
            const char* digest = crypto::digest_name(d[19]);
            if (mechanism != mech_rsa_pkcs && !digest) return {rc::invalid_input, {}};
            if (mechanism == mech_rsa_aes) {
                // RSA-AES key wrap: an AES key under RSA-OAEP, then the key under it with
                // RFC 5649 padding.
                std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(u.pkey.get()));
                if (wrapped.size() <= modulus) return {rc::wrapped_key_data_invalid, {}};
                auto temp =
                    rsa_decrypt(u.pkey.get(), libctx_, true, digest, wrapped.first(modulus));
                if (temp && (temp->size() == 16 || temp->size() == 24 || temp->size() == 32))
                    plain = aes_key_wrap(libctx_, mech_aes_kwp, *temp, {}, wrapped.subspan(modulus),
                                         false);
                if (temp) OPENSSL_cleanse(temp->data(), temp->size());
            } else {
                plain =
                    rsa_decrypt(u.pkey.get(), libctx_, mechanism == mech_rsa_oaep, digest, wrapped);
            }
        } else {
            if (!aes_key(u)) return {rc::unwrapping_key_type_inconsistent, {}};
            if (mechanism == mech_aes_cbc) {
                // AES-CBC without padding: the blob is whole blocks, the IV follows the template.
                if (tail.size() < cbc_iv || wrapped.size() % 16 != 0)
                    return {rc::invalid_input, {}};
                plain = evp_pass(libctx_, aes_name(u.secret.size(), "CBC"), u.secret, tail.data(),
                                 wrapped, false);
            } else if (mechanism == mech_aes_gcm) {
                if (tail.size() < gcm_iv_block) return {rc::invalid_input, {}};
                plain = aes_gcm(libctx_, u.secret, tail.first(gcm_iv), tail.subspan(gcm_iv_block),
                                wrapped, tag, false);
                if (!plain) return {rc::tag_mismatch, {}};
            } else {
                plain =
                    aes_key_wrap(libctx_, mechanism, u.secret,
                                 tail.first(std::min<std::size_t>(tail.size(), 8)), wrapped, false);
            }
        }
    }
    if (!plain) return {rc::wrapped_key_data_invalid, {}};

    // The new key: its class and type from the template, its material what was unwrapped.
    auto key = std::make_shared<KeyObject>();
    auto type = template_number(t->records, attr::key_type);
    if (!type) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return {rc::template_inconsistent, {}};
    }
    bool secret =
        *type == key_type::aes || *type == key_type::des3 || *type == key_type::generic_secret;
    auto cls = template_number(t->records, attr::object_class)
                   .value_or(secret ? key_class::secret_key : key_class::private_key);
    std::uint32_t code = rc::ok;
    if (secret && cls == key_class::secret_key) {
        key->object_class = key_class::secret_key;
        key->algorithm = *type == key_type::aes    ? KeyAlgorithm::aes
                         : *type == key_type::des3 ? KeyAlgorithm::des3
                                                   : KeyAlgorithm::generic_secret;
        std::size_t n = plain->size();
        bool size_ok = key->algorithm == KeyAlgorithm::aes    ? (n == 16 || n == 24 || n == 32)
                       : key->algorithm == KeyAlgorithm::des3 ? n == 24
                                                              : n <= 800;
        if (!size_ok) code = rc::key_size_range;
        key->secret = *plain;
    } else if (!secret && cls == key_class::private_key) {
        const std::uint8_t* p = plain->data();
        EVP_PKEY* k = nullptr;
        // Import form 2 (block offset 8 holds the form halved): an RSA key without its prime
        // factors, sent as the modulus and the private exponent of equal length; the public
        // exponent comes in the template.
        if (get_be32(&d[8]) == 1 && *type == key_type::rsa) {
            auto e = template_exponent(t->records);
            const std::size_t half = plain->size() / 2;
            if (e && half > 0 && plain->size() % 2 == 0) {
                auto parts = rsa_key_from_parts(libctx_, std::span(*plain).first(half), *e,
                                                std::span(*plain).subspan(half));
                if (parts) {
                    EVP_PKEY_up_ref(parts.get());
                    k = parts.get();
                }
            }
        } else {
            k = d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(plain->size()), libctx_,
                                      nullptr);
        }
        if (!k) {
            code = rc::wrapped_key_data_invalid;
        } else {
            key->pkey = own_pkey(k);
            key->object_class = key_class::private_key;
            key->algorithm = EVP_PKEY_is_a(k, "RSA-PSS")   ? KeyAlgorithm::rsa_pss
                             : EVP_PKEY_is_a(k, "RSA")     ? KeyAlgorithm::rsa
                             : EVP_PKEY_is_a(k, "ED25519") ? KeyAlgorithm::ed25519
                                                           : KeyAlgorithm::ec;
            if (key->hsm_key_type() != *type) code = rc::template_inconsistent;
            if (key->algorithm == KeyAlgorithm::ed25519) {
                std::size_t n = 32;
                key->secret.resize(n);
                EVP_PKEY_get_raw_private_key(k, key->secret.data(), &n);
            }
        }
    } else {
        code = rc::template_inconsistent;
    }
    OPENSSL_cleanse(plain->data(), plain->size());
    if (code != rc::ok) return {code, {}};
    key->owner = c.user_id;
    if (auto applied = apply_template(*key, t->records); !applied) return {applied.error(), {}};
    // Material that came from outside the HSM.
    key->attributes[attr::local] = bool_text(false);
    key->attributes[attr::never_extractable] = bool_text(false);
    key->attributes[attr::always_sensitive] = bool_text(false);
    key->handle = new_handle(key->allows(attr::token) || !key->attribute(attr::token));
    fill_standard_attributes(*key);
    return store_new_key(std::move(key));
}

}  // namespace kestrion_hsm_sim
