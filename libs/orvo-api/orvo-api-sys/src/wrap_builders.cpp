// Key wrap (0xE1), unwrap (0xE2) and AES key wrap of plain buffers (0xE3).
#include <algorithm>

#include "frame.hpp"
#include "orvo_api_sys/templates.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
constexpr u32 kMechRsaPkcs = 0x1;
constexpr u32 kMechRsaOaep = 0x9;
constexpr u32 kMechAesKeyWrapOption = 0x1081;
constexpr u32 kMechAesGcm = 0x1087;
constexpr u32 kMechAesKeyWrapZeroIv = 0x1091;
// Longest info or salt that add_derivation_inputs accepts: 1024 bytes pass and 1025 are refused.
constexpr u32 kMaxKdfField = 1024;

// Consulted by the entry points that take no extended record. The extended forms never look here,
// which is why check_extended_record can handle 0x1053, 0x1056 and 0x1057 although this list lacks
// them.
constexpr u32 kWrapMechanisms[] = {0x1,    0x9,    0x132,  0x133,  0x135,  0x136,  0x1054, 0x1055,
                                   0x1081, 0x1082, 0x1085, 0x1087, 0x1090, 0x1091, 0x1092};

// Mechanisms for which a null IV stands for an all-zero one. Each value here also needs a non-zero
// length in get_key_wrap_iv_len (4 for 0x136, 8 for the other three), or the IV built from it
// would be empty.
bool makes_zero_iv(u32 mechanism) {
    return mechanism == 0x1090 || mechanism == 0x1091 || mechanism == 0x1092 || mechanism == 0x136;
}

// Reads exactly n bytes from p, so the caller must know that many are there; n of 0 gives true.
bool all_zero(const u8* p, std::size_t n) {
    return std::all_of(p, p + n, [](u8 b) { return b == 0; });
}

// The 40-byte wrap/unwrap block; fields left for the caller: bytes 0-11, 17, 19.
Block wrap_block(u32 session, u32 mechanism, u8 byte18_base, u64 first_key) {
    Block block(40);
    // PKCS wrap is sent under the OAEP number, and bit 0x20 of byte 18 is what tells the two apart
    // in this block. For mechanism 0x1 an unwrap (base 0x04) gets byte 18 = 0x24 and mechanism
    // word 0x9; a wrap (base 0) gets 0x20 and 0x9.
    const bool rsa_pkcs = mechanism == kMechRsaPkcs;
    block.be32(12, mask_session(session))
        .byte(18, static_cast<u8>(byte18_base | (rsa_pkcs ? 0x20 : 0)))
        .be32(20, rsa_pkcs ? kMechRsaOaep : mechanism)
        .be64(24, first_key);
    return block;
}

