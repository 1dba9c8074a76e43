// AES (ECB, CBC, CTR, GCM), Triple-DES (ECB, CBC), AES-CMAC and HMAC commands with their
// key-check probes.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>

#include "hsm_crypto.hpp"

namespace kestrion_hsm_sim::crypto {

using namespace wire;

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* m) const { EVP_MAC_CTX_free(m); }
};

constexpr std::uint16_t op_aes_encrypt = 0x060E;
constexpr std::uint16_t op_aes_decrypt = 0x070E;
constexpr std::uint16_t op_aes_ctr_encrypt = 0x0018;
constexpr std::uint16_t op_aes_ctr_decrypt = 0x0118;
constexpr std::uint16_t op_aes_gcm_encrypt = 0x080E;
constexpr std::uint16_t op_aes_gcm_decrypt = 0x090E;
constexpr std::uint16_t op_des3_encrypt = 0x040E;
constexpr std::uint16_t op_des3_decrypt = 0x050E;
constexpr std::uint16_t op_mac = 0x0607;

// The cipher-mode word of the ECB commands (mode 2 shifted left by 3); CBC is 0.
constexpr std::uint16_t mode_ecb = 16;

// The largest data of one request, as the clients cut their chunks: what fits one inner
// packet (16296 bytes) beside the other inputs.
constexpr std::size_t max_cbc_data = 16272;
constexpr std::size_t max_ecb_data = 16288;
constexpr std::size_t max_ctr_data = 16256;
constexpr std::size_t max_gcm_data = inner_data_max - 32;  // IV block and tag come back too
constexpr std::size_t max_cmac_data = 16000;

// MAC words: generation, its probe, verification, its probe.
constexpr std::uint16_t mac_generate = 8;
constexpr std::uint16_t mac_verify = 9;
constexpr std::uint16_t mac_generate_probe = 10;
constexpr std::uint16_t mac_verify_probe = 11;
constexpr std::uint16_t hash_cmac = 7;

Answer fail(std::uint32_t c) {
    return {c, {}};
}

std::string aes_cipher_name(std::size_t key_bytes, const char* mode) {
    return "AES-" + std::to_string(key_bytes * 8) + "-" + mode;
}

// One pass of a block or stream cipher, without padding; nothing when OpenSSL refuses it.
std::optional<Bytes> cipher(const Context& c, const std::string& name, const Bytes& key,
                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                            bool encrypt) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cp(EVP_CIPHER_fetch(c.libctx, name.c_str(), nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cp || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cp.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return std::nullopt;
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// 0x060E / 0x070E: AES-CBC (IV, key handle, data) or, with the ECB mode word, AES-ECB (key
// handle, data). Whole blocks only; the client pads. A request without room for the result is
// the key-check probe, answered with the result size.
Answer aes_block(const Context& c, const InnerRequest& r, bool encrypt) {
    bool ecb = r.param1 == mode_ecb;
    if (!ecb && r.param1 != 0) return fail(code::invalid_input);
    Inputs in(r.data);
    std::optional<std::span<const std::uint8_t>> iv;
    if (!ecb) iv = in.take(16);
    auto handle = in.u64();
    if ((!ecb && !iv) || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::aes}, encrypt ? attr::encrypt : attr::decrypt);
    if (!key) return fail(key.error());
    auto data = in.take(in.left());
    if (r.rlen < data->size()) return result_size(data->size());
    if (data->size() % 16 != 0 || data->size() > (ecb ? max_ecb_data : max_cbc_data))
        return fail(code::invalid_input);
    auto out = cipher(c, aes_cipher_name((*key)->secret.size(), ecb ? "ECB" : "CBC"),
                      (*key)->secret, ecb ? std::span<const std::uint8_t>{} : *iv, *data, encrypt);
    if (!out) return fail(code::operation_failed);
    return {0, std::move(*out)};
}

// 0x0018 / 0x0118: AES-CTR with the caller's whole 16-byte counter block.
Answer aes_ctr(const Context& c, const InnerRequest& r, bool encrypt) {
    Inputs in(r.data);
    auto counter = in.take(16);
    auto handle = in.u64();
    if (!counter || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::aes}, encrypt ? attr::encrypt : attr::decrypt);
    if (!key) return fail(key.error());
    auto data = in.take(in.left());
    if (r.rlen < data->size()) return result_size(data->size());
    if (data->size() > max_ctr_data) return fail(code::invalid_input);
    auto out = cipher(c, aes_cipher_name((*key)->secret.size(), "CTR"), (*key)->secret, *counter,
                      *data, true);
    if (!out) return fail(code::operation_failed);
    return {0, std::move(*out)};
}

