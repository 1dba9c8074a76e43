/*
 * Builds byte strings and nested DER elements in one buffer, either growable or supplied by the
 * caller. A root CBB holds the buffer state, and children hold only a pointer to it and the offset
 * of their length prefix. Opening an element writes its tag and a one-byte length placeholder; the
 * contents are then appended to the same buffer. Adding to a CBB first flushes it, which closes
 * its open child and fills in the real length. A failed reservation or flush marks the shared
 * state as failed, and later flushes then refuse to work.
 */
#include <cassert>
#include <cstring>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

namespace {

constexpr const char* kFile = "crypto/bytestring/cbb";

void cbb_init(CBB* cbb, uint8_t* buf, std::size_t cap, bool can_grow) {
    cbb->is_child = 0;
    cbb->child = nullptr;
    cbb->u.base.bytes = buf;
    cbb->u.base.length = 0;
    cbb->u.base.capacity = cap;
    cbb->u.base.can_grow = can_grow ? 1 : 0;
    cbb->u.base.failed = 0;
}

// Children at any depth store the root's buffer state directly, so no walk up the tree is needed.
cbb_buffer_st* cbb_get_base(CBB* cbb) {
    return cbb->is_child ? cbb->u.child.base : &cbb->u.base;
}

void cbb_on_error(CBB* cbb) {
    // Detach the child so a later cleanup does not touch it; the whole tree is now unusable.
    cbb_get_base(cbb)->failed = 1;
    cbb->child = nullptr;
}

// Makes room for len bytes past the current length without claiming them; cbb_buffer_add does
// that. The pointer in out is valid only until the next growth, since realloc may move the buffer.
int cbb_buffer_reserve(cbb_buffer_st* base, uint8_t** out, std::size_t len) {
    if (base == nullptr) return 0;
    std::size_t newlen;
    if (__builtin_add_overflow(base->length, len, &newlen)) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::overflow, kFile);
        base->failed = 1;
        return 0;
    }
    if (newlen > base->capacity) {
        if (!base->can_grow) {
            QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::overflow, kFile);
            base->failed = 1;
            return 0;
        }
        // Doubling keeps repeated small appends cheap. The exact size is used when doubling wraps
        // around or is still too small, as with a starting capacity of 0.
        std::size_t newcap = base->capacity * 2;
        if (newcap < base->capacity || newcap < newlen) newcap = newlen;
        auto* newbuf = static_cast<uint8_t*>(OPENSSL_realloc(base->bytes, newcap));
        if (newbuf == nullptr) {
            base->failed = 1;
            return 0;
        }
        base->bytes = newbuf;
        base->capacity = newcap;
    }
    if (out != nullptr) *out = base->bytes + base->length;
    return 1;
}

int cbb_buffer_add(cbb_buffer_st* base, uint8_t** out, std::size_t len) {
    if (!cbb_buffer_reserve(base, out, len)) return 0;
    base->length += len;
    return 1;
}

// Writes seven bits per byte, most significant group first, with the top bit set on all but the
// last byte. For example, 300 becomes 82 2C, and zero still takes one byte.
int add_base128_integer(CBB* cbb, uint64_t v) {
    unsigned len_len = 0;
    uint64_t copy = v;
    while (copy > 0) {
        ++len_len;
        copy >>= 7;
    }
    if (len_len == 0) len_len = 1;
    // The index is unsigned: decrementing past 0 wraps to a huge value, which fails the test and
    // ends the loop.
    for (unsigned i = len_len - 1; i < len_len; --i) {
        uint8_t byte = (v >> (7 * i)) & 0x7F;
        if (i != 0) byte |= 0x80;
        if (!CBB_add_u8(cbb, byte)) return 0;
    }
    return 1;
}

}  // namespace

void CBB_zero(CBB* cbb) {
    std::memset(cbb, 0, sizeof *cbb);
}

int CBB_init(CBB* cbb, std::size_t initial_capacity) {
    CBB_zero(cbb);
    uint8_t* buf = nullptr;
    if (initial_capacity > 0) {
        buf = static_cast<uint8_t*>(OPENSSL_malloc(initial_capacity));
        if (buf == nullptr) return 0;
    }
    cbb_init(cbb, buf, initial_capacity, true);
    return 1;
}

// The buffer stays the caller's: it is never reallocated or freed here, and running past len is an
// error.
int CBB_init_fixed(CBB* cbb, uint8_t* buf, std::size_t len) {
    CBB_zero(cbb);
    cbb_init(cbb, buf, len, false);
    return 1;
}

