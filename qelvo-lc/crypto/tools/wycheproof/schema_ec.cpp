// ecdsa_verify_schema_v1, ecdsa_p1363_verify_schema_v1, ecdh_ecpoint_test_schema_v1,
// ecdh_test_schema_v1 and ecdh_pem_test_schema_v1: ECDSA verification (DER and fixed-width
// r||s) and ECDH with raw SEC 1 points, named-curve SubjectPublicKeyInfo or PEM-wrapped keys on
// the built-in curves, the keys read through the generic key layer.
#include <memory>
#include <string>

#include "pkey.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

// Maps the curve names used in the vectors to the library's built-in groups. A null result is not
// a test failure: run_verify and run_ecdh answer it by skipping every test of the group.
const EC_GROUP* group_of(const std::string& curve) {
    if (curve == "secp224r1") return EC_group_p224();
    if (curve == "secp256r1") return EC_group_p256();
    if (curve == "secp384r1") return EC_group_p384();
    if (curve == "secp521r1") return EC_group_p521();
    if (curve == "secp256k1") return EC_group_secp256k1();
    return nullptr;
}

// xof_len is 0 for a fixed-length digest. Otherwise it is the number of bytes to squeeze from the
// XOF, and its being non-zero is also what steers run_verify away from EVP_DigestVerify.
struct Hash {
    const EVP_MD* md;
    std::size_t xof_len;
};
// Fills out only when the name matches; on false it is left as it was, so a caller may read the
// Hash only after a true result. The table holds function pointers, and only the matching row's
// function is called.
bool hash_of(const std::string& name, Hash* out) {
    static const struct {
        const char* name;
        const EVP_MD* (*md)();
        std::size_t xof_len;
    } kHashes[] = {{"SHA-224", EVP_sha224, 0},     {"SHA-256", EVP_sha256, 0},
                   {"SHA-384", EVP_sha384, 0},     {"SHA-512", EVP_sha512, 0},
                   {"SHA3-224", EVP_sha3_224, 0},  {"SHA3-256", EVP_sha3_256, 0},
                   {"SHA3-384", EVP_sha3_384, 0},  {"SHA3-512", EVP_sha3_512, 0},
                   {"SHAKE128", EVP_shake128, 32}, {"SHAKE256", EVP_shake256, 64}};
    for (const auto& h : kHashes) {
        if (name == h.name) {
            *out = {h.md(), h.xof_len};
            return true;
        }
    }
    return false;
}

Bytes digest(const Hash& hash, const Bytes& msg) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    // 64 bytes is the longest fixed digest in the table (SHA-512 and SHA3-512). A shorter one is
    // trimmed after finalising, so SHA-256 ends with 32 bytes, while SHAKE128 starts at its exact
    // 32 and is filled completely.
    Bytes out(hash.xof_len != 0 ? hash.xof_len : 64);
    unsigned len = 0;
    EVP_DigestInit_ex(&ctx, hash.md, nullptr);
    EVP_DigestUpdate(&ctx, msg.data(), msg.size());
    if (hash.xof_len != 0) {
        EVP_DigestFinalXOF(&ctx, out.data(), out.size());
    } else {
        EVP_DigestFinal_ex(&ctx, out.data(), &len);
        out.resize(len);
    }
    EVP_MD_CTX_cleanup(&ctx);
    return out;
}

struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// A fixed-width r||s signature as a signature value; null when the width is wrong.
ECDSA_SIG* from_p1363(const EC_GROUP* group, const Bytes& sig) {
    // Each half is as wide as the group order, not the field or the hash. For secp521r1 the order
    // has 521 bits, so len is 66 and the signature must be exactly 132 bytes; for secp256r1 it is
    // 32 and 64.
    const std::size_t len = BN_num_bytes(EC_GROUP_get0_order(group));
    if (sig.size() != 2 * len) return nullptr;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The halves are read into the r and s that ECDSA_SIG_new allocated, so freeing the signature
    // releases them too. On success the caller owns the result.
    if (s == nullptr || !BN_bin2bn(sig.data(), len, s->r) ||
        !BN_bin2bn(sig.data() + len, len, s->s)) {
        ECDSA_SIG_free(s);
        return nullptr;
    }
    return s;
}

