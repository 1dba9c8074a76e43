// X25519 keys in the generic layer: raw and RFC 8410 encodings.
#include <cstring>

#include "curve25519_asn1.hpp"
#include "qelvo_lc/curve25519.hpp"

namespace qelvo_lc {

namespace {

using namespace curve25519_asn1;

// Policy type for key_record: it supplies the key layout, the method table and the conversions, so
// the shared template needs no X25519 details.
struct X25519Form {
    using Key = X25519_KEY;
    static constexpr const char kFile[] = "crypto/evp_extra/p_x25519_asn1";
    static const EVP_PKEY_ASN1_METHOD* method() { return &x25519_asn1_meth; }
    static uint8_t* priv(Key* key) { return key->priv; }
    static const uint8_t* priv(const Key* key) { return key->priv; }
    static uint8_t* pub(Key* key) { return key->pub; }
    static const uint8_t* pub(const Key* key) { return key->pub; }
    // Recomputes the public half from the private bytes rather than taking it from input, so the
    // two halves match.
    static void from_private(Key* key, const uint8_t* priv) {
        std::memcpy(key->priv, priv, 32);
        X25519_public_from_private(key->pub, key->priv);
    }
    // Same 32 bytes that pkey_x25519_derive writes.
    static int size(const EVP_PKEY*) { return 32; }
};

}  // namespace

const EVP_PKEY_ASN1_METHOD x25519_asn1_meth =
    key_record<X25519Form>::encoded(EVP_PKEY_X25519, "X25519", "OpenSSL X25519 algorithm", 0x6E);

}  // namespace qelvo_lc
