// ECDSA, EdDSA, EC point multiplication (class 4) and ML-DSA (class 0x1011) commands.
#include <string_view>

#include "frame.hpp"
#include "orvo_api_sys/templates.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
// Largest field size in bytes that the ECDSA builders accept. It also keeps the size shifted left
// by 8 inside the 16-bit param1: 80 becomes 0x5000.
constexpr u32 kMaxPrime = 80;
constexpr u32 kMaxEdDsaData = 16000;
constexpr std::string_view kEd25519Domain = "SigEd25519 no Ed25519 collisions";

// Mode 1 needs somewhere to put a request id, so the builders refuse it without a pointer. Other
// modes may pass null.
bool mode_without_request_id(u32 mode, const u32* request_id) {
    return mode == 1 && request_id == nullptr;
}

// Starts a class 4 command with the mode and key already in the context. The frame is returned
// before it has any input, which matters: inputs kept in the arena are referenced by address, and
// moving the frame would leave those addresses behind.
Frame ec_frame(u16 opcode, u32 session, u32 mode, u64 key) {
    Frame f(kCrypto, opcode, session);
    f.ctx.async = mode;
    f.ctx.handle2 = key;
    return f;
}

// A scalar or coordinate field: round8(size) bytes with `size` significant, zero-padded.
void field(Frame& f, const u8* src, u32 size) {
    // The padded length is what is sent and the true size travels beside it as the second length.
    // A 66-byte coordinate takes 72 bytes, the last 6 of them zero.
    const auto bytes = f.in_room(round8(size), size);
    // A null source leaves the field zero-filled instead of dropping it, so the inputs after it
    // keep their position. Probe calls to Vdr2ECDSAVerify2 depend on this.
    if (src != nullptr && size != 0) std::memcpy(bytes.data(), src, size);
}

// Inputs of the Ed25519ph domain block: prefix, flag, context length, context or padding.
void eddsa_domain(Frame& f, u32 variant, const u8* context, u8 context_length) {
    // The prefix is 32 bytes long; with the flag and the context length byte that makes the 34
    // used for padding here and in eddsa_length_word.
    f.in(std::vector<u8>(kEd25519Domain.begin(), kEd25519Domain.end()));
    f.in(std::vector<u8>{static_cast<u8>(variant == 1 ? 1 : 0)});
    f.in(std::vector<u8>{context_length});
    if (context != nullptr && context_length != 0) {
        f.in(context, context_length);
        const u32 used = 34 + u32{context_length};
        // Pads the whole block to a multiple of 8. A 3-byte context gives 37 used bytes and 3
        // zeros; a 6-byte context gives exactly 40 and needs none.
        if (used % 8 != 0) f.in(std::vector<u8>(round8(used) - used, 0));
    } else {
        // Without a context the block is 34 bytes, so 6 zeros bring it to 40.
        f.in(std::vector<u8>(6, 0));
    }
}

u64 eddsa_length_word(u16 data_length, bool domain, u8 context_length) {
    // The low 16 bits carry the data length and the bits above them the domain block length
    // without its padding. 64 data bytes with a 3-byte context give 37 << 16 | 64, which is
    // 0x250040.
    return u64{data_length} | (domain ? u64{34 + u32{context_length}} << 16 : 0);
}

// Field size of a curve for point multiplication; 0 for an unknown curve.
u32 curve_field_size(i32 curve) {
    // In this table the low four bits of the id fix the size: 2, 18, 34, 50, 130 and 258 all give
    // 32. The ids are still listed one by one, so an unlisted combination such as 35 yields 0 and
    // is refused by the caller.
    switch (curve) {
        case 0:
        case 16:
        case 32:
            return 24;
        case 1:
        case 17:
        case 33:
            return 28;
        case 2:
        case 18:
        case 34:
        case 50:
        case 130:
        case 258:
            return 32;
        case 3:
        case 19:
            return 48;
        case 4:
            return 66;
        case 5:
        case 133:
            return 56;
        case 7:
        case 23:
            return 40;
        case 8:
        case 24:
            return 64;
        case 22:
            return 20;
        default:
            return 0;
    }
}

// Pre-hash rules shared by ML-DSA signing and verification.
bool mldsa_prehash_ok(u8 mode, u32 hash, u32 context_length, u32 data_length) {
    // Each mode ties together hash, context and data length. Mode 0 only demands that no hash is
    // named and leaves both lengths free.
    switch (mode) {
        case 0:
            return hash == 0;
        case 1:
            // Hashes 12 and 13 are accepted with data of any length; the other permitted hashes
            // need data exactly as long as their digest. Hash 7 lies between the two ranges and is
            // refused.
            if (hash == 12 || hash == 13) return true;
            return ((hash >= 3 && hash <= 6) || (hash >= 8 && hash <= 11)) &&
                   data_length == hash_digest_size(hash);
        case 2:
            return context_length == 0 && hash == 0;
        // The strictest mode: no context, no hash and exactly 64 bytes of data.
        case 3:
            return context_length == 0 && hash == 0 && data_length == 64;
        default:
            return false;
    }
}

}  // namespace

