/*
 * Encrypts and decrypts single RSA blocks of modulus size, adding or removing PKCS#1 v1.5 or OAEP
 * padding around the raw key operation. Encryption pads the message into a temporary block and
 * transforms that into the output; decryption transforms first and then checks the padding and
 * copies the message out. A key whose method supplies its own encrypt or decrypt function bypasses
 * this path. The padding checks gather their verdict in word-wide masks, all ones for true and
 * zero for false, and branch on it only once the scan is complete.
 */
#include <cstring>

#include "fipsmodule/bn/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rand.hpp"

namespace qelvo_lc {

namespace {
constexpr const char* kFile = "crypto/rsa_extra/rsa_crypt";
// Three fixed bytes (00, 02 and the 00 separator) plus at least eight bytes of random padding.
constexpr std::size_t RSA_PKCS1_PADDING_SIZE = 11;

void rand_nonzero(uint8_t* out, std::size_t len) {
    RAND_bytes(out, len);
    // A zero byte is drawn again; which bytes were zero tells nothing of the kept ones.
    for (std::size_t i = 0; i < len; i++) {
        while (constant_time_declassify(static_cast<int>(out[i] == 0))) RAND_bytes(out + i, 1);
    }
}

// Builds 00 02, nonzero random bytes, 00 and the message. The padding may hold no zero because the
// reader takes the first zero after the 02 as the separator.
int rsa_padding_add_PKCS1_type_2(uint8_t* to, std::size_t to_len, const uint8_t* from,
                                 std::size_t from_len) {
    if (to_len < RSA_PKCS1_PADDING_SIZE) {
        QELVO_LC_RSA_ERROR(rsa_reason::key_size_too_small, kFile);
        return 0;
    }
    if (from_len > to_len - RSA_PKCS1_PADDING_SIZE) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_key_size, kFile);
        return 0;
    }
    to[0] = 0;
    to[1] = 2;
    // For a 256-byte block and a 32-byte message this is 221: padding fills bytes 2 to 222, the
    // separator is byte 223 and the message starts at 224. The length check above keeps it at 8 or
    // more.
    const std::size_t padding_len = to_len - 3 - from_len;
    rand_nonzero(to + 2, padding_len);
    to[2 + padding_len] = 0;
    // An empty message may come as a null pointer, which memcpy must not see.
    if (from_len != 0) std::memcpy(to + to_len - from_len, from, from_len);
    return 1;
}

// Constant time in the block's contents until the final decision.
int rsa_padding_check_PKCS1_type_2(uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                   const uint8_t* from, std::size_t from_len) {
    if (from_len == 0) {
        QELVO_LC_RSA_ERROR(rsa_reason::empty_public_key, kFile);
        return 0;
    }
    if (from_len < RSA_PKCS1_PADDING_SIZE) {
        QELVO_LC_RSA_ERROR(rsa_reason::key_size_too_small, kFile);
        return 0;
    }
    crypto_word_t first_byte_is_zero = constant_time_eq_w(from[0], 0);
    crypto_word_t second_byte_is_two = constant_time_eq_w(from[1], 2);
    crypto_word_t zero_index = 0, looking_for_index = ~crypto_word_t{0};
    for (std::size_t i = 2; i < from_len; i++) {
        const crypto_word_t equals0 = constant_time_is_zero_w(from[i]);
        // Records only the first zero: once one is found, looking_for_index becomes 0 and later
        // zeros, which may belong to the message, no longer change the index. The loop still
        // visits every byte.
        zero_index = constant_time_select_w(looking_for_index & equals0, i, zero_index);
        looking_for_index = constant_time_select_w(equals0, 0, looking_for_index);
    }
    crypto_word_t valid_index = first_byte_is_zero & second_byte_is_two & ~looking_for_index;
    // The separator may come at index 10 at the earliest, after two header bytes and eight padding
    // bytes.
    valid_index &= constant_time_ge_w(zero_index, 2 + 8);
    // Moves from the separator to the first message byte; a separator at 223 in a 256-byte block
    // gives 224 and a message of 32 bytes.
    zero_index++;
    // Whether the block was well formed is the answer; where the message starts, only once it
    // was.
    if (!constant_time_declassify(valid_index)) {
        QELVO_LC_RSA_ERROR(rsa_reason::pkcs_decoding_error, kFile);
        return 0;
    }
    zero_index = constant_time_declassify(zero_index);
    const std::size_t msg_len = from_len - zero_index;
    if (msg_len > max_out) {
        QELVO_LC_RSA_ERROR(rsa_reason::pkcs_decoding_error, kFile);
        return 0;
    }
    std::memcpy(out, from + zero_index, msg_len);
    *out_len = msg_len;
    return 1;
}

}  // namespace

