// The NIST curves and secp256k1: key generation, ECDSA signing (the hedged nonce, k·G, the
// inversion of k and s), ECDH, and the private key's DER round trip, all with the key and the
// nonce secret. Public keys, signatures and the points on the wire are public.
#include <cstring>
#include <initializer_list>

#include "constant_time/families.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/mem.hpp"

namespace constant_time {

namespace {

namespace q = qelvo_lc;

q::EC_KEY* generate(const q::EC_GROUP* group) {
    q::EC_KEY* key = q::EC_KEY_new();
    require(key != nullptr && q::EC_KEY_set_group(key, group) && q::EC_KEY_generate_key(key));
    return key;
}

void check_group(const q::EC_GROUP* group) {
    q::EC_KEY* key = generate(group);
    q::EC_KEY* peer = generate(group);
    uint8_t digest[64];
    for (std::size_t i = 0; i < sizeof digest; i++) digest[i] = static_cast<uint8_t>(3 * i);

    // A digest shorter, as long as and longer than the order.
    for (std::size_t len : {20, 32, 64}) {
        q::ECDSA_SIG* sig = q::ECDSA_do_sign(digest, len, key);
        require(sig != nullptr);
        require(q::ECDSA_do_verify(digest, len, sig, key));
        q::ECDSA_SIG_free(sig);
    }

    uint8_t shared[66];
    std::size_t shared_len = sizeof shared;
    require(
        q::ECDH_compute_shared_secret(shared, &shared_len, q::EC_KEY_get0_public_key(peer), key));
    declassify(shared, shared_len);

    // The private key written out and read back, as a key file is.
    q::CBB cbb;
    uint8_t* der = nullptr;
    std::size_t der_len = 0;
    require(q::CBB_init(&cbb, 0) && q::EC_KEY_marshal_private_key(&cbb, key, 0) &&
            q::CBB_finish(&cbb, &der, &der_len));
    q::CBS cbs;
    q::CBS_init(&cbs, der, der_len);
    q::EC_KEY* parsed = q::EC_KEY_parse_private_key(&cbs, group);
    require(parsed != nullptr);
    q::EC_KEY_free(parsed);
    q::OPENSSL_free(der);

    q::EC_KEY_free(peer);
    q::EC_KEY_free(key);
}

}  // namespace

void check_ec() {
    for (const q::EC_GROUP* group : {q::EC_group_p224(), q::EC_group_p256(), q::EC_group_p384(),
                                     q::EC_group_p521(), q::EC_group_secp256k1()})
        check_group(group);
}

}  // namespace constant_time