// Checks sizes first, then lays out length block, nonce, key and digest as inputs, followed by the
// length word and the optional r and s as outputs. prime_length is only read here, although it is
// a pointer.
u32 Vdr2ECDSASign2(u32 session, u32 mode, u64 key, const u8* nonce, u16* prime_length,
                   const u8* digest, u16 digest_length, u8* r, u8* s, u32* request_id,
                   CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (prime_length == nullptr || *prime_length > kMaxPrime) return rc::INVALID_ARGUMENTS;
        if (!is_valid_hashlen(digest_length)) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
        if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
        const u32 l = *prime_length;
        Frame f = ec_frame(0x601E, session, mode, key);
        // One 8-byte block holds both lengths: four zero bytes, then the field size and the digest
        // length as 16-bit values. For 32 and 48 its last four bytes are 00 20 00 30.
        f.in_block(8).be16(4, static_cast<u16>(l)).be16(6, digest_length);
        if (nonce != nullptr) {
            field(f, nonce, l);
        } else {
            // No nonce data: the send routine refuses a non-empty field without it.
            f.in(nullptr, round8(l), l);
        }
        f.in_be64(key);
        field(f, digest, digest_length);
        f.out_length_word();
        if (r != nullptr) f.out(round8(l), l);
        if (s != nullptr) f.out(round8(l), l);
        f.ctx.attestation = 1;
        f.ctx.param1 = static_cast<u16>(l << 8);
        f.ctx.param2 = 0;
        return f.send(captured);
    });
}

// A non-zero probe lifts the checks for a zero field size, null buffers and a missing request id.
// The digest length check and the size limits still apply, so even a probe cannot build oversized
// fields.
u32 Vdr2ECDSAVerify2(u32 session, u32 mode, u16 prime_length, u64 key, const u8* digest,
                     u16 digest_length, const u8* r, const u8* s, u8 probe, u32* request_id,
                     CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        const u32 l = prime_length;
        if (!is_valid_hashlen(digest_length)) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
        if (l == 0 && probe == 0) return rc::INVALID_ARGUMENTS;
        if (l != 0 && (digest == nullptr || r == nullptr || s == nullptr) && probe == 0) {
            return rc::INVALID_ARGUMENTS;
        }
        if (mode_without_request_id(mode, request_id) && probe == 0) return rc::INVALID_ARGUMENTS;
        if (l > kMaxPrime || digest_length > kMaxPrime) return rc::INVALID_MEMCPY_OP;
        Frame f = ec_frame(0x701E, session, mode, key);
        f.in_be64(digest_length);
        // The verify request takes s before r, the reverse of the output order in Vdr2ECDSASign2.
        // Both are the same size, so swapping them would not show up as a length error.
        field(f, s, l);
        field(f, r, l);
        f.in_be64(key);
        field(f, digest, digest_length);
        f.ctx.param1 = static_cast<u16>(l << 8);
        f.ctx.param2 = 0;
        return f.send(captured);
    });
}

u32 Vdr2EdDSASign(u32 session, u32 mode, u16* prime_length, u64 key, u32 variant, const u8* context,
                  u8 context_length, const u8* data, u16 data_length, u8* r, u8* s, u32* request_id,
                  CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // Variant 1 with data present signs a digest, so the data must be exactly 64 bytes and the
        // field size non-zero. All other cases take the length limits in the other branch.
        if (data != nullptr && variant == 1) {
            if (data_length != 64 || prime_length == nullptr || *prime_length == 0) {
                return rc::INVALID_ARGUMENTS;
            }
        } else {
            // The context counts against the data limit: with a 10-byte context at most 15990 data
            // bytes pass. The subtraction cannot wrap, as an 8-bit context length is at most 255.
            if ((variant == 0 && data_length > kMaxEdDsaData) ||
                data_length > kMaxEdDsaData - context_length) {
                return rc::ERR_ILLEGAL_INPUT_LENGTH;
            }
            if (prime_length == nullptr) return rc::INVALID_ARGUMENTS;
            // A zero field size is accepted only when data and r are both null. The request then
            // carries no domain block.
            if (*prime_length == 0 && (data != nullptr || r != nullptr)) {
                return rc::INVALID_ARGUMENTS;
            }
        }
        if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
        const u32 l = *prime_length;
        const bool domain = variant != 0 && l != 0;
        Frame f = ec_frame(0x681E, session, mode, key);
        f.in_be64(eddsa_length_word(data_length, domain, context_length));
        f.in_be64(key);
        // These zeros hold a fixed place between the key and the domain block or data; the verify
        // request has no such gap.
        f.in(std::vector<u8>(120, 0));
        if (domain) eddsa_domain(f, variant, context, context_length);
        if (data != nullptr) f.in(data, data_length);
        f.out_length_word();
        // With r but no s, both halves of the signature go into one output: a field size of 32
        // gives a single 64-byte buffer. Otherwise each half that was asked for gets its own.
        if (r != nullptr && s == nullptr) {
            f.out(2 * round8(l), 2 * l);
        } else {
            if (r != nullptr) f.out(round8(l), l);
            if (s != nullptr) f.out(round8(l), l);
        }
        f.ctx.attestation = 1;
        f.ctx.param1 = static_cast<u16>(l << 8);
        f.ctx.param2 = 0;
        return f.send(captured);
    });
}