// The inputs both GCM commands share: the AAD length field, the 16-byte IV field, the key
// handle and the AAD padded to a multiple of 8.
struct GcmHead {
    std::span<const std::uint8_t> iv;
    std::span<const std::uint8_t> aad;
    std::uint64_t handle = 0;
};
std::optional<GcmHead> read_gcm_head(Inputs& in, const InnerRequest& r) {
    auto aad_field = in.take(8);
    auto iv_field = in.take(16);
    auto handle = in.u64();
    if (!aad_field || !iv_field || !handle) return std::nullopt;
    std::size_t aad_length = get_be16(aad_field->data());
    std::optional<std::span<const std::uint8_t>> aad = std::span<const std::uint8_t>{};
    if (aad_length) aad = in.take(round8(aad_length));
    if (!aad) return std::nullopt;
    std::size_t iv_length = (r.param2 & 0x4000) ? 16 : 12;
    return GcmHead{iv_field->first(iv_length), aad->first(aad_length), *handle};
}

// AES-GCM with a 16-byte tag; `tag` is written (encryption) or checked (decryption).
std::optional<Bytes> gcm(const Context& c, const Bytes& key, const GcmHead& head,
                         std::span<const std::uint8_t> in, std::span<std::uint8_t> tag,
                         bool encrypt) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cp(
        EVP_CIPHER_fetch(c.libctx, aes_cipher_name(key.size(), "GCM").c_str(), nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    std::size_t iv_length = head.iv.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_length),
                           OSSL_PARAM_construct_end()};
    if (!cp || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cp.get(), nullptr, nullptr, encrypt ? 1 : 0, params) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), head.iv.data(), encrypt ? 1 : 0,
                           nullptr) != 1)
        return std::nullopt;
    int n = 0;
    if (!head.aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, head.aad.data(),
                                              static_cast<int>(head.aad.size())) != 1)
        return std::nullopt;
    Bytes out(in.size() + 16);
    int m = 0;
    if (!in.empty() &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
        return std::nullopt;
    if (in.empty()) n = 0;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                        static_cast<int>(tag.size()), tag.data()) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG,
                                       static_cast<int>(tag.size()), tag.data()) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// 0x080E: AES-GCM encryption. Answer: the 16-byte IV field (the IV used, zero-filled after a
// 12-byte IV), the ciphertext, the 16-byte tag. Bit 15 of the first word asks the HSM to draw
// the IV.
Answer aes_gcm_encrypt(const Context& c, const InnerRequest& r) {
    std::size_t data_length = (r.param2 & 0x8000) ? 0 : (r.param1 & 0x7FFF);
    Inputs in(r.data);
    auto head = read_gcm_head(in, r);
    if (!head) return fail(code::invalid_input);
    auto key = use_key(c, head->handle, {KeyAlgorithm::aes}, attr::encrypt);
    if (!key) return fail(key.error());
    auto data = in.take(data_length);
    if (!data || in.left() != 0 || data_length > max_gcm_data) return fail(code::invalid_input);
    std::array<std::uint8_t, 16> iv_field{};
    std::copy(head->iv.begin(), head->iv.end(), iv_field.begin());
    if (r.param1 & 0x8000) {
        if (RAND_bytes_ex(c.libctx, iv_field.data(), head->iv.size(), 0) != 1)
            return fail(code::operation_failed);
        head->iv = std::span<const std::uint8_t>(iv_field.data(), head->iv.size());
    }
    std::array<std::uint8_t, 16> tag{};
    auto ct = gcm(c, (*key)->secret, *head, *data, tag, true);
    if (!ct) return fail(code::operation_failed);
    Answer a;
    a.data.reserve(32 + ct->size());
    a.data.assign(iv_field.begin(), iv_field.end());
    a.data.insert(a.data.end(), ct->begin(), ct->end());
    a.data.insert(a.data.end(), tag.begin(), tag.end());
    return a;
}

