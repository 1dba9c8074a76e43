/*
 * Turns typed arguments into byte records and argument structs, and reads some records back
 * through a cursor. Input that breaks a rule comes back as an error in std::expected, and the
 * error types supply a readable message and a debug form. Byte records own a copy of their data,
 * whereas the key derivation structs hold raw pointers into the caller's spans, so those spans
 * must outlive the struct. Conversions from numbers to enumerations and names search constant row
 * tables, so an unlisted value gives an empty result.
 */
#include "orvo_api_sys/binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log.hpp"
#include "orvo_api_sys/byte_order.hpp"

namespace orvo_api_sys {
namespace {
constexpr std::string_view log_target = "orvo_api_sys::binding";
// One byte less than the 32-byte field, which leaves room for the terminating zero that the
// reading side insists on.
constexpr std::size_t kMaxUsername = 31;
// A signature must have exactly this size. Together with the user type byte and the 32-byte name
// it makes up the 289-byte approval record.
constexpr std::size_t kSignatureSize = 256;

using kestrion_core::HashAlgorithm;

std::string_view digest_name(HashAlgorithm d) {
    switch (d) {
        case HashAlgorithm::Sha1:
            return "DigestSha1";
        case HashAlgorithm::Sha224:
            return "DigestSha224";
        case HashAlgorithm::Sha256:
            return "DigestSha256";
        case HashAlgorithm::Sha384:
            return "DigestSha384";
        case HashAlgorithm::Sha512:
            return "DigestSha512";
    }
    return "";
}

// Guards the narrowing casts of lengths in this code: 4294967295 still fits, 4294967296 does not.
// Call it before each cast, since the cast itself would silently drop the high bits.
bool fits_u32(std::size_t n) {
    return n <= std::numeric_limits<u32>::max();
}

// Casts to the enumeration after a matching row is found, so a number without a row never becomes
// an enumeration value. The search is linear and takes the first match.
template <typename E, std::size_t N>
std::optional<E> from_rows(const EnumRow (&rows)[N], i64 value) {
    for (const auto& row : rows) {
        if (row.value == value) {
            return static_cast<E>(row.value);
        }
    }
    return std::nullopt;
}

constexpr EnumRow kServiceRows[] = {
    {0, "SERVICE_AUDIT_MGMT"},
    {1, "SERVICE_BACKUP_BY_CO"},
    {2, "SERVICE_CLONING"},
    {3, "SERVICE_USER_MGMT"},
    {4, "SERVICE_MISC_CO"},
    {5, "SERVICE_USE_KEY"},
    {6, "SERVICE_MANAGE_KEY"},
    {7, "SERVICE_SET_PARTITION_DATA"},
    {8, "SERVICE_SET_ATTR_TRUSTED"},
    {9, "SERVICE_SM_MGMT"},
    {10, "SERVICE_USER_MGMT_EXTENDED"},
    {11, "SERVICE_PAYMENT_MGMT"},
    {12, "SERVICE_PAYMENT_PART_ZEROIZE"},
};
constexpr EnumRow kUserTypeRows[] = {
    {1, "CN_CRYPTO_USER"},     {2, "CN_CRYPTO_OFFICER"}, {3, "CN_CRYPTO_PCO"},
    {4, "CN_2FA_CRYPTO_USER"}, {5, "CN_APPLIANCE_USER"}, {6, "CN_CRYPTO_PRE_OFFICER"},
};
// The values have gaps, so a range check could not replace the row search; 2, for example, has no
// row. The -1 entry is a real value, which is why lookups take a signed 64-bit number.
constexpr EnumRow kKeyTypeRows[] = {
    {-1, "KEY_TYPE_ANY"}, {0, "RSA"},     {1, "DSA"},   {3, "EC"},   {16, "GENERIC_SECRET"},
    {18, "RC4"},          {19, "DES"},    {21, "DES3"}, {31, "AES"}, {48, "MLKEM"},
    {49, "MLDSA"},        {50, "SLHDSA"},
};
// Zero has no row and converts to nothing, while -1 converts to a valid entry that stands for an
// unsupported hash. Callers have to tell these two outcomes apart.
constexpr EnumRow kHashTypeRows[] = {
    {-1, "UNSUPPORTED_HASH"}, {1, "MD5_TYPE"},        {2, "SHA1_TYPE"},      {3, "SHA256_TYPE"},
    {4, "SHA384_TYPE"},       {5, "SHA512_TYPE"},     {6, "SHA224_TYPE"},    {7, "AESCMAC_TYPE"},
    {8, "SHA3_256_TYPE"},     {9, "SHA3_384_TYPE"},   {10, "SHA3_512_TYPE"}, {11, "SHA3_224_TYPE"},
    {12, "SHAKE_128_TYPE"},   {13, "SHAKE_256_TYPE"},
};
constexpr EnumRow kComponentTypeRows[] = {
    {0, "QELVO_RIRAZU_SERVER"},
    {1, "QELVO_RIRAZU_CLIENT"},
    {2, "QELVO_RIRAZU_MGMT"},
    {3, "QELVO_RIRAZU_SDK_JCE"},
    {4, "QELVO_RIRAZU_SDK_PKCS11"},
    {5, "QELVO_RIRAZU_SDK_OPENSSL"},
    {6, "QELVO_RIRAZU_KEY_MGMT"},
    {7, "QELVO_RIRAZU_CNG"},
    {8, "QELVO_RIRAZU_KSP"},
    {9, "QELVO_RIRAZU_SDK_JCE_PREVGEN_LEGACY_API"},
    {10, "QELVO_RIRAZU_SDK_OPENSSL_PROVIDER"},
};

}  // namespace

// ------------------------------------------------------------------ errors

std::string UsernameError::message() const {
    if (kind_ == Kind::NullInUsername) {
        return "Invalid username: username contains null bytes";
    }
    return fmt::format("Invalid username length: {}. Maximum allowed length is: {}.", given_,
                       maximum_);
}
std::string UsernameError::debug() const {
    if (kind_ == Kind::NullInUsername) {
        return "NullInUsername";
    }
    return fmt::format("InvalidUsernameLength({}, {})", given_, maximum_);
}

// The stored length may belong to the public key or to the shared data, because both conversions
// report through this one kind.
std::string EcdhWithKeyDerivationError::message() const {
    if (kind_ == Kind::EmptyPublicKey) {
        return "Public Key cannot be empty";
    }
    return fmt::format("Failed to convert shared data length {} from usize to u32", length_);
}
std::string EcdhWithKeyDerivationError::debug() const {
    return kind_ == Kind::EmptyPublicKey ? "EmptyPublicKey"
                                         : fmt::format("TypeConversionToU32({})", length_);
}

std::string KdfPrf::debug() const {
    return kind == Kind::AesCmac ? std::string("AesCmac")
                                 : fmt::format("Hmac({})", digest_name(digest));
}

// The meaning of the stored value depends on the kind: a byte count for the three size errors, a
// width for the two width errors. The unsupported kind ignores it and prints the function instead.
// The final return is reached just for a kind outside the enumeration.
std::string Sp800_108Error::message() const {
    switch (kind_) {
        case Kind::ContextLengthTooLarge:
            return fmt::format("Failed to convert Context length {} from usize to u32", value_);
        case Kind::FixedInputDataTooLarge:
            return fmt::format(
                "Failed to convert encoded fixed info data length {} from usize to u32", value_);
        case Kind::LabelLengthTooLarge:
            return fmt::format("Failed to convert Label length {} from usize to u32", value_);
        case Kind::InvalidCounterWidth:
            return fmt::format("Counter width provided was {}. The supported widths are: 16 and 32",
                               value_);
        case Kind::InvalidDkmWidth:
            return fmt::format(
                "DKM width provided was {}. The supported widths are: 16, 32 and 64.", value_);
        case Kind::UnsupportedKdfType:
            return fmt::format("KDF type {} is not supported for this operation.", prf_.debug());
    }
    return {};
}
std::string Sp800_108Error::debug() const {
    switch (kind_) {
        case Kind::ContextLengthTooLarge:
            return fmt::format("ContextLengthTooLarge({})", value_);
        case Kind::FixedInputDataTooLarge:
            return fmt::format("FixedInputDataTooLarge({})", value_);
        case Kind::LabelLengthTooLarge:
            return fmt::format("LabelLengthTooLarge({})", value_);
        case Kind::InvalidCounterWidth:
            return fmt::format("InvalidCounterWidth({})", value_);
        case Kind::InvalidDkmWidth:
            return fmt::format("InvalidDkmWidth({})", value_);
        case Kind::UnsupportedKdfType:
            return fmt::format("UnsupportedKdfType({})", prf_.debug());
    }
    return {};
}

// The role text is used by the role kind and the length by the username length kind. The maximum
// shown is the same constant that the username check applies.
std::string MofnApprovalError::message() const {
    switch (kind_) {
        case Kind::InvalidRole:
            return fmt::format("Invalid role: {}", role_);
        case Kind::InvalidUsernameLength:
            return fmt::format("Invalid username length: {}. Maximum allowed length is: {}.",
                               length_, kMaxUsername);
        case Kind::NullInUsername:
            return "Invalid Username: username contains null bytes";
        case Kind::InvalidSignatureLength:
            return "Invalid signature length";
    }
    return {};
}
// The role is put in quotes here, unlike in the readable message.
std::string MofnApprovalError::debug() const {
    switch (kind_) {
        case Kind::InvalidRole:
            return fmt::format("InvalidRole(\"{}\")", role_);
        case Kind::InvalidUsernameLength:
            return fmt::format("InvalidUsernameLength({}, {})", length_, kMaxUsername);
        case Kind::NullInUsername:
            return "NullInUsername";
        case Kind::InvalidSignatureLength:
            return "InvalidSignatureLength";
    }
    return {};
}

// ------------------------------------------------------------------ records

std::expected<Username, UsernameError> Username::try_from(std::string_view text) {
    if (text.size() > kMaxUsername) {
        return std::unexpected(UsernameError::invalid_length(text.size(), kMaxUsername));
    }
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(UsernameError::null_in_username());
    }
    Username name;
    // Stores ASCII capitals in lower case, so "Alice" becomes "alice". Bytes outside A to Z,
    // including those of multi-byte UTF-8 characters, are kept as they are.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        name.bytes_[i] = static_cast<u8>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    name.length_ = text.size();
    return name;
}