u32 Vdr2EdDSAVerifyWithKeyOnHSM2(u32 session, u32 mode, u32 prime_length, u64 key, u32 variant,
                                 const u8* context, u8 context_length, const u8* data,
                                 u16 data_length, const u8* r, u32 r_length, const u8* s,
                                 u32 s_length, u32* request_id,
                                 CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        const u32 l = prime_length;
        if ((s == nullptr && s_length != 0) || (r == nullptr && r_length != 0)) {
            return rc::INVALID_ARGUMENTS;
        }
        // Accepts the signature as two padded halves or, when s is null, as one joined buffer in
        // r. For a field size of 32 that means 32 and 32 bytes, or 64 bytes in r alone.
        if (s != nullptr ? (s_length != round8(l) || r_length != round8(l))
                         : r_length != 2 * round8(l)) {
            return rc::INVALID_ARGUMENTS;
        }
        if (data != nullptr && variant == 1) {
            if (data_length != 64 || l == 0) return rc::INVALID_ARGUMENTS;
        } else if ((variant == 0 && data_length > kMaxEdDsaData) ||
                   data_length > kMaxEdDsaData - context_length) {
            return rc::ERR_ILLEGAL_INPUT_LENGTH;
        }
        // These two checks split the cases: a zero field size must come with no signature and no
        // data, while a non-zero one needs a signature. Empty data may still have a null pointer.
        if (l == 0 && (r != nullptr || data != nullptr || data_length != 0)) {
            return rc::INVALID_ARGUMENTS;
        }
        if (l != 0 && (r == nullptr || (data == nullptr && data_length != 0))) {
            return rc::INVALID_ARGUMENTS;
        }
        if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
        const bool domain = variant != 0 && l != 0;
        Frame f = ec_frame(0x781E, session, mode, key);
        f.in_be64(eddsa_length_word(data_length, domain, context_length));
        // Here the signature precedes the key handle, whereas the sign request puts the key
        // straight after the length word.
        f.in(r, r_length);
        if (s != nullptr) f.in(s, s_length);
        f.in_be64(key);
        if (domain) eddsa_domain(f, variant, context, context_length);
        if (data != nullptr) f.in(data, data_length);
        // The shift binds tighter than the OR, so a field size of 32 gives 0x2002; signing sends
        // 0x2000.
        f.ctx.param1 = static_cast<u16>(l << 8 | 2);
        f.ctx.param2 = 0;
        return f.send(captured);
    });
}

u32 Vdr2PointMulWithScalarOnHSM(u32 session, u32 mode, i32 curve, const u8* operand, u64 key,
                                const u8* peer_x, const u8* peer_y, u8* result_x, u8* result_y,
                                u32* /*request_id*/, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        const u32 size = curve_field_size(curve);
        if (size == 0) return rc::INVALID_ARGUMENTS;
        // Mode 1 is refused outright, which is why the request id parameter goes unused.
        if (mode == 1 || operand == nullptr || peer_x == nullptr || result_x == nullptr) {
            return rc::INVALID_ARGUMENTS;
        }
        // Taken after the size lookup has refused unknown ids, so a negative id never reaches this
        // shift. Ids 130 and 133 give family 1, and 258 gives 2. Only family 1 may leave out the y
        // coordinates.
        const u32 family = static_cast<u32>(curve) >> 7;
        if (family != 1 && (peer_y == nullptr || result_y == nullptr)) {
            return rc::INVALID_ARGUMENTS;
        }
        // The family is placed in bits 10 and up of the opcode: 0x201E for family 0, 0x241E for 1
        // and 0x281E for 2.
        Frame f = ec_frame(static_cast<u16>(0x201E | family << 10), session, mode, key);
        field(f, peer_x, size);
        if (peer_y != nullptr) {
            field(f, peer_y, size);
        } else {
            // The y field is sent even when the caller has none, holding 1 in its first byte and
            // zeros after it, so the key and scalar keep their positions.
            std::vector<u8> one(round8(size), 0);
            one[0] = 0x01;
            f.in(std::move(one), size);
        }
        f.in_be64(key);
        field(f, operand, size);
        f.out(round8(size), size);
        if (result_y != nullptr) f.out(round8(size), size);
        // Splits the curve id over both selector words: the low four bits go to param1 and bits 4
        // to 6 to the top of param2. Id 50 gives 2 and 0x6000; id 130 gives 0x42 and 0.
        f.ctx.param1 = static_cast<u16>((static_cast<u32>(curve) & 0xF) | (family == 1 ? 0x40 : 0));
        f.ctx.param2 = static_cast<u16>(((static_cast<u32>(curve) >> 4) & 7) << 13);
        return f.send(captured);
    });
}

