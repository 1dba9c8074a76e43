// Elliptic-curve Diffie-Hellman: the raw x coordinate of d·Q.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
// Multiplies the peer's point by the private scalar and returns the x coordinate as raw bytes,
// with no key derivation applied. *out_len carries the capacity of out on entry and the length on
// return. Group equality and public key validation come before the multiplication.
constexpr const char* kFile = "crypto/fipsmodule/ecdh/ecdh";
}

int ECDH_compute_shared_secret(uint8_t* out, std::size_t* out_len, const EC_POINT* peer,
                               const EC_KEY* key) {
    if (key->priv_key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ecdh, ecdh_reason::no_private_value, kFile);
        return 0;
    }
    const EC_GROUP* group = key->group;
    if (EC_GROUP_cmp(group, peer->group, nullptr) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::incompatible_objects, kFile);
        return 0;
    }
    // The peer's point is checked as a public key before the secret ever touches it.
    EC_KEY* peer_key = EC_KEY_new();
    if (peer_key == nullptr) return 0;
    int ret = 0;
    EC_JACOBIAN shared;
    // Zeroed up front because the erasure below also runs when no multiplication took place.
    std::memset(&shared, 0, sizeof(shared));
    // A failure at any step here skips the branch that uses the private scalar.
    if (!EC_KEY_set_group(peer_key, group) || !EC_KEY_set_public_key(peer_key, peer) ||
        !EC_KEY_check_fips(peer_key)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::public_key_validation_failed, kFile);
    } else if (!ec_point_mul_scalar(group, &shared, &peer->raw, &key->priv_key->scalar) ||
               !ec_get_x_coordinate_as_bytes(group, out, out_len, *out_len, &shared)) {
        QELVO_LC_PUT_ERROR(err_lib::ecdh, ecdh_reason::point_arithmetic_failure, kFile);
    } else {
        ret = 1;
    }
    // The point determines the shared secret, so it is erased on success as well.
    OPENSSL_cleanse(&shared, sizeof(shared));
    EC_KEY_free(peer_key);
    return ret;
}

}  // namespace qelvo_lc
