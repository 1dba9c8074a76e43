/*
 * Turns key-derivation calls into captured HSM requests and turns the replies into a point or a
 * key handle. The create functions run an orvo_api_sys builder inside HsmRequest::from_vdr2_fn,
 * which hands the builder a CapturedRequest, and the process functions read the matching replies.
 * The two derivations that return a handle share derive_template for serializing attributes and
 * sub-templates; point multiplication has no template and instead relies on the curve table for
 * its buffer sizes. Nothing is remembered between a request and its response, so the caller has to
 * pair them.
 */
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/common/ffi_error.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>

#include <algorithm>
#include <array>

namespace orvo_marshaling::key_mgmt::derive {

// A row holds the curve number given to the builder and the coordinate length in bytes, rounded up
// where the bits do not fill whole bytes: P-521 needs 521 / 8 = 65.125, hence 66.
HsmCurve hsm_curve(CurveId curve) noexcept {
    // Indexed by the curve's position in CurveId.
    static constexpr std::array<HsmCurve, 7> table{{
        {0, 24},    // P-192
        {2, 32},    // P-256
        {34, 32},   // secp256k1
        {1, 28},    // P-224
        {3, 48},    // P-384
        {4, 66},    // P-521
        {258, 32},  // Ed25519
    }};
    // Only the position links a row to its curve and the index is not range-checked, so a curve
    // added to CurveId needs a row at the same position and a larger array size.
    return table[static_cast<std::size_t>(curve.value())];
}

namespace {

// The template bytes and their two size numbers, each checked to fit in 32 bits.
struct DeriveTemplate {
    template_::Template template_;
    std::uint32_t length = 0;
    // This comes from the template itself and is independent of the byte length; the builders take
    // both.
    std::uint32_t count = 0;
};

template <class E>
std::expected<DeriveTemplate, E> derive_template(std::vector<attribute::Attribute> attributes,
                                                 template_::SubTemplates sub_templates) {
    // Both arguments are consumed, so a caller cannot reuse its attributes after a failure.
    auto built = template_::from_attributes_to_template(std::move(attributes),
                                                        std::move(sub_templates), std::nullopt);
    if (!built) {
        return std::unexpected(
            split_template_error<E>(std::move(built.error()), E::Variant::Internal));
    }
    const auto length = to_u32(built->buffer.size());
    // The builders take 32-bit sizes. A buffer above 4294967295 bytes ends here with its real size
    // in the error instead of being cut to a wrong small number.
    if (!length) {
        return std::unexpected(E(E::Variant::TypeConversionToU32,
                                 {kestrion_core::number_field(built->buffer.size())}));
    }
    const auto count = to_u32(built->count);
    if (!count) {
        return std::unexpected(
            E(E::Variant::TypeConversionToU32, {kestrion_core::number_field(built->count)}));
    }
    // The two numbers were taken before this move, so they do not depend on the moved-from
    // template.
    return DeriveTemplate{std::move(*built), *length, *count};
}

}  // namespace
}  // namespace orvo_marshaling::key_mgmt::derive

namespace orvo_marshaling::key_mgmt::derive::ec_point_mult {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::derive::ec_point_mult";

// A big-endian number shorter than the coordinate length, zero-extended on the left so that the
// builder never reads past its end.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> value, std::size_t length) {
    // Leading zeros leave a big-endian number unchanged: a 30-byte value for a 32-byte coordinate
    // gets two of them. A value that already has the full length or more comes back as it is.
    if (value.size() < length) {
        value.insert(value.begin(), length - value.size(), 0);
    }
    return value;
}
}  // namespace