// The key comes from the group's SubjectPublicKeyInfo through the key layer. DER signatures
// over a fixed-length digest are checked there too (EVP_DigestVerify); the SHAKE digests,
// which the EC key method does not sign under, and the r||s form go to ECDSA directly.
void run_verify(const json& root, Reporter& reporter, bool p1363) {
    for (const auto& group : root.at("testGroups")) {
        const auto& pk = group.at("publicKey");
        const EC_GROUP* g = group_of(pk.value("curve", ""));
        Hash hash;
        // An unknown curve or digest means the vectors cannot be judged, so each test is reported
        // as skipped instead of rejected. The lookup of the digest also fills hash for the rest of
        // the loop body.
        if (g == nullptr || !hash_of(group.value("sha", ""), &hash)) {
            for (const auto& test : group.at("tests")) {
                reporter.skip(test, pk.value("curve", "?") + "/" + group.value("sha", "?"));
            }
            continue;
        }
        // Parsed once and shared by the whole group. The EC_KEY taken from it below is borrowed,
        // so it stays valid only as long as pkey does and is not freed here.
        const Pkey pkey(parse_der(EVP_parse_public_key, hex(group.at("publicKeyDer"))));
        const EC_KEY* key = pkey ? EVP_PKEY_get0_EC_KEY(pkey.get()) : nullptr;
        // EC_GROUP_cmp returns 0 for equal groups. A key that fails to parse, is not an EC key or
        // sits on another curve than the group names leaves accepted false for each test, which is
        // still reported.
        const bool key_ok = key != nullptr && EC_GROUP_cmp(EC_KEY_get0_group(key), g, nullptr) == 0;
        for (const auto& test : group.at("tests")) {
            const Bytes msg = hex(test.at("msg")), sig = hex(test.at("sig"));
            bool accepted = false;
            if (key_ok && p1363) {
                // ECDSA_do_verify takes a digest, not a message, so the hashing that
                // EVP_DigestVerify would do happens here, for the fixed-length hashes as well as
                // for SHAKE.
                const Bytes d = digest(hash, msg);
                ECDSA_SIG* s = from_p1363(g, sig);
                accepted = s != nullptr && ECDSA_do_verify(d.data(), d.size(), s, key);
                ECDSA_SIG_free(s);
            } else if (key_ok && hash.xof_len != 0) {
                const Bytes d = digest(hash, msg);
                accepted = ECDSA_verify(0, d.data(), d.size(), sig.data(), sig.size(), key);
            } else if (key_ok) {
                accepted = digest_verify(pkey.get(), hash.md, msg, sig);
            }
            // Rejected vectors are expected to leave entries on the library's error queue;
            // clearing it keeps them from carrying over into the next test.
            ERR_clear_error();
            reporter.check(test, accepted);
        }
    }
}

void run_der(const json& root, Reporter& reporter) {
    run_verify(root, reporter, false);
}

void run_p1363(const json& root, Reporter& reporter) {
    run_verify(root, reporter, true);
}

// Our key: the private scalar on the group, in a key object.
Pkey private_key(const EC_GROUP* g, const Bytes& priv) {
    // Only the scalar is set, with no public point, since ECDH needs just our scalar and the
    // peer's point. Any failed step yields a null Pkey, which run_ecdh counts as not accepted.
    EC_KEY* key = EC_KEY_new();
    BIGNUM* d = BN_bin2bn(priv.data(), priv.size(), nullptr);
    Pkey pkey(EVP_PKEY_new());
    const bool ok = key != nullptr && d != nullptr && pkey && EC_KEY_set_group(key, g) &&
                    EC_KEY_set_private_key(key, d);
    // Released on success and failure alike, which relies on EC_KEY_set_private_key keeping its
    // own copy of the scalar.
    BN_free(d);
    // Ownership of key moves to pkey only when the assignment succeeds. Up to then it must be
    // freed by hand, and after that it must not be.
    if (!ok || !EVP_PKEY_assign_EC_KEY(pkey.get(), key)) {
        EC_KEY_free(key);
        return nullptr;
    }
    return pkey;
}

