// AES (CBC, ECB, CTR, GCM), triple-DES (CBC, ECB) and MAC commands (class 4).
#include "frame.hpp"
#include "orvo_api_sys/templates.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
// 0x7FF0 is 32752, or 2047 blocks of 16 bytes. Staying below 0x8000 also leaves bit 15 free in the
// GCM length word.
constexpr u32 kMaxCipherData = 0x7FF0;
constexpr u32 kMaxCmacData = 16000;
// Evaluates to 0x10. ECB and CBC share their opcodes, so this word in param1 is what marks a
// request as ECB.
constexpr u16 kEcbModeWord = 2 << 3;

// Only mode 1 needs a request id, so a null pointer is accepted in the other modes.
bool mode_without_request_id(u32 mode, const u32* request_id) {
    return mode == 1 && request_id == nullptr;
}

// Common start of the cipher and MAC frames. It fills in the mode and the key handle; callers add
// the inputs in the order their command needs, then the outputs and the parameter words.
Frame cipher_frame(u16 opcode, u32 session, u32 mode, u64 key) {
    Frame f(kCrypto, opcode, session);
    f.ctx.async = mode;
    f.ctx.handle2 = key;
    return f;
}

struct CbcCipher {
    u16 encrypt_opcode;
    u16 decrypt_opcode;
    // Also the number of bytes read from the caller's iv, so it must equal the cipher's block
    // size: 16 for AES, 8 for triple-DES.
    u32 iv_size;
    bool decrypt_checks_block;  // AES decryption refuses partial blocks
};
constexpr CbcCipher kAesCbc{0x060E, 0x070E, 16, true};
constexpr CbcCipher kDes3Cbc{0x040E, 0x050E, 8, false};

// One body for four public calls; the cipher record and the direction pick the opcode. The inputs
// go in as IV, key handle, data.
u32 cbc(const CbcCipher& cipher, bool decrypt, u32 session, u32 mode, u16 data_length,
        const u8* data, u8* result, u32* result_length, const u8* iv, u64 key, u32* request_id,
        CapturedRequest* captured) {
    if (mode_without_request_id(mode, request_id) || result_length == nullptr) {
        return rc::INVALID_ARGUMENTS;
    }
    // The size limit is checked before the block multiple, so 0x7FF1 bytes report the limit.
    if (data_length > kMaxCipherData) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
    // Only AES decryption is tested: 17 bytes leave a remainder of 1 and are refused, while the
    // same length passes for encryption and for triple-DES.
    if (decrypt && cipher.decrypt_checks_block && data_length % 16 != 0) {
        return rc::ERR_ILLEGAL_INPUT_LENGTH;
    }
    Frame f =
        cipher_frame(decrypt ? cipher.decrypt_opcode : cipher.encrypt_opcode, session, mode, key);
    f.in(iv, cipher.iv_size);
    f.in_be64(key);
    f.in(data, data_length);
    // The output size is what the caller says the buffer holds, not the data length, so
    // *result_length must be set before the call. A null result declares no output at all.
    if (result != nullptr) f.out(*result_length);
    return f.send(captured);
}

struct EcbCipher {
    u16 encrypt_opcode;
    u16 decrypt_opcode;
    // When set, null data or a null result is refused before the other checks.
    bool checks_pointers;
    u32 block;  // result covers the data rounded up to this
};
// A block of 1 means the result is declared at exactly the data length.
constexpr EcbCipher kAesEcb{0x060E, 0x070E, true, 1};
constexpr EcbCipher kDes3Ecb{0x040E, 0x050E, false, 8};

// Same opcodes as cbc(), but without an IV input and with the mode word in param1. No result
// length is passed in, so the caller's buffer must be large enough for the size worked out here.
u32 ecb(const EcbCipher& cipher, bool decrypt, u32 session, u32 mode, u16 data_length,
        const u8* data, u8* result, u64 key, u32* request_id, CapturedRequest* captured) {
    if (cipher.checks_pointers && (data == nullptr || result == nullptr)) {
        return rc::INVALID_ARGUMENTS;
    }
    if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
    if (data_length > kMaxCipherData) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
    Frame f =
        cipher_frame(decrypt ? cipher.decrypt_opcode : cipher.encrypt_opcode, session, mode, key);
    f.in_be64(key);
    f.in(data, data_length);
    if (result != nullptr) {
        if (cipher.block == 8) {
            // For triple-DES, 20 bytes of data declare round8(20) = 24 bytes, with the true length
            // 20 passed alongside.
            f.out(round8(data_length), data_length);
        } else {
            f.out(data_length);
        }
    }
    f.ctx.param1 = kEcbModeWord;
    return f.send(captured);
}

