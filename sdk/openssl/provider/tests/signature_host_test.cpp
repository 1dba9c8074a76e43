// Signature parameters as a host program sets them, with the module preferred from an openssl.cnf
// as the README writes it. Each signature is checked by OpenSSL's default provider alone (a
// library context without the module) with the public key.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "isolated.hpp"
#include "test_cluster.hpp"

namespace {
using namespace kestrion_host;
using Bytes = std::vector<unsigned char>;

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The README's openssl.cnf: the default provider and the module, the module preferred.
std::string write_preferred_cnf(const std::string& dir) {
    const std::string path = dir + "/signature_host_openssl.cnf";
    std::ofstream(path)
        << "openssl_conf = openssl_init\n"
           "[openssl_init]\nproviders = provider_sect\nalg_section = algorithm_sect\n"
           "[provider_sect]\ndefault = default_sect\nkestrion = kestrion_sect\n"
           "[default_sect]\nactivate = 1\n"
           "[kestrion_sect]\nmodule = " KESTRION_PROVIDER_MODULE
           "\nactivate = 1\n"
           "[algorithm_sect]\ndefault_properties = ?provider=zirazevuriz_averezo_zuvidiva\n";
    return path;
}

// A key of the cluster: DIR/keys/NAME.pem (the key file) and NAME.pub.pem.
bool make_key(const Cluster& cluster, const std::string& type, const std::string& name) {
    shell("KESTRION_HSM_SIM=" + sim_binary() + " " KESTRION_SIM_SCRIPT " key " + cluster.dir + " " +
          type + " " + name + " >/dev/null 2>&1");
    return std::ifstream(cluster.dir + "/keys/" + name + ".pem").good();
}

PkeyPtr read_key(const std::string& path, OSSL_LIB_CTX* libctx, bool public_only) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = public_only
                        ? PEM_read_PUBKEY_ex(file, nullptr, nullptr, nullptr, libctx, nullptr)
                        : PEM_read_PrivateKey_ex(file, nullptr, nullptr, nullptr, libctx, nullptr);
    std::fclose(file);
    return PkeyPtr(key);
}

const Bytes message = {'o', 'n', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};

// EVP_DigestSignInit_ex naming SHA-256 with a "digest" parameter of SHA-384 beside it.
std::optional<Bytes> sign_naming_two_digests(EVP_PKEY* key, OSSL_LIB_CTX* libctx) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    char other[] = "SHA384";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, other, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", libctx, nullptr, key, params) != 1) {
        return std::nullopt;
    }
    std::size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

bool verifies(EVP_PKEY* key, OSSL_LIB_CTX* libctx, const char* md, const Bytes& signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok =
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, md, libctx, nullptr, key, nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                         message.size()) == 1;
    ERR_clear_error();
    return ok;
}

// The digest a signature verifies under ("SHA256", "SHA384"), "both", or "none".
std::string verifying_digest(EVP_PKEY* key, OSSL_LIB_CTX* libctx, const Bytes& signature) {
    const bool sha256 = verifies(key, libctx, "SHA256", signature);
    const bool sha384 = verifies(key, libctx, "SHA384", signature);
    return sha256 && sha384 ? "both" : sha256 ? "SHA256" : sha384 ? "SHA384" : "none";
}

struct KeyCase {
    const char* sim_type;  // the cluster's key type
    const char* name;      // the key file's name
    const char* keygen;    // the same kind of key for OpenSSL's default provider
    const char* parameter;
};
constexpr KeyCase key_cases[] = {
    {"rsa2048", "digest_choice_rsa", "RSA", nullptr},
    {"ec-p256", "digest_choice_p256", "EC", "P-256"},
};

// OpenSSL's default provider with a software key of the same kind: the digest the module must
// match for the same call.
std::string default_provider_outcome(const KeyCase& c) {
    LibCtxPtr libctx(OSSL_LIB_CTX_new());
    if (!libctx || OSSL_PROVIDER_load(libctx.get(), "default") == nullptr) return "no context";
    PkeyPtr key(c.parameter == nullptr
                    ? EVP_PKEY_Q_keygen(libctx.get(), nullptr, c.keygen, std::size_t{2048})
                    : EVP_PKEY_Q_keygen(libctx.get(), nullptr, c.keygen, c.parameter));
    if (!key) return "no key";
    auto signature = sign_naming_two_digests(key.get(), libctx.get());
    if (!signature) return "refused";
    return verifying_digest(key.get(), libctx.get(), *signature);
}

// A digest-sign names its digest in the call and another in its parameters: the module hashes
// and signs with one digest, the one OpenSSL's default provider would use, so the signature
// verifies under that digest (an RSA DigestInfo naming another digest than the hash verifies
// under neither).
TEST(SignatureHost, DigestNamedByTheCallAndByAParameterGivesOneDigest) {
    const Cluster* cluster = shared_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "KESTRION_SIM_DIR not set";
    for (const auto& c : key_cases)
        ASSERT_TRUE(make_key(*cluster, c.sim_type, c.name)) << c.sim_type;
    const std::string cnf = write_preferred_cnf(cluster->dir);
    // OpenSSL reads its configuration once per process, at its first use: everything runs in
    // the child, after the configuration is loaded.
    const auto outcome = isolated([&] {
        cluster->use();
        setenv("OPENSSL_CONF", cnf.c_str(), 1);
        REQUIRE(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
        OSSL_PROVIDER* module = OSSL_PROVIDER_load(nullptr, "kestrion");
        REQUIRE(module != nullptr);
        OSSL_PROVIDER_unload(module);
        std::vector<std::string> expected;
        for (const auto& c : key_cases) {
            expected.push_back(default_provider_outcome(c));
            if (expected.back() != "SHA256" && expected.back() != "SHA384" &&
                expected.back() != "refused") {
                std::fprintf(stderr, "\n%s: OpenSSL's default provider gives %s\n", c.keygen,
                             expected.back().c_str());
                return 3;
            }
        }
        LibCtxPtr stock(OSSL_LIB_CTX_new());
        REQUIRE(stock && OSSL_PROVIDER_load(stock.get(), "default") != nullptr);
        int failures = 0;
        for (std::size_t i = 0; i < std::size(key_cases); ++i) {
            const auto& c = key_cases[i];
            const std::string file = cluster->dir + "/keys/" + c.name;
            PkeyPtr key = read_key(file + ".pem", nullptr, false);
            PkeyPtr public_key = read_key(file + ".pub.pem", stock.get(), true);
            REQUIRE(key && public_key);
            auto signature = sign_naming_two_digests(key.get(), nullptr);
            const std::string got =
                signature ? verifying_digest(public_key.get(), stock.get(), *signature) : "refused";
            if (got != expected[i]) {
                std::printf(
                    "\n%s: the module's signature verifies under %s, "
                    "OpenSSL's default provider gives %s\n",
                    c.sim_type, got.c_str(), expected[i].c_str());
                ++failures;
            }
        }
        std::fflush(stdout);  // the child ends with _exit
        return failures;
    });
    EXPECT_EQ(outcome.exit_code, 0)
        << outcome.log.substr(outcome.log.size() > 4000 ? outcome.log.size() - 4000 : 0);
}

}  // namespace