// 0x090E: AES-GCM decryption; the tag (4 to 16 bytes, in the selector word) comes last. A
// wrong tag is RET_TAG_MISMATCH.
Answer aes_gcm_decrypt(const Context& c, const InnerRequest& r) {
    std::size_t data_length = (r.param2 & 0x8000) ? 0 : r.param1;
    std::size_t tag_length = (((r.param2 >> 3) & 3) + 1) * 4;
    Inputs in(r.data);
    auto head = read_gcm_head(in, r);
    if (!head) return fail(code::invalid_input);
    auto key = use_key(c, head->handle, {KeyAlgorithm::aes}, attr::decrypt);
    if (!key) return fail(key.error());
    auto data = in.take(data_length);
    auto tag = in.take(tag_length);
    if (!data || !tag || in.left() != 0) return fail(code::invalid_input);
    Bytes tag_copy(tag->begin(), tag->end());
    auto pt = gcm(c, (*key)->secret, *head, *data, tag_copy, false);
    if (!pt) return fail(code::tag_mismatch);
    return {0, std::move(*pt)};
}

// 0x040E / 0x050E: Triple-DES CBC (8-byte IV, key handle, data) or ECB (key handle, data).
// Encryption fills a partial last block with zero bytes, as the ECB command's rounded output
// length says.
Answer des3(const Context& c, const InnerRequest& r, bool encrypt) {
    bool ecb = r.param1 == mode_ecb;
    if (!ecb && r.param1 != 0) return fail(code::invalid_input);
    Inputs in(r.data);
    std::optional<std::span<const std::uint8_t>> iv;
    if (!ecb) iv = in.take(8);
    auto handle = in.u64();
    if ((!ecb && !iv) || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::des3}, encrypt ? attr::encrypt : attr::decrypt);
    if (!key) return fail(key.error());
    auto data = in.take(in.left());
    std::size_t needed = round8(data->size());
    if (r.rlen < needed) return result_size(needed);
    if ((!encrypt && data->size() % 8 != 0) || data->size() > (ecb ? max_ecb_data : max_cbc_data))
        return fail(code::invalid_input);
    if (c.des3_spent.contains(*handle)) return fail(code::too_many_records);
    Bytes padded(data->begin(), data->end());
    padded.resize(needed, 0);
    const Bytes& k = (*key)->secret;
    std::string name = std::string(k.size() == 16 ? "DES-EDE" : "DES-EDE3") + (ecb ? "" : "-CBC");
    if (ecb) name += "-ECB";
    auto out = cipher(c, name, k, ecb ? std::span<const std::uint8_t>{} : *iv, padded, encrypt);
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!out) return fail(code::operation_failed);
    return {0, std::move(*out)};
}

