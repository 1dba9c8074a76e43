// mlkem_keygen_seed_test_schema, mlkem_test_schema (decapsulation with a key from its seed),
// mlkem_encaps_test_schema and mlkem_semi_expanded_decaps_test_schema: ML-KEM-512/768/1024.
// Keys from seeds, encapsulation and decapsulation go through the generic key layer's KEM
// method, so its length checks judge the malformed inputs.
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/ml_kem.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

// The set is named per group, so one file may mix known and unknown ones. Null makes for_each_test
// skip that group's tests and go on with the next group.
const qelvo_lc::KEM* kem_for(const json& group) {
    const std::string set = group.at("parameterSet");
    if (set == "ML-KEM-512") return qelvo_lc::KEM_find_kem_by_nid(qelvo_lc::NID_MLKEM512);
    if (set == "ML-KEM-768") return qelvo_lc::KEM_find_kem_by_nid(qelvo_lc::NID_MLKEM768);
    if (set == "ML-KEM-1024") return qelvo_lc::KEM_find_kem_by_nid(qelvo_lc::NID_MLKEM1024);
    return nullptr;
}

// Runs `check` on each test of a group whose parameter set is known; the others are skipped.
template <class Check>
void for_each_test(const json& root, Reporter& reporter, Check check) {
    // check is called only with a non-null kem, so the runners use it without testing. Each of
    // them must report its test itself, as nothing is reported here after the call.
    for (const auto& group : root.at("testGroups")) {
        const qelvo_lc::KEM* kem = kem_for(group);
        for (const auto& test : group.at("tests")) {
            if (kem == nullptr)
                reporter.skip(test, group.at("parameterSet"));
            else
                check(kem, test);
        }
    }
}

