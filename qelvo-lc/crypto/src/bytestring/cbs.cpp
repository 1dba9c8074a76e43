/*
 * Reads byte strings and strict DER from a CBS, a non-owning view made of a pointer and a
 * remaining length. The reads that consume input go through cbs_get, which checks the bounds and
 * moves the view forward. Element parsing decodes the tag and length on a copy of the view, then
 * takes header and contents together from the real one. Typed readers build on that and add DER's
 * rules for minimal integers and booleans. Returned views point into the caller's buffer, which
 * must outlive them.
 */
#include <cstring>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

// Compares lengths before touching the pointer, so a short input fails and leaves the view
// unchanged.
int cbs_get(CBS* cbs, const uint8_t** p, std::size_t n) {
    if (cbs->remaining < n) return 0;
    *p = cbs->next;
    cbs->next += n;
    cbs->remaining -= n;
    return 1;
}

int cbs_get_u(CBS* cbs, uint64_t* out, std::size_t len) {
    const uint8_t* data;
    if (!cbs_get(cbs, &data, len)) return 0;
    uint64_t result = 0;
    for (std::size_t i = 0; i < len; ++i) result = (result << 8) | data[i];
    *out = result;
    return 1;
}

int parse_base128_integer(CBS* cbs, uint64_t* out) {
    uint64_t v = 0;
    uint8_t b;
    do {
        if (!CBS_get_u8(cbs, &b)) return 0;
        // Seven more bits must not overflow the 64-bit value (the limit is 57 bits before).
        if ((v >> (64 - 7)) != 0) return 0;
        // A leading 0x80 octet is a non-minimal encoding.
        if (v == 0 && b == 0x80) return 0;
        v = (v << 7) | (b & 0x7F);
    } while (b & 0x80);
    *out = v;
    return 1;
}

// Moves the class and constructed bits to the top of the tag value and keeps the number in the low
// bits. CBB_add_asn1 does the reverse.
int parse_asn1_tag(CBS* cbs, CBS_ASN1_TAG* out) {
    uint8_t tag_byte;
    if (!CBS_get_u8(cbs, &tag_byte)) return 0;
    CBS_ASN1_TAG tag = static_cast<CBS_ASN1_TAG>(tag_byte & 0xE0) << CBS_ASN1_TAG_SHIFT;
    CBS_ASN1_TAG tag_number = tag_byte & 0x1F;
    if (tag_number == 0x1F) {
        uint64_t v;
        // Numbers below 31 must use the one-byte form, and larger ones must fit the number field
        // without spilling into the class bits.
        if (!parse_base128_integer(cbs, &v) || v < 0x1F || v > CBS_ASN1_TAG_NUMBER_MASK) return 0;
        tag_number = static_cast<CBS_ASN1_TAG>(v);
    }
    tag |= tag_number;
    // Universal tag 0 is reserved for the end-of-contents marker and never valid in DER.
    if ((tag & ~CBS_ASN1_CONSTRUCTED) == 0) return 0;
    *out = tag;
    return 1;
}

// A tag mismatch is found only after the element has been taken from cbs, so a caller that wants
// to try another tag must peek first.
int cbs_get_asn1(CBS* cbs, CBS* out, CBS_ASN1_TAG tag_value, bool skip_header) {
    std::size_t header_len;
    CBS_ASN1_TAG tag;
    CBS throwaway;
    if (out == nullptr) out = &throwaway;
    if (!CBS_get_any_asn1_element(cbs, out, &tag, &header_len) || tag != tag_value) return 0;
    if (skip_header && !CBS_skip(out, header_len)) return 0;
    return 1;
}

}  // namespace

void CBS_init(CBS* cbs, const uint8_t* data, std::size_t len) {
    cbs->next = data;
    cbs->remaining = len;
}
const uint8_t* CBS_data(const CBS* cbs) {
    return cbs->next;
}
std::size_t CBS_len(const CBS* cbs) {
    return cbs->remaining;
}

int CBS_skip(CBS* cbs, std::size_t len) {
    const uint8_t* dummy;
    return cbs_get(cbs, &dummy, len);
}

int CBS_get_u8(CBS* cbs, uint8_t* out) {
    const uint8_t* v;
    if (!cbs_get(cbs, &v, 1)) return 0;
    *out = *v;
    return 1;
}

int CBS_get_bytes(CBS* cbs, CBS* out, std::size_t len) {
    const uint8_t* v;
    if (!cbs_get(cbs, &v, len)) return 0;
    CBS_init(out, v, len);
    return 1;
}

int CBS_copy_bytes(CBS* cbs, uint8_t* out, std::size_t len) {
    const uint8_t* v;
    if (!cbs_get(cbs, &v, len)) return 0;
    if (len != 0) std::memcpy(out, v, len);
    return 1;
}

// CRYPTO_memcmp takes the same time wherever the contents differ; a length mismatch returns early
// and is therefore visible.
int CBS_mem_equal(const CBS* cbs, const uint8_t* data, std::size_t len) {
    if (len != cbs->remaining) return 0;
    return CRYPTO_memcmp(cbs->next, data, len) == 0;
}

// Replaces *out_ptr with a fresh copy owned by the caller. The old buffer is freed first, so
// *out_ptr must be null or heap-allocated and must not back this view. Empty input succeeds with a
// null pointer.
int CBS_stow(const CBS* cbs, uint8_t** out_ptr, std::size_t* out_len) {
    OPENSSL_free(*out_ptr);
    *out_ptr = nullptr;
    *out_len = 0;
    if (cbs->remaining == 0) return 1;
    *out_ptr = static_cast<uint8_t*>(OPENSSL_memdup(cbs->next, cbs->remaining));
    if (*out_ptr == nullptr) return 0;
    *out_len = cbs->remaining;
    return 1;
}

