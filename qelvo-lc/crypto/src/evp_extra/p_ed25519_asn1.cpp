// Ed25519 and Ed25519ph keys in the generic layer: raw and RFC 8410 encodings. Ed25519ph keys
// share the material and raw forms; they have no object identifier of their own.
#include <cstring>

#include "curve25519_asn1.hpp"
#include "qelvo_lc/curve25519.hpp"

namespace qelvo_lc {

namespace {

using namespace curve25519_asn1;

// The record holds the seed, then the public key.
struct Ed25519Form {
    using Key = ED25519_KEY;
    static constexpr const char kFile[] = "crypto/evp_extra/p_ed25519_asn1";
    static const EVP_PKEY_ASN1_METHOD* method() { return &ed25519_asn1_meth; }
    static uint8_t* priv(Key* key) { return key->key; }
    static const uint8_t* priv(const Key* key) { return key->key; }
    static uint8_t* pub(Key* key) { return key->key + 32; }
    static const uint8_t* pub(const Key* key) { return key->key + 32; }
    static void from_private(Key* key, const uint8_t* seed) {
        uint8_t pub[32];
        ED25519_keypair_from_seed(pub, key->key, seed);
    }
    static int size(const EVP_PKEY*) { return 64; }
};

using Ed25519Record = key_record<Ed25519Form>;

}  // namespace

const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth =
    Ed25519Record::encoded(EVP_PKEY_ED25519, "ED25519", "OpenSSL ED25519 algorithm", 0x70);

const EVP_PKEY_ASN1_METHOD ed25519ph_asn1_meth =
    Ed25519Record::raw_only(EVP_PKEY_ED25519PH, "ED25519ph", "OpenSSL ED25519ph algorithm");

}  // namespace qelvo_lc
