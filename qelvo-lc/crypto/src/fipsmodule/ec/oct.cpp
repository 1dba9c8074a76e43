// SEC 1 point encodings: infinity, compressed, uncompressed and hybrid.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"

namespace qelvo_lc {

namespace {
// Turns points into byte strings and back, checking length, form byte, range and curve membership
// on the way in. Encoding answers infinity first, converts the Jacobian point to affine and writes
// the form byte before the coordinates; a null buffer asks for the length alone. Decoding branches
// on the first byte: strings with both coordinates are read straight into field elements, while a
// compressed one recovers Y with BIGNUM arithmetic and a modular square root. A BN_CTX passed in
// stays with the caller, and one created here is freed here.
constexpr const char* kFile = "crypto/fipsmodule/ec/oct";

// One coordinate takes as many bytes as the prime, so a 521-bit prime gives 66.
std::size_t field_len(const EC_GROUP* group) {
    return BN_num_bytes(&group->field.N);
}

void ec_err(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::ec, reason, kFile);
}

// Coordinates from another curve would be read modulo the wrong prime, so a mismatch ends the
// call. EC_GROUP_cmp returns 0 for equal groups.
int same_group(const EC_GROUP* group, const EC_POINT* point) {
    if (EC_GROUP_cmp(group, point->group, nullptr) != 0) {
        ec_err(ec_reason::incompatible_objects);
        return 0;
    }
    return 1;
}

// X and Y of an uncompressed or hybrid string, checked against the curve.
int from_x_and_y(const EC_GROUP* group, EC_AFFINE* out, const uint8_t* in) {
    const std::size_t len = field_len(group);
    EC_FELEM x, y;
    // Reads 2·len bytes after the form byte without a length check; both callers have compared the
    // total with 1 + 2·len. If a coordinate does not parse, out is left unwritten.
    return ec_felem_from_bytes(group, &x, in + 1, len) &&
           ec_felem_from_bytes(group, &y, in + 1 + len, len) &&
           ec_point_set_affine_coordinates(group, out, &x, &y);
}
}  // namespace

// Length of a finite point. A 32-byte field gives 33 for compressed and 65 for the other two
// forms. 0 is free to mean an error because no valid form has that length.
std::size_t ec_point_byte_len(const EC_GROUP* group, int form) {
    const std::size_t len = field_len(group);
    switch (form) {
        case POINT_CONVERSION_COMPRESSED:
            return 1 + len;
        case POINT_CONVERSION_UNCOMPRESSED:
        case POINT_CONVERSION_HYBRID:
            return 1 + 2 * len;
        default:
            ec_err(ec_reason::invalid_form);
            return 0;
    }
}

std::size_t ec_point_to_bytes(const EC_GROUP* group, const EC_AFFINE* point, int form, uint8_t* out,
                              std::size_t max_out) {
    const std::size_t output_len = ec_point_byte_len(group, form);
    if (output_len == 0) return 0;
    if (max_out < output_len) {
        ec_err(ec_reason::buffer_too_small);
        return 0;
    }
    std::size_t len;
    // Sets len, which places Y directly behind X below.
    ec_felem_to_bytes(group, out + 1, &len, &point->X);
    if (form == POINT_CONVERSION_UNCOMPRESSED) {
        ec_felem_to_bytes(group, out + 1 + len, &len, &point->Y);
        out[0] = static_cast<uint8_t>(form);
    } else {
        // Y takes a detour through a local buffer because the compressed form has no room for it
        // in out.
        uint8_t y_buf[EC_MAX_BYTES];
        ec_felem_to_bytes(group, y_buf, &len, &point->Y);
        // The last byte is the least significant, so its low bit is the parity of Y: compressed
        // strings start with 2 or 3, hybrid ones with 6 or 7.
        out[0] = static_cast<uint8_t>(form + (y_buf[len - 1] & 1));
        if (form == POINT_CONVERSION_HYBRID) std::memcpy(out + 1 + len, y_buf, len);
    }
    return output_len;
}