void CBB_cleanup(CBB* cbb) {
    assert(!cbb->is_child);
    if (cbb->is_child) return;
    if (cbb->u.base.can_grow) OPENSSL_free(cbb->u.base.bytes);
}

// Closes the open child, if there is one, by replacing its length placeholder with the final DER
// length. A CBB without a child succeeds at once, unless the buffer has already failed.
int CBB_flush(CBB* cbb) {
    cbb_buffer_st* base = cbb_get_base(cbb);
    if (base == nullptr || base->failed) return 0;
    if (cbb->child == nullptr) return 1;
    assert(cbb->child->is_child);
    cbb_child_st* child = &cbb->child->u.child;
    assert(child->base == base);
    const std::size_t child_start = child->offset + child->pending_len_len;
    // Descendants are closed first, because their length prefixes may grow and so change how many
    // bytes this child contains.
    if (!CBB_flush(cbb->child) || child_start < child->offset || base->length < child_start) {
        cbb_on_error(cbb);
        return 0;
    }
    // The child's contents run from just after its placeholder to the end of the buffer, which
    // holds because the parent cannot append without flushing.
    std::size_t len = base->length - child_start;
    if (child->pending_is_der) {
        uint8_t len_len, initial_length_byte;
        if (len > 0xfffffffe) {
            QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::overflow, kFile);
            cbb_on_error(cbb);
            return 0;
        } else if (len > 0xffffff) {
            len_len = 5;
            initial_length_byte = 0x80 | 4;
        } else if (len > 0xffff) {
            len_len = 4;
            initial_length_byte = 0x80 | 3;
        } else if (len > 0xff) {
            len_len = 3;
            initial_length_byte = 0x80 | 2;
        } else if (len > 0x7f) {
            len_len = 2;
            initial_length_byte = 0x80 | 1;
        } else {
            len_len = 1;
            initial_length_byte = static_cast<uint8_t>(len);
            len = 0;
        }
        if (len_len != 1) {
            // The one-byte placeholder grows; move the contents up to make room.
            const std::size_t extra = len_len - 1;
            if (!cbb_buffer_add(base, nullptr, extra)) {
                cbb_on_error(cbb);
                return 0;
            }
            // cbb_buffer_add has already raised the length by extra, so extra is subtracted again
            // to move just the original contents. The regions overlap, hence memmove.
            std::memmove(base->bytes + child_start + extra, base->bytes + child_start,
                         base->length - extra - child_start);
        }
        base->bytes[child->offset] = initial_length_byte;
        // Writes the length big-endian, filling from the last byte backwards: 300 content bytes
        // give 82 01 2C. In the short form len_len is 1 and the loop does nothing.
        for (std::size_t i = 0; i + 1 < len_len; ++i)
            base->bytes[child->offset + len_len - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
        child->pending_len_len = static_cast<uint8_t>(len_len);
    }
    child->offset = 0;
    child->pending_len_len = 0;
    cbb->child = nullptr;
    return 1;
}

// Closes open children and hands the buffer to the caller, who must free it if it was growable.
// Refusing null outputs leaves a growable buffer in the CBB, so CBB_cleanup is still needed.
int CBB_finish(CBB* cbb, uint8_t** out_data, std::size_t* out_len) {
    if (cbb->is_child) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::should_not_have_been_called, kFile);
        return 0;
    }
    if (!CBB_flush(cbb)) return 0;
    // A growable buffer must be handed over whole, or it would leak.
    if (cbb->u.base.can_grow && (out_data == nullptr || out_len == nullptr)) return 0;
    if (out_data != nullptr) *out_data = cbb->u.base.bytes;
    if (out_len != nullptr) *out_len = cbb->u.base.length;
    // Ownership has moved to the caller; clearing the pointer keeps CBB_cleanup from freeing the
    // returned data.
    cbb->u.base.bytes = nullptr;
    CBB_cleanup(cbb);
    return 1;
}

// The open child must be flushed first, since closing it can move or reallocate the bytes. For a
// child, the result starts after its length placeholder.
const uint8_t* CBB_data(const CBB* cbb) {
    assert(cbb->child == nullptr);
    if (cbb->is_child)
        return cbb->u.child.base->bytes + cbb->u.child.offset + cbb->u.child.pending_len_len;
    return cbb->u.base.bytes;
}

