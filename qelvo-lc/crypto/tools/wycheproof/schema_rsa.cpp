// RSA through the generic key layer: PKCS#1 v1.5 signing and verification, PSS verification
// (also with RSASSA-PSS keys that carry their parameters) and OAEP decryption, the keys read
// from their SubjectPublicKeyInfo and PKCS#8 forms.
#include <memory>

#include "pkey.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rsa.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

// Serves both the message digest and the MGF1 digest, which may differ within a group. Null, for a
// name outside the table, makes the callers skip the tests.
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

// Returns a new BIGNUM that the caller owns; oaep_key hands it on to the RSA object, which frees
// it.
BIGNUM* bn(const json& value) {
    const Bytes b = hex(value);
    return BN_bin2bn(b.data(), b.size(), nullptr);
}

// Verifies `sig` over `msg` through a digest context; `prepare` sets the key context up.
template <class Prepare>
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig,
                   Prepare prepare) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed separately and must not be
    // used after the cleanup.
    EVP_PKEY_CTX* pctx = nullptr;
    // prepare has to run between the two calls: the key context exists only after the
    // initialisation, and padding options must be in place before the signature is checked. A null
    // key simply gives false, so callers need not test for a key that failed to parse.
    const bool ok = key != nullptr && EVP_DigestVerifyInit(&ctx, &pctx, md, nullptr, key) &&
                    prepare(pctx) &&
                    EVP_DigestVerify(&ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_cleanup(&ctx);
    ERR_clear_error();
    return ok;
}

// Leaves the key's defaults in place: PKCS#1 v1.5 padding for a plain RSA key, and the parameters
// carried by the key for an RSASSA-PSS one.
bool no_setup(EVP_PKEY_CTX*) {
    return true;
}

void run_pkcs1_verify(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const Pkey key(parse_der(EVP_parse_public_key, hex(group.at("publicKeyDer"))));
        for (const auto& test : group.at("tests")) {
            // An unknown digest is a skip, while a key that does not parse is a rejection: the
            // first says nothing about the vector, the second is an outcome to check.
            if (md == nullptr) {
                reporter.skip(test, group.at("sha").get<std::string>());
                continue;
            }
            reporter.check(test, digest_verify(key.get(), md, hex(test.at("msg")),
                                               hex(test.at("sig")), no_setup));
        }
    }
}

// Signing is deterministic: the library's signature must be the vector's, byte for byte.
void run_pkcs1_generate(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const Pkey key(parse_der(EVP_parse_private_key, hex(group.at("privateKeyPkcs8"))));
        for (const auto& test : group.at("tests")) {
            if (md == nullptr) {
                reporter.skip(test, group.at("sha").get<std::string>());
                continue;
            }
            const Bytes msg = hex(test.at("msg")), expected = hex(test.at("sig"));
            EVP_MD_CTX ctx;
            EVP_MD_CTX_init(&ctx);
            Bytes sig;
            std::size_t len = 0;
            // The call with a null buffer signs nothing and gives the room a signature needs, 256
            // bytes for a 2048-bit key.
            bool ok = key && EVP_DigestSignInit(&ctx, nullptr, md, nullptr, key.get()) &&
                      EVP_DigestSign(&ctx, nullptr, &len, msg.data(), msg.size());
            if (ok) {
                sig.resize(len);
                // The second call makes the signature and sets len to the bytes written, to which
                // the buffer is then cut. On failure it is emptied, and ok keeps that from
                // matching.
                ok = EVP_DigestSign(&ctx, sig.data(), &len, msg.data(), msg.size());
                sig.resize(ok ? len : 0);
            }
            EVP_MD_CTX_cleanup(&ctx);
            ERR_clear_error();
            reporter.check(test, ok && sig == expected);
        }
    }
}

// PSS with the digests and salt length of the group, on a plain rsaEncryption key.
void run_pss_verify(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const EVP_MD* mgf1 = digest_named(group.at("mgfSha"));
        const int salt_len = group.at("sLen").get<int>();
        const Pkey key(parse_der(EVP_parse_public_key, hex(group.at("publicKeyDer"))));
        // Padding is set first because the MGF1 digest and salt length controls apply to the PSS
        // mode. The lambda refers to mgf1 and salt_len of this iteration and runs only for tests
        // that pass the skip check, so mgf1 is not null when it is used.
        auto setup = [&](EVP_PKEY_CTX* pctx) {
            return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) &&
                   EVP_RSA_PKEY_CTX_ctrl(pctx, -1, EVP_PKEY_CTRL_RSA_MGF1_MD, 0,
                                         const_cast<EVP_MD*>(mgf1)) &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len);
        };
        for (const auto& test : group.at("tests")) {
            // A mask function other than MGF1 is skipped as well, because setup can express only
            // MGF1 with a named digest.
            if (md == nullptr || mgf1 == nullptr || group.at("mgf") != "MGF1") {
                reporter.skip(test, "PSS digest " + group.at("sha").get<std::string>());
                continue;
            }
            reporter.check(test, digest_verify(key.get(), md, hex(test.at("msg")),
                                               hex(test.at("sig")), setup));
        }
    }
}