// The peer as a raw SEC 1 point on the group, in a key object.
Pkey point_key(const EC_GROUP* g, const Bytes& pub) {
    EC_KEY* key = EC_KEY_new();
    Point point(EC_POINT_new(g));
    Pkey pkey(EVP_PKEY_new());
    // EC_POINT_oct2point refuses malformed encodings and points off the curve, so an invalid peer
    // ends here as a null Pkey and not as a derivation error later on.
    const bool ok = key != nullptr && point && pkey && EC_KEY_set_group(key, g) &&
                    EC_POINT_oct2point(g, point.get(), pub.data(), pub.size(), nullptr) &&
                    EC_KEY_set_public_key(key, point.get());
    if (!ok || !EVP_PKEY_assign_EC_KEY(pkey.get(), key)) {
        EC_KEY_free(key);
        return nullptr;
    }
    return pkey;
}

// Says how the peer's public value is encoded. The pem form also changes how our own key is read:
// a PKCS#8 structure instead of a bare scalar.
enum class PeerForm { point, spki, pem };

// ECDH through the key layer: derivation with our key and the peer's. In the PEM files both
// keys come encoded: ours as PKCS#8, the peer's as a SubjectPublicKeyInfo.
void run_ecdh(const json& root, Reporter& reporter, PeerForm form) {
    for (const auto& group : root.at("testGroups")) {
        const EC_GROUP* g = group_of(group.value("curve", ""));
        if (g == nullptr) {
            for (const auto& test : group.at("tests")) {
                reporter.skip(test, group.value("curve", "?"));
            }
            continue;
        }
        for (const auto& test : group.at("tests")) {
            const Bytes expected = hex(test.at("shared"));
            Pkey own, peer;
            if (form == PeerForm::pem) {
                own.reset(parse_der(EVP_parse_private_key, pem_body(test.at("private"))));
                peer.reset(parse_der(EVP_parse_public_key, pem_body(test.at("public"))));
            } else {
                const Bytes pub = hex(test.at("public"));
                own = private_key(g, hex(test.at("private")));
                peer = form == PeerForm::spki ? Pkey(parse_der(EVP_parse_public_key, pub))
                                              : point_key(g, pub);
            }
            EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr;
            // The shared secret is the x coordinate, at most 66 bytes (521 bits rounded up) on the
            // curves accepted here. len goes in as the capacity and comes back as the length
            // written, for example 32 on secp256r1, so only that prefix is compared.
            Bytes out(66);
            std::size_t len = out.size();
            // The chain stops at the first failure, so a key that did not decode is never used.
            // The order is fixed: derivation must be initialised before the peer is set, and the
            // peer set before deriving.
            const bool accepted =
                ctx != nullptr && peer && EVP_PKEY_derive_init(ctx) &&
                EVP_PKEY_derive_set_peer(ctx, peer.get()) &&
                EVP_PKEY_derive(ctx, out.data(), &len) &&
                Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)) == expected;
            EVP_PKEY_CTX_free(ctx);
            ERR_clear_error();
            reporter.check(test, accepted);
        }
    }
}

void run_ecdh_ecpoint(const json& root, Reporter& reporter) {
    run_ecdh(root, reporter, PeerForm::point);
}

void run_ecdh_spki(const json& root, Reporter& reporter) {
    run_ecdh(root, reporter, PeerForm::spki);
}

void run_ecdh_pem(const json& root, Reporter& reporter) {
    run_ecdh(root, reporter, PeerForm::pem);
}

}  // namespace
}  // namespace qelvo_wycheproof

// Both ECDSA schemas end in run_verify and the three ECDH ones in run_ecdh; the thin wrappers just
// bind the flag or peer form, so that each registered function takes only the root and the
// reporter.
QELVO_WYCHEPROOF_SCHEMA("ecdsa_verify_schema_v1.json", qelvo_wycheproof::run_der);
QELVO_WYCHEPROOF_SCHEMA("ecdsa_p1363_verify_schema_v1.json", qelvo_wycheproof::run_p1363);
QELVO_WYCHEPROOF_SCHEMA("ecdh_ecpoint_test_schema_v1.json", qelvo_wycheproof::run_ecdh_ecpoint);
QELVO_WYCHEPROOF_SCHEMA("ecdh_test_schema_v1.json", qelvo_wycheproof::run_ecdh_spki);
QELVO_WYCHEPROOF_SCHEMA("ecdh_pem_test_schema_v1.json", qelvo_wycheproof::run_ecdh_pem);
