// Key derivation (0x45): SP 800-108 counter mode and ECDH with a KDF.
#include "frame.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
// The inputs counted below may total at most kMaxDeriveInputs (8856), so the parameter buffer
// stays under this reserve and appending entries never reallocates it.
constexpr std::size_t kParameterBufferSize = 9000;
constexpr u64 kMaxDeriveInputs = 8856;
constexpr u32 kMechAesCmacKdf = 0x90000000;
constexpr u32 kMaxCmacKdfData = 8192;

enum EntryType : u32 { kLabel = 1, kContext = 2, kFixedInput = 3, kExtraWord = 4, kPublicKey = 5 };

// A null pointer and a zero length both mean an absent input. The size sum and the entry writer
// share this test, so what is counted is what is sent.
bool given(const u8* p, u32 length) {
    return p != nullptr && length != 0;
}

u32 VdrDeriveKeyWithTemplate(DeriveKeyArgs& a, const u8* template_bytes, u32 template_size,
                             u32 count, CapturedRequest* captured) {
    const bool fixed = a.pointer_c != nullptr;
    // A fixed input takes the place of label, context and output width, so combining them is
    // refused. The pointer alone selects this mode, even when length_c is 0.
    if (fixed && (a.pointer_a != nullptr || a.pointer_b != nullptr || a.dkm_width != 0)) {
        return rc::INVALID_INPUT_DATA;
    }
    if (a.counter_width == 64) return rc::INVALID_ARGUMENTS;
    // Summed in 64 bits so that large u32 lengths cannot wrap below the limit. The 96 covers the
    // 40-byte block, the 32-byte parameter head, the 12-byte template header and the 12-byte
    // extra-word entry. A 100-byte template with a 5-byte label gives 96 + 100 + 13 = 209.
    u64 total = 96 + u64{template_size};
    for (auto [p, len] :
         {std::pair{a.pointer_c, a.length_c}, std::pair{a.pointer_a, a.length_a},
          std::pair{a.pointer_b, a.length_b}, std::pair{a.public_key, a.public_key_length}}) {
        if (given(p, len)) total += 8 + u64{len};
    }
    if (total > kMaxDeriveInputs) return rc::INVALID_INPUT_DATA;
    if (a.mechanism == kMechAesCmacKdf &&
        u64{a.length_c} + a.length_a + a.length_b > kMaxCmacKdfData) {
        return rc::INVALID_INPUT_DATA;
    }

    std::vector<u8> params;
    params.reserve(kParameterBufferSize);
    params.resize(32, 0);
    byte_order::put_be64(params, 0, 0);
    // Must follow the 64-bit store at offset 0, which would clear this byte again.
    params[0] = 1;
    byte_order::put_be64(params, 8, a.counter_width);
    byte_order::put_be32(params, 16, a.counter_format);
    params[20] = 1;
    byte_order::put_be64(params, 24, a.dkm_width);
    // Appends type, length and value with no padding between entries, so a 5-byte label adds 13
    // bytes.
    auto entry = [&](u32 type, const u8* value, u32 length) {
        const std::size_t at = params.size();
        params.resize(at + 8 + length);
        byte_order::put_be32(params, at, type);
        byte_order::put_be32(params, at + 4, length);
        if (length != 0) std::memcpy(params.data() + at + 8, value, length);
    };
    // The temporary vector lives until the end of this statement and entry copies its bytes, so
    // the pointer stays valid long enough.
    if (fixed) entry(kExtraWord, be32_bytes(a.extra_word).data(), 4);
    if (given(a.pointer_c, a.length_c)) entry(kFixedInput, a.pointer_c, a.length_c);
    if (given(a.pointer_a, a.length_a)) entry(kLabel, a.pointer_a, a.length_a);
    if (given(a.pointer_b, a.length_b)) entry(kContext, a.pointer_b, a.length_b);
    if (given(a.public_key, a.public_key_length))
        entry(kPublicKey, a.public_key, a.public_key_length);
    // Read before the vector is moved into the frame, as its size cannot be relied on afterwards.
    const auto parameter_length = static_cast<u32>(params.size());

    Frame f(kManagement, 0x45, a.session);
    f.in(Block(40)
             .be32(12, mask_session(a.session))
             .be32(20, a.mechanism)
             .be64(24, a.base_key)
             .be32(32, parameter_length)
             .take());
    f.in(std::move(params));
    f.in(template_header(count, template_size));
    f.in(template_bytes, template_size);
    f.out(24);
    if (a.base_key != 0) f.ctx.handle2 = a.base_key;
    return f.send_management(captured);
}

u32 derive_entry(DeriveKeyArgs* record, const u8* template_bytes, u32 template_size, u32 count,
                 CapturedRequest* captured) {
    if (record == nullptr || template_bytes == nullptr) return rc::INVALID_INPUT_DATA;
    // Works on the library's own copy; the result fields go back unchanged.
    DeriveKeyArgs copy = *record;
    const u32 code = VdrDeriveKeyWithTemplate(copy, template_bytes, template_size, count, captured);
    record->result_handle = copy.result_handle;
    record->result_word = copy.result_word;
    return code;
}

}  // namespace

// Runs the same body as Vdr2DeriveKeyWithTemplate; the mechanism in the record, not the function
// called, selects the derivation.
u32 Vdr2DeriveKeyHmacKdfpkcs(DeriveKeyArgs* record, const u8* template_bytes, u32 template_size,
                             u32 count, CapturedRequest* captured) noexcept {
    return guarded(
        [&] { return derive_entry(record, template_bytes, template_size, count, captured); });
}

u32 Vdr2DeriveKeyWithTemplate(DeriveKeyArgs* record, const u8* template_bytes, u32 template_size,
                              u32 count, CapturedRequest* captured) noexcept {
    return guarded(
        [&] { return derive_entry(record, template_bytes, template_size, count, captured); });
}

// The accepted lengths follow 384 * k + 32 for k = 2, 3 and 4, the ML-KEM public key sizes. A
// known type with another length fails just like an unknown type.
u32 Vdr2PQCKemValidatePubKeyLen(u32 type, u32 length) noexcept {
    const bool ok = (type == 1 && length == 800) || (type == 3 && length == 1184) ||
                    (type == 5 && length == 1568);
    return ok ? 0 : rc::RET_INVALID_INPUT;
}

}  // namespace orvo_api_sys