// The scalar and the point's coordinates reach the builder as bare pointers with no lengths, so
// their size follows from the curve number alone. That is why all three are padded first; on P-256
// an empty scalar becomes 32 zero bytes.
std::expected<HsmRequest, CreateEcPointMultiplicationRequestError>
create_ec_point_multiplication_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                       CurveId curve, std::vector<std::uint8_t> scalar,
                                       EcPoint point) {
    const HsmCurve hsm = hsm_curve(curve);
    const auto operand = padded(std::move(scalar), hsm.coordinate_length);
    const auto x = padded(std::move(point.x), hsm.coordinate_length);
    const auto y = padded(std::move(point.y), hsm.coordinate_length);
    // The builder's signature asks for result pointers. These two buffers are not read afterwards;
    // the computed point arrives in the HSM's reply and is taken apart by
    // process_ec_point_multiplication_response.
    std::vector<std::uint8_t> result_x(hsm.coordinate_length);
    std::vector<std::uint8_t> result_y(hsm.coordinate_length);
    // The lambda refers to locals of this function, so it must not be kept beyond this call.
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2PointMulWithScalarOnHSM(
            session_handle, 0, hsm.number, operand.data(), key_handle, x.data(), y.data(),
            result_x.data(), result_y.data(), nullptr, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<CreateEcPointMultiplicationRequestError>(
            log_target, std::move(request.error()),
            CreateEcPointMultiplicationRequestError::Variant::Internal));
    }
    return std::move(*request);
}

// The response is taken by value so that its payload can be wiped here. A caller that keeps no
// other use for it should move it in, because a copy would leave the caller's own bytes untouched.
std::expected<EcPoint, ProcessEcPointMultiplicationResponseError>
process_ec_point_multiplication_response(HsmResponse response) {
    using E = ProcessEcPointMultiplicationResponseError;
    // The point is the shared secret of an ECDH: no copy of it outlives this call.
    struct Wipe {
        // Refers to the payload instead of owning it, so the payload must not be moved away or
        // reallocated later in this function, or the wipe would miss the secret bytes.
        std::vector<std::uint8_t>& bytes;
        // Runs on each return path, errors included, once the return value has been built.
        // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
        // optimized away.
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{response.payload};
    // The status comes before the length check, so a firmware failure is reported as Firmware even
    // if its payload has an odd size.
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(E(E::Variant::Firmware, std::move(status.error())));
    }
    const auto& payload = response.payload;
    KLOG_TRACE("Successfully verified Point Multiplication response packet. Payload length: {}",
               payload.size());
    // The two coordinates follow each other with no length field, so equal halves are the only way
    // to separate them. An empty payload passes and gives two empty coordinates.
    if (payload.size() % 2 != 0) {
        return std::unexpected(
            E(E::Variant::PayloadProcessing,
              {kestrion_core::plain_field("Expected payload length to be divisible by 2.")}));
    }
    // With 64 bytes, half is 32: bytes 0 to 31 become x and bytes 32 to 63 become y.
    const auto half = static_cast<std::ptrdiff_t>(payload.size() / 2);
    return EcPoint{{payload.begin(), payload.begin() + half},
                   {payload.begin() + half, payload.end()}};
}

}  // namespace orvo_marshaling::key_mgmt::derive::ec_point_mult

namespace orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation {
namespace {
constexpr std::string_view log_target =
    "orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation";
}

// Builds the argument record before the template, so when both the record inputs and an attribute
// are bad, the caller sees DeriveSymKeyArgsCreation.
std::expected<HsmRequest, CreateEcdhWithKdfRequestError> create_ecdh_with_key_derivation_request(
    std::uint32_t session_handle, std::uint64_t base_key_handle, kestrion_core::HashAlgorithm kdf,
    std::vector<attribute::Attribute> attributes, template_::SubTemplates sub_templates,
    std::vector<std::uint8_t> peer_public_key,
    std::optional<std::vector<std::uint8_t>> shared_info) {
    using E = CreateEcdhWithKdfRequestError;
    // Keeps absent and empty shared info apart: absent leaves the optional unset, while an empty
    // vector gives a span of length zero. The span borrows from the shared_info parameter, which
    // lives until the function returns.
    std::optional<std::span<const std::uint8_t>> shared;
    if (shared_info) {
        shared = std::span<const std::uint8_t>(*shared_info);
    }
    auto record = orvo_api_sys::DeriveSymKeyArgsWithEcdhKdf::new_from_ecdh_with_kdf_derivation(
        session_handle, base_key_handle, kdf, peer_public_key, shared);
    if (!record) {
        return std::unexpected(E(E::Variant::DeriveSymKeyArgsCreation, std::move(record.error())));
    }
    auto built = derive_template<E>(std::move(attributes), std::move(sub_templates));
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2DeriveKeyWithTemplate(&*record, built->template_.buffer.data(),
                                                       built->length, built->count, captured);
    });
    if (!request) {
        return std::unexpected(common::ffi_error_into<E>(log_target, std::move(request.error()),
                                                         E::Variant::Internal));
    }
    return std::move(*request);
}