// RSASSA-PSS keys whose SubjectPublicKeyInfo carries the parameters: the key itself fixes the
// digests and the salt length, so only the digest is named.
void run_pss_params_verify(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const Pkey key(parse_der(EVP_parse_public_key, hex(group.at("publicKeyDer"))));
        // The type must be RSASSA-PSS. Had the key been read as plain RSA, no_setup would leave it
        // on PKCS#1 v1.5 padding and the carried parameters would play no part, so that case
        // rejects every test instead.
        const bool pss_key = key && EVP_PKEY_id(key.get()) == EVP_PKEY_RSA_PSS;
        for (const auto& test : group.at("tests")) {
            if (md == nullptr) {
                reporter.skip(test, "PSS digest " + group.at("sha").get<std::string>());
                continue;
            }
            reporter.check(test, pss_key && digest_verify(key.get(), md, hex(test.at("msg")),
                                                          hex(test.at("sig")), no_setup));
        }
    }
}

// The PKCS#8 key; keys of more than two primes, which the library does not read, run as n and
// d alone in a key object of their own.
Pkey oaep_key(const json& group) {
    const json& key = group.at("privateKey");
    // otherPrimeInfos is what marks a key of more than two primes; the other keys take the
    // ordinary PKCS#8 path, where a failed parse gives a null Pkey.
    if (!key.contains("otherPrimeInfos"))
        return Pkey(parse_der(EVP_parse_private_key, hex(group.at("privateKeyPkcs8"))));
    Rsa rsa(RSA_new());
    // With no primes or CRT values set, the private operation has to be a plain exponentiation by
    // d modulo n, which gives the same result however many primes n has.
    rsa->n = bn(key.at("modulus"));
    rsa->e = bn(key.at("publicExponent"));
    rsa->d = bn(key.at("privateExponent"));
    Pkey pkey(EVP_PKEY_new());
    if (!EVP_PKEY_assign_RSA(pkey.get(), rsa.release())) return nullptr;
    return pkey;
}

void run_oaep_decrypt(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.at("sha"));
        const EVP_MD* mgf1 = digest_named(group.at("mgfSha"));
        const Pkey key = oaep_key(group);
        for (const auto& test : group.at("tests")) {
            if (md == nullptr || mgf1 == nullptr || group.at("mgf") != "MGF1") {
                reporter.skip(test, "OAEP digest " + group.at("sha").get<std::string>());
                continue;
            }
            const Bytes ct = hex(test.at("ct")), label = hex(test.at("label")),
                        msg = hex(test.at("msg"));
            EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr;
            // The label setter takes ownership of its buffer, so it needs a heap copy from the
            // library's allocator and cannot be given the vector's own storage.
            auto* owned_label = static_cast<uint8_t*>(OPENSSL_memdup(label.data(), label.size()));
            // The padding comes before the two digest controls, which depend on OAEP being
            // selected. The OAEP digest hashes the label and the MGF1 digest drives the mask, and
            // the two may differ.
            bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) &&
                      EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_OAEP_MD, 0,
                                            const_cast<EVP_MD*>(md)) &&
                      EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_MGF1_MD, 0,
                                            const_cast<EVP_MD*>(mgf1));
            // An empty label is the OAEP default, so there is nothing to set and owned_label stays
            // ours.
            if (ok && !label.empty()) {
                ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, owned_label, label.size());
                // The context now owns the copy. Clearing the pointer keeps the OPENSSL_free below
                // from releasing it a second time.
                if (ok) owned_label = nullptr;
            }
            // Sized to the modulus, which is always longer than the message: a 2048-bit key gives
            // 256 bytes, while OAEP with SHA-256 carries at most 256 - 2*32 - 2 = 190. The buffer
            // is cut to out_len after decryption.
            Bytes out(ok ? static_cast<std::size_t>(EVP_PKEY_size(key.get())) : 0);
            std::size_t out_len = out.size();
            ok = ok && EVP_PKEY_decrypt(ctx, out.data(), &out_len, ct.data(), ct.size());
            out.resize(ok ? out_len : 0);
            OPENSSL_free(owned_label);
            EVP_PKEY_CTX_free(ctx);
            ERR_clear_error();
            // ok is needed besides the comparison: a failed decryption leaves out empty, which
            // would equal the msg of a vector with an empty message.
            reporter.check(test, ok && out == msg);
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

// Verification of all three kinds goes through digest_verify and differs only in the setup passed;
// signing and decryption drive their contexts themselves.
QELVO_WYCHEPROOF_SCHEMA("rsassa_pkcs1_verify_schema_v1.json", qelvo_wycheproof::run_pkcs1_verify);
QELVO_WYCHEPROOF_SCHEMA("rsassa_pkcs1_generate_schema_v1.json",
                        qelvo_wycheproof::run_pkcs1_generate);
QELVO_WYCHEPROOF_SCHEMA("rsassa_pss_verify_schema_v1.json", qelvo_wycheproof::run_pss_verify);
QELVO_WYCHEPROOF_SCHEMA("rsassa_pss_with_parameters_verify_schema.json",
                        qelvo_wycheproof::run_pss_params_verify);
QELVO_WYCHEPROOF_SCHEMA("rsaes_oaep_decrypt_schema_v1.json", qelvo_wycheproof::run_oaep_decrypt);