std::size_t CBB_len(const CBB* cbb) {
    assert(cbb->child == nullptr);
    if (cbb->is_child) {
        assert(cbb->u.child.offset + cbb->u.child.pending_len_len <= cbb->u.child.base->length);
        return cbb->u.child.base->length - cbb->u.child.offset - cbb->u.child.pending_len_len;
    }
    return cbb->u.base.length;
}

// Opens an element whose contents the caller writes through out_contents. That object must outlive
// the next flush of cbb, which follows the stored pointer to it. Tag numbers from 31 up use the
// multi-byte form, so 31 itself is written as 1F 1F after the class bits are added.
int CBB_add_asn1(CBB* cbb, CBB* out_contents, CBS_ASN1_TAG tag) {
    if (!CBB_flush(cbb)) return 0;
    // Class and constructed bits return to the identifier octet's top three bits.
    const uint8_t tag_bits = static_cast<uint8_t>((tag >> CBS_ASN1_TAG_SHIFT) & 0xE0);
    const CBS_ASN1_TAG tag_number = tag & CBS_ASN1_TAG_NUMBER_MASK;
    if (tag_number >= 0x1F) {
        if (!CBB_add_u8(cbb, tag_bits | 0x1F) || !add_base128_integer(cbb, tag_number)) return 0;
    } else if (!CBB_add_u8(cbb, tag_bits | static_cast<uint8_t>(tag_number))) {
        return 0;
    }
    cbb_buffer_st* base = cbb_get_base(cbb);
    // Stored as an offset, not a pointer, because the buffer may move as the contents grow.
    const std::size_t offset = base->length;
    // Reserves one length byte, enough for contents up to 127 bytes; CBB_flush widens it if
    // needed.
    if (!CBB_add_u8(cbb, 0)) return 0;
    std::memset(out_contents, 0, sizeof *out_contents);
    out_contents->is_child = 1;
    out_contents->u.child.base = base;
    out_contents->u.child.offset = offset;
    out_contents->u.child.pending_len_len = 1;
    out_contents->u.child.pending_is_der = 1;
    cbb->child = out_contents;
    return 1;
}

// The returned bytes already count towards the length but are uninitialized, so the caller must
// fill all of them.
int CBB_add_space(CBB* cbb, uint8_t** out_data, std::size_t len) {
    if (!CBB_flush(cbb) || !cbb_buffer_add(cbb_get_base(cbb), out_data, len)) return 0;
    return 1;
}

int CBB_add_bytes(CBB* cbb, const uint8_t* data, std::size_t len) {
    uint8_t* dest;
    if (!CBB_add_space(cbb, &dest, len)) return 0;
    if (len != 0) std::memcpy(dest, data, len);
    return 1;
}

int CBB_add_u8(CBB* cbb, uint8_t value) {
    return CBB_add_bytes(cbb, &value, 1);
}

// Writes the shortest non-negative INTEGER contents: leading zero bytes are dropped, and 128
// becomes 00 80. The child lives on this stack frame, so each exit must detach it, through
// cbb_on_error or the final flush.
int CBB_add_asn1_uint64_with_tag(CBB* cbb, uint64_t value, CBS_ASN1_TAG tag) {
    CBB child;
    if (!CBB_add_asn1(cbb, &child, tag)) {
        cbb_on_error(cbb);
        return 0;
    }
    bool started = false;
    for (int i = 0; i < 8; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (8 * (7 - i)));
        if (!started) {
            if (byte == 0) continue;
            // A set top bit would read as negative: prefix a zero byte.
            if ((byte & 0x80) && !CBB_add_u8(&child, 0)) {
                cbb_on_error(cbb);
                return 0;
            }
            started = true;
        }
        if (!CBB_add_u8(&child, byte)) {
            cbb_on_error(cbb);
            return 0;
        }
    }
    // All eight bytes were zero; an INTEGER still needs one content byte.
    if (!started && !CBB_add_u8(&child, 0)) {
        cbb_on_error(cbb);
        return 0;
    }
    return CBB_flush(cbb);
}

int CBB_add_asn1_uint64(CBB* cbb, uint64_t value) {
    return CBB_add_asn1_uint64_with_tag(cbb, value, CBS_ASN1_INTEGER);
}

int CBB_add_asn1_bool(CBB* cbb, int value) {
    CBB child;
    if (!CBB_add_asn1(cbb, &child, CBS_ASN1_BOOLEAN) ||
        !CBB_add_u8(&child, value != 0 ? 0xFF : 0)) {
        cbb_on_error(cbb);
        return 0;
    }
    return CBB_flush(cbb);
}

}  // namespace qelvo_lc
