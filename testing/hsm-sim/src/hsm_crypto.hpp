// The cryptographic commands of a simulated HSM (signing, verification, encryption, MACs and
// their key-check probes), shared between hsm_crypto.cpp (asymmetric) and
// hsm_crypto_symmetric.cpp. Every command is computed outside the HSM's state lock with a key
// object it holds by pointer, so commands run in parallel on the worker pool.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>

#include "key_store.hpp"
#include "wire.hpp"

namespace kestrion_hsm_sim::crypto {

// Return codes of the cryptographic commands.
namespace code {
inline constexpr std::uint32_t invalid_input = 0x81;       // RET_INVALID_INPUT (129)
inline constexpr std::uint32_t too_many_records = 0x99;    // RET_TOO_MANY_RECORDS (153)
inline constexpr std::uint32_t invalid_command = 0x82;     // RET_INVALID_COMMAND
inline constexpr std::uint32_t operation_failed = 0xAD;    // RET_OPERATION_FAILED (173)
inline constexpr std::uint32_t result_size = 0xB7;         // RET_RESULT_SIZE (183)
inline constexpr std::uint32_t mxn_auth_failed = 0xD5;     // RET_MXN_AUTH_FAILED (213)
inline constexpr std::uint32_t key_does_not_exist = 0xD0;  // RET_KEY_DOES_NOT_EXIST (208)
inline constexpr std::uint32_t key_type_inconsistent = 0x118;
inline constexpr std::uint32_t function_not_permitted = 0x119;  // 281
inline constexpr std::uint32_t sanity_ok = 0x123;               // RET_KEY_OPERATION_SANITY_OK
inline constexpr std::uint32_t tag_mismatch = 0x12C;            // RET_TAG_MISMATCH (300)
inline constexpr std::uint32_t not_supported = 0x231;           // RET_OPERATION_NOT_SUPPORTED
}  // namespace code

// The message class of the cryptographic commands and of ML-DSA.
inline constexpr std::uint16_t class_crypto = 4;
inline constexpr std::uint16_t class_mldsa = 0x1011;

// What the command needs of the HSM: the simulator's library context, the key store and the
// logged-in user (keys of other users are not visible).
struct Context {
    OSSL_LIB_CTX* libctx = nullptr;
    const KeyStore* keys = nullptr;
    std::uint32_t user = 0;
    // Keys this caller may not sign with yet: their key-use quorum lacks an approved token.
    std::set<std::uint64_t> quorum_pending;
    // Triple-DES keys whose mitigation this HSM demands.
    std::set<std::uint64_t> des3_spent;
};

// A command's answer: the code and the reply data, which for these commands is the command's
// outputs as they are, without the 16-byte response header.
struct Answer {
    std::uint32_t code = 0;
    wire::Bytes data;
    // A signature was made (probes and refusals make none): the stats count these.
    bool signature = false;
};

// An ML-DSA key pair for security level 2, 3 or 5 (ML-DSA-44, -65, -87); nothing for any other
// level. The private half is kept as the level byte and the 32-byte key-generation seed: the
// expanded secret key would not fit a masked object, which copies keys between HSMs.
struct MlDsaPair {
    wire::Bytes public_key, private_seed;
};
std::optional<MlDsaPair> ml_dsa_generate(std::uint64_t level);

bool is_crypto_command(std::uint16_t cls, std::uint16_t opcode);
Answer run(const Context& c, const wire::InnerRequest& r);
Answer run_symmetric(const Context& c, const wire::InnerRequest& r);
Answer point_multiply(const Context& c, const wire::InnerRequest& r);

// Reads a command's inputs in order (the inner packet carries them back to back).
class Inputs {
  public:
    explicit Inputs(const wire::Bytes& data) : data_(data) {}
    std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
        if (data_.size() - pos_ < n) return std::nullopt;
        std::span<const std::uint8_t> s(data_.data() + pos_, n);
        pos_ += n;
        return s;
    }
    std::optional<std::uint64_t> u64() {
        auto s = take(8);
        if (!s) return std::nullopt;
        return wire::get_be64(s->data());
    }
    std::size_t left() const { return data_.size() - pos_; }

  private:
    const wire::Bytes& data_;
    std::size_t pos_ = 0;
};

inline std::size_t round8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

// The key behind `handle` if the user sees it, it is of one of `algorithms` and `right` is set
// on it; else the code an HSM answers: 208 missing, 280 wrong key type, 281 right not set.
std::expected<KeyPtr, std::uint32_t> use_key(const Context& c, std::uint64_t handle,
                                             std::initializer_list<KeyAlgorithm> algorithms,
                                             std::uint32_t right);

// The result-size refusal: 183 with the length the result needs as a 2-byte value.
Answer result_size(std::size_t needed);

// OpenSSL's name of a vendor hash code (2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512, 6 SHA-224,
// 8-11 SHA3); nothing for any other code.
const char* digest_name(std::uint32_t vendor_hash);
std::size_t digest_size(std::uint32_t vendor_hash);

}  // namespace kestrion_hsm_sim::crypto
