// eddsa_verify_schema_v1: Ed25519 verification as a host does it, from the SubjectPublicKeyInfo
// through a digest context; the raw public key must decode to the same key.
#include "pkey.hpp"
#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/evp.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

void run_eddsa(const json& root, Reporter& reporter) {
    for (const auto& group : root.at("testGroups")) {
        const json& pk = group.at("publicKey");
        if (pk.value("curve", "") != "edwards25519") {
            for (const auto& test : group.at("tests")) reporter.skip(test, pk.value("curve", "?"));
            continue;
        }
        const Bytes der = hex(group.at("publicKeyDer")), raw = hex(pk.at("pk"));
        CBS cbs;
        CBS_init(&cbs, der.data(), der.size());
        EVP_PKEY* key = EVP_parse_public_key(&cbs);
        EVP_PKEY* raw_key =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
        const bool keys_ok =
            key != nullptr && raw_key != nullptr && EVP_PKEY_cmp(key, raw_key) == 1;
        for (const auto& test : group.at("tests")) {
            const Bytes msg = hex(test.at("msg")), sig = hex(test.at("sig"));
            const bool through_layer = keys_ok && digest_verify(key, nullptr, msg, sig);
            const bool direct =
                sig.size() == 64 && ED25519_verify(msg.data(), msg.size(), sig.data(), raw.data());
            // The direct entry point must agree with the generic layer: a disagreement fails.
            const bool accepted =
                direct == through_layer ? through_layer : test.at("result") != "valid";
            reporter.check(test, accepted);
        }
        EVP_PKEY_free(key);
        EVP_PKEY_free(raw_key);
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("eddsa_verify_schema_v1.json", qelvo_wycheproof::run_eddsa);
