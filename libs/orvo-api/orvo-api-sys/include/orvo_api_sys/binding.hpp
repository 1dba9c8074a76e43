// Binding records of the HSM client library: the records the framing layer fills or reads,
// with explicit byte images (fields are written one by one, never by casting a record).
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/role.hpp>
#include <kestrion_utils/conversion.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_api_sys/builders.hpp"

namespace orvo_api_sys {

using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ConversionResult;
using kestrion_utils::conversion::ReadCursor;

// ------------------------------------------------------------------ errors

// A user name the HSM cannot take (the caller-side CredentialError cases of the same name).
class UsernameError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { InvalidUsernameLength, NullInUsername };
    static UsernameError invalid_length(std::size_t given, std::size_t maximum) {
        return UsernameError(Kind::InvalidUsernameLength, given, maximum);
    }
    static UsernameError null_in_username() { return UsernameError(Kind::NullInUsername, 0, 0); }
    Kind kind() const noexcept { return kind_; }
    std::size_t given() const noexcept { return given_; }
    std::size_t maximum() const noexcept { return maximum_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    UsernameError(Kind kind, std::size_t given, std::size_t maximum)
        : kind_(kind), given_(given), maximum_(maximum) {}
    Kind kind_;
    std::size_t given_;
    std::size_t maximum_;
};

class WrapperInitializationError final : public kestrion_core::KestrionInnerError {
  public:
    // The only case: DataLengthTooLarge.
    std::string message() const override { return "The length of data is too large"; }
    std::string debug() const override { return "DataLengthTooLarge"; }
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }
};

class EcdhWithKeyDerivationError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t { EmptyPublicKey, TypeConversionToU32 };
    static EcdhWithKeyDerivationError empty_public_key() {
        return EcdhWithKeyDerivationError(Kind::EmptyPublicKey, 0);
    }
    static EcdhWithKeyDerivationError type_conversion_to_u32(std::size_t length) {
        return EcdhWithKeyDerivationError(Kind::TypeConversionToU32, length);
    }
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    EcdhWithKeyDerivationError(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
    Kind kind_;
    std::size_t length_;
};

// Pseudo-random function of the counter-mode derivation.
struct KdfPrf {
    enum class Kind : std::uint8_t { Hmac, AesCmac };
    Kind kind = Kind::Hmac;
    kestrion_core::HashAlgorithm digest = kestrion_core::HashAlgorithm::Sha256;
    static KdfPrf hmac(kestrion_core::HashAlgorithm d) { return {Kind::Hmac, d}; }
    static KdfPrf aes_cmac() { return {Kind::AesCmac, {}}; }
    // "AesCmac" or "Hmac(DigestSha256)".
    std::string debug() const;
};

class DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError final
    : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        ContextLengthTooLarge,
        FixedInputDataTooLarge,
        LabelLengthTooLarge,
        InvalidCounterWidth,
        InvalidDkmWidth,
        UnsupportedKdfType,
    };
    DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError(Kind kind, std::uint64_t value,
                                                                     KdfPrf prf = {})
        : kind_(kind), value_(value), prf_(prf) {}
    Kind kind() const noexcept { return kind_; }
    std::uint64_t value() const noexcept { return value_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::uint64_t value_;
    KdfPrf prf_;
};
using Sp800_108Error = DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError;

// Failures of turning a quorum signature into an approval record.
class MofnApprovalError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        InvalidRole,
        InvalidUsernameLength,
        NullInUsername,
        InvalidSignatureLength
    };
    MofnApprovalError(Kind kind, std::string role = {}, std::size_t length = 0)
        : kind_(kind), role_(std::move(role)), length_(length) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
    std::string role_;
    std::size_t length_;
};

// ------------------------------------------------------------------ records

