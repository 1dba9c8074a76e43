/*
 * Builds and checks the padded blocks that RSA exponentiates: PKCS #1 type 1, no padding, and PSS
 * with its MGF1 mask. The add functions fill a whole block for signing, and the check functions
 * take the block recovered from a signature. Both PSS directions share pss_hash and PKCS1_MGF1 and
 * derive the same layout from the bit length of n, so a change to one side must be mirrored in the
 * other.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/fipsmodule/rsa/padding";
// Three fixed bytes (0, the block type and the 0 separator) plus at least eight padding bytes.
constexpr std::size_t RSA_PKCS1_PADDING_SIZE = 11;
const uint8_t kPSSZeroes[] = {0, 0, 0, 0, 0, 0, 0, 0};

// digest(kPSSZeroes || mHash || salt)
int pss_hash(uint8_t* out, const EVP_MD* md, const uint8_t* mHash, std::size_t hLen,
             const uint8_t* salt, std::size_t sLen) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    const int ok = EVP_DigestInit_ex(&ctx, md, nullptr) &&
                   EVP_DigestUpdate(&ctx, kPSSZeroes, sizeof(kPSSZeroes)) &&
                   EVP_DigestUpdate(&ctx, mHash, hLen) &&
                   (sLen == 0 || EVP_DigestUpdate(&ctx, salt, sLen)) &&
                   EVP_DigestFinal_ex(&ctx, out, nullptr);
    EVP_MD_CTX_cleanup(&ctx);
    return ok;
}
}  // namespace

// Layout: 00 01, FF bytes, 00, data. With to_len 256 and from_len 51, 202 FF bytes fill indexes 2
// to 203, the separator is at 204 and the data starts at 205.
int RSA_padding_add_PKCS1_type_1(uint8_t* to, std::size_t to_len, const uint8_t* from,
                                 std::size_t from_len) {
    if (to_len < RSA_PKCS1_PADDING_SIZE) {
        QELVO_LC_RSA_ERROR(rsa_reason::key_size_too_small, kFile);
        return 0;
    }
    // The first check keeps this subtraction from wrapping; this one guarantees at least eight FF
    // bytes.
    if (from_len > to_len - RSA_PKCS1_PADDING_SIZE) {
        QELVO_LC_RSA_ERROR(rsa_reason::digest_too_big_for_rsa_key, kFile);
        return 0;
    }
    to[0] = 0;
    to[1] = 1;
    std::memset(to + 2, 0xFF, to_len - 3 - from_len);
    to[to_len - from_len - 1] = 0;
    std::memcpy(to + to_len - from_len, from, from_len);
    return 1;
}

int RSA_padding_check_PKCS1_type_1(uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                   const uint8_t* from, std::size_t from_len) {
    // Signature data is public: this check may stop at the first fault.
    if (from_len < 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_small, kFile);
        return 0;
    }
    if (from[0] != 0 || from[1] != 1) {
        QELVO_LC_RSA_ERROR(rsa_reason::block_type_is_not_01, kFile);
        return 0;
    }
    // Ends up as the index of the 00 separator, or from_len when there is none.
    std::size_t pad;
    for (pad = 2; pad < from_len; pad++) {
        if (from[pad] == 0x00) break;
        if (from[pad] != 0xFF) {
            QELVO_LC_RSA_ERROR(rsa_reason::bad_fixed_header_decrypt, kFile);
            return 0;
        }
    }
    if (pad == from_len) {
        QELVO_LC_RSA_ERROR(rsa_reason::null_before_block_missing, kFile);
        return 0;
    }
    // pad counts the two header bytes as well, so 10 means the minimum of eight FF bytes.
    if (pad < 2 + 8) {
        QELVO_LC_RSA_ERROR(rsa_reason::bad_pad_byte_count, kFile);
        return 0;
    }
    pad++;  // the zero byte
    if (from_len - pad > max_out) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large, kFile);
        return 0;
    }
    std::memcpy(out, from + pad, from_len - pad);
    *out_len = from_len - pad;
    return 1;
}

// The input must be exactly one block long; shorter input is refused, not filled up.
int RSA_padding_add_none(uint8_t* to, std::size_t to_len, const uint8_t* from,
                         std::size_t from_len) {
    if (from_len > to_len) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_key_size, kFile);
        return 0;
    }
    if (from_len < to_len) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_small, kFile);
        return 0;
    }
    std::memcpy(to, from, from_len);
    return 1;
}

// Output is digest(seed || counter) for counter 0, 1, 2 and so on, big-endian, cut to len. For len
// 223 and a 32-byte digest, six whole blocks give 192 bytes and the seventh gives the last 31.
int PKCS1_MGF1(uint8_t* out, std::size_t len, const uint8_t* seed, std::size_t seed_len,
               const EVP_MD* md) {
    const std::size_t md_len = EVP_MD_size(md);
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    int ok = 1;
    for (uint32_t i = 0; ok && len > 0; i++) {
        const uint8_t counter[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                    static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ok = EVP_DigestInit_ex(&ctx, md, nullptr) && EVP_DigestUpdate(&ctx, seed, seed_len) &&
             EVP_DigestUpdate(&ctx, counter, sizeof(counter));
        if (!ok) break;
        if (md_len <= len) {
            ok = EVP_DigestFinal_ex(&ctx, out, nullptr);
            out += md_len;
            len -= md_len;
        } else {
            // The digest writes md_len bytes, more than is left in out, so the last partial block
            // goes through a local buffer.
            uint8_t digest[EVP_MAX_MD_SIZE_BYTES];
            ok = EVP_DigestFinal_ex(&ctx, digest, nullptr);
            if (ok) std::memcpy(out, digest, len);
            len = 0;
        }
    }
    EVP_MD_CTX_cleanup(&ctx);
    return ok;
}

// EM must hold RSA_size bytes and mHash the digest length of Hash. For 2048 bits and a 32-byte
// hash and salt, the masked data block takes bytes 0 to 222 with its 01 at 190, the hash 223 to
// 254, and the BC trailer 255.
int RSA_padding_add_PKCS1_PSS_mgf1(const RSA* rsa, uint8_t* EM, const uint8_t* mHash,
                                   const EVP_MD* Hash, const EVP_MD* mgf1Hash, int sLenRequested) {
    if (mgf1Hash == nullptr) mgf1Hash = Hash;
    const std::size_t hLen = EVP_MD_size(Hash);
    if (BN_is_zero(rsa->n)) {
        QELVO_LC_RSA_ERROR(rsa_reason::empty_public_key, kFile);
        return 0;
    }
    // The encoding is one bit shorter than n. A 2048-bit n gives 7, so the top bit of EM[0] is
    // cleared; a 2049-bit n gives 0, so the whole first byte is zero and the encoding starts at
    // the second.
    const unsigned MSBits = (BN_num_bits(rsa->n) - 1) & 0x7;
    std::size_t emLen = RSA_size(rsa);
    if (MSBits == 0) {
        QELVO_LC_BN_CHECK(emLen >= 1);
        *EM++ = 0;
        emLen--;
    }
    if (emLen < hLen + 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_key_size, kFile);
        return 0;
    }
    std::size_t sLen;
    if (sLenRequested == RSA_PSS_SALTLEN_DIGEST) {
        sLen = hLen;
    } else if (sLenRequested == RSA_PSS_SALTLEN_AUTO) {
        // Takes all the room left: 256 - 32 - 2 = 222 bytes for a 2048-bit key and a 32-byte hash.
        sLen = emLen - hLen - 2;
    } else if (sLenRequested < 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::slen_check_failed, kFile);
        return 0;
    } else {
        sLen = static_cast<std::size_t>(sLenRequested);
    }
    // The check that emLen is at least hLen + 2 came first, so this cannot wrap.
    if (emLen - hLen - 2 < sLen) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_key_size, kFile);
        return 0;
    }
    uint8_t* salt = nullptr;
    if (sLen > 0) {
        salt = static_cast<uint8_t*>(OPENSSL_malloc(sLen));
        if (salt == nullptr) return 0;
        RAND_bytes(salt, sLen);
    }
    const std::size_t maskedDBLen = emLen - hLen - 1;
    // The hash is written straight to its final place, just past the region PKCS1_MGF1 fills, so
    // the seed is not overwritten while the mask is made.
    uint8_t* H = EM + maskedDBLen;
    int ret = 0;
    if (pss_hash(H, Hash, mHash, hLen, salt, sLen) &&
        PKCS1_MGF1(EM, maskedDBLen, H, hLen, mgf1Hash)) {
        // The data block is zeros, a 0x01 and the salt: XOR them into the mask.
        uint8_t* p = EM + emLen - sLen - hLen - 2;
        *p++ ^= 0x1;
        for (std::size_t i = 0; i < sLen; i++) *p++ ^= salt[i];
        // Must match the mask in RSA_verify_PKCS1_PSS_mgf1, and keeps the block numerically below
        // n.
        if (MSBits) EM[0] &= 0xFF >> (8 - MSBits);
        EM[emLen - 1] = 0xbc;
        ret = 1;
    }
    OPENSSL_free(salt);
    return ret;
}

// EM is the full RSA_size block. It undoes the mask, finds the salt, then recomputes the hash and
// compares. RSA_PSS_SALTLEN_AUTO stays negative in sLen, which accepts whatever salt length is
// found.
int RSA_verify_PKCS1_PSS_mgf1(const RSA* rsa, const uint8_t* mHash, const EVP_MD* Hash,
                              const EVP_MD* mgf1Hash, const uint8_t* EM, int sLen) {
    if (mgf1Hash == nullptr) mgf1Hash = Hash;
    const std::size_t hLen = EVP_MD_size(Hash);
    if (sLen == RSA_PSS_SALTLEN_DIGEST) {
        sLen = static_cast<int>(hLen);
    } else if (sLen < RSA_PSS_SALTLEN_AUTO) {
        QELVO_LC_RSA_ERROR(rsa_reason::slen_check_failed, kFile);
        return 0;
    }
    const unsigned MSBits = (BN_num_bits(rsa->n) - 1) & 0x7;
    std::size_t emLen = RSA_size(rsa);
    // For MSBits 7 this tests only bit 0x80; for MSBits 0 it requires the whole first byte to be
    // zero, which is then skipped.
    if (EM[0] & (0xFF << MSBits)) {
        QELVO_LC_RSA_ERROR(rsa_reason::first_octet_invalid, kFile);
        return 0;
    }
    if (MSBits == 0) {
        EM++;
        emLen--;
    }
    if (emLen < hLen + 2 || (sLen >= 0 && emLen < hLen + static_cast<std::size_t>(sLen) + 2)) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large, kFile);
        return 0;
    }
    if (EM[emLen - 1] != 0xbc) {
        QELVO_LC_RSA_ERROR(rsa_reason::last_octet_invalid, kFile);
        return 0;
    }
    const std::size_t maskedDBLen = emLen - hLen - 1;
    const uint8_t* H = EM + maskedDBLen;
    auto* DB = static_cast<uint8_t*>(OPENSSL_malloc(maskedDBLen));
    if (DB == nullptr) return 0;
    int ret = 0;
    do {
        if (!PKCS1_MGF1(DB, maskedDBLen, H, hLen, mgf1Hash)) break;
        for (std::size_t i = 0; i < maskedDBLen; i++) DB[i] ^= EM[i];
        if (MSBits) DB[0] &= 0xFF >> (8 - MSBits);
        // Skips the zeros before the 01 marker. It stops at the last byte at the latest, so the
        // marker test stays inside DB.
        std::size_t i = 0;
        for (; DB[i] == 0 && i < maskedDBLen - 1; i++) {
        }
        if (DB[i++] != 0x1) {
            QELVO_LC_RSA_ERROR(rsa_reason::slen_recovery_failed, kFile);
            break;
        }
        // i is now just past the marker, so the rest of DB is the salt.
        if (sLen >= 0 && maskedDBLen - i != static_cast<std::size_t>(sLen)) {
            QELVO_LC_RSA_ERROR(rsa_reason::slen_check_failed, kFile);
            break;
        }
        uint8_t H_[EVP_MAX_MD_SIZE_BYTES];
        if (!pss_hash(H_, Hash, mHash, hLen, DB + i, maskedDBLen - i)) break;
        if (std::memcmp(H_, H, hLen) != 0) {
            QELVO_LC_RSA_ERROR(rsa_reason::bad_signature, kFile);
            break;
        }
        ret = 1;
    } while (false);
    OPENSSL_free(DB);
    return ret;
}

}  // namespace qelvo_lc
