// Key files for tests, the demo and benchmarks: the private key file a user hands to OpenSSL
// (its private number is the key reference, its public part the real public key), the public key
// and a certificate from the test CA.
#include "key_files.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "files.hpp"

namespace kestrion_hsm_sim {

namespace {

struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return Bn(bn);
}

std::shared_ptr<EVP_PKEY> from_params(OSSL_LIB_CTX* libctx, const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(libctx, type, nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return own_pkey(out);
}

// The RSA key whose private exponent is the key reference. PKCS#1 requires the prime factors
// and CRT values as well; they are written as zero, so the file gives nothing of the key away
// and still loads (OpenSSL reads the public half from the modulus and exponent).
std::shared_ptr<EVP_PKEY> rsa_reference_key(OSSL_LIB_CTX* libctx, const KeyObject& key) {
    EVP_PKEY* real = key.pkey.get();
    Bn n = bn_param(real, OSSL_PKEY_PARAM_RSA_N);
    Bn e = bn_param(real, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return nullptr;
    wire::Bytes ref =
        key_reference(static_cast<std::size_t>(BN_num_bytes(n.get())), key.handle, true);
    Bn d(BN_bin2bn(ref.data(), static_cast<int>(ref.size()), nullptr));
    Bn zero(BN_new());
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!d || !zero || !bld) return nullptr;
    BN_zero(zero.get());
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) == 1;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), name, zero.get()) == 1;
    bool pss = key.algorithm == KeyAlgorithm::rsa_pss;
    if (pss) {
        // The restrictions the key was made with travel in the file's algorithm parameters.
        ok = ok &&
             OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_RSA_DIGEST, "SHA256", 0) ==
                 1 &&
             OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, "SHA256",
                                             0) == 1 &&
             OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, 32) == 1;
    }
    if (!ok) return nullptr;
    return from_params(libctx, pss ? "RSA-PSS" : "RSA", bld.get());
}

// The EC key whose private scalar is the key reference, with the real public point.
std::shared_ptr<EVP_PKEY> ec_reference_key(OSSL_LIB_CTX* libctx, const KeyObject& key) {
    EVP_PKEY* real = key.pkey.get();
    char group[64] = {};
    std::size_t point_len = 0;
    if (EVP_PKEY_get_utf8_string_param(real, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1 ||
        EVP_PKEY_get_octet_string_param(real, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &point_len) != 1)
        return nullptr;
    wire::Bytes point(point_len);
    if (EVP_PKEY_get_octet_string_param(real, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point_len,
                                        &point_len) != 1)
        return nullptr;
    // The scalar has the size of the field: (point length - 1) / 2 for an uncompressed point.
    std::size_t field = (point_len - 1) / 2;
    wire::Bytes ref = key_reference(field, key.handle, false);
    Bn priv(BN_bin2bn(ref.data(), static_cast<int>(ref.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!priv || !bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
        return nullptr;
    return from_params(libctx, "EC", bld.get());
}

}  // namespace

std::shared_ptr<EVP_PKEY> reference_key(OSSL_LIB_CTX* libctx, const KeyObject& key) {
    if (key.object_class != key_class::private_key || !key.pkey) return nullptr;
    switch (key.algorithm) {
        case KeyAlgorithm::rsa:
        case KeyAlgorithm::rsa_pss:
            return rsa_reference_key(libctx, key);
        case KeyAlgorithm::ec:
            return ec_reference_key(libctx, key);
        case KeyAlgorithm::ed25519:
            // The seed of a key-file Ed25519 key is its key reference already.
            return key.pkey;
        default:
            return nullptr;
    }
}

std::expected<void, std::string> write_key_files(OSSL_LIB_CTX* libctx,
                                                 const std::filesystem::path& dir,
                                                 const std::string& name, const KeyObject& key,
                                                 const Pki& pki) {
    auto ref = reference_key(libctx, key);
    if (!ref) return std::unexpected("cannot build the key reference file");
    std::string private_pem = private_key_pem(ref.get());
    std::string public_pem = public_key_pem(key.pkey.get());
    auto cert = issue_key_certificate(libctx, pki, name, key.pkey.get());
    if (private_pem.empty() || public_pem.empty()) return std::unexpected("cannot encode the key");
    if (!cert) return std::unexpected("cannot issue the certificate: " + cert.error());
    std::error_code ec;
    std::filesystem::path keys = dir / "keys";
    std::filesystem::create_directories(keys, ec);
    std::filesystem::permissions(keys, std::filesystem::perms::owner_all, ec);
    if (!write_file(keys / (name + ".pem"), private_pem, true) ||
        !write_file(keys / (name + ".pub.pem"), public_pem, false) ||
        !write_file(keys / (name + ".crt"), *cert, false))
        return std::unexpected("cannot write the key files in " + keys.string());
    return {};
}

bool valid_key_file_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

}  // namespace kestrion_hsm_sim
