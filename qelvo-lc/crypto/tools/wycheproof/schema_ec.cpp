// ecdsa_verify_schema_v1, ecdsa_p1363_verify_schema_v1, ecdh_ecpoint_test_schema_v1 and
// ecdh_test_schema_v1: ECDSA verification (DER and fixed-width r||s) and ECDH with raw SEC 1
// points or named-curve SubjectPublicKeyInfo on the built-in curves.
#include <memory>
#include <string>

#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/err.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

using namespace qelvo_lc;

const EC_GROUP* group_of(const std::string& curve) {
    if (curve == "secp224r1") return EC_group_p224();
    if (curve == "secp256r1") return EC_group_p256();
    if (curve == "secp384r1") return EC_group_p384();
    if (curve == "secp521r1") return EC_group_p521();
    if (curve == "secp256k1") return EC_group_secp256k1();
    return nullptr;
}

struct Hash {
    const EVP_MD* md;
    std::size_t xof_len;
};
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

struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using Key = std::unique_ptr<EC_KEY, KeyFree>;
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// A fixed-width r||s signature as a signature value; null when the width is wrong.
ECDSA_SIG* from_p1363(const EC_GROUP* group, const Bytes& sig) {
    const std::size_t len = BN_num_bytes(EC_GROUP_get0_order(group));
    if (sig.size() != 2 * len) return nullptr;
    ECDSA_SIG* s = ECDSA_SIG_new();
    if (s == nullptr || !BN_bin2bn(sig.data(), len, s->r) ||
        !BN_bin2bn(sig.data() + len, len, s->s)) {
        ECDSA_SIG_free(s);
        return nullptr;
    }
    return s;
}

void run_verify(const json& root, Reporter& reporter, bool p1363) {
    for (const auto& group : root.at("testGroups")) {
        const auto& pk = group.at("publicKey");
        const EC_GROUP* g = group_of(pk.value("curve", ""));
        Hash hash;
        if (g == nullptr || !hash_of(group.value("sha", ""), &hash)) {
            for (const auto& test : group.at("tests")) {
                reporter.skip(test, pk.value("curve", "?") + "/" + group.value("sha", "?"));
            }
            continue;
        }
        const Bytes pub = hex(pk.at("uncompressed"));
        Key key(EC_KEY_new());
        Point point(EC_POINT_new(g));
        const bool key_ok = key && point && EC_KEY_set_group(key.get(), g) &&
                            EC_POINT_oct2point(g, point.get(), pub.data(), pub.size(), nullptr) &&
                            EC_KEY_set_public_key(key.get(), point.get()) &&
                            EC_KEY_check_key(key.get());
        for (const auto& test : group.at("tests")) {
            const Bytes d = digest(hash, hex(test.at("msg")));
            const Bytes sig = hex(test.at("sig"));
            bool accepted = false;
            if (key_ok && p1363) {
                ECDSA_SIG* s = from_p1363(g, sig);
                accepted = s != nullptr && ECDSA_do_verify(d.data(), d.size(), s, key.get());
                ECDSA_SIG_free(s);
            } else if (key_ok) {
                accepted = ECDSA_verify(0, d.data(), d.size(), sig.data(), sig.size(), key.get());
            }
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

// A SubjectPublicKeyInfo with a named curve, read as the key layer reads it: the curve by its
// OBJECT IDENTIFIER only, then the point; nothing may follow.
const EC_GROUP* parse_spki(const Bytes& der, EC_POINT** out) {
    static const uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
    CBS cbs, spki, algorithm, oid, bits;
    uint8_t padding;
    CBS_init(&cbs, der.data(), der.size());
    if (!CBS_get_asn1(&cbs, &spki, CBS_ASN1_SEQUENCE) || CBS_len(&cbs) != 0 ||
        !CBS_get_asn1(&spki, &algorithm, CBS_ASN1_SEQUENCE) ||
        !CBS_get_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) ||
        !CBS_mem_equal(&oid, kEcPublicKey, sizeof(kEcPublicKey))) {
        return nullptr;
    }
    const EC_GROUP* group = EC_KEY_parse_curve_name(&algorithm);
    if (group == nullptr || CBS_len(&algorithm) != 0 || !CBS_get_asn1(&spki, &bits, 0x03) ||
        CBS_len(&spki) != 0 || !CBS_get_u8(&bits, &padding) || padding != 0) {
        return nullptr;
    }
    EC_POINT* point = EC_POINT_new(group);
    if (point == nullptr ||
        !EC_POINT_oct2point(group, point, CBS_data(&bits), CBS_len(&bits), nullptr)) {
        EC_POINT_free(point);
        return nullptr;
    }
    *out = point;
    return group;
}

void run_ecdh(const json& root, Reporter& reporter, bool spki) {
    for (const auto& group : root.at("testGroups")) {
        const EC_GROUP* g = group_of(group.value("curve", ""));
        if (g == nullptr) {
            for (const auto& test : group.at("tests")) {
                reporter.skip(test, group.value("curve", "?"));
            }
            continue;
        }
        for (const auto& test : group.at("tests")) {
            const Bytes pub = hex(test.at("public")), priv = hex(test.at("private"));
            const Bytes expected = hex(test.at("shared"));
            Key key(EC_KEY_new());
            Point peer;
            bool peer_ok;
            if (spki) {
                EC_POINT* p = nullptr;
                peer_ok = parse_spki(pub, &p) != nullptr;
                peer.reset(p);
            } else {
                peer.reset(EC_POINT_new(g));
                peer_ok =
                    peer && EC_POINT_oct2point(g, peer.get(), pub.data(), pub.size(), nullptr);
            }
            BIGNUM* d = BN_bin2bn(priv.data(), priv.size(), nullptr);
            Bytes out(66);
            std::size_t len = out.size();
            const bool accepted =
                key && peer_ok && d != nullptr && EC_KEY_set_group(key.get(), g) &&
                EC_KEY_set_private_key(key.get(), d) &&
                ECDH_compute_shared_secret(out.data(), &len, peer.get(), key.get()) &&
                Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)) == expected;
            BN_free(d);
            ERR_clear_error();
            reporter.check(test, accepted);
        }
    }
}

void run_ecdh_ecpoint(const json& root, Reporter& reporter) {
    run_ecdh(root, reporter, false);
}

void run_ecdh_spki(const json& root, Reporter& reporter) {
    run_ecdh(root, reporter, true);
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("ecdsa_verify_schema_v1.json", qelvo_wycheproof::run_der);
QELVO_WYCHEPROOF_SCHEMA("ecdsa_p1363_verify_schema_v1.json", qelvo_wycheproof::run_p1363);
QELVO_WYCHEPROOF_SCHEMA("ecdh_ecpoint_test_schema_v1.json", qelvo_wycheproof::run_ecdh_ecpoint);
QELVO_WYCHEPROOF_SCHEMA("ecdh_test_schema_v1.json", qelvo_wycheproof::run_ecdh_spki);