// Lays out to as a zero byte, a seed of one digest length and a data block holding the hash of
// param, zeros, a 01 byte and the message. The data block is masked from the seed first, then the
// seed from the masked data block, so that the decoder can undo the two steps in reverse.
int RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t* to, std::size_t to_len, const uint8_t* from,
                                    std::size_t from_len, const uint8_t* param,
                                    std::size_t param_len, const EVP_MD* md, const EVP_MD* mgf1md) {
    if (md == nullptr) md = EVP_sha1();
    if (mgf1md == nullptr) mgf1md = md;
    const std::size_t mdlen = EVP_MD_size(md);
    // Room for two digests, the leading zero and the 01 marker; this also keeps the subtraction
    // below from wrapping. With SHA-1 the minimum is 42 bytes, and a 256-byte block carries at
    // most 255 - 40 - 1 = 214 message bytes.
    if (to_len < 2 * mdlen + 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::key_size_too_small, kFile);
        return 0;
    }
    const std::size_t emlen = to_len - 1;
    if (from_len > emlen - 2 * mdlen - 1) {
        QELVO_LC_RSA_ERROR(rsa_reason::data_too_large_for_key_size, kFile);
        return 0;
    }
    to[0] = 0;
    uint8_t* seed = to + 1;
    uint8_t* db = to + mdlen + 1;
    const std::size_t dblen = emlen - mdlen;
    if (!EVP_Digest(param, param_len, db, nullptr, md, nullptr)) return 0;
    // With a 256-byte block, a 20-byte digest and a 32-byte message, emlen is 255 and 182 zeros
    // follow the hash. The 01 byte lands at db[202] and the message fills db[203] to db[234].
    std::memset(db + mdlen, 0, emlen - from_len - 2 * mdlen - 1);
    db[emlen - from_len - mdlen - 1] = 0x01;
    if (from_len != 0) std::memcpy(db + emlen - from_len - mdlen, from, from_len);
    RAND_bytes(seed, mdlen);
    auto* dbmask = static_cast<uint8_t*>(OPENSSL_malloc(dblen));
    if (dbmask == nullptr) return 0;
    int ret = 0;
    if (PKCS1_MGF1(dbmask, dblen, seed, mdlen, mgf1md)) {
        for (std::size_t i = 0; i < dblen; i++) db[i] ^= dbmask[i];
        uint8_t seedmask[EVP_MAX_MD_SIZE_BYTES];
        if (PKCS1_MGF1(seedmask, mdlen, db, dblen, mgf1md)) {
            for (std::size_t i = 0; i < mdlen; i++) seed[i] ^= seedmask[i];
            ret = 1;
        }
    }
    OPENSSL_free(dbmask);
    return ret;
}

int RSA_padding_check_PKCS1_OAEP_mgf1(uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                      const uint8_t* from, std::size_t from_len,
                                      const uint8_t* param, std::size_t param_len, const EVP_MD* md,
                                      const EVP_MD* mgf1md) {
    if (md == nullptr) md = EVP_sha1();
    if (mgf1md == nullptr) mgf1md = md;
    const std::size_t mdlen = EVP_MD_size(md);
    // One reason for every kind of decoding failure.
    if (from_len < 2 * mdlen + 2) {
        QELVO_LC_RSA_ERROR(rsa_reason::oaep_decoding_error, kFile);
        return 0;
    }
    const std::size_t dblen = from_len - mdlen - 1;
    auto* db = static_cast<uint8_t*>(OPENSSL_malloc(dblen));
    if (db == nullptr) return 0;
    int ret = 0;
    do {
        const uint8_t* maskedseed = from + 1;
        const uint8_t* maskeddb = from + 1 + mdlen;
        uint8_t seed[EVP_MAX_MD_SIZE_BYTES];
        // The seed is recovered first, because its mask depends only on the masked data block,
        // while the data block's mask needs the clear seed.
        if (!PKCS1_MGF1(seed, mdlen, maskeddb, dblen, mgf1md)) break;
        for (std::size_t i = 0; i < mdlen; i++) seed[i] ^= maskedseed[i];
        if (!PKCS1_MGF1(db, dblen, seed, mdlen, mgf1md)) break;
        for (std::size_t i = 0; i < dblen; i++) db[i] ^= maskeddb[i];
        uint8_t phash[EVP_MAX_MD_SIZE_BYTES];
        if (!EVP_Digest(param, param_len, phash, nullptr, md, nullptr)) break;
        // The comparison yields 1 on a mismatch, whose zero test is an empty mask, so the
        // inversion turns it into all ones. Later findings are ORed into the same mask.
        crypto_word_t bad = ~constant_time_is_zero_w(CRYPTO_memcmp(db, phash, mdlen) != 0);
        bad |= ~constant_time_is_zero_w(from[0]);
        crypto_word_t looking_for_one_byte = ~crypto_word_t{0};
        std::size_t one_index = 0;
        for (std::size_t i = mdlen; i < dblen; i++) {
            const crypto_word_t equals1 = constant_time_eq_w(db[i], 1);
            const crypto_word_t equals0 = constant_time_eq_w(db[i], 0);
            one_index = constant_time_select_w(looking_for_one_byte & equals1, i, one_index);
            looking_for_one_byte = constant_time_select_w(equals1, 0, looking_for_one_byte);
            // Between the hash and the first 01 only zeros are allowed. The search mask is cleared
            // just before this line, so neither the 01 itself nor the message after it counts as
            // bad.
            bad |= looking_for_one_byte & ~equals0;
        }
        // Still searching at the end means that there was no 01 marker.
        bad |= looking_for_one_byte;
        if (constant_time_declassify(bad)) {
            QELVO_LC_RSA_ERROR(rsa_reason::oaep_decoding_error, kFile);
            break;
        }
        // Steps past the marker: index 202 becomes 203, and with dblen 235 the message is 32
        // bytes. A marker in the last byte gives an empty message.
        one_index = constant_time_declassify(one_index) + 1;
        const std::size_t mlen = dblen - one_index;
        if (max_out < mlen) {
            QELVO_LC_RSA_ERROR(rsa_reason::data_too_large, kFile);
            break;
        }
        std::memcpy(out, db + one_index, mlen);
        *out_len = mlen;
        ret = 1;
    } while (false);
    OPENSSL_free(db);
    return ret;
}

