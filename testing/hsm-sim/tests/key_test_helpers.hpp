// Helpers of the key command tests: a logged-in raw client, digests, reply data.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "private_cluster.hpp"
#include "sim_client.hpp"

namespace sim_test {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes sha256(const Bytes& data) {
    Bytes out(32);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
    return out;
}

// An EC key's uncompressed point (an Ed25519 key's 32 bytes).
inline Bytes encoded_public(EVP_PKEY* pub) {
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
    Bytes out(n);
    EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_PUB_KEY, out.data(), n, &n);
    return out;
}

// The command data after the 16-byte response header.
inline Bytes after_header(const E2eReply& r) {
    return r.data.size() < 16 ? Bytes{} : Bytes(r.data.begin() + 16, r.data.end());
}

// A logged-in crypto user on one HSM of the private cluster.
inline std::unique_ptr<HsmClient> logged_in(int hsm) {
    auto c =
        std::make_unique<HsmClient>(Cluster::ports.at(static_cast<std::size_t>(hsm)), Cluster::dir);
    c->connect();
    EXPECT_EQ(c->login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    return c;
}

}  // namespace sim_test
