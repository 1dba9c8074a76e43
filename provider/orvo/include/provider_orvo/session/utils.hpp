// Synchronous helpers shared by the session's operation families: block padding, request size
// limits, the Ed25519 curve test, client-side hashing, password encryption and the crypto-user
// lookups for key sharing.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/session/user.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <provider_orvo/session/errors.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace provider_orvo::session::utils {

using kestrion_core::common_errors::CommonDataError;
using Bytes = std::vector<std::uint8_t>;

// Appends PKCS#7 padding for a power-of-two block size; a whole block when already aligned.
std::expected<Bytes, errors::PaddingError> add_pkcs7_padding(Bytes data, std::size_t block_size);
// Checks and strips PKCS#7 padding of the final decrypted data.
std::expected<Bytes, CommonDataError> get_plaintext_with_padding_removed(Bytes plaintext,
                                                                         std::size_t block_size);
std::expected<void, CommonDataError> ensure_data_size_doesnt_exceed_limit(std::size_t data_length,
                                                                          std::size_t limit);
// The DER EC parameters name Ed25519 (exactly 06 03 2B 65 70).
bool is_ed25519_curve(std::span<const std::uint8_t> ec_params);

// Client-side digests, in the provider's private library context.
enum class DigestMechanism : std::uint8_t {
    DigestSha1 = 0,
    DigestSha224 = 1,
    DigestSha256 = 2,
    DigestSha384 = 3,
    DigestSha512 = 4
};
class Hash {
  public:
    // A value outside the enumeration hashes with SHA-1. `context` may be null in tests only
    // (OpenSSL's default context); one without the SHA digests is a broken setup and panics.
    static Hash create(DigestMechanism mechanism, OSSL_LIB_CTX* context);
    Hash(Hash&&) noexcept;
    Hash& operator=(Hash&&) noexcept;
    ~Hash();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the context stays usable.
    Bytes finish() const;
    std::size_t length() const noexcept;

  private:
    struct State;
    explicit Hash(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Login and user-management password rule: not empty, no ':'.
std::expected<void, kestrion_core::user_credential::CredentialError> validate_password(
    const kestrion_secret_alloc::SecretString& password);

// IV || AES-256-CBC(password || handle BE || initialization value BE || PKCS#7), the padding
// added here and the cipher's own padding off. The plaintext lives only in a secret buffer.
std::expected<Bytes, errors::EncryptPasswordError> encrypt_password_inner(
    const kestrion_secret_alloc::SecretString& password, std::uint32_t handle,
    std::uint32_t initialization_value, const std::array<std::uint8_t, 16>& iv,
    std::span<const std::uint8_t> key, OSSL_LIB_CTX* context);
// 16 bytes from the private context's generator.
std::expected<std::array<std::uint8_t, 16>, errors::EncryptPasswordError> draw_iv(
    OSSL_LIB_CTX* context);

// The library context the session does its own cryptography in: the module's private one unless
// another was set.
void set_library_context(OSSL_LIB_CTX* context) noexcept;
OSSL_LIB_CTX* library_context() noexcept;

// Crypto-user lookups for keys shared with other users.
struct CryptoUserRecord {
    std::string username;
    bool is_crypto_user = false;
    bool not_synchronized = false;
};
std::expected<void, errors::GenerateKeyShareUsersError> check_crypto_users_exist_on_all_connections(
    const std::vector<CryptoUserRecord>& users, const std::vector<std::string>& names);
std::expected<std::vector<std::uint16_t>, errors::GenerateKeyShareUsersError>
get_user_ids_for_crypto_users(const std::vector<orvo_marshaling::user::UserInfo>& users,
                              const std::vector<std::string>& names);

}  // namespace provider_orvo::session::utils
