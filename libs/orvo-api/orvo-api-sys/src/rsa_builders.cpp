// RSA commands: PKCS#1 v1.5, PSS, OAEP and raw modular exponentiation (class 4).
#include "frame.hpp"
#include "orvo_api_sys/templates.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {

// Mode 1 needs somewhere to put a request id, so a null pointer is refused in that mode only.
// Callers test this before they build a frame.
bool mode_without_request_id(u32 mode, const u32* request_id) {
    return mode == 1 && request_id == nullptr;
}

// A class-4 RSA frame: the key handle is the first (or, after a salt, second) input.
Frame rsa_frame(u16 opcode, u32 session, u32 mode, u64 key, u32 context_mode = 0) {
    Frame f(kCrypto, opcode, session);
    // Context mode 1 moves the command from the default class to class 7. Callers that accept a
    // context mode refuse values above 1 beforehand.
    if (context_mode == 1) f.ctx.cls = 7;
    f.ctx.async = mode;
    // The key handle goes into the context here, and callers also add it as an input. Both places
    // must name the same key.
    f.ctx.handle2 = key;
    f.ctx.attestation = 1;
    return f;
}

// Declares the length word in any case, but the result buffer only if there is one. Only the
// presence of result matters here; its size is read through result_length, so callers must have
// ruled out null for that pointer.
void result_outputs(Frame& f, const u8* result, const u16* result_length) {
    f.out_length_word();
    if (result != nullptr) f.out(*result_length);
}

// Shared by the CRT and non-CRT encrypt calls, which differ only in the opcode. The checks run
// from mode to padding kind to length pointer, so with several bad arguments the first one decides
// the error code.
u32 pkcs1v15_enc_common(u32 session, u32 mode, u64 key, u32 padding_kind, u16 data_length,
                        const u8* data, u8* result, u16* result_length, u32* request_id,
                        CapturedRequest* captured, bool is_private) {
    constexpr u32 kRecover = 0;
    if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
    if (padding_kind > 1) return rc::ERR_ILLEGAL_BLOCK_TYPE;
    if (result_length == nullptr) return rc::INVALID_ARGUMENTS;
    Frame f = rsa_frame(is_private ? 0x0402 : 0x0302, session, mode, key);
    f.in_be64(key);
    f.in(data, data_length);
    result_outputs(f, result, result_length);
    // With kRecover at 0 the whole word is 0; the shift shows that the flag belongs in bit 15.
    f.ctx.param1 = static_cast<u16>(kRecover << 15);
    f.ctx.param2 = static_cast<u16>(padding_kind);
    return f.send(captured);
}

// Shared by both decrypt calls. Unlike encryption, it takes a context mode and limits the input
// length, because that length also selects the opcode.
u32 pkcs1v15_dec_common(u32 session, u32 mode, u64 key, u32 padding_kind, u16 input_length,
                        const u8* input, u8* result, u32 context_mode, u16* result_length,
                        u32* request_id, CapturedRequest* captured, bool is_private) {
    if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
    if (padding_kind > 1) return rc::ERR_ILLEGAL_BLOCK_TYPE;
    if (context_mode > 1 || result_length == nullptr) return rc::INVALID_ARGUMENTS;
    if (input_length < 17 || input_length > 512) return rc::ERR_ILLEGAL_INPUT_LENGTH;
    if (is_private && input == nullptr) return rc::INVALID_ARGUMENTS;
    // An input of up to 128 bytes (1024 bits) takes the short-modulus opcode. A 128-byte input
    // goes out as 0x0204 with a private key and 0x0104 with a public one; a 256-byte input as
    // 0x0202 or 0x0102.
    const bool short_modulus = input_length <= 128;
    const u16 opcode =
        is_private ? (short_modulus ? 0x0204 : 0x0202) : (short_modulus ? 0x0104 : 0x0102);
    Frame f = rsa_frame(opcode, session, mode, key, context_mode);
    f.in_be64(key);
    f.in(input, input_length);
    result_outputs(f, result, result_length);
    f.ctx.param1 = input_length;
    f.ctx.param2 = static_cast<u16>(padding_kind);
    return f.send(captured);
}