int ec_point_from_uncompressed(const EC_GROUP* group, EC_AFFINE* out, const uint8_t* in,
                               std::size_t len) {
    // The length test comes first, so in[0] is not read from an empty string.
    if (len != 1 + 2 * field_len(group) || in[0] != POINT_CONVERSION_UNCOMPRESSED) {
        ec_err(ec_reason::invalid_encoding);
        return 0;
    }
    return from_x_and_y(group, out, in);
}

std::size_t EC_POINT_point2oct(const EC_GROUP* group, const EC_POINT* point, int form, uint8_t* out,
                               std::size_t max_out, BN_CTX*) {
    if (!same_group(group, point)) return 0;
    // Infinity has no affine form and must be caught before the conversion. Its encoding is a
    // single zero byte whatever form was asked for, and form is not validated on this path.
    if (ec_GFp_simple_is_at_infinity(group, &point->raw)) {
        if (out == nullptr) return 1;
        if (max_out == 0) {
            ec_err(ec_reason::buffer_too_small);
            return 0;
        }
        out[0] = 0;
        return 1;
    }
    if (out == nullptr) return ec_point_byte_len(group, form);
    EC_AFFINE affine;
    if (!ec_jacobian_to_affine(group, &affine, &point->raw)) return 0;
    return ec_point_to_bytes(group, &affine, form, out, max_out);
}

int EC_POINT_point2cbb(CBB* cbb, const EC_GROUP* group, const EC_POINT* point, int form,
                       BN_CTX* ctx) {
    // The first pass measures and the second writes into the reserved space, so the final
    // comparison fails if the two lengths differ.
    const std::size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
    uint8_t* p;
    if (len == 0 || !CBB_add_space(cbb, &p, len)) return 0;
    return EC_POINT_point2oct(group, point, form, p, len, ctx) == len;
}

int ec_GFp_simple_oct2point(const EC_GROUP* group, EC_POINT* point, const uint8_t* in,
                            std::size_t len, BN_CTX* ctx) {
    if (len == 0) {
        ec_err(ec_reason::buffer_too_small);
        return 0;
    }
    const std::size_t flen = field_len(group);
    const uint8_t form = in[0];
    if (form == 0) {
        if (len != 1) {
            ec_err(ec_reason::invalid_encoding);
            return 0;
        }
        ec_GFp_simple_point_set_to_infinity(group, &point->raw);
        return 1;
    }
    // Clearing the low bit pairs the form bytes, so 6 and 7 both count as hybrid. A 5 also gets in
    // here, but ec_point_from_uncompressed refuses it because it compares the whole byte.
    if ((form & ~1u) == POINT_CONVERSION_UNCOMPRESSED || (form & ~1u) == POINT_CONVERSION_HYBRID) {
        EC_AFFINE affine;
        int ok;
        if ((form & ~1u) == POINT_CONVERSION_UNCOMPRESSED) {
            ok = ec_point_from_uncompressed(group, &affine, in, len);
        } else if (len != 1 + 2 * flen || (form & 1) != (in[len - 1] & 1)) {
            // A hybrid string states the parity of Y twice, in the form byte and in Y itself, and
            // the two must agree.
            ec_err(ec_reason::invalid_encoding);
            ok = 0;
        } else {
            ok = from_x_and_y(group, &affine, in);
        }
        if (!ok) {
            // point is overwritten on this failure too, so a caller that overlooks the return
            // value does not go on with stale coordinates.
            ec_set_to_safe_point(group, &point->raw);
            return 0;
        }
        ec_affine_to_jacobian(group, &point->raw, &affine);
        return 1;
    }
    if ((form & ~1u) != POINT_CONVERSION_COMPRESSED || len != 1 + flen) {
        ec_err(ec_reason::invalid_encoding);
        return 0;
    }
    BN_CTX* new_ctx = nullptr;
    if (ctx == nullptr) {
        ctx = new_ctx = BN_CTX_new();
        if (ctx == nullptr) return 0;
    }
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    if (x != nullptr && BN_bin2bn(in + 1, flen, x) != nullptr) {
        // An unreduced x is refused; otherwise x and x + p would be two encodings of one point.
        if (BN_ucmp(x, &group->field.N) >= 0) {
            ec_err(ec_reason::invalid_encoding);
        } else {
            ret = EC_POINT_set_compressed_coordinates_GFp(group, point, x, form & 1, ctx);
        }
    }
    BN_CTX_end(ctx);
    BN_CTX_free(new_ctx);
    return ret;
}