u32 Vdr2PQCSigGenerate(_PQCSigGenerateArgs* record) noexcept {
    return guarded([&]() -> u32 {
        if (record == nullptr) return rc::INVALID_INPUT_DATA;
        _PQCSigGenerateArgs& a = *record;
        if (a.data == nullptr || a.data_length == 0) return rc::INVALID_INPUT_DATA;
        if (!mldsa_prehash_ok(a.prehash_mode, a.hash_type, a.context_length, a.data_length)) {
            return rc::INVALID_INPUT_DATA;
        }
        // Variants 0x31 and 0x32 map to operations 1 and 3, and 0 marks an unknown variant.
        // Verification uses 2 and 4 as well, for external messages.
        const u32 operation = a.variant == 0x31 ? 1 : a.variant == 0x32 ? 3 : 0;
        if (operation == 0) return rc::INVALID_INPUT_DATA;
        Frame f(kMlDsa, 3, a.session);
        f.ctx.handle2 = a.key_handle;
        f.in(Block(96)
                 .le64(40, a.key_handle)
                 .le32(48, operation)
                 .le32(52, a.data_length)
                 .le32(56, a.context_length)
                 .le32(60, a.reserved_word)
                 .le32(64, a.hash_type)
                 .byte(68, a.prehash_mode)
                 .take());
        if (a.context != nullptr) f.in(a.context, a.context_length);
        f.in(a.data, a.data_length);
        f.out(48);
        // signature_length is the buffer size on entry, so it must be used here before a
        // successful send resets it. Without a buffer only the 48-byte head is requested.
        if (a.signature != nullptr) f.out(a.signature_length);
        // send_management fills param1 and param2 from dlen and rlen, so no selector words are set
        // here as the class 4 builders do.
        const u32 code = f.send_management(a.captured);
        if (code == 0) {
            // The produced length comes back in the 48-byte head, which a captured build
            // has not received.
            a.signature_length = 0;
        }
        return code;
    });
}

u32 Vdr2PQCSigVerify(const _PQCSigVerifyArgs* record) noexcept {
    return guarded([&]() -> u32 {
        if (record == nullptr) return rc::INVALID_INPUT_DATA;
        const _PQCSigVerifyArgs& a = *record;
        if (a.data == nullptr || a.signature == nullptr) return rc::INVALID_INPUT_DATA;
        if (!mldsa_prehash_ok(a.prehash_mode, a.hash_type, a.context_length, a.data_length)) {
            return rc::INVALID_INPUT_DATA;
        }
        const u32 external = a.external_message != 0 ? 1 : 0;
        const u32 operation = a.variant == 0x31   ? 1 + external
                              : a.variant == 0x32 ? 3 + external
                                                  : 0;
        if (operation == 0) return rc::INVALID_INPUT_DATA;
        Frame f(kMlDsa, 4, a.session);
        f.ctx.handle2 = a.key_handle;
        // Not the layout used for signing: offset 56 holds the signature length and the context
        // length moves to 60. The inputs follow as context, signature, data, each context or
        // signature boundary being known only from these lengths.
        f.in(Block(96)
                 .le64(40, a.key_handle)
                 .le32(48, operation)
                 .le32(52, a.data_length)
                 .le32(56, a.signature_length)
                 .le32(60, a.context_length)
                 .le32(64, a.hash_type)
                 .byte(68, a.prehash_mode)
                 .take());
        if (a.context != nullptr) f.in(a.context, a.context_length);
        f.in(a.signature, a.signature_length);
        f.in(a.data, a.data_length);
        return f.send_management(a.captured);
    });
}

}  // namespace orvo_api_sys