// Both directions take the same inputs and differ only in the opcode. The counter block is read as
// 16 bytes, so the caller must supply a full one.
u32 ctr(bool decrypt, u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
        const u8* counter_block, u64 key, u32* request_id, CapturedRequest* captured) {
    if (mode_without_request_id(mode, request_id) || data == nullptr || counter_block == nullptr) {
        return rc::INVALID_ARGUMENTS;
    }
    if (data_length > kMaxCipherData) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
    Frame f = cipher_frame(decrypt ? 0x0118 : 0x0018, session, mode, key);
    f.in(counter_block, 16);
    f.in_be64(key);
    f.in(data, data_length);
    // Counter mode produces as many bytes as it takes in, so the data length serves as the output
    // size and no block multiple is required.
    if (result != nullptr) f.out(data_length);
    f.ctx.param1 = data_length;
    return f.send(captured);
}

// GCM inputs shared by both directions: AAD-length word, IV field, key, padded AAD.
void gcm_prefix(Frame& f, const u8* iv, u32 iv_length, u64 key, u16 aad_length, const u8* aad) {
    // The AAD length fills the first two bytes of an 8-byte word, high byte first: 20 bytes of AAD
    // give 00 14 and then the rest of the block.
    f.in_block(8).be16(0, aad_length);
    // The 12-byte IV sits in a 16-byte field, which keeps the key handle behind it at a fixed
    // offset.
    f.in(padded(iv, iv_length, 16));
    f.in_be64(key);
    // An empty AAD adds no input at all; the zero in the first word tells the HSM so. Otherwise 20
    // bytes go into a 24-byte field with the true length 20 given beside it.
    if (aad_length > 0)
        f.in(padded(aad, aad != nullptr ? aad_length : 0, round8(aad_length)), aad_length);
}

// The HMAC initial hash values (FIPS 180-4) the HSM expects in front of the key for the
// truncated and wide SHA-2 functions.
constexpr u64 kSha384Iv[] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                             0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                             0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr u64 kSha512Iv[] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// These are the low halves of the SHA-384 words above: 0xcbbb9d5dc1059ed8 ends in 0xc1059ed8. They
// are 32 bits wide, so the block is half as long.
constexpr u32 kSha224Iv[] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                             0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

// Expects hash 4 (SHA-384), 5 (SHA-512) or 6 (SHA-224); mac_common calls it for these three only.
// Eight 64-bit words fill 64 bytes, eight 32-bit words fill 32, all written big-endian.
std::vector<u8> hmac_initial_value(u32 hash) {
    Block iv(hash == 6 ? 32 : 64);
    if (hash == 4 || hash == 5) {
        const u64* words = hash == 4 ? kSha384Iv : kSha512Iv;
        for (std::size_t i = 0; i < 8; ++i) iv.be64(i * 8, words[i]);
    } else {
        for (std::size_t i = 0; i < 8; ++i) iv.be32(i * 4, kSha224Iv[i]);
    }
    return iv.take();
}

constexpr u32 kMacKindHmac = 0;
constexpr u32 kMacKindCmac = 1;
// Sent in the hash field for a CMAC, where the caller's own hash argument is ignored.
constexpr u32 kAesCmacHash = 7;

// Builds the MAC generation request for Vdr2Mac and Vdr2Hmac. The input order is initial value if
// needed, key handle, data. The probe flag changes only param1.
u32 mac_common(u32 session, u32 mode, u32 kind, u32 hash, u64 key, u64 data_length, const u8* data,
               u8* result, u32* request_id, bool probe, CapturedRequest* captured) {
    if (mode_without_request_id(mode, request_id) || kind > 1) return rc::INVALID_ARGUMENTS;
    // The 16000-byte limit applies to CMAC only at this point; Vdr2MacVerify applies it to both
    // kinds.
    if (kind == kMacKindCmac && data_length > kMaxCmacData) return rc::INCORRECT_ARGUMENT_LENGTH;
    if (kind == kMacKindHmac && hash == 1) return rc::INVALID_ARGUMENTS;
    // Null data is allowed only together with length 0, so a length that has no bytes behind it
    // never reaches the frame.
    if (data == nullptr && data_length != 0) return rc::INVALID_ARGUMENTS;
    const u32 sent_hash = kind == kMacKindCmac ? kAesCmacHash : hash;
    // An AES CMAC is one 16-byte block; an HMAC is as long as its hash's digest.
    const u32 mac_size = kind == kMacKindCmac ? 16 : hash_digest_size(hash);
    Frame f = cipher_frame(0x0607, session, mode, key);
    // The initial value must stand before the key handle. The remaining hashes start directly with
    // the key handle.
    if (kind == kMacKindHmac && (hash == 4 || hash == 5 || hash == 6)) {
        f.in(hmac_initial_value(hash));
    }
    f.in_be64(key);
    if (data != nullptr) f.in(data, static_cast<u32>(data_length));
    if (result != nullptr) f.out(mac_size, 24);
    // 8 generates a MAC and 10 marks a probe; Vdr2MacVerify uses 9 and 11 for the same two cases.
    f.ctx.param1 = probe ? 10 : 8;
    f.ctx.param2 = static_cast<u16>(sent_hash);
    return f.send(captured);
}

}  // namespace

