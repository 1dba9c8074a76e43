/*
 * Builds requests that wrap a key or unwrap one into the HSM, and reads the replies. Wrapping has
 * a single builder, which maps the mechanism and hash to vendor numbers, and a parser that cuts
 * the wrapped bytes out of the reply. The unwrap classes for AES key wrap, AES CBC and RSA are
 * thin adapters: each picks the mechanism, hash and initial value, then all end in
 * create_request_inner, which builds the attribute template and makes the vendor call. Unwrap
 * replies go through read_handle_reply and give the handle of the new key.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <algorithm>

namespace orvo_marshaling::wrap_key {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::wrap_key";
// The parser reads a 4-byte code at offset 0 and a 4-byte length at offset 16, so the fixed part
// ends at 16 + 4 = 20.
constexpr std::size_t kWrapReplyMinimum = 20;
using V = WrapKeyRequestError::Variant;

// Decides which mechanisms take an 8-byte initial value when wrapping; the others accept none.
bool is_aes(KeyWrapMechanism mechanism) {
    return mechanism == KeyWrapMechanism::AesZeroPad || mechanism == KeyWrapMechanism::AesPkcsPad ||
           mechanism == KeyWrapMechanism::AesNoPad;
}

std::expected<std::vector<std::uint8_t>, FirmwareError> processing_failed() {
    return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
}
}  // namespace

// The table is indexed by the enumerator's value, with no range check. Its rows must therefore
// stay in the order in which KeyWrapMechanism numbers its members, and a new member needs a row at
// its own position.
std::uint32_t mechanism_number(KeyWrapMechanism mechanism) noexcept {
    constexpr std::uint32_t numbers[] = {kMechanismAesKeyWrapZeroPad,
                                         kMechanismAesKeyWrapPkcs5,
                                         kMechanismAesKeyWrapNoPad,
                                         0x1054,
                                         0x9,
                                         0x1};
    return numbers[static_cast<std::size_t>(mechanism)];
}

// An absent hash becomes kNoHash, so the vendor call still gets a number for mechanisms that use
// no hash.
std::uint32_t hash_number(std::optional<HashAlgorithm> hash) noexcept {
    return hash ? kestrion_core::constants::hash_algorithm::hsm_hash_number(*hash) : kNoHash;
}

std::expected<HsmRequest, WrapKeyRequestError> create_wrap_key_request(
    std::uint32_t session_handle, std::uint64_t wrapping_key_handle, std::uint64_t key_handle,
    KeyWrapMechanism mechanism, std::optional<HashAlgorithm> hash, std::uint32_t max_wrapped_length,
    std::optional<std::vector<std::uint8_t>> initial_value, bool with_template) {
    const std::uint32_t mechanism_id = mechanism_number(mechanism);
    const std::uint32_t hash_id = hash_number(hash);
    // An initial value may be left out for any mechanism, but if present its size must match
    // exactly. AES mechanisms need 8 bytes, so 16 are refused with 16 in the error; for the rest
    // only an empty vector passes.
    if (initial_value && initial_value->size() != (is_aes(mechanism) ? 8U : 0U)) {
        return std::unexpected(WrapKeyRequestError(
            V::InvalidIVLength, {kestrion_core::number_field(initial_value->size())}));
    }
    // An absent and an empty initial value both end up as a null pointer, because data() of an
    // empty vector need not be null.
    const std::uint8_t* iv =
        initial_value && !initial_value->empty() ? initial_value->data() : nullptr;
    // The buffer and its length are lent to the vendor call by pointer and must live until
    // from_vdr2_fn returns. The wrapped key itself is not taken from here:
    // process_wrap_key_response_blob reads it from the reply.
    std::vector<std::uint8_t> output(max_wrapped_length);
    std::uint32_t output_length = max_wrapped_length;
    // The last flag before captured is inverted: with_template true sends 0, false sends 1.
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2WrapKey5(session_handle, wrapping_key_handle, key_handle, iv,
                                          mechanism_id, hash_id, output.data(), &output_length,
                                          with_template ? 0 : 1, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<WrapKeyRequestError>(
            log_target, std::move(request.error()), V::Internal, false));
    }
    return std::move(*request);
}

std::expected<std::vector<std::uint8_t>, FirmwareError> process_wrap_key_response_blob(
    const HsmResponse& response) {
    // The outer status comes first, so a reply that the HSM marked as failed is reported with that
    // error and its payload is not parsed.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(std::move(status.error()));
    }
    const std::span<const std::uint8_t> payload(response.payload);
    KLOG_TRACE("WrapKey response: [{:02X}]", fmt::join(payload, ", "));
    // Both fixed-offset reads below depend on this check to stay inside the payload.
    if (payload.size() < kWrapReplyMinimum) {
        KLOG_ERROR("Expect response from wrap key to be at least {} bytes", kWrapReplyMinimum);
        return processing_failed();
    }
    const auto code = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 0);
    // The reply's integers are big-endian, and the length counts only the bytes after the fixed
    // 20.
    const auto length = orvo_api_sys::byte_order::get_be<std::uint32_t>(payload, 16);
    // The inner code is judged before the length is used, so a failed wrap reports the HSM's own
    // error and not a complaint about missing data.
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        KLOG_ERROR("HSM failed to wrap key: {}.", code);
        return std::unexpected(std::move(mapped.error()));
    }
    const auto rest = payload.subspan(kWrapReplyMinimum);
    // Comparing with what is left avoids adding to a length that came from the reply. With a
    // 60-byte payload, 40 bytes remain: a length of 40 passes and 41 is refused.
    if (rest.size() < length) {
        KLOG_ERROR(
            "Expect variable-sized section of response from wrap key to be at least {} bytes; "
            "it's actually {} bytes",
            length, rest.size());
        return processing_failed();
    }
    KLOG_TRACE("Successfully processed wrap key response.");
    // Copies just the announced length, so extra bytes behind the wrapped key are dropped: 40
    // remaining bytes with a length of 24 give 24.
    return std::vector<std::uint8_t>(rest.begin(), rest.begin() + length);
}

}  // namespace orvo_marshaling::wrap_key

namespace orvo_marshaling::key_mgmt::unwrap {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::unwrap";
using E = CreateUnwrapKeyRequestError;
}  // namespace

// Common end of the unwrap builders. It takes the mechanism and hash as vendor numbers and does
// not check that they, or the initial value's size, suit each other; that is left to the adapters.
// The vectors are taken by value so that callers can move them in.
std::expected<HsmRequest, CreateUnwrapKeyRequestError> create_request_inner(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, std::uint32_t hash_number, std::uint32_t mechanism,
    std::optional<std::vector<std::uint8_t>> initial_value,
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates,
    ShareUsers share_users) {
    // The vendor call wants 32-bit lengths. Each conversion has its own error variant, which tells
    // whether the wrapped key, the template or the attribute count was too big.
    const auto wrapped_length = to_u32(wrapped_key.size());
    if (!wrapped_length) {
        return std::unexpected(E(E::Variant::WrappedKeyLengthConversion,
                                 {kestrion_core::number_field(wrapped_key.size())}));
    }
    KLOG_TRACE("Wrapped key length is {}", *wrapped_length);
    // Consumes attributes, sub_templates and share_users, so none of them may be used after this
    // line. The result owns the buffer that the vendor call later reads through a pointer, so it
    // has to stay alive until the request is built.
    auto template_ = template_::from_attributes_to_template(
        std::move(attributes), std::move(sub_templates), std::move(share_users));
    if (!template_) {
        return std::unexpected(
            whole_template_error<E>(std::move(template_.error()), E::Variant::Internal));
    }
    const auto template_length = to_u32(template_->buffer.size());
    if (!template_length) {
        return std::unexpected(E(E::Variant::TemplateLengthConversion,
                                 {kestrion_core::number_field(template_->buffer.size())}));
    }
    KLOG_TRACE("Template length is {}", *template_length);
    const auto count = to_u32(template_->count);
    if (!count) {
        return std::unexpected(E(E::Variant::AttributeCountConversion,
                                 {kestrion_core::number_field(template_->count)}));
    }
    KLOG_TRACE("Attribute count is {}", *count);
    // An absent initial value is sent as a null pointer with length 0.
    const std::uint8_t* iv = initial_value ? initial_value->data() : nullptr;
    const std::uint32_t iv_length =
        initial_value ? static_cast<std::uint32_t>(initial_value->size()) : 0;
    // Only an output slot that the vendor call requires; its content is not returned. The handle
    // of the unwrapped key comes from the reply, through the process functions below.
    std::uint64_t handle = 0;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2UnWrapWithTemplate2(
            session_handle, wrapped_key.data(), *wrapped_length, unwrapping_key_handle, iv,
            iv_length, mechanism, hash_number, template_->buffer.data(), *template_length, *count,
            &handle, captured);
    });
    if (!request) {
        return std::unexpected(E(E::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<HsmRequest, CreateUnwrapKeyRequestError>
create_request_with_hash_algorithm_and_mechanism_type(
    std::uint32_t session_handle, std::vector<std::uint8_t> wrapped_key,
    std::uint64_t unwrapping_key_handle, kestrion_core::HashAlgorithm hash, std::uint32_t mechanism,
    std::vector<attribute::Attribute> attributes, SubTemplates sub_templates,
    ShareUsers share_users) {
    // The hash is not optional here, so the number comes from the algorithm table and not from
    // kNoHash.
    const std::uint32_t number = wrap_key::hash_number(hash);
    KLOG_TRACE("Hash type is {}", orvo_api_sys::enum_name(orvo_api_sys::hash_type_rows(),
                                                          static_cast<std::int32_t>(number)));
    // Mechanisms that come this way carry no initial value.
    return create_request_inner(session_handle, std::move(wrapped_key), unwrapping_key_handle,
                                number, mechanism, std::nullopt, std::move(attributes),
                                std::move(sub_templates), std::move(share_users));
}

std::expected<std::uint64_t, FirmwareError> process_unwrap_key_response_common(
    const HsmResponse& response) {
    // The texts are matched by position and used as format strings, so keep their order and their
    // number of placeholders: two in the first, one in the third.
    return read_handle_reply(
        response, {log_target, "Failed to process unwrap key response. Response: {}. Error: {}",
                   "Successfully processed unwrap key response.", "HSM failed to unwrap key: {}.",
                   "Unwrap key successful."});
}

}  // namespace orvo_marshaling::key_mgmt::unwrap

namespace orvo_marshaling::key_mgmt::unwrap_key {
std::expected<std::uint64_t, FirmwareError> process_unwrap_key_response(
    const common::HsmResponse& response) {
    // Same reading as process_unwrap_key_response_common; only the log target differs, so changes
    // to the messages belong in both places.
    return read_handle_reply(
        response, {"orvo_marshaling::key_mgmt::unwrap_key",
                   "Failed to process unwrap key response. Response: {}. Error: {}",
                   "Successfully processed unwrap key response.", "HSM failed to unwrap key: {}.",
                   "Unwrap key successful."});
}
}  // namespace orvo_marshaling::key_mgmt::unwrap_key

namespace orvo_marshaling::aes_wrap_unwrap {

// The mechanism is a template argument, so each AES key wrap variant is its own type and the
// caller cannot pass a wrong number at run time.
template <std::uint32_t Mechanism>
std::expected<common::HsmRequest, CreateUnwrapKeyRequestError>
AesKeyWrapUnwrapKey<Mechanism>::create_request(std::uint32_t session_handle,
                                               std::vector<std::uint8_t> wrapped_key,
                                               std::uint64_t unwrapping_key_handle,
                                               std::uint64_t initial_value,
                                               std::vector<attribute::Attribute> attributes,
                                               key_mgmt::template_::SubTemplates sub_templates,
                                               key_mgmt::template_::ShareUsers share_users) {
    std::vector<std::uint8_t> iv(8);
    // The integer is stored with its lowest byte first: 0x0102030405060708 becomes 08 07 06 05 04
    // 03 02 01. A caller holding the initial value as bytes must load it as little-endian to keep
    // their order.
    orvo_api_sys::byte_order::put_le<std::uint64_t>(iv, 0, initial_value);
    return key_mgmt::unwrap::create_request_inner(
        session_handle, std::move(wrapped_key), unwrapping_key_handle, wrap_key::kNoHash, Mechanism,
        std::move(iv), std::move(attributes), std::move(sub_templates), std::move(share_users));
}

// The member is defined in this source file, so other files can link only against the mechanisms
// instantiated here. A further one needs its own line.
template struct AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapNoPad>;
template struct AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapZeroPad>;
template struct AesKeyWrapUnwrapKey<wrap_key::kMechanismAesKeyWrapPkcs5>;

}  // namespace orvo_marshaling::aes_wrap_unwrap

namespace orvo_marshaling::aes_cbc_wrap_unwrap {

std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
AesCbcNoPaddingUnwrapKey::create_request(std::uint32_t session_handle,
                                         std::vector<std::uint8_t> wrapped_key,
                                         std::uint64_t unwrapping_key_handle,
                                         std::array<std::uint8_t, 16> initial_value,
                                         std::vector<attribute::Attribute> attributes,
                                         key_mgmt::template_::SubTemplates sub_templates) {
    // The std::array parameter fixes the initial value at 16 bytes, the AES block size, so no
    // length check is needed. There is no parameter for share users, hence the closing nullopt.
    return key_mgmt::unwrap::create_request_inner(
        session_handle, std::move(wrapped_key), unwrapping_key_handle, wrap_key::kNoHash,
        wrap_key::kMechanismAesCbc,
        std::vector<std::uint8_t>(initial_value.begin(), initial_value.end()),
        std::move(attributes), std::move(sub_templates), std::nullopt);
}

}  // namespace orvo_marshaling::aes_cbc_wrap_unwrap

namespace orvo_marshaling::rsa::rsa_pkcs::wrap_unwrap {

std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
RsaPkcsUnwrapKey::create_request(std::uint32_t session_handle,
                                 std::vector<std::uint8_t> wrapped_key,
                                 std::uint64_t unwrapping_key_handle,
                                 std::vector<attribute::Attribute> attributes,
                                 key_mgmt::template_::SubTemplates sub_templates,
                                 key_mgmt::template_::ShareUsers share_users) {
    // PKCS #1 v1.5 unwrapping needs neither hash nor initial value, so both are sent as absent.
    // The mechanism comes from the same table as for wrapping, which keeps the two directions in
    // step.
    return key_mgmt::unwrap::create_request_inner(
        session_handle, std::move(wrapped_key), unwrapping_key_handle, wrap_key::kNoHash,
        wrap_key::mechanism_number(wrap_key::KeyWrapMechanism::RsaPkcs), std::nullopt,
        std::move(attributes), std::move(sub_templates), std::move(share_users));
}

}  // namespace orvo_marshaling::rsa::rsa_pkcs::wrap_unwrap

namespace orvo_marshaling::rsa::wrap_unwrap {

template <wrap_key::KeyWrapMechanism Mechanism>
std::expected<common::HsmRequest, key_mgmt::unwrap::CreateUnwrapKeyRequestError>
RsaHashedUnwrapKey<Mechanism>::create_request(std::uint32_t session_handle,
                                              std::vector<std::uint8_t> wrapped_key,
                                              std::uint64_t unwrapping_key_handle,
                                              std::vector<attribute::Attribute> attributes,
                                              key_mgmt::template_::SubTemplates sub_templates,
                                              key_mgmt::template_::ShareUsers share_users,
                                              kestrion_core::HashAlgorithm hash) {
    // Unlike the other adapters, this one passes a hash chosen by the caller, which has to be the
    // one the key was wrapped with.
    return key_mgmt::unwrap::create_request_with_hash_algorithm_and_mechanism_type(
        session_handle, std::move(wrapped_key), unwrapping_key_handle, hash,
        wrap_key::mechanism_number(Mechanism), std::move(attributes), std::move(sub_templates),
        std::move(share_users));
}

// Just these two mechanisms can be linked from other files, since the definition above is not in a
// header.
template struct RsaHashedUnwrapKey<wrap_key::KeyWrapMechanism::RsaOaep>;
template struct RsaHashedUnwrapKey<wrap_key::KeyWrapMechanism::RsaAes>;

}  // namespace orvo_marshaling::rsa::wrap_unwrap