// A key object generated from `seed` through the deterministic key generation, or null.
qelvo_lc::EVP_PKEY* key_from_seed(const qelvo_lc::KEM* kem, const Bytes& seed) {
    qelvo_lc::EVP_PKEY_CTX* ctx =
        qelvo_lc::EVP_PKEY_CTX_new_id(qelvo_lc::EVP_PKEY_KEM_TYPE, nullptr);
    qelvo_lc::EVP_PKEY* pkey = qelvo_lc::EVP_PKEY_new();
    std::size_t seed_len = seed.size();
    // The key generation takes a non-const seed pointer, so it gets a copy. The length goes in by
    // address, which lets the method judge a seed of the wrong size.
    Bytes copy = seed;
    // The parameter set must be chosen on the context before generating, as the context was
    // created for the KEM type in general and not for one of the three sets.
    const bool ok = ctx != nullptr && pkey != nullptr &&
                    qelvo_lc::EVP_PKEY_CTX_kem_set_params(ctx, kem->nid) == 1 &&
                    ctx->pmeth->keygen_deterministic(ctx, pkey, copy.data(), &seed_len) == 1;
    qelvo_lc::EVP_PKEY_CTX_free(ctx);
    // The new key object is freed on failure; on success it passes to the caller, who must free
    // it.
    if (!ok) {
        qelvo_lc::EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

// Reads the encoded key in two calls: with a null buffer to learn the length, then to fill it. For
// ML-KEM-768 that gives 1184 bytes for the public key and 2400 for the secret one. A failure gives
// an empty result, which then does not match an expected key.
Bytes raw(const qelvo_lc::EVP_PKEY* pkey, bool secret) {
    std::size_t len = 0;
    auto get =
        secret ? qelvo_lc::EVP_PKEY_get_raw_private_key : qelvo_lc::EVP_PKEY_get_raw_public_key;
    if (!get(pkey, nullptr, &len)) return {};
    Bytes out(len);
    if (!get(pkey, out.data(), &len)) return {};
    return out;
}

// Decapsulates through a context made from the key; the shared secret, or empty on failure.
Bytes decapsulate(qelvo_lc::EVP_PKEY* pkey, const Bytes& c) {
    qelvo_lc::EVP_PKEY_CTX* ctx = qelvo_lc::EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes ss(qelvo_lc::MLKEM_SHARED_SECRET_BYTES);
    std::size_t ss_len = ss.size();
    const bool ok = ctx != nullptr &&
                    qelvo_lc::EVP_PKEY_decapsulate(ctx, ss.data(), &ss_len, c.data(), c.size());
    qelvo_lc::EVP_PKEY_CTX_free(ctx);
    // Empty is the failure signal, so callers must test for it before they compare with an
    // expected secret.
    return ok && ss_len == ss.size() ? ss : Bytes{};
}

void run_keygen_seed(const json& root, Reporter& reporter) {
    for_each_test(root, reporter, [&](const qelvo_lc::KEM* kem, const json& test) {
        qelvo_lc::EVP_PKEY* pkey = key_from_seed(kem, hex(test.at("seed")));
        // The null test comes first because raw needs a real key. Both halves must match: the
        // encapsulation key and the expanded decapsulation key.
        reporter.check(test, pkey != nullptr && raw(pkey, false) == hex(test.at("ek")) &&
                                 raw(pkey, true) == hex(test.at("dk")));
        qelvo_lc::EVP_PKEY_free(pkey);
    });
}

void run_decaps_seed(const json& root, Reporter& reporter) {
    for_each_test(root, reporter, [&](const qelvo_lc::KEM* kem, const json& test) {
        qelvo_lc::EVP_PKEY* pkey = key_from_seed(kem, hex(test.at("seed")));
        // The public key is compared before decapsulating, so a seed that expands to the wrong key
        // fails here even if the ciphertext part would have matched.
        bool ok = pkey != nullptr && raw(pkey, false) == hex(test.at("ek"));
        if (ok) {
            const Bytes ss = decapsulate(pkey, hex(test.at("c")));
            // ML-KEM rejects implicitly: an altered ciphertext of the right length still
            // decapsulates, to a pseudorandom secret, so only the comparison with K judges it. The
            // empty test keeps a failed decapsulation from matching a vector whose K is empty.
            ok = !ss.empty() && ss == hex(test.at("K"));
        }
        reporter.check(test, ok);
        qelvo_lc::EVP_PKEY_free(pkey);
    });
}

void run_encaps(const json& root, Reporter& reporter) {
    for_each_test(root, reporter, [&](const qelvo_lc::KEM* kem, const json& test) {
        const Bytes ek = hex(test.at("ek"));
        const Bytes m = hex(test.at("m"));
        // Built with its length, so a malformed ek can be refused here. pkey is then null, ctx
        // stays null too, and the test is reported as not accepted.
        qelvo_lc::EVP_PKEY* pkey =
            qelvo_lc::EVP_PKEY_kem_new_raw_public_key(kem->nid, ek.data(), ek.size());
        qelvo_lc::EVP_PKEY_CTX* ctx =
            pkey != nullptr ? qelvo_lc::EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
        Bytes c(kem->ciphertext_len), ss(kem->shared_secret_len);
        std::size_t c_len = c.size(), ss_len = ss.size(), m_len = m.size();
        // The randomness is taken from m and not from the generator, which makes the ciphertext
        // and secret reproducible. Both are compared, since a wrong ciphertext could come with a
        // correct secret.
        const bool ok = ctx != nullptr &&
                        ctx->pmeth->encapsulate_deterministic(ctx, c.data(), &c_len, ss.data(),
                                                              &ss_len, m.data(), &m_len) == 1 &&
                        c == hex(test.at("c")) && ss == hex(test.at("K"));
        reporter.check(test, ok);
        qelvo_lc::EVP_PKEY_CTX_free(ctx);
        qelvo_lc::EVP_PKEY_free(pkey);
    });
}

// An expanded decapsulation key cannot enter the key layer (it takes raw public keys only), so
// these call the per-set decapsulation with the lengths checked here.
void run_decaps_expanded(const json& root, Reporter& reporter) {
    for_each_test(root, reporter, [&](const qelvo_lc::KEM* kem, const json& test) {
        const Bytes dk = hex(test.at("dk")), c = hex(test.at("c"));
        Bytes ss(kem->shared_secret_len);
        // decaps takes three bare pointers, so both input lengths must match the parameter set
        // before the call; otherwise a short dk or c would be read past its end.
        const bool ok = dk.size() == kem->secret_key_len && c.size() == kem->ciphertext_len &&
                        kem->method->decaps(ss.data(), c.data(), dk.data()) == 1 &&
                        ss == hex(test.at("K"));
        reporter.check(test, ok);
    });
}

}  // namespace
}  // namespace qelvo_wycheproof

// The first three runners work through key objects; the last one calls the KEM method directly on
// the expanded key.
QELVO_WYCHEPROOF_SCHEMA("mlkem_keygen_seed_test_schema.json", qelvo_wycheproof::run_keygen_seed);
QELVO_WYCHEPROOF_SCHEMA("mlkem_test_schema.json", qelvo_wycheproof::run_decaps_seed);
QELVO_WYCHEPROOF_SCHEMA("mlkem_encaps_test_schema.json", qelvo_wycheproof::run_encaps);
QELVO_WYCHEPROOF_SCHEMA("mlkem_semi_expanded_decaps_test_schema.json",
                        qelvo_wycheproof::run_decaps_expanded);