// The derived secret itself is not returned, only a 64-bit handle. The texts are format patterns
// with two, zero, one and zero placeholders in that order, and a reworded text has to keep its
// number.
std::expected<std::uint64_t, FirmwareError> process_ecdh_with_kdf_response(HsmResponse response) {
    return read_handle_reply(
        response,
        {log_target, "Failed to process response of key derivation. Response: {}. Error: {}",
         "Successfully processed key derivation response.",
         "HSM failed to handle key derivation: {}.", "Key derivation successful."});
}

}  // namespace orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation

namespace orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation {
namespace {
constexpr std::string_view log_target =
    "orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation";
}

std::expected<HsmRequest, CreateOrvoSp800_108KeyDerivationRequestError>
OrvoSp800_108KeyDerivation::create_request(std::uint32_t session_handle,
                                           std::uint64_t base_key_handle, orvo_api_sys::KdfPrf prf,
                                           Sp800_108DataType input,
                                           std::vector<attribute::Attribute> attributes,
                                           template_::SubTemplates sub_templates) {
    using E = CreateOrvoSp800_108KeyDerivationRequestError;
    namespace api = orvo_api_sys;
    // Both alternatives end in the same DeriveKeyArgs result, which lets one builder call and one
    // error path below serve either kind of input.
    auto record = std::visit(
        [&](const auto& data) -> std::expected<api::DeriveKeyArgs, api::Sp800_108Error> {
            using T = std::decay_t<decltype(data)>;
            // The choice is made at compile time because the alternatives have different members.
            // A further alternative in the variant would land in the else branch and fail to
            // compile unless it has the members used there.
            if constexpr (std::is_same_v<T, Sp800_108FixedInput>) {
                return api::DeriveSymKeyArgsWithSp800_108FixedInputData::
                    new_from_sp800_108_key_derivation(session_handle, base_key_handle, prf,
                                                      data.fixed_input_data, data.counter_width,
                                                      data.fixed_input_option);
            } else {
                // The counter position travels as a number: counter_after set to true gives 1,
                // false gives 0.
                return api::DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
                    session_handle, base_key_handle, prf, data.label, data.context,
                    data.counter_width, data.dkm_width, data.counter_after ? 1 : 0);
            }
        },
        input);
    if (!record) {
        return std::unexpected(E(E::Variant::DeriveSymKeyArgsCreation, std::move(record.error())));
    }
    auto built = derive_template<E>(std::move(attributes), std::move(sub_templates));
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    auto request = HsmRequest::from_vdr2_fn([&](api::CapturedRequest* captured) {
        return api::Vdr2DeriveKeyHmacKdfpkcs(&*record, built->template_.buffer.data(),
                                             built->length, built->count, captured);
    });
    if (!request) {
        // Moved into a local so that its kind and code can be examined first and the whole error
        // can still be passed on afterwards.
        auto error = std::move(request.error());
        // Both the kind and the code must match before the failure is blamed on the derivation
        // data. The code is reported as eight hex digits, so 31 would read 0x0000001F; other
        // failures take the general conversion.
        if (error.kind() == common::HsmRequestFfiError::Kind::FfiUnhandledRc &&
            error.code() == kInvalidArgumentsCode) {
            KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
            return std::unexpected(
                E(E::Variant::InvalidSp800_108Data,
                  {kestrion_core::plain_field(fmt::format("0x{:08X}", error.code()))}));
        }
        return std::unexpected(
            common::ffi_error_into<E>(log_target, std::move(error), E::Variant::Internal));
    }
    return std::move(*request);
}

// Reads the same kind of handle reply as the ECDH derivation; only the log target and the texts
// differ.
std::expected<std::uint64_t, FirmwareError> OrvoSp800_108KeyDerivation::process_response(
    HsmResponse response) {
    return read_handle_reply(
        response,
        {log_target,
         "Failed to process response of SP800-108 key derivation. Response: {}. Error: {}",
         "Successfully processed SP800-108 key derivation response.",
         "HSM failed to handle SP800-108 key derivation: {}.",
         "SP800-108 key derivation successful."});
}

}  // namespace orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation
