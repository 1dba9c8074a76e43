// ECDSA signature values and their DER form.
#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {
// Manages ECDSA signature values and converts them to and from DER, a SEQUENCE of the INTEGERs r
// and s. ECDSA_SIG_parse and ECDSA_SIG_marshal work inside a larger structure, while
// ECDSA_SIG_from_bytes and ECDSA_SIG_to_bytes wrap them for a buffer holding one signature. The
// numbers are not compared with a curve order here.
constexpr const char* kFile = "crypto/ecdsa_extra/ecdsa_asn1";

std::size_t der_len_len(std::size_t len) {
    // Lengths above 127 need a leading count byte: 138 takes 2 bytes.
    if (len <= 127) return 1;
    std::size_t n = 1;
    while (len > 0) {
        n++;
        len >>= 8;
    }
    return n;
}
}  // namespace

ECDSA_SIG* ECDSA_SIG_new() {
    auto* sig = static_cast<ECDSA_SIG*>(OPENSSL_malloc(sizeof(ECDSA_SIG)));
    if (sig == nullptr) return nullptr;
    sig->r = BN_new();
    sig->s = BN_new();
    // Both fields are assigned before this test, so ECDSA_SIG_free does not meet uninitialised
    // pointers from the malloc.
    if (sig->r == nullptr || sig->s == nullptr) {
        ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

void ECDSA_SIG_free(ECDSA_SIG* sig) {
    if (sig == nullptr) return;
    BN_free(sig->r);
    BN_free(sig->s);
    OPENSSL_free(sig);
}

const BIGNUM* ECDSA_SIG_get0_r(const ECDSA_SIG* sig) {
    return sig->r;
}
const BIGNUM* ECDSA_SIG_get0_s(const ECDSA_SIG* sig) {
    return sig->s;
}

// On success sig owns r and s; with a null argument nothing changes and they stay with the caller.
// They must not be the numbers sig already holds, since those are freed first.
int ECDSA_SIG_set0(ECDSA_SIG* sig, BIGNUM* r, BIGNUM* s) {
    if (r == nullptr || s == nullptr) return 0;
    BN_free(sig->r);
    BN_free(sig->s);
    sig->r = r;
    sig->s = s;
    return 1;
}

ECDSA_SIG* ECDSA_SIG_parse(CBS* cbs) {
    ECDSA_SIG* ret = ECDSA_SIG_new();
    if (ret == nullptr) return nullptr;
    CBS child;
    if (!CBS_get_asn1(cbs, &child, CBS_ASN1_SEQUENCE) || !BN_parse_asn1_unsigned(&child, ret->r) ||
        !BN_parse_asn1_unsigned(&child, ret->s) || CBS_len(&child) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ecdsa, ecdsa_reason::bad_signature, kFile);
        ECDSA_SIG_free(ret);
        return nullptr;
    }
    return ret;
}

ECDSA_SIG* ECDSA_SIG_from_bytes(const uint8_t* in, std::size_t len) {
    CBS cbs;
    CBS_init(&cbs, in, len);
    ECDSA_SIG* ret = ECDSA_SIG_parse(&cbs);
    // ECDSA_SIG_parse leaves bytes after the signature in the CBS; here they make the input
    // invalid.
    if (ret == nullptr || CBS_len(&cbs) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ecdsa, ecdsa_reason::bad_signature, kFile);
        ECDSA_SIG_free(ret);
        return nullptr;
    }
    return ret;
}

int ECDSA_SIG_marshal(CBB* cbb, const ECDSA_SIG* sig) {
    CBB child;
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_SEQUENCE) || !BN_marshal_asn1(&child, sig->r) ||
        !BN_marshal_asn1(&child, sig->s) || !CBB_flush(cbb)) {
        QELVO_LC_PUT_ERROR(err_lib::ecdsa, ecdsa_reason::encode_error, kFile);
        return 0;
    }
    return 1;
}

int ECDSA_SIG_to_bytes(uint8_t** out, std::size_t* out_len, const ECDSA_SIG* sig) {
    CBB cbb;
    // On success the finished buffer passes to the caller through out.
    if (!CBB_init(&cbb, 0) || !ECDSA_SIG_marshal(&cbb, sig) || !CBB_finish(&cbb, out, out_len)) {
        QELVO_LC_PUT_ERROR(err_lib::ecdsa, ecdsa_reason::encode_error, kFile);
        CBB_cleanup(&cbb);
        return 0;
    }
    return 1;
}

// For a 32-byte order each INTEGER takes up to 35 bytes, the pair 70 and the whole 72. For 66
// bytes the pair is 138, whose length needs two bytes, so the result is 141.
std::size_t ECDSA_SIG_max_len(std::size_t order_len) {
    // An INTEGER may need one more byte than the order for a leading zero.
    const std::size_t integer_len = 1 + der_len_len(order_len + 1) + order_len + 1;
    // A sum smaller than one of its parts has wrapped round; 0 reports that.
    if (integer_len < order_len) return 0;
    const std::size_t value_len = 2 * integer_len;
    if (value_len < integer_len) return 0;
    const std::size_t ret = 1 + der_len_len(value_len) + value_len;
    if (ret < value_len) return 0;
    return ret;
}

std::size_t ECDSA_size(const EC_KEY* key) {
    if (key == nullptr) return 0;
    const EC_GROUP* group = EC_KEY_get0_group(key);
    if (group == nullptr) return 0;
    return ECDSA_SIG_max_len(BN_num_bytes(EC_GROUP_get0_order(group)));
}

}  // namespace qelvo_lc