// Takes the whole 32-byte field from the cursor whatever the name length, so the next read starts
// at the following field. Unlike try_from, it keeps the case of the letters.
ConversionResult<Username> Username::read(ReadCursor& cursor) {
    auto field = cursor.read_bytes<32>();
    if (!field) {
        return std::unexpected(std::move(field.error()));
    }
    const auto nul = std::find(field->begin(), field->end(), u8{0});
    // Without a zero byte the name would fill all 32 bytes, one more than allowed, so it is
    // reported as a length of 32 against a maximum of 31.
    if (nul == field->end()) {
        return std::unexpected(ConversionError::unexpected_value(
            std::make_unique<UsernameError>(UsernameError::invalid_length(32, kMaxUsername))));
    }
    const auto length = static_cast<std::size_t>(nul - field->begin());
    // Just the bytes before the first zero are checked, so whatever follows the terminator cannot
    // make the name invalid.
    if (!kestrion_utils::conversion::is_valid_utf8(std::span<const u8>(field->data(), length))) {
        return std::unexpected(ConversionError::invalid_utf8());
    }
    Username name;
    std::copy(field->begin(), nul, name.bytes_.begin());
    name.length_ = length;
    return name;
}

// Reads a record of 128 + 12 + 1 + 3 + 4 = 148 bytes in strict field order. Each step moves the
// cursor, so steps cannot be swapped. A failed read returns at once, with the cursor already past
// the earlier fields.
ConversionResult<ServerInfo> ServerInfo::read(ReadCursor& cursor) {
    auto fail = [](ConversionError e) -> ConversionResult<ServerInfo> {
        return std::unexpected(std::move(e));
    };
    ServerInfo info;
    auto hostname = cursor.read_bytes<128>();
    if (!hostname) return fail(std::move(hostname.error()));
    info.hostname = *hostname;
    // The port fills bytes 0 and 1 of this group, and bytes 2 and 3 are passed over so that the
    // two identifiers start at 4 and 8.
    auto fixed = cursor.take(12);
    if (!fixed) return fail(std::move(fixed.error()));
    info.port = byte_order::get_le<u16>(*fixed, 0);
    info.zone_id = byte_order::get_le<u32>(*fixed, 4);
    info.node_id = byte_order::get_le<u32>(*fixed, 8);
    auto flag = cursor.read_bool();
    if (!flag) return fail(std::move(flag.error()));
    info.server_flag = *flag;
    // Passes over three bytes after the flag, which brings the following word to offset 144, a
    // multiple of four. Their values are not checked.
    for (int i = 0; i < 3; ++i) {
        auto skipped = cursor.read_u8();
        if (!skipped) return fail(std::move(skipped.error()));
    }
    auto extra = cursor.take(4);
    if (!extra) return fail(std::move(extra.error()));
    info.extra_word = byte_order::get_le<u32>(*extra, 0);
    return info;
}