// The public CBC and ECB calls below only choose a cipher record and a direction; the checks and
// the frame layout are in cbc() and ecb(), so a change there reaches AES and triple-DES alike.
u32 Vdr2EncryptAes2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                    u32* result_length, const u8* iv, u64 key, u32* request_id,
                    CapturedRequest* captured) noexcept {
    return guarded([&] {
        return cbc(kAesCbc, false, session, mode, data_length, data, result, result_length, iv, key,
                   request_id, captured);
    });
}
u32 Vdr2DecryptAes2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                    u32* result_length, const u8* iv, u64 key, u32* request_id,
                    CapturedRequest* captured) noexcept {
    return guarded([&] {
        return cbc(kAesCbc, true, session, mode, data_length, data, result, result_length, iv, key,
                   request_id, captured);
    });
}
u32 Vdr2Encrypt3Des2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                     u32* result_length, const u8* iv, u64 key, u32* request_id,
                     CapturedRequest* captured) noexcept {
    return guarded([&] {
        return cbc(kDes3Cbc, false, session, mode, data_length, data, result, result_length, iv,
                   key, request_id, captured);
    });
}
u32 Vdr2Decrypt3Des2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                     u32* result_length, const u8* iv, u64 key, u32* request_id,
                     CapturedRequest* captured) noexcept {
    return guarded([&] {
        return cbc(kDes3Cbc, true, session, mode, data_length, data, result, result_length, iv, key,
                   request_id, captured);
    });
}

u32 Vdr2EncryptAesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                      u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ecb(kAesEcb, false, session, mode, data_length, data, result, key, request_id,
                   captured);
    });
}
u32 Vdr2DecryptAesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                      u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ecb(kAesEcb, true, session, mode, data_length, data, result, key, request_id,
                   captured);
    });
}
u32 Vdr2Encrypt3DesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                       u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ecb(kDes3Ecb, false, session, mode, data_length, data, result, key, request_id,
                   captured);
    });
}
u32 Vdr2Decrypt3DesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                       u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ecb(kDes3Ecb, true, session, mode, data_length, data, result, key, request_id,
                   captured);
    });
}

u32 Vdr2EncryptAesCtr(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                      const u8* counter_block, u64 key, u32* request_id,
                      CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ctr(false, session, mode, data_length, data, result, counter_block, key, request_id,
                   captured);
    });
}
u32 Vdr2DecryptAesCtr(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                      const u8* counter_block, u64 key, u32* request_id,
                      CapturedRequest* captured) noexcept {
    return guarded([&] {
        return ctr(true, session, mode, data_length, data, result, counter_block, key, request_id,
                   captured);
    });
}

// Builds an AES-GCM encryption request. The iv must point to 12 bytes, and both the tag and the
// result length pointer are required, but result may be null.
u32 Vdr2EncryptAesGcm2(u32 session, u32 mode, const u8* iv, u64 key, u16 aad_length, const u8* aad,
                       u16 data_length, const u8* data, u8* result, u16* result_length, u8* tag,
                       u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        constexpr u32 kIvLength = 12;
        constexpr u32 kHsmIv = 0;
        if (mode_without_request_id(mode, request_id)) return rc::INVALID_ARGUMENTS;
        if (iv == nullptr || result_length == nullptr || tag == nullptr) {
            return rc::INVALID_ARGUMENTS;
        }
        if (data_length > kMaxCipherData) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
        Frame f = cipher_frame(0x080E, session, mode, key);
        gcm_prefix(f, iv, kIvLength, key, aad_length, aad);
        if (data_length > 0) f.in(data, data_length);
        // The order of the outputs is part of the command: length word, 16 bytes, the ciphertext
        // if there is any, then another 16 bytes.
        f.out_length_word();
        f.out(16);
        // Takes the smaller of data length and buffer size: 100 bytes of data with room for 64
        // declare 64. With no data the output is left out completely.
        if (result != nullptr && data_length > 0) f.out(std::min<u32>(data_length, *result_length));
        f.out(16);
        // The length check above keeps data_length under 0x8000, so it cannot spill into the flag
        // at bit 15, which stays clear because kHsmIv is 0.
        f.ctx.param1 = static_cast<u16>(data_length | kHsmIv << 15);
        // Bit 15 marks a request without data, as when only AAD is authenticated: the word is then
        // 0x8021 instead of 0x0021.
        f.ctx.param2 = static_cast<u16>(0x21 | (data_length == 0 ? 0x8000 : 0));
        return f.send(captured);
    });
}

