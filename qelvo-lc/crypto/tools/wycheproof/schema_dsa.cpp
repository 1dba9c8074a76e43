// dsa_verify_schema_v1 and dsa_p1363_verify_schema_v1: DSA verification through the generic key
// layer, the key read from the group's SubjectPublicKeyInfo; DER signatures by
// EVP_DigestVerify, fixed-width r||s ones by DSA_do_verify on the decoded key.
#include "pkey.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/dsa.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

// A null return means the hash is not offered here, and run_verify then skips the group's tests
// instead of failing them.
const EVP_MD* digest_named(const std::string& name) {
    if (name == "SHA-1") return EVP_sha1();
    if (name == "SHA-224") return EVP_sha224();
    if (name == "SHA-256") return EVP_sha256();
    if (name == "SHA-384") return EVP_sha384();
    if (name == "SHA-512") return EVP_sha512();
    return nullptr;
}

// r||s of equal halves as a signature; null when the length is odd.
DSA_SIG* from_p1363(const Bytes& sig) {
    if (sig.empty() || sig.size() % 2 != 0) return nullptr;
    const std::size_t half = sig.size() / 2;
    DSA_SIG* s = DSA_SIG_new();
    if (s == nullptr) return nullptr;
    // Each half is read as a big-endian number, and the null last argument makes BN_bin2bn
    // allocate the result. s owns both numbers, so freeing it also releases one half when the
    // other failed.
    s->r = BN_bin2bn(sig.data(), half, nullptr);
    s->s = BN_bin2bn(sig.data() + half, half, nullptr);
    if (s->r == nullptr || s->s == nullptr) {
        DSA_SIG_free(s);
        return nullptr;
    }
    return s;
}

// Handles both signature encodings, chosen by p1363. The key is parsed once per group and shared
// by its tests.
void run_verify(const json& root, Reporter& reporter, bool p1363) {
    for (const auto& group : root.at("testGroups")) {
        const EVP_MD* md = digest_named(group.value("sha", ""));
        const Pkey key(parse_der(EVP_parse_public_key, hex(group.at("publicKeyDer"))));
        // dsa is borrowed from key, which must stay alive for the whole group. It is null when the
        // DER did not parse or holds another key type; each test that is not skipped then counts
        // as rejected, which passes for "invalid" and fails for "valid".
        const DSA* dsa =
            key && EVP_PKEY_id(key.get()) == EVP_PKEY_DSA ? static_cast<DSA*>(key->pkey) : nullptr;
        for (const auto& test : group.at("tests")) {
            if (md == nullptr) {
                reporter.skip(test, group.value("sha", "?"));
                continue;
            }
            const Bytes msg = hex(test.at("msg")), sig = hex(test.at("sig"));
            bool accepted = false;
            // With a 32-byte q only a 64-byte signature is decoded. Any other length leaves s null
            // and the test is rejected without reaching DSA_do_verify.
            if (dsa != nullptr && p1363) {
                // The r||s halves are as wide as q.
                DSA_SIG* s = sig.size() == 2 * BN_num_bytes(dsa->q) ? from_p1363(sig) : nullptr;
                uint8_t digest[EVP_MAX_MD_SIZE_BYTES];
                unsigned len = 0;
                // DSA_do_verify takes a digest, not a message, so the hash is computed first.
                // Comparing with 1 keeps an error return from counting as acceptance.
                accepted = s != nullptr &&
                           EVP_Digest(msg.data(), msg.size(), digest, &len, md, nullptr) &&
                           DSA_do_verify(digest, len, s, dsa) == 1;
                DSA_SIG_free(s);
            } else if (dsa != nullptr) {
                accepted = digest_verify(key.get(), md, msg, sig);
            }
            // Rejected inputs can leave entries in the error queue, so it is emptied before the
            // next test.
            ERR_clear_error();
            reporter.check(test, accepted);
        }
    }
}

// SchemaFn has no room for the p1363 flag, so these two wrappers fix it for the registrations
// below.
void run_der(const json& root, Reporter& reporter) {
    run_verify(root, reporter, false);
}

void run_p1363(const json& root, Reporter& reporter) {
    run_verify(root, reporter, true);
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("dsa_verify_schema_v1.json", qelvo_wycheproof::run_der);
QELVO_WYCHEPROOF_SCHEMA("dsa_p1363_verify_schema_v1.json", qelvo_wycheproof::run_p1363);