// Checks of the extended (record) forms shared by wrap and unwrap; `make_iv` allows the zero
// IV the wrap form builds for some mechanisms.
u32 check_extended_record(u32 mechanism, extendedArgs& r, bool make_iv, Block& block) {
    // Each case refuses record fields that do not fit its mechanism before it writes to the block.
    // Mechanisms without a case skip straight to the IV and length rules below.
    switch (mechanism) {
        case kMechAesKeyWrapOption:
            if (r.option > 2) return rc::INVALID_INPUT_DATA;
            block.byte(17, r.option);
            break;
        case 0x1053:
            if (r.count > 0) return rc::INVALID_INPUT_DATA;
            // A salt is refused outright for derivation types that take none, rather than silently
            // dropped.
            if (!is_wrap_kdf_require_salt(r.kdf_type) && r.salt != nullptr) {
                return rc::INVALID_INPUT_DATA;
            }
            break;
        case 0x1055:
        case 0x1056:
        case 0x1057: {
            // Only 0x1056 needs a positive count; 0x1055 and 0x1057 need zero or less.
            const bool count_ok = mechanism == 0x1056 ? r.count > 0 : r.count <= 0;
            // 0x1056 and 0x1057 must name a second key through hybrid_key_handle, while 0x1055
            // must leave it zero.
            const bool hybrid = mechanism != 0x1055;
            if (!count_ok || (r.kdf_type != 20 && r.kdf_type != 21) || r.salt != nullptr ||
                r.info != nullptr || r.iv != nullptr || r.kdf_word != 0 ||
                (hybrid ? r.hybrid_key_handle == 0 : r.hybrid_key_handle != 0)) {
                return rc::INVALID_INPUT_DATA;
            }
            if (hybrid) {
                // This handle goes low word first, unlike the handles written with be64:
                // 0x1122334455667788 puts 55667788 at bytes 0-3 and 11223344 at bytes 4-7.
                block.be32(0, static_cast<u32>(r.hybrid_key_handle))
                    .be32(4, static_cast<u32>(r.hybrid_key_handle >> 32));
            }
            break;
        }
        default:
            break;
    }
    // A null IV has three outcomes: a zero IV is prepared (wrap only), the request goes on without
    // one, or it is refused. AES-GCM, 0x1087, falls in the last group in both directions.
    if (r.iv == nullptr) {
        const bool goes_on = mechanism == kMechRsaOaep || mechanism == 0x1053 ||
                             mechanism == kMechAesKeyWrapOption ||
                             (mechanism >= 0x1055 && mechanism <= 0x1057);
        if (make_iv && makes_zero_iv(mechanism)) {
            // Only the length is set and r.iv stays null; the wrap form later builds that many
            // zero bytes. Since r refers to the caller's record there, the caller sees the new
            // iv_length, for example 4 for 0x136.
            r.iv_length = static_cast<u8>(get_key_wrap_iv_len(mechanism));
        } else if (!goes_on && !(!make_iv && makes_zero_iv(mechanism))) {
            // Reached on wrap by mechanisms outside both groups. On unwrap the zero-IV mechanisms
            // are let through as well, with iv_length left as the caller gave it.
            return rc::INVALID_INPUT_DATA;
        }
    }
    // A length without a pointer would make the later input calls read from null. A null pointer
    // with length 0 stays valid and means the field is absent.
    if ((r.info_length != 0 && r.info == nullptr) || (r.salt_length != 0 && r.salt == nullptr)) {
        return rc::INVALID_INPUT_DATA;
    }
    return 0;
}

// Derivation inputs of the extended forms (type T != 0).
u32 add_derivation_inputs(Frame& f, const extendedArgs& r, bool check_salt_length) {
    const u32 t = r.kdf_type;
    // Runs before anything is added to the frame. The info limit holds for every derivation type,
    // even those that send no info.
    if (r.info_length > kMaxKdfField || (check_salt_length && r.salt_length > kMaxKdfField)) {
        return rc::INVALID_INPUT_DATA;
    }
    f.in_be32(t);
    f.in_be32(r.kdf_word);
    // Types 2 to 11 send info, preceded by a salt when HKDF is used; 20 and 21 send second_data
    // instead. Other types send just the two words above. Every variable field follows its own
    // length word, so the order of these calls is part of the layout.
    if (t >= 2 && t <= 11) {
        if (is_HKDF_kdf(t)) {
            if (r.salt != nullptr) {
                f.in_be32(r.salt_length);
                f.in(r.salt, r.salt_length);
            } else {
                // HKDF defines a missing salt as zero bytes of the hash length, so that default is
                // sent explicitly and the length word still matches the bytes after it.
                const u32 size = get_hash_size_from_kdf_type(t);
                f.in_be32(size);
                f.in(std::vector<u8>(size, 0));
            }
        }
        f.in_be32(r.info_length);
        f.in(r.info, r.info_length);
    } else if (t == 20 || t == 21) {
        f.in_be32(r.second_data_length);
        f.in(r.second_data, r.second_data_length);
    } else if (r.info != nullptr) {
        // The frame already holds two words here, so a caller must return this code and not send
        // the frame; both callers do.
        return rc::INVALID_INPUT_DATA;
    }
    return 0;
}

u32 Vdr2WrapCommon(u32 session, u64 wrapping_key, u64 key, const u8* iv, u32 mechanism,
                   u32 parameter, u8* result, u32* result_length, CapturedRequest* captured) {
    if (result_length == nullptr) return rc::INVALID_INPUT_DATA;
    // The caller passes no IV length, so the mechanism decides how many bytes are read from iv: 16
    // for 0x1082, 8 for 0x135.
    const u32 iv_length = get_key_wrap_iv_len(mechanism);
    std::vector<u8> iv_bytes;
    if (iv != nullptr) {
        if (mechanism == kMechAesKeyWrapZeroIv && !all_zero(iv, 8)) return rc::INVALID_INPUT_DATA;
        iv_bytes.assign(iv, iv + iv_length);
    } else if (makes_zero_iv(mechanism)) {
        // From here on a built zero IV is treated like a supplied one. Of the rest, only 0x1, 0x9
        // and 0x1054 may come with a null IV.
        iv_bytes.assign(iv_length, 0);
    } else if (mechanism != kMechRsaPkcs && mechanism != kMechRsaOaep && mechanism != 0x1054) {
        return rc::INVALID_INPUT_DATA;
    }
    Frame f(kManagement, 0xE1, session);
    // Only the low byte of parameter is sent: 0x101 would arrive as 1.
    f.in(wrap_block(session, mechanism, 0, wrapping_key)
             .byte(19, static_cast<u8>(parameter))
             .be64(32, key)
             .take());
    if (iv_length != 0 && !iv_bytes.empty()) f.in(std::move(iv_bytes));
    f.out(20);
    // On entry *result_length is the capacity of the result buffer. With a null result only the
    // 20-byte reply is requested.
    if (result != nullptr) f.out(*result_length);
    // Wrapping records the key being wrapped; the unwrap forms record the unwrapping key.
    f.ctx.handle2 = key;
    return f.send_management(captured);
}

// Unwrap worker (VdrUnwrapWithTemplate).
u32 unwrap_common(u32 session, u32 selector, u8 parameter_byte, const u8* wrapped_key,
                  u32 wrapped_length, u64 unwrapping_key, const u8* iv, u32 iv_length,
                  u32 mechanism, const u8* template_bytes, u32 template_size, u32 count,
                  u64* handle, u8* handles, u32* handles_length, CapturedRequest* captured) {
    if (wrapped_key == nullptr || handle == nullptr) return rc::INVALID_INPUT_DATA;
    if (wrapped_length < 1 || wrapped_length > kMaxInputBytes) return rc::INVALID_INPUT_DATA;
    // The length is tested before all_zero, which reads 8 bytes, so a shorter IV is refused
    // unread. A null IV passes.
    if (mechanism == kMechAesKeyWrapZeroIv && iv != nullptr &&
        (iv_length != 8 || !all_zero(iv, 8))) {
        return rc::INVALID_INPUT_DATA;
    }
    // Both pointers are needed. If one is missing, word 0 stays 0 and no second output is
    // requested.
    const bool handle_list = handles != nullptr && handles_length != nullptr;
    Frame f(kManagement, 0xE2, session);
    // Bit 0 of selector is dropped before it goes to byte 8: 1 becomes 0, and 2 or 3 become 1.
    f.in(wrap_block(session, mechanism, 0x04, unwrapping_key)
             .be32(0, handle_list ? 1 : 0)
             .be32(8, selector >> 1)
             .byte(19, parameter_byte)
             .take());
    f.in_be32(wrapped_length);
    f.in(wrapped_key, wrapped_length);
    f.in(template_header(count, template_size));
    f.in(template_bytes, template_size);
    f.in(iv, iv_length);
    f.out(24);
    if (handle_list) f.out(*handles_length);
    f.ctx.handle2 = unwrapping_key;
    return f.send_management(captured);
}

}  // namespace

u32 is_valid_key_wrap_mechanism(u32 mechanism) noexcept {
    return std::find(std::begin(kWrapMechanisms), std::end(kWrapMechanisms), mechanism) !=
                   std::end(kWrapMechanisms)
               ? 0
               : rc::INVALID_INPUT_DATA;
}

// A result of 0 covers both mechanisms without an IV and unknown values, so it cannot serve as a
// validity check; is_valid_key_wrap_mechanism does that.
u32 get_key_wrap_iv_len(u32 mechanism) noexcept {
    switch (mechanism) {
        case 0x1082:
        case 0x1085:
        case 0x1087:
            return 16;
        case 0x135:
            return 8;
        case 0x136:
            return 4;
        case 0x1090:
        case 0x1091:
        case 0x1092:
            return 8;
        default:
            return 0;
    }
}