namespace Object {
// Builds a 12-byte header followed by the data. The first four header bytes stay zero, and the
// type and length after them are big-endian.
std::expected<std::vector<u8>, WrapperInitializationError> new_as_wrapper(
    u32 type, std::span<const u8> data) {
    // The header is included in the check because the stored length covers it too.
    if (!fits_u32(data.size() + 12)) {
        ORVO_LOG_ERROR("Failed to convert data length {} into U32. Error: {}", data.size(),
                       "out of range integral type conversion attempted");
        return std::unexpected(WrapperInitializationError{});
    }
    std::vector<u8> out(12 + data.size(), 0);
    byte_order::put_be32(out, 4, type);
    // The length counts header and data, so 16 bytes of data are stored as 28.
    byte_order::put_be32(out, 8, static_cast<u32>(data.size() + 12));
    std::copy(data.begin(), data.end(), out.begin() + 12);
    return out;
}
}  // namespace Object

namespace e2e_enc_record {
// Builds a 28-byte header followed by the data. Its fields are little-endian, unlike those of the
// Object wrapper.
std::expected<std::vector<u8>, WrapperInitializationError> new_as_wrapper(
    u64 first, u64 second, u32 fragment1, u32 fragment2, std::span<const u8> data) {
    if (!fits_u32(data.size())) {
        ORVO_LOG_ERROR("Failed to convert data length {} into U32. Error: {}", data.size(),
                       "out of range integral type conversion attempted");
        return std::unexpected(WrapperInitializationError{});
    }
    std::vector<u8> out(28 + data.size(), 0);
    byte_order::put_le64(out, 0, first);
    byte_order::put_le64(out, 8, second);
    // This length leaves out the header, so 16 bytes of data are stored as 16 in a 44-byte record.
    byte_order::put_le32(out, 16, static_cast<u32>(data.size()));
    byte_order::put_le32(out, 20, fragment1);
    byte_order::put_le32(out, 24, fragment2);
    std::copy(data.begin(), data.end(), out.begin() + 28);
    return out;
}
}  // namespace e2e_enc_record