int EC_POINT_oct2point(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, std::size_t len,
                       BN_CTX* ctx) {
    if (!same_group(group, point)) return 0;
    return ec_GFp_simple_oct2point(group, point, in, len, ctx);
}

int EC_POINT_set_compressed_coordinates_GFp(const EC_GROUP* group, EC_POINT* point, const BIGNUM* x,
                                            int y_bit, BN_CTX* ctx) {
    if (!same_group(group, point)) return 0;
    const BIGNUM* field = &group->field.N;
    if (BN_is_negative(x) || BN_cmp(x, field) >= 0) {
        ec_err(ec_reason::invalid_compressed_point);
        return 0;
    }
    // This also discards errors the caller had pending. The code below then sees just what the
    // square root reports.
    ERR_clear_error();
    BN_CTX* new_ctx = nullptr;
    if (ctx == nullptr) {
        ctx = new_ctx = BN_CTX_new();
        if (ctx == nullptr) return 0;
    }
    y_bit = (y_bit != 0);
    int ret = 0;
    BN_CTX_start(ctx);
    BIGNUM* tmp1 = BN_CTX_get(ctx);
    BIGNUM* tmp2 = BN_CTX_get(ctx);
    BIGNUM* a = BN_CTX_get(ctx);
    BIGNUM* b = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    // Once BN_CTX_get has failed, later calls on that context fail as well, so testing y covers
    // all five. tmp1 ends up holding x^3.
    if (y == nullptr || !EC_GROUP_get_curve_GFp(group, nullptr, a, b, ctx) ||
        !BN_mod_sqr(tmp2, x, field, ctx) || !BN_mod_mul(tmp1, tmp2, x, field, ctx)) {
        goto err;
    }
    // For a = -3 the term is built as 2x + x and subtracted, which saves a general multiplication.
    if (group->a_is_minus3) {
        if (!bn_mod_lshift1_consttime(tmp2, x, field, ctx) ||
            !bn_mod_add_consttime(tmp2, tmp2, x, field, ctx) ||
            !bn_mod_sub_consttime(tmp1, tmp1, tmp2, field, ctx)) {
            goto err;
        }
    } else {
        if (!BN_mod_mul(tmp2, a, x, field, ctx) ||
            !bn_mod_add_consttime(tmp1, tmp1, tmp2, field, ctx)) {
            goto err;
        }
    }
    if (!bn_mod_add_consttime(tmp1, tmp1, b, field, ctx)) goto err;
    // Either root, y or p - y, may come back; the parity step below picks the right one. No root
    // means that no point of the curve has this x, which is bad input and not an arithmetic
    // failure.
    if (BN_mod_sqrt(y, tmp1, field, ctx) == nullptr) {
        const uint32_t e = ERR_peek_last_error();
        if (err_get_lib(e) == err_lib::bn && err_get_reason(e) == bn_reason::not_a_square) {
            ERR_clear_error();
            ec_err(ec_reason::invalid_compressed_point);
        } else {
            ec_err(ec_reason::bignum_error);
        }
        goto err;
    }
    if (y_bit != BN_is_odd(y)) {
        // Zero is its own negative, so an odd bit cannot be met, and field - 0 would give an
        // unreduced value.
        if (BN_is_zero(y)) {
            ec_err(ec_reason::invalid_compression_bit);
            goto err;
        }
        // The prime is odd, so the subtraction flips the parity: with field 23 and y = 4, a y_bit
        // of 1 leads to 19.
        if (!BN_usub(y, field, y)) goto err;
    }
    if (y_bit != BN_is_odd(y)) {
        ec_err(err_reason::internal_error);
        goto err;
    }
    ret = EC_POINT_set_affine_coordinates_GFp(group, point, x, y, ctx);
// new_ctx is null when the caller supplied ctx, so freeing it leaves the caller's context alone.
err:
    BN_CTX_end(ctx);
    BN_CTX_free(new_ctx);
    return ret;
}

}  // namespace qelvo_lc
