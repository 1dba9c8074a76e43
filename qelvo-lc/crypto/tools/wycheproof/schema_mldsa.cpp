// mldsa_sign_seed_schema, mldsa_sign_noseed_schema and mldsa_verify_schema: ML-DSA-44/65/87.
// Signing vectors are deterministic (rnd all zero) unless the test carries its own rnd.
#include <cstring>

#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/ml_dsa.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

// Fills params for one of the three known sets. On false nothing has been written to it, so the
// callers skip the file before they read any size from it.
bool params_for(const std::string& algorithm, qelvo_lc::ml_dsa_params* params) {
    if (algorithm == "ML-DSA-44")
        qelvo_lc::ml_dsa_44_params_init(params);
    else if (algorithm == "ML-DSA-65")
        qelvo_lc::ml_dsa_65_params_init(params);
    else if (algorithm == "ML-DSA-87")
        qelvo_lc::ml_dsa_87_params_init(params);
    else
        return false;
    return true;
}

// An absent field and an empty one give the same empty result, so callers cannot tell them apart;
// sign_and_check treats both as no context or no rnd.
Bytes optional_hex(const json& test, const char* field) {
    return test.contains(field) ? hex(test.at(field)) : Bytes{};
}

// Signs one test's message (pure mode with its context) or its mu (no message given) and
// checks the signature against the expected one, then verifies it with the public key.
bool sign_and_check(const qelvo_lc::ml_dsa_params& params, const json& test, const Bytes& sk,
                    const Bytes& pk) {
    const Bytes ctx = optional_hex(test, "ctx"), expected = hex(test.at("sig"));
    Bytes rnd = optional_hex(test, "rnd");
    if (rnd.empty()) rnd.assign(qelvo_lc::ML_DSA_RND_BYTES, 0);
    // Both lengths must be settled before signing: rnd is handed over as a bare pointer, and the
    // context length is stored in a single byte further down. Returning false reports the test as
    // rejected, which is the right outcome for a vector whose context is too long.
    if (rnd.size() != qelvo_lc::ML_DSA_RND_BYTES || ctx.size() > qelvo_lc::ML_DSA_MAX_CONTEXT_BYTES)
        return false;
    Bytes sig(params.signature_bytes);
    // Starts at 0, so a signing call that produces no length fails the sig_len comparison and does
    // not pass on the buffer's contents.
    std::size_t sig_len = 0;
    // The presence of msg decides the mode. A test without it must carry mu, the already computed
    // message representative, which takes the place of the message.
    const bool external_mu = !test.contains("msg");
    if (external_mu) {
        const Bytes mu = hex(test.at("mu"));
        if (mu.size() != qelvo_lc::ML_DSA_MU_BYTES) return false;
        // With mu given there is no prefix to add, hence the null pointer and zero length; the
        // context is already hashed into mu. The final 1 tells the signer to take the input as mu,
        // and the verification below must pass the same flag.
        qelvo_lc::ml_dsa_sign_internal(&params, sig.data(), &sig_len, mu.data(), mu.size(), nullptr,
                                       0, rnd.data(), sk.data(), 1);
        return sig_len == sig.size() && sig == expected &&
               qelvo_lc::ml_dsa_verify_internal(&params, sig.data(), sig.size(), mu.data(),
                                                mu.size(), nullptr, 0, pk.data(), 1) == 0;
    }
    const Bytes msg = hex(test.at("msg"));
    // The pure-mode prefix of FIPS 204: a zero byte, the context length, then the context. A
    // context of aa bb cc gives 00 03 aa bb cc and an empty one gives 00 00. The cast cannot
    // truncate because the length was checked above.
    Bytes pre{0, static_cast<uint8_t>(ctx.size())};
    pre.insert(pre.end(), ctx.begin(), ctx.end());
    qelvo_lc::ml_dsa_sign_internal(&params, sig.data(), &sig_len, msg.data(), msg.size(),
                                   pre.data(), pre.size(), rnd.data(), sk.data(), 0);
    // The verification takes the plain context and not pre, so it also confirms that the prefix
    // built by hand here matches the one the library forms.
    return sig_len == sig.size() && sig == expected &&
           qelvo_lc::ml_dsa_verify(&params, sig.data(), sig.size(), msg.data(), msg.size(),
                                   ctx.data(), ctx.size(), pk.data()) == 0;
}