namespace extended_msg_s {
// The key handle starts at offset 12 of the fixed 20 bytes and ends exactly at the end. Bytes 2 to
// 3 and 8 to 11 are not written and stay zero.
std::vector<u8> from_key_handle(u64 key_handle) {
    std::vector<u8> out(20, 0);
    byte_order::put_le16(out, 0, 1);
    byte_order::put_le32(out, 4, 8);
    byte_order::put_le64(out, 12, key_handle);
    return out;
}
}  // namespace extended_msg_s

zoz_d2s_key_info zoz_d2s_key_info::new_key_info(u8 kind, u64 key_handle,
                                                std::span<const u32> node_ids) {
    zoz_d2s_key_info info;
    info.key_handle = key_handle;
    info.kind = kind;
    // Marks each slot as unused first. Zero could not serve as the mark, since it is also a valid
    // node identifier.
    info.slots.fill(0xFFFFFFFF);
    for (u32 id : node_ids) {
        // An identifier that is too large is logged and left out, and the rest are still
        // processed, so callers get no error for it.
        if (id >= info.slots.size()) {
            ORVO_LOG_WARN("KS001 Unrecognized node ID: {}. Skipping key sync for this node.", id);
            continue;
        }
        // A node is stored at the index equal to its own identifier, so input order does not
        // matter and a duplicate has no effect. Nodes 0 and 2 give 0, 0xFFFFFFFF, 2, with the mark
        // in the slots after them.
        info.slots[id] = id;
    }
    ORVO_LOG_TRACE("Key handle: {}, Sync info: [{}]", key_handle, fmt::join(info.slots, ", "));
    return info;
}

