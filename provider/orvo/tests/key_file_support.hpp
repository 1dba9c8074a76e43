// Key files the simulator writes: reading them, the private number that names the HSM key, and
// stock OpenSSL's verdict on a signature with the public half.
#pragma once

#include <kestrion_core/pending.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace provider_orvo::test_support {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey read_key(const std::filesystem::path& file, bool is_private) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY* key = is_private ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr)
                               : PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Pkey(key);
}

// The private number of a key file, big-endian, at the length OpenSSL hands it to a provider.
inline kestrion_core::Bytes private_number(const std::filesystem::path& file) {
    auto key = read_key(file, true);
    if (!key) return {};
    BIGNUM* d = nullptr;
    const char* name =
        EVP_PKEY_is_a(key.get(), "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
    if (EVP_PKEY_get_bn_param(key.get(), name, &d) != 1) return {};
    const int length =
        EVP_PKEY_is_a(key.get(), "RSA") ? EVP_PKEY_get_size(key.get()) : BN_num_bytes(d);
    kestrion_core::Bytes out(static_cast<std::size_t>(length));
    BN_bn2binpad(d, out.data(), length);
    BN_free(d);
    return out;
}

// Stock OpenSSL's verdict on an RSA signature of `message` with the public key in `pem`:
// PKCS#1 v1.5, or PSS with a salt as long as the digest.
inline bool openssl_verifies(const std::filesystem::path& pem, const EVP_MD* md,
                             const std::string& message, const kestrion_core::Bytes& signature,
                             bool pss) {
    auto key = read_key(pem, false);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = key && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.get()) == 1;
    if (ok && pss) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace provider_orvo::test_support