// Returns the whole element, header included, and reports the header size so that callers can skip
// it. The outputs for tag and header size may be set even when the call fails because the contents
// are truncated.
int CBS_get_any_asn1_element(CBS* cbs, CBS* out, CBS_ASN1_TAG* out_tag,
                             std::size_t* out_header_len) {
    // Parsing on a copy leaves cbs where it was if the header is malformed.
    CBS header = *cbs;
    CBS throwaway;
    if (out == nullptr) out = &throwaway;
    CBS_ASN1_TAG tag;
    uint8_t length_byte;
    if (!parse_asn1_tag(&header, &tag) || !CBS_get_u8(&header, &length_byte)) return 0;
    const std::size_t header_len = CBS_len(cbs) - CBS_len(&header);
    std::size_t len;
    if ((length_byte & 0x80) == 0) {
        len = static_cast<std::size_t>(length_byte) + header_len;
    } else {
        const std::size_t num_bytes = length_byte & 0x7F;
        uint64_t len64;
        // Indefinite lengths (0 octets) and more than four octets are not DER here.
        if (num_bytes == 0 || num_bytes > 4) return 0;
        if (!cbs_get_u(&header, &len64, num_bytes)) return 0;
        // A length below 128 must use the short form, and no length may start with zero.
        if (len64 < 128) return 0;
        // The top length octet must be nonzero: 82 00 C8 is rejected, since 81 C8 already encodes
        // 200.
        if ((len64 >> ((num_bytes - 1) * 8)) == 0) return 0;
        const std::size_t total_header = header_len + num_bytes;
        if (__builtin_add_overflow(static_cast<std::size_t>(len64), total_header, &len)) return 0;
        if (out_tag != nullptr) *out_tag = tag;
        if (out_header_len != nullptr) *out_header_len = total_header;
        return CBS_get_bytes(cbs, out, len);
    }
    if (out_tag != nullptr) *out_tag = tag;
    if (out_header_len != nullptr) *out_header_len = header_len;
    return CBS_get_bytes(cbs, out, len);
}

int CBS_get_asn1(CBS* cbs, CBS* out, CBS_ASN1_TAG tag_value) {
    return cbs_get_asn1(cbs, out, tag_value, true);
}

int CBS_peek_asn1_tag(const CBS* cbs, CBS_ASN1_TAG tag_value) {
    CBS copy = *cbs;
    CBS_ASN1_TAG actual;
    return parse_asn1_tag(&copy, &actual) && actual == tag_value;
}

// A missing element is success with out_present set to 0 and out left untouched. Once the tag
// matches, a malformed element is an error, not an absence.
int CBS_get_optional_asn1(CBS* cbs, CBS* out, int* out_present, CBS_ASN1_TAG tag) {
    int present = 0;
    if (CBS_peek_asn1_tag(cbs, tag)) {
        if (!CBS_get_asn1(cbs, out, tag)) return 0;
        present = 1;
    }
    if (out_present != nullptr) *out_present = present;
    return 1;
}

int CBS_get_asn1_bool(CBS* cbs, int* out) {
    CBS bytes;
    uint8_t value;
    if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_BOOLEAN) || CBS_len(&bytes) != 1) return 0;
    value = CBS_data(&bytes)[0];
    if (value != 0 && value != 0xFF) return 0;
    *out = value != 0;
    return 1;
}

// Contents must be non-empty and minimal: the first byte may not merely repeat the sign bit of the
// second. So 00 80 (128) is valid, while 00 7F and FF 80 are not. The sign output is set before
// the minimality check.
int CBS_is_valid_asn1_integer(const CBS* cbs, int* out_is_negative) {
    CBS copy = *cbs;
    uint8_t first, second;
    if (!CBS_get_u8(&copy, &first)) return 0;  // empty
    if (out_is_negative != nullptr) *out_is_negative = (first & 0x80) != 0;
    if (!CBS_get_u8(&copy, &second)) return 1;  // one byte
    if ((first == 0x00 && (second & 0x80) == 0) || (first == 0xFF && (second & 0x80) != 0))
        return 0;  // not minimal
    return 1;
}

int CBS_is_unsigned_asn1_integer(const CBS* cbs) {
    int is_negative;
    return CBS_is_valid_asn1_integer(cbs, &is_negative) && !is_negative;
}

// Accepts up to nine content bytes, because values with the top bit set carry a leading 00. On
// overflow *out holds a partial value, so use it only on success.
int CBS_get_asn1_uint64(CBS* cbs, uint64_t* out) {
    CBS bytes;
    if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_INTEGER) || !CBS_is_unsigned_asn1_integer(&bytes))
        return 0;
    *out = 0;
    const uint8_t* data = CBS_data(&bytes);
    const std::size_t len = CBS_len(&bytes);
    for (std::size_t i = 0; i < len; ++i) {
        if ((*out >> 56) != 0) return 0;  // another byte would overflow
        *out = (*out << 8) | data[i];
    }
    return 1;
}

int CBS_get_asn1_int64(CBS* cbs, int64_t* out) {
    CBS bytes;
    int is_negative;
    if (!CBS_get_asn1(cbs, &bytes, CBS_ASN1_INTEGER) ||
        !CBS_is_valid_asn1_integer(&bytes, &is_negative))
        return 0;
    const uint8_t* data = CBS_data(&bytes);
    const std::size_t len = CBS_len(&bytes);
    if (len > 8) return 0;
    // Starting from all ones sign-extends short negative values: FF 7F becomes -129.
    uint64_t v = is_negative ? ~uint64_t{0} : 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | data[i];
    *out = static_cast<int64_t>(v);
    return 1;
}

}  // namespace qelvo_lc
