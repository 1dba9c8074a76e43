// Keys of the vector files read through the library's generic key layer: DER (whole input, no
// trailing bytes) and PEM bodies.
#pragma once

#include <memory>
#include <string>

#include "qelvo_lc/evp.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {

struct PkeyFree {
    void operator()(qelvo_lc::EVP_PKEY* key) const { qelvo_lc::EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<qelvo_lc::EVP_PKEY, PkeyFree>;

// The body of one PEM block, base64-decoded; empty on malformed input.
inline Bytes pem_body(const std::string& pem) {
    const auto begin = pem.find("-----\n");
    const auto end = pem.find("\n-----END");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : pem.substr(begin + 6, end - begin - 6)) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;  // line breaks and padding
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// A SubjectPublicKeyInfo (EVP_parse_public_key) or PKCS#8 (EVP_parse_private_key) that must
// take all of `der`; null otherwise.
inline qelvo_lc::EVP_PKEY* parse_der(qelvo_lc::EVP_PKEY* (*parse)(qelvo_lc::CBS*),
                                     const Bytes& der) {
    qelvo_lc::CBS cbs;
    qelvo_lc::CBS_init(&cbs, der.data(), der.size());
    qelvo_lc::EVP_PKEY* key = parse(&cbs);
    if (key != nullptr && qelvo_lc::CBS_len(&cbs) != 0) {
        qelvo_lc::EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// A whole message verified the way a host does it, through a digest context; `md` may be null
// for keys that hash inside.
inline bool digest_verify(qelvo_lc::EVP_PKEY* key, const qelvo_lc::EVP_MD* md, const Bytes& msg,
                          const Bytes& sig) {
    qelvo_lc::EVP_MD_CTX ctx;
    qelvo_lc::EVP_MD_CTX_init(&ctx);
    const bool ok =
        qelvo_lc::EVP_DigestVerifyInit(&ctx, nullptr, md, nullptr, key) &&
        qelvo_lc::EVP_DigestVerify(&ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    qelvo_lc::EVP_MD_CTX_cleanup(&ctx);
    return ok;
}

}  // namespace qelvo_wycheproof
