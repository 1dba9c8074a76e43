// The key method of KEM key objects: raw export of either half and release of the KEM key.
// KEM keys have no SubjectPublicKeyInfo or PKCS#8 form here.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/kem.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_kem_asn1";

// Copies one half of the key; a null output asks for its length.
int get_raw(const EVP_PKEY* pkey, bool secret, uint8_t* out, std::size_t* out_len) {
    if (out_len == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    const auto* key = static_cast<const KEM_KEY*>(pkey->pkey);
    if (key == nullptr || key->kem == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_parameters_set, kFile);
        return 0;
    }
    const uint8_t* half = secret ? key->secret_key : key->public_key;
    if (half == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp,
                           secret ? evp_reason::not_a_private_key
                                  : evp_reason::operation_not_supported_for_this_keytype,
                           kFile);
        return 0;
    }
    const std::size_t len = secret ? key->kem->secret_key_len : key->kem->public_key_len;
    if (out == nullptr) {
        *out_len = len;
        return 1;
    }
    if (*out_len < len) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
        return 0;
    }
    std::memcpy(out, half, len);
    *out_len = len;
    return 1;
}

int kem_get_pub_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    return get_raw(pkey, false, out, out_len);
}

int kem_get_priv_raw(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    return get_raw(pkey, true, out, out_len);
}

void kem_free(EVP_PKEY* pkey) {
    KEM_KEY_free(static_cast<KEM_KEY*>(pkey->pkey));
    pkey->pkey = nullptr;
}

}  // namespace

const EVP_PKEY_ASN1_METHOD kem_asn1_meth = [] {
    EVP_PKEY_ASN1_METHOD m{};
    m.pkey_id = EVP_PKEY_KEM_TYPE;
    m.pem_str = "KEM";
    m.info = "QELVO-LC KEM method";
    m.get_priv_raw = kem_get_priv_raw;
    m.get_pub_raw = kem_get_pub_raw;
    m.pkey_free = kem_free;
    return m;
}();

}  // namespace qelvo_lc