// The digest must have its hash's size; hashes without a size take an empty digest.
bool digest_matches(u32 hash, u16 digest_length) {
    // The lengths must be equal, so a digest cut short is refused as well as one that is too long.
    return digest_length == hash_digest_size(hash);
}

}  // namespace

// The CRT variant uses the private-key opcode 0x0402; Vdr2Pkcs1v15Enc2 below sends the same frame
// with 0x0302.
u32 Vdr2Pkcs1v15CrtEnc2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 data_length,
                        const u8* data, u8* result, u16* result_length, u32* request_id,
                        CapturedRequest* captured) noexcept {
    return guarded([&] {
        return pkcs1v15_enc_common(session, mode, key, padding_kind, data_length, data, result,
                                   result_length, request_id, captured, true);
    });
}

u32 Vdr2Pkcs1v15Enc2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 data_length,
                     const u8* data, u8* result, u16* result_length, u32* request_id,
                     CapturedRequest* captured) noexcept {
    return guarded([&] {
        return pkcs1v15_enc_common(session, mode, key, padding_kind, data_length, data, result,
                                   result_length, request_id, captured, false);
    });
}

u32 Vdr2Pkcs1v15Dec2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 input_length,
                     const u8* input, u8* result, u32 context_mode, u16* result_length,
                     u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return pkcs1v15_dec_common(session, mode, key, padding_kind, input_length, input, result,
                                   context_mode, result_length, request_id, captured, false);
    });
}

u32 Vdr2Pkcs1v15CrtDec2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 input_length,
                        const u8* input, u8* result, u32 context_mode, u16* result_length,
                        u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return pkcs1v15_dec_common(session, mode, key, padding_kind, input_length, input, result,
                                   context_mode, result_length, request_id, captured, true);
    });
}

// Builds a PSS signing request; padding type 3 is the only one accepted. Opcodes 0x0004 and 0x0804
// also serve the OAEP and raw calls below, so the kind of operation shows in param2.
u32 Vdr2Pkcs1v22SignWithSalt(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash,
                             u32 is_private, u16 digest_length, const u8* digest, u8 salt_given,
                             u32 salt_length, u8* result, u16* result_length, u32* request_id,
                             CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
        if (padding_type != 3 || result_length == nullptr) return rc::INVALID_ARGUMENTS;
        if (!digest_matches(hash, digest_length)) return rc::INVALID_ARGUMENTS;
        Frame f = rsa_frame(is_private != 0 ? 0x0804 : 0x0004, session, mode, key);
        // The salt length, when given, must come before the key handle, and bit 15 of param1 must
        // be set to match. Changing one without the other would make the inputs disagree with the
        // flag.
        if (salt_given != 0) f.in_be64(salt_length);
        f.in_be64(key);
        f.in(digest, digest_length);
        result_outputs(f, result, result_length);
        f.ctx.param1 = salt_given != 0 ? 0x8000 : 0;
        // The low two bits hold the padding type, the hash starts at bit 2, and bit 15 is set for
        // signing and encryption but not for verification and decryption. Hash 4 gives 0x8003 |
        // 0x10 = 0x8013.
        f.ctx.param2 = static_cast<u16>(0x8003 | hash << 2);
        return f.send(captured);
    });
}

