// CBB: a builder that writes DER length prefixes once the contents are known. CBS: a reader
// that parses strict DER and never reads past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelvo_lc {

// Tags: bits 30-31 class, bit 29 constructed, bits 0-28 the number.
using CBS_ASN1_TAG = uint32_t;
inline constexpr CBS_ASN1_TAG CBS_ASN1_TAG_SHIFT = 24;
// Shifting the DER identifier bit 0x20 by 24 gives 0x20000000, bit 29, which leaves the low 29
// bits free for tag numbers too large for one identifier byte.
inline constexpr CBS_ASN1_TAG CBS_ASN1_CONSTRUCTED = 0x20u << CBS_ASN1_TAG_SHIFT;
inline constexpr CBS_ASN1_TAG CBS_ASN1_CONTEXT_SPECIFIC = 0x80u << CBS_ASN1_TAG_SHIFT;
inline constexpr CBS_ASN1_TAG CBS_ASN1_TAG_NUMBER_MASK = (1u << (5 + CBS_ASN1_TAG_SHIFT)) - 1;
inline constexpr CBS_ASN1_TAG CBS_ASN1_BOOLEAN = 0x1;
inline constexpr CBS_ASN1_TAG CBS_ASN1_INTEGER = 0x2;
inline constexpr CBS_ASN1_TAG CBS_ASN1_OCTETSTRING = 0x4;
inline constexpr CBS_ASN1_TAG CBS_ASN1_OBJECT = 0x6;
// The value is 0x20000010. In DER the class and constructed bits join the number in a single byte,
// 0x20 | 0x10 = 0x30.
inline constexpr CBS_ASN1_TAG CBS_ASN1_SEQUENCE = 0x10 | CBS_ASN1_CONSTRUCTED;

// A view that owns nothing: the buffer must outlive it. Copying the struct saves a read position
// that can be restored later.
struct CBS {
    const uint8_t* next;
    std::size_t remaining;
};

struct cbb_buffer_st {
    uint8_t* bytes;
    std::size_t length;
    std::size_t capacity;
    unsigned can_grow : 1;
    unsigned failed : 1;
};

// The position is an offset from the start of the shared buffer and not a pointer into it, so it
// stays right when growth moves the bytes.
struct cbb_child_st {
    cbb_buffer_st* base;
    std::size_t offset;
    // Number of bytes set aside at offset for the length prefix, to be filled in once the contents
    // are complete.
    uint8_t pending_len_len;
    unsigned pending_is_der : 1;
};

struct CBB {
    // The parent keeps the address of its open child, so that child object must stay in place and
    // alive until the parent is flushed.
    CBB* child;
    char is_child;
    // is_child tells which member is live: base in a top-level builder, child in a nested one.
    // Reading the other member would misread the bytes.
    union {
        cbb_buffer_st base;
        cbb_child_st child;
    } u;
};

void CBB_zero(CBB* cbb);
int CBB_init(CBB* cbb, std::size_t initial_capacity);
int CBB_init_fixed(CBB* cbb, uint8_t* buf, std::size_t len);
void CBB_cleanup(CBB* cbb);
int CBB_finish(CBB* cbb, uint8_t** out_data, std::size_t* out_len);
int CBB_flush(CBB* cbb);
const uint8_t* CBB_data(const CBB* cbb);
std::size_t CBB_len(const CBB* cbb);
int CBB_add_asn1(CBB* cbb, CBB* out_contents, CBS_ASN1_TAG tag);
int CBB_add_bytes(CBB* cbb, const uint8_t* data, std::size_t len);
int CBB_add_space(CBB* cbb, uint8_t** out_data, std::size_t len);
int CBB_add_u8(CBB* cbb, uint8_t value);
// DER integers are signed, so a value whose top bit is set gets a leading zero byte: 127 is 02 01
// 7F, but 128 is 02 02 00 80.
int CBB_add_asn1_uint64(CBB* cbb, uint64_t value);
int CBB_add_asn1_uint64_with_tag(CBB* cbb, uint64_t value, CBS_ASN1_TAG tag);
int CBB_add_asn1_bool(CBB* cbb, int value);

void CBS_init(CBS* cbs, const uint8_t* data, std::size_t len);
const uint8_t* CBS_data(const CBS* cbs);
std::size_t CBS_len(const CBS* cbs);
int CBS_skip(CBS* cbs, std::size_t len);
int CBS_get_u8(CBS* cbs, uint8_t* out);
int CBS_get_bytes(CBS* cbs, CBS* out, std::size_t len);
int CBS_copy_bytes(CBS* cbs, uint8_t* out, std::size_t len);
int CBS_mem_equal(const CBS* cbs, const uint8_t* data, std::size_t len);
int CBS_stow(const CBS* cbs, uint8_t** out_ptr, std::size_t* out_len);
int CBS_get_any_asn1_element(CBS* cbs, CBS* out, CBS_ASN1_TAG* out_tag,
                             std::size_t* out_header_len);
int CBS_get_asn1(CBS* cbs, CBS* out, CBS_ASN1_TAG tag_value);
int CBS_peek_asn1_tag(const CBS* cbs, CBS_ASN1_TAG tag_value);
int CBS_get_optional_asn1(CBS* cbs, CBS* out, int* out_present, CBS_ASN1_TAG tag);
int CBS_get_asn1_bool(CBS* cbs, int* out);
int CBS_is_valid_asn1_integer(const CBS* cbs, int* out_is_negative);
int CBS_is_unsigned_asn1_integer(const CBS* cbs);
int CBS_get_asn1_uint64(CBS* cbs, uint64_t* out);
int CBS_get_asn1_int64(CBS* cbs, int64_t* out);

}  // namespace qelvo_lc