// A user name as the HSM stores it: 32 bytes, NUL-padded, and its length (at most 31 when built).
class Username {
  public:
    // Lower-cases ASCII capitals; refuses more than 31 bytes or a NUL byte.
    static std::expected<Username, UsernameError> try_from(std::string_view text);
    // Reads 32 bytes; the name ends at the first NUL (which must exist); no case change.
    static ConversionResult<Username> read(ReadCursor& cursor);
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), length_};
    }
    explicit operator std::string() const { return std::string(view()); }
    const std::array<u8, 32>& bytes() const noexcept { return bytes_; }
    std::size_t length() const noexcept { return length_; }

  private:
    std::array<u8, 32> bytes_{};
    std::size_t length_ = 0;
};

// One server entry of a server list (148 bytes, little-endian).
struct ServerInfo {
    std::array<u8, 128> hostname{};
    u16 port = 0;
    u32 zone_id = 0;
    u32 node_id = 0;
    bool server_flag = false;
    u32 extra_word = 0;
    static constexpr std::size_t kSize = 148;
    static ConversionResult<ServerInfo> read(ReadCursor& cursor);
};

// Records that travel with a trailing data block, as one byte image.
namespace Object {
// u32 0; u32 BE type; u32 BE total length (data + 12); the data.
std::expected<std::vector<u8>, WrapperInitializationError> new_as_wrapper(u32 type,
                                                                          std::span<const u8> data);
}  // namespace Object
namespace e2e_enc_record {
// The two u64 and the two u32 as given (little-endian), the data length, then the data.
std::expected<std::vector<u8>, WrapperInitializationError> new_as_wrapper(u64 first, u64 second,
                                                                          u32 fragment1,
                                                                          u32 fragment2,
                                                                          std::span<const u8> data);
}  // namespace e2e_enc_record
namespace extended_msg_s {
inline constexpr u8 kSrvFlagKeyHandle = 0x10;
// u16 type 1; 2 zero bytes; u32 length 8; u32 0; the key handle (little-endian): 20 bytes.
std::vector<u8> from_key_handle(u64 key_handle);
}  // namespace extended_msg_s

// Key synchronisation record (152 bytes).
struct zoz_d2s_key_info {
    u64 key_handle = 0;
    std::array<u32, 32> slots{};
    u8 kind = 0;
    // Slots of the named nodes hold their index, all others 0xFFFFFFFF; ids of 32 and more are
    // skipped with a warning.
    static zoz_d2s_key_info new_key_info(u8 kind, u64 key_handle, std::span<const u32> node_ids);
    std::vector<u8> to_bytes() const;
};

// Quorum approval record (289 bytes): user type, 32-byte name, 256-byte signature.
struct mofn_approval {
    u8 user_type = 0;
    std::array<u8, 32> user_name{};
    std::array<u8, 256> signature{};
    static std::expected<mofn_approval, MofnApprovalError> try_from_quorum_signature(
        const kestrion_core::Role& role, std::string_view username, std::span<const u8> signature);
    std::vector<u8> to_bytes() const;
};

// The client version report body and the component version reply.
struct ComponentVersion {
    u8 major = 0;
    u8 minor = 0;
    std::string debug() const;
    bool operator==(const ComponentVersion&) const = default;
};

// Constructors of the derive command's argument record (DeriveKeyArgs, builders.hpp). The
// record borrows the byte spans: they must outlive the build.
namespace DeriveSymKeyArgsWithEcdhKdf {
std::expected<DeriveKeyArgs, EcdhWithKeyDerivationError> new_from_ecdh_with_kdf_derivation(
    u32 session, u64 base_key, kestrion_core::HashAlgorithm digest, std::span<const u8> public_key,
    std::optional<std::span<const u8>> shared_data);
}
namespace DeriveSymKeyArgsWithSp800_108Data {
std::expected<DeriveKeyArgs, Sp800_108Error> new_from_sp800_108_key_derivation(
    u32 session, u64 base_key, KdfPrf function, std::span<const u8> label,
    std::span<const u8> context, u64 counter_width, u64 dkm_width, u32 counter_format);
}
namespace DeriveSymKeyArgsWithSp800_108FixedInputData {
std::expected<DeriveKeyArgs, Sp800_108Error> new_from_sp800_108_key_derivation(
    u32 session, u64 base_key, KdfPrf function, std::span<const u8> fixed_input_data,
    u64 counter_width, u32 extra_word);
}