// On success the output is one full modulus-sized block, whatever the message length. *out_len is
// set by the built-in path only after the key operation has succeeded.
int RSA_encrypt(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                const uint8_t* in, std::size_t in_len, int padding) {
    if (rsa->method->encrypt != nullptr)
        return rsa_method_result(
            rsa->method->encrypt(static_cast<int>(max_out), in, out, rsa, padding), out_len);
    if (!rsa_check_public_op(rsa, max_out, kFile)) return 0;
    const std::size_t rsa_size = RSA_size(rsa);
    auto* buf = static_cast<uint8_t*>(OPENSSL_malloc(rsa_size));
    if (buf == nullptr) return 0;
    int ret = 0;
    do {
        int i;
        switch (padding) {
            case RSA_PKCS1_PADDING:
                i = rsa_padding_add_PKCS1_type_2(buf, rsa_size, in, in_len);
                break;
            case RSA_PKCS1_OAEP_PADDING:
                i = RSA_padding_add_PKCS1_OAEP_mgf1(buf, rsa_size, in, in_len, nullptr, 0, nullptr,
                                                    nullptr);
                break;
            case RSA_NO_PADDING:
                i = RSA_padding_add_none(buf, rsa_size, in, in_len);
                break;
            default:
                QELVO_LC_RSA_ERROR(rsa_reason::unknown_padding_type, kFile);
                i = 0;
        }
        // The inner breaks leave only the switch, so this test is what stops a failed or unknown
        // padding from being encrypted.
        if (i <= 0) break;
        if (!rsa_public_op(rsa, out, buf, rsa_size, kFile)) break;
        *out_len = rsa_size;
        ret = 1;
    } while (false);
    OPENSSL_free(buf);
    return ret;
}

int RSA_decrypt(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                const uint8_t* in, std::size_t in_len, int padding) {
    if (rsa->method->decrypt != nullptr)
        return rsa_method_result(
            rsa->method->decrypt(static_cast<int>(max_out), in, out, rsa, padding), out_len);
    const std::size_t rsa_size = RSA_size(rsa);
    // Room for a full block is required even if the message is short. That is why the padding
    // checks below can be given rsa_size as their limit.
    if (max_out < rsa_size) {
        QELVO_LC_RSA_ERROR(rsa_reason::output_buffer_too_small, kFile);
        return 0;
    }
    // Without padding the raw result is the answer and goes straight to out. Otherwise it goes to
    // a temporary block, so that only a message that passed its check is copied to out.
    uint8_t* buf = out;
    if (padding != RSA_NO_PADDING) {
        buf = static_cast<uint8_t*>(OPENSSL_malloc(rsa_size));
        if (buf == nullptr) return 0;
    }
    int ret = 0;
    do {
        if (in_len != rsa_size) {
            QELVO_LC_RSA_ERROR(rsa_reason::data_len_not_equal_to_mod_len, kFile);
            break;
        }
        if (!rsa_private_transform(rsa, buf, in, rsa_size)) break;
        switch (padding) {
            case RSA_NO_PADDING:
                *out_len = rsa_size;
                ret = 1;
                break;
            case RSA_PKCS1_OAEP_PADDING:
                ret = RSA_padding_check_PKCS1_OAEP_mgf1(out, out_len, rsa_size, buf, rsa_size,
                                                        nullptr, 0, nullptr, nullptr);
                break;
            case RSA_PKCS1_PADDING:
                ret = rsa_padding_check_PKCS1_type_2(out, out_len, rsa_size, buf, rsa_size);
                break;
            default:
                QELVO_LC_RSA_ERROR(rsa_reason::unknown_padding_type, kFile);
                break;
        }
        // Only a padding check that ran and failed adds the general reason.
        if (!ret && (padding == RSA_PKCS1_OAEP_PADDING || padding == RSA_PKCS1_PADDING))
            QELVO_LC_RSA_ERROR(rsa_reason::padding_check_failed, kFile);
    } while (false);
    // buf may be the caller's own buffer, which must not be freed. A temporary block held the
    // padded plaintext, and OPENSSL_free wipes it when no external free hook is in use.
    if (buf != out) OPENSSL_free(buf);
    return ret;
}

}  // namespace qelvo_lc
