// xdh_comp_schema_v1 and xdh_pem_comp_schema_v1: X25519 shared secrets through the generic key
// layer (raw keys, or the PEM-wrapped SubjectPublicKeyInfo and PKCS#8 forms). "acceptable"
// tests are held to this library's rule: refused exactly when the secret is all zero.
#include <algorithm>
#include <cstring>
#include <string>

#include "pkey.hpp"
#include "qelvo_lc/evp.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

// Derives with the two keys; false when any step refuses.
bool derive(EVP_PKEY* own, EVP_PKEY* peer, Bytes* out) {
    // Either key may be null, because run_xdh hands over its parse results unchecked, so a
    // malformed key ends as a refusal. The type check matters for PEM input, where the encoding
    // itself names the algorithm.
    if (own == nullptr || peer == nullptr || EVP_PKEY_id(own) != EVP_PKEY_X25519) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    // The buffer is filled before anything is derived, so a later refusal can leave 32 zero bytes
    // behind. Only the returned flag tells whether the contents are a secret.
    out->assign(32, 0);
    std::size_t len = out->size();
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) &&
                    EVP_PKEY_derive_set_peer(ctx, peer) &&
                    EVP_PKEY_derive(ctx, out->data(), &len) && len == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

void judge(Reporter& reporter, const json& test, bool accepted, const Bytes& shared) {
    const Bytes expected = hex(test.at("shared"));
    const bool zero =
        std::all_of(expected.begin(), expected.end(), [](uint8_t b) { return b == 0; });
    json pinned = test;
    // An expected secret of 32 zero bytes turns "acceptable" into "invalid"; a single nonzero byte
    // turns it into "valid". Other results pass through unchanged.
    if (test.at("result") == "acceptable") pinned["result"] = zero ? "invalid" : "valid";
    // The flag must be part of the condition: zeros left by a refused derivation would otherwise
    // equal an all-zero expected secret.
    reporter.check(pinned, accepted && shared == expected);
}

void run_xdh(const json& root, Reporter& reporter, bool pem) {
    for (const auto& group : root.at("testGroups")) {
        // A group without a curve also lands here, and its tests are skipped with "?" as the
        // reason.
        if (group.value("curve", "") != "curve25519") {
            for (const auto& test : group.at("tests"))
                reporter.skip(test, group.value("curve", "?"));
            continue;
        }
        for (const auto& test : group.at("tests")) {
            EVP_PKEY *own, *peer;
            if (pem) {
                own = parse_der(EVP_parse_private_key, pem_body(test.at("private")));
                peer = parse_der(EVP_parse_public_key, pem_body(test.at("public")));
            } else {
                const Bytes priv = hex(test.at("private")), pub = hex(test.at("public"));
                own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(),
                                                   priv.size());
                peer =
                    EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
            }
            Bytes shared;
            const bool accepted = derive(own, peer, &shared);
            EVP_PKEY_free(own);
            EVP_PKEY_free(peer);
            judge(reporter, test, accepted, shared);
        }
    }
}

// These two wrappers fix the key format, giving each schema its own two-argument entry point.
void run_raw(const json& root, Reporter& reporter) {
    run_xdh(root, reporter, false);
}

void run_pem(const json& root, Reporter& reporter) {
    run_xdh(root, reporter, true);
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("xdh_comp_schema_v1.json", qelvo_wycheproof::run_raw);
QELVO_WYCHEPROOF_SCHEMA("xdh_pem_comp_schema_v1.json", qelvo_wycheproof::run_pem);
