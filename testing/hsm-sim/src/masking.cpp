/*
 * Seals and opens byte records with AES-256-GCM through OpenSSL. Sealing draws a random nonce and
 * lays out nonce, ciphertext and tag in one buffer; opening cuts that buffer up at the same
 * offsets and returns the record only once the tag has been verified. Both sides expand the nonce
 * through gcm_iv and must be given the same key and context. No state is kept between calls, and
 * failures come back as an empty optional.
 */
#include "masking.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace kestrion_hsm_sim {

using wire::Bytes;

namespace {

// Together with tag_size this must add up to masked_overhead in the header, because open_masked
// takes the record length from that constant but its offsets from these.
constexpr std::size_t nonce_size = 8;
constexpr std::size_t tag_size = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

std::array<std::uint8_t, 12> gcm_iv(const std::uint8_t* nonce) {
    std::array<std::uint8_t, 12> iv{};
    std::memcpy(iv.data(), nonce, nonce_size);
    return iv;
}

}  // namespace

std::optional<Bytes> seal_masked(OSSL_LIB_CTX* libctx, const std::array<std::uint8_t, 32>& key,
                                 std::span<const std::uint8_t> context,
                                 std::span<const std::uint8_t> record) {
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(libctx, "AES-256-GCM", ""));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // A 32-byte record gives 8 + 32 + 16 = 56 bytes, with ciphertext from offset 8 and the tag
    // from offset 40.
    Bytes blob(nonce_size + record.size() + tag_size);
    if (!cipher || !ctx || RAND_bytes_ex(libctx, blob.data(), nonce_size, 0) != 1) return {};
    auto iv = gcm_iv(blob.data());
    int n = 0, m = 0;
    // The null output pointer marks the context as additional data, which has to go in before the
    // record. The tag exists only after the final step, so it is fetched last.
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, context.data(),
                          static_cast<int>(context.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), blob.data() + nonce_size, &n, record.data(),
                          static_cast<int>(record.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), blob.data() + nonce_size + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                            blob.data() + nonce_size + record.size()) != 1)
        return {};
    return blob;
}

std::optional<Bytes> open_masked(OSSL_LIB_CTX* libctx, const std::array<std::uint8_t, 32>& key,
                                 std::span<const std::uint8_t> context,
                                 std::span<const std::uint8_t> blob) {
    // Keeps the subtraction below from wrapping around. A blob of exactly 24 bytes passes and
    // stands for an empty record.
    if (blob.size() < masked_overhead) return {};
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(libctx, "AES-256-GCM", ""));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return {};
    auto iv = gcm_iv(blob.data());
    std::size_t length = blob.size() - masked_overhead;
    Bytes record(length);
    // Copied because the control call takes a non-const pointer, while the blob is read-only.
    Bytes tag(blob.end() - tag_size, blob.end());
    int n = 0, m = 0;
    // The final step compares the tag, so the expected tag must be set before it. Until it
    // succeeds, record holds unverified plaintext.
    bool ok = EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, context.data(),
                                static_cast<int>(context.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), record.data(), &n, blob.data() + nonce_size,
                                static_cast<int>(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), record.data() + n, &m) == 1;
    if (!ok) {
        OPENSSL_cleanse(record.data(), record.size());
        return {};
    }
    return record;
}

}  // namespace kestrion_hsm_sim