// Takes the same prefix as encryption, then the ciphertext, then the tag. The tag is an input
// here, and the declared output is the plaintext alone.
u32 Vdr2DecryptAesGcm2(u32 session, u32 mode, const u8* iv, u64 key, u16 aad_length, const u8* aad,
                       u16 data_length, const u8* data, u16 tag_length, const u8* tag, u8* result,
                       u16* result_length, u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        constexpr u32 kIvLength = 12;
        if (mode_without_request_id(mode, request_id) || result_length == nullptr) {
            return rc::INVALID_ARGUMENTS;
        }
        if (data_length > kMaxCipherData) return rc::ERR_UNSUPPORTED_INPUT_LENGTH;
        // The tag length is sent as a count of 4-byte units less one, so zero or a length such as
        // 13 could not be expressed.
        if (tag_length == 0 || tag_length % 4 != 0) return rc::INVALID_INPUT_DATA;
        Frame f = cipher_frame(0x090E, session, mode, key);
        gcm_prefix(f, iv, kIvLength, key, aad_length, aad);
        if (data_length > 0) f.in(data, data_length);
        f.in(tag, tag_length);
        if (result != nullptr) f.out(*result_length);
        f.ctx.param1 = data_length;
        f.ctx.param2 =
            static_cast<u16>(0x20 | ((tag_length / 4 - 1) << 3) | (data_length == 0 ? 0x8000 : 0));
        return f.send(captured);
    });
}

u32 Vdr2Mac(u32 session, u32 mode, u32 kind, u32 hash, u64 key, u64 data_length, const u8* data,
            u8* result, u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        // Passing neither data nor a result buffer turns the call into a probe. The other checks
        // still apply, so data_length must then be 0.
        const bool probe = data == nullptr && result == nullptr;
        return mac_common(session, mode, kind, hash, key, data_length, data, result, request_id,
                          probe, captured);
    });
}

// Same path as Vdr2Mac with the kind fixed to HMAC, but it does not set the probe flag, even when
// both pointers are null.
u32 Vdr2Hmac(u32 session, u32 mode, u32 hash, u64 key, u16 data_length, const u8* data, u8* result,
             u32* request_id, CapturedRequest* captured) noexcept {
    return guarded([&] {
        return mac_common(session, mode, kMacKindHmac, hash, key, data_length, data, result,
                          request_id, false, captured);
    });
}

// Has a frame of its own because the MAC is an input here: its length and value go before the key
// handle, and no output is declared, so the answer can only come back as the return code.
u32 Vdr2MacVerify(u32 session, u32 mode, u32 kind, u32 hash, u64 key, u64 data_length,
                  const u8* data, u32 mac_length, const u8* mac, u32* request_id,
                  CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // The MAC travels in a 16-byte field, so a longer one is refused.
        if (mode_without_request_id(mode, request_id) || kind > 1 || mac_length > 16) {
            return rc::INVALID_ARGUMENTS;
        }
        if (data_length > kMaxCmacData) return rc::INCORRECT_ARGUMENT_LENGTH;
        const bool probe = data == nullptr && mac == nullptr;
        Frame f = cipher_frame(0x0607, session, mode, key);
        f.in_be64(mac_length);
        // A 12-byte MAC is padded to the full 16 bytes; the word before it carries the real
        // length.
        f.in(padded(mac, mac_length, 16));
        f.in_be64(key);
        if (data != nullptr) f.in(data, static_cast<u32>(data_length));
        f.ctx.param1 = probe ? 11 : 9;
        f.ctx.param2 = static_cast<u16>(kind == kMacKindCmac ? kAesCmacHash : hash);
        return f.send(captured);
    });
}

}  // namespace orvo_api_sys