// ------------------------------------------------------------------ enumerations

struct EnumRow {
    i32 value;
    std::string_view name;
};

enum class Service : u8 {
    SERVICE_AUDIT_MGMT = 0,
    SERVICE_BACKUP_BY_CO,
    SERVICE_CLONING,
    SERVICE_USER_MGMT,
    SERVICE_MISC_CO,
    SERVICE_USE_KEY,
    SERVICE_MANAGE_KEY,
    SERVICE_SET_PARTITION_DATA,
    SERVICE_SET_ATTR_TRUSTED,
    SERVICE_SM_MGMT,
    SERVICE_USER_MGMT_EXTENDED,
    SERVICE_PAYMENT_MGMT,
    SERVICE_PAYMENT_PART_ZEROIZE,
};
enum class UserType : u8 {
    CN_CRYPTO_USER = 1,
    CN_CRYPTO_OFFICER = 2,
    CN_CRYPTO_PCO = 3,
    CN_2FA_CRYPTO_USER = 4,
    CN_APPLIANCE_USER = 5,
    CN_CRYPTO_PRE_OFFICER = 6,
};
enum class HashType : i32 {
    UNSUPPORTED_HASH = -1,
    MD5_TYPE = 1,
    SHA1_TYPE = 2,
    SHA256_TYPE = 3,
    SHA384_TYPE = 4,
    SHA512_TYPE = 5,
    SHA224_TYPE = 6,
    AESCMAC_TYPE = 7,
    SHA3_256_TYPE = 8,
    SHA3_384_TYPE = 9,
    SHA3_512_TYPE = 10,
    SHA3_224_TYPE = 11,
    SHAKE_128_TYPE = 12,
    SHAKE_256_TYPE = 13,
};
enum class qelvo_component_type : u8 {
    QELVO_RIRAZU_SERVER = 0,
    QELVO_RIRAZU_CLIENT,
    QELVO_RIRAZU_MGMT,
    QELVO_RIRAZU_SDK_JCE,
    QELVO_RIRAZU_SDK_PKCS11,
    QELVO_RIRAZU_SDK_OPENSSL,
    QELVO_RIRAZU_KEY_MGMT,
    QELVO_RIRAZU_CNG,
    QELVO_RIRAZU_KSP,
    QELVO_RIRAZU_SDK_JCE_PREVGEN_LEGACY_API,
    QELVO_RIRAZU_SDK_OPENSSL_PROVIDER,
};

std::span<const EnumRow> service_rows() noexcept;
std::span<const EnumRow> user_type_rows() noexcept;
std::span<const EnumRow> key_type_rows() noexcept;  // _KeyType
std::span<const EnumRow> hash_type_rows() noexcept;
std::span<const EnumRow> component_type_rows() noexcept;

std::optional<Service> service_from(i64 value) noexcept;
std::optional<UserType> user_type_from(i64 value) noexcept;
// _KeyType accepts -1, 0, 1, 3, 16, 18, 19, 21, 31, 48, 49, 50.
std::optional<i32> key_type_from(i64 value) noexcept;
std::optional<HashType> hash_type_from(i64 value) noexcept;
std::optional<qelvo_component_type> component_type_from(i64 value) noexcept;
// The debug name of an enumeration value, "" for a value outside its rows.
std::string_view enum_name(std::span<const EnumRow> rows, i64 value) noexcept;

// Mechanism of the counter-mode derivation by digest (PKCS#11 HMAC numbers).
u32 sp800_108_hmac_mechanism(kestrion_core::HashAlgorithm digest) noexcept;

}  // namespace orvo_api_sys