u32 Vdr2WrapKey5(u32 session, u64 wrapping_key, u64 key, const u8* iv, u32 mechanism, u32 parameter,
                 u8* result, u32* result_length, u8 without_template,
                 CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (is_valid_key_wrap_mechanism(mechanism) != 0) return rc::INVALID_INPUT_DATA;
        // The mechanism is checked first, so an unlisted one gives INVALID_INPUT_DATA whatever
        // this flag says.
        if (without_template == 0) {
            // Reading the key's template needs a live answer; capture mode has none.
            return rc::TEMPLATE_GET_FAILED;
        }
        return Vdr2WrapCommon(session, wrapping_key, key, iv, mechanism, parameter, result,
                              result_length, captured);
    });
}

u32 Vdr2WrapWithTemplateExtended(u32 session, u8 without_template, u32 mechanism, u64 wrapping_key,
                                 u64 key, u8* result, u32* result_length, extendedArgs* record,
                                 CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (result_length == nullptr) return rc::INVALID_INPUT_DATA;
        if (without_template == 0) return rc::TEMPLATE_GET_FAILED;
        if (record == nullptr) return rc::INVALID_INPUT_DATA;
        extendedArgs& r = *record;
        // The block must exist before the record check, which fills byte 17 or bytes 0-7 depending
        // on the mechanism.
        Block block = wrap_block(session, mechanism, 0, wrapping_key);
        if (const u32 code = check_extended_record(mechanism, r, true, block)) return code;
        std::vector<u8> zero_iv;
        const u8* iv = r.iv;
        if (iv == nullptr && makes_zero_iv(mechanism)) {
            // check_extended_record has just set iv_length for this case, so the vector has the
            // mechanism's length and not the caller's earlier value.
            zero_iv.assign(r.iv_length, 0);
        }
        Frame f(kManagement, 0xE1, session);
        f.in(block.be64(32, key).take());
        if (r.kdf_type != 0) {
            // Derivation inputs go between the block and the IV; additional data for GCM comes
            // last.
            if (const u32 code = add_derivation_inputs(f, r, false)) return code;
        }
        if (!zero_iv.empty()) {
            f.in(std::move(zero_iv));
        } else {
            f.in(iv, r.iv_length);
        }
        if (mechanism == kMechAesGcm) f.in(r.aad, r.aad_length);
        f.out(20);
        // GCM asks for two more outputs ahead of the wrapped key. With an IV of 12, a tag of 16
        // and a 64-byte buffer the outputs are 20, 12, 16 and 64.
        if (mechanism == kMechAesGcm) {
            f.out(r.iv_length);
            f.out(r.tag_length);
        }
        if (result != nullptr) f.out(*result_length);
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2AesWrapUnwrapBufferCommon(u32 session, u64 key, const u8* data, u32 data_length,
                                  u64 second_value, u8* result, u32* result_length, u8 direction,
                                  u32 mechanism, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // Direction 0 takes whole 8-byte units only, so 24 bytes pass and 20 do not; direction 1
        // has no such rule. Mechanism 0x1091 fixes second_value at zero, as it fixes the IV in the
        // key forms.
        if (data == nullptr || data_length < 1 || data_length > kMaxInputBytes || direction > 1 ||
            (direction == 0 && data_length % 8 != 0) ||
            (mechanism == kMechAesKeyWrapZeroIv && second_value != 0)) {
            return rc::INVALID_INPUT_DATA;
        }
        Frame f(kManagement, 0xE3, session);
        f.in(Block(48)
                 .be32(8, mechanism)
                 .be32(12, mask_session(session))
                 .be64(24, key)
                 .be32(32, direction)
                 .be32(36, data_length)
                 .be64(40, second_value)
                 .take());
        f.in(data, data_length);
        f.out(16);
        if (result != nullptr && result_length != nullptr) f.out(*result_length);
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2UnWrapWithTemplate2(u32 session, const u8* wrapped_key, u32 wrapped_length,
                            u64 unwrapping_key, const u8* iv, u32 iv_length, u32 mechanism,
                            u32 parameter, const u8* template_bytes, u32 template_size, u32 count,
                            u64* handle, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (is_valid_key_wrap_mechanism(mechanism) != 0) return rc::INVALID_INPUT_DATA;
        // count is passed by address, so unwrap_common gets whatever value the check leaves in it.
        if (validateTemplateFromUser2(template_size, template_bytes, &count, check_mode::UNWRAP) !=
            0) {
            return rc::INVALID_INPUT_DATA;
        }
        // Selector 1 shifts to 0 in the block, and the two null pointers turn the handle list off.
        return unwrap_common(session, 1, static_cast<u8>(parameter), wrapped_key, wrapped_length,
                             unwrapping_key, iv, iv_length, mechanism, template_bytes,
                             template_size, count, handle, nullptr, nullptr, captured);
    });
}