u32 Vdr2Pkcs1v22VerifyWithSalt2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash,
                                u16 digest_length, const u8* digest, u8 salt_given, u32 salt_length,
                                const u8* signature, u16 signature_length, u32* /*request_id*/,
                                CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        constexpr u32 kResult = 512;
        // Mode 1 is refused outright, since this call makes no use of the request id.
        if (mode == 1) return rc::INVALID_ARGUMENTS;
        if (padding_type != 3) return rc::INVALID_ARGUMENTS;
        // Hashes 1 to 11 need a non-null digest of the matching size. For other hash numbers the
        // digest must be empty.
        if (hash >= 1 && hash <= 11) {
            if (!digest_matches(hash, digest_length) || digest == nullptr) {
                return rc::INVALID_ARGUMENTS;
            }
        } else if (digest_length != 0) {
            return rc::INVALID_ARGUMENTS;
        }
        if (signature == nullptr) return rc::INVALID_ARGUMENTS;
        Frame f = rsa_frame(0x0004, session, mode, key);
        if (salt_given != 0) f.in_be64(salt_length);
        f.in_be64(key);
        // The signature goes before the digest, and its length travels in param1, which marks
        // where one ends and the other starts.
        f.in(signature, signature_length);
        f.in(digest, digest_length);
        f.out_length_word();
        f.out(kResult);
        // Length and salt flag share the word: a 256-byte signature with a salt gives 0x0100 |
        // 0x8000 = 0x8100.
        f.ctx.param1 = static_cast<u16>(signature_length | (salt_given != 0 ? 0x8000 : 0));
        // Same layout as for signing but with bit 15 clear, so hash 4 gives 0x0013.
        f.ctx.param2 = static_cast<u16>(hash << 2 | 3);
        return f.send(captured);
    });
}

// Builds an OAEP encryption request, padding type 2. It has no digest or salt; the hash number is
// passed on in param2 without a check here.
u32 Vdr2Pkcs1v22Enc2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash, u32 is_private,
                     u16 data_length, const u8* data, u8* result, u16* result_length,
                     u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (mode_without_request_id(mode, request_id) || padding_type != 2 ||
            result_length == nullptr) {
            return rc::INVALID_ARGUMENTS;
        }
        Frame f = rsa_frame(is_private != 0 ? 0x0804 : 0x0004, session, mode, key);
        f.in_be64(key);
        f.in(data, data_length);
        result_outputs(f, result, result_length);
        f.ctx.param1 = 0;
        // Hash 3 gives 0x8002 | 0x0C = 0x800E; the matching decryption sends 0x000E.
        f.ctx.param2 = static_cast<u16>(0x8002 | hash << 2);
        return f.send(captured);
    });
}

u32 Vdr2Pkcs1v22Dec2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash, u32 is_private,
                     u16 input_length, const u8* input, u8* result, u16* result_length,
                     u32 context_mode, u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (mode_without_request_id(mode, request_id) || padding_type != 2 || context_mode > 1 ||
            result_length == nullptr) {
            return rc::INVALID_ARGUMENTS;
        }
        // The context mode was limited to 0 or 1 above, and 1 switches the frame to class 7.
        Frame f = rsa_frame(is_private != 0 ? 0x0804 : 0x0004, session, mode, key, context_mode);
        f.in_be64(key);
        f.in(input, input_length);
        result_outputs(f, result, result_length);
        // Decryption reports the input length in param1, where encryption sends 0.
        f.ctx.param1 = input_length;
        f.ctx.param2 = static_cast<u16>(hash << 2 | 2);
        return f.send(captured);
    });
}

// Raw exponentiation applies no padding and has no padding type or hash to report, so param2 is 0.
u32 Vdr2ModExpWithKeyOnHSM(u32 session, u32 mode, u64 key, u8 is_private, u16 input_length,
                           const u8* input, u16 output_length, u8* /*output*/,
                           CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f = rsa_frame(is_private != 0 ? 0x0804 : 0x0004, session, mode, key);
        // Undoes the value rsa_frame has just set, so it must come after that call.
        f.ctx.attestation = 0;
        f.in_be64(key);
        f.in(input, input_length);
        // The output is declared at the size the caller states, with no length word in front,
        // unlike the padded operations.
        f.out(output_length);
        f.ctx.param1 = output_length;
        f.ctx.param2 = 0;
        return f.send(captured);
    });
}

}  // namespace orvo_api_sys
