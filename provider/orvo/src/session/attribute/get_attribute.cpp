// Single-attribute, EC curve and EC point reads of one key, each through an HSM that holds it.
#include "get_attribute.hpp"

#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <openssl_sys_binding/ed_key_encoding.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>
#include <orvo_marshaling/export_public_key/export_public_key.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>

#include "../object_services_common.hpp"

namespace provider_orvo::session::attribute {

namespace {

constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::attribute::get_attribute";

namespace wire = orvo_marshaling::attribute::get_attribute;
namespace wire_export = orvo_marshaling::export_public_key;
namespace ecpk = openssl_sys_binding::ec_public_key_encoding;
namespace ed = openssl_sys_binding::ed_key_encoding;
using namespace object_services::detail;
using kestrion_core::Bytes;
using kestrion_core::SharedInnerError;
using kestrion_core::objects::attributes::Kind;
using kestrion_core::session::attribute::GetAttributeError;
using R = GetAttributeRequestError;
using O = GetObjectAttributesError;

template <class Inner>
SharedInnerError share(Inner&& inner) {
    return std::make_shared<std::remove_cvref_t<Inner>>(std::forward<Inner>(inner));
}

GetAttributeErrorResponse entry(GetAttributeError::Variant variant, Kind kind) {
    return {GetAttributeError(variant), kind, std::nullopt};
}

}  // namespace

R from_create_request_error(wire::CreateGetAttributeRequestError error) {
    using V = wire::CreateGetAttributeRequestError::Variant;
    switch (error.variant()) {
        case V::DataBufferTooLarge:
            return R(R::Variant::DataBufferTooLarge);
        case V::DataBufferTooSmall:
            return R(R::Variant::DataBufferTooSmall);
        case V::UnsupportedAttribute:
            KLOG_ERROR("{}", error.message());
            return R(R::Variant::AttributeTypeInvalid);
        default:
            return internal<R>(std::move(error));
    }
}

static R from_firmware_error(const FirmwareError& error) {
    std::optional<R> mapped;
    switch (error.variant()) {
        case FV::FunctionFailed:
            mapped = provider<R>(CommonProviderError::Variant::FunctionFailed);
            break;
        case FV::DeviceFailure:
            mapped = device<R>(CommonDeviceError::Variant::DeviceError);
            break;
        case FV::UserNotLoggedIn:
            mapped =
                R(CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
            break;
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            mapped = R(R::Variant::InvalidObject);
            break;
        case FV::AttributeTypeInvalid:
            mapped = R(R::Variant::AttributeTypeInvalid);
            break;
        case FV::TokenNotPresent:
            mapped = device<R>(CommonDeviceError::Variant::Disconnected);
            break;
        default:
            return internal<R>(error);
    }
    KLOG_ERROR("{}", error.message());
    return std::move(*mapped);
}

R from_response_error(wire::GetAttributeResponseError error) {
    using V = wire::GetAttributeResponseError::Variant;
    if (error.variant() == V::DataBufferTooSmall) return R(R::Variant::DataBufferTooSmall);
    if (error.variant() == V::FirmwareError) {
        if (const auto* firmware = error.embedded<FirmwareError>())
            return from_firmware_error(*firmware);
    }
    return internal<R>(std::move(error));
}

namespace {

boost::asio::awaitable<std::expected<HsmRequest, R>> create_get_attribute_request_for_connection(
    ConnectionPtr connection, std::uint64_t handle, Attribute attribute) {
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<R>(std::move(session_handle.error())));
    KLOG_TRACE("Generating a request packet to send over e2e");
    auto request = wire::create_get_attribute_request(*session_handle, handle, attribute);
    if (!request) co_return std::unexpected(from_create_request_error(std::move(request.error())));
    co_return std::move(*request);
}

// The key's handle on the HSMs, or why it has none usable.
template <class E>
boost::asio::awaitable<std::expected<std::uint64_t, E>> resolve_handle(
    const std::shared_ptr<RirazuSessionInternal>& session, const HsmKey& key) {
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle) co_return std::unexpected(E::from_get_hsm_connection_error(handle.error()));
    if (!*handle) co_return std::unexpected(availability_failed<E>(key));
    co_return **handle;
}

// The value bytes of one attribute, from one HSM holding the key.
boost::asio::awaitable<std::expected<Bytes, R>> get_attribute_from_hsm(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Attribute attribute) {
    auto handle = co_await resolve_handle<R>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
    auto builder = [handle = *handle, attribute](ConnectionPtr connection) {
        return create_get_attribute_request_for_connection(std::move(connection), handle,
                                                           attribute);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<R>(
        key, std::move(builder));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto bytes = wire::process_get_attribute_response(std::move(sent->first));
    if (!bytes) {
        co_await update_connection_metrics_from_kestrion_inner_error(bytes.error(), sent->second);
        co_return std::unexpected(from_response_error(std::move(bytes.error())));
    }
    co_return std::move(*bytes);
}

// The error type of the export loop: no HSM holding the key is "not found" there.
class ExportError final : public GetObjectAttributesError {
  public:
    ExportError(GetObjectAttributesError error)  // NOLINT: the fetch's own error
        : GetObjectAttributesError(std::move(error)) {}
    template <class Common>
    requires std::is_base_of_v<kestrion_core::KestrionInnerError, Common> ExportError(
        Common common)  // NOLINT: the common forms convert as for the fetch's error
        : GetObjectAttributesError(std::move(common)) {}
    static ExportError from_get_hsm_connection_error(const GetHsmConnectionError& error) {
        return connection_choice(error, key_usage<O>(CommonKeyUsageError::Variant::KeyNotFound));
    }
};

boost::asio::awaitable<std::expected<HsmRequest, ExportError>>
create_export_public_key_request_for_connection(ConnectionPtr connection, std::uint64_t handle) {
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(
            errors::map_common_errors<ExportError>(std::move(session_handle.error())));
    auto request = wire_export::create_export_public_key_request(handle, *session_handle);
    if (!request) {
        KLOG_ERROR("Failed to create public key export request {}", request.error().message());
        co_return std::unexpected(ExportError(internal<O>(std::move(request.error()))));
    }
    KLOG_TRACE("Created export public key request");
    co_return std::move(*request);
}

template <class Error>
Entry<Attribute> point_entry(Error&& error) {
    return std::unexpected(internal_entry(Kind::EcPoint, share(std::forward<Error>(error))));
}

}  // namespace

R R::from_get_hsm_connection_error(GetHsmConnectionError error) {
    KLOG_ERROR("{}", error.message());
    return connection_choice(error, key_usage<R>(CommonKeyUsageError::Variant::KeyHandleInvalid));
}

GetObjectAttributesError to_get_object_attributes_error(const R& error) {
    switch (error.variant()) {
        case R::Variant::InvalidObject:
            return O(O::Variant::InvalidObject);
        case R::Variant::Device:
        case R::Variant::Provider:
        case R::Variant::KeyUsage: {
            const auto variant = error.variant() == R::Variant::Device     ? O::Variant::Device
                                 : error.variant() == R::Variant::Provider ? O::Variant::Provider
                                                                           : O::Variant::KeyUsage;
            return O(variant, error.shared_inner());
        }
        case R::Variant::Authentication:
            return O(O::Variant::UserNotLoggedIn);
        default:
            return internal<O>(error);
    }
}

GetAttributeErrorResponse internal_entry(Kind kind, SharedInnerError inner) {
    return {GetAttributeError(GetAttributeError::Variant::Internal, std::move(inner)), kind,
            std::nullopt};
}

Entry<Attribute> build_response_from(Bytes bytes, const Attribute& requested) {
    auto attribute = orvo_marshaling::attribute::build_attribute_with_value(requested, bytes);
    if (!attribute) {
        KLOG_ERROR("Error creating new Attribute with returned data: {}",
                   attribute.error().message());
        return std::unexpected(
            internal_entry(requested.kind(), share(std::move(attribute.error()))));
    }
    return std::move(*attribute);
}

boost::asio::awaitable<ReadOutcome<Attribute>> get_attribute(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Attribute attribute) {
    const Kind kind = attribute.kind();
    auto bytes = co_await get_attribute_from_hsm(std::move(session), std::move(key), attribute);
    if (bytes) co_return build_response_from(std::move(*bytes), attribute);
    switch (bytes.error().variant()) {
        case R::Variant::AttributeTypeSensitive:
            co_return Entry<Attribute>(
                std::unexpected(entry(GetAttributeError::Variant::AttributeSensitive, kind)));
        case R::Variant::AttributeTypeInvalid:
            // The HSM does not report Modifiable for keys that cannot be changed otherwise.
            if (kind == Kind::Modifiable) co_return Entry<Attribute>(Attribute(kind, true));
            co_return Entry<Attribute>(
                std::unexpected(entry(GetAttributeError::Variant::AttributeInvalid, kind)));
        default:
            co_return std::unexpected(to_get_object_attributes_error(bytes.error()));
    }
}

boost::asio::awaitable<ReadOutcome<CurveId>> get_ec_curve(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto modulus_bits = Attribute::number(Kind::ModulusBits, 0);
    auto read = co_await get_attribute(std::move(session), std::move(key), std::move(modulus_bits));
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return Entry<CurveId>(std::unexpected(std::move(read->error())));
    const auto* value = (*read)->get<std::uint32_t>();
    const auto fail = [](GetEcCurveError error) {
        return Entry<CurveId>(
            std::unexpected(internal_entry(Kind::EcParams, share(std::move(error)))));
    };
    if ((*read)->kind() != Kind::ModulusBits || value == nullptr)
        co_return fail(GetEcCurveError(GetEcCurveError::Variant::IncorrectAttributeResponse));
    if (*value > 0x7FFFFFFFu) {
        co_return fail(GetEcCurveError(GetEcCurveError::Variant::CurveIdInvalid,
                                       {kestrion_core::number_field(*value)}));
    }
    auto curve = orvo_marshaling::attribute::ec_curve_id_from_modulus_bits(*value);
    if (!curve) {
        co_return fail(
            GetEcCurveError(GetEcCurveError::Variant::NidInvalid,
                            {kestrion_core::text_field(fmt::format("Nid({})", *value))}));
    }
    co_return Entry<CurveId>(*curve);
}

Entry<Attribute> ec_point_from_export(CurveId curve, Bytes exported) {
    if (curve == CurveId::Ed25519) {
        if (exported.size() == 32) {
            auto key = ed::Ed25519Key::try_from_point(exported);
            if (!key) return point_entry(std::move(key.error()));
            KLOG_TRACE("DER encoding Point");
            auto der = std::move(*key).to_der_encoded();
            if (!der) return point_entry(std::move(der.error()));
            KLOG_TRACE("Successfully DER encoded ec point value.");
            return Attribute(Kind::EcPoint, std::move(*der));
        }
        if (exported.empty()) return point_entry(ed::Ed25519Key::try_from_point(exported).error());
        KLOG_TRACE("Point already encoded");
        return Attribute(Kind::EcPoint, std::move(exported));
    }
    auto shape = ecpk::DerEncodedEcPoint::is_der_encoded_ec_point(curve, exported);
    if (shape || exported.empty() ||
        shape.error().variant() != ecpk::CheckDerEncodedEcPointError::Variant::InputNotDerEncoded) {
        auto point = ecpk::UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(
            curve, exported);
        if (!point) return point_entry(std::move(point.error()));
        KLOG_TRACE("EC Point already encoded");
        if (auto checked = point->check_public_key(); !checked)
            return point_entry(std::move(checked.error()));
        KLOG_TRACE("Successfully validated the public key point.");
        return Attribute(Kind::EcPoint, std::move(exported));
    }
    KLOG_TRACE("DER encoding EC Point");
    auto point = ecpk::UnCompressedEcPoint::try_from_uncompressed_ec_point_bytes(curve, exported);
    if (!point) return point_entry(std::move(point.error()));
    if (auto checked = point->check_public_key(); !checked)
        return point_entry(std::move(checked.error()));
    KLOG_TRACE("Successfully validated the public key point.");
    auto der = std::move(*point).try_into_der_encoded_ec_point();
    if (!der) return point_entry(std::move(der.error()));
    KLOG_TRACE("Successfully DER encoded ec point value.");
    return Attribute(Kind::EcPoint, std::move(*der));
}

boost::asio::awaitable<ReadOutcome<Attribute>> get_ec_point(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto handle = co_await resolve_handle<ExportError>(session, key);
    if (!handle) co_return std::unexpected(O(std::move(handle.error())));
    auto builder = [handle = *handle](ConnectionPtr connection) {
        return create_export_public_key_request_for_connection(std::move(connection), handle);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<ExportError>(
        key, std::move(builder));
    if (!sent) co_return std::unexpected(O(std::move(sent.error())));
    auto exported = wire_export::process_export_public_key_response(std::move(sent->first));
    if (!exported) {
        co_await update_connection_metrics_from_kestrion_inner_error(exported.error(),
                                                                     sent->second);
        co_return point_entry(std::move(exported.error()));
    }
    // The curve decides the point's form: a second exchange, which may reach another HSM.
    auto curve = co_await get_ec_curve(std::move(session), std::move(key));
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    if (!*curve) co_return Entry<Attribute>(std::unexpected(std::move(curve->error())));
    co_return ec_point_from_export(**curve, std::move(*exported));
}

}  // namespace provider_orvo::session::attribute