u32 Vdr2ImportKeyPkcs(u32 session, u32 selector, const u8* wrapped_key, u32 wrapped_length,
                      const u8* iv, u32 mechanism, u32 template_size, const u8* template_bytes,
                      u64 unwrapping_key, u64* handle, u8* handles, u32* handles_length,
                      CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (is_valid_key_wrap_mechanism(mechanism) != 0) return rc::INVALID_INPUT_DATA;
        // The caller gives no attribute count here; validation starts from 0 and its result goes
        // into the template header.
        u32 count = 0;
        if (validateTemplateFromUser2(template_size, template_bytes, &count, check_mode::UNWRAP) !=
            0) {
            return rc::INVALID_INPUT_DATA;
        }
        // A non-null iv must hold as many bytes as the mechanism calls for, since no length comes
        // from the caller.
        const u32 iv_length = get_key_wrap_iv_len(mechanism);
        return unwrap_common(session, selector, 0xFF, wrapped_key, wrapped_length, unwrapping_key,
                             iv, iv_length, mechanism, template_bytes, template_size, count, handle,
                             handles, handles_length, captured);
    });
}

u32 Vdr2UnwrapWithTemplateExtended(u32 session, u32 selector, u32 mechanism, const u8* wrapped_key,
                                   u32 wrapped_length, const u8* template_bytes, u32 template_size,
                                   u32 count, u64 unwrapping_key, u64* handle, u8* handles,
                                   u32* handles_length, const extendedArgs* record,
                                   CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (wrapped_key == nullptr || handle == nullptr || record == nullptr ||
            wrapped_length < 1 || wrapped_length > kMaxInputBytes) {
            return rc::INVALID_INPUT_DATA;
        }
        extendedArgs r = *record;  // the unwrap form never writes the caller's record
        Block block = wrap_block(session, mechanism, 0x04, unwrapping_key);
        // With make_iv false, a null IV for a zero-IV mechanism is accepted but no zero bytes are
        // built.
        if (const u32 code = check_extended_record(mechanism, r, false, block)) return code;
        const bool handle_list = handles != nullptr && handles_length != nullptr;
        Frame f(kManagement, 0xE2, session);
        if (handle_list) block.be32(0, 1);
        f.in(block.be32(8, selector >> 1).take());
        f.in_be32(wrapped_length);
        f.in(wrapped_key, wrapped_length);
        if (mechanism == kMechAesGcm) {
            // The tag length travels as a single-byte input just ahead of the tag. Both sit
            // between the wrapped key and any derivation inputs.
            f.in(std::vector<u8>{r.tag_length});
            f.in(r.tag, r.tag_length);
        }
        if (r.kdf_type != 0) {
            if (const u32 code = add_derivation_inputs(f, r, true)) return code;
        }
        f.in(template_header(count, template_size));
        f.in(template_bytes, template_size);
        f.in(r.iv, r.iv_length);
        if (mechanism == kMechAesGcm) f.in(r.aad, r.aad_length);
        f.out(24);
        if (handle_list) f.out(*handles_length);
        f.ctx.handle2 = unwrapping_key;
        return f.send_management(captured);
    });
}

}  // namespace orvo_api_sys
