// EC point multiplication (0x201E): the peer's point times the private scalar of an EC key the
// HSM holds, the raw ECDH of a client that applies its own key derivation. Layout in PROTOCOL.md.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "hsm_crypto.hpp"

namespace kestrion_hsm_sim::crypto {

using namespace wire;

namespace {

struct CurveInfo {
    std::uint32_t number;
    int nid;
    std::size_t field_size;
};
// The HSM curve numbers of the Weierstrass curves the simulator holds keys on.
constexpr CurveInfo curves[] = {
    {0, NID_X9_62_prime192v1, 24}, {1, NID_secp224r1, 28}, {2, NID_X9_62_prime256v1, 32},
    {3, NID_secp384r1, 48},        {4, NID_secp521r1, 66}, {34, NID_secp256k1, 32},
};

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn number(std::span<const std::uint8_t> bytes) {
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// A big-endian number written over exactly `size` bytes, padded to the field's width.
bool put_field(Bytes& out, const BIGNUM* value, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + round8(size), 0);
    return BN_bn2binpad(value, out.data() + at, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace

// The curve is param1's low nibble and param2's bits 13-15 (the builder's split of the curve
// number). Inputs: peer x, peer y, the key handle (8 bytes big-endian), the curve's prime, each
// field round8(F) bytes with F significant. Answer: the product's x then y, in the same fields.
Answer point_multiply(const Context& c, const InnerRequest& r) {
    const std::uint32_t curve_number = (r.param1 & 0xFu) | (((r.param2 >> 13) & 7u) << 4);
    const CurveInfo* curve = nullptr;
    for (const auto& known : curves)
        if (known.number == curve_number && (r.param1 & 0x40) == 0) curve = &known;
    if (!curve) return {code::invalid_input, {}};
    const std::size_t field = round8(curve->field_size);
    Inputs in(r.data);
    auto x = in.take(field);
    auto y = in.take(field);
    auto handle = in.u64();
    auto prime = in.take(field);
    if (!x || !y || !handle || !prime || in.left() != 0) return {code::invalid_input, {}};
    auto key = use_key(c, *handle, {KeyAlgorithm::ec}, attr::derive);
    if (!key) return {key.error(), {}};
    if ((*key)->object_class != key_class::private_key) return {code::key_type_inconsistent, {}};

    std::unique_ptr<EC_GROUP, GroupFree> group(
        EC_GROUP_new_by_curve_name_ex(c.libctx, nullptr, curve->nid));
    std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_new_ex(c.libctx));
    if (!group || !bn_ctx) return {code::operation_failed, {}};
    // The key must be on the request's curve, and the operand must be that curve's prime.
    char key_group[64] = {};
    if (EVP_PKEY_get_utf8_string_param((*key)->pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, key_group,
                                       sizeof key_group, nullptr) != 1 ||
        OBJ_sn2nid(key_group) != curve->nid)
        return {code::key_type_inconsistent, {}};
    Bn p(BN_new());
    Bn given_p = number(prime->first(curve->field_size));
    if (!p || !given_p ||
        EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bn_ctx.get()) != 1)
        return {code::operation_failed, {}};
    if (BN_cmp(p.get(), given_p.get()) != 0) return {code::invalid_input, {}};

    Bn px = number(x->first(curve->field_size));
    Bn py = number(y->first(curve->field_size));
    std::unique_ptr<EC_POINT, PointFree> peer(EC_POINT_new(group.get()));
    if (!px || !py || !peer) return {code::operation_failed, {}};
    // A point off the curve (or at infinity) is refused: multiplying it would leak the scalar.
    if (EC_POINT_set_affine_coordinates(group.get(), peer.get(), px.get(), py.get(),
                                        bn_ctx.get()) != 1 ||
        EC_POINT_is_on_curve(group.get(), peer.get(), bn_ctx.get()) != 1)
        return {code::invalid_input, {}};

    BIGNUM* raw_scalar = nullptr;
    if (EVP_PKEY_get_bn_param((*key)->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1)
        return {code::operation_failed, {}};
    Bn scalar(raw_scalar);
    std::unique_ptr<EC_POINT, PointFree> product(EC_POINT_new(group.get()));
    Bn rx(BN_new());
    Bn ry(BN_new());
    if (!product || !rx || !ry ||
        EC_POINT_mul(group.get(), product.get(), nullptr, peer.get(), scalar.get(), bn_ctx.get()) !=
            1 ||
        EC_POINT_is_at_infinity(group.get(), product.get()) == 1 ||
        EC_POINT_get_affine_coordinates(group.get(), product.get(), rx.get(), ry.get(),
                                        bn_ctx.get()) != 1)
        return {code::invalid_input, {}};
    if (r.rlen < 2 * field) return result_size(2 * field);
    Answer a;
    if (!put_field(a.data, rx.get(), curve->field_size) ||
        !put_field(a.data, ry.get(), curve->field_size)) {
        OPENSSL_cleanse(a.data.data(), a.data.size());
        return {code::operation_failed, {}};
    }
    return a;
}

}  // namespace kestrion_hsm_sim::crypto