// The slots start at offset 16 and the kind is at 144, which leaves room for (144 - 16) / 4 = 32
// slots. Bytes 8 to 15 and the seven bytes after the kind stay zero.
std::vector<u8> zoz_d2s_key_info::to_bytes() const {
    std::vector<u8> out(152, 0);
    byte_order::put_le64(out, 0, key_handle);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        byte_order::put_le32(out, 16 + 4 * i, slots[i]);
    }
    out[144] = kind;
    return out;
}

// Checks run in the order role, username, signature, and the first failure is the one reported.
std::expected<mofn_approval, MofnApprovalError> mofn_approval::try_from_quorum_signature(
    const kestrion_core::Role& role, std::string_view username, std::span<const u8> signature) {
    using Kind = MofnApprovalError::Kind;
    mofn_approval record;
    // The numbers match rows of the user type table: 2 is CN_CRYPTO_OFFICER, 1 is CN_CRYPTO_USER
    // and 6 is CN_CRYPTO_PRE_OFFICER. Other roles are refused by name.
    switch (role.variant()) {
        case kestrion_core::Role::Variant::Admin:
            record.user_type = 2;
            break;
        case kestrion_core::Role::Variant::CryptoUser:
            record.user_type = 1;
            break;
        case kestrion_core::Role::Variant::UnactivatedAdmin:
            record.user_type = 6;
            break;
        default:
            return std::unexpected(MofnApprovalError(Kind::InvalidRole, role.display()));
    }
    auto name = Username::try_from(username);
    if (!name) {
        // Maps the username error to this function's own error type and keeps the offending length
        // for the message.
        return std::unexpected(
            name.error().kind() == UsernameError::Kind::NullInUsername
                ? MofnApprovalError(Kind::NullInUsername)
                : MofnApprovalError(Kind::InvalidUsernameLength, {}, name.error().given()));
    }
    if (signature.size() != kSignatureSize) {
        return std::unexpected(MofnApprovalError(Kind::InvalidSignatureLength));
    }
    // The name comes from the checked copy, so the record holds its lower-case form and not the
    // caller's spelling.
    record.user_name = name->bytes();
    std::copy(signature.begin(), signature.end(), record.signature.begin());
    return record;
}