void run_sign_seed(const json& root, Reporter& reporter) {
    qelvo_lc::ml_dsa_params params;
    if (!params_for(root.at("algorithm"), &params)) {
        reporter.skip_file(root, root.at("algorithm"));
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        const Bytes seed = hex(group.at("privateSeed"));
        // A publicKey that is not a string, such as null, becomes an empty value. That can never
        // equal the full-size pk, so the tests of such a group are all reported as rejected.
        const Bytes expected_pk =
            group.at("publicKey").is_string() ? hex(group.at("publicKey")) : Bytes{};
        Bytes pk(params.public_key_bytes), sk(params.secret_key_bytes);
        // The seed length comes first because the key generation receives only a pointer. pk and
        // sk are meaningful only once this holds, so the later steps all depend on key_ok.
        const bool key_ok =
            seed.size() == qelvo_lc::ML_DSA_SEED_BYTES &&
            qelvo_lc::ml_dsa_keypair_internal(&params, pk.data(), sk.data(), seed.data()) == 0 &&
            pk == expected_pk;
        // The PKCS#8 seed form, where given, decodes through the generic key layer to the
        // same key.
        bool pkcs8_ok = true;
        const Bytes pkcs8 =
            group.contains("privateKeyPkcs8") ? hex(group.at("privateKeyPkcs8")) : Bytes{};
        // Checked only when the seed itself gave a good key, as sk is what the decoded key is
        // compared with. A group without the field keeps pkcs8_ok true.
        if (key_ok && !pkcs8.empty()) {
            qelvo_lc::CBS cbs;
            qelvo_lc::CBS_init(&cbs, pkcs8.data(), pkcs8.size());
            qelvo_lc::EVP_PKEY* pkey = qelvo_lc::EVP_parse_private_key(&cbs);
            Bytes raw(params.secret_key_bytes);
            std::size_t len = raw.size();
            // The raw private key read back is the expanded secret key, so equality shows that
            // decoding expanded the seed to the same key as the direct call.
            pkcs8_ok = pkey != nullptr &&
                       qelvo_lc::EVP_PKEY_get_raw_private_key(pkey, raw.data(), &len) == 1 &&
                       raw == sk;
            qelvo_lc::EVP_PKEY_free(pkey);
        }
        // A bad key or PKCS#8 form rejects every test of the group, and the short circuit keeps
        // sign_and_check from signing with an unusable sk.
        for (const auto& test : group.at("tests"))
            reporter.check(test, key_ok && pkcs8_ok && sign_and_check(params, test, sk, pk));
    }
}

void run_sign_noseed(const json& root, Reporter& reporter) {
    qelvo_lc::ml_dsa_params params;
    if (!params_for(root.at("algorithm"), &params)) {
        reporter.skip_file(root, root.at("algorithm"));
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        const Bytes sk = hex(group.at("privateKey"));
        const Bytes expected_pk =
            group.at("publicKey").is_string() ? hex(group.at("publicKey")) : Bytes{};
        Bytes pk(params.public_key_bytes);
        // An expanded key is accepted only when it is self-consistent, as on import.
        const bool key_ok = sk.size() == params.secret_key_bytes &&
                            qelvo_lc::ml_dsa_pack_pk_from_sk(&params, pk.data(), sk.data()) == 0 &&
                            pk == expected_pk;
        for (const auto& test : group.at("tests"))
            reporter.check(test, key_ok && sign_and_check(params, test, sk, pk));
    }
}

void run_verify(const json& root, Reporter& reporter) {
    qelvo_lc::ml_dsa_params params;
    if (!params_for(root.at("algorithm"), &params)) {
        reporter.skip_file(root, root.at("algorithm"));
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        const Bytes pk = hex(group.at("publicKey"));
        // The SubjectPublicKeyInfo decodes through the generic key layer to the same key.
        bool der_ok = true;
        // A key of the wrong length skips this comparison and leaves der_ok true. That does not
        // let it through, since the length is tested again for each test below.
        if (pk.size() == params.public_key_bytes && group.contains("publicKeyDer")) {
            const Bytes der = hex(group.at("publicKeyDer"));
            qelvo_lc::CBS cbs;
            qelvo_lc::CBS_init(&cbs, der.data(), der.size());
            qelvo_lc::EVP_PKEY* pkey = qelvo_lc::EVP_parse_public_key(&cbs);
            Bytes raw(pk.size());
            std::size_t len = raw.size();
            // raw was sized from pk, so the comparison covers the full key. Should the encoding
            // fail to decode or hold another key, each test of the group is rejected, and its
            // valid vectors then show up as mismatches.
            der_ok = pkey != nullptr &&
                     qelvo_lc::EVP_PKEY_get_raw_public_key(pkey, raw.data(), &len) == 1 &&
                     raw == pk;
            qelvo_lc::EVP_PKEY_free(pkey);
        }
        for (const auto& test : group.at("tests")) {
            const Bytes msg = hex(test.at("msg")), sig = hex(test.at("sig")),
                        ctx = optional_hex(test, "ctx");
            // ml_dsa_verify returns 0 for a good signature. It is given the signature and context
            // lengths but no key length, which is why pk is measured here first.
            const bool valid =
                der_ok && pk.size() == params.public_key_bytes &&
                qelvo_lc::ml_dsa_verify(&params, sig.data(), sig.size(), msg.data(), msg.size(),
                                        ctx.data(), ctx.size(), pk.data()) == 0;
            reporter.check(test, valid);
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

// The two signing runners differ only in where sk comes from, a seed or the expanded key itself;
// both hand each test to sign_and_check.
QELVO_WYCHEPROOF_SCHEMA("mldsa_sign_seed_schema.json", qelvo_wycheproof::run_sign_seed);
QELVO_WYCHEPROOF_SCHEMA("mldsa_sign_noseed_schema.json", qelvo_wycheproof::run_sign_noseed);
QELVO_WYCHEPROOF_SCHEMA("mldsa_verify_schema.json", qelvo_wycheproof::run_verify);