// AES-CMAC or HMAC of `data` with the key's value.
std::optional<Bytes> mac(const Context& c, const KeyObject& key, std::uint32_t hash,
                         std::span<const std::uint8_t> data) {
    bool cmac = hash == hash_cmac;
    std::unique_ptr<EVP_MAC, MacFree> m(EVP_MAC_fetch(c.libctx, cmac ? "CMAC" : "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(m ? EVP_MAC_CTX_new(m.get()) : nullptr);
    std::string cipher_name = aes_cipher_name(key.secret.size(), "CBC");
    const char* md = digest_name(hash);
    OSSL_PARAM params[2] = {
        cmac ? OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name.data(), 0)
             : OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || (!cmac && !md) ||
        EVP_MAC_init(ctx.get(), key.secret.data(), key.secret.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1)
        return std::nullopt;
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t n = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1) return std::nullopt;
    out.resize(n);
    return out;
}

// The initial hash value that an HMAC request with SHA-224, SHA-384 or SHA-512 carries before
// the key handle.
std::size_t hmac_prefix(std::uint32_t hash) {
    switch (hash) {
        case 6:
            return 32;
        case 4:
        case 5:
            return 64;
        default:
            return 0;
    }
}

// The per-request message limit of HMAC, what fits one inner packet beside the other inputs.
std::size_t hmac_limit(std::uint32_t hash) {
    switch (hash) {
        case 6:
            return 16256;
        case 4:
        case 5:
            return 16224;
        default:
            return 16288;
    }
}

// 0x0607: the first word picks generation (8), verification (9) or their probes (10, 11); the
// second is the vendor hash (7 for CMAC). The probes answer "sane" for a key that may be used.
Answer mac_command(const Context& c, const InnerRequest& r) {
    std::uint32_t hash = r.param2;
    bool cmac = hash == hash_cmac;
    if (!cmac && !digest_name(hash)) return fail(code::invalid_input);
    bool verify = r.param1 == mac_verify || r.param1 == mac_verify_probe;
    bool probe = r.param1 == mac_generate_probe || r.param1 == mac_verify_probe;
    if (!verify && !probe && r.param1 != mac_generate) return fail(code::invalid_command);
    Inputs in(r.data);
    std::optional<std::uint64_t> mac_length;
    std::optional<std::span<const std::uint8_t>> expected;
    if (verify) {
        mac_length = in.u64();
        expected = in.take(16);
        if (!mac_length || !expected || *mac_length > 16) return fail(code::invalid_input);
    } else if (!cmac && !in.take(hmac_prefix(hash))) {
        return fail(code::invalid_input);
    }
    auto handle = in.u64();
    if (!handle) return fail(code::invalid_input);
    auto key = use_key(
        c, *handle,
        cmac ? std::initializer_list<KeyAlgorithm>{KeyAlgorithm::aes}
             : std::initializer_list<KeyAlgorithm>{KeyAlgorithm::generic_secret, KeyAlgorithm::aes},
        verify ? attr::verify : attr::sign);
    if (!key) return fail(key.error());
    if (probe) return fail(in.left() == 0 ? code::sanity_ok : code::invalid_input);
    auto data = in.take(in.left());
    if (data->size() > (cmac ? max_cmac_data : hmac_limit(hash))) return fail(code::invalid_input);
    auto out = mac(c, **key, hash, *data);
    if (!out) return fail(code::operation_failed);
    if (!verify) {
        if (r.rlen < out->size()) return result_size(out->size());
        return {0, std::move(*out)};
    }
    bool match = *mac_length > 0 && *mac_length <= out->size() &&
                 CRYPTO_memcmp(out->data(), expected->data(), *mac_length) == 0;
    return fail(match ? 0 : code::operation_failed);
}

}  // namespace

Answer run_symmetric(const Context& c, const InnerRequest& r) {
    switch (r.opcode) {
        case op_aes_encrypt:
        case op_aes_decrypt:
            return aes_block(c, r, r.opcode == op_aes_encrypt);
        case op_aes_ctr_encrypt:
        case op_aes_ctr_decrypt:
            return aes_ctr(c, r, r.opcode == op_aes_ctr_encrypt);
        case op_aes_gcm_encrypt:
            return aes_gcm_encrypt(c, r);
        case op_aes_gcm_decrypt:
            return aes_gcm_decrypt(c, r);
        case op_des3_encrypt:
        case op_des3_decrypt:
            return des3(c, r, r.opcode == op_des3_encrypt);
        case op_mac:
            return mac_command(c, r);
        default:
            return fail(code::invalid_command);
    }
}

}  // namespace kestrion_hsm_sim::crypto