// Fields follow each other without padding: the type at 0, the name at 1 and the signature at 33,
// 1 + 32 + 256 = 289 bytes in total.
std::vector<u8> mofn_approval::to_bytes() const {
    std::vector<u8> out;
    out.reserve(289);
    out.push_back(user_type);
    out.insert(out.end(), user_name.begin(), user_name.end());
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

std::string ComponentVersion::debug() const {
    return fmt::format("ComponentVersion {{ major: {}, minor: {} }}", major, minor);
}

// Both SP 800-108 builders use this mapping for HMAC. The values do not follow the digest size, so
// they cannot be computed from it. Zero comes back just for a value outside the enumeration.
u32 sp800_108_hmac_mechanism(HashAlgorithm digest) noexcept {
    switch (digest) {
        case HashAlgorithm::Sha1:
            return 0x221;
        case HashAlgorithm::Sha224:
            return 0x256;
        case HashAlgorithm::Sha256:
            return 0x251;
        case HashAlgorithm::Sha384:
            return 0x261;
        case HashAlgorithm::Sha512:
            return 0x271;
    }
    return 0;
}

namespace {
// Separate from the SP 800-108 mapping: the same digest has a different number here, so the two
// functions are not interchangeable.
u32 ecdh_kdf_mechanism(HashAlgorithm digest) {
    switch (digest) {
        case HashAlgorithm::Sha1:
            return 0xE0000002;
        case HashAlgorithm::Sha224:
            return 0xE0000005;
        case HashAlgorithm::Sha256:
            return 0xE0000006;
        case HashAlgorithm::Sha384:
            return 0xE0000007;
        case HashAlgorithm::Sha512:
            return 0xE0000008;
    }
    return 0;
}

bool counter_width_ok(u64 width) {
    return width == 8 || width == 16 || width == 24 || width == 32;
}
}  // namespace

namespace DeriveSymKeyArgsWithEcdhKdf {
// The result points into the public key and shared data without copying them, so both must stay
// alive and unchanged while it is in use.
std::expected<DeriveKeyArgs, EcdhWithKeyDerivationError> new_from_ecdh_with_kdf_derivation(
    u32 session, u64 base_key, HashAlgorithm digest, std::span<const u8> public_key,
    std::optional<std::span<const u8>> shared_data) {
    if (public_key.empty()) {
        return std::unexpected(EcdhWithKeyDerivationError::empty_public_key());
    }
    if (!fits_u32(public_key.size())) {
        return std::unexpected(
            EcdhWithKeyDerivationError::type_conversion_to_u32(public_key.size()));
    }
    if (shared_data && !fits_u32(shared_data->size())) {
        return std::unexpected(
            EcdhWithKeyDerivationError::type_conversion_to_u32(shared_data->size()));
    }
    DeriveKeyArgs a;
    a.session = session;
    a.base_key = base_key;
    a.mechanism = ecdh_kdf_mechanism(digest);
    // When no shared data is given, the pointer and length keep their defaults. A span that is
    // present but empty still sets both, with a length of 0.
    if (shared_data) {
        a.pointer_a = shared_data->data();
        a.length_a = static_cast<u32>(shared_data->size());
    }
    a.public_key = public_key.data();
    a.public_key_length = static_cast<u32>(public_key.size());
    return a;
}
}  // namespace DeriveSymKeyArgsWithEcdhKdf

namespace DeriveSymKeyArgsWithSp800_108Data {
// The label goes into the first pointer and length pair and the context into the second; swapping
// them would change the input to the derivation. Both are borrowed from the caller.
std::expected<DeriveKeyArgs, Sp800_108Error> new_from_sp800_108_key_derivation(
    u32 session, u64 base_key, KdfPrf function, std::span<const u8> label,
    std::span<const u8> context, u64 counter_width, u64 dkm_width, u32 counter_format) {
    using Kind = Sp800_108Error::Kind;
    // This form supports HMAC alone. AES-CMAC is accepted by the fixed input form below.
    if (function.kind == KdfPrf::Kind::AesCmac) {
        return std::unexpected(Sp800_108Error(Kind::UnsupportedKdfType, 0, function));
    }
    if (!counter_width_ok(counter_width)) {
        return std::unexpected(Sp800_108Error(Kind::InvalidCounterWidth, counter_width));
    }
    if (dkm_width != 16 && dkm_width != 32 && dkm_width != 64) {
        return std::unexpected(Sp800_108Error(Kind::InvalidDkmWidth, dkm_width));
    }
    if (!fits_u32(context.size())) {
        return std::unexpected(Sp800_108Error(Kind::ContextLengthTooLarge, context.size()));
    }
    if (!fits_u32(label.size())) {
        return std::unexpected(Sp800_108Error(Kind::LabelLengthTooLarge, label.size()));
    }
    DeriveKeyArgs a;
    a.session = session;
    a.base_key = base_key;
    a.counter_width = counter_width;
    // The stored format is one higher than the argument, so 0 is stored as 1.
    a.counter_format = counter_format + 1;
    a.dkm_width = dkm_width;
    a.mechanism = sp800_108_hmac_mechanism(function.digest);
    a.pointer_a = label.data();
    a.length_a = static_cast<u32>(label.size());
    a.pointer_b = context.data();
    a.length_b = static_cast<u32>(context.size());
    return a;
}
}  // namespace DeriveSymKeyArgsWithSp800_108Data

namespace DeriveSymKeyArgsWithSp800_108FixedInputData {
// The caller supplies the encoded input as one block, which goes into a third pointer and length
// pair in place of label and context. There is no output width argument here, so that field keeps
// its default.
std::expected<DeriveKeyArgs, Sp800_108Error> new_from_sp800_108_key_derivation(
    u32 session, u64 base_key, KdfPrf function, std::span<const u8> fixed_input_data,
    u64 counter_width, u32 extra_word) {
    using Kind = Sp800_108Error::Kind;
    if (!counter_width_ok(counter_width)) {
        return std::unexpected(Sp800_108Error(Kind::InvalidCounterWidth, counter_width));
    }
    if (!fits_u32(fixed_input_data.size())) {
        return std::unexpected(
            Sp800_108Error(Kind::FixedInputDataTooLarge, fixed_input_data.size()));
    }
    DeriveKeyArgs a;
    a.session = session;
    a.base_key = base_key;
    a.counter_width = counter_width;
    // The digest is read just for HMAC; with AES-CMAC it has no effect on the mechanism.
    a.mechanism = function.kind == KdfPrf::Kind::AesCmac
                      ? 0x90000000
                      : sp800_108_hmac_mechanism(function.digest);
    // An empty span still names the fixed-input form: the extra-word entry is sent.
    static constexpr u8 kEmpty = 0;
    // The one-byte constant is static, so its address stays valid after the return. It is never
    // meant to be read, because the length beside it is 0 in that case.
    a.pointer_c = fixed_input_data.data() != nullptr ? fixed_input_data.data() : &kEmpty;
    a.length_c = static_cast<u32>(fixed_input_data.size());
    a.extra_word = extra_word;
    return a;
}
}  // namespace DeriveSymKeyArgsWithSp800_108FixedInputData

// ------------------------------------------------------------------ enumerations

std::span<const EnumRow> service_rows() noexcept {
    return kServiceRows;
}
std::span<const EnumRow> user_type_rows() noexcept {
    return kUserTypeRows;
}
std::span<const EnumRow> key_type_rows() noexcept {
    return kKeyTypeRows;
}
std::span<const EnumRow> hash_type_rows() noexcept {
    return kHashTypeRows;
}
std::span<const EnumRow> component_type_rows() noexcept {
    return kComponentTypeRows;
}

// The five conversions below share one search and differ in table and result type. An unknown
// number gives an empty optional, which callers must check before use.
std::optional<Service> service_from(i64 value) noexcept {
    return from_rows<Service>(kServiceRows, value);
}
std::optional<UserType> user_type_from(i64 value) noexcept {
    return from_rows<UserType>(kUserTypeRows, value);
}
// Returns the plain number rather than an enumeration, so here the search serves purely as a check
// that the key type is listed.
std::optional<i32> key_type_from(i64 value) noexcept {
    return from_rows<i32>(kKeyTypeRows, value);
}
std::optional<HashType> hash_type_from(i64 value) noexcept {
    return from_rows<HashType>(kHashTypeRows, value);
}
std::optional<qelvo_component_type> component_type_from(i64 value) noexcept {
    return from_rows<qelvo_component_type>(kComponentTypeRows, value);
}

// Works on whichever table is passed in, so the caller must pair the value with its own table: 1
// is DSA among key types but MD5_TYPE among hash types.
std::string_view enum_name(std::span<const EnumRow> rows, i64 value) noexcept {
    for (const auto& row : rows) {
        if (row.value == value) {
            return row.name;
        }
    }
    return {};
}

}  // namespace orvo_api_sys
