// RSA: PKCS#1 v1.5 and PSS signature verification, OAEP decryption.
#include <memory>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/rsa.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

const EVP_MD* digest_named(const std::string& name) {
    static const struct {
        const char* name;
        const EVP_MD* (*md)();
    } table[] = {{"SHA-1", EVP_sha1},
                 {"SHA-224", EVP_sha224},
                 {"SHA-256", EVP_sha256},
                 {"SHA-384", EVP_sha384},
                 {"SHA-512", EVP_sha512},
                 {"SHA-512/224", EVP_sha512_224},
                 {"SHA-512/256", EVP_sha512_256},
                 {"SHA3-224", EVP_sha3_224},
                 {"SHA3-256", EVP_sha3_256},
                 {"SHA3-384", EVP_sha3_384},
                 {"SHA3-512", EVP_sha3_512}};
    for (const auto& row : table)
        if (name == row.name) return row.md();
    return nullptr;
}

struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

BIGNUM* bn(const json& value) {
    const Bytes b = hex(value);
    return BN_bin2bn(b.data(), b.size(), nullptr);
}

Rsa public_key(const json& group) {
    const json& key = group.at("publicKey");
    Rsa rsa(RSA_new());
    rsa->n = bn(key.at("modulus"));
    rsa->e = bn(key.at("publicExponent"));
    return rsa;
}

// The modulus and both exponents of a private key.
Rsa private_key(const json& key) {
    Rsa rsa(RSA_new());
    rsa->n = bn(key.at("modulus"));
    rsa->e = bn(key.at("publicExponent"));
    rsa->d = bn(key.at("privateExponent"));
    return rsa;
}

Bytes digest(const EVP_MD* md, const Bytes& msg) {
    Bytes out(EVP_MD_size(md));
    EVP_Digest(msg.data(), msg.size(), out.data(), nullptr, md, nullptr);
    return out;
}

void run_pkcs1_verify(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        Rsa rsa = public_key(group);
        for (const auto& test : group.at("tests")) {
            if (md == nullptr) {
                reporter.skip(test, group.at("sha").get<std::string>());
                continue;
            }
            const Bytes d = digest(md, hex(test.at("msg"))), sig = hex(test.at("sig"));
            reporter.check(test, RSA_verify(EVP_MD_type(md), d.data(), d.size(), sig.data(),
                                            sig.size(), rsa.get()) == 1);
            ERR_clear_error();
        }
    }
}

// Signing is deterministic: the library's signature must be the vector's, byte for byte.
void run_pkcs1_generate(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        Rsa rsa = private_key(group.at("privateKey"));
        for (const auto& test : group.at("tests")) {
            if (md == nullptr) {
                reporter.skip(test, group.at("sha").get<std::string>());
                continue;
            }
            const Bytes d = digest(md, hex(test.at("msg"))), expected = hex(test.at("sig"));
            Bytes sig(RSA_size(rsa.get()));
            unsigned sig_len = 0;
            const bool ok =
                RSA_sign(EVP_MD_type(md), d.data(), d.size(), sig.data(), &sig_len, rsa.get()) == 1;
            sig.resize(ok ? sig_len : 0);
            reporter.check(test, ok && sig == expected);
            ERR_clear_error();
        }
    }
}

void run_pss_verify(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const EVP_MD* mgf1 = digest_named(group.at("mgfSha"));
        const int salt_len = group.at("sLen").get<int>();
        Rsa rsa = public_key(group);
        for (const auto& test : group.at("tests")) {
            if (md == nullptr || mgf1 == nullptr || group.at("mgf") != "MGF1") {
                reporter.skip(test, "PSS digest " + group.at("sha").get<std::string>());
                continue;
            }
            const Bytes d = digest(md, hex(test.at("msg"))), sig = hex(test.at("sig"));
            reporter.check(test, RSA_verify_pss_mgf1(rsa.get(), d.data(), d.size(), md, mgf1,
                                                     salt_len, sig.data(), sig.size()) == 1);
            ERR_clear_error();
        }
    }
}

void run_oaep_decrypt(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const EVP_MD* mgf1 = digest_named(group.at("mgfSha"));
        const json& key = group.at("privateKey");
        Rsa rsa = private_key(key);
        // Keys of more than two primes run as n and d alone: the library has no multi-prime CRT.
        if (!key.contains("otherPrimeInfos")) {
            rsa->p = bn(key.at("prime1"));
            rsa->q = bn(key.at("prime2"));
            rsa->dmp1 = bn(key.at("exponent1"));
            rsa->dmq1 = bn(key.at("exponent2"));
            rsa->iqmp = bn(key.at("coefficient"));
        }
        const std::size_t k = RSA_size(rsa.get());
        for (const auto& test : group.at("tests")) {
            if (md == nullptr || mgf1 == nullptr || group.at("mgf") != "MGF1") {
                reporter.skip(test, "OAEP digest " + group.at("sha").get<std::string>());
                continue;
            }
            const Bytes ct = hex(test.at("ct")), label = hex(test.at("label")),
                        msg = hex(test.at("msg"));
            Bytes block(k), out(k);
            std::size_t out_len = 0;
            const bool ok =
                ct.size() == k && rsa_private_transform(rsa.get(), block.data(), ct.data(), k) &&
                RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), &out_len, k, block.data(), k,
                                                  label.data(), label.size(), md, mgf1);
            out.resize(ok ? out_len : 0);
            reporter.check(test, ok && out == msg);
            ERR_clear_error();
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("rsassa_pkcs1_verify_schema_v1.json", qelvo_wycheproof::run_pkcs1_verify);
QELVO_WYCHEPROOF_SCHEMA("rsassa_pkcs1_generate_schema_v1.json",
                        qelvo_wycheproof::run_pkcs1_generate);
QELVO_WYCHEPROOF_SCHEMA("rsassa_pss_verify_schema_v1.json", qelvo_wycheproof::run_pss_verify);
QELVO_WYCHEPROOF_SCHEMA("rsaes_oaep_decrypt_schema_v1.json", qelvo_wycheproof::run_oaep_decrypt);
